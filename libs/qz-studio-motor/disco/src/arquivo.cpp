/*
 * Wraps POSIX descriptors and path calls behind the Arquivo and SistemaDeArquivos interfaces,
 * turning each errno into an ErroDeES whose kind callers can branch on. A read or write method
 * makes one system call, which may move fewer bytes than asked or be interrupted. The free
 * functions at the end loop over those single calls until the whole span is done, and they use
 * only the interfaces, so another implementation can be passed in.
 */
#include "qz-studio-motor/disco/arquivo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <system_error>

#include "qz-comum/arquivos.hpp"
#include "qz-comum/erros.hpp"

namespace qz::motor {

// The kinds drive decisions elsewhere: the loops below retry interrompido, and the journal's
// rename stops retrying on nao_encontrado. ENOTDIR counts as not found because a path that runs
// through a plain file cannot exist, and a used-up quota (EDQUOT) counts as a full disk. Other
// numbers become outro but keep their errno and text.
ErroDeES ErroDeES::do_sistema(int e) {
  TipoDeErroDeES tipo = TipoDeErroDeES::outro;
  switch (e) {
    case ENOENT:
    case ENOTDIR: tipo = TipoDeErroDeES::nao_encontrado; break;
    case EEXIST: tipo = TipoDeErroDeES::ja_existe; break;
    case EINTR: tipo = TipoDeErroDeES::interrompido; break;
    case ENOSPC:
    case EDQUOT: tipo = TipoDeErroDeES::sem_espaco; break;
    default: break;
  }
  return {tipo, e, texto_do_errno(e)};
}

namespace {

// Reads errno, so it must run right after the failed call, before anything else can overwrite it.
FalhaDeES erro_atual() { return FalhaDeES(ErroDeES::do_sistema(errno)); }

// Owns the descriptor and closes it on destruction. Reads, writes and seeks share its one file
// offset.
class ArquivoPosix final : public Arquivo {
 public:
  explicit ArquivoPosix(int fd) : fd_(fd) {}
  ~ArquivoPosix() override { ::close(fd_); }

