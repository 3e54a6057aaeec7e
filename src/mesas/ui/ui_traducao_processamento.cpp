// Processing and effect engines of the Ui translator: gate, compressor, de-esser, input
// low-pass filter, graphic EQ, group memberships, and the four effect engines.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "mesas/ui/ui_leis.hpp"
#include "mesas/ui/ui_traducao.hpp"

namespace qz::mesas {

namespace {

using Escritas = std::vector<EscritaUi>;
using Faixa = CaminhoDaMesa::ParametroDeFaixa;

// Text, booleans, infinities and NaN all come back empty, so the clamps, logarithms and divisions
// behind this check only ever see finite numbers.
std::optional<double> finito(const ValorDaMesa& v) {
  const double* n = v.numero();
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return *n;
}

double bit(bool b) { return b ? 1.0 : 0.0; }

// The compressor's and de-esser's ratio: 0 for "inf" and from 40 up, else 1 / max(v, 1).
std::optional<double> valor_da_razao(const ValorDaMesa& valor) {
  // "inf" is the one text accepted; any other text is refused here and never reaches the numeric
  // branch.
  if (const std::string* t = valor.texto()) {
    if (*t == "inf") return 0.0;
    return std::nullopt;
  }
  const auto v = finito(valor);
  if (!v) return std::nullopt;
  if (*v >= 40) return 0.0;
  // A ratio of 4 gives 0.25. Values below 1 are raised to 1 and give 1, which also keeps zero and
  // negative input away from the division.
  return arredondar_casas_ui(1.0 / std::max(*v, 1.0), 7);
}

// The master counts as a strip with gate and compressor here, on top of the kinds that
// tem_dinamica_ui accepts.
bool dinamica(std::string_view especie) { return tem_dinamica_ui(especie) || especie == "master"; }

// The on/off switch and the range are handled before the finite check, because the range accepts
// an infinite value; the remaining settings share that check and differ only in key and scale.
TraducaoUi gate(const std::string& P, const Faixa& p, const ValorDaMesa& valor, const EstadoUi& estado) {
  const std::string G = P + ".gate";
  if (p.folha == "ligado") {
    const bool* b = valor.booleano();
    if (!b) return std::nullopt;
    // The path says "on" while the key says "bypassed", so the boolean is inverted: true writes 0.
    Escritas r = escrita_numerica_ui(G + ".bypass", bit(!*b));
    // The gate works only while enabled as well: switching it on through the bypass alone
    // would leave a disabled gate off.
    if (*b && estado.valores.contains(G + ".enabled"))
      if (const auto habilitado = ler_numero_ui(estado, G + ".enabled"); !(habilitado && *habilitado >= 0.5))
        r.push_back(EscritaUi::numerica(G + ".enabled", 1));
    return r;
  }
  if (p.folha == "faixa") {
    const double* n = valor.numero();
    if (!n) return std::nullopt;
    // The sign is ignored and the scale runs backwards: 0 dB gives 1, 30 or -30 gives 0.5, and 60
    // or more gives 0. Infinity and NaN also give 0, the deepest range.
    const double x = std::isfinite(*n) ? arredondar_casas_ui(1.0 - std::min(std::fabs(*n), 60.0) / 60.0, 7) : 0.0;
    return escrita_numerica_ui(G + ".depth", x);
  }
  const auto v = finito(valor);
  if (!v) return std::nullopt;
  if (p.folha == "limiar") return escrita_numerica_ui(G + ".thresh", normalizar_valor_ui(LEI_LIMIAR_UI, *v));
  if (p.folha == "ataque") return escrita_numerica_ui(G + ".attack", normalizar_tempo_ui(1, 400, *v));
  if (p.folha == "retencao") return escrita_numerica_ui(G + ".hold", normalizar_tempo_ui(1, 2000, *v));
  if (p.folha == "liberacao") return escrita_numerica_ui(G + ".release", normalizar_tempo_ui(5, 400, *v));
  return std::nullopt;  // filtro, filtrohz, fonte, modo
}

// The name and the value are worked out first and the keys chosen last, since the master stores
// its settings per side while other strips have a single set. The bypass is the exception: it is
// one key under the strip's own prefix for every kind.
TraducaoUi compressor(const std::string& P, const Faixa& p, const ValorDaMesa& valor, const EstadoUi& estado) {
  if (p.folha == "ligado") {
    const bool* b = valor.booleano();
    if (!b) return std::nullopt;
    return escrita_numerica_ui(P + ".dyn.bypass", bit(!*b));
  }
  std::string nome;
  std::optional<double> x;
  if (p.folha == "razao") {
    nome = "ratio";
    x = valor_da_razao(valor);
  } else if (const auto v = finito(valor)) {
    struct Linha {
      std::string_view folha;
      const char* nome;
      double x;
    };
    // Every row is computed before the folder name is compared, so each expression must be
    // harmless for a value meant for another row. The soft knee is a switch: any value above 0
    // writes 1.
    const Linha linhas[] = {
        {"limiar", "threshold", normalizar_valor_ui(LEI_LIMIAR_UI, *v)},
        {"ataque", "attack", normalizar_tempo_ui(1, 400, *v)},
        {"liberacao", "release", normalizar_tempo_ui(10, 200, *v)},
        {"ganho", "outgain", normalizar_valor_ui(LEI_GANHO_DE_SAIDA_UI, *v)},
        {"joelho", "softknee", bit(*v > 0)},
    };
    for (const auto& l : linhas)
      if (p.folha == l.folha) {
        nome = l.nome;
        x = l.x;
      }
  }
  if (!x) return std::nullopt;  // rms, fonte, auto, mix, or a wrong value
  if (p.origem.especie != "master") return escrita_numerica_ui(fmt::format("{}.dyn.{}", P, nome), *x);
  Escritas r = escrita_numerica_ui("m.dyn.l." + nome, *x);
  const auto ligado = ler_numero_ui(estado, "m.dyn.linked");
  // The right side is left alone only when the mirror holds a link value below 0.5. An unknown
  // link state counts as linked, so both sides get the value.
  if (!(ligado && *ligado < 0.5)) r.push_back(EscritaUi::numerica("m.dyn.r." + nome, *x));
  return r;
}

// The switch is written straight through, not inverted as for the gate and the compressor, because
// the key here is "enabled" and not "bypass".
TraducaoUi deesser(const std::string& P, const Faixa& p, const ValorDaMesa& valor) {
  const std::string D = P + ".deesser";
  if (p.folha == "ligado") {
    const bool* b = valor.booleano();
    if (!b) return std::nullopt;
    return escrita_numerica_ui(D + ".enabled", bit(*b));
  }
  if (p.folha == "razao") {
    const auto x = valor_da_razao(valor);
    if (!x) return std::nullopt;
    return escrita_numerica_ui(D + ".ratio", *x);
  }
  const auto v = finito(valor);
  if (!v) return std::nullopt;
  if (p.folha == "limiar") return escrita_numerica_ui(D + ".threshold", normalizar_valor_ui(LEI_LIMIAR_UI, *v));
  // Logarithmic scale from 2000 to 15000 Hz; the divisor is ln(15000 / 2000). So 2000 gives 0,
  // 15000 gives 1, and about 5477, the geometric middle, gives 0.5.
  if (p.folha == "freq")
    return escrita_numerica_ui(
        D + ".freq", arredondar_casas_ui(std::log(std::clamp(*v, 2000.0, 15000.0) / 2000.0) / 2.0149030205422647, 7));
  return std::nullopt;
}

// Switch and frequency share one key: off is written as the top of the scale, 1.0. Switching on
// writes 12000 Hz, so a frequency set earlier does not come back.
TraducaoUi passa_baixa(const std::string& P, const Faixa& p, const ValorDaMesa& valor) {
  const std::string chave = P + ".eq.lpf.freq";
  if (p.folha == "ligado") {
    const bool* b = valor.booleano();
    if (!b) return std::nullopt;
    return escrita_numerica_ui(chave, *b ? normalizar_valor_ui(LEI_FREQUENCIA_UI, 12000) : 1.0);
  }
  if (p.folha == "freq") {
    const auto v = finito(valor);
    if (!v) return std::nullopt;
    return escrita_numerica_ui(chave, normalizar_valor_ui(LEI_FREQUENCIA_UI, std::clamp(*v, 1000.0, 20000.0)));
  }
  return std::nullopt;
}

TraducaoUi eq_grafico(const std::string& P, const Faixa& p, const ValorDaMesa& valor, const EstadoUi& estado) {
  if (p.grupo_canonico == "geq") {
    const bool* b = valor.booleano();
    if (p.folha != "ligado" || !b) return std::nullopt;
    return escrita_numerica_ui(P + ".eq.bypass", bit(!*b));
  }
  // A path without a band number becomes band 0 and is refused by the range check below.
  const std::uint32_t banda = p.numero_da_banda.value_or(0);
  const auto v = finito(valor);
  if (p.folha != "ganho" || banda < 1 || banda > 31 || !v) return std::nullopt;
  const double w = normalizar_valor_ui(LEI_BANDA_GEQ_UI, *v);
  // Bands count from 1 in the path and from 0 in the keys: band 31 of an aux goes to peak.30.
  if (p.origem.especie == "aux") return escrita_numerica_ui(fmt::format("{}.eq.peak.{}", P, banda - 1), w);
  Escritas r = escrita_numerica_ui(fmt::format("m.eq.peak.l.{}", banda - 1), w);
  const auto ligado = ler_numero_ui(estado, "m.eq.linked");
  // Same rule as the master's compressor: only a known link value below 0.5 keeps the right side
  // out.
  if (!(ligado && *ligado < 0.5)) r.push_back(EscritaUi::numerica(fmt::format("m.eq.peak.r.{}", banda - 1), w));
  return r;
}

// Mute groups are bits of one mask, so a strip can be in several; a DCA is a single number, so
// joining one replaces the previous one. Both need the strip's current value in the mirror and are
// refused without it.
TraducaoUi membro(const std::string& P, const Faixa& p, const ValorDaMesa& valor, const EstadoUi& estado,
                  std::uint32_t vcas) {
  const bool* b = valor.booleano();
  if (p.folha != "ligado" || !b || !p.faixa_destino) return std::nullopt;
  const std::uint32_t g = p.faixa_destino->indice_da_faixa;
  if (p.faixa_destino->especie == "mute") {
    if (g < 1 || g > 6) return std::nullopt;
    const auto atual = ler_numero_ui(estado, P + ".mgmask");
    // Without the current mask, a write would wipe the strip's other mute groups.
    if (!atual) return std::nullopt;
    std::uint64_t mascara = mascara_de_valor_ui(*atual);
    // Group g is bit g - 1. With mask 5 (groups 1 and 3), adding group 2 gives 7 and removing
    // group 1 gives 4.
    const std::uint64_t um = std::uint64_t{1} << (g - 1);
    mascara = *b ? (mascara | um) : (mascara & ~um);
    return escrita_numerica_ui(P + ".mgmask", static_cast<double>(mascara));
  }
  if (p.faixa_destino->especie == "dca") {
    if (g < 1 || g > vcas) return std::nullopt;
    const auto atual = ler_numero_ui(estado, P + ".vca");
    if (!atual) return std::nullopt;
    if (*b) return escrita_numerica_ui(P + ".vca", static_cast<double>(g) - 1);
    // The key holds the DCA number less one, or -1 for none. With 2 stored, leaving DCA 3 writes
    // -1, while leaving DCA 1 falls through to the empty list: accepted, with nothing to send, so
    // the real membership stays.
    if (std::round(*atual) == static_cast<double>(g) - 1) return escrita_numerica_ui(P + ".vca", -1);
    return Escritas{};
  }
  return std::nullopt;
}

// ---- effect engines ----

constexpr const char* TIPOS_DE_EFEITO[] = {"REVERB", "DELAY", "CHORUS", "ROOM"};

// The engine number counts from 1 as in the path, and the type is an index into TIPOS_DE_EFEITO.
// Engines 2 and 3 take one more type on the Ui24; engines 1 and 4 follow the same rule on every
// model.
bool motor_aceita(bool ui24, std::uint32_t motor, int tipo) {
  switch (motor) {
    case 1: return tipo == 0;
    case 2: return ui24 ? (tipo == 0 || tipo == 1) : tipo == 1;
    case 3: return ui24 ? (tipo == 1 || tipo == 2) : tipo == 2;
    case 4: return tipo == 3 || tipo == 1;
  }
  return false;
}

}  // namespace

// Picks the handler by group and strip kind. A group on a kind that lacks it ends in the same
// refusal as an unknown group, so the handlers need not check the kind again.
TraducaoUi traduzir_processamento_ui(const std::string& P, const Faixa& p, const ValorDaMesa& valor,
                                     const EstadoUi& estado, std::uint32_t vcas) {
  const auto& especie = p.origem.especie;
  const auto& g = p.grupo_canonico;
  if (g == "gate" && dinamica(especie)) return gate(P, p, valor, estado);
  if (g == "comp" && dinamica(especie)) return compressor(P, p, valor, estado);
  if (g == "deesser" && especie == "entrada") return deesser(P, p, valor);
  if (g == "eq/lp" && especie == "entrada" && e_ui24(estado)) return passa_baixa(P, p, valor);
  if ((g == "geq" || g == "geq/banda") && (especie == "aux" || especie == "master")) return eq_grafico(P, p, valor, estado);
  if (g == "membro" && (especie == "fx" || especie == "aux" || especie == "line" || especie == "entrada"))
    return membro(P, p, valor, estado, vcas);
  return std::nullopt;
}

std::optional<double> converter_parametro_de_efeito_ui(int tipo, std::string_view letra, double v) {
  if (!std::isfinite(v)) return std::nullopt;
  double x;
  if (letra == "b") {
    // Letter "b" is a percentage whatever the type: 25 gives 0.25.
    x = std::clamp(v, 0.0, 100.0) / 100.0;
  } else if (letra == "a") {
    switch (tipo) {
      // Logarithmic from 0.3 to 8; the divisor is ln(8 / 0.3), so the ends land on 0 and 1.
      case 0: x = std::log(std::clamp(v, 0.3, 8.0) / 0.3) / 3.283414346005772; break;
      // 100 gives 0, 1000 gives 1 and about 316 gives 0.293. The absolute value keeps a tiny
      // negative rounding result out of the square root.
      case 1: x = v <= 0 ? 0.0 : 1.0 - std::sqrt(std::fabs(1.0 - std::log10(std::clamp(v, 100.0, 1000.0) / 100.0))); break;
      // Centred scale: -100 gives 0, 0 gives 0.5, 100 gives 1.
      case 2: x = (std::clamp(v, -100.0, 100.0) + 100.0) / 200.0; break;
      case 3: x = std::log10(std::clamp(v, 100.0, 1000.0) / 100.0); break;
      default: return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  return arredondar_casas_ui(std::clamp(x, 0.0, 1.0), 7);
}

std::optional<TraducaoUi> traduzir_efeito_ui(const Faixa& p, const ValorDaMesa& valor, const EstadoUi& estado) {
  const auto& g = p.grupo_canonico;
  if (g.size() < 6 || !g.starts_with("efeito")) return std::nullopt;
  // Returned as a value, this fills the outer optional with an empty inner one, which means
  // refused. A bare nullopt leaves the outer one empty, which the header defines as "not an effect
  // setting".
  const TraducaoUi recusada = std::nullopt;
  const std::uint32_t n = p.origem.indice_da_faixa;
  if (n < 1 || n > 4) return recusada;
  // Engines are 1 to 4 in the path and 0 to 3 in the keys.
  const std::uint32_t i = n - 1;
  if (g == "efeito") {
    if (p.folha == "tipo") {
      const std::string* t = valor.texto();
      if (!t) return recusada;
      const auto it = std::find_if(std::begin(TIPOS_DE_EFEITO), std::end(TIPOS_DE_EFEITO),
                                   [&](const char* nome) { return *t == nome; });
      if (it == std::end(TIPOS_DE_EFEITO)) return std::nullopt;
      const int tipo = static_cast<int>(it - std::begin(TIPOS_DE_EFEITO));
      if (!motor_aceita(e_ui24(estado), n, tipo)) return recusada;
      // The order matters: the engine is bypassed while its type changes and released afterwards.
      // The last write leaves bypass at 0 whatever it was before.
      return TraducaoUi{Escritas{EscritaUi::numerica(fmt::format("f.{}.bypass", i), 1),
                                 EscritaUi::numerica(fmt::format("f.{}.fxtype", i), tipo),
                                 EscritaUi::numerica(fmt::format("f.{}.bypass", i), 0)}};
    }
    if (p.folha == "tap") {
      const double* v = valor.numero();
      // Written as a negation so that NaN is refused along with zero and negative values.
      if (!v || !(*v > 0)) return recusada;
      // Milliseconds per beat to beats per minute: 500 gives 120. An interval of 100 would give
      // 600 and is held at 400.
      return TraducaoUi{escrita_numerica_ui(fmt::format("f.{}.bpm", i), std::round(std::clamp(60000.0 / *v, 20.0, 400.0)))};
    }
    return recusada;  // insert, nivel, ligado
  }
  if (g == "efeito/a") {
    const double* v = valor.numero();
    if ((p.folha != "a" && p.folha != "b") || !v) return recusada;
    // The unit of letter "a" and the slot of letter "b" depend on the type loaded in the engine,
    // so the type must already be in the mirror.
    const auto atual = ler_numero_ui(estado, fmt::format("f.{}.fxtype", i));
    if (!atual) return std::nullopt;
    const double t = std::round(*atual);
    if (t < 0 || t > 3) return std::nullopt;
    const int tipo = static_cast<int>(t);
    // Letter "a" is slot 1; "b" is slot 3 for a delay and slot 2 for the others. On engine 2
    // running a delay, "b" at 50 writes 0.5 to f.1.par3.
    const int k = p.folha == "a" ? 1 : tipo == 1 ? 3 : 2;
    const auto x = converter_parametro_de_efeito_ui(tipo, p.folha, *v);
    if (!x) return std::nullopt;
    return TraducaoUi{escrita_numerica_ui(fmt::format("f.{}.par{}", i, k), *x)};
  }
  if (g == "efeito/b") {
    if (!p.folha.starts_with("p")) return std::nullopt;
    const std::string_view digitos = std::string_view(p.folha).substr(1);
    // An empty number or a leading plus sign is turned away before parsing, so "p+3" is not
    // another spelling of "p3".
    const auto k = digitos.empty() || digitos[0] == '+' ? std::nullopt : ler_u32_ui(digitos);
    if (!k || *k < 1 || *k > 6) return std::nullopt;
    const auto v = finito(valor);
    if (!v) return recusada;
    // These values are already on the console's 0 to 1 scale, so they are only clamped and
    // rounded, and the engine's type is not consulted.
    return TraducaoUi{escrita_numerica_ui(fmt::format("f.{}.par{}", i, *k), arredondar_casas_ui(std::clamp(*v, 0.0, 1.0), 7))};
  }
  return recusada;
}

}  // namespace qz::mesas
