/*
 * Starts, steers and stops the playback and the live monitor, each a single engine owned by a slot
 * with its own lock. A start keeps the lock throughout: it stops the engine it finds, opens the
 * new one and stores it only once it has started. The global stops move the engine out under the
 * lock and stop it after the release. New plans go to the running engine under its lock, and a set
 * list is also remembered for the next playback. Where locks nest, the playback's comes before the
 * set list's.
 */
#include "studio/em_curso/motor_em_curso.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "qz-comum/log.hpp"
#include "studio/em_curso/comandos_de_gravacao.hpp"
#include "studio/em_curso/vigia.hpp"

namespace qz::studio {

namespace {
std::string travou() { return std::string(plano::TEXTO_STUDIO_TRAVOU); }

// Starts the playback into the (locked, empty) slot and hands it the remembered set list first.
Resultado<void> iniciar_no_slot(std::unique_ptr<motor::EstadoDaReproducao>& slot, motor::Placa& placa,
                                const motor::ConfiguracaoDaPlaca& configuracao, plano::Plano plano,
                                std::filesystem::path pasta, std::uint64_t posicao) {
  auto r = motor::iniciar_reproducao(placa, configuracao, std::move(plano), std::move(pasta), posicao);
  if (!r) return falha("Não deu para tocar: " + r.error());
  // The caller already holds the playback lock, so this sets the nesting order: playback, then set
  // list. The engine gets a copy, which leaves the remembered list for the next start. If that
  // list's lock is poisoned, the playback starts without it.
  if (auto guardado = roteiro_guardado().travar(); guardado && **guardado)
    motor::mandar_roteiro(**r, converter_musicas_do_roteiro(***guardado));
  slot = std::move(*r);
  return {};
}

// Starts the monitor into the (locked, empty) slot; its latency in ms.
Resultado<float> ligar_no_slot(std::unique_ptr<motor::EstadoDoMonitor>& slot, motor::Placa& placa,
                               const motor::ConfiguracaoDaPlaca& entrada, const motor::ConfiguracaoDaPlaca& saida,
                               plano::Plano plano) {
  auto m = motor::iniciar_monitor(placa, entrada, saida, std::move(plano));
  if (!m) return falha("Não deu para ligar o monitor: " + m.error());
  // Read while `m` still owns the engine; the move below leaves `m` null.
  const float atraso = motor::estado_do_monitor(**m).atraso_ms;
  slot = std::move(*m);
  return atraso;
}
}  // namespace

// The slot is built on the first call, which C++ makes safe between threads, so it does not depend
// on the order in which static objects are initialised.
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

// Returns a separate copy, which both callers need: one list stays remembered while the other is
// moved into the engine.
Musicas converter_musicas_do_roteiro(const Musicas& musicas) { return Musicas(musicas.begin(), musicas.end()); }

// Begins with two channels and no device named, and changes both only for a match that has
// outputs. A listed device with 8 outputs is thus asked for 8 channels; an unknown id, or one with
// inputs alone, stays on the default with 2.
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
  // The range is checked here too, since this function can be called without going through
  // buffer_pedido. A request for 8 or 8192 frames leaves the buffer unset.
  if (buffer && *buffer >= 16 && *buffer <= 4096) c.buffer = buffer;
  return c;
}

const motor::AparelhoDeAudio* escolher_entrada(const std::vector<motor::AparelhoDeAudio>& lista,
                                               const std::optional<std::string>& id) {
  const auto achar = [&](auto&& condicao) -> const motor::AparelhoDeAudio* {
    const auto it = std::find_if(lista.begin(), lista.end(), condicao);
    return it == lista.end() ? nullptr : &*it;
  };
  // An id that is not listed gives null and does not fall back to the default, so a monitor never
  // opens an input other than the one asked for. The pointer returned points into `lista`, which
  // must outlive it.
  if (id) return achar([&](const motor::AparelhoDeAudio& a) { return a.id == *id; });
  if (const auto* padrao = achar([](const motor::AparelhoDeAudio& a) { return a.padrao_do_sistema; })) return padrao;
  return lista.empty() ? nullptr : &lista.front();
}

std::optional<std::uint32_t> buffer_pedido(std::optional<std::uint32_t> buffer) {
  if (buffer && *buffer >= 16 && *buffer <= 4096) return buffer;
  return std::nullopt;
}

Resultado<void> conferir_taxa_do_aparelho(motor::Placa& placa, const std::optional<std::string>& aparelho,
                                          std::uint32_t taxa) {
  // Also with no device named: the player's ring is sized from the rate before the default
  // device could refuse it.
  QZ_VERIFICAR(conferir_taxa_do_studio(taxa));
  if (!aparelho) return {};
  auto lista = placa.listar_placas();
  if (!lista) return {};
  for (const auto& a : *lista)
    if (a.id == *aparelho) return conferir_taxa_da_placa(a.taxas, taxa);
  return {};
}

