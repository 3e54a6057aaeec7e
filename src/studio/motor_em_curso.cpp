/*
 * Keeps one playback, one monitor and one remembered set list for the process, each behind its own
 * lock. Starting an engine empties its slot first, so a failed start leaves nothing there.
 * Stopping moves the engine out under the lock and shuts it down after the release. A set list is
 * remembered even with nothing playing and reaches the next playback, while a new plan reaches
 * only an engine already in its slot.
 */
#include "studio/motor_em_curso.hpp"

#include <mutex>

#include "qz-comum/log.hpp"
#include "studio/vigia.hpp"

namespace qz::studio {

namespace {
std::string travou() { return std::string(plano::TEXTO_STUDIO_TRAVOU); }
}  // namespace

// The local static is built at the first call, once even if several threads arrive together.
TravaEnvenenavel<std::unique_ptr<motor::EstadoDaReproducao>>& reproducao_em_curso() {
  static TravaEnvenenavel<std::unique_ptr<motor::EstadoDaReproducao>> t;
  return t;
}

TravaEnvenenavel<std::unique_ptr<motor::EstadoDoMonitor>>& monitor_em_curso() {
  static TravaEnvenenavel<std::unique_ptr<motor::EstadoDoMonitor>> t;
  return t;
}

TravaEnvenenavel<std::optional<Musicas>>& roteiro_guardado() {
  static TravaEnvenenavel<std::optional<Musicas>> t;
  return t;
}

// Makes a separate vector, so the remembered list survives when the other one is moved into the
// engine.
Musicas converter_musicas_do_roteiro(const Musicas& musicas) { return Musicas(musicas.begin(), musicas.end()); }

motor::ConfiguracaoDaPlaca montar_configuracao_de_saida(const std::vector<motor::AparelhoDeAudio>& lista,
                                                        const std::optional<std::string>& aparelho,
                                                        std::uint32_t taxa, std::optional<std::uint32_t> buffer) {
  motor::ConfiguracaoDaPlaca c;
  c.taxa = taxa;
  c.canais = 2;
  if (aparelho)
    for (const auto& a : lista)
      if (a.id == *aparelho && a.canais_saida != 0) {
        c.aparelho = a.id;
        c.canais = a.canais_saida;
        break;
      }
  // A size outside 16 to 4096 is left unset, not clamped: 4096 is kept, 8192 is dropped.
  if (buffer && *buffer >= 16 && *buffer <= 4096) c.buffer = buffer;
  return c;
}

Resultado<void> comecar_a_tocar(motor::Placa& placa, const motor::ConfiguracaoDaPlaca& configuracao,
                                plano::Plano plano, std::filesystem::path pasta, std::uint64_t posicao) {
  auto slot = reproducao_em_curso().travar();
  if (!slot) return std::unexpected(travou());
  (**slot).reset();
  // The old engine is already gone here, so an error returns with the slot empty.
  auto r = motor::iniciar_reproducao(placa, configuracao, std::move(plano), std::move(pasta), posicao);
  if (!r) return std::unexpected(std::move(r).error());
  // A poisoned set list lock costs the new playback its set list but does not stop it. The order
  // here is playback lock, then set list lock; holding them the other way round elsewhere could
  // deadlock.
  if (auto guardado = roteiro_guardado().travar(); guardado && **guardado)
    motor::mandar_roteiro(**r, converter_musicas_do_roteiro(***guardado));
  **slot = std::move(*r);
  return {};
}

void parar_reproducao_global() {
  // Silences from several threads (an exit, a page reload) run one after the other.
  static std::mutex trava_de_calar;
  std::lock_guard calar(trava_de_calar);
  std::unique_ptr<motor::EstadoDaReproducao> r;
  {
    auto slot = reproducao_em_curso().travar_mesmo_envenenada();
    // The move leaves the slot null, so a second caller finds nothing to stop, and the stop below
    // runs without the slot's lock.
    r = std::move(*slot);
  }
  if (r) motor::parar_reproducao(*r);
  r.reset();
  atualizar_ocupado();
  parar_monitor_global();
}

Resultado<void> ligar_monitor(motor::Placa& placa, const motor::ConfiguracaoDaPlaca& entrada,
                              const motor::ConfiguracaoDaPlaca& saida, plano::Plano plano) {
  auto slot = monitor_em_curso().travar();
  if (!slot) return std::unexpected(travou());
  (**slot).reset();
  auto m = motor::iniciar_monitor(placa, entrada, saida, std::move(plano));
  if (!m) return std::unexpected(std::move(m).error());
  **slot = std::move(*m);
  return {};
}

void parar_monitor_global() {
  std::unique_ptr<motor::EstadoDoMonitor> m;
  {
    auto slot = monitor_em_curso().travar_mesmo_envenenada();
    m = std::move(*slot);
  }
  if (m) motor::parar_monitor(*m);
  m.reset();
  atualizar_ocupado();
}

Resultado<json::Json> studio_roteiro(std::optional<json::Json> roteiro) {
  auto lido = plano::ler_roteiro_do_comando(roteiro ? &*roteiro : nullptr);
  if (!lido) return std::unexpected(std::move(lido).error());
  // Stays empty when the command brings no set list; that clears the remembered copy and is also
  // passed to a running playback.
  std::optional<Musicas> musicas;
  if (*lido) musicas = std::move((*lido)->musicas);
  // The remembered copy first, with its lock released before the playback lock is taken.
  if (auto guardado = roteiro_guardado().travar()) {
    // Copied, because musicas itself is moved into the engine below.
    if (musicas) **guardado = converter_musicas_do_roteiro(*musicas);
    else (**guardado).reset();
  }
  auto slot = reproducao_em_curso().travar();
  if (!slot) return std::unexpected(travou());
  if (**slot) motor::mandar_roteiro(***slot, std::move(musicas));
  return json::Json(nullptr);
}

Resultado<json::Json> studio_trocar_plano(json::Json valor) {
  // Read before the lock is taken, so a bad plan returns its error without holding up or touching
  // the playback.
  auto p = plano::ler_plano_para_tocar(valor);
  if (!p) return std::unexpected(std::move(p).error());
  auto slot = reproducao_em_curso().travar();
  if (!slot) return std::unexpected(travou());
  // With nothing playing the plan is dropped and the command still succeeds with null.
  if (**slot) motor::trocar_plano_da_reproducao(***slot, std::move(*p));
  return json::Json(nullptr);
}

Resultado<json::Json> studio_monitor_plano(json::Json valor) {
  auto p = plano::ler_plano_para_tocar(valor);
  if (!p) return std::unexpected(std::move(p).error());
  auto slot = monitor_em_curso().travar();
  if (!slot) return std::unexpected(travou());
  // A change the monitor cannot take is reported on standard error by the monitor itself.
  if (**slot) motor::trocar_plano_do_monitor(***slot, std::move(*p));
  return json::Json(nullptr);
}

}  // namespace qz::studio
