/*
 * Turns console messages into neutral changes, a path such as "entrada/3/strip/fader" with a
 * value, and keeps the session's memory of what the console holds. Each message enters through
 * receber_osc_x32, which tries its cases in a fixed order; most addresses end in the translator, a
 * chain of pure mappers that read the address and the first argument. Cases that need context,
 * such as inserts, effect units, output sources and headamps, also read or update the session
 * state, partly behind the shared lock. They may queue further queries when a new type, slot or
 * source makes earlier values stale.
 */
#include "mesas/x32/x32_leitor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "mesas/x32/x32_rotas.hpp"

namespace qz::mesas {

namespace {

using namespace std::string_view_literals;

// Indexed by the console's band type code. Codes 2 and 3 both read "bell", so the word alone
// cannot tell them apart; receber_osc_x32 keeps the addresses holding code 3 in bandas_veq.
constexpr std::array<std::string_view, 6> TIPOS_DE_BANDA{"lowcut", "lowshelf", "bell", "bell", "highshelf", "highcut"};
// Indexed by the send's type code. Sends to buses accept 0 to 5, sends to matrices only 0 to 4, so
// "grupo" is not reported for a matrix.
constexpr std::array<std::string_view, 6> PONTOS_DE_ENVIO{"entrada", "pre-eq", "pos-eq", "pre", "post", "grupo"};

// Like its two siblings below, looks at the first argument only and gives null both when there is
// none and when it has another type. The pointer leads into the message and is valid only while
// the message is.
const std::int32_t* inteiro(const MensagemOsc& m) {
  return m.args.empty() ? nullptr : std::get_if<std::int32_t>(&m.args.front());
}
const float* real(const MensagemOsc& m) { return m.args.empty() ? nullptr : std::get_if<float>(&m.args.front()); }
const std::string* texto(const MensagemOsc& m) {
  return m.args.empty() ? nullptr : std::get_if<std::string>(&m.args.front());
}

// Console floats run from 0 to 1; clamping first keeps the scale formulas below inside their end
// values.
double limitado(float x) { return std::clamp(static_cast<double>(x), 0.0, 1.0); }

// Wraps the number because numeric changes are held as an optional double, whose empty state
// stands for minus infinity on faders and send levels.
MudancaNeutra numero(std::string caminho, double v) { return {std::move(caminho), std::optional<double>(v)}; }

// Splits "NN/rest" at the first '/': the index and the rest.
struct Indexado {
  std::uint32_t n;
  // A view into the message's address, so it must not outlive the message.
  std::string_view resto;
};
// "12/mix/fader" gives 12 and "mix/fader". Text without a slash or without a readable index gives
// nothing; the range of the index is left to the caller.
std::optional<Indexado> indexado(std::string_view s) {
  const auto p = s.find('/');
  if (p == std::string_view::npos) return std::nullopt;
  auto n = ler_indice(s.substr(0, p));
  if (!n) return std::nullopt;
  return Indexado{*n, s.substr(p + 1)};
}

// With the prefix "/ch/", the address "/ch/12/mix/fader" gives 12 and "mix/fader". Nested indexes
// are read by calling it again on the rest.
std::optional<Indexado> depois_de(std::string_view endereco, std::string_view prefixo) {
  if (!endereco.starts_with(prefixo)) return std::nullopt;
  return indexado(endereco.substr(prefixo.size()));
}

// Reads a link switch whose address ends in a pair "a-b". With limit 32, "3-4" carrying 1 gives 3
// and true, while "2-3", "3-5" and "33-34" give nothing, as does a message whose first argument is
// no integer.
std::optional<std::pair<std::uint32_t, bool>> ligacao(const MensagemOsc& m, std::string_view prefixo,
                                                      std::uint32_t limite) {
  std::string_view e = m.endereco;
  if (!e.starts_with(prefixo)) return std::nullopt;
  e.remove_prefix(prefixo.size());
  const auto traco = e.find('-');
  if (traco == std::string_view::npos) return std::nullopt;
  const auto a = ler_indice(e.substr(0, traco));
  const auto b = ler_indice(e.substr(traco + 1));
  const auto* i = inteiro(m);
  if (!a || !b || !i) return std::nullopt;
  // Wide arithmetic: "4294967295-0" must not pass as a pair by wrapping around. Both numbers
  // stay within the strips, so the pair's flag (a - 1) / 2 is always inside its table.
  const std::uint64_t primeiro = *a, segundo = *b;
  // A pair starts at an odd number and its second half is the next one; the last accepted pair for
  // limit 32 is 31-32.
  if (primeiro % 2 == 0 || segundo != primeiro + 1 || primeiro >= limite || segundo > limite) return std::nullopt;
  return std::pair{*a, *i != 0};
}

// The link is reported once, under the odd strip of the pair: 3-4 appears as entrada/3/strip/link.
std::optional<MudancaNeutra> mapa_ligacoes(const MensagemOsc& m) {
  if (auto l = ler_ligacao_de_canais(m)) return MudancaNeutra{fmt::format("entrada/{}/strip/link", l->first), l->second};
  if (auto l = ler_ligacao_de_buses(m)) return MudancaNeutra{fmt::format("aux/{}/strip/link", l->first), l->second};
  if (auto l = ler_ligacao_de_matrizes(m))
    return MudancaNeutra{fmt::format("matriz/{}/strip/link", l->first), l->second};
  return std::nullopt;
}

// Decodes a strip value by its neutral parameter word and gives nothing when the argument has the
// wrong type.
std::optional<MudancaNeutra> valor_de_cabecalho(std::string chave, std::string_view parametro, const MensagemOsc& m) {
  std::string caminho = fmt::format("{}/strip/{}", chave, parametro);
  if (parametro == "mute") {
    // The console sends "on" and the page wants "mute", so the value is inverted: 0 means muted.
    // Both an integer and a float are accepted here.
    if (const auto* i = inteiro(m)) return MudancaNeutra{std::move(caminho), *i == 0};
    if (const auto* f = real(m)) return MudancaNeutra{std::move(caminho), *f == 0.0f};
    return std::nullopt;
  }
  if (parametro == "nome") {
    if (const auto* s = texto(m)) return MudancaNeutra{std::move(caminho), *s};
    return std::nullopt;
  }
  const auto* f = real(m);
  if (!f) return std::nullopt;
  if (parametro == "fader") return MudancaNeutra{std::move(caminho), lei_do_fader_lida(*f)};
  // Everything left is taken as pan. This holds because parametro_da_faixa yields only mute,
  // fader, pan and nome; a fifth word added there needs its own branch before this line.
  return numero(std::move(caminho), lei_do_pan(*f));  // pan
}

// A strip's key ("entrada/3") and the rest of its address; the key is written only once the
// address is known to be one the caller maps (most addresses a channel has are not).
struct FaixaNoEndereco {
  std::string_view tipo;  // "entrada", "aux", ...; empty for the master, whose key is fixed
  std::uint32_t n = 0;
  std::string_view resto;
  std::string chave() const { return tipo.empty() ? std::string("master/1") : fmt::format("{}/{}", tipo, n); }
};

// Finds the strip first, then the parameter, and builds the key text last. The index bounds are
// those of the neutral strips: 32 inputs, 16 auxes, 8 DCAs.
std::optional<MudancaNeutra> mapa_cabecalhos(const MensagemOsc& m) {
  const std::string_view e = m.endereco;
  FaixaNoEndereco faixa;
  bool dca = false;
  if (auto x = depois_de(e, "/ch/"); x && x->n >= 1 && x->n <= 32) {
    faixa = {"entrada", x->n, x->resto};
  } else if (auto y = depois_de(e, "/bus/"); y && y->n >= 1 && y->n <= 16) {
    faixa = {"aux", y->n, y->resto};
  } else if (auto z = depois_de(e, "/dca/"); z && z->n >= 1 && z->n <= 8) {
    faixa = {"dca", z->n, z->resto};
    dca = true;
  } else if (e.starts_with("/main/st/")) {
    // 9 is the length of "/main/st/", which carries no index.
    faixa = {{}, 0, e.substr(9)};
  } else {
    return std::nullopt;
  }
  const std::string_view cauda = faixa.resto;
  // parametro_da_faixa accepts both the short and the "mix/" spelling, so this test ties each to
  // its strip: "/dca/2/on" passes and "/ch/2/on" does not, while "/ch/2/mix/on" passes and
  // "/dca/2/mix/on" does not.
  if (dca ? (cauda != "on" && cauda != "fader" && cauda != "config/name") : (cauda == "on" || cauda == "fader"))
    return std::nullopt;
  auto p = parametro_da_faixa(cauda);
  if (!p) return std::nullopt;
  return valor_de_cabecalho(faixa.chave(), *p, m);
}

// Channel EQ and low cut. An address that matches but carries the wrong argument type falls
// through to nothing.
std::optional<MudancaNeutra> mapa_eq_do_canal(const MensagemOsc& m) {
  auto x = depois_de(m.endereco, "/ch/");
  if (!x || x->n < 1 || x->n > 32) return std::nullopt;
  const auto c = x->n;
  const std::string_view t = x->resto;
  const auto* f = real(m);
  const auto* i = inteiro(m);
  // Exponential from 20 to 400 Hz, rounded to 0.1 Hz: 0.5 gives 200 * 4.472 = 894.4, rounded to
  // 894, so 89.4.
  if (t == "preamp/hpf" && f)
    return numero(fmt::format("entrada/{}/eq/hp/freq", c), std::round(200 * std::pow(20.0, limitado(*f))) / 10);
  if (t == "preamp/hpon" && i) return MudancaNeutra{fmt::format("entrada/{}/eq/hp/ligado", c), *i != 0};
  if (t == "eq/on" && i) return MudancaNeutra{fmt::format("entrada/{}/eq/ligado", c), *i != 0};
  auto b = depois_de(t, "eq/");
  if (!b || b->n < 1 || b->n > 4) return std::nullopt;
  const std::string base = fmt::format("entrada/{}/eq/banda/{}/", c, b->n);
  // Three decades from 20 Hz to 20 kHz in 0.1 Hz steps; 0.5 gives 632.5.
  if (b->resto == "f" && f) return numero(base + "freq", std::round(200 * std::pow(1000.0, limitado(*f))) / 10);
  // From -15 to +15 dB in quarter steps: 0.51 gives 0.3 dB, which is reported as 0.25.
  if (b->resto == "g" && f) return numero(base + "ganho", std::round(4 * (30 * limitado(*f) - 15)) / 4);
  // Runs downwards: 0 is a Q of 10 and 1 is 0.3; 0.5 gives 17.3, rounded to 17, so 1.7.
  if (b->resto == "q" && f) return numero(base + "q", std::round(100 * std::pow(0.03, limitado(*f))) / 10);
  // The range test must come before the lookup, since the code comes from the network and indexes
  // a table of six.
  if (b->resto == "type" && i && *i >= 0 && *i <= 5)
    return MudancaNeutra{base + "tipo", std::string(TIPOS_DE_BANDA[static_cast<std::size_t>(*i)])};
  return std::nullopt;
}

// Gate and compressor of a channel. The console's "dyn" becomes "comp" in the path, while the
// table search still uses the console's word.
std::optional<MudancaNeutra> mapa_dinamica(const MensagemOsc& m) {
  auto x = depois_de(m.endereco, "/ch/");
  if (!x || x->n < 1 || x->n > 32) return std::nullopt;
  const auto barra = x->resto.find('/');
  if (barra == std::string_view::npos) return std::nullopt;
  const std::string_view g = x->resto.substr(0, barra);
  const std::string_view p = x->resto.substr(barra + 1);
  if (g != "gate" && g != "dyn") return std::nullopt;
  const std::string_view grupo = g == "gate" ? "gate" : "comp";
  const auto* i = inteiro(m);
  if (p == "on" && i) return MudancaNeutra{fmt::format("entrada/{}/{}/ligado", x->n, grupo), *i != 0};
  // The ratio arrives as a list position, not as a float, so it is handled apart from the scaled
  // parameters below.
  if (p == "ratio" && g == "dyn" && i && *i >= 0 && *i <= 11)
    return numero(fmt::format("entrada/{}/comp/razao", x->n), RAZOES_X32[static_cast<std::size_t>(*i)]);
  if (const auto* f = real(m)) {
    // The float parameters share one table that pairs the console's group and parameter names with
    // a neutral name and a scale; one not listed there yields nothing.
    for (const auto& linha : DINAMICA_X32)
      if (linha.grupo_osc == g && linha.parametro_osc == p)
        return numero(fmt::format("entrada/{}/{}/{}", x->n, grupo, linha.parametro_neutro),
                      decodificar_escala(linha.medida, *f));
  }
  return std::nullopt;
}

// Send levels follow the fader law but are rounded to hundredths: -12.3456 becomes -12.35. Minus
// infinity stays an empty value, which still counts as a reported level.
std::optional<double> nivel_de_envio(float x) {
  auto db = lei_do_fader_lida(x);
  if (!db) return std::nullopt;
  return std::round(100 * *db) / 100;
}

// Sends of inputs, effect returns and line inputs to the 16 buses, for example
// entrada/3/envio/aux/5/nivel.
std::optional<MudancaNeutra> mapa_envios(const MensagemOsc& m) {
  const std::string_view e = m.endereco;
  FaixaNoEndereco faixa;
  if (auto x = depois_de(e, "/ch/"); x && x->n >= 1 && x->n <= 32) {
    faixa = {"entrada", x->n, x->resto};
  } else if (auto y = depois_de(e, "/fxrtn/"); y && y->n >= 1 && y->n <= 7 && y->n % 2 == 1) {
    // Returns come in stereo pairs and only the odd one speaks for the pair: 1, 3, 5 and 7 become
    // fx 1 to 4, so 5 gives (5 + 1) / 2 = 3.
    faixa = {"fx", (y->n + 1) / 2, y->resto};
  } else if (auto z = depois_de(e, "/auxin/"); z && z->n >= 1 && z->n <= 8) {
    faixa = {"line", z->n, z->resto};
  } else {
    return std::nullopt;
  }
  auto b = depois_de(faixa.resto, "mix/");
  if (!b || b->n < 1 || b->n > 16) return std::nullopt;
  const std::string base = fmt::format("{}/{}/envio/aux/{}/", faixa.tipo, faixa.n, b->n);
  const bool impar = b->n % 2 == 1;
  const auto* i = inteiro(m);
  const auto* f = real(m);
  if (b->resto == "on" && i) return MudancaNeutra{base + "ligado", *i != 0};
  // Pan and tap point are taken from the odd bus of a pair only; the same message for an even bus
  // gives nothing here.
  if (b->resto == "pan" && f && impar) return numero(base + "pan", lei_do_pan(*f));
  if (b->resto == "type" && i && impar && *i >= 0 && *i <= 5)
    return MudancaNeutra{base + "ponto", std::string(PONTOS_DE_ENVIO[static_cast<std::size_t>(*i)])};
  if (b->resto == "level" && f) return MudancaNeutra{base + "nivel", nivel_de_envio(*f)};
  return std::nullopt;
}

// Sends of the master and the auxes to matrices 1 to 6. The strip's own "mix/fader" and "mix/on"
// cannot match, because "mix/" must be followed by an index and another slash.
std::optional<MudancaNeutra> mapa_envios_a_matrizes(const MensagemOsc& m) {
  const std::string_view e = m.endereco;
  FaixaNoEndereco faixa;
  if (e.starts_with("/main/st/")) {
    faixa = {{}, 0, e.substr(9)};
  } else if (auto x = depois_de(e, "/bus/"); x && x->n >= 1 && x->n <= 16) {
    faixa = {"aux", x->n, x->resto};
  } else {
    return std::nullopt;
  }
  auto w = depois_de(faixa.resto, "mix/");
  if (!w || w->n < 1 || w->n > 6) return std::nullopt;
  const std::string base = fmt::format("{}/envio/matriz/{}/", faixa.chave(), w->n);
  const auto* i = inteiro(m);
  const auto* f = real(m);
  if (w->resto == "level" && f) return MudancaNeutra{base + "nivel", nivel_de_envio(*f)};
  if (w->resto == "type" && i && w->n % 2 == 1 && *i >= 0 && *i <= 4)
    return MudancaNeutra{base + "ponto", std::string(PONTOS_DE_ENVIO[static_cast<std::size_t>(*i)])};
  if (w->resto == "on" && i) return MudancaNeutra{base + "ligado", *i != 0};
  return std::nullopt;
}

// Sends of inputs and line inputs to effects 1 to 4. The tap point is read for input channels
// only.
std::optional<MudancaNeutra> ler_envio_fx(const MensagemOsc& m) {
  const std::string_view e = m.endereco;
  FaixaNoEndereco faixa;
  bool canal = false;
  if (auto x = depois_de(e, "/ch/"); x && x->n >= 1) {
    faixa = {"entrada", x->n, x->resto};
    canal = true;
  } else if (auto y = depois_de(e, "/auxin/")) {
    faixa = {"line", y->n, y->resto};
  } else {
    return std::nullopt;
  }
  auto k = depois_de(faixa.resto, "fxsend/");
  if (!k || k->n < 1 || k->n > 4) return std::nullopt;
  const std::string base = fmt::format("{}/envio/fx/{}/", faixa.chave(), k->n);
  if (k->resto == "type" && canal) {
    // The finer codes are folded into two words: 0 to 3 read "pre" and 4 upwards "post".
    if (const auto* i = inteiro(m)) return MudancaNeutra{base + "ponto", std::string(*i < 4 ? "pre" : "post")};
  }
  if (k->resto == "level") {
    if (const auto* f = real(m)) return MudancaNeutra{base + "nivel", nivel_de_envio(*f)};
  }
  return std::nullopt;
}

std::optional<MudancaNeutra> ler_insert_de_efeito(const MensagemOsc& m) {
  auto x = depois_de(m.endereco, "/fx/");
  const auto* i = inteiro(m);
  if (!x || x->resto != "insert" || x->n < 1 || x->n > 4 || !i) return std::nullopt;
  return MudancaNeutra{fmt::format("fx/{}/efeito/insert", x->n), *i != 0};
}

// The address of every route slot, walked once: its block and slot (the first block that names
// an address keeps it, as a walk of the blocks in order would find it).
using VagasDeRota =
    std::unordered_map<std::string, std::pair<const BlocoDeRota*, std::uint32_t>, TransparenteX32, std::equal_to<>>;
// Built on the first call and kept for the life of the program. The stored block pointers lead
// into the constant table, so they stay valid.
const VagasDeRota& vagas_de_rota() {
  static const VagasDeRota vagas = [] {
    VagasDeRota v;
    for (const auto& bloco : BLOCOS_DE_ROTA_X32)
      for (std::uint32_t s = 1; s <= bloco.vagas; ++s) v.try_emplace(bloco.endereco(s), &bloco, s);
    return v;
  }();
  return vagas;
}

// Int messages only: the USB card mode, then the route blocks.
std::optional<MudancaNeutra> mapa_inteiros(const MensagemOsc& m) {
  const auto* i = inteiro(m);
  if (!i) return std::nullopt;
  if (m.endereco == "/-prefs/card/USBmode") {
    // A card mode outside 0 to 5 ends here without a search of the routes.
    if (*i >= 0 && *i <= 5) return numero("sistema/cartaoUsb", *i);
    return std::nullopt;
  }
  const auto& vagas = vagas_de_rota();
  const auto it = vagas.find(std::string_view(m.endereco));
  if (it == vagas.end()) return std::nullopt;
  const auto [bloco, s] = it->second;
  // The highest accepted source depends on the slot as well as on the block, so it is asked for
  // each message; a negative or larger code is not reported.
  if (*i >= 0 && static_cast<std::uint32_t>(*i) <= maior_codigo_da_vaga(*bloco, s))
    return numero(fmt::format("rota/{}/{}/fonte", bloco->nome, s), *i);
  return std::nullopt;
}

// ---- FX knob rules ----

constexpr std::array<RegraDoEfeito, 19> REGRAS_COMUNS{{
    {"HALL", {1, lin(201, 0, 200)}, {2, log_(101, 0.2, 5)}},
    {"AMBI", {1, lin(201, 0, 200)}, {2, log_(101, 0.2, 7.3)}},
    {"RPLT", {1, lin(201, 0, 200)}, {2, log_(101, 0.3, 29)}},
    {"ROOM", {1, lin(201, 0, 200)}, {2, log_(101, 0.3, 29)}},
    {"CHAM", {1, lin(201, 0, 200)}, {2, log_(101, 0.3, 29)}},
    {"PLAT", {1, lin(201, 0, 200)}, {2, log_(101, 0.2, 10)}},
    {"VREV", {1, lin(121, 0, 120)}, {2, log_(101, 0.3, 4.5)}},
    {"VRM", {1, lin(201, 0, 200)}, {2, log_(101, 0.1, 20)}},
    {"GATE", {1, lin(201, 0, 200)}, {2, log_(101, 140, 1000)}},
    {"RVRS", {1, lin(201, 0, 200)}, {2, log_(101, 140, 1000)}},
    {"DLY", {2, lin(3000, 1, 3000)}, {10, lin(101, 0, 100)}},
    {"3TAP", {1, lin(3001, 0, 3000)}, {4, lin(101, 0, 100)}},
    {"4TAP", {1, lin(3000, 1, 3000)}, {3, lin(101, 0, 100)}},
    {"CRS", {1, log_(101, 0.05, 5)}, {2, lin(101, 0, 100)}},
    {"FLNG", {1, log_(101, 0.05, 5)}, {2, lin(101, 0, 100)}},
    {"PHAS", {1, log_(101, 0.05, 5)}, {2, lin(101, 0, 100)}},
    {"FILT", {1, log_(101, 0.05, 20)}, {2, lin(101, 0, 100)}},
    {"ROTA", {1, log_(101, 0.1, 4)}, {2, log_(101, 2, 10)}},
    {"PAN", {1, log_(101, 0.05, 4)}, {4, lin(101, 0, 100)}},
}};

// Rows where the X-Air scale differs from the common one. They are searched first and names not
// listed here use the common row, so an entry must give both knobs even if only one differs.
constexpr std::array<RegraDoEfeito, 5> REGRAS_XAIR{{
    {"PLAT", {1, lin(201, 0, 200)}, {2, log_(101, 0.5, 10)}},
    {"GATE", {1, lin(201, 0, 200)}, {2, lin(861, 140, 1000)}},
    {"RVRS", {1, lin(201, 0, 200)}, {2, lin(861, 140, 1000)}},
    {"3TAP", {1, lin(3000, 1, 3000)}, {4, lin(101, 0, 100)}},
    {"PAN", {1, log_(101, 0.05, 5)}, {4, lin(101, 0, 100)}},
}};

// ---- dispatch helpers ----

// Candidates of one message, finished together.
struct Candidatos {
  std::vector<MudancaNeutra> lista;
  void por(MudancaNeutra m) { lista.push_back(std::move(m)); }
};

// Delivers the candidates in order. With `eco` each one is reported even when its value was
// already known, and the memory is brought up to date; without it, registrar_mudanca drops those
// that change nothing.
void acabar(EstadoDoLacoX32& estado, Candidatos& c, bool eco, std::vector<MudancaNeutra>& mudancas) {
  for (auto& m : c.lista) {
    if (eco) {
      // The memory takes its copy before the change is moved into the output list.
      estado.valores_conhecidos.insert_or_assign(m.caminho, m.valor);
      mudancas.push_back(std::move(m));
    } else {
      registrar_mudanca(estado, std::move(m.caminho), std::move(m.valor), mudancas);
    }
  }
}

// Equality for the memory of known values. Two empty numbers are equal, so a fader resting at
// minus infinity is not reported again. Comparing the alternatives first also keeps the std::get
// below from throwing.
bool mesmo_valor(const ValorDeMudanca& a, const ValorDeMudanca& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<std::optional<double>>(&a)) {
    const auto& y = std::get<std::optional<double>>(b);
    if (!*x || !y) return !*x && !y;
    return **x == *y;  // NaN equals nothing
  }
  return a == b;
}

// Slots 1 to 16 walk the units two by two: slot 5 is unit 3 side A and slot 6 is unit 3 side B.
// Both helpers expect the slot to be range-checked beforehand.
std::uint32_t unidade_da_vaga(std::int32_t v) { return static_cast<std::uint32_t>((v - 1) / 2 + 1); }
char lado_da_vaga(std::int32_t v) { return v % 2 == 1 ? 'A' : 'B'; }

// Copies under the lock so that callers can walk the inserts after it is released. A poisoned lock
// gives an empty map, which callers treat as no inserts.
std::map<std::string, InsertoX32> copiar_insertos(EstadoDoLacoX32& estado) {
  auto g = estado.estado->travar();
  if (!g) return {};
  return (*g)->insertos;
}

struct GeqDaVaga {
  std::uint32_t unidade;
  char lado;
  std::string_view nome;
};
// Tells whether the effect in a slot is a graphic EQ. It reads shared state, so the caller holds
// the lock. A type not yet received, or a code above 60, counts as no graphic EQ.
std::optional<GeqDaVaga> geq_da_vaga(const EstadoX32& e, std::uint32_t unidade, char lado) {
  if (unidade < 1 || unidade > 8) return std::nullopt;
  const auto tipo = e.tipos_de_efeito[unidade - 1];
  if (!tipo || *tipo > 60) return std::nullopt;
  const auto nome = NOMES_DE_EFEITO_X32[*tipo];
  if (!e_geq(nome)) return std::nullopt;
  return GeqDaVaga{unidade, lado, nome};
}

// Queues all 64 parameters of a unit; addresses already waiting are skipped by the queue itself.
void consultas_de_parametros(EstadoDoLacoX32& estado, std::uint32_t unidade) {
  for (std::uint32_t p = 1; p <= 64; ++p) estado.fila_de_consultas.acrescentar(fmt::format("/fx/{}/par/{:02}", unidade, p));
}

// /fx/N/type and /fx/N/par/PP, after the translator has reported the message.
void efeitos(EstadoDoLacoX32& estado, const MensagemOsc& m, Candidatos& c) {
  std::string_view e = m.endereco;
  if (!e.starts_with("/fx/")) return;
  e.remove_prefix(4);
  const auto barra = e.find('/');
  if (barra == std::string_view::npos) return;
  const std::string_view unidade_txt = e.substr(0, barra);
  const std::string_view resto = e.substr(barra + 1);
  const auto unidade = ler_indice(unidade_txt);

  if (resto == "type") {
    const auto* i = inteiro(m);
    if (!unidade || *unidade < 1 || *unidade > 8 || !i) return;
    // A negative code turns into a huge unsigned one, so the tests against 60 also turn it away
    // from the name table.
    const auto codigo = static_cast<std::uint32_t>(*i);
    {
      // The block ends the lock's hold before copiar_insertos takes the same lock below.
      auto g = estado.estado->travar();
      if (!g) return;
      auto& tipo = (*g)->tipos_de_efeito[*unidade - 1];
      const bool mudou = !tipo || *tipo != codigo;
      tipo = codigo;
      // A repeated type stops here. Without this, each refresh of the type would queue 64
      // parameter queries again.
      if (!mudou) return;
    }
    // A graphic EQ has just been loaded, so each bus whose insert uses this unit now has one; its
    // switch is reported from the insert's state, off when that is still unknown.
    if (codigo <= 60 && e_geq(NOMES_DE_EFEITO_X32[codigo])) {
      for (const auto& [chave, ins] : copiar_insertos(estado)) {
        if (!ins.vaga || *ins.vaga < 1 || *ins.vaga > 16 || unidade_da_vaga(*ins.vaga) != *unidade) continue;
        c.por(MudancaNeutra{chave + "/geq/ligado", ins.ligado.value_or(false)});
      }
    }
    consultas_de_parametros(estado, *unidade);
    return;
  }

  if (!resto.starts_with("par/")) return;
  const auto parametro = ler_indice(resto.substr(4));
  // Stays empty until the unit's type is known. A parameter that arrives earlier is dropped
  // because its scale depends on the type, and it is asked for again once the type comes in.
  std::optional<std::uint32_t> tipo;
  if (unidade && *unidade >= 1 && *unidade <= 8) {
    auto g = estado.estado->travar();
    if (!g) return;
    tipo = (*g)->tipos_de_efeito[*unidade - 1];
  }
  const auto* f = real(m);
  if (!tipo || *tipo > 60 || !f || !parametro) return;
  const std::string_view nome = NOMES_DE_EFEITO_X32[*tipo];
  if (e_geq(nome)) {
    for (const auto& [chave, ins] : copiar_insertos(estado)) {
      if (!ins.vaga || *ins.vaga < 1 || *ins.vaga > 16 || unidade_da_vaga(*ins.vaga) != *unidade) continue;
      // A band is reported under the bus, not the unit. With a GEQ2 in unit 3 and a bus on slot 6
      // (side B), parameter 40 becomes band 8 of that bus.
      if (auto b = banda_geq(nome, lado_da_vaga(*ins.vaga), *parametro))
        c.por(numero(fmt::format("{}/geq/banda/{}/ganho", chave, *b), decodificar_escala(ESCALA_GEQ, *f)));
    }
  }
  // Graphic EQs have no knob rule, so for them this finds nothing. For other effects only the two
  // parameters named in the rule become knobs.
  if (auto k = knob_do_parametro(estado.linha_xair != nullptr, nome, *parametro)) {
    const double v = decodificar_escala(k->escala, *f);
    c.por(numero(fmt::format("fx/{}/efeito/a/{}", *unidade, k->knob), v));
    // The first knob of a delay is its time, so the same value is also reported as the tap.
    if (k->knob == "a" && e_atraso(nome)) c.por(numero(fmt::format("fx/{}/efeito/tap", *unidade), v));
  }
}

// Bus inserts: answers nothing when the address is no insert switch or slot.
std::optional<bool> insertos(EstadoDoLacoX32& estado, const MensagemOsc& m, Candidatos& c) {
  const std::string_view e = m.endereco;
  std::string chave;
  std::string_view folha;
  if (e.starts_with("/main/st/insert/")) {
    chave = "master/1";
    folha = e.substr(16);
  } else if (auto x = depois_de(e, "/bus/"); x && x->n >= 1 && x->n <= 16 && x->resto.starts_with("insert/")) {
    chave = fmt::format("aux/{}", x->n);
    folha = x->resto.substr(7);
  } else {
    return std::nullopt;
  }
  // Other insert parameters give nothing here, so they go on to the later cases; from here on the
  // message counts as an insert and the answer is true or false.
  if (folha != "on" && folha != "sel") return std::nullopt;
  const auto* i = inteiro(m);
  if (!i) return false;
  if (auto t = leitura_pela_tabela_x32(m)) c.por(std::move(*t));

  std::optional<std::int32_t> v;
  std::optional<std::int32_t> antiga;
  std::optional<bool> ligado;
  std::optional<GeqDaVaga> geq;
  {
    auto g = estado.estado->travar();
    if (!g) {
      // With the lock poisoned the slot cannot be remembered, so the table's candidate is
      // withdrawn as well and nothing is reported.
      c.lista.clear();
      return false;
    }
    // Creates the entry on first sight. Switch and slot arrive as separate messages in either
    // order, and each fills only its own half.
    auto& ins = (*g)->insertos[chave];
    if (folha == "on") {
      ins.ligado = *i != 0;
      // The slot is not known yet, so the graphic EQ cannot be judged; the later "sel" message
      // reports it with the switch remembered here.
      if (!ins.vaga) return true;
      v = ins.vaga;
    } else {
      antiga = ins.vaga;
      ins.vaga = *i;
      v = *i;
    }
    ligado = ins.ligado;
    // Slots outside 1 to 16 lead to no effect unit, so there is no graphic EQ to look up.
    if (*v < 1 || *v > 16) return true;
    geq = geq_da_vaga(**g, unidade_da_vaga(*v), lado_da_vaga(*v));
  }
  if (geq) {
    c.por(MudancaNeutra{chave + "/geq/ligado", ligado.value_or(false)});
    // The bands are read again only when the slot has changed or is first seen, so a routine
    // refresh does not queue them.
    if (folha == "sel" && (!antiga || *antiga != *i)) {
      for (std::uint32_t k = 1; k <= 31; ++k) {
        // Side B of a GEQ2 has its bands 32 parameters higher: for slot 6 the queries go to unit
        // 3, parameters 33 to 63.
        const std::uint32_t p = geq->nome == "GEQ2" && geq->lado == 'B' ? k + 32 : k;
        estado.fila_de_consultas.acrescentar(fmt::format("/fx/{}/par/{:02}", geq->unidade, p));
      }
    }
  }
  return true;
}

// Renumbers a main output's source for the page: 4 to 19 become 1 to 16, 1 to 3 become 17 to 19,
// and 20 to 76 keep their number. Everything else, negatives included, reads 0.
std::uint32_t codigo_neutro_da_saida(std::int32_t c) {
  if (c >= 1 && c <= 3) return static_cast<std::uint32_t>(c + 16);
  if (c >= 4 && c <= 19) return static_cast<std::uint32_t>(c - 3);
  if (c >= 20 && c <= 76) return static_cast<std::uint32_t>(c);
  return 0;
}

// The strip that feeds a main output, or nothing while its source is unknown or is no bus. The
// output must be 1 to 16, which the caller checks, since it indexes the table directly.
std::optional<std::string> chave_da_fonte_da_saida(EstadoDoLacoX32& estado, std::uint32_t saida) {
  auto g = estado.estado->travar();
  if (!g) return std::nullopt;
  const auto f = (*g)->fontes_das_saidas[saida - 1];
  if (!f) return std::nullopt;
  return fonte_da_saida(*f);
}

struct Grupo {
  std::string faixa;
  std::string_view palavra;
};
// Recognises the DCA and mute group masks of inputs, auxes and effect returns. Returns pair up as
// in the sends, so "/fxrtn/03/grp/dca" belongs to fx/2.
std::optional<Grupo> grupo_do_endereco(std::string_view e) {
  std::string faixa;
  std::string_view resto;
  if (auto x = depois_de(e, "/ch/"); x && x->n >= 1 && x->n <= 32) {
    faixa = fmt::format("entrada/{}", x->n);
    resto = x->resto;
  } else if (auto y = depois_de(e, "/bus/"); y && y->n >= 1 && y->n <= 16) {
    faixa = fmt::format("aux/{}", y->n);
    resto = y->resto;
  } else if (auto z = depois_de(e, "/fxrtn/"); z && z->n >= 1 && z->n <= 7 && z->n % 2 == 1) {
    faixa = fmt::format("fx/{}", (z->n + 1) / 2);
    resto = z->resto;
  } else {
    return std::nullopt;
  }
  if (resto == "grp/dca") return Grupo{std::move(faixa), "dca"};
  if (resto == "grp/mute") return Grupo{std::move(faixa), "mute"};
  return std::nullopt;
}

// Bit 0 is group 1: mask 5 over 4 groups gives groups 1 and 3 on, 2 and 4 off. The off ones are
// listed too, so that leaving a group is reported as well as joining it.
std::vector<MudancaNeutra> expandir_mascara(std::string_view faixa, std::string_view palavra, std::uint32_t quantos,
                                            std::int32_t mascara) {
  std::vector<MudancaNeutra> r;
  for (std::uint32_t i = 1; i <= quantos; ++i)
    r.push_back(MudancaNeutra{fmt::format("{}/membro/{}/{}/ligado", faixa, palavra, i),
                              ((static_cast<std::uint32_t>(mascara) >> (i - 1)) & 1u) != 0});
  return r;
}

// Several channels can be patched to one headamp, so one gain or phantom message may concern more
// than one of them.
std::vector<std::uint32_t> canais_do_preamp(const EstadoDoLacoX32& estado, std::uint32_t preamp) {
  std::vector<std::uint32_t> r;
  for (std::uint32_t c = 1; c <= 32; ++c)
    if (estado.preamp_do_canal[c - 1] && *estado.preamp_do_canal[c - 1] == static_cast<std::int32_t>(preamp))
      r.push_back(c);
  return r;
}

// Headamp numbers as text: 0 is "Local 1", 32 is "AES50 A 1", 80 is "AES50 B 1" and 127 is "AES50
// B 48". A negative number means the channel has no headamp.
std::string fonte_do_preamp(std::int32_t s) {
  if (s >= 0 && s <= 31) return fmt::format("Local {}", s + 1);
  if (s >= 32 && s <= 79) return fmt::format("AES50 A {}", s - 31);
  if (s >= 80 && s <= 127) return fmt::format("AES50 B {}", s - 79);
  return "sem pré (digital)";
}

// Headamp and trim memory; the affected channels, or nothing when the message is not one.
std::optional<std::vector<std::uint32_t>> preamps(EstadoDoLacoX32& estado, const MensagemOsc& m) {
  const std::string_view e = m.endereco;
  if (auto x = depois_de(e, "/-ha/"); x && x->resto == "index") {
    const auto* i = inteiro(m);
    if (!i || x->n > 31) return std::nullopt;
    // The index in this address counts from 0 while channels count from 1, so "/-ha/00/index"
    // concerns channel 1.
    estado.preamp_do_canal[x->n] = *i;
    return std::vector<std::uint32_t>{x->n + 1};
  }
  if (auto h = depois_de(e, "/headamp/"); h && (h->resto == "gain" || h->resto == "phantom")) {
    if (h->n >= 128) return std::nullopt;
    if (h->resto == "gain") {
      const auto* f = real(m);
      if (!f) return std::nullopt;
      // From -12 to +60 dB in half steps; 0.5 gives 24. The value is stored even if no channel
      // uses this headamp yet, so a later patch message can report it at once.
      estado.ganho_do_preamp[h->n] = std::round(2 * (72 * limitado(*f) - 12)) / 2;
    } else {
      const auto* i = inteiro(m);
      if (!i) return std::nullopt;
      estado.phantom_do_preamp[h->n] = *i != 0 ? 1 : 0;
    }
    return canais_do_preamp(estado, h->n);
  }
  if (auto c = depois_de(e, "/ch/"); c && c->resto == "preamp/trim") {
    const auto* f = real(m);
    if (!f || c->n < 1 || c->n > 32) return std::nullopt;
    // From -18 to +18 dB in quarter steps: 0.51 gives 0.36 dB, stored as 0.25.
    estado.trim_do_canal[c->n - 1] = std::round(4 * (36 * limitado(*f) - 18)) / 4;
    return std::vector<std::uint32_t>{c->n};
  }
  return std::nullopt;
}

// Derives gain, phantom and source of each listed channel from the memories, so it gives the same
// result whichever of the messages came last. Values that did not change are not reported. Channel
// numbers must be 1 to 32.
void relatar_preamps(EstadoDoLacoX32& estado, const std::vector<std::uint32_t>& canais,
                     std::vector<MudancaNeutra>& mudancas) {
  for (auto c : canais) {
    const auto s = estado.preamp_do_canal[c - 1];
    if (s) {
      std::optional<double> ganho;
      // Without a headamp the channel's gain is its digital trim; with one it is the headamp's
      // gain. A value not yet received leaves the gain unreported.
      if (*s < 0) ganho = estado.trim_do_canal[c - 1];
      else if (*s < 128) ganho = estado.ganho_do_preamp[static_cast<std::size_t>(*s)];
      if (ganho) registrar_mudanca(estado, fmt::format("entrada/{}/pre/ganho", c), std::optional<double>(*ganho), mudancas);
    }
    std::uint32_t locais = 32;
    if (auto g = estado.estado->travar()) locais = (*g)->preamps_locais;
    if (!s) continue;
    // The value 2 marks phantom as not yet received. Local heads the model does not have are left
    // out: with 16 local ones, head 20 gives no phantom report, while heads from 32 up are remote
    // and do. The range test guards the array index.
    if (*s >= 0 && *s <= 127 && estado.phantom_do_preamp[static_cast<std::size_t>(*s)] != 2 &&
        (*s >= 32 || static_cast<std::uint32_t>(*s) < locais))
      registrar_mudanca(estado, fmt::format("entrada/{}/pre/phantom", c),
                        estado.phantom_do_preamp[static_cast<std::size_t>(*s)] == 1, mudancas);
    registrar_mudanca(estado, fmt::format("entrada/{}/rota/fonte", c), fonte_do_preamp(*s), mudancas);
    // Shares the patch with the writers, which cannot see the thread's own table.
    if (auto g = estado.estado->travar()) (*g)->cabeca_do_canal[c - 1] = *s;
  }
}

}  // namespace

