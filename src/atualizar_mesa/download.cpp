/*
 * Downloads a firmware package listed in the index, checks it and keeps it in the firmware folder,
 * and tells whether a valid copy is already there. A download takes a place, looks the item up,
 * collects the body in memory while emitting progress, writes it to a ".part" file and renames
 * that only after the check passes. Both entry points build the file name from the index item and
 * share the same check, so they agree on what counts as downloaded.
 */
#include "atualizar_mesa/download.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>

#include "korva-updater/modelos.hpp"
#include "rede/pedido_http.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::atualizar_mesa {

namespace {

using korva::iguais_sem_caixa;

constexpr std::string_view GRANDE_DEMAIS = "pacote grande demais";

bool termina_como_imagem(std::string_view base) {
  if (base.size() < 4) return false;
  std::string fim(base.substr(base.size() - 4));
  for (auto& c : fim) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return fim == ".SP1" || fim == ".SP5" || fim == ".SP6";
}

void emitir(const contrato::App& app, std::string_view evento, const Json& payload) {
  if (app.casca) app.casca->emitir(evento, payload);
}

// One of the MAXIMO_DE_DOWNLOADS places, held for a download's whole life.
std::atomic<std::size_t> downloads_em_curso{0};

class VagaDeDownload {
 public:
  VagaDeDownload() {
    auto n = downloads_em_curso.load();
    // A failed exchange reloads n, so the limit is tested again against the current count. The
    // loop ends with n below the limit only when this object took a place, which is what tem_
    // records for the destructor.
    while (n < MAXIMO_DE_DOWNLOADS && !downloads_em_curso.compare_exchange_weak(n, n + 1)) {
    }
    tem_ = n < MAXIMO_DE_DOWNLOADS;
  }
  VagaDeDownload(const VagaDeDownload&) = delete;
  VagaDeDownload& operator=(const VagaDeDownload&) = delete;
  ~VagaDeDownload() {
    if (tem_) downloads_em_curso.fetch_sub(1);
  }
  explicit operator bool() const { return tem_; }

 private:
  bool tem_ = false;
};

}  // namespace

// Works by code point, not by byte: "1.0 é" becomes "1.0__", one underscore for the space and one
// for the accented letter. Different versions can therefore give the same text.
std::string limpar_versao(std::string_view versao) {
  std::string r;
  const std::string texto = utf8::decodificar_com_perdas(versao);
  std::size_t pos = 0;
  while (pos < texto.size()) {
    const char32_t c = utf8::proximo(texto, pos);
    const bool fica = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    r.push_back(fica ? static_cast<char>(c) : '_');
  }
  return r;
}

// Only the sku is lowercased; the channel stays as written. Sku "AB1" and channel "beta" give
// "ab1-beta-", which the cleanup after a download also matches against.
std::string prefixo_do_modelo(const ItemIndice& item) {
  std::string sku = item.sku;
  for (auto& c : sku)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return sku + "-" + item.canal + "-";
}

std::string nome_do_pacote(const ItemIndice& item) { return prefixo_do_modelo(item) + limpar_versao(item.versao) + ".zip"; }

// Needs ultimo <= recebidos, since the subtraction is unsigned. An advance of exactly
// PASSO_DO_PROGRESSO is not yet reported; reaching the total is, however small the last piece.
bool relatar_download(std::uint64_t recebidos, std::uint64_t ultimo, std::uint64_t total) {
  return recebidos - ultimo > PASSO_DO_PROGRESSO || recebidos == total;
}

// Goes from the whole to the parts: the hash of the zip, then each image against the index, then
// the images the index expects, and last the package parser and its model. The first mismatch ends
// it with its own text.
Resultado<korva::PacoteDeFirmware> conferir_pacote_baixado(const fs::path& caminho, const ItemIndice& item) {
  auto bytes = arquivos::ler_arquivo(caminho, PACOTE_MAXIMO);
  if (!bytes) {
    auto t = bytes.error();
    // Drops the 12 characters of "read error: " so that the message doesn't carry two prefixes.
    if (t.starts_with("read error: ")) t.erase(0, 12);
    return falha("não leu o pacote: " + t);
  }
  if (!iguais_sem_caixa(korva::sha256_hex(cripto::vista(*bytes)), item.sha256_zip))
    return falha("o pacote baixado não confere (corrompido ou trocado)");
  auto zip = korva::ArquivoZip::abrir_em_memoria(cripto::vista(*bytes));
  if (!zip) return falha("o pacote não é um .zip válido");
  std::vector<std::string> vistos;
  for (std::size_t i = 0; i < zip->entradas(); ++i) {
    QZ_TENTAR(auto e, zip->entrada(i));
    const std::string_view nome = e.nome;
    if (nome.empty() || nome.back() == '/' || nome.back() == '\\') continue;
    const auto base = korva::ultima_parte(nome);
    // Entries that aren't images, and names starting with "._", are skipped without an error; an
    // image that the index doesn't list fails the package.
    if (base.size() < 4 || base.starts_with("._") || !termina_como_imagem(base)) continue;
    auto peca = std::find_if(item.pecas.begin(), item.pecas.end(),
                             [&](const PecaIndice& p) { return iguais_sem_caixa(p.arquivo, base); });
    if (peca == item.pecas.end()) return falha(std::string(base) + " não está no índice");
    QZ_TENTAR(auto conteudo, zip->ler(e));
    if (!iguais_sem_caixa(korva::sha256_hex(cripto::vista(conteudo)), peca->sha256))
      return falha(std::string(base) + " não confere com o índice");
    vistos.emplace_back(base);
  }
  // The loop above proves that every image found is listed; this one proves that every listed
  // piece was found.
  for (const auto& p : item.pecas)
    if (std::none_of(vistos.begin(), vistos.end(), [&](const std::string& v) { return iguais_sem_caixa(v, p.arquivo); }))
      return falha("falta " + p.arquivo + " no pacote");
  QZ_TENTAR(auto pacote, korva::ler_pacote(caminho));
  if (!iguais_sem_caixa(pacote.modelo->sku, item.sku)) return falha("o pacote é de outro modelo");
  return pacote;
}

