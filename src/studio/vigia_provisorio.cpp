// Stand-in for the studio slots' bookkeeping until the watchdog lands: only what the playback,
// monitor and latency commands call.
#include "studio/motor_em_curso.hpp"
#include "studio/gravacao.hpp"
#include "studio/vigia.hpp"

namespace qz::studio {

std::string_view nome_da_parada(ParadaDaPlaca p) {
  switch (p) {
    case ParadaDaPlaca::dormiu: return "dormiu";
    case ParadaDaPlaca::placa_parou: return "placa_parou";
    case ParadaDaPlaca::taxa_mudou: return "taxa_mudou";
  }
  return "";
}
json::Json json_da_parada(std::optional<ParadaDaPlaca> p) { return p ? json::Json(nome_da_parada(*p)) : json::Json(nullptr); }
void atualizar_ocupado() {}
// Built on the first call and shared by all callers afterwards; the language makes that first
// construction thread-safe.
TravaEnvenenavel<UltimaParada>& ultima_parada() {
  static TravaEnvenenavel<UltimaParada> t;
  return t;
}
void reiniciar_vigia_da_reproducao() {}
// Returns false, leaving the last stop as it was, when the slot cannot be locked or is empty.
// Otherwise the player is moved out under the lock, and the slow part runs once the lock is
// released.
bool parar_reproducao_com_causa(ParadaDaPlaca causa) {
  std::unique_ptr<motor::EstadoDaReproducao> r;
  if (auto slot = reproducao_em_curso().travar()) r = std::move(**slot);
  if (!r) return false;
  // Read before the stop, so the recorded position is the one playback had reached.
  const auto posicao = motor::relogio_da_reproducao(*r);
  motor::parar_reproducao(*r);
  auto u = ultima_parada().travar_mesmo_envenenada();
  u->posicao = posicao;
  u->causa = causa;
  return true;
}
std::optional<SaidaDaReproducao> saida_da_reproducao() {
  auto slot = reproducao_em_curso().travar();
  // The guard lives until the return, so the player cannot be taken out meanwhile.
  if (!slot || !**slot) return std::nullopt;
  return SaidaDaReproducao{motor::latencia_da_reproducao(***slot), motor::taxa_da_reproducao(***slot)};
}
std::optional<LatenciaDaGravacao> latencia_da_gravacao() { return std::nullopt; }

}  // namespace qz::studio
