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
#include "studio/comandos_do_plano.hpp"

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

// Under the playback lock: stops a running playback, starts the new one and hands it the
// remembered set list before it is stored in the slot.
Resultado<void> comecar_a_tocar(motor::Placa& placa, const motor::ConfiguracaoDaPlaca& configuracao,
                                plano::Plano plano, std::filesystem::path pasta, std::uint64_t posicao);
// Silences the studio: stops the playback, then the live monitor (a recording goes on). Takes
// the engines out of poisoned slots all the same, and recomputes the busy flag.
void parar_reproducao_global();
// Stops a running monitor and starts a new one in the slot.
Resultado<void> ligar_monitor(motor::Placa& placa, const motor::ConfiguracaoDaPlaca& entrada,
                              const motor::ConfiguracaoDaPlaca& saida, plano::Plano plano);
// Stops a running monitor (poisoned slot or not) and recomputes the busy flag.
void parar_monitor_global();

}  // namespace qz::studio
