#pragma once
// The plug-in host as a child process: started with its own pipes and process group, written to
// without blocking past a limit, and collected when it ends.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "qz-comum/resultado.hpp"

namespace qz::studio::plugins {

// Closes `fd` when open and marks it closed.
void fechar(int& fd);

struct Filho {
  pid_t pid = -1;
  int entrada = -1;  // write end of its standard input, or -1
  int saida = -1;    // read end of its standard output
};

// Starts `programa` as a child that leads a process group of its own, without the program's
// secrets in its environment; `token`, when given, is the only QZ_PLUGINS_TOKEN there.
Resultado<Filho> lancar(const std::string& programa, const std::vector<std::string>& argumentos,
                        const std::string* token, bool com_entrada);
// Collects the child's exit so that no zombie stays behind.
void recolher(pid_t pid);

// One whole line to the child's input (non-blocking), waiting at most until `limite` for room.
enum class Escrita { feita, fechada, demorou };
Escrita escrever_no_filho(int fd, std::string_view linha, std::chrono::steady_clock::time_point limite);

}  // namespace qz::studio::plugins
