/*
 * Starts a child process with posix_spawnp, cut off from this process's input, extra descriptors,
 * signal state and process group.
 */
#include "qz-comum/processos.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

extern char** environ;

namespace qz {

// Failures come back as errno values; on success the caller has to reap the pid.
std::expected<pid_t, int> lancar_programa(const std::vector<std::string>& argv, int saida, ErrosDoFilho erros) {
  if (argv.empty()) return std::unexpected(EINVAL);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  if (saida >= 0) posix_spawn_file_actions_adddup2(&acoes, saida, 1);
  else posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
  if (erros == ErrosDoFilho::descartados) posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
  // Runs after the redirections, so `saida` is already copied to 1 when its original is closed.
  posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  sigset_t vazio, padrao;
  sigemptyset(&vazio);
  sigfillset(&padrao);
  // Ignored signals and a blocked mask would otherwise survive the exec into the new program.
  posix_spawnattr_setsigdefault(&atributos, &padrao);
  posix_spawnattr_setsigmask(&atributos, &vazio);
  // Group 0 means a new group led by the child, so a terminal's Ctrl+C for our group misses it.
  posix_spawnattr_setpgroup(&atributos, 0);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int erro = posix_spawnp(&pid, args[0], &acoes, &atributos, args.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  posix_spawnattr_destroy(&atributos);
  if (erro != 0) return std::unexpected(erro);
  return pid;
}

}  // namespace qz
