#include "studio/midia/importar.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include "plataforma/janela.hpp"
#include "qz-comum/threads.hpp"
#include "qz-comum/trava.hpp"
#include "qz-studio-motor/importar/importar.hpp"
#include "qz-studio-motor/importar/origem.hpp"
#include "qz-studio-motor/plano/plano.hpp"
#include "studio/projetos/arquivos.hpp"
#include "studio/plugins/plugins.hpp"

namespace qz::studio {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr const char* TEXTO_NENHUM_ARQUIVO = "Nenhum arquivo para importar.";
constexpr const char* TEXTO_IMPORTACAO_EM_ANDAMENTO = "Já tem uma importação em andamento.";
constexpr auto INTERVALO_DO_AVISO = std::chrono::milliseconds(100);

using Slot = TravaEnvenenavel<std::optional<motor::TrabalhoDeImportacao>>;
Slot& importacao_em_curso() {
  static Slot s;
  return s;
}

Json opcional(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

Json para_json(const motor::ProgressoDaImportacao& p) {
  Json importados = Json::array();
  for (const auto& a : p.importados) {
    Json o = Json::object();
    o["origem"] = a.origem.string();
    o["nome"] = a.nome;
    o["arquivos"] = a.arquivos;
    o["quadros"] = a.quadros;
    o["taxa_da_origem"] = a.taxa_da_origem;
    o["limitou_picos"] = a.limitou_picos;
    // Only a file whose decoder skipped damaged data says how much of it became silence.
    if (a.segundos_perdidos > 0) o["segundos_perdidos"] = a.segundos_perdidos;
    importados.push_back(std::move(o));
  }
  Json falhas = Json::array();
  for (const auto& f : p.falhas) {
    Json o = Json::object();
    o["origem"] = f.origem.string();
    o["erro"] = f.erro;
    falhas.push_back(std::move(o));
  }
  Json o = Json::object();
  o["feito"] = json::f32(p.feito);
  o["feitos"] = p.feitos;
  o["total"] = p.total;
  o["atual"] = opcional(p.atual);
  o["importados"] = std::move(importados);
  o["falhas"] = std::move(falhas);
  o["terminou"] = p.terminou;
  o["cancelado"] = p.cancelado;
  o["erro"] = opcional(p.erro);
  return o;
}

void avisar_importacao() {
  for (;;) {
    auto p = progresso_importar();
    if (!p || p->is_null()) return;
    plataforma::emitir("studio-importar", *p);
    if ((*p)["terminou"] == true) return;
    std::this_thread::sleep_for(INTERVALO_DO_AVISO);
  }
}

// Takes the job out under the lock; the caller waits for it with the lock released, so that
// progress reads and the notifier never stall behind a cancel.
Resultado<std::optional<motor::TrabalhoDeImportacao>> tirar_importacao() {
  auto g = importacao_em_curso().travar();
  if (!g) return falha(std::string(plano::TEXTO_STUDIO_TRAVOU));
  std::optional<motor::TrabalhoDeImportacao> t;
  t.swap(**g);
  return t;
}

}  // namespace

Resultado<void> pedir_importacao(std::string pasta, std::vector<std::string> arquivos, std::uint32_t taxa) {
  if (arquivos.empty()) return falha(TEXTO_NENHUM_ARQUIVO);
  // A rate of 0 is left to the job, which ends at once with the project's own sentence.
  if (taxa != 0 && !motor::taxa_do_studio(taxa)) return falha(std::string(motor::TEXTO_TAXA_FORA_DA_FAIXA));
  // The tracks go into the project's "Audio/Importados": the folder and that subfolder keep to
  // the rule of the peak commands, so nothing is ever created outside a project.
  QZ_TENTAR(const fs::path projeto, subpasta_de_projeto_admitida(pasta, motor::PASTA_DE_IMPORTADOS));
  auto g = importacao_em_curso().travar();
  if (!g) return falha(std::string(plano::TEXTO_STUDIO_TRAVOU));
  if (**g && !motor::progresso_da_importacao(***g).terminou) return falha(TEXTO_IMPORTACAO_EM_ANDAMENTO);
  std::vector<fs::path> origens(arquivos.begin(), arquivos.end());
  **g = motor::iniciar_importacao(std::move(origens), projeto, taxa);
  return {};
}

void iniciar_aviso_de_importacao() { iniciar_thread_solta("qz-studio-importar-aviso", avisar_importacao); }

Resultado<Json> progresso_importar() {
  auto g = importacao_em_curso().travar();
  if (!g) return falha(std::string(plano::TEXTO_STUDIO_TRAVOU));
  if (!**g) return Json(nullptr);
  return para_json(motor::progresso_da_importacao(***g));
}

Resultado<Json> studio_importar(contrato::App, std::string pasta, std::vector<std::string> arquivos, std::uint32_t taxa) {
  auto r = pedir_importacao(std::move(pasta), std::move(arquivos), taxa);
  if (!r) return falha(r.error());
  anotar_taxa_do_projeto(taxa);
  iniciar_aviso_de_importacao();
  return Json(nullptr);
}

Resultado<Json> studio_cabecalhos_importar(std::vector<std::string> arquivos) {
  Json lista = Json::array();
  for (const auto& a : arquivos) {
    auto c = motor::cabecalho_da_origem(fs::path(a));
    if (!c) {
      lista.push_back(nullptr);
      continue;
    }
    Json o = Json::object();
    // The page reads each header as {"taxa","canais","quadros"}, in that order.
    o["taxa"] = c->taxa;
    o["canais"] = c->canais;
    o["quadros"] = c->quadros;
    lista.push_back(std::move(o));
  }
  return lista;
}

Resultado<Json> studio_cancelar_importar() {
  auto t = tirar_importacao();
  if (!t) return falha(t.error());
  if (*t) motor::esperar_trabalho(**t);
  return Json(nullptr);
}

void parar_importacao_na_saida() {
  std::optional<motor::TrabalhoDeImportacao> t;
  {
    // At the exit a poisoned slot is used as it is: its job's files must still go.
    auto g = importacao_em_curso().travar_mesmo_envenenada();
    t.swap(*g);
  }
  if (t && !motor::progresso_da_importacao(*t).terminou) motor::esperar_trabalho(*t);
}

}  // namespace qz::studio