// "/ch/01/eq/2/type" is cut to "/ch/01/eq/2" and then to "/ch/01/eq", so it matches; "/fx/1/type"
// is cut to "/fx" and does not.
bool e_endereco_de_tipo_de_banda(std::string_view e) {
  // The last three segments are "eq", anything, "type".
  if (!e.ends_with("/type")) return false;
  e.remove_suffix(5);
  const auto b = e.rfind('/');
  if (b == std::string_view::npos) return false;
  e = e.substr(0, b);
  return e.ends_with("/eq") || e == "eq";
}

// ---- translator ----

std::optional<double> lei_do_fader_lida(float x) {
  // Only minus infinity becomes the empty value; other results pass as they are.
  const double db = db_do_fader_x32(x);
  if (!std::isfinite(db) && db < 0) return std::nullopt;
  return db;
}

// Even steps from -100 to 100: 0.5 is the centre and 0.263 gives -47.4, reported as -48.
double lei_do_pan(float x) { return 2 * std::round((200 * limitado(x) - 100) / 2); }

std::optional<std::string_view> parametro_da_faixa(std::string_view cauda) {
  if (cauda == "on" || cauda == "mix/on") return "mute"sv;
  if (cauda == "fader" || cauda == "mix/fader") return "fader"sv;
  if (cauda == "mix/pan") return "pan"sv;
  if (cauda == "config/name") return "nome"sv;
  return std::nullopt;
}

