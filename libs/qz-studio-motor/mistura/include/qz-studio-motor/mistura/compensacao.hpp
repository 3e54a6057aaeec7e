#pragma once
// Latency compensation: from a mix plan, the latency of every path (gates with look-ahead and
// plug-in stages delay what passes through them) and the delay each path needs so that
// everything reaching the same bus, the master or a direct output arrives together; and the
// delay lines that apply those delays from block to block.
//
// Latencies and delays are u32 frame counts at the plan's rate; sums saturate, differences
// floor at 0. The planner runs before every block the mixer prepares, so it reuses the caller's
// lists and allocates nothing once they have grown to the plan's size.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qz-studio-motor/plano/plano.hpp"

namespace qz::motor {

// A non-owning reference to a callable (never allocates, unlike std::function).
template <class F>
class FuncaoRef;
template <class R, class... A>
class FuncaoRef<R(A...)> {
 public:
  template <class C>
    requires(!std::is_same_v<std::remove_cvref_t<C>, FuncaoRef>)
  FuncaoRef(C&& c)  // NOLINT: implicit on purpose
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(c)))),
        chamar_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<C>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return chamar_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*chamar_)(void*, A...);
};

// FNV-1a-64 over the bytes of a name (an empty name gives the offset basis).
std::uint64_t chave_fnv(std::string_view texto);
inline std::uint64_t rotl64(std::uint64_t v, unsigned k) { return (v << k) | (v >> (64 - k)); }
// The key of a send: H(bus) x 0x9e3779b97f4a7c15 XOR rotl(track key, 23) XOR pre.
std::uint64_t chave_do_send(std::string_view bus, std::uint64_t chave_da_faixa, bool pre);

struct TabelasDeCompensacao {
  std::vector<std::uint32_t> atraso_das_faixas;               // per track, main output
  std::vector<std::vector<std::uint32_t>> atrasos_dos_envios;  // per track, per send
  std::vector<std::uint32_t> atraso_dos_bus;                  // per bus, its output
  std::vector<std::uint32_t> chegada_das_faixas;              // per track: own latency + largest delay
  std::uint32_t latencia_total = 0;
  std::uint32_t atraso_do_master = 0;
  bool operator==(const TabelasDeCompensacao&) const = default;
};
using PlanoDeCompensacao = TabelasDeCompensacao;

// Where a path ends, for latency: 0 master, 1 direct output, 2 bus (index), 3 nowhere.
struct DestinoDeLatencia {
  std::uint8_t tipo = 3;
  std::size_t bus = 0;
};

// Working lists of the planner, kept by the caller between calls.
struct TrabalhoDaCompensacao {
  std::vector<std::uint32_t> latencia_das_faixas, latencia_dos_bus, chegada_aos_bus, saida_dos_bus;
  std::vector<std::uint64_t> profundidade_dos_bus;
  std::vector<DestinoDeLatencia> destino_das_faixas, destino_dos_bus;
  std::vector<std::size_t> ordem;
};

using LatenciaDoPlugin = FuncaoRef<std::uint32_t(std::string_view)>;

// The most a plug-in stage counts, whatever the host reports: the delay lines and the pre-roll
// are sized from these numbers, so a wild report must not size them (about 5.5 s at 48 kHz).
inline constexpr std::uint32_t LATENCIA_MAXIMA_DO_PLUGIN = 1u << 18;
using FiltroDeFaixas = FuncaoRef<bool(const plano::FaixaDoPlano&)>;

std::uint32_t latencia_da_etapa(const plano::EtapaDoPlano& etapa, std::uint32_t taxa, LatenciaDoPlugin latencia_do_plugin);
// Whether any chain holds a stage whose row states at least one frame of latency or names a
// plug-in instance (which delays as much as the instance reports).
bool algum_atraso(const plano::Plano& plano);
// The index of the first bus whose id is `id`.
std::optional<std::size_t> achar_bus(const plano::Plano& plano, std::string_view id);
// Bus j's hops through bus outputs to a destination that is not a bus, capped at the bus count + 1.
std::uint64_t profundidade_do_bus(const plano::Plano& plano, std::size_t j);

// Plans into `saida`, reusing its lists and those of `trabalho`.
void planejar_compensacao(TabelasDeCompensacao& saida, TrabalhoDaCompensacao& trabalho, const plano::Plano& plano,
                          std::uint16_t canais, FiltroDeFaixas filtro, LatenciaDoPlugin latencia_do_plugin);
TabelasDeCompensacao planejar_compensacao(const plano::Plano& plano, std::uint16_t canais, FiltroDeFaixas filtro,
                                          LatenciaDoPlugin latencia_do_plugin);

// A circular delay: the buffer's length is the delay in samples.
struct LinhaDeAtraso {
  std::vector<float> buffer;
  std::size_t indice = 0;
  bool em_uso = false;
  bool devolvida = false;  // handed back by a take-over, to be released off the audio thread
  void limpar();  // zeroes the buffer when it holds audio
};
// Delays the samples in place by d, continuing from the line's content. Interleaved stereo is
// delayed by passing 2d. A line allocates only when its delay changes.
void atrasar(LinhaDeAtraso& linha, std::uint32_t atraso, std::span<float> amostras);

struct LinhaDaFaixa {
  LinhaDeAtraso linha;
  std::uint64_t cauda = 0;  // frames the line must still run after the track's audio stops
};

// The delay lines of one renderer, keyed by track, send and bus keys.
struct AtrasosDeCompensacao {
  std::unordered_map<std::uint64_t, LinhaDaFaixa> faixas;
  std::unordered_map<std::uint64_t, LinhaDeAtraso> sends;
  std::unordered_map<std::uint64_t, LinhaDeAtraso> bus;
  LinhaDeAtraso master;
};

// Room for 256 track lines, 512 send lines and 64 bus lines, for callers that must not allocate later.
AtrasosDeCompensacao criar_atrasos_de_compensacao_reservados();
// A complete set of zeroed lines sized by the tables; empty when T is 0.
AtrasosDeCompensacao montar_atrasos_de_compensacao(const plano::Plano& plano, const TabelasDeCompensacao& t);
// Takes a complete set `novo` over into `em_curso` on the thread that runs the lines, without
// freeing anything there: the replaced lines end up in `novo`, to be released elsewhere. Send
// lines the new set lacks also move to `novo`, so the running set never grows without bound.
void trocar_atrasos_de_compensacao(AtrasosDeCompensacao& em_curso, AtrasosDeCompensacao& novo);
// A fingerprint of the plan's line keys; 0 when T is 0.
std::uint64_t impressao_das_chaves(const plano::Plano& plano, const TabelasDeCompensacao& t);

}  // namespace qz::motor