motor::ConfiguracaoDaPlaca montar_pedido_de_saida(motor::Placa& placa, const std::optional<std::string>& aparelho,
                                                  std::uint32_t taxa, std::optional<std::uint32_t> buffer) {
  std::vector<motor::AparelhoDeAudio> lista;
  // The devices are listed only when one is named. A failed listing leaves `lista` empty, which
  // then yields the default output with two channels.
  if (aparelho)
    if (auto l = placa.listar_placas()) lista = std::move(*l);
  return montar_configuracao_de_saida(lista, aparelho, taxa, buffer);
}

Resultado<void> comecar_a_tocar(motor::Placa& placa, plano::Plano plano, std::filesystem::path pasta,
                                const std::optional<std::string>& aparelho, std::uint64_t posicao,
                                std::optional<std::uint32_t> buffer) {
  auto slot = reproducao_em_curso().travar();
  if (!slot) return std::unexpected(travou());
  // The old engine is moved out, stopped and destroyed within this statement, before the new one
  // opens a device. From here on the slot is empty, so each early return below leaves it that way.
  if (auto antiga = std::move(**slot)) motor::parar_reproducao(*antiga);
  const std::uint32_t taxa = plano.taxa;
  if (auto taxa_ok = conferir_taxa_do_aparelho(placa, aparelho, taxa); !taxa_ok) return taxa_ok;
  const auto configuracao = montar_pedido_de_saida(placa, aparelho, taxa, buffer_pedido(buffer));
  return iniciar_no_slot(**slot, placa, configuracao, std::move(plano), std::move(pasta), posicao);
}

// Makes no rate check and no listing: the configuration goes to the engine as given.
Resultado<void> comecar_a_tocar(motor::Placa& placa, const motor::ConfiguracaoDaPlaca& configuracao,
                                plano::Plano plano, std::filesystem::path pasta, std::uint64_t posicao) {
  auto slot = reproducao_em_curso().travar();
  if (!slot) return std::unexpected(travou());
  if (auto antiga = std::move(**slot)) motor::parar_reproducao(*antiga);
  return iniciar_no_slot(**slot, placa, configuracao, std::move(plano), std::move(pasta), posicao);
}

void parar_reproducao_global() {
  // Silences from several threads (an exit, a page reload) run one after the other.
  static std::mutex trava_de_calar;
  std::lock_guard calar(trava_de_calar);
  std::unique_ptr<motor::EstadoDaReproducao> r;
  {
    auto slot = reproducao_em_curso().travar_mesmo_envenenada();
    r = std::move(*slot);
  }
  // Stopped outside the slot's lock but still under `trava_de_calar`. A second caller therefore
  // waits for this stop to end; without the mutex it would find the slot empty and return while
  // the engine was still stopping.
  if (r) motor::parar_reproducao(*r);
  r.reset();
  atualizar_ocupado();
  // Comes after the playback slot's lock is released, so the playback and monitor locks are not
  // held together.
  parar_monitor_global();
}

Resultado<float> ligar_monitor(motor::Placa& placa, plano::Plano plano, const std::optional<std::string>& entrada,
                               const std::optional<std::string>& saida, std::optional<std::uint32_t> buffer) {
  auto slot = monitor_em_curso().travar();
  if (!slot) return std::unexpected(travou());
  if (auto antigo = std::move(**slot)) motor::parar_monitor(*antigo);
  auto lista = placa.listar_placas();
  if (!lista) return falha(motor::mostrar_erro_da_placa(lista.error()));
  // `escolhido` points into `lista`, so the list must stay alive and unchanged until the input
  // request is built.
  const motor::AparelhoDeAudio* escolhido = escolher_entrada(*lista, entrada);
  if (!escolhido) return falha("O aparelho de áudio não está mais ligado.");
  if (escolhido->canais_entrada == 0) return falha("Esse aparelho não tem entrada para monitorar.");
  const std::uint32_t taxa = plano.taxa;
  // Input and output are both opened at the plan's one rate, so each device has to accept it
  // before either request is made.
  if (auto ok = conferir_taxa_do_aparelho(placa, escolhido->id, taxa); !ok) return std::unexpected(ok.error());
  if (auto ok = conferir_taxa_do_aparelho(placa, saida, taxa); !ok) return std::unexpected(ok.error());
  const auto b = buffer_pedido(buffer);
  const auto pedido_de_saida = montar_pedido_de_saida(placa, saida, taxa, b);
  // The input is opened with all the channels it lists, not a subset.
  const motor::ConfiguracaoDaPlaca pedido_de_entrada{escolhido->id, escolhido->canais_entrada, taxa, b};
  return ligar_no_slot(**slot, placa, pedido_de_entrada, pedido_de_saida, std::move(plano));
}

