/*
 * Turns one key of the mirrored console state into neutral changes, reading its value from that
 * mirror, so the mirror must already hold the new value. ler_estado_ui tries whole keys first,
 * then the master, the hardware inputs and the lettered strips, where effects and processing go
 * ahead of plain strip parameters. Unknown, out-of-range or unreadable keys mostly give an empty
 * list, and nothing here writes to the state. Separately, atualizar_biblioteca_ui maintains the
 * player's lists and tracks under a byte limit and returns the names whose tracks must be
 * requested.
 */
#include "mesas/ui/ui_leitor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "mesas/ui/ui_traducao.hpp"

namespace qz::mesas {

namespace {

using Segmentos = std::vector<std::string_view>;

// Splits at every dot, so "i.3.mix" gives "i", "3", "mix". The result has at least one segment,
// even for an empty key, which is why callers may read s[0] unchecked. The segments are views into
// the key, whose text must outlive them.
Segmentos separar_chave(std::string_view chave) {
  Segmentos s;
  std::size_t inicio = 0;
  for (;;) {
    const auto ponto = chave.find('.', inicio);
    if (ponto == std::string_view::npos) {
      s.push_back(chave.substr(inicio));
      return s;
    }
    s.push_back(chave.substr(inicio, ponto - inicio));
    inicio = ponto + 1;
  }
}

void juntar(ListaDeMudancas& r, std::string caminho, ValorDeMudanca valor) {
  r.push_back(MudancaNeutra{std::move(caminho), std::move(valor)});
}

// Removes the negative zero that rounding can produce: -0.3 rounds to -0 and leaves here as 0.
ValorDeMudanca numero(double x) { return std::optional<double>(sem_zero_negativo(x)); }
// Yields the number 1 or 0; other paths in this code carry a real boolean instead, so the two
// forms are not interchangeable.
ValorDeMudanca um_ou_zero(bool b) { return numero(b ? 1.0 : 0.0); }
// Besides bounding the range, this keeps the pow calls below from getting a negative base, which
// with a fractional exponent gives NaN.
double limitado(double v) { return std::clamp(v, 0.0, 1.0); }

// The size test must come first, because this form of std::equal reads as many items from the
// second list as the first one has.
bool iguais(const Segmentos& s, std::initializer_list<std::string_view> l) {
  return s.size() == l.size() && std::equal(s.begin(), s.end(), l.begin());
}

// ---- whole keys ----

// True when the key is one of the whole keys (its changes, possibly none, are in r).
bool chave_inteira(const EstadoUi& e, std::string_view chave, std::optional<double> v, ListaDeMudancas& r) {
  // A position of 0 is minus infinity under the fader law; these levels stop at -90 instead, so
  // the change always carries a finite number.
  auto nivel_de_fones = [&](const char* caminho) {
    if (!v) return;
    juntar(r, caminho, numero(std::max(fader_ui_para_db(*v), -90.0)));
  };
  auto ligado = [&](const char* caminho) {
    if (v) juntar(r, caminho, um_ou_zero(*v >= 0.5));
  };
  // An unreadable number still returns true, which stops the caller from trying the key as a
  // strip.
  if (chave == "mgmask") {
    if (!v) return true;
    const std::uint64_t m = mascara_de_valor_ui(*v);
    // Bit g-1 belongs to group g, and all six groups are sent, set or not. A mask of 5 (binary
    // 101) turns on groups 1 and 3 and turns off 2, 4, 5 and 6.
    for (std::uint32_t g = 1; g <= 6; ++g) juntar(r, fmt::format("mute/{}/strip/mute", g), ((m >> (g - 1)) & 1) != 0);
    return true;
  }
  // The comma runs the helper, which returns nothing, and then yields true whether or not a change
  // was added.
  if (chave == "var.isRecording") return ligado("sistema/gravador2Pistas"), true;
  if (chave == "var.mtk.rec.currentState") return ligado("sistema/gravadorMultipista"), true;
  if (chave == "var.currentState") {
    if (!v) return true;
    const double t = std::trunc(*v);
    // The fraction is dropped first, then 2 becomes 1, 3 becomes 2 and everything else becomes 0.
    juntar(r, "sistema/playerEstado", numero(t == 2 ? 1 : t == 3 ? 2 : 0));
    return true;
  }
  // These values are text, so they are taken from the mirror directly and not from v. A key that
  // is absent still produces a change, with an empty string.
  if (chave == "var.currentTrack" || chave == "var.currentPlaylist") {
    juntar(r, chave == "var.currentTrack" ? "sistema/playerFaixa" : "sistema/playerPlaylist",
           texto_do_estado_ui(e, chave).value_or(std::string()));
    return true;
  }
  if (chave == "settings.solovol") return nivel_de_fones("sistema/soloNivel"), true;
  if (chave == "settings.hpvol.0") return nivel_de_fones("sistema/fones1Nivel"), true;
  if (chave == "settings.hpvol.1") return nivel_de_fones("sistema/fones2Nivel"), true;
  if (chave == "automix.a.on") return ligado("sistema/automixX"), true;
  if (chave == "automix.b.on") return ligado("sistema/automixY"), true;
  if (chave == "automix.time") {
    // The curve runs from 20 at position 0 to 4000 at position 1; a position of 0.5 gives about
    // 500.
    if (v) juntar(r, "sistema/automixTempo", numero(std::round(20.0 + 3980.0 * std::pow(limitado(*v), 3.0517))));
    return true;
  }
  return false;
}

// ---- master ----

ListaDeMudancas mestre(const EstadoUi& e, const Segmentos& s, std::optional<double> v, const ContagensUi& c) {
  ListaDeMudancas r;
  const Segmentos resto(s.begin() + 1, s.end());
  if (resto.empty()) return r;
  // This goes before the check on v because the matrix reader fetches its own number from the
  // mirror.
  if (resto.size() == 3 && resto[0] == "mtx") return ler_envio_matriz_ui("master/1", "m", resto[1], resto[2], e, c.auxes);
  // The master accepts dyn.bypass, dyn.l.X and gate.X only. A two-part dyn key other than bypass,
  // or a side other than "l", falls through and gives nothing.
  if (iguais(resto, {"dyn", "bypass"}) || (resto.size() == 3 && resto[0] == "dyn" && resto[1] == "l") ||
      (resto.size() == 2 && resto[0] == "gate"))
    return ler_dinamica_ui("master/1", "m", resto, v, e);
  if (!v) return r;
  if (iguais(resto, {"mix"})) {
    mudanca_fader_ui(v, r, "master/1");
  } else if (iguais(resto, {"pan"})) {
    juntar(r, "master/1/strip/pan", numero(pan_de_valor_ui(*v)));
  } else if (iguais(resto, {"dim"})) {
    juntar(r, "sistema/mainDim", um_ou_zero(*v >= 0.5));
  } else if (iguais(resto, {"delayL"}) || iguais(resto, {"delayR"})) {
    // The delay is sent per side, so the path has L or R where the other master paths have 1.
    // Negative values count as 0, and 0.0123 becomes 12.3 ms.
    juntar(r, fmt::format("master/{}/delay/ms", resto[0] == "delayL" ? "L" : "R"),
           numero(arredondar_ui(1000.0 * std::max(*v, 0.0))));
  } else if (iguais(resto, {"eq", "bypass"})) {
    // Bypass is the opposite of on, so values below 0.5 mean the section is active.
    juntar(r, "master/1/geq/ligado", *v < 0.5);
  } else if (resto.size() == 4 && resto[0] == "eq" && resto[1] == "peak" && resto[2] == "l") {
    const auto b = ler_u32_ui(resto[3]);
    // Key bands run from 0 to 30 and neutral bands from 1 to 31. The linear law puts position 0.5
    // at 0 dB.
    if (b && *b < 31)
      juntar(r, fmt::format("master/1/geq/banda/{}/ganho", *b + 1), numero(valor_da_lei_ui(LEI_BANDA_GEQ_UI, *v)));
  }
  return r;
}

// ---- strips ----

struct Letra {
  char letra;
  const char* especie;
  std::uint32_t base;  // n = k + 1 + base
};

std::optional<std::uint32_t> limite_da_letra(char letra, const ContagensUi& c) {
  switch (letra) {
    case 'i': return c.entradas;
    case 'l': return c.linhas;
    case 'p': return c.linhas + c.players;
    case 'f': return c.fx;
    case 's': return c.subs;
    case 'a': return c.auxes;
    case 'v': return c.vcas;
  }
  return std::nullopt;
}

// Letters l and p share one kind, so the offset applied in ler_estado_ui is what keeps their strip
// numbers apart.
const char* especie_da_letra(char letra) {
  switch (letra) {
    case 'i': return "entrada";
    case 'l':
    case 'p': return "line";
    case 'f': return "fx";
    case 's': return "sub";
    case 'a': return "aux";
    case 'v': return "dca";
  }
  return nullptr;
}

// The effect-engine rows of f.{k}.{parameter}; false when the parameter has none.
bool efeito(const EstadoUi& e, std::uint32_t k, std::string_view parametro, std::optional<double> v,
            ListaDeMudancas& r) {
  // The position in this table is the fxtype value, and ler_parametros_de_efeito_ui branches on
  // the same numbers. Reordering the table alone would break that match.
  static constexpr const char* TIPOS[] = {"REVERB", "DELAY", "CHORUS", "ROOM"};
  if (parametro == "fxtype") {
    if (!v) return true;
    const double t = std::round(*v);
    // Guards the table index below. An unknown type is still consumed, with no change.
    if (t < 0 || t > 3) return true;
    juntar(r, fmt::format("fx/{}/efeito/tipo", k + 1), std::string(TIPOS[static_cast<int>(t)]));
    // The same raw parameters mean other values under another type, so the derived ones are sent
    // again after the type.
    const auto p = ler_parametros_de_efeito_ui(e, k);
    r.insert(r.end(), p.begin(), p.end());
    return true;
  }
  if (parametro.starts_with("par")) {
    const auto n = ler_u32_ui(parametro.substr(3));
    // A number outside 1 to 6 returns false, and the key goes on to be tried as an ordinary strip
    // parameter.
    if (!n || *n < 1 || *n > 6) return false;
    if (!v) return true;
    // The raw value goes out as it is, followed by the values derived from it for the current
    // type.
    juntar(r, fmt::format("fx/{}/efeito/b/p{}", k + 1, *n), numero(*v));
    const auto p = ler_parametros_de_efeito_ui(e, k);
    r.insert(r.end(), p.begin(), p.end());
    return true;
  }
  if (parametro == "bpm") {
    // Converts beats per minute to milliseconds per beat: 120 gives 500. Zero and negative values
    // add nothing, which also avoids the division by zero.
    if (v && *v > 0) juntar(r, fmt::format("fx/{}/efeito/tap", k + 1), numero(arredondar_ui(60000.0 / *v)));
    return true;
  }
  return false;
}

void envio(ListaDeMudancas& r, const std::string& T, bool para_aux, std::string_view parametro, double v,
           const EstadoUi& e, const std::string& base) {
  if (parametro == "value") {
    juntar(r, T + "/nivel", nivel_de_mudanca_ui(fader_ui_para_db(v)));
  } else if (parametro == "mute") {
    juntar(r, T + "/ligado", v < 0.5);
  } else if (parametro == "pan") {
    // Only sends to an aux have a pan; for an effect send the key is ignored.
    if (para_aux) juntar(r, T + "/pan", numero(pan_de_valor_ui(v)));
  } else if (parametro == "post" || parametro == "postproc") {
    // The tap point of an aux send depends on both post and postproc, so a change in either one
    // rereads the pair from the mirror. An effect send looks at post alone.
    if (para_aux) juntar(r, T + "/ponto", ponto_do_envio_ui(e, base));
    else if (parametro == "post") juntar(r, T + "/ponto", std::string(v < 0.5 ? "pre" : "post"));
  }
}

// Pairs start on an odd number: strips 3 and 4 both report under strip 3, whichever side changed.
// When the second strip of the pair does not exist on this model, nothing is sent.
void ligacao_estereo(ListaDeMudancas& r, const EstadoUi& e, const char* especie, std::uint32_t n, const ContagensUi& c) {
  const std::uint32_t o = n % 2 == 1 ? n : n - 1;
  if (!prefixo_ui(especie, o + 1, c)) return;
  juntar(r, fmt::format("{}/{}/strip/link", especie, o), parceiro_de_link_ui(especie, o, e).has_value());
}

// P is the neutral prefix such as entrada/4 and U the console prefix such as i.3. The number of
// remaining segments picks the branch, and v may be empty because name and src keys are not read
// as numbers.
ListaDeMudancas parametro_de_faixa(const EstadoUi& e, std::string_view chave, const char* especie, std::uint32_t n,
                                   const std::string& P, const std::string& U, const Segmentos& resto,
                                   std::optional<double> v, const ContagensUi& c) {
  ListaDeMudancas r;
  const std::string_view k = especie;
  const bool ui24 = e_ui24(e);
  if (resto.size() == 1) {
    const auto par = resto[0];
    if (par == "mix") mudanca_fader_ui(v, r, P);
    else if (par == "mute") mudanca_mute_ui(v, r, P);
    else if (par == "pan") { if (k != "dca") mudanca_pan_ui(v, r, P); }
    else if (par == "solo") { if (k != "dca") mudanca_solo_ui(v, r, P); }
    else if (par == "name") mudanca_nome_ui(texto_do_estado_ui(e, chave), r, P);
    else if (par == "invert") { if (k == "entrada") mudanca_fase_ui(v, r, P); }
    else if (par == "mtkrec") { if (grava_multipista_ui(k, n)) mudanca_rota_rec_ui(v, r, P); }
    else if (par == "matrix") { if (k == "aux" && ui24) mudanca_matriz_ui(v, r, P); }
    else if (par == "subgroup") { if (k == "entrada") mudancas_sub_ui(c.subs, v, r, P); }
    else if (par == "amix") { if (k == "entrada") mudanca_peso_automix_ui(v, r, P); }
    else if (par == "amixgroup") { if (k == "entrada") mudanca_grupo_automix_ui(v, r, P); }
    else if (par == "gain" || par == "phantom" || par == "hiz") { if (k == "entrada" && !ui24) return ler_preamp_ui(n, par, v, e); }
    else if (par == "src") {
      // A new source puts another hardware input behind the channel, so its gain, phantom and hiz
      // are all read again from the keys of that input. Without this the channel would keep
      // showing the values of the previous input.
      if (k == "entrada" && ui24)
        for (const char* p : {"gain", "phantom", "hiz"})
          if (const auto K = chave_de_preamp_ui(e, n, p)) {
            const auto l = ler_preamp_ui(n, p, ler_numero_ui(e, *K), e);
            r.insert(r.end(), l.begin(), l.end());
          }
    } else if (par == "stereoIndex") {
      if (k == "aux" || k == "entrada") ligacao_estereo(r, e, especie, n, c);
    } else if (par == "delay") {
      if ((k == "aux" || k == "entrada") && v) {
        const double ms = arredondar_ui(1000.0 * std::max(*v, 0.0));
        juntar(r, P + "/delay/ms", numero(ms));
        // The switch follows the rounded time: 0.0004 gives 0.4 ms and on, while 0.0000004 rounds
        // to 0 ms and reads as off.
        juntar(r, P + "/delay/ligado", ms > 0);
      }
    }
    return r;
  }
  if (resto.size() == 2) {
    if (iguais(resto, {"eq", "bypass"}) && tem_eq_ui(k)) mudanca_eq_ligado_ui(v, r, P);
    return r;
  }
  if (resto.size() != 3) return r;
  if (resto[0] == "eq") {
    if (tem_eq_ui(k)) return ler_eq_ui(P, resto[1], resto[2], v, e);
    return r;
  }
  if (resto[0] == "mtx") {
    if (k == "aux" || k == "sub") return ler_envio_matriz_ui(P, U, resto[1], resto[2], e, c.auxes);
    return r;
  }
  const bool para_aux = resto[0] == "aux";
  if (!para_aux && resto[0] != "fx") return r;
  // Strips that cannot feed this kind of destination are dropped here, before the index is read.
  if (para_aux ? !envia_para_aux_ui(k) : !envia_para_fx_ui(k)) return r;
  const auto j = ler_u32_ui(resto[1]);
  // Key indices start at 0, so an index equal to the count is already out of range. Effects are
  // fixed at 4, while auxes depend on the model.
  if (!j || *j >= (para_aux ? c.auxes : 4) || !v) return r;
  const std::string T = fmt::format("{}/envio/{}/{}", P, para_aux ? "aux" : "fx", *j + 1);
  // The last argument names an aux key even for effect sends; envio uses it only when the
  // destination is an aux.
  envio(r, T, para_aux, resto[2], *v, e, fmt::format("{}.aux.{}", U, *j));
  return r;
}

}  // namespace

// Keeps an absent key (nothing) apart from a key that holds empty text.
std::optional<std::string> texto_do_estado_ui(const EstadoUi& estado, std::string_view chave) {
  auto it = estado.valores.find(std::string(chave));
  if (it == estado.valores.end()) return std::nullopt;
  return it->second;
}

ListaDeMudancas ler_estado_ui(const EstadoUi& e, std::string_view chave) {
  ListaDeMudancas r;
  // Without a known model there are no strip counts to check indices against, so nothing is
  // translated.
  if (!e.modelo) return r;
  const auto c = contagens_do_modelo_ui(*e.modelo);
  if (!c) return r;
  // An empty v does not end the work, since some keys carry text or are read again further down.
  const auto v = ler_numero_ui(e, chave);
  // A recognised whole key ends here even when it added no change.
  if (chave_inteira(e, chave, v, r)) return r;
  const Segmentos s = separar_chave(chave);
  if (s[0] == "m") return mestre(e, s, v, *c);
  if (s.size() < 3) return r;
  const auto k = ler_u32_ui(s[1]);
  if (!k) return r;
  if (s[0] == "hw") {
    if (!e_ui24(e) || s.size() != 3) return r;
    // Several channels may share one hardware input, and each gets its own change. If i.4.src
    // names hw.2, a change in hw.2 reaches channel 5 as well as channel 3, which uses it by
    // default.
    for (std::uint32_t canal = 1; canal <= c->entradas; ++canal)
      if (entrada_hw_ui(e, canal) == *k) {
        const auto l = ler_preamp_ui(canal, s[2], v, e);
        r.insert(r.end(), l.begin(), l.end());
      }
    return r;
  }
  if (s[0].size() != 1) return r;
  const char letra = s[0][0];
  // A false result lets the key continue, so f.0.mix is still handled as the fader of an fx strip.
  if (letra == 'f' && *k < 4 && s.size() == 3 && efeito(e, *k, s[2], v, r)) return r;
  const char* especie = especie_da_letra(letra);
  const auto limite = limite_da_letra(letra, *c);
  if (!especie || !limite) return r;
  // The sum is done in 64 bits because an index of 4294967295 plus 1 would wrap to 0 in 32 bits
  // and pass the limit test.
  const std::uint64_t n = std::uint64_t{*k} + 1 + (letra == 'p' ? c->linhas : 0);
  if (n > *limite) return r;
  const auto n32 = static_cast<std::uint32_t>(n);
  const std::string P = fmt::format("{}/{}", especie, n32);
  const std::string U = fmt::format("{}.{}", letra, *k);
  const Segmentos resto(s.begin() + 2, s.end());
  // Processing goes first because an aux's eq.bypass is claimed there as its geq switch. An empty
  // list means the key was not handled or had no usable value, and the strip parameters then get
  // their turn.
  auto proc = ler_processamento_ui(especie, n32, P, U, resto, v, e, *c);
  if (!proc.empty()) return proc;
  return parametro_de_faixa(e, chave, especie, n32, P, U, resto, v, *c);
}

ListaDeMudancas ler_eq_ui(std::string_view P, std::string_view secao, std::string_view parametro,
                          std::optional<double> v, const EstadoUi& e) {
  ListaDeMudancas r;
  if (!v) return r;
  const std::string faixa(P);
  if (secao == "hpf") {
    if (parametro == "freq") {
      // Positions up to 0.0005 mean the filter is off, and then no frequency is sent. Above that
      // the logarithmic law applies: 0.5 gives about 664 Hz.
      juntar(r, faixa + "/eq/hp/ligado", *v > 0.0005);
      if (*v > 0.0005) juntar(r, faixa + "/eq/hp/freq", numero(std::round(valor_da_lei_ui(LEI_FREQUENCIA_UI, *v))));
    } else if (parametro == "slope" && e_ui24(e)) {
      // The slope is sent as text, after rounding: 1.4 becomes 1 and gives "24". Values that round
      // outside 0 to 2 add nothing.
      const double t = std::round(*v);
      if (t == 0 || t == 1 || t == 2) juntar(r, faixa + "/eq/hp/tipo", std::string(t == 0 ? "12" : t == 1 ? "24" : "36"));
    }
    return r;
  }
  if (!secao.starts_with("b")) return r;
  const auto banda = ler_u32_ui(secao.substr(1));
  // These bands are already numbered from 1 in the key, unlike the geq bands, so no 1 is added.
  if (!banda || *banda < 1 || *banda > 4) return r;
  const std::string B = fmt::format("{}/eq/banda/{}", P, *banda);
  if (parametro == "q") juntar(r, B + "/q", numero(valor_da_lei_ui(LEI_Q_UI, *v)));
  else if (parametro == "gain") juntar(r, B + "/ganho", numero(valor_da_lei_ui(LEI_GANHO_EQ_UI, *v)));
  else if (parametro == "freq") juntar(r, B + "/freq", numero(std::round(valor_da_lei_ui(LEI_FREQUENCIA_UI, *v))));
  return r;
}

ListaDeMudancas ler_preamp_ui(std::uint32_t n, std::string_view parametro, std::optional<double> x, const EstadoUi& e) {
  ListaDeMudancas r;
  if (!x) return r;
  if (parametro == "hiz") {
    if (tem_hiz_ui(e, n)) juntar(r, fmt::format("entrada/{}/pre/hiz", n), *x >= 0.5);
  } else if (parametro == "gain") {
    const bool ui24 = e_ui24(e);
    // The gain range depends on the model. Position 0.5 gives 25.5 dB on a Ui24R (-6 to 57) and 5
    // dB on the others (-40 to 50).
    const double baixo = ui24 ? -6.0 : -40.0;
    const double alto = ui24 ? 57.0 : 50.0;
    juntar(r, fmt::format("entrada/{}/pre/ganho", n), numero(arredondar_ui(baixo + limitado(*x) * (alto - baixo))));
  } else if (parametro == "phantom") {
    if (tem_phantom_ui(e, n)) juntar(r, fmt::format("entrada/{}/pre/phantom", n), *x >= 0.5);
  }
  return r;
}

// Takes no value from the caller and reads the number under U itself, so U must be the console
// prefix that matches P. Only a Ui24R has these sends, and limite is the first index that is too
// high.
ListaDeMudancas ler_envio_matriz_ui(std::string_view P, std::string_view U, std::string_view indice,
                                    std::string_view parametro, const EstadoUi& e, std::uint32_t limite) {
  ListaDeMudancas r;
  const auto i = ler_u32_ui(indice);
  if (!i || *i >= limite || !e_ui24(e)) return r;
  const auto x = ler_numero_ui(e, fmt::format("{}.mtx.{}.{}", U, *i, parametro));
  if (!x) return r;
  const std::string T = fmt::format("{}/envio/matriz/{}", P, *i + 1);
  if (parametro == "postproc") juntar(r, T + "/ponto", std::string(*x < 0.5 ? "pre" : "post"));
  else if (parametro == "value") juntar(r, T + "/nivel", nivel_de_mudanca_ui(fader_ui_para_db(*x)));
  else if (parametro == "mute") juntar(r, T + "/ligado", *x < 0.5);
  return r;
}

// Post wins over postproc. With post off, a postproc below 0.5 gives "pre-eq", while an absent
// postproc gives plain "pre".
std::string ponto_do_envio_ui(const EstadoUi& e, std::string_view base) {
  if (const auto post = ler_numero_ui(e, fmt::format("{}.post", base)); post && *post >= 0.5) return "post";
  if (const auto pp = ler_numero_ui(e, fmt::format("{}.postproc", base)); pp && *pp < 0.5) return "pre-eq";
  return "pre";
}

namespace {

// Counts the string object plus its characters, not the capacity it may have reserved. The limit
// checks and the running totals must use this same measure.
std::size_t bytes_do_texto(const std::string& t) { return sizeof(std::string) + t.size(); }
std::size_t bytes_da_lista_vazia(const std::string& nome) { return sizeof(ListaDoPlayerUi) + nome.size(); }
std::size_t bytes_da_lista(const ListaDoPlayerUi& l) {
  std::size_t n = bytes_da_lista_vazia(l.nome);
  for (const auto& f : l.faixas) n += bytes_do_texto(f);
  return n;
}

}  // namespace

std::size_t bytes_da_biblioteca_ui(const std::vector<ListaDoPlayerUi>& biblioteca) {
  std::size_t n = 0;
  for (const auto& l : biblioteca) n += bytes_da_lista(l);
  return n;
}

// A message with list names rebuilds the library and returns the names to request; a message with
// tracks fills one list and returns nothing. A message holding neither would make std::get throw.
std::vector<std::string> atualizar_biblioteca_ui(std::vector<ListaDoPlayerUi>& biblioteca, const MidiaUi& linha) {
  if (const auto* l = std::get_if<MidiaUi::Listas>(&linha.v)) {
    // The new library is built apart because the old one is still searched for tracks. Lists that
    // are not named in the message disappear when it is replaced.
    std::vector<ListaDoPlayerUi> nova;
    std::vector<std::string> pedir;
    std::size_t total = 0;
    for (const auto& nome : l->nomes) {
      auto it = std::find_if(biblioteca.begin(), biblioteca.end(), [&](const auto& x) { return x.nome == nome; });
      const std::size_t vazia = bytes_da_lista_vazia(nome);
      const std::size_t cheia = it == biblioteca.end() ? vazia : bytes_da_lista(*it);
      // The tracks it had, when they fit; else the name alone, and its tracks are asked again.
      if (total + cheia <= BIBLIOTECA_MAXIMA_UI) {
        nova.push_back(ListaDoPlayerUi{nome, it == biblioteca.end() ? std::vector<std::string>{} : it->faixas});
        total += cheia;
      } else if (total + vazia <= BIBLIOTECA_MAXIMA_UI) {
        nova.push_back(ListaDoPlayerUi{nome, {}});
        total += vazia;
      } else {
        // Skips this name only, since a later, shorter one may still fit.
        continue;
      }
      // Lists that kept their old tracks are requested too; those tracks stay in place until the
      // answer replaces them.
      pedir.push_back(nome);
    }
    biblioteca = std::move(nova);
    return pedir;
  }
  const auto& f = std::get<MidiaUi::FaixasDaLista>(linha.v);
  auto it = std::find_if(biblioteca.begin(), biblioteca.end(), [&](const auto& x) { return x.nome == f.nome; });
  std::size_t total = bytes_da_biblioteca_ui(biblioteca);
  if (it != biblioteca.end()) {
    // The old tracks are about to be replaced, so only the cost of the list and its name stays in
    // the total.
    total -= bytes_da_lista(*it) - bytes_da_lista_vazia(it->nome);
  } else {
    // A list not yet known is refused, leaving the library unchanged, when the list count is at
    // its maximum or even its name does not fit.
    if (biblioteca.size() >= MAIS_PLAYLISTS_UI || total + bytes_da_lista_vazia(f.nome) > BIBLIOTECA_MAXIMA_UI) return {};
    total += bytes_da_lista_vazia(f.nome);
  }
  std::vector<std::string> faixas;
  for (const auto& t : f.faixas) {
    // Stopping at the first track that does not fit keeps an unbroken beginning of the list, in
    // its order.
    if (total + bytes_do_texto(t) > BIBLIOTECA_MAXIMA_UI) break;
    total += bytes_do_texto(t);
    faixas.push_back(t);
  }
  // The iterator is still valid here because the library has not been modified since the search.
  if (it != biblioteca.end()) it->faixas = std::move(faixas);
  else biblioteca.push_back(ListaDoPlayerUi{f.nome, std::move(faixas)});
  return {};
}

// ---- processing and effect engines ----

bool tem_membros_ui(std::string_view k) { return k == "entrada" || k == "line" || k == "fx" || k == "aux"; }

ListaDeMudancas ler_dinamica_ui(std::string_view S, std::string_view U, const Segmentos& s, std::optional<double> v,
                                const EstadoUi& e) {
  ListaDeMudancas r;
  if (!v || s.empty()) return r;
  const std::string faixa(S);
  if (s[0] == "dyn") {
    if (iguais(s, {"dyn", "bypass"})) {
      juntar(r, faixa + "/comp/ligado", *v < 0.5);
      return r;
    }
    // Both dyn.X and dyn.l.X lead to the same compressor parameter.
    std::string_view par;
    if (s.size() == 2) par = s[1];
    else if (s.size() == 3 && s[1] == "l") par = s[2];
    else return r;
    // In the time law the second number is a factor, not the end point: release runs from 10 to 10
    // · 200 = 2000, and attack at 0.5 gives 400^0.75, about 89.44. On the linear laws, 0.5 is -42
    // dB of threshold and 12 dB of outgain.
    if (par == "ratio") juntar(r, faixa + "/comp/razao", numero(razao_de_valor_ui(*v)));
    else if (par == "attack") juntar(r, faixa + "/comp/ataque", numero(tempo_de_valor_ui(1, 400, *v)));
    else if (par == "release") juntar(r, faixa + "/comp/liberacao", numero(tempo_de_valor_ui(10, 200, *v)));
    else if (par == "outgain") juntar(r, faixa + "/comp/ganho", numero(valor_da_lei_ui(LEI_GANHO_DE_SAIDA_UI, *v)));
    else if (par == "softknee") juntar(r, faixa + "/comp/joelho", numero(*v >= 0.5 ? 5 : 0));
    else if (par == "threshold") juntar(r, faixa + "/comp/limiar", numero(valor_da_lei_ui(LEI_LIMIAR_UI, *v)));
    return r;
  }
  if (s[0] != "gate" || s.size() != 2) return r;
  const auto par = s[1];
  // Depth runs backwards: position 0 gives 60 dB, 0.25 gives 45 and 1 gives 0.
  const double M = 1.0 - limitado(*v);
  if (par == "depth") juntar(r, faixa + "/gate/faixa", numero(arredondar_ui(60.0 * M)));
  else if (par == "attack") juntar(r, faixa + "/gate/ataque", numero(tempo_de_valor_ui(1, 400, *v)));
  else if (par == "thresh") juntar(r, faixa + "/gate/limiar", numero(valor_da_lei_ui(LEI_LIMIAR_UI, *v)));
  else if (par == "release") juntar(r, faixa + "/gate/liberacao", numero(tempo_de_valor_ui(5, 400, *v)));
  else if (par == "hold") juntar(r, faixa + "/gate/retencao", numero(tempo_de_valor_ui(1, 2000, *v)));
  else if (par == "bypass") {
    // The gate is on only when it is enabled and not bypassed, so each of the two keys combines
    // its new value with the other one from the mirror. A missing key counts as enabled, or as not
    // bypassed, and does not hold the gate off.
    const double E = ler_numero_ui(e, fmt::format("{}.gate.enabled", U)).value_or(1.0);
    juntar(r, faixa + "/gate/ligado", *v < 0.5 && E >= 0.5);
  } else if (par == "enabled") {
    const double B = ler_numero_ui(e, fmt::format("{}.gate.bypass", U)).value_or(0.0);
    juntar(r, faixa + "/gate/ligado", B < 0.5 && *v >= 0.5);
  }
  return r;
}

ListaDeMudancas ler_processamento_ui(std::string_view especie, std::uint32_t, std::string_view S, std::string_view U,
                                     const Segmentos& s, std::optional<double> v, const EstadoUi& e,
                                     const ContagensUi& c) {
  ListaDeMudancas r;
  if (s.empty()) return r;
  if ((s[0] == "dyn" || s[0] == "gate") && tem_dinamica_ui(especie)) return ler_dinamica_ui(S, U, s, v, e);
  if (!v) return r;
  if (s.size() == 1) {
    if (s[0] == "mgmask" && tem_membros_ui(especie)) {
      // Uses the same bit layout as the global mask: bit g-1 is membership of mute group g.
      const std::uint64_t m = mascara_de_valor_ui(*v);
      for (std::uint32_t g = 1; g <= 6; ++g)
        juntar(r, fmt::format("{}/membro/mute/{}/ligado", S, g), ((m >> (g - 1)) & 1) != 0);
    } else if (s[0] == "vca" && tem_membros_ui(especie)) {
      // The value is the index of a single group, from 0, so at most one membership is true. A
      // value of 2 selects group 3, and -1 clears them all.
      const double d = std::round(*v);
      for (std::uint32_t g = 1; g <= c.vcas; ++g)
        juntar(r, fmt::format("{}/membro/dca/{}/ligado", S, g), d == static_cast<double>(g) - 1);
    }
    return r;
  }
  if (s.size() == 2) {
    if (s[0] == "deesser" && especie == "entrada") {
      const std::string base = std::string(S) + "/deesser/";
      // The frequency grows from 2000 at position 0 to 15000 at 1; 0.5 gives 5477.
      if (s[1] == "freq") juntar(r, base + "freq", numero(std::round(2000.0 * std::pow(7.5, limitado(*v)))));
      else if (s[1] == "ratio") juntar(r, base + "razao", numero(razao_de_valor_ui(*v)));
      else if (s[1] == "enabled") juntar(r, base + "ligado", *v >= 0.5);
      else if (s[1] == "threshold") juntar(r, base + "limiar", numero(valor_da_lei_ui(LEI_LIMIAR_UI, *v)));
    } else if (iguais(s, {"eq", "bypass"}) && especie == "aux") {
      juntar(r, std::string(S) + "/geq/ligado", *v < 0.5);
    }
    return r;
  }
  if (s.size() == 3) {
    if (iguais(s, {"eq", "lpf", "freq"}) && especie == "entrada" && e_ui24(e)) {
      // The reverse of the high-pass rule: from 0.9995 upward the filter is off and its frequency
      // is not sent.
      juntar(r, std::string(S) + "/eq/lp/ligado", *v < 0.9995);
      if (*v < 0.9995) juntar(r, std::string(S) + "/eq/lp/freq", numero(std::round(valor_da_lei_ui(LEI_FREQUENCIA_UI, *v))));
    } else if (s[0] == "eq" && s[1] == "peak" && especie == "aux") {
      const auto b = ler_u32_ui(s[2]);
      if (b && *b < 31)
        juntar(r, fmt::format("{}/geq/banda/{}/ganho", S, *b + 1), numero(valor_da_lei_ui(LEI_BANDA_GEQ_UI, *v)));
    }
  }
  return r;
}

// Derives the two values a and b from the raw parameters and the current type. An absent or
// unknown type gives an empty list, since the raw numbers cannot be interpreted without it.
ListaDeMudancas ler_parametros_de_efeito_ui(const EstadoUi& e, std::uint32_t k) {
  ListaDeMudancas r;
  const auto tipo = ler_numero_ui(e, fmt::format("f.{}.fxtype", k));
  if (!tipo) return r;
  const double t = std::round(*tipo);
  if (t < 0 || t > 3) return r;
  for (const char* letra : {"a", "b"}) {
    const bool a = letra[0] == 'a';
    // Value a comes from par1 for all types; b comes from par3 for type 1 and from par2 for the
    // others.
    const int N = a ? 1 : t == 1 ? 3 : 2;
    const auto bruto = ler_numero_ui(e, fmt::format("f.{}.par{}", k, N));
    // One missing parameter does not hold back the other.
    if (!bruto) continue;
    const double x = limitado(*bruto);
    double valor;
    // Value b is a percentage for all types, while a has its own curve per type. At 0.5, type 1
    // gives 562, type 2 gives 0 and type 3 gives 316; type 0 runs from 0.3 to 8. Type 1 needs its
    // special case because its curve would give 100, not 0, at position 0.
    if (!a) valor = std::round(100.0 * x);
    else if (t == 0) valor = arredondar_ui(0.3 * std::pow(26.666666666666668, x));
    else if (t == 1) valor = x == 0 ? 0.0 : std::floor(100.0 * std::pow(10.0, 1.0 - (1.0 - x) * (1.0 - x)));
    else if (t == 2) valor = std::round(200.0 * x - 100.0);
    else valor = std::floor(100.0 * std::pow(10.0, x));
    juntar(r, fmt::format("fx/{}/efeito/a/{}", k + 1, letra), numero(valor));
  }
  return r;
}

}  // namespace qz::mesas
