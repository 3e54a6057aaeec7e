#pragma once
// The studio's running engines: the playback and the live monitor in process-wide slots behind
// locks (every command that steers one takes its lock first, so calls on one engine never
// overlap), the remembered set list, and the commands that hand a running engine a new set
// list or plan.
#include <memory>
#include <optional>
#include <vector>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"
#include "qz-comum/trava.hpp"
#include "qz-studio-motor/plano/plano.hpp"
#include "qz-studio-motor/plano/roteiro.hpp"
#include "qz-studio-motor/reproducao/monitor.hpp"
#include "qz-studio-motor/reproducao/tocar.hpp"
#include "studio/em_curso/comandos_do_plano.hpp"

namespace qz::studio {

using Musicas = std::vector<plano::MusicaDoRoteiro>;

TravaEnvenenavel<std::unique_ptr<motor::EstadoDaReproducao>>& reproducao_em_curso();
TravaEnvenenavel<std::unique_ptr<motor::EstadoDoMonitor>>& monitor_em_curso();
TravaEnvenenavel<std::optional<Musicas>>& roteiro_guardado();

Musicas converter_musicas_do_roteiro(const Musicas& musicas);

// The output configuration of the player and the monitor from the device list: the listed
// device with outputs, else the default device with two channels.
motor::ConfiguracaoDaPlaca montar_configuracao_de_saida(const std::vector<motor::AparelhoDeAudio>& lista,
                                                        const std::optional<std::string>& aparelho,
                                                        std::uint32_t taxa, std::optional<std::uint32_t> buffer);

// The input device a start uses: the listed one with that id; without an id the system's
// default, else the first listed; none when there is no such device.
const motor::AparelhoDeAudio* escolher_entrada(const std::vector<motor::AparelhoDeAudio>& lista,
                                               const std::optional<std::string>& id);
// The buffer a device is asked for: only 16 to 4096 frames; any other value lets it choose.
std::optional<std::uint32_t> buffer_pedido(std::optional<std::uint32_t> buffer);
// The studio's range (conferir_taxa_do_studio), then the recording's rate check
// (conferir_taxa_da_placa) when `aparelho` is listed; a failed listing or a device the list
// does not hold passes the second.
Resultado<void> conferir_taxa_do_aparelho(motor::Placa& placa, const std::optional<std::string>& aparelho,
                                          std::uint32_t taxa);
// The output request from a fresh listing: the named device with outputs, else the default.
motor::ConfiguracaoDaPlaca montar_pedido_de_saida(motor::Placa& placa, const std::optional<std::string>& aparelho,
                                                  std::uint32_t taxa, std::optional<std::uint32_t> buffer);

// Under the playback lock, held across the listings and the engine start: stops a running
// playback, checks the device's rate, starts the new one and hands it the remembered set list
// before it is stored in the slot. A failure leaves the slot empty.
Resultado<void> comecar_a_tocar(motor::Placa& placa, plano::Plano plano, std::filesystem::path pasta,
                                const std::optional<std::string>& aparelho, std::uint64_t posicao,
                                std::optional<std::uint32_t> buffer);
// The same on a configuration chosen already (tests).
Resultado<void> comecar_a_tocar(motor::Placa& placa, const motor::ConfiguracaoDaPlaca& configuracao,
                                plano::Plano plano, std::filesystem::path pasta, std::uint64_t posicao);
// Silences the studio: stops the playback, then the live monitor (a recording goes on). Takes
// the engines out of poisoned slots all the same, and recomputes the busy flag.
void parar_reproducao_global();
// Under the monitor lock, held to the end: stops a running monitor, chooses and checks the
// input and output devices and starts a new monitor in the slot; answers its latency in ms.
// A failure leaves the slot empty.
Resultado<float> ligar_monitor(motor::Placa& placa, plano::Plano plano, const std::optional<std::string>& entrada,
                               const std::optional<std::string>& saida, std::optional<std::uint32_t> buffer);
// The same on device configurations chosen already (tests).
Resultado<float> ligar_monitor(motor::Placa& placa, const motor::ConfiguracaoDaPlaca& entrada,
                               const motor::ConfiguracaoDaPlaca& saida, plano::Plano plano);
// Stops a running monitor (poisoned slot or not) and recomputes the busy flag.
void parar_monitor_global();

// Playback, the monitor and a take learn the project's sample rate here; the plug-in host
// client, which lives outside this library, registers to follow it. A rate outside the
// studio's range is not passed on.
void avisar_taxa_do_projeto(std::uint32_t taxa);
void ao_saber_a_taxa_do_projeto(void (*ouvinte)(std::uint32_t));

// A latency in milliseconds with one decimal, round(frames x 10000 / rate) / 10 with halves
// away from zero; none when either is 0.
std::optional<float> milissegundos(std::uint64_t quadros, std::uint32_t taxa);

}  // namespace qz::studio