// The limits here and in the two below are strip counts; halved they give the sizes of the
// session's pair tables, 16, 8 and 3.
std::optional<std::pair<std::uint32_t, bool>> ler_ligacao_de_canais(const MensagemOsc& m) {
  return ligacao(m, "/config/chlink/", 32);
}
std::optional<std::pair<std::uint32_t, bool>> ler_ligacao_de_buses(const MensagemOsc& m) {
  return ligacao(m, "/config/buslink/", 16);
}
std::optional<std::pair<std::uint32_t, bool>> ler_ligacao_de_matrizes(const MensagemOsc& m) {
  return ligacao(m, "/config/mtxlink/", 6);
}

// The first mapper to answer wins, and the general table comes last so that the specific rules
// take precedence over it. A mapper that knows the address but refuses the value also answers
// nothing, so the message still travels on to the later ones.
std::optional<MudancaNeutra> traduzir_mensagem_x32(const MensagemOsc& m) {
  if (auto r = mapa_ligacoes(m)) return r;
  if (auto r = mapa_cabecalhos(m)) return r;
  if (auto r = mapa_eq_do_canal(m)) return r;
  if (auto r = mapa_dinamica(m)) return r;
  if (auto r = mapa_envios(m)) return r;
  if (auto r = mapa_envios_a_matrizes(m)) return r;
  if (auto r = ler_envio_fx(m)) return r;
  if (auto r = ler_insert_de_efeito(m)) return r;
  if (auto r = mapa_inteiros(m)) return r;
  return leitura_pela_tabela_x32(m);
}

