/*
 * Fetches the firmware index and its signature, checks them, caches the pair on disk and keeps the
 * accepted index in memory for the other firmware commands. firmware_indice tries the server first
 * and falls back to the saved pair, which goes through the same conferir_indice as a fresh one.
 * Only an index that passed that check reaches definir_indice_atual from here. achar_no_indice
 * reads the current index under the same mutex, so it finds nothing until one has been set.
 */
#include "atualizar_mesa/indice.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include "korva-updater/modelos.hpp"
#include "rede/pedido_http.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/pastas.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::atualizar_mesa {

namespace {

// Guards indice_atual, which firmware_indice may replace while another command looks up an entry.
std::mutex trava_do_indice;
std::optional<Indice> indice_atual;

bool url_do_fabricante(std::string_view url, std::string_view dominio) {
  constexpr std::string_view ESQUEMA = "https://";
  if (url.size() < ESQUEMA.size() || !url.starts_with(ESQUEMA)) return false;
  auto resto = url.substr(ESQUEMA.size());
  const auto host = resto.substr(0, resto.find_first_of("/?#"));
  return host == dominio || (host.starts_with("www.") && host.substr(4) == dominio);
}

// The domain every firmware address must name: the HTTP client's server.
std::string dominio_configurado() {
  // The saved index has to be checked even when no client can be built, so the domain then comes
  // from the environment's settings, and from the default server if those fail too.
  if (auto c = rede::montar_pedido_http()) return (*c)->configuracao().servidor;
  auto c = rede::configuracao_do_ambiente();
  return c ? c->servidor : std::string(rede::SERVIDOR_PADRAO);
}
std::string dominio_do_cliente(const rede::ClienteHttp& c) { return c.configuracao().servidor; }

Json resposta(std::string_view origem, const std::optional<Indice>& indice, const std::optional<std::string>& erro) {
  Json r = Json::object();
  r["origem"] = origem;
  r["indice"] = indice ? para_json(*indice) : Json(nullptr);
  r["erro"] = erro ? Json(*erro) : Json(nullptr);
  return r;
}

// A GET with the index's limits: 15 s for the whole exchange and a cap on the body.
Resultado<std::string> obter(rede::ClienteHttp& cliente, const std::string& url, std::size_t maximo) {
  std::string corpo;
  rede::OpcoesDoPedido o;
  o.limite = std::chrono::seconds(15);
  bool grande = false;
  o.ao_receber = [&](std::string_view pedaco) {
    // Tested before appending, so corpo never grows past maximo; returning false stops the
    // transfer.
    if (corpo.size() + pedaco.size() > maximo) {
      grande = true;
      return false;
    }
    corpo.append(pedaco);
    return true;
  };
  auto r = cliente.obter(url, o);
  // Looked at before the request's own result, so that a transfer stopped by the cap is reported
  // as too large and not as a network error.
  if (grande) return falha(std::string(url.ends_with(".sig") ? "assinatura do índice" : "índice") + " grande demais");
  if (!r) return falha(r.error());
  if (r->status >= 400 && r->status <= 599) return falha("o servidor respondeu " + std::to_string(r->status));
  return corpo;
}

// Nothing is written until conferir_indice accepts the pair, so a bad answer from the server
// leaves the saved copy as it was. The index is saved as the exact bytes received, because the
// signature covers those bytes and not the parsed content.
Resultado<Indice> buscar_fresco(const ChaveDoIndice& chave) {
  QZ_TENTAR(auto cliente, rede::montar_pedido_http());
  const std::string dominio = dominio_do_cliente(*cliente);
  const std::string url = "https://www." + dominio + "/firmware/indice.json";
  QZ_TENTAR(auto bytes, obter(*cliente, url, INDICE_MAXIMO));
  QZ_TENTAR(auto bruta, obter(*cliente, url + ".sig", ASSINATURA_MAXIMA));
  const std::string assinatura = utf8::decodificar_com_perdas(bruta);
  QZ_TENTAR(auto indice, conferir_indice(chave, bytes, assinatura, dominio));
  QZ_TENTAR(auto pasta, pasta_de_firmware());
  QZ_VERIFICAR(arquivos::gravar_arquivo(pasta / NOME_DO_INDICE, bytes));
  QZ_VERIFICAR(arquivos::gravar_arquivo(pasta / NOME_DA_ASSINATURA, assinatura));
  return indice;
}

}  // namespace

Json para_json(const PecaIndice& p) {
  Json j = Json::object();
  j["sp"] = p.sp;
  j["arquivo"] = p.arquivo;
  j["sha256"] = p.sha256;
  j["bytes"] = p.bytes;
  return j;
}

Json para_json(const ItemIndice& i) {
  Json j = Json::object();
  j["sku"] = i.sku;
  j["canal"] = i.canal;
  j["versao"] = i.versao;
  j["url"] = i.url;
  j["sha256_zip"] = i.sha256_zip;
  j["bytes_zip"] = i.bytes_zip;
  Json pecas = Json::array();
  for (const auto& p : i.pecas) pecas.push_back(para_json(p));
  j["pecas"] = std::move(pecas);
  j["notas"] = i.notas;
  return j;
}

Json para_json(const Indice& i) {
  Json j = Json::object();
  j["gerado"] = i.gerado;
  Json pacotes = Json::array();
  for (const auto& p : i.pacotes) pacotes.push_back(para_json(p));
  j["pacotes"] = std::move(pacotes);
  return j;
}

