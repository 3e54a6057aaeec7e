#pragma once
// Child programs: the one way every component starts another program.
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace qz {

// Where a child's standard error goes.
enum class ErrosDoFilho : bool {
  nossos,       // ours (the program's log)
  descartados,  // /dev/null
};

// Starts a program from an argument vector searched on PATH (never through a shell), with
// standard input on /dev/null, standard output on /dev/null (or on `saida`, for a caller that
// reads it), standard error as `erros` says, every other descriptor closed, default signal
// handling with nothing blocked, and a process group of its own (so a signal to our group does
// not reach it, and the caller can end it with its whole group). So a helper never reads the
// page's calls nor writes into their answers on the headless shell's standard input and output.
// The caller collects its exit.
// Its pid, or the errno (EINVAL for an empty vector).
std::expected<pid_t, int> lancar_programa(const std::vector<std::string>& argv, int saida = -1,
                                          ErrosDoFilho erros = ErrosDoFilho::nossos);

}  // namespace qz
