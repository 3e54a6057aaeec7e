#include "studio/midia/exportar.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "qz-comum/trava.hpp"
#include "qz-comum/utf8.hpp"
#include "qz-studio-motor/importar/importar.hpp"
#include "qz-studio-motor/plano/plano.hpp"
#include "studio/projetos/arquivos.hpp"
#include "studio/plugins/plugins.hpp"

namespace qz::studio {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr const char* TEXTO_EXPORTACAO_EM_ANDAMENTO = "Já tem uma exportação em andamento.";
constexpr const char* TEXTO_CAMINHO_INVALIDO = "path contains invalid UTF-8 characters";
constexpr const char* TEXTO_PLUGINS_AUSENTES = "A exportação precisa de plugins que não estão carregados: ";
constexpr const char* TEXTO_PLUGINS_PERDIDOS = "Plugins que caíram durante a exportação: ";

using Slot = TravaEnvenenavel<std::optional<motor::TrabalhoDeExportacao>>;
Slot& exportacao_em_curso() {
  static Slot s;
  return s;
}

// The temporary files the running export may write, one per output file; read and written
// under the export slot's lock.
std::vector<fs::path>& parciais_da_exportacao() {
  static std::vector<fs::path> p;
  return p;
}
// How long the exit waits for a running export to take its temporary file away itself.
constexpr auto ESPERA_DA_EXPORTACAO_NA_SAIDA = std::chrono::seconds(5);

void juntar_ids(const std::vector<plano::EtapaDoPlano>& cadeia, std::vector<std::string>& ids) {
  for (const auto& etapa : cadeia)
    if (const auto* v = std::get_if<plano::VstDoPlano>(&etapa.conteudo))
      if (std::find(ids.begin(), ids.end(), v->id) == ids.end()) ids.push_back(v->id);
}

// Every plug-in stage of the plan: tracks, buses and the master.
std::vector<std::string> plugins_do_plano(const plano::Plano& p) {
  std::vector<std::string> ids;
  for (const auto& f : p.faixas)
    if (f.processamento) juntar_ids(f.processamento->cadeia, ids);
  for (const auto& b : p.buses) juntar_ids(b.cadeia, ids);
  juntar_ids(p.master.cadeia, ids);
  return ids;
}

std::string lista_de_ids(const std::vector<std::string>& ids) {
  std::string texto;
  for (const auto& id : ids) texto += (texto.empty() ? "" : ", ") + id;
  return texto + ".";
}

// Each track's input counted from 1, when the raw plan gives one from 0 to 65534.
std::vector<std::optional<std::uint16_t>> entradas_do_plano(const Json& plano) {
  std::vector<std::optional<std::uint16_t>> v;
  if (!plano.is_object()) return v;
  auto faixas = plano.find("faixas");
  if (faixas == plano.end() || !faixas->is_array()) return v;
  for (const auto& f : *faixas) {
    std::optional<std::uint16_t> e;
    if (f.is_object())
      if (auto x = f.find("entrada"); x != f.end() && x->is_number_integer() &&
                                      (x->is_number_unsigned() || x->get<std::int64_t>() >= 0) &&
                                      x->get<std::uint64_t>() <= 65534)
        e = static_cast<std::uint16_t>(x->get<std::uint64_t>() + 1);
    v.push_back(e);
  }
  return v;
}

// The export's mixer with the plug-in instances of its own: copies made from the instances'
// saved states before the first block, made again before each later file, removed after the
// last block (the mixer goes first).
class MisturaComPlugins final : public motor::RenderizadorDaExportacao {
 public:
  MisturaComPlugins(std::shared_ptr<PluginsDaRenderizacao> plugins, std::unique_ptr<motor::RenderizadorDaExportacao> mistura)
      : plugins_(std::move(plugins)), mistura_(std::move(mistura)) {}
  ~MisturaComPlugins() override { mistura_.reset(); }
  void comecar_item() override {
    plugins_->recomecar();
    mistura_->comecar_item();
  }
  void preparar_bloco(const plano::Plano& plano, std::uint64_t posicao, std::uint64_t quadros, std::uint16_t canais,
                      std::span<float> saida) override {
    mistura_->preparar_bloco(plano, posicao, quadros, canais, saida);
  }
  // A copy lost on the way (its host ended, stalled or broke the connection) rendered its
  // blocks dry from there: the file is wrong and must not take its name.
  std::optional<std::string> erro_da_mistura() override {
    if (!plugins_->houve_perda()) return std::nullopt;
    return TEXTO_PLUGINS_PERDIDOS + lista_de_ids(plugins_->perdidos());
  }

