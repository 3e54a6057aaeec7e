// The playback commands over the playback slot.
#include <algorithm>
#include <cmath>

#include "studio/em_curso/comandos_da_reproducao.hpp"
#include "studio/em_curso/motor_em_curso.hpp"
#include "studio/em_curso/placa_do_studio.hpp"
#include "studio/em_curso/vigia.hpp"
#include "qz-studio-motor/mistura/processo.hpp"

namespace qz::studio {

namespace {

// Given when the playback slot's lock cannot be taken. A failed lock on the last stop's record is
// not reported this way: the commands carry on without that record.
std::string travou() { return std::string(plano::TEXTO_STUDIO_TRAVOU); }

// JSON has no NaN or infinity, so a peak with such a value goes out as null.
json::Json numero_ou_nulo(float v) { return std::isfinite(v) ? json::Json(v) : json::Json(nullptr); }

json::Json json_dos_picos(const std::vector<float>& picos) {
  json::Json v = json::Json::array();
  for (float p : picos) v.push_back(numero_ou_nulo(p));
  return v;
}

// The set-list entry in force: the song, and the step when the position stands at one; none
// outside every song.
json::Json json_do_roteiro(const std::optional<motor::CursorDoRoteiro>& c) {
  // The answer is a pair: song 2 at step 5 with estado 1 gives [2, 5], and with estado 0 it gives
  // [2, null].
  if (!c || c->estado == 2) return nullptr;
  return json::Json::array({c->musica, c->estado == 1 ? json::Json(c->passo) : json::Json(nullptr)});
}

// Plug-in stages that pass their audio through dry now (a host lost, stalled or restarting):
// the page shows them as bypassed while they are.
json::Json plugins_sem_efeito() {
  json::Json fora = json::Json::array();
  if (auto cliente = motor::cliente_de_plugins_atual()) {
    auto ids = cliente->sem_efeito();
    // Sorted so that the same set of stages gives the same list on each poll, whatever order the
    // client reports them in.
    std::sort(ids.begin(), ids.end());
    for (auto& id : ids) fora.push_back(std::move(id));
  }
  return fora;
}

json::Json json_do_painel(const motor::PainelDaReproducao& p, std::optional<ParadaDaPlaca> causa,
                          json::Json sem_efeito = json::Json::array()) {
  json::Json o = json::Json::object();
  o["posicao"] = p.posicao;
  o["picos"] = json_dos_picos(p.picos);
  o["placa_sumiu"] = p.placa_sumiu;
  o["faltas"] = p.faltas;
  o["pulo_pendente"] = p.pulo_pendente;
  o["pulos_atrasados"] = p.pulos_atrasados;
  o["parou_no_fim"] = p.parou_no_fim;
  o["parou_por"] = json_da_parada(causa);
  o["roteiro"] = json_do_roteiro(p.roteiro);
  o["plugins_sem_efeito"] = std::move(sem_efeito);
  return o;
}

// Hands a control to the running playback, if any. A command its ended thread cannot take is
// dropped by the engine.
template <class F>
Resultado<json::Json> ao_que_toca(F&& f) {
  // The lock is held until f returns, so a stop from another thread cannot take the playback out
  // of the slot while f uses it. With nothing playing the answer is still a success.
  auto slot = reproducao_em_curso().travar();
  if (!slot) return std::unexpected(travou());
  if (**slot) f(***slot);
  return json::Json(nullptr);
}

}  // namespace

Resultado<json::Json> tocar(const std::string& pasta, const json::Json& plano,
                            const std::optional<std::string>& aparelho, std::uint64_t posicao,
                            std::optional<std::uint32_t> buffer) {
  // Read first, so that a plan with an error returns before anything else is touched.
  auto p = plano::ler_plano_para_tocar(plano);
  if (!p) return std::unexpected(p.error());
  avisar_taxa_do_projeto(p->taxa);  // before the mix takes the plug-in client
  auto tocando = comecar_a_tocar(placa_do_studio(), std::move(*p), pasta, aparelho, posicao, buffer);
  if (!tocando) return std::unexpected(tocando.error());
  // Cleared only once the new playback has started: after a failed start the panel can still tell
  // why the previous one stopped.
  if (auto u = ultima_parada().travar()) (*u)->causa.reset();
  reiniciar_vigia_da_reproducao();
  atualizar_ocupado();
  return json::Json(nullptr);
}

// Answers the position where playback stopped. A running playback's clock wins over the position
// kept by an automatic stop, and with neither it is 0. After an automatic stop at 96000 the first
// call gives 96000 and the next gives 0, because the cause is cleared.
Resultado<json::Json> parar_de_tocar() {
  std::uint64_t resultado = 0;
  // Declared outside the block so that the playback outlives the slot's lock and is destroyed
  // after it is released.
  std::unique_ptr<motor::EstadoDaReproducao> tirada;
  {
    auto slot = reproducao_em_curso().travar();
    if (!slot) return std::unexpected(travou());
    // Taken while the slot is held. Code that needs both locks must keep this order, or two
    // threads could deadlock.
    if (auto u = ultima_parada().travar()) {
      if ((*u)->causa) resultado = (*u)->posicao;
      (*u)->causa.reset();
    }
    if (**slot) {
      // Read before the move below, which leaves the slot empty.
      resultado = motor::relogio_da_reproducao(***slot);
      tirada = std::move(**slot);
      motor::parar_reproducao(*tirada);
    }
  }
  tirada.reset();
  atualizar_ocupado();
  return json::Json(resultado);
}

Resultado<json::Json> studio_pular(std::uint64_t posicao) {
  return ao_que_toca([&](motor::EstadoDaReproducao& e) { motor::pular_para(e, posicao); });
}

Resultado<json::Json> studio_repetir(std::optional<std::pair<std::uint64_t, std::uint64_t>> trecho) {
  std::optional<motor::TrechoRepetido> t;
  // An absent range is passed on as an empty optional, not skipped, so the engine is told about it
  // too.
  if (trecho) t = motor::TrechoRepetido{trecho->first, trecho->second};
  return ao_que_toca([&](motor::EstadoDaReproducao& e) { motor::repetir_trecho(e, t); });
}

Resultado<json::Json> studio_parar_em(std::optional<std::uint64_t> quadro) {
  return ao_que_toca([&](motor::EstadoDaReproducao& e) { motor::parar_em(e, quadro); });
}

Resultado<json::Json> studio_agendar_pulo(std::uint64_t em, std::uint64_t para) {
  return ao_que_toca([&](motor::EstadoDaReproducao& e) { motor::agendar_pulo(e, em, para); });
}

Resultado<json::Json> studio_cancelar_pulo() {
  return ao_que_toca([](motor::EstadoDaReproducao& e) { motor::cancelar_pulo(e); });
}

Resultado<json::Json> studio_agendar_cruzamento(std::uint64_t em, std::uint64_t para, std::uint64_t quadros) {
  return ao_que_toca([&](motor::EstadoDaReproducao& e) { motor::agendar_cruzamento(e, em, para, quadros); });
}

Resultado<json::Json> studio_fade_da_banda(std::optional<plano::FadeDaBanda> fade) {
  return ao_que_toca([&](motor::EstadoDaReproducao& e) { motor::mandar_fade_da_banda(e, fade); });
}

Resultado<json::Json> studio_painel_reproducao() {
  {
    auto slot = reproducao_em_curso().travar();
    if (!slot) return std::unexpected(travou());
    // A running playback hides any recorded stop, so it carries no cause.
    if (**slot) return json_do_painel(motor::painel_da_reproducao(***slot), std::nullopt, plugins_sem_efeito());
  }
  auto u = ultima_parada().travar();
  if (!u || !(*u)->causa) return json::Json(nullptr);
  // Nothing runs any more, so only the position and the cause are filled in, and the other fields
  // keep their defaults.
  motor::PainelDaReproducao p;
  p.posicao = (*u)->posicao;
  return json_do_painel(p, (*u)->causa);
}

}  // namespace qz::studio
