#include <signal.h>

#include "linha_de_comando.hpp"

int main(int argc, char** argv) {
  // A closed standard output or audio connection is an error to handle, never a signal.
  ::signal(SIGPIPE, SIG_IGN);
  return qz::plugins::executar(argc, argv);
}
