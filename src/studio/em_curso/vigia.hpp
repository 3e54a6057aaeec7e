#pragma once
// What ties the studio's recording, playback and live monitor to the life of the program: the
// busy flag that keeps the computer awake, the watchdog "qz-studio-vigia" that stops a
// recording or a playback whose sound card stopped, the stop of everything before the system
// sleeps, and the queries the recording start makes of a running playback.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "qz-comum/json.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/trava.hpp"

namespace qz::studio {

// Why a recording or a playback stopped by itself.
enum class ParadaDaPlaca { dormiu, placa_parou, taxa_mudou };
std::string_view nome_da_parada(ParadaDaPlaca p);
// The panels' "parou_por": the cause's name, or null.
json::Json json_da_parada(std::optional<ParadaDaPlaca> p);

// Recomputes the busy flag from the three slots; on a change tells the keep-awake worker, and
// the first time the studio is busy starts the watchdog.
void atualizar_ocupado();
bool studio_ocupado();
// Where a change of the busy flag goes (the keep-awake worker unless replaced; tests count).
void definir_aviso_de_ocupado(std::function<void(bool)> aviso);

// The silence (playback, then the live monitor) and the monitor's stop, as the slots define
// them (motor_em_curso.hpp), for callers that do not see the engine.
void parar_reproducao_global();
void parar_monitor_global();

// Takes the playback out of its slot, notes its position and the cause in the last automatic
// stop, stops it. False when none ran.
bool parar_reproducao_com_causa(ParadaDaPlaca causa);

struct PosicaoParaGravacao {
  bool tocando = false;
  std::uint64_t posicao = 0;
};
PosicaoParaGravacao posicao_para_gravacao();
// The running playback's output latency in frames; 0 when none runs or it is not known yet.
std::uint64_t latencia_para_gravacao();
struct SaidaDaReproducao {
  std::uint64_t latencia = 0;
  std::uint32_t taxa = 0;
};
std::optional<SaidaDaReproducao> saida_da_reproducao();

// The last automatic stop of a playback.
struct UltimaParada {
  std::uint64_t posicao = 0;
  std::optional<ParadaDaPlaca> causa;
};
TravaEnvenenavel<UltimaParada>& ultima_parada();

// A poisoned monitor slot counts as running.
bool monitor_ligado();

// The playback stall watch back to idle (a new playback starts).
void reiniciar_vigia_da_reproducao();
// One stall check of the playback.
void vigiar_reproducao(Relogio::Instante agora);
// One round of the watchdog: the recording, the playback, the busy flag.
void rodada_do_vigia(Relogio::Instante agora);

// What ran when the system went to sleep; also the payload of "studio-acordou".
struct EstadoAoAcordar {
  bool tocava = false;
  bool gravava = false;
  bool monitor = false;
};
json::Json json_do_acordar(const EstadoAoAcordar& e);
// The system is about to sleep: stops the playback, the monitor and the recording (cause
// "dormiu") and keeps what ran.
void ao_ir_dormir();
// The system woke: takes what ran; when anything did, "studio-acordou" goes to the page once.
void ao_acordar();
// Where "studio-acordou" goes (set once at set-up; later calls are ignored).
void definir_aviso_de_acordar(std::function<void(const EstadoAoAcordar&)> aviso);

}  // namespace qz::studio

namespace qz::studio::teste {
// Uses up the watchdog's start-once guard without a thread, so that tests run its rounds
// themselves at the instants they choose.
void sem_thread_do_vigia();
}  // namespace qz::studio::teste
