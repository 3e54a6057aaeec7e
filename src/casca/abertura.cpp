#include "casca/abertura.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qz-comum/arquivos.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/pastas.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::casca {

namespace fs = std::filesystem;

namespace {
constexpr std::uintmax_t LIMITE_DO_REGISTRO = 65536;
constexpr std::size_t LIMITE_DA_CAIXA = 2097152;
constexpr std::size_t CAIXAS_GUARDADAS = 10;
constexpr std::string_view PREFIXO_DA_CAIXA = "caixa-preta-";
constexpr std::uint64_t TENTATIVAS_DE_NOME = 1000;

// The stamp of a black box's name ("caixa-preta-<digits>.txt"), when it is all digits and fits.
std::optional<std::uint64_t> carimbo_do_nome(std::string_view nome) {
  if (!nome.starts_with(PREFIXO_DA_CAIXA) || !nome.ends_with(".txt")) return std::nullopt;
  const std::string_view digitos = nome.substr(PREFIXO_DA_CAIXA.size(), nome.size() - PREFIXO_DA_CAIXA.size() - 4);
  std::uint64_t n = 0;
  auto [p, erro] = std::from_chars(digitos.data(), digitos.data() + digitos.size(), n);
  if (digitos.empty() || erro != std::errc() || p != digitos.data() + digitos.size()) return std::nullopt;
  return n;
}

// One past the greatest stamp of the black boxes in the folder (0 when there is none).
std::uint64_t depois_da_maior(const fs::path& pasta) {
  std::uint64_t maior = 0;
  bool alguma = false;
  std::error_code ec;
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
    const auto n = carimbo_do_nome(it->path().filename().string());
    if (!n) continue;
    maior = std::max(maior, *n);
    alguma = true;
  }
  return alguma && maior < std::numeric_limits<std::uint64_t>::max() ? maior + 1 : 0;
}

// The order of saving: stamped names by their number (a stamp one digit longer is still later),
// then the names that hold no stamp, by their bytes.
bool salva_antes(const fs::path& a, const fs::path& b) {
  const std::string na = a.filename().string(), nb = b.filename().string();
  const auto ca = carimbo_do_nome(na), cb = carimbo_do_nome(nb);
  if (ca.has_value() != cb.has_value()) return ca.has_value();
  if (ca && *ca != *cb) return *ca < *cb;
  return na < nb;
}

}  // namespace

Resultado<fs::path> pasta_local_do_app() { return pastas::pasta_local_do_app(); }

void registrar_abertura(std::string_view passo) {
  auto pasta = pastas::pasta_do_registro_de_abertura();
  if (!pasta) return;
  (void)pastas::criar_pasta_privada(*pasta);
  std::error_code ec;
  fs::path caminho = *pasta / "abertura.log";
  auto tamanho = fs::file_size(caminho, ec);
  if (!ec && tamanho > LIMITE_DO_REGISTRO) fs::remove(caminho, ec);

  std::string linha = fmt::format("{} pid={} {}\n", relogio().segundos_unix(), ::getpid(), passo);
  // Opened without waiting (a FIFO in its place refuses at once or is let go below), and only a
  // regular file is appended to: the line is lost, start-up goes on.
  int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  std::size_t feito = 0;
  while (feito < linha.size()) {
    ssize_t n = ::write(fd, linha.data() + feito, linha.size() - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    feito += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

Resultado<json::Json> save_black_box(contrato::App, std::string texto) {
  QZ_TENTAR(fs::path roaming, pastas::pasta_roaming_do_app());
  fs::path pasta = roaming / "caixa-preta";
  std::error_code ec;
  fs::create_directories(pasta, ec);
  if (ec) return falha(texto_do_errno(ec));

  std::size_t corte = texto.size() > LIMITE_DA_CAIXA ? utf8::recuar_para_fronteira(texto, LIMITE_DA_CAIXA)
                                                      : texto.size();

  // A black box is never overwritten, and the newest always has the greatest name (the pruning
  // below keeps the greatest): two saves in one millisecond, or a name freed by pruning, make the
  // stamp move on past the greatest one there, and the file is created only where none is.
  fs::path caminho;
  int fd = -1;
  const std::uint64_t carimbo = std::max(relogio().milissegundos_unix(), depois_da_maior(pasta));
  for (std::uint64_t n = 0; fd < 0; ++n) {
    caminho = pasta / fmt::format("{}{}.txt", PREFIXO_DA_CAIXA, carimbo + n);
    fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || n + 1 >= TENTATIVAS_DE_NOME))
      return falha(texto_do_errno(errno));
  }
  std::size_t feito = 0;
  while (feito < corte) {
    ssize_t n = ::write(fd, texto.data() + feito, corte - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = n < 0 ? erro_do_errno()
                     : std::make_error_code(std::errc::io_error);
      ::close(fd);
      return falha(texto_do_errno(e));
    }
    feito += static_cast<std::size_t>(n);
  }
  ::close(fd);

  // The new file is the newest by definition and is never pruned: the oldest of the others go,
  // so that at most CAIXAS_GUARDADAS remain with it.
  std::vector<fs::path> outras;
  fs::directory_iterator it(pasta, ec);
  if (ec) return falha(texto_do_errno(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string nome = it->path().filename().string();
    if (!utf8::valido(nome)) continue;
    if (nome.starts_with(PREFIXO_DA_CAIXA) && nome.ends_with(".txt") && it->path().filename() != caminho.filename())
      outras.push_back(it->path());
  }
  std::sort(outras.begin(), outras.end(), salva_antes);
  for (std::size_t i = 0; i + CAIXAS_GUARDADAS < outras.size() + 1; ++i) {
    // unlink, not remove: a folder of a matching name is counted but stays.
    ::unlink(outras[i].c_str());
  }
  return json::Json(utf8::decodificar_com_perdas(caminho.string()));
}

}  // namespace qz::casca