// ---- FX knobs ----

const RegraDoEfeito* regras_do_efeito(bool xair, std::string_view nome) {
  // "PLAT" on an X-Air finds its own row here, while "HALL" falls through to the common rows.
  if (xair)
    for (const auto& r : REGRAS_XAIR)
      if (r.tipo == nome) return &r;
  for (const auto& r : REGRAS_COMUNS)
    if (r.tipo == nome) return &r;
  return nullptr;
}

// For "DLY", parameter 2 is knob "a" and parameter 10 is knob "b"; the rest have no knob.
std::optional<KnobLido> knob_do_parametro(bool xair, std::string_view nome, std::uint32_t parametro) {
  const auto* r = regras_do_efeito(xair, nome);
  if (!r) return std::nullopt;
  if (r->a.parametro == parametro) return KnobLido{"a", r->a.escala};
  if (r->b.parametro == parametro) return KnobLido{"b", r->b.escala};
  return std::nullopt;
}

bool e_geq(std::string_view nome) { return nome == "GEQ2" || nome == "GEQ"; }
bool e_atraso(std::string_view nome) { return nome == "3TAP" || nome == "4TAP" || nome == "DLY"; }

// Maps a parameter to bands 1 to 31. On side B of a GEQ2, 33 is band 1 and 63 is band 31; 32 and
// 64 fall outside both sides and give nothing. A plain GEQ ignores the side.
std::optional<std::uint32_t> banda_geq(std::string_view nome, char lado, std::uint32_t parametro) {
  std::uint32_t banda;
  if (nome == "GEQ" || (nome == "GEQ2" && lado == 'A')) {
    banda = parametro;
  } else if (nome == "GEQ2" && lado == 'B') {
    if (parametro < 33) return std::nullopt;
    banda = parametro - 32;
  } else {
    return std::nullopt;
  }
  if (banda < 1 || banda > 31) return std::nullopt;
  return banda;
}

