/*
 * Translates a new value for one neutral path into the key writes or raw commands a Ui console
 * takes. traduzir_ui translates the path itself through traduzir_caminho_ui, which picks a handler
 * by strip kind and group, and then repeats the work for stereo-linked partners. A result without
 * a value means the change is refused, while an empty list means it is accepted with nothing to
 * send. Handlers check values and keys against the mirrored state, so the result depends on what
 * the console has reported. The delay group also stores times in that state, to be able to switch
 * a delay back on.
 */
#include "mesas/ui/ui_traducao.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "mesas/ui/ui_leis.hpp"

namespace qz::mesas {

namespace {

using Escritas = std::vector<EscritaUi>;
using Faixa = CaminhoDaMesa::ParametroDeFaixa;

const TraducaoUi RECUSADA = std::nullopt;

// Gives nothing for a value that is not a number, for NaN and for infinities.
std::optional<double> finito(const ValorDaMesa& v) {
  const double* n = v.numero();
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return *n;
}

// Unlike finito, lets infinities through to the fader and send level conversions. The pan handlers
// use it too, but their own range test stops infinities.
std::optional<double> nao_nan(const ValorDaMesa& v) {
  const double* n = v.numero();
  if (!n || std::isnan(*n)) return std::nullopt;
  return *n;
}

bool existe(const EstadoUi& e, const std::string& chave) { return e.valores.contains(chave); }

double bit(bool b) { return b ? 1.0 : 0.0; }

// Empty segments are kept, so positions stay true to the path: "a//b" gives three. The views point
// into `caminho`.
std::vector<std::string_view> segmentos_de(std::string_view caminho) {
  std::vector<std::string_view> s;
  std::size_t inicio = 0;
  for (;;) {
    const auto barra = caminho.find('/', inicio);
    if (barra == std::string_view::npos) {
      s.push_back(caminho.substr(inicio));
      return s;
    }
    s.push_back(caminho.substr(inicio, barra - inicio));
    inicio = barra + 1;
  }
}

// ---- system keys ----

double nivel_de_fones(double v) { return v <= -90 ? 0.0 : db_para_fader_ui(std::min(v, 10.0)); }

TraducaoUi alternar_gravador_ui(const EstadoUi& estado, bool quer_gravar, const std::string& chave_de_estado,
                                std::string_view comando) {
  const auto atual = ler_numero_ui(estado, chave_de_estado);
  // The command only flips the recorder, so with an unknown state there is no telling which way it
  // would go.
  if (!atual) return RECUSADA;
  // Already in the wanted state: sending the toggle would do the opposite of what was asked.
  if ((*atual >= 0.5) == quer_gravar) return Escritas{};
  return Escritas{EscritaUi::bruta(std::string(comando), chave_de_estado)};
}

TraducaoUi traduzir_sistema(std::string_view chave, const ValorDaMesa& valor, const EstadoUi& estado) {
  // Handled before the number check below, because this value is text in the form playlist^track.
  if (chave == "playerCarregar") {
    const std::string* t = valor.texto();
    if (!t) return RECUSADA;
    const auto circ = t->find('^');
    if (circ == std::string::npos) return RECUSADA;
    const std::string_view lista = std::string_view(*t).substr(0, circ);
    const std::string_view faixa = std::string_view(*t).substr(circ + 1);
    for (const auto& l : estado.biblioteca) {
      if (l.nome != lista) continue;
      // Only a track the library lists under that playlist goes into the raw command. The first
      // playlist with the name decides; later ones are not looked at.
      if (std::find(l.faixas.begin(), l.faixas.end(), faixa) == l.faixas.end()) return RECUSADA;
      return Escritas{EscritaUi::bruta(fmt::format("MEDIA_SWITCH_TRACK^{}^{}", lista, faixa), "var.currentState")};
    }
    return RECUSADA;
  }
  const auto v = finito(valor);
  if (!v) return RECUSADA;
  // Switches arrive as numbers here; 0.5 and above is on.
  const double b = bit(*v >= 0.5);
  // Refuses a key the mirror does not hold, so nothing is written to a setting the console has not
  // reported.
  auto se_existe = [&](const char* k, double x) -> TraducaoUi {
    if (!existe(estado, k)) return RECUSADA;
    return escrita_numerica_ui(k, x);
  };
  if (chave == "mainDim") return escrita_numerica_ui("m.dim", b);
  if (chave == "automixX") return se_existe("automix.a.on", b);
  if (chave == "automixY") return se_existe("automix.b.on", b);
  if (chave == "automixTempo") {
    // Maps 20 to 4000 onto 0 to 1 along a power curve that gives low values more of the range: 20
    // gives 0, 2010 about 0.797 and 4000 gives 1.
    const double x = std::pow((std::clamp(*v, 20.0, 4000.0) - 20.0) / 3980.0, 0.32768620768751844);
    return se_existe("automix.time", arredondar_casas_ui(x, 7));
  }
  // Solo and headphone levels share one conversion: -90 dB and below closes the fader to 0, and
  // anything above 10 dB is taken as 10.
  if (chave == "soloNivel") return se_existe("settings.solovol", nivel_de_fones(*v));
  if (chave == "fones1Nivel") return se_existe("settings.hpvol.0", nivel_de_fones(*v));
  if (chave == "fones2Nivel") return se_existe("settings.hpvol.1", nivel_de_fones(*v));
  if (chave == "playerComando") {
    static constexpr const char* COMANDOS[] = {"MEDIA_STOP", "MEDIA_PLAY", "MEDIA_PAUSE", "MEDIA_NEXT", "MEDIA_PREV"};
    // The number becomes an array index, so it must be whole and within 0 to 4; 2 picks
    // MEDIA_PAUSE.
    if (*v < 0 || *v > 4 || std::trunc(*v) != *v) return RECUSADA;
    return Escritas{EscritaUi::bruta(COMANDOS[static_cast<int>(*v)], "var.currentState")};
  }
  if (chave == "gravador2Pistas") return alternar_gravador_ui(estado, b == 1, "var.isRecording", "RECTOGGLE");
  if (chave == "gravadorMultipista")
    return alternar_gravador_ui(estado, b == 1, "var.mtk.rec.currentState", "MTK_REC_TOGGLE");
  return RECUSADA;
}

// ---- strip groups ----

TraducaoUi grupo_strip(const std::string& P, const Faixa& p, const ValorDaMesa& valor, const ContagensUi& c) {
  // P is the console key prefix of this strip, and each leaf adds its own suffix to it. Every leaf
  // demands its own value type, so a number sent to mute is refused and not converted.
  const auto& especie = p.origem.especie;
  const std::uint32_t n = p.origem.indice_da_faixa;
  const auto& folha = p.folha;
  const bool* b = valor.booleano();
  if (folha == "fader") {
    const auto v = nao_nan(valor);
    if (!v) return RECUSADA;
    return escrita_fader_ui(P, *v);
  }
  if (folha == "pan") {
    const auto v = nao_nan(valor);
    // Out-of-range pans are refused here, not clamped.
    if (especie == "dca" || !v || !(std::fabs(*v) <= 100)) return RECUSADA;
    return escrita_pan_ui(P, *v);
  }
  if (folha == "mute") {
    if (especie == "master" || !b) return RECUSADA;
    return escrita_numerica_ui(P + ".mute", bit(*b));
  }
  if (folha == "solo") {
    if (especie == "master" || especie == "dca" || !b) return RECUSADA;
    return escrita_numerica_ui(P + ".solo", bit(*b));
  }
  if (folha == "nome") {
    const std::string* t = valor.texto();
    // A line break ends a protocol line and "^" separates its fields, so a name holding one would
    // break the message apart.
    if (especie == "master" || !t || t->find_first_of("\n\r^") != std::string::npos) return RECUSADA;
    return Escritas{EscritaUi::de_texto(P + ".name", *t)};
  }
  if (folha == "link") {
    // Pairs start at an odd number, such as 3 and 4, and only the odd strip accepts the link
    // change.
    if ((especie != "aux" && especie != "entrada") || n % 2 == 0 || !b) return RECUSADA;
    const auto Q = prefixo_ui(especie, n + 1, c);
    if (!Q) return RECUSADA;
    // Linking marks the odd strip 0 and the even one 1, the exact pair parceiro_de_link_ui looks
    // for; -1 on both undoes it. Both writes are needed, since one side alone does not count as
    // linked.
    return Escritas{EscritaUi::numerica(P + ".stereoIndex", *b ? 0.0 : -1.0),
                    EscritaUi::numerica(*Q + ".stereoIndex", *b ? 1.0 : -1.0)};
  }
  return RECUSADA;  // cor, ligado
}

TraducaoUi grupo_pre(const Faixa& p, const ValorDaMesa& valor, const EstadoUi& estado, const std::string& P) {
  if (p.origem.especie != "entrada") return RECUSADA;
  const std::uint32_t n = p.origem.indice_da_faixa;
  const bool* b = valor.booleano();
  if (p.folha == "ganho") {
    const auto v = finito(valor);
    // The preamp key is looked up through the state, not built from P, since gain, phantom and hiz
    // do not sit under the strip's prefix. Polarity below does use P.
    const auto k = chave_de_preamp_ui(estado, n, "gain");
    if (!v || !k) return RECUSADA;
    return escrita_ganho_ui(*k, estado, *v);
  }
  if (p.folha == "phantom" || p.folha == "hiz") {
    const bool phantom = p.folha == "phantom";
    // The input must be one that has the feature, and the key must also be present in the mirror.
    if (!(phantom ? tem_phantom_ui(estado, n) : tem_hiz_ui(estado, n))) return RECUSADA;
    const auto k = chave_de_preamp_ui(estado, n, phantom ? "phantom" : "hiz");
    if (!k || !existe(estado, *k) || !b) return RECUSADA;
    return escrita_numerica_ui(*k, bit(*b));
  }
  if (p.folha == "fase") {
    if (!existe(estado, P + ".invert") || !b) return RECUSADA;
    return escrita_numerica_ui(P + ".invert", bit(*b));
  }
  return RECUSADA;
}

// The console key holds only a time, with 0 meaning off. Switching on and off therefore works by
// remembering the last positive time, in milliseconds, under the same key.
TraducaoUi grupo_delay(const Faixa& p, const ValorDaMesa& valor, EstadoUi& estado, const std::string& P) {
  const auto& especie = p.origem.especie;
  if (especie != "aux" && especie != "entrada") return RECUSADA;
  const std::string chave = P + ".delay";
  if (p.folha == "ms") {
    const auto v = finito(valor);
    if (!v) return RECUSADA;
    // Auxes take up to 500 ms and inputs up to 250; other values are pulled into range, not
    // refused.
    const double ms = std::clamp(*v, 0.0, especie == "aux" ? 500.0 : 250.0);
    // Zero is not remembered, so a later switch-on still finds the last useful time.
    if (ms > 0) estado.atrasos_guardados.insert_or_assign(chave, ms);
    // The key is in seconds: 120 ms is written as 0.12.
    return escrita_numerica_ui(chave, ms / 1000.0);
  }
  if (p.folha == "ligado") {
    const bool* b = valor.booleano();
    if (!b) return RECUSADA;
    if (*b) {
      auto it = estado.atrasos_guardados.find(chave);
      // With no remembered time there is nothing to switch back to, so the request is refused.
      if (it == estado.atrasos_guardados.end() || !(it->second > 0)) return RECUSADA;
      return escrita_numerica_ui(chave, it->second / 1000.0);
    }
    // The time is taken from the mirror before zero is written, which also catches one set on the
    // console itself. A second switch-off reads 0 and leaves the remembered time alone.
    if (const auto atual = ler_numero_ui(estado, chave); atual && *atual > 0)
      estado.atrasos_guardados.insert_or_assign(chave, *atual * 1000.0);
    return escrita_numerica_ui(chave, 0);
  }
  return RECUSADA;
}

TraducaoUi grupos_de_eq(const Faixa& p, const ValorDaMesa& valor, const EstadoUi& estado, const std::string& P) {
  if (!tem_eq_ui(p.origem.especie)) return RECUSADA;
  const bool* b = valor.booleano();
  const auto& g = p.grupo_canonico;
  if (g == "eq") {
    if (p.folha != "ligado" || !b) return RECUSADA;
    // The key is a bypass, so the sense is inverted: on writes 0.
    return escrita_numerica_ui(P + ".eq.bypass", bit(!*b));
  }
  if (g == "eq/hp") {
    if (p.folha == "ligado") {
      if (!b) return RECUSADA;
      // The high-pass has no switch of its own: frequency 0 is off, and switching on starts at 80
      // Hz whatever the frequency was before.
      return escrita_numerica_ui(P + ".eq.hpf.freq", *b ? normalizar_valor_ui(LEI_FREQUENCIA_UI, 80) : 0.0);
    }
    if (p.folha == "freq") {
      const auto v = finito(valor);
      if (!v) return RECUSADA;
      return escrita_numerica_ui(P + ".eq.hpf.freq",
                                 normalizar_valor_ui(LEI_FREQUENCIA_UI, std::clamp(*v, 20.0, 1000.0)));
    }
    if (p.folha == "tipo") {
      const std::string* t = valor.texto();
      if (!e_ui24(estado) || !t) return RECUSADA;
      // Slopes 12, 24 and 36 become 0, 1 and 2; -1 marks any other text, which is refused below.
      const double inclinacao = *t == "12" ? 0 : *t == "24" ? 1 : *t == "36" ? 2 : -1;
      if (inclinacao < 0) return RECUSADA;
      return escrita_numerica_ui(P + ".eq.hpf.slope", inclinacao);
    }
    return RECUSADA;
  }
  if (g == "eq/banda") {
    // A missing band number becomes 0 and fails the range test.
    const std::uint32_t banda = p.numero_da_banda.value_or(0);
    if (banda < 1 || banda > 4) return RECUSADA;
    const std::string base = fmt::format("{}.eq.b{}", P, banda);
    if (p.folha == "tipo") {
      const std::string* t = valor.texto();
      // Bands accept only the bell shape, so asking for it succeeds without a write.
      if (!t || *t != "bell") return RECUSADA;
      return Escritas{};
    }
    const auto v = finito(valor);
    if (!v) return RECUSADA;
    if (p.folha == "ganho") return escrita_numerica_ui(base + ".gain", normalizar_valor_ui(LEI_GANHO_EQ_UI, *v));
    if (p.folha == "freq") return escrita_numerica_ui(base + ".freq", normalizar_valor_ui(LEI_FREQUENCIA_UI, *v));
    if (p.folha == "q") return escrita_numerica_ui(base + ".q", normalizar_valor_ui(LEI_Q_UI, *v));
    return RECUSADA;  // ligado
  }
  return RECUSADA;
}

TraducaoUi grupo_rota(const Faixa& p, const ValorDaMesa& valor, const EstadoUi& estado, const std::string& P) {
  const bool* b = valor.booleano();
  if (p.folha == "rec") {
    // Three conditions in one: the strip kind can be recorded, the console has reported the key,
    // and the value is a boolean.
    if (!grava_multipista_ui(p.origem.especie, p.origem.indice_da_faixa) || !existe(estado, P + ".mtkrec") || !b)
      return RECUSADA;
    return escrita_numerica_ui(P + ".mtkrec", bit(*b));
  }
  if (p.folha == "matriz") {
    // Only an aux on the ui24 can act as a matrix, and its key must be in the mirror.
    if (p.origem.especie != "aux" || !e_ui24(estado) || !existe(estado, P + ".matrix") || !b) return RECUSADA;
    return escrita_numerica_ui(P + ".matrix", bit(*b));
  }
  return RECUSADA;  // fonte
}

TraducaoUi grupo_automix(const Faixa& p, const ValorDaMesa& valor, const EstadoUi& estado, const std::string& P) {
  if (p.origem.especie != "entrada") return RECUSADA;
  if (p.folha == "peso") {
    const auto v = finito(valor);
    if (!existe(estado, P + ".amix") || !v) return RECUSADA;
    return escrita_numerica_ui(P + ".amix", normalizar_valor_ui(LEI_AUTOMIX_UI, *v));
  }
  if (p.folha == "grupo") {
    const std::string* t = valor.texto();
    if (!existe(estado, P + ".amixgroup") || !t) return RECUSADA;
    // X and Y are groups 0 and 1. OFF passes false, and the group number given with it is just a
    // filler.
    if (*t == "X") return escrita_amixgroup_ui(P, true, 0);
    if (*t == "Y") return escrita_amixgroup_ui(P, true, 1);
    if (*t == "OFF") return escrita_amixgroup_ui(P, false, 0);
    return RECUSADA;
  }
  return RECUSADA;
}

}  // namespace

// ---- predicates ----

bool tem_eq_ui(std::string_view e) { return e == "fx" || e == "sub" || e == "line" || e == "entrada"; }

// All inputs qualify, but of the lines only 1 and 2.
bool grava_multipista_ui(std::string_view e, std::uint32_t n) { return (e == "line" && n >= 1 && n <= 2) || e == "entrada"; }

bool tem_phantom_ui(const EstadoUi& estado, std::uint32_t n) {
  if (!estado.modelo) return false;
  // On the ui24 the answer depends on the hardware input that entrada_hw_ui finds for the strip,
  // which must be below 20. The other models go by the strip number alone.
  if (*estado.modelo == "ui24") {
    const auto hw = entrada_hw_ui(estado, n);
    return hw && *hw < 20;
  }
  if (*estado.modelo == "ui12") return n >= 1 && n <= 8;
  if (*estado.modelo == "ui16") return n >= 1 && n <= 12;
  return false;
}

bool envia_para_fx_ui(std::string_view e) { return e == "sub" || e == "line" || e == "entrada"; }

bool tem_dinamica_ui(std::string_view e) {
  return e == "entrada" || e == "line" || e == "fx" || e == "aux" || e == "sub";
}

std::uint64_t mascara_de_valor_ui(double v) {
  // Written as a negation so that NaN gives 0 too, along with zero and negatives.
  if (!(v > 0)) return 0;
  // Converting a double of 2^64 or more would be undefined, so it is held at the largest mask.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// ---- sends ----

std::vector<EscritaUi> envios_pre_eq_ui(std::uint32_t t, const EstadoUi& estado, const ContagensUi& c) {
  // Covers every input, line, player and fx source of the aux, not just the strip that asked. `t`
  // counts from 1 and must not be 0, since t - 1 would wrap; aux 3 gives keys such as
  // i.0.aux.2.post.
  Escritas r;
  const std::pair<char, std::uint32_t> fontes[] = {{'i', c.entradas}, {'l', c.linhas}, {'p', c.players}, {'f', c.fx}};
  for (const auto& [letra, quantas] : fontes)
    for (std::uint32_t k = 0; k < quantas; ++k)
      for (const char* nome : {"post", "postproc"}) {
        std::string chave = fmt::format("{}.{}.aux.{}.{}", letra, k, t - 1, nome);
        // Unreported keys are left out, so the list can be empty, which still counts as accepted.
        if (existe(estado, chave)) r.push_back(EscritaUi::numerica(std::move(chave), 0));
      }
  return r;
}

TraducaoUi traduzir_envio_ui(const std::string& P, const Faixa& p, const ValorDaMesa& valor, const EstadoUi& estado,
                             const ContagensUi& c) {
  if (!p.faixa_destino) return RECUSADA;
  const auto& alvo = *p.faixa_destino;
  const auto& especie = p.origem.especie;
  const std::uint32_t n = p.origem.indice_da_faixa;
  const std::uint32_t t = alvo.indice_da_faixa;
  const bool* b = valor.booleano();
  const std::string* texto = valor.texto();

  // An input holds one subgroup number, not a switch per sub, so assigning it to one sub takes it
  // out of another.
  if (alvo.especie == "sub") {
    if (especie != "entrada" || p.folha != "ligado" || t < 1 || t > c.subs || !b) return RECUSADA;
    const auto atual = ler_numero_ui(estado, P + ".subgroup");
    if (!atual) return RECUSADA;
    // The key counts from 0: sub 3 is stored as 2.
    const bool ja = std::round(*atual) == static_cast<double>(t) - 1;
    if (*b) return ja ? Escritas{} : escrita_numerica_ui(P + ".subgroup", static_cast<double>(t) - 1);
    // Switching off a sub the input is not in must change nothing, or it would drop out of the sub
    // it really belongs to.
    return ja ? escrita_numerica_ui(P + ".subgroup", -1) : Escritas{};
  }
  if (alvo.especie == "matriz") {
    // An aux cannot feed the matrix of its own number.
    if (!(especie == "aux" || especie == "sub" || especie == "master") || (especie == "aux" && t == n)) return RECUSADA;
    if (!e_ui24(estado) || t < 1 || t > c.auxes) return RECUSADA;
    std::string nome;
    double x = 0;
    // Each leaf is tied to its value type, so a known leaf with the wrong type falls to the
    // refusal at the end. The mute key is inverted: on writes 0.
    if (p.folha == "ligado" && b) {
      nome = "mute";
      x = bit(!*b);
    } else if (p.folha == "nivel" && nao_nan(valor)) {
      nome = "value";
      x = db_para_fader_ui(*valor.numero());
    } else if (p.folha == "ponto" && texto && (*texto == "pre" || *texto == "post")) {
      nome = "postproc";
      x = bit(*texto == "post");
    } else {
      return RECUSADA;
    }
    std::string chave = fmt::format("{}.mtx.{}.{}", P, t - 1, nome);
    if (!existe(estado, chave)) return RECUSADA;
    return escrita_numerica_ui(std::move(chave), x);
  }

  const bool para_aux = alvo.especie == "aux";
  if (para_aux) {
    if (!envia_para_aux_ui(especie) || t < 1 || t > c.auxes) return RECUSADA;
  } else if (alvo.especie == "fx") {
    if (!envia_para_fx_ui(especie) || t < 1 || t > c.fx) return RECUSADA;
  } else {
    return RECUSADA;
  }
  // Paths count targets from 1 and keys from 0: with P "i.0" and aux 3, S is i.0.aux.2.
  const std::string S = fmt::format("{}.{}.{}", P, para_aux ? "aux" : "fx", t - 1);
  if (p.folha == "ligado") {
    if (!b) return RECUSADA;
    return escrita_numerica_ui(S + ".mute", bit(!*b));
  }
  if (p.folha == "nivel") {
    const auto v = nao_nan(valor);
    if (!v) return RECUSADA;
    return escrita_numerica_ui(S + ".value", db_para_fader_ui(*v));
  }
  if (p.folha == "pan") {
    const auto v = nao_nan(valor);
    // Effect sends have no pan, so only aux targets pass.
    if (!para_aux || !v || !(std::fabs(*v) <= 100)) return RECUSADA;
    // Moves -100..100 onto 0..1: -100 gives 0, the centre 0.5 and 50 gives 0.75.
    return escrita_numerica_ui(S + ".pan", arredondar_casas_ui(std::clamp(*v, -100.0, 100.0) / 200.0 + 0.5, 6));
  }
  if (p.folha == "ponto") {
    if (!texto) return RECUSADA;
    // Effect sends know only pre and post; "pre-eq" is refused for them.
    if (!para_aux) {
      if ((*texto != "pre" && *texto != "post") || !existe(estado, S + ".post")) return RECUSADA;
      return escrita_numerica_ui(S + ".post", bit(*texto == "post"));
    }
    if (*texto == "post") return escrita_numerica_ui(S + ".post", 1);
    if (*texto == "pre") {
      // Plain "pre" clears post but sets postproc where it exists. That second key is the
      // difference from "pre-eq", which clears both.
      Escritas r = escrita_numerica_ui(S + ".post", 0);
      if (existe(estado, S + ".postproc")) r.push_back(EscritaUi::numerica(S + ".postproc", 1));
      return r;
    }
    if (*texto == "pre-eq") return envios_pre_eq_ui(t, estado, c);
    return RECUSADA;
  }
  return RECUSADA;
}

// ---- one path ----

TraducaoUi traduzir_caminho_ui(std::string_view caminho, const ValorDaMesa& valor, EstadoUi& estado) {
  // Strip counts and key prefixes depend on the model, so nothing is translated until it is known.
  if (!estado.modelo) return RECUSADA;
  const auto contagens = contagens_do_modelo_ui(*estado.modelo);
  if (!contagens) return RECUSADA;
  const auto analisado = analisar_caminho(caminho);
  if (!analisado) return RECUSADA;
  if (const auto* s = analisado->como<CaminhoDaMesa::Sistema>()) return traduzir_sistema(s->chave_do_sistema, valor, estado);
  const auto* p = analisado->como<Faixa>();
  if (!p) return RECUSADA;  // actions, raw keys, scenes and routes
  const auto& especie = p->origem.especie;
  const std::uint32_t n = p->origem.indice_da_faixa;

  // Only the master delay has sides; the side is appended to the key, and the time is clamped to
  // 500 ms and written in seconds.
  if (p->origem.lado) {
    const auto v = finito(valor);
    if (especie != "master" || p->grupo_canonico != "delay" || p->folha != "ms" || !v) return RECUSADA;
    return escrita_numerica_ui("m.delay" + *p->origem.lado, std::clamp(*v, 0.0, 500.0) / 1000.0);
  }
  if (especie == "fx")
    if (auto r = traduzir_efeito_ui(*p, valor, estado)) return *r;
  if (especie == "mute") {
    const bool* b = valor.booleano();
    if (n < 1 || n > 6 || p->grupo_canonico != "strip" || p->folha != "mute" || !b) return RECUSADA;
    // All six mute groups share one number, so the current mask is needed: without it, writing one
    // bit would wipe out the others.
    const auto atual = ler_numero_ui(estado, "mgmask");
    if (!atual) return RECUSADA;
    std::uint64_t mascara = mascara_de_valor_ui(*atual);
    // Group 3 is bit value 4: switching it on turns a mask of 1 into 5, and off turns 5 back into
    // 1.
    const std::uint64_t um = std::uint64_t{1} << (n - 1);
    mascara = *b ? (mascara | um) : (mascara & ~um);
    return escrita_numerica_ui("mgmask", static_cast<double>(mascara));
  }
  const auto P = prefixo_ui(especie, n, *contagens);
  if (!P) return RECUSADA;
  // Runs before the groups. When it gives no writes list, the path still gets its chance with the
  // handlers below.
  if (auto r = traduzir_processamento_ui(*P, *p, valor, estado, contagens->vcas)) return r;

  const auto& g = p->grupo_canonico;
  if (g == "strip") return grupo_strip(*P, *p, valor, *contagens);
  if (g == "pre") return grupo_pre(*p, valor, estado, *P);
  if (g == "delay") return grupo_delay(*p, valor, estado, *P);
  if (g == "eq" || g == "eq/hp" || g == "eq/banda") return grupos_de_eq(*p, valor, estado, *P);
  if (g == "rota") return grupo_rota(*p, valor, estado, *P);
  if (g == "automix") return grupo_automix(*p, valor, estado, *P);
  if (g == "envio") return traduzir_envio_ui(*P, *p, valor, estado, *contagens);
  return RECUSADA;
}

// ---- stereo links ----

std::optional<std::uint32_t> parceiro_de_link_ui(std::string_view especie, std::uint32_t n, const EstadoUi& estado) {
  // Only inputs and auxes can be linked; other kinds have no partner.
  if ((especie != "entrada" && especie != "aux") || n < 1) return std::nullopt;
  const auto contagens = contagens_ui(estado);
  if (!contagens) return std::nullopt;
  // Finds the odd member of the pair, so 3 and 4 both give 3.
  const std::uint32_t o = n % 2 == 1 ? n : n - 1;
  const auto a = prefixo_ui(especie, o, *contagens);
  const auto b = prefixo_ui(especie, o + 1, *contagens);
  if (!a || !b) return std::nullopt;
  const auto ia = ler_numero_ui(estado, *a + ".stereoIndex");
  const auto ib = ler_numero_ui(estado, *b + ".stereoIndex");
  // Both sides must agree, 0 on the odd strip and 1 on the even. A missing key or a half-made link
  // counts as not linked.
  if (!ia || !ib || *ia != 0 || *ib != 1) return std::nullopt;
  return n % 2 == 1 ? n + 1 : n - 1;
}

std::string reescrever_caminho_ui(const std::vector<std::string_view>& segmentos, std::optional<std::uint32_t> novo_n,
                                  std::optional<std::uint32_t> novo_t) {
  // Counting from 0, position 1 holds the strip's own number and position 4 the send target's.
  // Given 4 and 6, "a/3/b/c/5/d" becomes "a/4/b/c/6/d"; a number not given stays as it was.
  std::string r;
  for (std::size_t i = 0; i < segmentos.size(); ++i) {
    if (i > 0) r += '/';
    if (i == 1 && novo_n) r += std::to_string(*novo_n);
    else if (i == 4 && novo_t) r += std::to_string(*novo_t);
    else r += segmentos[i];
  }
  return r;
}

TraducaoUi traduzir_ui(std::string_view caminho, const ValorDaMesa& valor, EstadoUi& estado) {
  TraducaoUi r = traduzir_caminho_ui(caminho, valor, estado);
  // A refused path ends here, so partners are not changed when the strip that was asked for is
  // not.
  if (!r) return r;
  const auto analisado = analisar_caminho(caminho);
  const auto* p = analisado ? analisado->como<Faixa>() : nullptr;
  if (!p || p->origem.lado) return r;
  const auto segmentos = segmentos_de(caminho);
  const auto& g = p->grupo_canonico;
  const auto& folha = p->folha;
  // Routing and preamp settings belong to one strip, and a link does not spread them.
  if (g == "rota" || g == "pre") return r;

  std::optional<std::uint32_t> proprio;
  // These leaves also stay with the strip: copying a pan or a name would overwrite the partner's
  // own, and link already writes both sides.
  const bool so_deste = (g == "strip" && (folha == "cor" || folha == "pan" || folha == "nome" || folha == "link")) ||
                        (g == "envio" && folha == "pan");
  if (!so_deste) proprio = parceiro_de_link_ui(p->origem.especie, p->origem.indice_da_faixa, estado);
  std::optional<std::uint32_t> do_alvo;
  // A matrix is addressed by aux number, so its partner is looked up among the aux pairs too.
  if (g == "envio" && p->faixa_destino && !p->faixa_destino->lado &&
      (p->faixa_destino->especie == "aux" || p->faixa_destino->especie == "matriz") && segmentos.size() >= 5)
    do_alvo = parceiro_de_link_ui("aux", p->faixa_destino->indice_da_faixa, estado);

  std::vector<std::string> extras;
  // With inputs 3 and 4 linked and auxes 5 and 6 linked, a send from 3 to 5 is repeated as 4 to 5,
  // 3 to 6 and 4 to 6.
  if (proprio) extras.push_back(reescrever_caminho_ui(segmentos, proprio, std::nullopt));
  if (do_alvo) extras.push_back(reescrever_caminho_ui(segmentos, std::nullopt, do_alvo));
  if (proprio && do_alvo) extras.push_back(reescrever_caminho_ui(segmentos, proprio, do_alvo));
  // A refused repeat is left out without undoing the rest. With auxes 1 and 2 linked, aux 1 to
  // matrix 2 drops 2 to 2 and 1 to 1, which feed themselves, and can still add 2 to 1.
  for (const auto& extra : extras)
    if (auto e = traduzir_caminho_ui(extra, valor, estado)) r->insert(r->end(), e->begin(), e->end());
  return r;
}

}  // namespace qz::mesas