Resultado<float> ligar_monitor(motor::Placa& placa, const motor::ConfiguracaoDaPlaca& entrada,
                               const motor::ConfiguracaoDaPlaca& saida, plano::Plano plano) {
  auto slot = monitor_em_curso().travar();
  if (!slot) return std::unexpected(travou());
  if (auto antigo = std::move(**slot)) motor::parar_monitor(*antigo);
  return ligar_no_slot(**slot, placa, entrada, saida, std::move(plano));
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

// Zero frames means an unknown latency here, not 0.0 ms. For example, 256 frames at 48000 Hz give
// 53.33, rounded to 53, so 5.3 ms. Working in double keeps the multiplication from overflowing the
// integer.
std::optional<float> milissegundos(std::uint64_t quadros, std::uint32_t taxa) {
  if (quadros == 0 || taxa == 0) return std::nullopt;
  return static_cast<float>(std::round(static_cast<double>(quadros) * 10000.0 / static_cast<double>(taxa)) / 10.0);
}

// A set list that cannot be read returns early and changes neither the remembered copy nor the
// playback. A command without one clears the remembered copy and hands the running engine an empty
// optional.
Resultado<json::Json> studio_roteiro(std::optional<json::Json> roteiro) {
  auto lido = plano::ler_roteiro_do_comando(roteiro ? &*roteiro : nullptr);
  if (!lido) return std::unexpected(std::move(lido).error());
  std::optional<Musicas> musicas;
  if (*lido) musicas = std::move((*lido)->musicas);
  // The remembered copy first, with its lock released before the playback lock is taken.
  if (auto guardado = roteiro_guardado().travar()) {
    // Copied, because `musicas` itself is moved into the engine below.
    if (musicas) **guardado = converter_musicas_do_roteiro(*musicas);
    else (**guardado).reset();
  }
  // A start takes the set list's lock while holding this one. Holding them here in the opposite
  // order could leave both threads waiting for each other forever.
  auto slot = reproducao_em_curso().travar();
  if (!slot) return std::unexpected(travou());
  if (**slot) motor::mandar_roteiro(***slot, std::move(musicas));
  return json::Json(nullptr);
}

Resultado<json::Json> studio_trocar_plano(json::Json valor) {
  // The plan is read and checked before the lock is taken, so a bad one leaves the playback
  // untouched.
  auto p = plano::ler_plano_para_tocar(valor);
  if (!p) return std::unexpected(std::move(p).error());
  // The mix sizes its effects' lines from the plan's rate (a delay at 2^31 Hz: 17 GB).
  QZ_VERIFICAR(conferir_taxa_do_studio(p->taxa));
  auto slot = reproducao_em_curso().travar();
  if (!slot) return std::unexpected(travou());
  // With nothing playing the plan is dropped, and the answer is still a null success.
  if (**slot) motor::trocar_plano_da_reproducao(***slot, std::move(*p));
  return json::Json(nullptr);
}

Resultado<json::Json> studio_monitor_plano(json::Json valor) {
  auto p = plano::ler_plano_para_tocar(valor);
  if (!p) return std::unexpected(std::move(p).error());
  QZ_VERIFICAR(conferir_taxa_do_studio(p->taxa));
  // The null answer below does not tell whether a monitor was running or took the plan.
  auto slot = monitor_em_curso().travar();
  if (!slot) return std::unexpected(travou());
  // A change the monitor cannot take is reported on standard error by the monitor itself.
  if (**slot) motor::trocar_plano_do_monitor(***slot, std::move(*p));
  return json::Json(nullptr);
}

namespace {
// There is a single listener: a later registration replaces the earlier one, and null removes it.
// It is atomic because registering and announcing may happen on different threads.
std::atomic<void (*)(std::uint32_t)> g_ouvinte_da_taxa{nullptr};
}  // namespace

void avisar_taxa_do_projeto(std::uint32_t taxa) {
  // A rate the studio refuses is no project's: the plug-in host is not restarted at it.
  if (!conferir_taxa_do_studio(taxa)) return;
  // Loaded once, so the pointer tested is the one called even if it is replaced meanwhile. The
  // listener runs on the announcing thread.
  if (auto f = g_ouvinte_da_taxa.load()) f(taxa);
}

void ao_saber_a_taxa_do_projeto(void (*ouvinte)(std::uint32_t)) { g_ouvinte_da_taxa.store(ouvinte); }

}  // namespace qz::studio