// ---- dispatch ----

void registrar_mudanca(EstadoDoLacoX32& estado, std::string caminho, ValorDeMudanca valor,
                       std::vector<MudancaNeutra>& mudancas) {
  // A path seen for the first time is reported whatever its value. The memory is written before
  // the path and value are moved into the list.
  auto it = estado.valores_conhecidos.find(caminho);
  if (it != estado.valores_conhecidos.end()) {
    if (mesmo_valor(it->second, valor)) return;
    it->second = valor;
  } else {
    estado.valores_conhecidos.emplace(caminho, valor);
  }
  mudancas.push_back(MudancaNeutra{std::move(caminho), std::move(valor)});
}

// Works on the console's own codes, not on those made by codigo_neutro_da_saida: 7 is aux/4 and 20
// is matriz/1. Code 3 and direct sources have no strip here and give nothing.
std::optional<std::string> fonte_da_saida(std::uint32_t codigo) {
  if (codigo == 1 || codigo == 2) return std::string("master/1");
  if (codigo >= 4 && codigo <= 19) return fmt::format("aux/{}", codigo - 3);
  if (codigo >= 20 && codigo <= 25) return fmt::format("matriz/{}", codigo - 19);
  return std::nullopt;
}

// Reads the shared state without locking, so the caller holds the lock. An unknown source or an
// output outside 1 to 16 answers false.
bool saida_tem_fonte(const EstadoX32& estado, std::uint32_t saida, std::string_view chave) {
  if (saida < 1 || saida > 16) return false;
  const auto f = estado.fontes_das_saidas[saida - 1];
  if (!f) return false;
  const auto k = fonte_da_saida(*f);
  return k && *k == chave;
}