// 32 bytes take 44 characters of padded base64. sodium_init returns 1 when the library is already
// initialised, so only a negative result is a failure.
std::optional<ChaveDoIndice> ler_chave_do_indice(std::string_view base64) {
  auto b = cripto::de_base64(base64, cripto::Base64::padrao);
  if (!b || b->size() != 32) return std::nullopt;
  if (sodium_init() < 0) return std::nullopt;
  if (crypto_core_ed25519_is_valid_point(b->data()) != 1) return std::nullopt;
  ChaveDoIndice k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

std::optional<ChaveDoIndice> chave_do_indice() {
  const char* v = std::getenv("QZ_CHAVE_DO_INDICE");
  // An empty variable counts as unset. One that is set but does not decode gives no key at all,
  // not the built-in one.
  return ler_chave_do_indice(v && *v ? std::string_view(v) : CHAVE_DO_INDICE_PADRAO);
}

Resultado<Indice> conferir_indice(const ChaveDoIndice& chave, std::string_view bytes, std::string_view assinatura,
                                  std::string_view dominio) {
  const std::string texto = utf8::decodificar_com_perdas(assinatura);
  // Trimmed first, so a line break at the end of the signature file does not spoil the base64.
  auto sig = cripto::de_base64(utf8::aparar(texto), cripto::Base64::padrao);
  if (!sig) return falha("assinatura do índice ilegível");
  if (sig->size() != 64) return falha("assinatura do índice com tamanho errado");
  // Checked over the raw bytes before any parsing, so the JSON reader only sees content signed
  // with this key.
  if (!cripto::verificar_ed25519(*sig, cripto::vista(bytes), chave)) return falha("assinatura do índice não confere");
  auto j = json::analisar(bytes);
  if (!j) return falha("índice ilegível: " + j.error());
  auto indice = json::ler<Indice>(*j);
  if (!indice) return falha("índice ilegível: " + indice.error());
  // One bad entry refuses the whole index; entries are not filtered out.
  for (const auto& item : indice->pacotes) {
    if (!korva::modelo_por_sku(item.sku)) return falha("modelo desconhecido no índice: " + item.sku);
    if (item.canal != "oficial" && item.canal != "rd") return falha("canal desconhecido no índice: " + item.canal);
    if (!url_do_fabricante(item.url, dominio)) return falha("endereço de download fora do servidor do QZ Control");
    // 64 is the length of a SHA-256 digest in hex. Only the length is tested here, and an entry
    // without parts is refused because its images could not be compared with anything.
    bool somas = item.sha256_zip.size() == 64 && !item.pecas.empty();
    for (const auto& p : item.pecas) somas = somas && p.sha256.size() == 64;
    if (!somas) return falha("índice sem as somas de conferência");
  }
  return indice;
}

Resultado<fs::path> pasta_de_firmware() {
  QZ_TENTAR(auto dados, pastas::pasta_roaming_do_app());
  auto pasta = dados / "firmware";
  std::error_code ec;
  fs::create_directories(pasta, ec);
  if (ec) return falha(texto_do_errno(ec));
  return pasta;
}

// Reads both files under the same size caps as the download and verifies them again. A missing
// file, a mismatched pair, or a key or domain changed since the save all give nothing, without
// telling which.
std::optional<Indice> indice_salvo(const ChaveDoIndice& chave, std::string_view dominio) {
  auto pasta = pasta_de_firmware();
  if (!pasta) return std::nullopt;
  auto bytes = arquivos::ler_arquivo(*pasta / NOME_DO_INDICE, INDICE_MAXIMO);
  auto assinatura = arquivos::ler_arquivo(*pasta / NOME_DA_ASSINATURA, ASSINATURA_MAXIMA);
  if (!bytes || !assinatura || !utf8::valido(*assinatura)) return std::nullopt;
  auto i = conferir_indice(chave, *bytes, *assinatura, dominio);
  if (!i) return std::nullopt;
  return std::move(*i);
}

void definir_indice_atual(Indice i) {
  std::lock_guard l(trava_do_indice);
  indice_atual = std::move(i);
}

Json firmware_indice(contrato::App) {
  const auto chave = chave_do_indice();
  // Stops before the network and the saved copy, since neither could be verified without a key.
  if (!chave) return resposta("sem_chave", std::nullopt, std::nullopt);
  auto fresco = buscar_fresco(*chave);
  if (fresco) {
    definir_indice_atual(*fresco);
    return resposta("ok", *fresco, std::nullopt);
  }
  auto salvo = indice_salvo(*chave, dominio_configurado());
  // The current index is left alone here, so one accepted earlier in this process stays in use.
  if (!salvo) return resposta("sem_indice", std::nullopt, fresco.error());
  definir_indice_atual(*salvo);
  // The error of the failed fetch goes along with the saved index, so the page can show both.
  return resposta("salvo", *salvo, fresco.error());
}

// The sku is matched without regard to case, canal and versao exactly; the first match wins. The
// entry is copied out under the lock, so the caller's copy survives a later replacement of the
// index.
Resultado<ItemIndice> achar_no_indice(std::string_view sku, std::string_view canal, std::string_view versao) {
  std::lock_guard l(trava_do_indice);
  if (!indice_atual) return falha("índice de firmware não carregado");
  for (const auto& item : indice_atual->pacotes)
    if (korva::iguais_sem_caixa(item.sku, sku) && item.canal == canal && item.versao == versao) return item;
  return falha("esta versão não está no índice");
}

}  // namespace qz::atualizar_mesa
