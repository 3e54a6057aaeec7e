#pragma once
// Incoming OSC of an X32 or X-Air session (always in the X32 address form): the pure
// translator of one message into one neutral change, and the dispatch that adds what needs
// memory across messages (headamps feeding channels, main output sources, group masks, FX
// unit types, bus inserts and their graphic EQs) and queues the follow-up queries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mesas/evento.hpp"
#include "mesas/osc.hpp"
#include "mesas/x32/x32_estado.hpp"
#include "mesas/x32/x32_tabela.hpp"

namespace qz::mesas {

// ---- translator (pure) ----

std::optional<MudancaNeutra> traduzir_mensagem_x32(const MensagemOsc& mensagem);

// /config/chlink/A-B, /config/buslink/A-B, /config/mtxlink/A-B: (A, linked).
std::optional<std::pair<std::uint32_t, bool>> ler_ligacao_de_canais(const MensagemOsc& m);
std::optional<std::pair<std::uint32_t, bool>> ler_ligacao_de_buses(const MensagemOsc& m);
std::optional<std::pair<std::uint32_t, bool>> ler_ligacao_de_matrizes(const MensagemOsc& m);

// "on"/"mix/on" mute, "fader"/"mix/fader", "mix/pan", "config/name".
std::optional<std::string_view> parametro_da_faixa(std::string_view cauda);
// An EQ band type address: its last three segments are "eq", a band, "type".
bool e_endereco_de_tipo_de_banda(std::string_view endereco);

// The console's level curve: a fader position to dB, absent at 0.
std::optional<double> lei_do_fader_lida(float x);
// The pan law: an even number from -100 to 100.
double lei_do_pan(float x);

// ---- FX knobs, shared with the writes ----

struct KnobX32 {
  std::uint32_t parametro;
  EscalaX32 escala;
};
struct RegraDoEfeito {
  std::string_view tipo;
  KnobX32 a;
  KnobX32 b;
};
// The knob rules of an FX type name (the X-Air rows first in an X-Air session).
const RegraDoEfeito* regras_do_efeito(bool xair, std::string_view nome);
struct KnobLido {
  std::string_view knob;  // "a" or "b"
  EscalaX32 escala;
};
std::optional<KnobLido> knob_do_parametro(bool xair, std::string_view nome, std::uint32_t parametro);
bool e_geq(std::string_view nome);
bool e_atraso(std::string_view nome);
std::optional<std::uint32_t> banda_geq(std::string_view nome, char lado, std::uint32_t parametro);

inline constexpr EscalaX32 ESCALA_GEQ = lin(61, -15, 15);
inline constexpr EscalaX32 ESCALA_ATRASO_DE_SAIDA = lin(4998, 0.3, 500);
inline constexpr EscalaX32 ESCALA_GANHO_DO_PREAMP = lin(145, -12, 60);
inline constexpr EscalaX32 ESCALA_TRIM = lin(145, -18, 18);

// ---- dispatch ----

// Appends a change when the value differs from the last one reported for the path.
void registrar_mudanca(EstadoDoLacoX32& estado, std::string caminho, ValorDeMudanca valor,
                       std::vector<MudancaNeutra>& mudancas);

// True when the message was recognised (even if nothing changed); `eco` marks the local
// echo of the program's own write, which is reported even when unchanged.
bool receber_osc_x32(EstadoDoLacoX32& estado, const MensagemOsc& mensagem, bool eco,
                     std::vector<MudancaNeutra>& mudancas);

// The neutral bus key of a console output source code (master/1, aux/N, matriz/N).
std::optional<std::string> fonte_da_saida(std::uint32_t codigo);
// With the lock held by the caller.
bool saida_tem_fonte(const EstadoX32& estado, std::uint32_t saida, std::string_view chave);

}  // namespace qz::mesas
