#pragma once
// The live monitor: the live input of a capture device mixed through a plan to an output
// device with low, fixed latency. The capture callback fills a lock-free ring; the render
// callback takes what it needs (trimming the queue to one block beyond the request), mixes it
// at position 0 and runs the start, stop and plan-change fades.
//
// Plan changes travel to the render callback as ready-built mixes through a small ring, and
// come back through a second one, so the audio thread neither allocates nor frees in normal
// operation. Plans larger than the sizes reserved up front are refused on the caller's thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qz-studio-motor/mistura/mistura.hpp"
#include "qz-studio-motor/placa/placa.hpp"
#include "qz-studio-motor/tempo_real/anel.hpp"

namespace qz::motor {

inline constexpr std::size_t MEDIDORES_DO_MONITOR = 256;
inline constexpr std::size_t MISTURAS_NA_FILA = 8;
inline constexpr std::size_t QUADROS_DA_ENTRADA_DO_MONITOR = 4096;
inline constexpr std::size_t SLOTS_DO_MONITOR = 512;
// What the monitor reserves before its device starts; larger plans are refused.
inline constexpr std::size_t FAIXAS_DO_MONITOR = 256;
inline constexpr std::size_t BUS_DO_MONITOR = 64;
inline constexpr std::size_t SENDS_DO_MONITOR = 512;

struct MonitorCompartilhado {
  std::array<std::atomic<std::uint32_t>, MEDIDORES_DO_MONITOR> medidores{};
  std::atomic<std::uint64_t> faltas{0};
  std::atomic<std::uint64_t> descartados{0};
  std::atomic<std::uint64_t> sobras_perdidas{0};  // capture frames that found the ring full
  std::atomic<std::uint32_t> silenciosas{0};
  std::atomic<bool> placa_sumiu{false};
  std::atomic<bool> parar{false};
};

struct MisturaDoMonitor {
  std::optional<AtrasosDeCompensacao> atrasos;
  plano::Plano plano;
  PlanoDeCompensacao compensacao;
  // Stage states made here for the chains this plan changes, so that the render callback only
  // swaps them in.
  EstadosProntos prontos;
  // Map entries for the chains this plan is the first to give stages, sized ahead; the render
  // callback links in those it still lacks.
  std::vector<MapaPorNome<EstadoDoProcessamento>::node_type> novas_cadeias_das_faixas;
  std::vector<MapaPorNome<CadeiaEstereo>::node_type> novas_cadeias_dos_bus;
  // A mix this one replaced before it was ever mixed: its ready states may still be the ones
  // the chains need, so it stays alive (and its list chained) until this one goes back.
  std::unique_ptr<MisturaDoMonitor> herdada;
  bool misturada = false;
  // What the render callback let go of while this mix was current, released on the caller's
  // thread when the mix comes back.
  Lixeira lixeira;
  EntradasSoltas soltas;
};

struct SaudeDoMonitor {
  std::uint64_t faltas = 0;
  std::uint64_t descartados = 0;
  float atraso_ms = 0;
  bool placa_sumiu = false;
  std::uint64_t sobras_perdidas = 0;
};

struct LatenciasDoMonitor {
  std::uint64_t entrada = 0;
  std::uint64_t saida = 0;
  std::uint32_t taxa = 0;
};

class SaidaDoMonitor;

struct EstadoDoMonitor {
  EstadoDoMonitor() = default;
  EstadoDoMonitor(EstadoDoMonitor&&) = delete;
  ~EstadoDoMonitor();
  PlanoDeCompensacao cache;
  std::uint64_t impressao = 0;
  plano::Plano ultimo_plano;  // the plan of the last mix sent, against which changes are found
  ProdutorDoAnel<MisturaDoMonitor*> novas;
  ConsumidorDoAnel<MisturaDoMonitor*> usadas;
  std::shared_ptr<MonitorCompartilhado> c;
  std::unique_ptr<Fluxo> saida;
  std::unique_ptr<Fluxo> entrada;
  std::uint16_t canais = 0;
  std::uint32_t bloco = 0;
  float atraso_ms = 0;
  std::uint32_t taxa = 0;
};

// Why a plan cannot be monitored (too large for what the monitor reserved), or none.
std::optional<std::string> plano_grande_demais(const plano::Plano& plano);

// The region folder of the monitor's work state: a private folder of this user (created
// owner-only), never the shared temporary folder.
std::filesystem::path pasta_do_monitor();

// Block length and latency estimate for an output configuration and rate.
std::uint32_t bloco_do_monitor(const ConfiguracaoDaPlaca& saida);
float atraso_do_monitor(const ConfiguracaoDaPlaca& saida, std::uint32_t taxa);

std::expected<std::unique_ptr<EstadoDoMonitor>, std::string> iniciar_monitor(Placa& placa,
                                                                           const ConfiguracaoDaPlaca& entrada,
                                                                           const ConfiguracaoDaPlaca& saida,
                                                                           plano::Plano plano);
// Builds the new mix here and queues it for the render callback. False, with a "[studio]" line
// on standard error, when the change is dropped: the plan is too large, or eight changes are
// already waiting.
bool trocar_plano_do_monitor(EstadoDoMonitor& m, plano::Plano plano);
void parar_monitor(EstadoDoMonitor& m);
SaudeDoMonitor estado_do_monitor(const EstadoDoMonitor& m);
std::vector<float> ler_medidores_do_monitor(const EstadoDoMonitor& m, std::size_t n);
LatenciasDoMonitor latencias_do_monitor(const EstadoDoMonitor& m);

// Takes min(quantos, cells) peak values, each cell exchanged with 0.
std::vector<float> copiar_medidores(std::span<std::atomic<std::uint32_t>> medidores, std::size_t quantos);

}  // namespace qz::motor