 private:
  std::shared_ptr<PluginsDaRenderizacao> plugins_;
  std::unique_ptr<motor::RenderizadorDaExportacao> mistura_;
};

motor::OpcoesDaExportacao opcoes_da_exportacao(std::vector<std::string> ids) {
  motor::OpcoesDaExportacao o;
  if (ids.empty()) return o;
  // On the export's thread: the host's answers are awaited there, not on the command's.
  o.renderizador = [ids = std::move(ids)](const fs::path& pasta) -> Resultado<std::unique_ptr<motor::RenderizadorDaExportacao>> {
    std::vector<std::string> ausentes;
    auto plugins = PluginsDaRenderizacao::abrir(ids, ausentes);
    if (!plugins) return falha(TEXTO_PLUGINS_AUSENTES + lista_de_ids(ausentes));
    QZ_TENTAR(auto mistura, motor::preparar_mistura_da_exportacao(pasta, plugins));
    return std::unique_ptr<motor::RenderizadorDaExportacao>(
        std::make_unique<MisturaComPlugins>(std::move(plugins), std::move(mistura)));
  };
  return o;
}

}  // namespace

Resultado<motor::PedidoDeExportacao> plano_da_exportacao(PedidoDaTela p) {
  motor::PedidoDeExportacao r;
  r.entradas = entradas_do_plano(p.plano);
  auto plano = plano::ler_plano(p.plano);
  if (!plano) return falha(std::string(plano::TEXTO_PLANO_QUE_NAO_EXPORTA));
  r.plano = std::move(*plano);
  // The files go into a folder of the project; it and that folder keep to the rule of the peak
  // commands, so an export never writes outside a project.
  const std::string_view saida = p.para == "renderizar" ? "Audio/Renderizados" : "Exportados";
  QZ_TENTAR(r.pasta_do_projeto, subpasta_de_projeto_admitida(p.pasta, saida));
  r.pasta_de_saida = r.pasta_do_projeto / fs::path(std::string(saida));
  r.nome = std::move(p.nome);
  r.inicio = p.inicio;
  r.fim = p.fim;
  r.por_faixa = p.o_que == "faixas";
  r.em_44_16 = p.formato == "44-16";
  return r;
}

Resultado<Json> pedir_previa_da_exportacao(PedidoDaTela p) {
  auto pedido = plano_da_exportacao(std::move(p));
  if (!pedido) return falha(pedido.error());
  if (auto v = motor::validar_trecho_de_exportacao(*pedido); !v) return falha(v.error());
  Json lista = Json::array();
  for (const auto& c : motor::previa_da_exportacao(*pedido)) {
    std::error_code ec;
    const bool existe = fs::exists(c, ec);
    lista.push_back(Json::array({utf8::decodificar_com_perdas(c.native()), existe && !ec}));
  }
  return lista;
}

