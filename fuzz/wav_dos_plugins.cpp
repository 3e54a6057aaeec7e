// The WAV reader of the plug-in host's offline render (qz-plugins/src/wav.cpp): the input is the
// file the desktop names. A file either reads or is refused with a text; one that reads has
// channels and a rate, as many samples as its data chunk holds whole (never more than the file
// has). Nothing it declares sizes an allocation beyond what
// it carries.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "alocacoes.hpp"
#include "apoio.hpp"
#include "wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  const int fd = ::memfd_create("wav", MFD_CLOEXEC);
  if (fd < 0 || (tamanho > 0 && ::write(fd, dados, tamanho) != static_cast<ssize_t>(tamanho))) std::abort();
  qz::fuzz::limitar_alocacoes(tamanho);
  auto r = qz::plugins::ler_wav("/proc/self/fd/" + std::to_string(fd));
  qz::fuzz::sem_limite_de_alocacao();
  ::close(fd);
  if (!r) {
    QZ_EXIGIR(!r.error().empty());
    return 0;
  }
  QZ_EXIGIR(r->canais > 0 && r->taxa > 0);
  // Every sample takes a byte of the file at least, past the 44 of the smallest header.
  QZ_EXIGIR(r->amostras.size() + 44 <= tamanho);
  return 0;
}