// True means the message was recognised, even when it changed or reported nothing. `eco` forces
// reports of unchanged values in the cases that end in acabar; headamps and trims do not look at
// it.
bool receber_osc_x32(EstadoDoLacoX32& estado, const MensagemOsc& m, bool eco, std::vector<MudancaNeutra>& mudancas) {
  const std::string_view e = m.endereco;
  const auto* i = inteiro(m);

  // 0. EQ band type memory, whatever follows.
  if (i && e_endereco_de_tipo_de_banda(e)) {
    // A band that leaves code 3 is erased, so the set mirrors the console's latest word. There is
    // no return: the same message still goes on to be reported.
    if (*i == 3) estado.bandas_veq.insert(m.endereco);
    else estado.bandas_veq.erase(m.endereco);
  }

  // 1. Main output source.
  if (auto x = depois_de(e, "/outputs/main/"); x && x->resto == "src" && i) {
    if (x->n < 1 || x->n > 16) return false;
    // The memory keeps the console's code, which fonte_da_saida expects, while the page gets the
    // renumbered one.
    if (auto g = estado.estado->travar()) (*g)->fontes_das_saidas[x->n - 1] = static_cast<std::uint32_t>(*i);
    Candidatos c;
    c.por(numero(fmt::format("rota/saida/{}/fonte", x->n), codigo_neutro_da_saida(*i)));
    acabar(estado, c, eco, mudancas);
    // Phase and delay belong to the output but are shown under the bus feeding it. After a source
    // message they are asked for again, so that the bus now feeding the output receives them.
    if (!eco)
      for (std::string_view folha : {"invert", "delay/on", "delay/time"})
        estado.fila_de_consultas.acrescentar(fmt::format("/outputs/main/{:02}/{}", x->n, folha));
    return true;
  }

  // 2. Bus inserts.
  {
    Candidatos c;
    // Runs before the translator because a bus insert needs its state updated as well; insertos
    // consults the same table itself, so the plain value is not lost.
    if (auto r = insertos(estado, m, c)) {
      acabar(estado, c, eco, mudancas);
      return *r;
    }
  }

  // 3. Phase and delay of a main output, reported under the bus that feeds it.
  if (auto x = depois_de(e, "/outputs/main/"); x && x->n >= 1 && x->n <= 16 &&
                                               (x->resto == "invert" || x->resto == "delay/on" || x->resto == "delay/time")) {
    std::optional<ValorDeMudanca> v;
    std::string_view parametro;
    if (x->resto == "invert") {
      parametro = "pre/fase";
      if (i) v = ValorDeMudanca{*i != 0};
    } else if (x->resto == "delay/on") {
      parametro = "delay/ligado";
      if (i) v = ValorDeMudanca{*i != 0};
    } else {
      parametro = "delay/ms";
      if (const auto* f = real(m)) v = ValorDeMudanca{std::optional<double>(decodificar_escala(ESCALA_ATRASO_DE_SAIDA, *f))};
    }
    if (!v) return false;
    auto chave = chave_da_fonte_da_saida(estado, x->n);
    // The message is valid but no known strip feeds this output, so the value is let go; the
    // source message queries it again.
    if (!chave) return true;
    Candidatos c;
    c.por(MudancaNeutra{fmt::format("{}/{}", *chave, parametro), std::move(*v)});
    acabar(estado, c, eco, mudancas);
    return true;
  }

  // 4. No current scene.
  if (e == "/-show/prepos/current" && i && *i < 0) {
    Candidatos c;
    c.por(numero("sistema/cenaAtual", -1));
    acabar(estado, c, eco, mudancas);
    return true;
  }

  // 5. The translator, then FX units.
  if (auto t = traduzir_mensagem_x32(m)) {
    Candidatos c;
    c.por(std::move(*t));
    // Effects add to what the translator found, so they are reached only when it recognised the
    // message, and the plain value precedes the derived ones in the list.
    efeitos(estado, m, c);
    acabar(estado, c, eco, mudancas);
    return true;
  }

  // 6. Group membership.
  if (auto g = grupo_do_endereco(e)) {
    if (i) {
      // The whole mask is kept by address for the writers, including bits above the number of
      // groups reported here.
      if (auto l = estado.estado->travar()) (*l)->mascaras_de_grupo.insert_or_assign(m.endereco, *i);
      Candidatos c;
      const std::uint32_t quantos = g->palavra == "dca" ? 8 : 6;
      // An X-Air has 4 of each kind, so min(8, 4) and min(6, 4) both list 4 groups.
      const std::uint32_t limite = estado.linha_xair ? 4 : quantos;
      for (auto& x : expandir_mascara(g->faixa, g->palavra, std::min(quantos, limite), *i)) c.por(std::move(x));
      acabar(estado, c, eco, mudancas);
    }
    return true;
  }

  // 7 and 8. Headamps and trims.
  auto canais = preamps(estado, m);
  if (!canais) return false;
  relatar_preamps(estado, *canais, mudancas);
  return true;
}

}  // namespace qz::mesas
