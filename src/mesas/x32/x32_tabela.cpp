/*
 * Translates between X32 OSC messages and the driver's neutral paths by means of one table of
 * address models. Each model row carries a value rule and two address patterns; the patterns are
 * expanded over their markers into two maps, one for each direction, built on first use and shared
 * from then on. A write looks up the neutral path and encodes the value by the rule, and a read
 * looks up the OSC address and decodes the first argument by the same rule. An unknown address or
 * a value the rule refuses gives an empty result, never an error.
 */
#include "mesas/x32/x32_tabela.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "qz-comum/utf8.hpp"

namespace qz::mesas {

namespace {

using T = TipoDeValorX32;

// In the four lists below the position of a name is the integer sent to the console, so the order
// must not change: "18" is sent as 1.
constexpr std::array<std::string_view, 3> INCLINACOES{"12", "18", "24"};
constexpr std::array<std::string_view, 5> MODOS_DO_GATE{"EXP2", "EXP3", "EXP4", "GATE", "DUCK"};
constexpr std::array<std::string_view, 2> POSICOES_DO_INSERT{"PRE", "POST"};
constexpr std::array<std::string_view, 3> GRUPOS_DE_AUTOMIX{"OFF", "X", "Y"};

constexpr EscalaX32 FREQ = log_(201, 20, 20000);
constexpr EscalaX32 GANHO_EQ = lin(121, -15, 15);
// This scale runs downwards: position 0 is 10 and position 1 is 0.3. The conversions below allow
// for a minimum greater than the maximum.
constexpr EscalaX32 Q_EQ = log_(72, 10, 0.3);
constexpr EscalaX32 LIMIAR = lin(121, -60, 0);
constexpr EscalaX32 JOELHO = lin(6, 0, 5);
constexpr EscalaX32 GANHO_COMP = lin(49, 0, 24);
constexpr EscalaX32 ATAQUE = lin(121, 0, 120);
constexpr EscalaX32 LIBERACAO = log_(101, 5, 4000);
constexpr EscalaX32 MIX = lin(21, 0, 100);

// Value rules shared by many rows of MODELOS_X32. They must be defined above that table, which
// copies them while it is initialised.
const T LIGA{T::Liga{}};
const T COR{T::Inteiro{15}};
const T VAGA{T::Inteiro{22}};
// The number is how many positions the control has, ends included, so neighbouring positions are
// 1/1023 apart here and 1/160 apart in the next rule.
const T FADER{T::Nivel{1024}};
const T NIVEL_161{T::Nivel{161}};
// The opposite sense of LIGA: the console's "on" integer is 1 when the neutral mute is false.
const T MUDO{T::Mudo{}};
const T PAN{T::Pan{}};
const T NOME{T::Texto{12}};
const T TIPO_EQ{T::TipoDeEq{}};
const T RAZAO{T::Razao{}};
// Same integer on the wire as LIGA, but the neutral side is the number 0 or 1 instead of a
// boolean.
const T CHAVE{T::Chave{}};
const T NIVEL_DO_SISTEMA{T::NivelDoSistema{1024}};
const T POSICAO{T::Lista{POSICOES_DO_INSERT}};

T escala(EscalaX32 e) { return T{T::Escala{e}}; }
T inteiro(std::uint32_t m) { return T{T::Inteiro{m}}; }

}  // namespace

// Indexed by the console's type code. Codes 2 and 3 both read as "bell", so a band read with code
// 3 and written back by name goes out as 2.
const std::array<std::string_view, 14> TIPOS_DE_EQ_X32{"lowcut", "lowshelf", "bell", "bell", "highshelf",
                                                        "highcut", "bu6",     "bu12", "bs12", "lr12",
                                                        "bu18",   "bu24",     "bs24", "lr24"};

// Indexed by the console's ratio code and kept in ascending order, which decides ties in
// indice_da_razao_x32.
const std::array<double, 12> RAZOES_X32{1.1, 1.3, 1.5, 2.0, 2.5, 3.0, 4.0, 5.0, 7.0, 10, 20, 100};

const std::array<std::string_view, 61> NOMES_DE_EFEITO_X32{
    "HALL", "AMBI", "RPLT", "ROOM", "CHAM", "PLAT", "VREV", "VRM",  "GATE", "RVRS", "DLY",  "3TAP",  "4TAP",
    "CRS",  "FLNG", "PHAS", "DIMC", "FILT", "ROTA", "PAN",  "SUB",  "D/RV", "CR/R", "FL/R", "D/CR",  "D/FL",
    "MODD", "GEQ2", "GEQ",  "TEQ2", "TEQ",  "DES2", "DES",  "P1A",  "P1A2", "PQ5",  "PQ5S", "WAVD",  "LIM",
    "CMB",  "CMB2", "FAC",  "FAC1M", "FAC2", "LEC", "LEC2", "ULC",  "ULC2", "ENH2", "ENH",  "EXC2",  "EXC",
    "IMG",  "EDI",  "SON",  "AMP2", "AMP",  "DRV2", "DRV",  "PIT2", "PIT"};

// Each row gives the marker's label, the digits used in the OSC address, the first and last
// console number, the step, and the offset taken off for the neutral number. Row order matters as
// well: expandir_modelo handles the markers in this order, which fixes the order of the addresses
// it produces.
const std::array<MarcadorX32, 16> MARCADORES_X32{{
    {"c", 2, 1, 32, 1, 0},   {"b", 2, 1, 16, 1, 0},   {"d", 1, 1, 8, 1, 0},    {"g", 1, 1, 6, 1, 0},
    {"k", 1, 1, 6, 1, 0},    {"sb", 2, 49, 64, 1, 48}, {"k4", 1, 1, 4, 1, 0},  {"f", 1, 1, 8, 1, 0},
    {"pp", 2, 1, 64, 1, 0},  {"fr", 2, 1, 7, 2, 0},   {"fs", 2, 41, 47, 2, 0}, {"x", 2, 1, 6, 1, 0},
    {"sx", 2, 65, 70, 1, 64}, {"ai", 2, 1, 8, 1, 0},  {"sa", 2, 33, 40, 1, 32}, {"sc", 3, 0, 99, 1, 0},
}};

// Pairs a console section and parameter with the neutral section and parameter, plus the scale
// that converts between them. MODELOS_X32 has no channel rows for these ten parameters, so
// tabela_x32 does not resolve them for "entrada" paths.
const std::array<LinhaDeDinamicaX32, 10> DINAMICA_X32{{
    {"gate", "thr", "gate", "limiar", lin(161, -80, 0)},
    {"gate", "range", "gate", "faixa", lin(115, 3, 60)},
    {"gate", "attack", "gate", "ataque", lin(121, 0, 120)},
    {"gate", "hold", "gate", "retencao", log_(101, 0.02, 2000)},
    {"gate", "release", "gate", "liberacao", log_(101, 5, 4000)},
    {"dyn", "thr", "comp", "limiar", lin(121, -60, 0)},
    {"dyn", "knee", "comp", "joelho", lin(6, 0, 5)},
    {"dyn", "mgain", "comp", "ganho", lin(49, 0, 24)},
    {"dyn", "attack", "comp", "ataque", lin(121, 0, 120)},
    {"dyn", "release", "comp", "liberacao", log_(101, 5, 4000)},
}};

// Each row holds the value rule, the OSC pattern and the neutral pattern. A marker in the neutral
// pattern must also stand in the OSC pattern, because only the OSC side is searched for markers.
// Row order becomes the order of the address list, and the lookup maps keep pointers to the rules
// stored here, so the array has to outlive them. The array size is written out and must follow
// when a row is added.
const std::array<LinhaDoModeloX32, 153> MODELOS_X32{{
    {LIGA, "/ch/{c}/preamp/invert", "entrada/{c}/pre/fase"},
    {LIGA, "/ch/{c}/delay/on", "entrada/{c}/delay/ligado"},
    {escala(lin(4998, 0.3, 500)), "/ch/{c}/delay/time", "entrada/{c}/delay/ms"},
    {T{T::Lista{INCLINACOES}}, "/ch/{c}/preamp/hpslope", "entrada/{c}/eq/hp/tipo"},
    {COR, "/ch/{c}/config/color", "entrada/{c}/strip/cor"},
    {COR, "/bus/{b}/config/color", "aux/{b}/strip/cor"},
    {COR, "/dca/{d}/config/color", "dca/{d}/strip/cor"},
    {COR, "/main/st/config/color", "master/1/strip/cor"},
    {LIGA, "/-stat/solosw/{c}", "entrada/{c}/strip/solo"},
    {LIGA, "/-stat/solosw/{sb}", "aux/{sb}/strip/solo"},
    {LIGA, "/-stat/solosw/{fs}", "fx/{fs}/strip/solo"},
    {LIGA, "/-stat/solosw/71", "master/1/strip/solo"},
    {LIGA, "/config/mute/{g}", "mute/{g}/strip/mute"},
    {T{T::Lista{MODOS_DO_GATE}}, "/ch/{c}/gate/mode", "entrada/{c}/gate/modo"},
    {LIGA, "/ch/{c}/gate/filter/on", "entrada/{c}/gate/filtro"},
    {escala(FREQ), "/ch/{c}/gate/filter/f", "entrada/{c}/gate/filtrohz"},
    {T{T::FonteDeChave{64}}, "/ch/{c}/gate/keysrc", "entrada/{c}/gate/fonte"},
    {LIGA, "/ch/{c}/dyn/det", "entrada/{c}/comp/rms"},
    {T{T::FonteDeChave{64}}, "/ch/{c}/dyn/keysrc", "entrada/{c}/comp/fonte"},
    {LIGA, "/ch/{c}/insert/on", "entrada/{c}/insert/ligado"},
    {POSICAO, "/ch/{c}/insert/pos", "entrada/{c}/insert/ponto"},
    {VAGA, "/ch/{c}/insert/sel", "entrada/{c}/insert/vaga"},
    {LIGA, "/bus/{b}/insert/on", "aux/{b}/insert/ligado"},
    {POSICAO, "/bus/{b}/insert/pos", "aux/{b}/insert/ponto"},
    {VAGA, "/bus/{b}/insert/sel", "aux/{b}/insert/vaga"},
    {LIGA, "/mtx/{x}/insert/on", "matriz/{x}/insert/ligado"},
    {POSICAO, "/mtx/{x}/insert/pos", "matriz/{x}/insert/ponto"},
    {VAGA, "/mtx/{x}/insert/sel", "matriz/{x}/insert/vaga"},
    {LIGA, "/main/st/insert/on", "master/1/insert/ligado"},
    {POSICAO, "/main/st/insert/pos", "master/1/insert/ponto"},
    {VAGA, "/main/st/insert/sel", "master/1/insert/vaga"},
    {NOME, "/fxrtn/{fr}/config/name", "fx/{fr}/strip/nome"},
    {COR, "/fxrtn/{fr}/config/color", "fx/{fr}/strip/cor"},
    {FADER, "/fxrtn/{fr}/mix/fader", "fx/{fr}/strip/fader"},
    {MUDO, "/fxrtn/{fr}/mix/on", "fx/{fr}/strip/mute"},
    {PAN, "/fxrtn/{fr}/mix/pan", "fx/{fr}/strip/pan"},
    {LIGA, "/fxrtn/{fr}/eq/on", "fx/{fr}/eq/ligado"},
    {TIPO_EQ, "/fxrtn/{fr}/eq/{k4}/type", "fx/{fr}/eq/banda/{k4}/tipo"},
    {escala(FREQ), "/fxrtn/{fr}/eq/{k4}/f", "fx/{fr}/eq/banda/{k4}/freq"},
    {escala(GANHO_EQ), "/fxrtn/{fr}/eq/{k4}/g", "fx/{fr}/eq/banda/{k4}/ganho"},
    {escala(Q_EQ), "/fxrtn/{fr}/eq/{k4}/q", "fx/{fr}/eq/banda/{k4}/q"},
    {T{T::Lista{NOMES_DE_EFEITO_X32}}, "/fx/{f}/type", "fx/{f}/efeito/tipo"},
    {T{T::ParametroDeEfeito{}}, "/fx/{f}/par/{pp}", "fx/{f}/efeito/b/p{pp}"},
    {LIGA, "/bus/{b}/eq/on", "aux/{b}/eq/ligado"},
    {TIPO_EQ, "/bus/{b}/eq/{k}/type", "aux/{b}/eq/banda/{k}/tipo"},
    {escala(FREQ), "/bus/{b}/eq/{k}/f", "aux/{b}/eq/banda/{k}/freq"},
    {escala(GANHO_EQ), "/bus/{b}/eq/{k}/g", "aux/{b}/eq/banda/{k}/ganho"},
    {escala(Q_EQ), "/bus/{b}/eq/{k}/q", "aux/{b}/eq/banda/{k}/q"},
    {LIGA, "/bus/{b}/dyn/on", "aux/{b}/comp/ligado"},
    {escala(LIMIAR), "/bus/{b}/dyn/thr", "aux/{b}/comp/limiar"},
    {RAZAO, "/bus/{b}/dyn/ratio", "aux/{b}/comp/razao"},
    {escala(JOELHO), "/bus/{b}/dyn/knee", "aux/{b}/comp/joelho"},
    {escala(GANHO_COMP), "/bus/{b}/dyn/mgain", "aux/{b}/comp/ganho"},
    {escala(ATAQUE), "/bus/{b}/dyn/attack", "aux/{b}/comp/ataque"},
    {escala(LIBERACAO), "/bus/{b}/dyn/release", "aux/{b}/comp/liberacao"},
    {LIGA, "/bus/{b}/dyn/det", "aux/{b}/comp/rms"},
    {LIGA, "/main/st/eq/on", "master/1/eq/ligado"},
    {TIPO_EQ, "/main/st/eq/{k}/type", "master/1/eq/banda/{k}/tipo"},
    {escala(FREQ), "/main/st/eq/{k}/f", "master/1/eq/banda/{k}/freq"},
    {escala(GANHO_EQ), "/main/st/eq/{k}/g", "master/1/eq/banda/{k}/ganho"},
    {escala(Q_EQ), "/main/st/eq/{k}/q", "master/1/eq/banda/{k}/q"},
    {LIGA, "/main/st/dyn/on", "master/1/comp/ligado"},
    {escala(LIMIAR), "/main/st/dyn/thr", "master/1/comp/limiar"},
    {RAZAO, "/main/st/dyn/ratio", "master/1/comp/razao"},
    {escala(JOELHO), "/main/st/dyn/knee", "master/1/comp/joelho"},
    {escala(GANHO_COMP), "/main/st/dyn/mgain", "master/1/comp/ganho"},
    {escala(ATAQUE), "/main/st/dyn/attack", "master/1/comp/ataque"},
    {escala(LIBERACAO), "/main/st/dyn/release", "master/1/comp/liberacao"},
    {LIGA, "/main/st/dyn/det", "master/1/comp/rms"},
    {NOME, "/mtx/{x}/config/name", "matriz/{x}/strip/nome"},
    {COR, "/mtx/{x}/config/color", "matriz/{x}/strip/cor"},
    {FADER, "/mtx/{x}/mix/fader", "matriz/{x}/strip/fader"},
    {MUDO, "/mtx/{x}/mix/on", "matriz/{x}/strip/mute"},
    {LIGA, "/-stat/solosw/{sx}", "matriz/{sx}/strip/solo"},
    {LIGA, "/mtx/{x}/eq/on", "matriz/{x}/eq/ligado"},
    {TIPO_EQ, "/mtx/{x}/eq/{k}/type", "matriz/{x}/eq/banda/{k}/tipo"},
    {escala(FREQ), "/mtx/{x}/eq/{k}/f", "matriz/{x}/eq/banda/{k}/freq"},
    {escala(GANHO_EQ), "/mtx/{x}/eq/{k}/g", "matriz/{x}/eq/banda/{k}/ganho"},
    {escala(Q_EQ), "/mtx/{x}/eq/{k}/q", "matriz/{x}/eq/banda/{k}/q"},
    {LIGA, "/mtx/{x}/dyn/on", "matriz/{x}/comp/ligado"},
    {escala(LIMIAR), "/mtx/{x}/dyn/thr", "matriz/{x}/comp/limiar"},
    {RAZAO, "/mtx/{x}/dyn/ratio", "matriz/{x}/comp/razao"},
    {escala(JOELHO), "/mtx/{x}/dyn/knee", "matriz/{x}/comp/joelho"},
    {escala(GANHO_COMP), "/mtx/{x}/dyn/mgain", "matriz/{x}/comp/ganho"},
    {escala(ATAQUE), "/mtx/{x}/dyn/attack", "matriz/{x}/comp/ataque"},
    {escala(LIBERACAO), "/mtx/{x}/dyn/release", "matriz/{x}/comp/liberacao"},
    {LIGA, "/mtx/{x}/dyn/det", "matriz/{x}/comp/rms"},
    {NOME, "/auxin/{ai}/config/name", "line/{ai}/strip/nome"},
    {COR, "/auxin/{ai}/config/color", "line/{ai}/strip/cor"},
    {FADER, "/auxin/{ai}/mix/fader", "line/{ai}/strip/fader"},
    {MUDO, "/auxin/{ai}/mix/on", "line/{ai}/strip/mute"},
    {PAN, "/auxin/{ai}/mix/pan", "line/{ai}/strip/pan"},
    {LIGA, "/-stat/solosw/{sa}", "line/{sa}/strip/solo"},
    {escala(lin(145, -18, 18)), "/auxin/{ai}/preamp/trim", "line/{ai}/pre/ganho"},
    {LIGA, "/auxin/{ai}/preamp/invert", "line/{ai}/pre/fase"},
    {LIGA, "/auxin/{ai}/eq/on", "line/{ai}/eq/ligado"},
    {TIPO_EQ, "/auxin/{ai}/eq/{k4}/type", "line/{ai}/eq/banda/{k4}/tipo"},
    {escala(FREQ), "/auxin/{ai}/eq/{k4}/f", "line/{ai}/eq/banda/{k4}/freq"},
    {escala(GANHO_EQ), "/auxin/{ai}/eq/{k4}/g", "line/{ai}/eq/banda/{k4}/ganho"},
    {escala(Q_EQ), "/auxin/{ai}/eq/{k4}/q", "line/{ai}/eq/banda/{k4}/q"},
    {inteiro(64), "/ch/{c}/config/source", "rota/entrada/{c}/fonte"},
    {T{T::Texto{32}}, "/-show/showfile/scene/{sc}/name", "cena/{sc}/nome"},
    {inteiro(99), "/-show/prepos/current", "sistema/cenaAtual"},
    {LIGA, "/ch/{c}/dyn/auto", "entrada/{c}/comp/auto"},
    {escala(MIX), "/ch/{c}/dyn/mix", "entrada/{c}/comp/mix"},
    {LIGA, "/bus/{b}/dyn/auto", "aux/{b}/comp/auto"},
    {escala(MIX), "/bus/{b}/dyn/mix", "aux/{b}/comp/mix"},
    {LIGA, "/mtx/{x}/dyn/auto", "matriz/{x}/comp/auto"},
    {escala(MIX), "/mtx/{x}/dyn/mix", "matriz/{x}/comp/mix"},
    {LIGA, "/main/st/dyn/auto", "master/1/comp/auto"},
    {escala(MIX), "/main/st/dyn/mix", "master/1/comp/mix"},
    {LIGA, "/ch/{c}/mix/st", "entrada/{c}/main/lr"},
    {LIGA, "/ch/{c}/mix/mono", "entrada/{c}/main/mc"},
    {NIVEL_161, "/ch/{c}/mix/mlevel", "entrada/{c}/main/mcnivel"},
    {LIGA, "/auxin/{ai}/mix/st", "line/{ai}/main/lr"},
    {LIGA, "/auxin/{ai}/mix/mono", "line/{ai}/main/mc"},
    {NIVEL_161, "/auxin/{ai}/mix/mlevel", "line/{ai}/main/mcnivel"},
    {LIGA, "/fxrtn/{fr}/mix/st", "fx/{fr}/main/lr"},
    {LIGA, "/fxrtn/{fr}/mix/mono", "fx/{fr}/main/mc"},
    {NIVEL_161, "/fxrtn/{fr}/mix/mlevel", "fx/{fr}/main/mcnivel"},
    {LIGA, "/bus/{b}/mix/st", "aux/{b}/main/lr"},
    {LIGA, "/bus/{b}/mix/mono", "aux/{b}/main/mc"},
    {NIVEL_161, "/bus/{b}/mix/mlevel", "aux/{b}/main/mcnivel"},
    {T{T::Lista{GRUPOS_DE_AUTOMIX}}, "/ch/{c}/automix/group", "entrada/{c}/automix/grupo"},
    {escala(lin(49, -12, 12)), "/ch/{c}/automix/weight", "entrada/{c}/automix/peso"},
    {CHAVE, "/config/amixenable/X", "sistema/automixX"},
    {CHAVE, "/config/amixenable/Y", "sistema/automixY"},
    {NIVEL_DO_SISTEMA, "/config/solo/level", "sistema/monitorNivel"},
    {inteiro(14), "/config/solo/source", "sistema/monitorFonte"},
    {escala(lin(73, -18, 18)), "/config/solo/sourcetrim", "sistema/monitorTrim"},
    {CHAVE, "/config/solo/dim", "sistema/monitorDim"},
    {escala(lin(41, -40, 0)), "/config/solo/dimatt", "sistema/monitorDimDb"},
    {CHAVE, "/config/solo/mono", "sistema/monitorMono"},
    {inteiro(1), "/config/solo/chmode", "sistema/soloCanais"},
    {inteiro(1), "/config/solo/busmode", "sistema/soloSaidas"},
    {CHAVE, "/config/solo/exclusive", "sistema/soloExclusivo"},
    {CHAVE, "/-stat/solo", "sistema/soloAtivo"},
    {CHAVE, "/-stat/talk/A", "sistema/talkLigado"},
    {CHAVE, "/config/talk/A/latch", "sistema/talkTrava"},
    {NIVEL_DO_SISTEMA, "/config/talk/A/level", "sistema/talkNivel"},
    {inteiro(262143), "/config/talk/A/destmap", "sistema/talkDestinos"},
    {inteiro(1), "/config/talk/source", "sistema/talkFonte"},
    {CHAVE, "/-stat/osc/on", "sistema/oscLigado"},
    {NIVEL_DO_SISTEMA, "/config/osc/level", "sistema/oscNivel"},
    {inteiro(2), "/config/osc/type", "sistema/oscTipo"},
    {escala(log_(121, 20, 20000)), "/config/osc/f1", "sistema/oscFreq"},
    {inteiro(25), "/config/osc/dest", "sistema/oscDestino"},
    {inteiro(6), "/-stat/tape/state", "sistema/gravadorEstado"},
    {NIVEL_DO_SISTEMA, "/main/m/mix/fader", "sistema/mcNivel"},
    {FADER, "/fxsend/{k4}/mix/fader", "fx/{k4}/efeito/nivel"},
    {LIGA, "/fxsend/{k4}/mix/on", "fx/{k4}/efeito/ligado"},
    {CHAVE, "/main/m/mix/on", "sistema/mcLigado"},
    {CHAVE, "/-stat/solosw/72", "sistema/mcSolo"},
}};

namespace {

// Effect returns are addressed by the odd number of each pair: returns 1, 3, 5 and 7 become 1 to
// 4, and so do solo switches 41, 43, 45 and 47. Scenes count from 0 on the console and from 1 in
// neutral paths. The other markers just subtract their offset, so solo switch 49 becomes aux 1.
std::uint32_t indice_neutro(const MarcadorX32& m, std::uint32_t v) {
  if (m.rotulo == "fr") return (v + 1) / 2;
  if (m.rotulo == "fs") return (v - 39) / 2;
  if (m.rotulo == "sc") return v + 1;
  return v - m.deslocamento;
}

// Replaces each occurrence and goes on searching after it in the source text, so inserted text is
// not searched again. The marker must not be empty, or the search would never advance.
std::string substituir(std::string_view texto, std::string_view marca, std::string_view valor) {
  std::string r;
  std::size_t inicio = 0;
  for (;;) {
    const auto p = texto.find(marca, inicio);
    if (p == std::string_view::npos) {
      r.append(texto.substr(inicio));
      return r;
    }
    r.append(texto.substr(inicio, p - inicio));
    r.append(valor);
    inicio = p + marca.size();
  }
}

// Taking plain doubles lets callers pass integer limits and floats, which std::clamp would reject
// as mixed types. NaN passes through unchanged.
double limitar(double x, double lo, double hi) { return std::clamp(x, lo, hi); }

// dB of a fader position already clamped to 0..1 (minus infinity at 0).
double db_da_posicao(double u) {
  if (u <= 0) return -std::numeric_limits<double>::infinity();
  // The four straight segments meet at their limits: 0.5 is -10 dB, 0.25 is -30 dB and 0.0625 is
  // -60 dB from either side. The top of the travel, 1, is +10 dB. These are the inverses of the
  // segments in lei_do_fader_x32, so both must change together.
  if (u >= 0.5) return 40 * u - 30;
  if (u >= 0.25) return 80 * u - 50;
  if (u >= 0.0625) return 160 * u - 70;
  return 480 * u - 90;
}

// The finite test is needed because infinity equals its own truncation.
bool inteiro_exato(double v) { return std::isfinite(v) && v == std::trunc(v); }

// Joins several lambdas into one overloaded callable for std::visit. Without the using line the
// call operators of the bases would be ambiguous. An alternative that no lambda accepts stops the
// build, so a new value rule has to be handled in both the encoder and the decoder.
template <class... F>
struct Visitante : F... {
  using F::operator()...;
};

}  // namespace

// Accepts digits only, with no sign or spaces; leading zeros are allowed, so "007" gives 7.
std::optional<std::uint32_t> ler_indice(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot wrap however long the text is.
    // "4294967296" is refused, one less is accepted.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::int32_t> ler_decimal_com_sinal(std::string_view s) {
  bool negativo = false;
  // At most one sign is taken off: "+5" gives 5, while "+-5" and a sign alone fail in ler_indice.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negativo = s[0] == '-';
    s.remove_prefix(1);
  }
  auto n = ler_indice(s);
  if (!n) return std::nullopt;
  // Negating in 64 bits lets -2147483648 through, whose magnitude does not fit in an int32.
  const std::int64_t v = negativo ? -std::int64_t{*n} : std::int64_t{*n};
  if (v > std::numeric_limits<std::int32_t>::max() || v < std::numeric_limits<std::int32_t>::min()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// Starts with the pair of patterns and replaces the list once for each marker found, multiplying
// it by the marker's range. "/bus/{b}/eq/{k}/f" gives 16 x 6 = 96 pairs, bus by bus. A row without
// markers yields a single pair.
std::vector<std::pair<std::string, std::string>> expandir_modelo(const LinhaDoModeloX32& linha) {
  std::vector<std::pair<std::string, std::string>> lista{{std::string(linha.modelo_osc), std::string(linha.modelo_neutro)}};
  for (const auto& m : MARCADORES_X32) {
    // The doubled braces are literal, so the label c gives "{c}". Searching with the braces keeps
    // "{k}" from matching inside "{k4}".
    const std::string marca = fmt::format("{{{}}}", m.rotulo);
    if (linha.modelo_osc.find(marca) == std::string_view::npos) continue;
    std::vector<std::pair<std::string, std::string>> nova;
    // Pairs already in the list form the outer loop, so a marker handled earlier varies more
    // slowly. In "/auxin/{ai}/eq/{k4}/f" the band comes first in the marker table, which gives
    // band 1 of all eight inputs before band 2.
    for (const auto& [osc, neutro] : lista) {
      for (std::uint32_t v = m.primeiro; v <= m.ultimo; v += m.passo) {
        // Zero padding applies to the OSC side only: channel 3 is "03" there and "3" in the
        // neutral path, and scene "007" is neutral scene 8.
        const std::string no_osc = fmt::format("{:0{}}", v, m.largura);
        const std::string no_neutro = fmt::format("{}", indice_neutro(m, v));
        nova.emplace_back(substituir(osc, marca, no_osc), substituir(neutro, marca, no_neutro));
      }
    }
    lista = std::move(nova);
  }
  return lista;
}

TabelaX32 montar_tabela_x32() {
  TabelaX32 t;
  for (const auto& linha : MODELOS_X32) {
    for (auto& [osc, neutro] : expandir_modelo(linha)) {
      // The list keeps each address in row order. In the maps a later row would replace an earlier
      // one with the same key, so a repeated address would stay twice in the list but resolve only
      // to the last row.
      t.enderecos.push_back(osc);
      t.por_neutro.insert_or_assign(neutro, EntradaDaTabelaX32{osc, &linha.tipo_de_valor});
      t.por_osc.insert_or_assign(osc, EntradaDaTabelaX32{neutro, &linha.tipo_de_valor});
    }
  }
  return t;
}

const TabelaX32& tabela_x32() {
  // Built at the first call and never changed afterwards. The language makes the initialisation of
  // a local static run once even when threads race to it, and the reference stays valid for later
  // callers.
  static const TabelaX32 t = montar_tabela_x32();
  return t;
}

// Maps dB to a fader position from 0 to 1. The limits -60, -30 and -10 dB fall on 0.0625, 0.25 and
// 0.5; 0 dB gives 0.75. Minus infinity and anything up to -90 give 0, and values above +10 dB are
// held at 1.
double lei_do_fader_x32(double db) {
  double u;
  if (db <= -90) u = 0;
  else if (db < -60) u = (db + 90) / 480;
  else if (db < -30) u = (db + 70) / 160;
  else if (db < -10) u = (db + 50) / 80;
  else u = (db + 30) / 40;
  return limitar(u, 0, 1);
}

double db_do_fader_x32(double posicao) { return db_da_posicao(limitar(posicao, 0, 1)); }

float nivel_x32(double db, std::uint32_t passos) {
  const double u = lei_do_fader_x32(db);
  // Truncating against passos - 0.5 still reaches the last position, since a full 1 gives 1023.5
  // and so 1023 of 1023. For 0 dB with 1024 positions, 0.75 x 1023.5 = 767.625 becomes 767/1023,
  // about 0.7498. There must be at least two positions, because the divisor is passos - 1.
  const double q = std::trunc(u * (passos - 0.5)) / (passos - 1);
  return static_cast<float>(limitar(q, 0, 1));
}

float codificar_escala(const EscalaX32& e, double valor) {
  // Ordered limits are needed for scales that run downwards, since std::clamp requires the lower
  // one first.
  const double lo = std::min(e.minimo, e.maximo);
  const double hi = std::max(e.minimo, e.maximo);
  const double v = limitar(valor, lo, hi);
  // The logarithmic branch needs both ends to be nonzero and of the same sign. Example: 1000 Hz on
  // the scale from 20 to 20000 gives log(50) / log(1000), about 0.566.
  double x = e.curva == CurvaX32::linear ? (v - e.minimo) / (e.maximo - e.minimo)
                                         : std::log(v / e.minimo) / std::log(e.maximo / e.minimo);
  // A scale that runs downwards gives -0.0 at its start (0 divided by a negative span); the
  // console is sent +0.
  x = limitar(x, 0, 1) + 0.0;
  // Snaps to the nearest of the scale's positions. A 3.1 dB gain on the scale of 121 positions
  // from -15 to 15 lies at 72.4 of 120, goes out as 72/120 = 0.6 and so means 3.0 dB.
  const double g = e.passos - 1.0;
  return static_cast<float>(std::round(x * g) / g);
}

double decodificar_escala(const EscalaX32& e, float x) {
  const double u = limitar(static_cast<double>(x), 0, 1);
  const double g = e.passos - 1.0;
  // The detour through float gives exactly the number codificar_escala sends for this position, so
  // a value decodes the same whether it was written here or read from the console.
  const double p = static_cast<double>(static_cast<float>(std::round(u * g) / g));
  if (e.curva == CurvaX32::logaritmica) {
    const double c = e.minimo * std::pow(e.maximo / e.minimo, p);
    // Precision follows size: whole numbers from 100 up, one decimal from 10 up, two below.
    // Position 0.565 on the scale from 20 to 20000 is about 990.9 and reads as 991.
    const double f = c >= 100 ? 1 : c >= 10 ? 10 : 100;
    return std::round(c * f) / f;
  }
  const double d = e.maximo - e.minimo;
  const double s = d / g;
  const double v = d * p + e.minimo;
  // The inner rounding removes float noise by moving to a multiple of the step, and the outer one
  // leaves two decimals. Multiples are counted from zero, so a linear scale's minimum should
  // itself be a multiple of its step, as 0.3 is of the 0.1 step of the delay time.
  return std::round(std::round(v / s) * s * 100) / 100;
}

std::optional<std::uint32_t> indice_da_razao_x32(const ValorDaMesa& valor) {
  double r;
  if (const double* n = valor.numero()) {
    if (std::isnan(*n) || *n < 1) return std::nullopt;
    // From 40 up the answer is the last ratio, although 50 lies nearer to 20 than to 100. Below 40
    // the nearest entry wins, so 39 gives 20.
    r = *n >= 40 ? 100 : *n;
  } else if (const std::string* t = valor.texto(); t && *t == "inf") {
    r = 100;
  } else {
    return std::nullopt;
  }
  std::uint32_t melhor = 0;
  // The strict comparison keeps the lower ratio on a tie: 3.5 gives the index of 3.0.
  for (std::uint32_t i = 1; i < RAZOES_X32.size(); ++i)
    if (std::abs(RAZOES_X32[i] - r) < std::abs(RAZOES_X32[melhor] - r)) melhor = i;
  return melhor;
}

// Under AddressSanitizer at -O1, GCC 12 reads the moves of the returned std::optional<ArgOsc>
// (a variant holding a vector) as reading the vector's pointers uninitialised: every alternative
// is built before it is moved, so the warning is silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<ArgOsc> codificar_valor_x32(const TipoDeValorX32& tipo, const ValorDaMesa& valor) {
  // Each rule below checks the pointer of the kind it accepts, so a value of another kind is
  // refused instead of converted.
  const bool* b = valor.booleano();
  const double* n = valor.numero();
  const std::string* s = valor.texto();
  using R = std::optional<ArgOsc>;
  return std::visit(
      Visitante{
          [&](const T::Liga&) -> R {
            if (!b) return std::nullopt;
            return ArgOsc{std::int32_t{*b ? 1 : 0}};
          },
          [&](const T::Escala& e) -> R {
            if (!n || !std::isfinite(*n)) return std::nullopt;
            return ArgOsc{codificar_escala(e.escala, *n)};
          },
          [&](const T::Lista& l) -> R {
            if (!s) return std::nullopt;
            // The match is exact, including case, and the position in the list is what the console
            // gets.
            for (std::size_t i = 0; i < l.nomes.size(); ++i)
              if (l.nomes[i] == *s) return ArgOsc{static_cast<std::int32_t>(i)};
            return std::nullopt;
          },
          [&](const T::Inteiro& i) -> R {
            // Fractions and out-of-range numbers are refused, not rounded or clamped, so the cast
            // below is exact.
            if (!n || !inteiro_exato(*n) || *n < 0 || *n > i.maximo) return std::nullopt;
            return ArgOsc{static_cast<std::int32_t>(*n)};
          },
          [&](const T::Nivel& nv) -> R {
            // Only NaN is refused: minus infinity is a valid way to close the fader and gives
            // position 0.
            if (!n || std::isnan(*n)) return std::nullopt;
            return ArgOsc{nivel_x32(*n, nv.passos)};
          },
          [&](const T::Pan&) -> R {
            // Written as a negated comparison so that NaN fails it too. Below, -100 maps to 0, 0
            // to 0.5 and 100 to 1.
            if (!n || !(std::abs(*n) <= 100)) return std::nullopt;
            return ArgOsc{static_cast<float>((*n + 100) / 200)};
          },
          [&](const T::Texto& t) -> R {
            if (!s) return std::nullopt;
            return ArgOsc{utf8::primeiros_caracteres(*s, t.maximo)};
          },
          [&](const T::FonteDeChave& f) -> R {
            if (!s) return std::nullopt;
            // This rule carries the number as text on the neutral side, and the decoder returns it
            // as text as well.
            auto v = ler_decimal_com_sinal(*s);
            if (!v || *v < 0 || static_cast<std::uint32_t>(*v) > f.maximo) return std::nullopt;
            return ArgOsc{static_cast<std::int32_t>(*v)};
          },
          [&](const T::TipoDeEq&) -> R {
            if (!s || s->empty()) return std::nullopt;
            for (std::size_t i = 0; i < TIPOS_DE_EQ_X32.size(); ++i)
              if (i != 3 && TIPOS_DE_EQ_X32[i] == *s) return ArgOsc{static_cast<std::int32_t>(i)};
            return std::nullopt;
          },
          [&](const T::Razao&) -> R {
            // Takes the whole value because a ratio may be a number or the text "inf".
            auto i = indice_da_razao_x32(valor);
            if (!i) return std::nullopt;
            return ArgOsc{static_cast<std::int32_t>(*i)};
          },
          [&](const T::Mudo&) -> R {
            if (!b) return std::nullopt;
            return ArgOsc{std::int32_t{*b ? 0 : 1}};
          },
          [&](const T::ParametroDeEfeito&) -> R {
            if (!n || !std::isfinite(*n)) return std::nullopt;
            return ArgOsc{static_cast<float>(limitar(*n, 0, 1))};
          },
          [&](const T::Chave&) -> R {
            if (!n || (*n != 0 && *n != 1)) return std::nullopt;
            return ArgOsc{static_cast<std::int32_t>(*n)};
          },
          [&](const T::NivelDoSistema& nv) -> R {
            if (!n || !std::isfinite(*n)) return std::nullopt;
            // Clamped to -90 to 10 dB first. Infinities have already been refused, unlike in the
            // plain level rule, because here -90 stands for the closed position.
            return ArgOsc{nivel_x32(limitar(*n, -90, 10), nv.passos)};
          },
      },
      tipo.v);
}
#pragma GCC diagnostic pop

std::optional<ValorDeMudanca> decodificar_valor_x32(const TipoDeValorX32& tipo, const ArgOsc& arg) {
  // At most one of the three pointers is set, since the argument holds one type at a time. An
  // argument of an unexpected type gives no change.
  const std::int32_t* i = std::get_if<std::int32_t>(&arg);
  const float* f = std::get_if<float>(&arg);
  const std::string* s = std::get_if<std::string>(&arg);
  using R = std::optional<ValorDeMudanca>;
  auto numero = [](double v) -> R { return ValorDeMudanca{std::optional<double>(v)}; };
  return std::visit(
      Visitante{
          [&](const T::Liga&) -> R {
            if (!i) return std::nullopt;
            return ValorDeMudanca{*i != 0};
          },
          [&](const T::Escala& e) -> R {
            if (!f) return std::nullopt;
            return numero(decodificar_escala(e.escala, *f));
          },
          [&](const T::Lista& l) -> R {
            if (!i || *i < 0 || static_cast<std::size_t>(*i) >= l.nomes.size()) return std::nullopt;
            return ValorDeMudanca{std::string(l.nomes[static_cast<std::size_t>(*i)])};
          },
          [&](const T::Inteiro& m) -> R {
            // The sign is tested first, because a negative number cast to unsigned would become a
            // huge one.
            if (!i || *i < 0 || static_cast<std::uint32_t>(*i) > m.maximo) return std::nullopt;
            return numero(*i);
          },
          [&](const T::Nivel&) -> R {
            if (!f) return std::nullopt;
            const double u = limitar(*f, 0, 1);
            // An empty number reports the closed fader, for which there is no finite dB value.
            if (u <= 0) return ValorDeMudanca{std::optional<double>()};
            return numero(db_da_posicao(u));
          },
          [&](const T::Pan&) -> R {
            if (!f) return std::nullopt;
            const double u = limitar(*f, 0, 1);
            // Rounds to even numbers, giving steps of 2 from -100 to 100: position 0.513 is 2.6,
            // half of it rounds to 1, and the result is 2.
            return numero(2 * std::round((200 * u - 100) / 2));
          },
          [&](const T::Texto&) -> R {
            if (!s) return std::nullopt;
            return ValorDeMudanca{*s};
          },
          [&](const T::FonteDeChave& m) -> R {
            if (!i || *i < 0 || static_cast<std::uint32_t>(*i) > m.maximo) return std::nullopt;
            return ValorDeMudanca{fmt::format("{}", *i)};
          },
          [&](const T::TipoDeEq&) -> R {
            if (!i || *i < 0 || *i > 13) return std::nullopt;
            return ValorDeMudanca{std::string(TIPOS_DE_EQ_X32[static_cast<std::size_t>(*i)])};
          },
          [&](const T::Razao&) -> R {
            if (!i || *i < 0 || *i > 11) return std::nullopt;
            return numero(RAZOES_X32[static_cast<std::size_t>(*i)]);
          },
          [&](const T::Mudo&) -> R {
            if (!i) return std::nullopt;
            return ValorDeMudanca{*i == 0};
          },
          [&](const T::ParametroDeEfeito&) -> R {
            // Integers pass through as they are, while floats are rounded to four decimals.
            // Encoding always sends a float held between 0 and 1.
            if (i) return numero(*i);
            if (f) return numero(std::round(static_cast<double>(*f) * 10000) / 10000);
            return std::nullopt;
          },
          [&](const T::Chave&) -> R {
            if (!i) return std::nullopt;
            return numero(*i != 0 ? 1 : 0);
          },
          [&](const T::NivelDoSistema&) -> R {
            if (!f) return std::nullopt;
            const double u = limitar(*f, 0, 1);
            if (u <= 0) return numero(-90);
            const double db = db_da_posicao(u);
            // Values that would round to -90.0 are reported as exactly -90, the same number as the
            // closed position.
            if (!std::isfinite(db) || db < -89.95) return numero(-90);
            return numero(std::round(db * 10) / 10);
          },
      },
      tipo.v);
}

// Empty both for a path outside the table and for a value its rule refuses, so a caller cannot
// tell the two apart from the result alone.
std::optional<EscritaOsc> escrita_pela_tabela_x32(std::string_view caminho, const ValorDaMesa& valor) {
  const auto& t = tabela_x32();
  auto it = t.por_neutro.find(caminho);
  if (it == t.por_neutro.end()) return std::nullopt;
  auto arg = codificar_valor_x32(*it->second.tipo, valor);
  if (!arg) return std::nullopt;
  return EscritaOsc{it->second.outro, std::move(*arg)};
}

std::optional<MudancaNeutra> leitura_pela_tabela_x32(const MensagemOsc& mensagem) {
  const auto& t = tabela_x32();
  auto it = t.por_osc.find(std::string_view(mensagem.endereco));
  // Messages without arguments carry no value to decode. Arguments after the first are ignored.
  if (it == t.por_osc.end() || mensagem.args.empty()) return std::nullopt;
  auto v = decodificar_valor_x32(*it->second.tipo, mensagem.args.front());
  if (!v) return std::nullopt;
  return MudancaNeutra{it->second.outro, std::move(*v)};
}

}  // namespace qz::mesas
