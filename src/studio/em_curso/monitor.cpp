// The live monitor commands over the monitor slot, and the studio's latency reading.
#include <cmath>

#include "studio/em_curso/comandos_da_reproducao.hpp"
#include "studio/em_curso/motor_em_curso.hpp"
#include "studio/em_curso/gravacao.hpp"
#include "studio/em_curso/placa_do_studio.hpp"
#include "studio/em_curso/vigia.hpp"

namespace qz::studio {

namespace {
// JSON has no NaN or infinity, so a reading that is not finite goes out as null.
json::Json numero_ou_nulo(float v) { return std::isfinite(v) ? json::Json(v) : json::Json(nullptr); }
}  // namespace

Resultado<json::Json> ligar_o_monitor(const json::Json& plano, const std::optional<std::string>& aparelho,
                                      const std::optional<std::string>& saida, std::optional<std::uint32_t> buffer) {
  auto p = plano::ler_plano_para_tocar(plano);
  if (!p) return std::unexpected(p.error());
  // Announced before the start, so the listener hears the plan's rate even when the monitor then
  // fails to start.
  avisar_taxa_do_projeto(p->taxa);
  auto atraso = ligar_monitor(placa_do_studio(), std::move(*p), aparelho, saida, buffer);
  // A failure from the listing on leaves the slot empty: what ran before is gone either way.
  atualizar_ocupado();
  if (!atraso) return std::unexpected(atraso.error());
  return numero_ou_nulo(*atraso);
}

Resultado<json::Json> desligar_o_monitor() {
  std::unique_ptr<motor::EstadoDoMonitor> m;
  {
    auto slot = monitor_em_curso().travar();
    if (!slot) return falha(std::string(plano::TEXTO_STUDIO_TRAVOU));
    // The engine leaves the slot under the lock and is stopped after its release, so a panel
    // reading meanwhile finds an empty slot instead of waiting for the stop.
    m = std::move(**slot);
  }
  if (m) motor::parar_monitor(*m);
  // Destroyed here and not at the end of the function, so the engine is gone before the busy flag
  // is recomputed.
  m.reset();
  atualizar_ocupado();
  return json::Json(nullptr);
}

Resultado<json::Json> studio_painel_monitor(std::uint64_t medidores) {
  auto slot = monitor_em_curso().travar();
  if (!slot) return falha(std::string(plano::TEXTO_STUDIO_TRAVOU));
  // No monitor running is a normal answer, null, while a poisoned slot is an error.
  if (!**slot) return json::Json(nullptr);
  const auto saude = motor::estado_do_monitor(***slot);
  // The count is capped before it is narrowed to size_t, so a huge request reads at most
  // MEDIDORES_DO_MONITOR peaks.
  const auto picos = motor::ler_medidores_do_monitor(
      ***slot, static_cast<std::size_t>(std::min<std::uint64_t>(medidores, motor::MEDIDORES_DO_MONITOR)));
  json::Json lista = json::Json::array();
  for (float p : picos) lista.push_back(numero_ou_nulo(p));
  // Built as a map: keys in ascending order.
  json::Json o = json::Json::object();
  o["atraso_ms"] = numero_ou_nulo(saude.atraso_ms);
  o["descartados"] = saude.descartados;
  o["faltas"] = saude.faltas;
  o["picos"] = std::move(lista);
  o["placa_sumiu"] = saude.placa_sumiu;
  return o;
}

// The monitor fills both readings first; a recording then replaces the input and a playback the
// output. A reading with 0 frames or rate 0 replaces nothing. With a monitor output of 480 frames
// at 48000 Hz and a playback of 960, the output goes from 10.0 to 20.0 ms.
json::Json studio_latencia() {
  std::optional<float> entrada, saida;
  const auto gravacao = latencia_da_gravacao();
  const auto reproducao = saida_da_reproducao();
  std::optional<motor::LatenciasDoMonitor> monitor;
  // The lock lasts only for this statement, and a poisoned slot counts as no monitor.
  if (auto slot = monitor_em_curso().travar(); slot && **slot) monitor = motor::latencias_do_monitor(***slot);
  const auto trocar = [](std::optional<float>& v, std::optional<float> novo) {
    if (novo) v = novo;
  };
  if (monitor) {
    trocar(entrada, milissegundos(monitor->entrada, monitor->taxa));
    trocar(saida, milissegundos(monitor->saida, monitor->taxa));
  }
  if (gravacao) trocar(entrada, milissegundos(gravacao->latencia, gravacao->taxa));
  if (reproducao) trocar(saida, milissegundos(reproducao->latencia, reproducao->taxa));
  json::Json o = json::Json::object();
  o["entrada_ms"] = entrada ? json::Json(*entrada) : json::Json(nullptr);
  o["saida_ms"] = saida ? json::Json(*saida) : json::Json(nullptr);
  return o;
}

}  // namespace qz::studio
