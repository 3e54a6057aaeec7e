#pragma once
// Smoothed gains of the block mixer. Every level the mixer applies (mute and solo, fader, the two
// pan gains, the level of a destination being left or joined, a send, the click, the master)
// walks at a constant per-sample step toward its target and lands on it exactly. A ramp keeps the
// segment it replaced, so that it can be evaluated again at an earlier output position when
// rendered but unheard output is thrown away.
//
// Everything here runs on the thread that renders; nothing allocates per sample.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace qz::motor {

inline std::uint64_t somar_sat(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
inline std::uint64_t subtrair_sat(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
inline std::uint32_t somar_sat32(std::uint32_t a, std::uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }
inline std::uint32_t subtrair_sat32(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

struct SegmentoDeRampa {
  std::uint64_t inicio = 0;
  float valor_inicial = 0;
  float alvo = 0;
  float passo = 0;
  bool operator==(const SegmentoDeRampa&) const = default;
};

struct Rampa {
  std::optional<SegmentoDeRampa> anterior{};
  std::uint64_t espera = 0;
  std::uint64_t espera_minima = 0;
  std::uint64_t inicio = 0;
  float valor = 0;
  float alvo = 0;
  float passo = 0;
  float valor_inicial = 0;
  bool seguir_anterior = false;
  bool operator==(const Rampa&) const = default;
};

// A ramp resting at v.
Rampa rampa_parada(float v);
// At its target with nothing left to wait.
inline bool rampa_assentada(const Rampa& r) { return r.valor == r.alvo && r.espera == 0; }
// Settled at 0.
inline bool rampa_em_zero(const Rampa& r) { return r.alvo == 0.0f && r.valor == r.alvo && r.espera == 0; }

// Moves v toward t by s without passing it; a NaN result lands on t.
float mover_para(float v, float t, float s);

// One sample step; gives the new value.
float proximo_valor(Rampa& r);
// Multiplies the samples by the ramp, stepping it once per sample when `avancar` and it moves.
void aplicar_ganho(Rampa& r, std::span<float> amostras, bool avancar);
// Retargets to `alvo` over n frames (n below 1 counts as 1) from output position `posicao`;
// mirar_rampa leaves a ramp that already aims there as it is, without a call.
void reapontar_rampa(Rampa& r, float alvo, float n, std::uint64_t posicao);
inline void mirar_rampa(Rampa& r, float alvo, float n, std::uint64_t posicao) {
  if (alvo != r.alvo) reapontar_rampa(r, alvo, n, posicao);
}
// Re-times a ramp after the output timeline was cut at `ouvido`, resuming at `retomada`.
void ajustar_janela(Rampa& r, std::uint64_t ouvido, std::uint64_t retomada);

// Where a track or bus sends its signal. Kinds: 0 nowhere, 1 master, 2 bus (hash of its id),
// 3 stereo pair from `canal`, 4 direct channel, 5 absent.
struct DestinoResolvido {
  std::uint16_t tipo = 0;
  std::uint16_t canal = 0;
  std::uint64_t bus = 0;
};
bool operator==(const DestinoResolvido& a, const DestinoResolvido& b);

// A scheduled crossfade between the current play range and another one.
struct Cruzamento {
  std::uint64_t em = 0;
  std::uint64_t para = 0;
  std::uint64_t quadros = 0;
  std::uint64_t identificador = 0;
  std::uint64_t folga = 0;
  std::uint8_t lado = 2;
};

struct FadeDaBandaEmCurso {
  std::uint64_t origem = 0;
  std::uint64_t quadros = 0;
  std::uint64_t inicio_da_janela = 0;
  std::uint64_t fim_da_janela = 0;
  bool desce = false;
  float nivel_inicial = 1;
};

struct JanelaDeCruzamento {
  std::vector<float> ganho_atual, corte_atual, ganho_outro, corte_outro;
  bool ganho_atual_inteiro = true;
  bool corte_atual_inteiro = true;
  bool outro_soa = false;
  bool corte_outro_soa = false;
};

// Fills the four lists for one block; true when the block needs crossfade work.
bool janela_de_cruzamento(JanelaDeCruzamento& saida, const Cruzamento& c, std::uint64_t inicio_do_bloco,
                          std::uint64_t quadros_do_bloco, std::uint32_t taxa,
                          const std::optional<FadeDaBandaEmCurso>& fade, std::uint64_t posicao_de_saida);

}  // namespace qz::motor