  // May take only part of `b`; callers that need all of it go through escrever_tudo.
  ResultadoDeES<std::size_t> escrever(std::span<const std::uint8_t> b) override {
    const ssize_t n = ::write(fd_, b.data(), b.size());
    if (n < 0) return erro_atual();
    return static_cast<std::size_t>(n);
  }
  // A result of 0 for a non-empty span means end of file.
  ResultadoDeES<std::size_t> ler(std::span<std::uint8_t> d) override {
    const ssize_t n = ::read(fd_, d.data(), d.size());
    if (n < 0) return erro_atual();
    return static_cast<std::size_t>(n);
  }
  ResultadoDeES<void> posicionar(std::uint64_t p) override {
    if (::lseek(fd_, static_cast<off_t>(p), SEEK_SET) < 0) return erro_atual();
    return {};
  }
  // The offset reached is also the file's length, and the next write appends there.
  ResultadoDeES<std::uint64_t> posicionar_no_fim() override {
    const off_t p = ::lseek(fd_, 0, SEEK_END);
    if (p < 0) return erro_atual();
    return static_cast<std::uint64_t>(p);
  }
  ResultadoDeES<std::uint64_t> tamanho() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return erro_atual();
    return static_cast<std::uint64_t>(st.st_size);
  }
  // Leaves the offset where it was, so after a cut the caller must seek before writing or the gap
  // fills with zeros.
  ResultadoDeES<void> definir_tamanho(std::uint64_t t) override {
    if (::ftruncate(fd_, static_cast<off_t>(t)) != 0) return erro_atual();
    return {};
  }
  ResultadoDeES<void> sincronizar() override {
    if (::fsync(fd_) != 0) return erro_atual();
    return {};
  }
  // A length of 0 means up to the end of the file. This only starts write-back of the dirty pages
  // and commits no metadata, so sincronizar is still needed for durability; a failure here loses
  // nothing but the head start.
  void comecar_escrita_no_disco() override { (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }
  ResultadoDeES<void> reservar_espaco(std::uint64_t bytes) override {
    // posix_fallocate answers the error instead of setting errno; where the file system has
    // no fallocate, the C library allocates by writing.
    int e;
    // A file shorter than `bytes` grows to that length, so tamanho() then counts the reserved part
    // too.
    do {
      e = ::posix_fallocate(fd_, 0, static_cast<off_t>(bytes));
    } while (e == EINTR);
    if (e != 0) return FalhaDeES(ErroDeES::do_sistema(e));
    return {};
  }

 private:
  int fd_;
};

// The mode 0644 matters only when the flags include O_CREAT. O_CLOEXEC keeps the descriptor from
// leaking into programs the process starts.
ResultadoDeES<std::unique_ptr<Arquivo>> abrir(const fs::path& caminho, int flags) {
  for (;;) {
    const int fd = ::open(caminho.c_str(), flags | O_CLOEXEC, 0644);
    if (fd >= 0) return std::unique_ptr<Arquivo>(std::make_unique<ArquivoPosix>(fd));
    if (errno != EINTR) return erro_atual();
  }
}

class SistemaPosix final : public SistemaDeArquivos {
 public:
  ResultadoDeES<std::unique_ptr<Arquivo>> criar_novo(const fs::path& c) override {
    // O_EXCL makes an existing path fail as ja_existe instead of being overwritten.
    return abrir(c, O_WRONLY | O_CREAT | O_EXCL);
  }
  ResultadoDeES<std::unique_ptr<Arquivo>> criar_ou_truncar(const fs::path& c) override {
    return abrir(c, O_WRONLY | O_CREAT | O_TRUNC);
  }
  // Without waiting on a FIFO or a device (a journal or a take linked to one would hold the
  // caller for ever, or stream without end): regular files only.
  ResultadoDeES<std::unique_ptr<Arquivo>> abrir_para_ler(const fs::path& c) override {
    auto fd = arquivos::abrir_arquivo_regular(c);
    if (fd) return std::unique_ptr<Arquivo>(std::make_unique<ArquivoPosix>(*fd));
    if (fd.error() == EINVAL) return FalhaDeES(ErroDeES::proprio(TipoDeErroDeES::outro, "not a regular file"));
    return FalhaDeES(ErroDeES::do_sistema(fd.error()));
  }
  ResultadoDeES<std::unique_ptr<Arquivo>> abrir_para_ler_e_escrever(const fs::path& c) override {
    return abrir(c, O_RDWR);
  }
  ResultadoDeES<void> renomear(const fs::path& de, const fs::path& para) override {
    // The rename replaces an existing target in one step, so a reader finds either the old file or
    // the new one.
    if (::rename(de.c_str(), para.c_str()) != 0) return erro_atual();
    return {};
  }
  ResultadoDeES<void> apagar(const fs::path& c) override {
    if (::unlink(c.c_str()) != 0) return erro_atual();
    return {};
  }
  ResultadoDeES<void> sincronizar_pasta(const fs::path& pasta) override {
    // An empty path, as the parent of a bare file name gives, stands for the current folder.
    // Syncing the folder is what makes created or renamed entries durable.
    auto a = abrir(pasta.empty() ? fs::path(".") : pasta, O_RDONLY | O_DIRECTORY);
    if (!a) return FalhaDeES(std::move(a).error());
    return (*a)->sincronizar();
  }
};

}  // namespace

std::optional<std::uint64_t> SistemaDeArquivos::espaco_livre(const fs::path& pasta) {
  struct statvfs v {};
  int r;
  do {
    r = ::statvfs(pasta.empty() ? "." : pasta.c_str(), &v);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::nullopt;
  // f_bavail counts in fragments, so f_frsize is the unit, with f_bsize used when it is 0.
  const std::uint64_t bloco = v.f_frsize ? v.f_frsize : v.f_bsize;
  const std::uint64_t blocos = v.f_bavail;
  if (bloco != 0 && blocos > std::numeric_limits<std::uint64_t>::max() / bloco)
    return std::numeric_limits<std::uint64_t>::max() - 1;  // all ones stays "unknown"
  return blocos * bloco;
}

SistemaDeArquivos& sistema_de_arquivos_real() {
  static SistemaPosix s;
  return s;
}

// After a failure part of `bytes` may already be in the file, and the result does not say how
// much.
ResultadoDeES<void> escrever_tudo(Arquivo& arquivo, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = arquivo.escrever(bytes);
    if (!n) {
      if (n.error().tipo == TipoDeErroDeES::interrompido) continue;
      return FalhaDeES(std::move(n).error());
    }
    // Without this check a file that keeps taking 0 bytes would loop for ever.
    if (*n == 0) return FalhaDeES(ErroDeES::proprio(TipoDeErroDeES::escrita_zero, "failed to write whole buffer"));
    bytes = bytes.subspan(std::min(*n, bytes.size()));
  }
  return {};
}

ResultadoDeES<void> ler_exato(Arquivo& arquivo, std::span<std::uint8_t> destino) {
  while (!destino.empty()) {
    auto n = arquivo.ler(destino);
    if (!n) {
      if (n.error().tipo == TipoDeErroDeES::interrompido) continue;
      return FalhaDeES(std::move(n).error());
    }
    if (*n == 0) return FalhaDeES(ErroDeES::proprio(TipoDeErroDeES::fim_inesperado, "failed to fill whole buffer"));
    destino = destino.subspan(std::min(*n, destino.size()));
  }
  return {};
}

ResultadoDeES<std::string> ler_inteiro(SistemaDeArquivos& sistema, const fs::path& caminho, std::size_t limite) {
  auto a = sistema.abrir_para_ler(caminho);
  if (!a) return FalhaDeES(std::move(a).error());
  std::string r;
  std::uint8_t buf[65536];
  for (;;) {
    // Checked before the subtraction, so `resta` cannot wrap. With a limit of 100000, a first read
    // of 65536 leaves 34464, so the next asks for up to 34465; if all arrive, the size is 100001
    // and this fails.
    if (r.size() > limite)
      return FalhaDeES(ErroDeES::proprio(TipoDeErroDeES::dados_invalidos,
                                         "the file is larger than " + std::to_string(limite) + " bytes"));
    // One byte past the limit tells a file of exactly the limit from a longer one.
    const std::size_t resta = limite - r.size();
    auto n = (*a)->ler(std::span(buf, resta < sizeof buf ? resta + 1 : sizeof buf));
    if (!n) {
      if (n.error().tipo == TipoDeErroDeES::interrompido) continue;
      return FalhaDeES(std::move(n).error());
    }
    if (*n == 0) break;
    r.append(reinterpret_cast<const char*>(buf), *n);
  }
  return r;
}

}  // namespace qz::motor