Resultado<Json> pedir_exportacao(PedidoDaTela p) {
  auto pedido = plano_da_exportacao(std::move(p));
  if (!pedido) return falha(pedido.error());
  if (auto v = motor::validar_trecho_de_exportacao(*pedido); !v) return falha(v.error());
  const std::uint32_t taxa = pedido->plano.taxa;
  // Before the instances are checked: at another rate they are made again on a new host.
  anotar_taxa_do_projeto(taxa);
  // A plug-in stage without its instance would render dry, and the file would look right.
  auto ids = plugins_do_plano(pedido->plano);
  if (auto ausentes = instancias_ausentes(ids); !ausentes.empty())
    return falha(TEXTO_PLUGINS_AUSENTES + lista_de_ids(ausentes));
  {
    auto g = exportacao_em_curso().travar();
    if (!g) return falha(std::string(plano::TEXTO_STUDIO_TRAVOU));
    if (**g && !motor::progresso_da_exportacao(***g).terminou) return falha(TEXTO_EXPORTACAO_EM_ANDAMENTO);
    parciais_da_exportacao().clear();
    for (const auto& c : motor::previa_da_exportacao(*pedido))
      parciais_da_exportacao().push_back(motor::nome_parcial(c));
    **g = motor::iniciar_exportacao(std::move(*pedido), opcoes_da_exportacao(std::move(ids)));
  }
  return Json(nullptr);
}

Resultado<Json> progresso_exportar() {
  auto g = exportacao_em_curso().travar();
  if (!g) return falha(std::string(plano::TEXTO_STUDIO_TRAVOU));
  if (!**g) return Json(nullptr);
  const auto p = motor::progresso_da_exportacao(***g);
  const auto caminhos = [](const std::vector<fs::path>& lista) -> Resultado<Json> {
    Json r = Json::array();
    for (const auto& a : lista) {
      if (!utf8::valido(a.native())) return falha(TEXTO_CAMINHO_INVALIDO);
      r.push_back(a.native());
    }
    return r;
  };
  auto arquivos = caminhos(p.arquivos);
  if (!arquivos) return arquivos;
  auto substituidos = caminhos(p.substituidos);
  if (!substituidos) return substituidos;
  Json o = Json::object();
  o["feito"] = json::f32(p.feito);
  o["arquivos"] = std::move(*arquivos);
  o["terminou"] = p.terminou;
  o["erro"] = p.erro ? Json(*p.erro) : Json(nullptr);
  o["cancelado"] = p.cancelado;
  // The finished files that took the place of a file already there.
  o["substituidos"] = std::move(*substituidos);
  return o;
}

Resultado<Json> studio_cancelar_exportar() {
  std::optional<motor::TrabalhoDeExportacao> t;
  {
    auto g = exportacao_em_curso().travar();
    if (!g) return falha(std::string(plano::TEXTO_STUDIO_TRAVOU));
    t.swap(**g);
  }
  if (t) motor::esperar_trabalho(*t);
  return Json(nullptr);
}

void parar_exportacao_na_saida() {
  std::optional<motor::TrabalhoDeExportacao> t;
  std::vector<fs::path> parciais;
  {
    // At the exit a poisoned slot is used as it is: its job's file must still go.
    auto g = exportacao_em_curso().travar_mesmo_envenenada();
    t.swap(*g);
    parciais = parciais_da_exportacao();
  }
  if (!t || motor::progresso_da_exportacao(*t).terminou) return;
  {
    std::lock_guard l(t->estado()->trava);
    t->estado()->cancelar.store(true);
  }
  // The job sees the cancel at its next block and removes its file; a block held up by a
  // stalled plug-in host does not hold the exit past the limit.
  auto algum = [&] {
    std::error_code ec;
    return std::any_of(parciais.begin(), parciais.end(), [&](const fs::path& p) { return fs::exists(p, ec); });
  };
  const auto limite = std::chrono::steady_clock::now() + ESPERA_DA_EXPORTACAO_NA_SAIDA;
  while (!motor::progresso_da_exportacao(*t).terminou && algum() && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The job may still be at work: it renames nothing now, and a file of its that is still here
  // goes (a rename that meets it gone fails, and the earlier file of that name stays).
  for (const auto& p : parciais) {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

}  // namespace qz::studio
