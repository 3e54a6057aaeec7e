#include "casca/abertura.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "qz-comum/arquivos.hpp"
#include "qz-comum/pastas.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::abertura {

namespace fs = std::filesystem;

namespace {
constexpr std::uintmax_t LIMITE_DO_REGISTRO = 65536;
constexpr std::size_t LIMITE_DA_CAIXA = 2097152;
constexpr std::size_t CAIXAS_GUARDADAS = 10;
constexpr std::string_view PREFIXO_DA_CAIXA = "caixa-preta-";
constexpr std::uint64_t TENTATIVAS_DE_NOME = 1000;

// One past the greatest stamp of the black boxes in the folder (0 when there is none).
std::uint64_t depois_da_maior(const fs::path& pasta) {
  std::uint64_t maior = 0;
  bool alguma = false;
  std::error_code ec;
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
    const std::string nome = it->path().filename().string();
    if (!nome.starts_with(PREFIXO_DA_CAIXA) || !nome.ends_with(".txt")) continue;
    const std::string_view digitos =
        std::string_view(nome).substr(PREFIXO_DA_CAIXA.size(), nome.size() - PREFIXO_DA_CAIXA.size() - 4);
    std::uint64_t n = 0;
    auto [p, erro] = std::from_chars(digitos.data(), digitos.data() + digitos.size(), n);
    if (erro != std::errc() || p != digitos.data() + digitos.size() || digitos.empty()) continue;
    maior = std::max(maior, n);
    alguma = true;
  }
  return alguma && maior < std::numeric_limits<std::uint64_t>::max() ? maior + 1 : 0;
}

}  // namespace

Resultado<fs::path> pasta_local_do_app() { return pastas::pasta_local_do_app(); }

void registrar_abertura(std::string_view passo) {
  auto pasta = pastas::pasta_do_registro_de_abertura();
  if (!pasta) return;
  std::error_code ec;
  fs::create_directories(*pasta, ec);
  fs::path caminho = *pasta / "abertura.log";
  auto tamanho = fs::file_size(caminho, ec);
  if (!ec && tamanho > LIMITE_DO_REGISTRO) fs::remove(caminho, ec);

  std::string linha = fmt::format("{} pid={} {}\n", relogio().segundos_unix(), ::getpid(), passo);
  int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t feito = 0;
  while (feito < linha.size()) {
    ssize_t n = ::write(fd, linha.data() + feito, linha.size() - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    feito += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

Resultado<json::Json> save_black_box(comandos::App, std::string texto) {
  QZ_TENTAR(fs::path roaming, pastas::pasta_roaming_do_app());
  fs::path pasta = roaming / "caixa-preta";
  std::error_code ec;
  fs::create_directories(pasta, ec);
  if (ec) return falha(arquivos::descrever_erro(ec));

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
      return falha(arquivos::descrever_erro(std::error_code(errno, std::system_category())));
  }
  std::size_t feito = 0;
  while (feito < corte) {
    ssize_t n = ::write(fd, texto.data() + feito, corte - feito);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = n < 0 ? std::error_code(errno, std::system_category())
                     : std::make_error_code(std::errc::io_error);
      ::close(fd);
      return falha(arquivos::descrever_erro(e));
    }
    feito += static_cast<std::size_t>(n);
  }
  ::close(fd);

  std::vector<fs::path> guardadas;
  fs::directory_iterator it(pasta, ec);
  if (ec) return falha(arquivos::descrever_erro(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string nome = it->path().filename().string();
    if (!utf8::valido(nome)) continue;
    if (nome.starts_with(PREFIXO_DA_CAIXA) && nome.ends_with(".txt")) guardadas.push_back(it->path());
  }
  std::sort(guardadas.begin(), guardadas.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  if (guardadas.size() > CAIXAS_GUARDADAS) {
    for (std::size_t i = 0; i + CAIXAS_GUARDADAS < guardadas.size(); ++i) {
      // unlink, not remove: a folder of a matching name is counted but stays.
      ::unlink(guardadas[i].c_str());
    }
  }
  return json::Json(utf8::decodificar_com_perdas(caminho.string()));
}

}  // namespace qz::abertura
