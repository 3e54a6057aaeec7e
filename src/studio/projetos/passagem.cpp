/*
 * Keeps one small JSON record on disk and holds it to the same rules on the way in and on the way
 * out. A write checks the struct, renders it as indented text and hands that to the shared file
 * writer. A read goes from bytes to JSON to struct, checks it, and builds fresh JSON from the
 * struct. The commands at the end work out the path under the application data and pass on to the
 * functions that take a path. No diary is kept in memory between calls.
 */
#include "studio/projetos/passagem.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "qz-comum/arquivos.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/pastas.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::studio {

namespace fs = std::filesystem;

namespace {

// ENOTDIR means a parent in the path is not a folder, so the file cannot exist either.
bool ausente(int erro) { return erro == ENOENT || erro == ENOTDIR; }

// Far above what the largest valid diary takes in its indented form.
constexpr std::size_t MAIOR_DIARIO_EM_BYTES = std::size_t(1) << 20;

// The shared writer's sentences ("mkdir error: ...", "write error: ...") in the diary's words.
std::string em_texto_do_diario(const std::string& erro) {
  constexpr std::string_view PASTA = "mkdir error: ";
  if (erro.starts_with(PASTA)) return "Não deu para criar a pasta do diário: " + erro.substr(PASTA.size());
  // Cuts at the first ": " only: "write error: a: b" gives "a: b". A text without one is kept
  // whole.
  const auto dois_pontos = erro.find(": ");
  const std::string motivo = dois_pontos == std::string::npos ? erro : erro.substr(dois_pontos + 2);
  return "Não deu para gravar o diário: " + motivo;
}

Resultado<fs::path> caminho_do_app() {
  QZ_TENTAR(fs::path dados, pastas::pasta_roaming_do_app());
  return caminho_da_passagem(dados);
}

}  // namespace

fs::path caminho_da_passagem(const fs::path& dados_do_app) { return dados_do_app / "studio" / "passagem.json"; }

Resultado<void> validar_diario_da_passagem(const DiarioDaPassagem& d) {
  if (d.versao != 1) return falha("Diário de outra versão do app.");
  // The prefix takes 3 bytes, so a size under 4 means that no identity follows it.
  if (!d.mesa.starts_with("mu:") || d.mesa.size() < 4 || d.mesa.size() > MAXIMO_DA_MESA)
    return falha("Diário sem a identidade da mesa.");
  if (utf8::aparar(d.modelo).empty() || d.modelo.size() > MAXIMO_DO_MODELO) return falha("Diário sem o modelo da mesa.");
  if (d.pares.empty() || d.pares.size() > MAXIMO_DE_PARES) return falha("Diário sem canais ou com canais demais.");
  // One slot more than the limit, so that channels 1 to 64 index directly; slot 0 stays unused.
  std::array<bool, MAXIMO_DE_PARES + 1> vistas{};
  for (const auto& p : d.pares) {
    // Must come before the lookup below: channel 65 would index past the 65 slots.
    if (p.trilha < 1 || p.trilha > MAXIMO_DE_PARES) return falha("Vaga " + std::to_string(p.trilha) + " fora da mesa.");
    if (vistas[p.trilha]) return falha("Vaga " + std::to_string(p.trilha) + " repetida.");
    vistas[p.trilha] = true;
  }
  return {};
}

json::Json diario_em_valor(const DiarioDaPassagem& d) {
  json::Json pares = json::Json::array();
  for (const auto& p : d.pares) {
    json::Json par = json::Json::object();
    par["trilha"] = p.trilha;
    par["anterior"] = p.anterior;
    par["deixado"] = p.deixado;
    pares.push_back(std::move(par));
  }
  json::Json v = json::Json::object();
  v["versao"] = d.versao;
  v["mesa"] = d.mesa;
  v["modelo"] = d.modelo;
  v["criado"] = d.criado;
  v["pares"] = std::move(pares);
  return v;
}

std::string diario_em_texto(const DiarioDaPassagem& d) {
  // With "replace", invalid UTF-8 in a name becomes U+FFFD; the default handler would throw.
  return diario_em_valor(d).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Resultado<json::Json> ler_diario_da_passagem(const fs::path& caminho) {
  // Opened without waiting (a FIFO in its place never holds the caller) and read up to a bound.
  const auto fd = arquivos::abrir_arquivo_regular(caminho);
  if (!fd) {
    // A missing diary is a success holding null, which callers can tell from a failed read.
    if (ausente(fd.error())) return json::Json(nullptr);
    if (fd.error() == EINVAL) return falha("Não deu para ler o diário: não é um arquivo comum.");
    return falha("Não deu para ler o diário: " + texto_do_errno(fd.error()));
  }
  std::string bytes;
  std::array<char, 16384> buf;
  for (;;) {
    // Checked before each read, so the buffer holds at most 1048576 + 16384 bytes; exactly 1048576
    // is still accepted.
    if (bytes.size() > MAIOR_DIARIO_EM_BYTES) {
      ::close(*fd);
      return falha("Diário grande demais.");
    }
    const ssize_t n = ::read(*fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int erro = errno;
      ::close(*fd);
      return falha("Não deu para ler o diário: " + texto_do_errno(erro));
    }
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(*fd);
  auto valor = json::analisar(bytes);
  if (!valor) return falha("Diário danificado.");
  auto diario = json::ler<DiarioDaPassagem>(*valor);
  if (!diario) return falha("Diário danificado.");
  QZ_VERIFICAR(validar_diario_da_passagem(*diario));
  // Rebuilt from the struct, so only the known fields reach the caller.
  return diario_em_valor(*diario);
}

Resultado<void> gravar_diario_da_passagem(const fs::path& caminho, const DiarioDaPassagem& diario) {
  // Checked before the disk is touched: a refused diary leaves the stored one as it was.
  if (auto r = validar_diario_da_passagem(diario); !r) return r;
  auto gravado = arquivos::gravar_arquivo(caminho, diario_em_texto(diario));
  if (!gravado) return falha(em_texto_do_diario(gravado.error()));
  return {};
}

Resultado<void> apagar_diario_da_passagem(const fs::path& caminho) {
  // An already missing file counts as deleted, so the call can be repeated.
  if (::unlink(caminho.c_str()) != 0 && !ausente(errno))
    return falha("Não deu para apagar o diário: " + texto_do_errno(errno));
  return {};
}

Resultado<json::Json> studio_passagem_diario(contrato::App) {
  QZ_TENTAR(fs::path caminho, caminho_do_app());
  return ler_diario_da_passagem(caminho);
}

Resultado<void> studio_passagem_gravar_diario(contrato::App, DiarioDaPassagem diario_novo) {
  QZ_TENTAR(fs::path caminho, caminho_do_app());
  return gravar_diario_da_passagem(caminho, diario_novo);
}

Resultado<void> studio_passagem_apagar_diario(contrato::App) {
  QZ_TENTAR(fs::path caminho, caminho_do_app());
  return apagar_diario_da_passagem(caminho);
}

}  // namespace qz::studio
