#pragma once
// The mix graph: what a block needs of the plan's structure, compiled when the structure changes
// rather than read again on every block. Tracks and buses are found by their place in the plan;
// each output is resolved (a bus by its place), each bus knows whether its route reaches the
// master and where it stands in the order buses run, each track whether it sounds under the
// plan's solo, each send its bus, key and whether an earlier send of the track already takes
// its place, each chain's key sources are marked, the folder meters list their tracks and the
// analysed chain is known.
//
// A block compares the plan with the graph's copy of its structure (names, outputs, solo, sends,
// key sources, folder meters, the analysed chain) without hashing anything, and compiles again
// only when something differs. Levels, pans, mutes and regions are read from the plan on every
// block as they are. Compiling reuses the graph's lists, so a plan whose structure keeps its size
// allocates nothing. The graph also keeps where each track's and bus's chain state lies.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qz-studio-motor/mistura/processo.hpp"
#include "qz-studio-motor/mistura/rampas.hpp"
#include "qz-studio-motor/plano/plano.hpp"

namespace qz::motor {

// What a block does: a normal block moves every ramp and strip; a pre-roll fills the delay lines
// ahead of the block heard, after a cut (its ramps move on, re-timed by the latency) or after a
// jump or a change of latency (holding every gain).
enum class ModoDoBloco : std::uint8_t { normal, apos_corte, segurando };

inline constexpr std::uint32_t SEM_BUS = UINT32_MAX;

struct SendNoGrafo {
  std::uint32_t indice = 0;     // in the track's send list
  std::uint32_t bus = SEM_BUS;  // the bus's place, or none when the plan lacks it
  std::uint64_t chave = 0;      // chave_do_send
  std::uint64_t chave_do_bus = 0;
  bool pre = false;
  bool repetido = false;  // an earlier send of the same kind goes to the same bus
  bool primeira = true;   // the first send of the plan with this key
};

struct GrafoDaMistura {
  // The structure it was compiled from.
  struct Copia {
    std::uint16_t canais = 0;
    std::vector<std::string> faixas, bus;
    std::vector<plano::SaidaDaFaixa> saidas_das_faixas, saidas_dos_bus;
    std::vector<std::uint8_t> solo_das_faixas, solo_dos_bus;
    std::vector<std::pair<std::string, bool>> sends;  // every track's, in order
    std::vector<std::uint32_t> sends_por_faixa;
    std::vector<std::string> fontes;  // every chain's key sources, in order
    std::vector<std::uint32_t> fontes_por_cadeia;
    std::optional<std::string> analise;
    std::vector<plano::MedidorDePasta> pastas;
  } copia;
  bool compilado = false;

  std::vector<std::uint64_t> chaves_das_faixas, chaves_dos_bus;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> bus_por_chave;  // sorted; the first place among equals
  std::vector<DestinoResolvido> saidas_das_faixas, saidas_dos_bus;     // a bus in a loop goes nowhere
  std::vector<std::uint32_t> bus_das_saidas;  // the place of the bus a track's resolved output names
  std::vector<std::uint32_t> proximo_bus;     // the bus a bus outputs to, or SEM_BUS
  std::vector<std::uint8_t> bus_chega_ao_master;
  std::vector<std::uint8_t> soa_sob_solo;  // a track the solo leaves audible (mute aside)
  bool solo = false;
  std::vector<std::uint32_t> inicio_dos_sends;  // track i's sends: [inicio[i], inicio[i + 1])
  std::vector<SendNoGrafo> sends;
  std::vector<std::uint32_t> bus_dos_sends;     // the place of the bus each send's state names (by key)
  std::vector<std::uint64_t> chaves_dos_sends;  // every send key of the plan once, sorted
  std::size_t faixas_distintas = 0;             // track keys, each once
  std::vector<std::pair<std::uint64_t, std::uint32_t>> lugares_dos_sends;  // compiling's room
  std::vector<std::uint64_t> chaves_ordenadas;                             // compiling's room
  std::vector<std::uint8_t> fonte_faixa, fonte_bus;                        // read as key sources
  std::vector<std::uint64_t> profundidade;
  std::vector<std::uint32_t> ordem_dos_bus;      // deepest first, key sources first among equals
  std::vector<std::uint32_t> inicio_das_pastas;  // track i's folder meters: [inicio[i], inicio[i + 1])
  std::vector<std::uint32_t> pastas;
  std::vector<std::uint8_t> saida_direta;
  std::vector<std::uint8_t> faixa_analisada, bus_analisado;  // the analysis' owner
  bool master_analisado = false;
  std::size_t base_da_analise = 0;  // the first analysis meter slot

  // The chain state each track and bus runs, once found in the work state's tables (whose
  // entries are never erased while the state lives); none until then. Emptied by every compile.
  std::vector<EstadoDoProcessamento*> cadeias_das_faixas;
  std::vector<CadeiaEstereo*> cadeias_dos_bus;
  std::vector<std::size_t> tabela_sem_a_faixa;  // the table's size when a track was not in it (SIZE_MAX: not looked)
  bool cadeias_feitas = false;                   // every track with processing has its chain state

  // The place of the bus whose key is `chave`, or SEM_BUS.
  std::uint32_t indice(std::uint64_t chave) const;
  bool chega_ao_master(const DestinoResolvido& d) const;
};

// Room for plans of up to this many tracks, buses and sends, so that compiling them allocates
// nothing (names longer than the room reserved for them aside).
void reservar_grafo(GrafoDaMistura& g, std::size_t faixas, std::size_t bus, std::size_t sends);
// Whether `g` was compiled from this plan's structure for `canais` outputs.
bool grafo_vale(const GrafoDaMistura& g, const plano::Plano& plano, std::uint16_t canais);
void compilar_grafo(GrafoDaMistura& g, const plano::Plano& plano, std::uint16_t canais);

}  // namespace qz::motor