Resultado<void> firmware_baixar(contrato::App app, std::string sku, std::string canal, std::string versao) {
  const VagaDeDownload vaga;
  if (!vaga) return falha(std::string(TEXTO_DOWNLOADS_DEMAIS));
  QZ_TENTAR(auto item, achar_no_indice(sku, canal, versao));
  QZ_TENTAR(auto pasta, pasta_de_firmware());
  const std::string nome = nome_do_pacote(item);
  const fs::path final_ = pasta / nome;
  const fs::path parcial = pasta / (nome + ".part");
  QZ_TENTAR(auto cliente, rede::montar_pedido_http());

  std::string corpo;
  std::uint64_t total = 0, ultimo = 0;
  bool grande = false, recusado = false;
  long status = 0;
  rede::OpcoesDoPedido o;
  o.limite = std::chrono::seconds(600);
  o.ao_comecar = [&](long s, std::optional<std::uint64_t> tamanho) {
    status = s;
    recusado = s >= 400 && s <= 599;
    // Without a length from the server, the size in the index stands in for it, both for the limit
    // and for progress.
    total = tamanho.value_or(item.bytes_zip);
    grande = !recusado && total > PACOTE_MAXIMO;
    if (!recusado && !grande) corpo.reserve(static_cast<std::size_t>(total));
  };
  o.ao_receber = [&](std::string_view pedaco) {
    if (recusado || grande) return false;
    corpo.append(pedaco);
    // The limit is tested again on the bytes received, because the announced length may be absent
    // or too small.
    if (corpo.size() > PACOTE_MAXIMO) {
      grande = true;
      return false;
    }
    if (relatar_download(corpo.size(), ultimo, total)) {
      ultimo = corpo.size();
      emitir(app, EVENTO_DO_DOWNLOAD, Json{{"recebidos", ultimo}, {"total", total}});
    }
    return true;
  };
  auto r = cliente->obter(item.url, o);
  // The flags set by the callbacks come before r, so a refusal made here is reported with its own
  // text and not as a transfer error.
  if (recusado) return falha("o servidor respondeu " + std::to_string(status));
  if (grande) return falha(std::string(GRANDE_DEMAIS));
  if (!r) return falha(r.error());

  QZ_VERIFICAR(arquivos::gravar_arquivo(parcial, corpo));
  // Swapping with an empty string releases the buffer, which clear() need not do. The check below
  // reads the whole package back into memory, so two copies would otherwise coexist.
  std::string{}.swap(corpo);
  if (auto ok = conferir_pacote_baixado(parcial, item); !ok) {
    std::error_code ec;
    fs::remove(parcial, ec);
    return falha(ok.error());
  }
  std::error_code ec;
  // Both names are in the same folder, so the final name appears only with checked content.
  fs::rename(parcial, final_, ec);
  if (ec) return falha(texto_do_errno(ec));

  // One package per model and channel: older versions and their leftovers go.
  const std::string prefixo = prefixo_do_modelo(item);
  // Runs after the rename, so a failed download leaves the older package in place. Errors here are
  // ignored: the new package is already usable.
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.starts_with(prefixo) && n != nome) {
      std::error_code e2;
      fs::remove(it->path(), e2);
    }
  }
  return {};
}

Resultado<Json> firmware_baixado(contrato::App, std::string sku, std::string canal, std::string versao) {
  QZ_TENTAR(auto item, achar_no_indice(sku, canal, versao));
  QZ_TENTAR(auto pasta, pasta_de_firmware());
  const fs::path caminho = pasta / nome_do_pacote(item);
  std::error_code ec;
  const bool arquivo = fs::is_regular_file(caminho, ec) && !ec;
  // Presence isn't enough: the full check runs on each call, so a damaged file counts as not
  // downloaded.
  const bool valido = arquivo && conferir_pacote_baixado(caminho, item).has_value();
  Json r = Json::object();
  r["baixado"] = valido;
  r["bytes_zip"] = item.bytes_zip;
  return r;
}

}  // namespace qz::atualizar_mesa
