/*
 * Reads, writes, locks and deletes files through POSIX calls, reporting failures as values: a
 * prefixed text, an errno number or an empty optional. Writing takes one path in both variants:
 * create the folder, open a temporary beside the target, then let escrever_e_mover fill it, sync
 * it and rename it onto the target, so a reader opening the target finds the old content or the
 * new. Reads go through ler_inicio, which accepts regular files only. Before many of the system
 * calls falha_injetada is asked for a simulated error, and the waits go through relogio().
 */
#include "qz-comum/arquivos.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fmt/format.h>

#include "qz-comum/erros.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::arquivos {

namespace {

// Guards injetor_atual: shared while the injector runs, exclusive while it is replaced.
std::shared_mutex trava_do_injetor;
InjetorDeFalhas injetor_atual;

// One stripe of locks serialises writers of one target without a growing table.
std::array<std::mutex, 64> travas_por_alvo;

// Picks the stripe from the absolute, lexically normalised path, so "a/../b" and "b" meet on one
// mutex; symbolic links are not resolved. Unrelated targets may share a stripe and then merely
// wait for each other. A thread holding one stripe must not ask for another, as it may be the same
// non-recursive mutex.
std::mutex& trava_do_alvo(const fs::path& alvo) {
  std::error_code ec;
  fs::path abs = fs::absolute(alvo, ec);
  if (ec) abs = alvo;
  std::size_t h = std::hash<std::string>{}(abs.lexically_normal().string());
  return travas_por_alvo[h % travas_por_alvo.size()];
}

// Indexed by tentativa - 1 in loops of four tries, so the number of tries must stay one above the
// number of pauses.
constexpr std::array<std::chrono::milliseconds, 3> pausas{std::chrono::milliseconds(50),
                                                          std::chrono::milliseconds(150),
                                                          std::chrono::milliseconds(400)};

std::string com_prefixo(const char* prefixo, const std::error_code& e) {
  return std::string(prefixo) + texto_do_errno(e);
}

// Syncs the folder entry so that a finished rename survives a power loss. Errors are dropped
// because the target has already been replaced by then.
void sincronizar_pasta(const fs::path& pasta) {
  int fd = ::open(pasta.empty() ? "." : pasta.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// Waits for running injector calls to end before replacing the function; an empty one turns
// injection off.
void injetar_falhas(InjetorDeFalhas injetor) {
  std::unique_lock l(trava_do_injetor);
  injetor_atual = std::move(injetor);
}

// Returns nullopt when the real operation should go ahead. The injector runs with the shared lock
// held, so it must not call injetar_falhas itself, which would wait on that lock forever.
std::optional<std::error_code> falha_injetada(Operacao op, const fs::path& caminho) {
  std::shared_lock l(trava_do_injetor);
  if (!injetor_atual) return std::nullopt;
  return injetor_atual(op, caminho);
}

// A failed read, a file above the limit, invalid UTF-8 and text that is empty after trimming all
// give nullopt, so the caller cannot tell them apart.
std::optional<std::string> ler_texto_aparado(const fs::path& caminho, std::size_t limite) {
  auto bytes = ler_arquivo(caminho, limite);
  if (!bytes || !utf8::valido(*bytes)) return std::nullopt;
  auto aparado = utf8::aparar(*bytes);
  if (aparado.empty()) return std::nullopt;
  return std::string(aparado);
}

// On success the caller owns the descriptor and must close it; on failure the value is an errno
// number, with EISDIR for a folder and EINVAL for other non-regular files.
std::expected<int, int> abrir_arquivo_regular(const fs::path& caminho, int flags_extras) {
  int fd;
  do {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; it is removed again
    // below once the file proves regular.
    fd = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | flags_extras);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  struct stat st {};
  int erro = 0;
  // The type is taken from the open descriptor, not from the path, so replacing the path in the
  // meantime cannot change what was checked.
  if (::fstat(fd, &st) != 0) erro = errno;
  else if (S_ISDIR(st.st_mode)) erro = EISDIR;
  else if (!S_ISREG(st.st_mode)) erro = EINVAL;
  else if (const int f = ::fcntl(fd, F_GETFL); f < 0 || ::fcntl(fd, F_SETFL, f & ~O_NONBLOCK) != 0) erro = errno;
  if (erro != 0) {
    ::close(fd);
    return std::unexpected(erro);
  }
  return fd;
}

// Returns at most maximo bytes from the start; a longer file is no error here, and a shorter one
// simply gives what it has.
Resultado<std::string> ler_inicio(const fs::path& caminho, std::size_t maximo, int flags_extras) {
  if (auto e = falha_injetada(Operacao::ler, caminho)) return falha(com_prefixo("read error: ", *e));
  auto fd = abrir_arquivo_regular(caminho, flags_extras);
  if (!fd) {
    if (fd.error() == EINVAL) return falha("read error: not a regular file");
    return falha(com_prefixo("read error: ", std::error_code(fd.error(), std::system_category())));
  }
  std::string r;
  char buf[65536];
  while (r.size() < maximo) {
    // The last request is cut so that r never passes maximo: for 70000 bytes, a full first read of
    // 65536 leaves 4464 to ask for.
    const std::size_t pedir = std::min(sizeof buf, maximo - r.size());
    ssize_t n = ::read(*fd, buf, pedir);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may overwrite errno.
      auto e = erro_do_errno();
      ::close(*fd);
      return falha(com_prefixo("read error: ", e));
    }
    if (n == 0) break;
    r.append(buf, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return r;
}

// Fails instead of truncating when the file exceeds limite. SIZE_MAX means no limit; adding one to
// it would wrap to zero and read nothing.
Resultado<std::string> ler_arquivo(const fs::path& caminho, std::size_t limite, int flags_extras) {
  // One byte past the limit tells a file of exactly the limit from a longer one.
  const std::size_t maximo = limite == SIZE_MAX ? limite : limite + 1;
  QZ_TENTAR(std::string r, ler_inicio(caminho, maximo, flags_extras));
  if (r.size() > limite) return falha("read error: the file is larger than " + std::to_string(limite) + " bytes");
  return r;
}

namespace {

// Writes every byte to the open temporary, flushes it to the device, closes it and moves it onto
// the target (4 tries: at once, then after 50, 150 and 400 ms). The descriptor is closed on every
// path; the temporary is left where it is.
Resultado<void> escrever_e_mover(int fd, const fs::path& temporario, const fs::path& alvo, std::string_view bytes) {
  const fs::path pasta = alvo.parent_path();
  std::size_t feito = 0;
  // write may accept only part of the data, so feito marks where the next call resumes. Empty
  // content skips the loop and yields an empty file.
  while (feito < bytes.size()) {
    if (auto e = falha_injetada(Operacao::escrever, temporario)) {
      ::close(fd);
      return falha(com_prefixo("write error: ", *e));
    }
    ssize_t n = ::write(fd, bytes.data() + feito, bytes.size() - feito);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = erro_do_errno();
      ::close(fd);
      return falha(com_prefixo("write error: ", e));
    }
    if (n == 0) {
      ::close(fd);
      return falha("write error: failed to write whole buffer");
    }
    feito += static_cast<std::size_t>(n);
  }

  // The data must reach the device before the rename; otherwise a crash could leave the target's
  // name on a file whose content was never stored.
  std::optional<std::error_code> erro_sync = falha_injetada(Operacao::sincronizar, temporario);
  if (!erro_sync && ::fsync(fd) != 0) erro_sync = erro_do_errno();
  if (erro_sync) {
    ::close(fd);
    return falha(com_prefixo("sync error: ", *erro_sync));
  }
  ::close(fd);

  std::error_code ultimo;
  // An injected failure uses up a try just as a real one does, and the final message gives the
  // reason of the last try.
  for (std::size_t tentativa = 0; tentativa < 4; ++tentativa) {
    if (tentativa > 0) relogio().dormir(pausas[tentativa - 1]);
    if (auto e = falha_injetada(Operacao::renomear, alvo)) {
      ultimo = *e;
      continue;
    }
    if (::rename(temporario.c_str(), alvo.c_str()) == 0) {
      sincronizar_pasta(pasta);
      return {};
    }
    ultimo = erro_do_errno();
  }
  return falha(com_prefixo("rename error: ", ultimo));
}

// The name of a target's temporaries: "<name>.tmp" (a file name that is not valid Unicode has its
// bad sequences replaced by U+FFFD; a path without a file name uses "store").
std::string nome_do_temporario(const fs::path& alvo) {
  std::string nome = alvo.has_filename() ? utf8::decodificar_com_perdas(alvo.filename().string())
                                         : std::string("store");
  return nome + ".tmp";
}

// Does not wait for the kernel's random pool. The fallback mixes the clock with a counter in the
// top 16 bits, so that calls on the same tick differ. Uniqueness is not promised: the caller's
// O_EXCL catches a repeated name.
std::uint64_t sorteio_para_nome() {
  std::uint64_t n = 0;
  if (::getrandom(&n, sizeof n, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof n)) {
    static std::atomic<std::uint64_t> contador{0};
    n = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (contador.fetch_add(1) << 48);
  }
  return n;
}

// The target's folder and the folders above it; "mkdir error: " and the reason.
Resultado<void> criar_pasta_do_alvo(const fs::path& pasta) {
  // A bare file name has no parent and lives in the current folder, so there is nothing to create.
  if (pasta.empty()) return {};
  if (auto e = falha_injetada(Operacao::criar_pasta, pasta)) return falha(com_prefixo("mkdir error: ", *e));
  std::error_code ec;
  fs::create_directories(pasta, ec);
  if (ec) return falha(com_prefixo("mkdir error: ", ec));
  return {};
}

constexpr std::chrono::milliseconds INTERVALO_DA_TRAVA{10};
constexpr int TENTATIVAS_DE_NOME_PROPRIO = 16;

}  // namespace

// The temporary has a fixed name, so the stripe is held from here until the rename ends, pauses
// included; it reaches only threads of this process. A failed write leaves the temporary behind,
// and the next one truncates it.
Resultado<void> gravar_arquivo(const fs::path& alvo, std::string_view bytes, unsigned modo) {
  std::lock_guard serie(trava_do_alvo(alvo));

  fs::path pasta = alvo.parent_path();
  QZ_VERIFICAR(criar_pasta_do_alvo(pasta));

  fs::path temporario = pasta / nome_do_temporario(alvo);

  if (auto e = falha_injetada(Operacao::abrir, temporario)) return falha(com_prefixo("write error: ", *e));
  // The umask trims modo at creation and an existing temporary keeps its old mode, hence the
  // fchmod that follows.
  int fd = ::open(temporario.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, modo);
  if (fd < 0) return falha(com_prefixo("write error: ", erro_do_errno()));
  ::fchmod(fd, modo);

  return escrever_e_mover(fd, temporario, alvo, bytes);
}

// Needs no stripe, because each call writes to a temporary of its own; with simultaneous writers
// the last rename wins. For "dados.json" and process 812 the name is "dados.json.tmp-812-" plus 16
// hex digits.
Resultado<void> gravar_arquivo_com_temporario_proprio(const fs::path& alvo, std::string_view bytes, unsigned modo) {
  fs::path pasta = alvo.parent_path();
  QZ_VERIFICAR(criar_pasta_do_alvo(pasta));

  const std::string base = nome_do_temporario(alvo) + "-" + std::to_string(::getpid()) + "-";
  fs::path temporario;
  int fd = -1;
  // Only EEXIST leads to another draw, up to 16 names in all; other errors end the call at once.
  for (int tentativa = 0; fd < 0; ++tentativa) {
    temporario = pasta / fmt::format("{}{:016x}", base, sorteio_para_nome());
    if (auto e = falha_injetada(Operacao::abrir, temporario)) return falha(com_prefixo("write error: ", *e));
    fd = ::open(temporario.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, modo);
    if (fd < 0 && (errno != EEXIST || tentativa + 1 >= TENTATIVAS_DE_NOME_PROPRIO))
      return falha(com_prefixo("write error: ", erro_do_errno()));
  }
  ::fchmod(fd, modo);

  auto r = escrever_e_mover(fd, temporario, alvo, bytes);
  // Nobody else ever opens this name: a failed write takes its temporary with it.
  if (!r) ::unlink(temporario.c_str());
  return r;
}

// Removes the fixed temporary and those with names of their own, from whatever process. It must
// not run during a write to the same target, whose rename would then find no temporary. Failures
// are ignored.
void apagar_temporarios_de(const fs::path& alvo) {
  const fs::path pasta = alvo.parent_path().empty() ? fs::path(".") : alvo.parent_path();
  const std::string nome = nome_do_temporario(alvo);
  const std::string proprios = nome + "-";
  std::error_code ec;
  ::unlink((pasta / nome).c_str());
  // Names are collected first, since deleting entries during a directory scan leaves it
  // unspecified what the scan still returns.
  std::vector<fs::path> restos;
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.starts_with(proprios)) restos.push_back(it->path());
  }
  for (const auto& r : restos) ::unlink(r.c_str());
}

// Lets go of the lock held so far before taking over the other; the source is left with -1, so its
// destructor closes nothing.
TravaEntreProcessos& TravaEntreProcessos::operator=(TravaEntreProcessos&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

TravaEntreProcessos::~TravaEntreProcessos() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor lets the flock go
}

// Holds the lock for as long as the returned guard lives. The flag in FalhaDaTrava is true only
// when prazo ran out, and the text is then empty. With dispensar and no folder, the call succeeds
// with a guard that holds no lock.
std::expected<TravaEntreProcessos, FalhaDaTrava> travar_entre_processos(const fs::path& arquivo,
                                                                         SeAPastaFaltar se_faltar,
                                                                         std::chrono::milliseconds prazo) {
  auto erro = [](int e) {
    return std::unexpected(FalhaDaTrava{false, com_prefixo("lock error: ", std::error_code(e, std::system_category()))});
  };
  const fs::path pasta = arquivo.parent_path();
  if (!pasta.empty()) {
    std::error_code ec;
    const bool existe = fs::is_directory(pasta, ec);
    // A path that exists but is no folder goes on to create_directories, which reports the error.
    if (!existe && se_faltar == SeAPastaFaltar::dispensar && !fs::exists(pasta, ec)) return TravaEntreProcessos{};
    if (!existe) {
      fs::create_directories(pasta, ec);
      if (ec) return std::unexpected(FalhaDaTrava{false, com_prefixo("lock error: ", ec)});
    }
  }
  int fd;
  do {
    fd = ::open(arquivo.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return erro(errno);
  // From here on the guard owns fd, so the early returns below close it.
  TravaEntreProcessos trava(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return erro(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(FalhaDaTrava{false, "lock error: not a regular file"});

  const auto fim = relogio().agora() + prazo;
  for (;;) {
    // flock has no timeout, so it is polled without blocking. The deadline is tested after a try,
    // so a prazo of zero still makes one attempt.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return trava;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return erro(errno);
    if (relogio().agora() >= fim) return std::unexpected(FalhaDaTrava{true, {}});
    relogio().dormir(INTERVALO_DA_TRAVA);
  }
}

// Succeeds when the file is gone, whether this call removed it or it was never there.
Resultado<void> apagar_com_tentativas(const fs::path& caminho) {
  std::error_code ultimo;
  for (std::size_t tentativa = 0; tentativa < 4; ++tentativa) {
    if (tentativa > 0) relogio().dormir(pausas[tentativa - 1]);
    if (auto e = falha_injetada(Operacao::apagar, caminho)) {
      ultimo = *e;
    } else if (::unlink(caminho.c_str()) == 0) {
      return {};
    } else {
      ultimo = erro_do_errno();
    }
    // ENOTDIR means that a part of the path is not a folder, so the file cannot exist either.
    // Injected errors pass through this test too.
    if (ultimo.value() == ENOENT || ultimo.value() == ENOTDIR) return {};
  }
  return falha(com_prefixo("remove error: ", ultimo));
}

// Gives the soft limit, with UINT64_MAX for unlimited and 1024 when it cannot be read.
std::uint64_t limite_de_arquivos_abertos() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
  return r.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(r.rlim_cur);
}

// Raises the soft limit to the hard one and never lowers it: 256 with a hard limit of 4096 becomes
// 4096. The limit is read again at the end, so the result is the one in force even if setrlimit
// refused.
std::uint64_t elevar_limite_de_arquivos_abertos() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    // The kernel refuses an unlimited count of files; its usual ceiling stands in for it.
    const rlim_t alvo = r.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : r.rlim_max;
    if (alvo > r.rlim_cur) {
      r.rlim_cur = alvo;
      (void)::setrlimit(RLIMIT_NOFILE, &r);
    }
  }
  return limite_de_arquivos_abertos();
}

}  // namespace qz::arquivos
