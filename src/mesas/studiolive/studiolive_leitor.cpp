/*
 * Turns the value stored under one native key into neutral changes. ler_estado_studiolive looks
 * the value up, splits the key at its slashes and picks a reader by the first part and the number
 * of parts; the readers share a Leitura, which carries the state, the counts and the value and
 * gathers the changes. Readers also consult neighbouring keys, so a new value must be in the
 * mirror before its key is read. Clearing effect parameters works the other way round: it compares
 * the stored type with the new one.
 */
#include "mesas/studiolive/studiolive_leitor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "mesas/studiolive/studiolive_leis.hpp"
#include "mesas/studiolive/studiolive_tabela.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

namespace {

namespace L = leis_studiolive;
using Lista = std::vector<MudancaNeutra>;

std::vector<std::string_view> partes_da_chave(std::string_view k) {
  std::vector<std::string_view> r;
  std::size_t ini = 0;
  for (;;) {
    const auto b = k.find('/', ini);
    if (b == std::string_view::npos) {
      r.push_back(k.substr(ini));
      return r;
    }
    r.push_back(k.substr(ini, b - ini));
    ini = b + 1;
  }
}

// "{prefix}{decimal}" -> the number.
std::optional<std::uint32_t> numero_apos(std::string_view t, std::string_view prefixo) {
  if (!t.starts_with(prefixo)) return std::nullopt;
  return decimal_ucnet(t.substr(prefixo.size()));
}

ValorDeMudanca numero(double v) { return std::optional<double>(v); }
// A fader at the bottom reads as minus infinity, which goes out as an empty optional, the null of
// a numeric change.
ValorDeMudanca nivel(double db) { return std::isfinite(db) ? numero(db) : ValorDeMudanca(std::optional<double>()); }
// Maps 0..1 to whole steps from -100 to 100: 0.5 gives 0 and 0.75 gives 50.
double pan_lido(double x) { return std::round(x * 200 - 100); }

// One key's reading: the value it holds as a number or a text.
struct Leitura {
  const EstadoStudioLive& estado;
  const ContagensStudioLive& c;
  std::optional<double> x;
  std::optional<std::string> texto;
  Lista r;

  void mudar(std::string caminho, ValorDeMudanca v) { r.push_back({std::move(caminho), std::move(v)}); }
  void booleano(std::string caminho) {
    if (x) mudar(std::move(caminho), *x >= 0.5);
  }
  void valor(std::string caminho, double v) {
    if (x) mudar(std::move(caminho), numero(v));
  }
  void lei(std::string caminho, const LeiDeValorStudioLive& l) {
    if (x) mudar(std::move(caminho), numero(valor_da_lei_studiolive(l, *x)));
  }
  void fader(std::string caminho) {
    if (x) mudar(std::move(caminho), nivel(fader_para_db_studiolive(*x)));
  }
};

void faixa_dca(Leitura& l, const std::string& np, std::string_view p, std::uint32_t dca) {
  if (p == "name") {
    if (l.texto) l.mudar(np + "/strip/nome", *l.texto);
    return;
  }
  if (p == "mute") return l.booleano(np + "/strip/mute");
  if (p == "solo") return l.booleano(np + "/strip/solo");
  if (p == "volume") return l.fader(np + "/strip/fader");
  struct Membro {
    std::string_view familia, especie;
    std::uint32_t ContagensStudioLive::*contagem;
  };
  // Members are named by native family and number, so "line3" under filtergroup 2 becomes
  // "entrada/3/membro/dca/2/ligado". Numbers outside the family's count are dropped.
  for (const Membro m : {Membro{"line", "entrada", &ContagensStudioLive::entradas},
                         Membro{"fxreturn", "fx", &ContagensStudioLive::fx},
                         Membro{"return", "line", &ContagensStudioLive::linhas}}) {
    auto n = numero_apos(p, m.familia);
    if (!n || *n < 1 || *n > l.c.*m.contagem) continue;
    return l.booleano(fmt::format("{}/{}/membro/dca/{}/ligado", m.especie, *n, dca));
  }
}

void banda_de_eq(Leitura& l, const std::string& np, const std::string& nativo, std::string_view resto) {
  static constexpr std::string_view PALAVRAS[] = {"eqgain", "eqfreq", "eqq", "eqbandon", "eqtype", "eqbandop"};
  for (std::string_view w : PALAVRAS) {
    auto b = numero_apos(resto, w);
    if (!b) continue;
    const std::string banda = fmt::format("{}/eq/banda/{}", np, *b);
    if (w == "eqgain") return l.lei(banda + "/ganho", L::EQ_GANHO);
    if (w == "eqfreq") return l.lei(banda + "/freq", L::EQ_FREQ);
    if (w == "eqq") return l.lei(banda + "/q", L::EQ_Q);
    if (w == "eqbandon") return l.booleano(banda + "/ligado");
    // Only "eqtype" and "eqbandop" get this far. Both are read again from the map, because the
    // band's type depends on the pair and either key must give the same answer.
    if (!l.x) return;
    const auto op = numero_da_chave_studiolive(l.estado.valores, fmt::format("{}/eq/eqbandop{}", nativo, *b));
    const double tipo = numero_da_chave_studiolive(l.estado.valores, fmt::format("{}/eq/eqtype{}", nativo, *b)).value_or(1);
    std::string texto = "bell";
    // A shelf needs eqbandop at 0.5 or more: then 0.33 * 3 rounds to 1, a low shelf, and 0.67 * 3
    // to 2, a high shelf. Positions 0 and 1, and a missing type, stay "bell".
    if (op && *op >= 0.5) {
      const auto i = std::lround(std::clamp(tipo, 0.0, 1.0) * 3);
      texto = i == 1 ? "lowshelf" : i == 2 ? "highshelf" : "bell";
    }
    return l.mudar(banda + "/tipo", std::move(texto));
  }
}

// Reads partes[2] without a check, so the caller must pass at least three parts. Exact names are
// tested first and numbered patterns last, and a key that nothing matches adds no change.
void faixa(Leitura& l, const std::vector<std::string_view>& partes) {
  auto n = numero_apos(partes[1], "ch");
  if (!n || *n < 1) return;
  const auto* f = familia_nativa_studiolive(partes[0]);
  if (!f || !numero_na_familia(*f, l.c, *n)) return;
  const std::string nativo = fmt::format("{}/{}", partes[0], partes[1]);
  const std::string np = fmt::format("{}/{}", f->neutra, *n);
  std::string p(partes[2]);
  // Joins the tail again, so "line/ch1/eq/eqgain2" is matched as "eq/eqgain2".
  for (std::size_t i = 3; i < partes.size(); ++i) (p += '/') += partes[i];
  const std::string_view especie = f->neutra;
  if (especie == "dca") return faixa_dca(l, np, p, *n);

  // With either flag false that block's keys, "filter/hpf" included for the EQ, produce no
  // changes.
  const bool eq = modelo_padrao_studiolive(l.estado.valores, nativo, "eq");
  const bool comp = modelo_padrao_studiolive(l.estado.valores, nativo, "comp");
  const bool entrada = especie == "entrada";

  if (p == "lr" && especie != "aux") return l.booleano(np + "/envio/master/1/ligado");
  if (p == "pan") return l.valor(np + "/strip/pan", l.x ? pan_lido(*l.x) : 0);
  if (p == "48v" && entrada && *n <= preamps_do_modelo_studiolive(l.estado.valores))
    return l.booleano(np + "/pre/phantom");
  if (p == "mute") return l.booleano(np + "/strip/mute");
  if (p == "solo") return l.booleano(np + "/strip/solo");
  if (p == "link" && *n % 2 == 1) return l.booleano(np + "/strip/link");
  if (p == "color") return l.valor(np + "/strip/cor", l.x ? cor_da_faixa_studiolive(*l.x) : 0);
  if ((p == "delay" && entrada) || (p == "busdelay" && (especie == "aux" || especie == "master"))) {
    l.lei(np + "/delay/ms", entrada ? L::ATRASO_DE_ENTRADA : L::ATRASO_DE_BUS);
    if (l.x) l.mudar(np + "/delay/ligado", *l.x > 0);
    return;
  }
  if (p == "volume") return l.fader(np + "/strip/fader");
  if (p == "gate/on") return l.booleano(np + "/gate/ligado");
  if (p == "username" && l.texto) return l.mudar(np + "/strip/nome", *l.texto);
  if (p == "polarity" && entrada) return l.booleano(np + "/pre/fase");
  if (p == "preampgain" && entrada) return l.lei(np + "/pre/ganho", L::GANHO_DO_PREAMP);
  if (p == "filter/hpf" && eq) {
    if (!l.x) return;
    const bool ligado = *l.x >= L::PASSA_ALTA_DESLIGADA_ABAIXO;
    l.mudar(np + "/eq/hp/ligado", ligado);
    // An off filter sends no frequency, as its tiny position would otherwise be reported as the
    // bottom of the law, about 24 Hz.
    if (ligado) l.lei(np + "/eq/hp/freq", L::PASSA_ALTA);
    return;
  }
  if (p == "eq/eqallon" && eq) return l.booleano(np + "/eq/ligado");
  // The scale runs backwards: position 1 gives 0, position 0 gives 84 and 0.25 gives 63.
  if (p == "gate/range")
    return l.valor(np + "/gate/faixa", l.x ? arredondar_por_grandeza((1 - std::clamp(*l.x, 0.0, 1.0)) * 84) : 0);
  // The console keeps one mode per aux while the neutral side has one per input and aux, so a
  // single value fans out to all inputs: 0.5 on aux 2 sets "entrada/1/envio/aux/2/ponto" and its
  // siblings to "pre". This test must stay above the "aux" prefix pattern, which would swallow the
  // key.
  if (p == "auxpremode") {
    if (especie != "aux" || !l.x) return;
    static constexpr const char* MODOS[] = {"pre-eq", "pre", "post"};
    const char* modo = MODOS[std::lround(std::clamp(*l.x, 0.0, 1.0) * 2)];
    for (std::uint32_t k = 1; k <= l.c.entradas; ++k) l.mudar(fmt::format("entrada/{}/envio/aux/{}/ponto", k, *n), modo);
    return;
  }
  if (p == "gate/attack") return l.lei(np + "/gate/ataque", L::GATE_ATAQUE);
  if (p == "gate/release") return l.lei(np + "/gate/liberacao", L::GATE_LIBERACAO);
  if (p == "gate/expander") {
    if (l.x) l.mudar(np + "/gate/modo", *l.x >= 0.5 ? "EXPANDER" : "GATE");
    return;
  }
  if (p == "gate/threshold") return l.lei(np + "/gate/limiar", L::GATE_LIMIAR);
  if (p == "limit/limiteron") return l.booleano(np + "/limitador/ligado");
  if (p == "limit/threshold") return l.lei(np + "/limitador/limiar", L::LIMITADOR_LIMIAR);
  if (comp) {
    if (p == "comp/on") return l.booleano(np + "/comp/ligado");
    if (p == "comp/gain") return l.lei(np + "/comp/ganho", L::COMP_GANHO);
    if (p == "comp/ratio") return l.lei(np + "/comp/razao", L::COMP_RAZAO);
    if (p == "comp/attack") return l.lei(np + "/comp/ataque", L::COMP_ATAQUE);
    if (p == "comp/release") return l.lei(np + "/comp/liberacao", L::COMP_LIBERACAO);
    if (p == "comp/softknee") return l.valor(np + "/comp/joelho", l.x && *l.x >= 0.5 ? 5 : 0);
    if (p == "comp/automode") return l.booleano(np + "/comp/auto");
    if (p == "comp/threshold") return l.lei(np + "/comp/limiar", L::COMP_LIMIAR);
  }

  // The patterns.
  const std::string_view pv = p;
  if (pv.starts_with("eq/")) {
    if (eq) banda_de_eq(l, np, nativo, pv.substr(3));
    if (eq) return;
  }
  if (pv.starts_with("aux")) {
    auto m = mudancas_de_envio_aux_studiolive(np, pv.substr(3), l.x.has_value(), l.x.value_or(0), l.c.auxes);
    l.r.insert(l.r.end(), std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
    return;
  }
  if (auto m = numero_apos(pv, "sub"); m && *m >= 1 && *m <= l.c.subs && especie != "sub")
    return l.booleano(fmt::format("{}/envio/sub/{}/ligado", np, *m));
  if (auto m = numero_apos(pv, "assign_aux"); m && *m >= 1 && *m <= l.c.auxes)
    return l.booleano(fmt::format("{}/envio/aux/{}/ligado", np, *m));
  if (auto m = numero_apos(pv, "assign_fx"); m && *m >= 1 && *m <= l.c.fx)
    return l.booleano(fmt::format("{}/envio/fx/{}/ligado", np, *m));
  if (pv.size() == 3 && pv.starts_with("FX")) {
    const char c = pv[2];
    const bool letra = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // The letter stands for the number: "FXA" gives index 0 and the path "fx/1", "FXC" gives
    // "fx/3".
    const int i = c - 'A';
    if (letra && static_cast<std::uint32_t>(i) < l.c.fx) return l.fader(fmt::format("{}/envio/fx/{}/nivel", np, i + 1));
  }
}

void processador_de_efeito(Leitura& l, const std::vector<std::string_view>& partes) {
  auto n = numero_apos(partes[1], "ch");
  if (!n || *n < 1 || *n > l.c.fx || !l.x) return;
  if (partes.size() == 3 && partes[2] == "type") {
    // Clamping keeps the rounded index within the nine names: 0.5 * 8 gives 4, "MONODLY".
    const auto i = std::lround(std::clamp(*l.x, 0.0, 1.0) * 8);
    return l.mudar(fmt::format("fx/{}/efeito/tipo", *n), std::string(TIPOS_DE_EFEITO_STUDIOLIVE[static_cast<std::size_t>(i)]));
  }
  if (partes.size() == 4 && partes[2] == "plugin")
    if (auto k = indice_de_parametro_de_efeito(partes[3]))
      l.mudar(fmt::format("fx/{}/efeito/b/p{}", *n, *k), numero(std::clamp(*l.x, 0.0, 1.0)));
}

void geq(Leitura& l, const std::vector<std::string_view>& partes) {
  auto n = numero_apos(partes[1], "ch");
  if (!n || partes.size() != 3) return;
  const std::string_view p = partes[2];
  // A new source moves the EQ to another strip, so its switch and 31 gains must be reported again
  // under the new path. The nested calls read "on" and "gain" keys, never "source", so the
  // recursion stops after one level.
  if (p == "source") {
    auto reler = [&](const std::string& k) {
      auto m = ler_estado_studiolive(k, l.estado, l.c);
      l.r.insert(l.r.end(), std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
    };
    reler(fmt::format("geq/ch{}/on", *n));
    for (int k = 1; k <= 31; ++k) reler(fmt::format("geq/ch{}/gain{}", *n, k));
    return;
  }
  const auto fonte = fonte_do_geq_studiolive(l.estado, *n);
  if (!fonte) return;
  // Several graphic EQs may sit on the main strip, which has one neutral set of bands. Only the
  // lowest-numbered one reports, or their values would overwrite each other.
  if (*fonte == "master/1") {
    const auto todos = geqs_da_fonte_studiolive(l.estado, *fonte);
    if (todos.empty() || todos.front() != *n) return;
  }
  if (p == "on") return l.booleano(*fonte + "/geq/ligado");
  if (auto k = numero_apos(p, "gain"); k && *k >= 1 && *k <= 31)
    l.lei(fmt::format("{}/geq/banda/{}/ganho", *fonte, *k), L::GEQ_GANHO);
}

void talkback(Leitura& l, std::string_view p) {
  if (!l.x) return;
  // Minus infinity is held at -90, so this level, unlike a strip fader, does not become null.
  if (p == "volume") return l.mudar("sistema/talkNivel", numero(std::max(fader_para_db_studiolive(*l.x), -90.0)));
  // The sense flips: a mute below 0.5 means talkback on, sent as the number 1.
  if (p == "mute") return l.mudar("sistema/talkLigado", numero(*l.x < 0.5 ? 1 : 0));
  // Any one destination key sends the complete mask, rebuilt from the map. Auxes stop at 16, the
  // number of bits the mask has for them.
  const auto sub = numero_apos(p, "sub");
  const auto aux = numero_apos(p, "aux");
  if (p == "lr" || (sub && *sub >= 1 && *sub <= l.c.subs) ||
      (aux && *aux >= 1 && *aux <= std::min<std::uint32_t>(l.c.auxes, 16)))
    l.mudar("sistema/talkDestinos", numero(destinos_do_talkback_studiolive(l.estado.valores, l.c.auxes, l.c.subs)));
}

void grupo_de_mute(Leitura& l, const std::vector<std::string_view>& partes) {
  if (partes[0] != "mutegroup" || !partes[1].starts_with("mutegroup")) return;
  // Drops the nine letters of "mutegroup": "mutegroup3" leaves "3" for the mute, and
  // "mutegroup3username" leaves "3username", whose last eight letters are cut to get the number.
  const std::string_view resto = partes[1].substr(9);
  if (auto n = decimal_ucnet(resto); n && l.x) return l.booleano(fmt::format("mute/{}/strip/mute", *n));
  if (partes[1].size() >= 17 && resto.ends_with("username"))
    if (auto n = decimal_ucnet(resto.substr(0, resto.size() - 8)); n && l.texto)
      l.mudar(fmt::format("mute/{}/strip/nome", *n), *l.texto);
}

}  // namespace

std::vector<MudancaNeutra> mudancas_de_envio_aux_studiolive(const std::string& np, std::string_view resto,
                                                            bool tem_numero, double x, std::uint32_t auxes) {
  Lista r;
  if (!tem_numero) return r;
  if (resto.ends_with("_pan")) {
    const std::string_view par = resto.substr(0, resto.size() - 4);
    // The pair's name joins its two numbers, as in "12" or "1112". Comparing with built names
    // avoids guessing where the digits split, and the pan is reported on the odd aux: "910_pan"
    // goes to aux 9.
    for (std::uint32_t g = 1; g <= auxes; g += 2)
      if (par == fmt::format("{}{}", g, g + 1)) {
        r.push_back({fmt::format("{}/envio/aux/{}/pan", np, g), numero(pan_lido(x))});
        break;
      }
    return r;
  }
  if (auto m = decimal_ucnet(resto); m && *m >= 1 && *m <= auxes)
    r.push_back({fmt::format("{}/envio/aux/{}/nivel", np, *m), nivel(fader_para_db_studiolive(x))});
  return r;
}

// The stored position picks a name from the source list and the name gives the strip: "Mix 3"
// becomes "aux/3" and a name starting with "Main" becomes "master/1". A missing list, a source
// that is not a number or any other name gives none.
std::optional<std::string> fonte_do_geq_studiolive(const EstadoStudioLive& e, std::uint32_t n) {
  auto it = e.listas.find(n);
  if (it == e.listas.end()) return std::nullopt;
  const auto v = numero_da_chave_studiolive(e.valores, fmt::format("geq/ch{}/source", n));
  if (!v) return std::nullopt;
  const auto& lista = it->second;
  if (lista.empty()) return std::nullopt;
  std::size_t i = 0;
  // Spreads 0..1 over the list's indexes: with five entries 0.5 * 4 gives index 2. A single entry
  // is index 0 whatever the value, and the empty list was refused above.
  if (lista.size() > 1)
    i = static_cast<std::size_t>(std::lround(std::clamp(*v, 0.0, 1.0) * static_cast<double>(lista.size() - 1)));
  const std::string_view nome = lista[i];
  if (nome.size() < 4) return std::nullopt;
  if (nome.starts_with("Mix ")) {
    const std::string resto(nome.substr(4));
    const std::string_view aparado = utf8::valido(resto) ? utf8::aparar(resto) : std::string_view();
    if (auto m = decimal_ucnet(aparado)) return fmt::format("aux/{}", *m);
    return std::nullopt;
  }
  if (nome.starts_with("Main")) return "master/1";
  return std::nullopt;
}

// An EQ without a source compares unequal to any strip and is left out. geq relies on the first
// element being the lowest number.
std::vector<std::uint32_t> geqs_da_fonte_studiolive(const EstadoStudioLive& e, const std::string& faixa) {
  std::vector<std::uint32_t> r;
  for (const auto& [n, lista] : e.listas)
    if (fonte_do_geq_studiolive(e, n) == faixa) r.push_back(n);
  return r;  // `listas` is ordered by number
}

std::vector<MudancaNeutra> ler_estado_studiolive(const std::string& chave, const EstadoStudioLive& estado,
                                                 const ContagensStudioLive& contagens) {
  Leitura l{estado, contagens, numero_da_chave_studiolive(estado.valores, chave),
            texto_da_chave_studiolive(estado.valores, chave), {}};
  const auto partes = partes_da_chave(chave);
  if (partes.size() == 2) {
    grupo_de_mute(l, partes);
  } else if (partes.size() >= 3) {
    if (partes[0] == "fx") processador_de_efeito(l, partes);
    else if (partes[0] == "geq") geq(l, partes);
    else if (partes[0] == "talkback") {
      if (partes.size() == 3 && partes[1] == "ch1") talkback(l, partes[2]);
    } else faixa(l, partes);
  }
  // A member is not moved implicitly on return, so std::move saves copying the list.
  return std::move(l.r);
}

std::vector<MudancaNeutra> ler_estado_completo_studiolive(const EstadoStudioLive& estado,
                                                          const ContagensStudioLive& contagens) {
  std::vector<const std::string*> chaves;
  chaves.reserve(estado.valores.size());
  for (const auto& [k, v] : estado.valores)
    if (k.find("/eq/eqbandop") == std::string::npos) chaves.push_back(&k);
  std::sort(chaves.begin(), chaves.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  Lista r;
  // A graphic EQ's "source" key repeats the changes its own "on" and "gain" keys give, with the
  // same values, so the list can hold duplicates.
  for (const auto* k : chaves) {
    auto m = ler_estado_studiolive(*k, estado, contagens);
    r.insert(r.end(), std::make_move_iterator(m.begin()), std::make_move_iterator(m.end()));
  }
  return r;
}

namespace {

// custo may be null; when given, the cost of each erased entry is taken off it. Nothing happens
// unless a numeric type is already stored and differs from the new one by at least 0.000001.
Lista tirar_parametros_de_efeito(MapaDeEstado& valores, const std::string& chave, double novo, std::size_t* custo) {
  Lista r;
  const std::string_view k = chave;
  // The two fixed ends take ten characters, so a longer key has something between them:
  // "fx/ch2/type" has eleven and leaves "2".
  if (!k.ends_with("/type") || !k.starts_with("fx/ch") || k.size() <= 10) return r;
  const auto atual = numero_da_chave_studiolive(valores, chave);
  if (!atual || std::fabs(*atual - novo) < 0.000001) return r;
  const auto n = decimal_ucnet(k.substr(5, k.size() - 10));
  if (!n) return r;
  // The slash after the number keeps channel 2 from clearing channel 20.
  const std::string prefixo = std::string(k.substr(0, k.size() - 5)) + "/plugin/";
  for (auto it = valores.begin(); it != valores.end();) {
    if (!it->first.starts_with(prefixo)) {
      ++it;
      continue;
    }
    if (auto i = indice_de_parametro_de_efeito(std::string_view(it->first).substr(prefixo.size())))
      r.push_back({fmt::format("fx/{}/efeito/b/p{}", *n, *i), std::optional<double>()});
    // Must run before the erase, while key and value still exist. std::min stops the unsigned
    // total from wrapping below zero.
    if (custo) *custo -= std::min(*custo, custo_de_entrada_ucnet(it->first, it->second));
    it = valores.erase(it);
  }
  return r;
}

}  // namespace

std::vector<MudancaNeutra> mudancas_de_tipo_de_efeito(MapaDeEstado& valores, const std::string& chave, double novo) {
  return tirar_parametros_de_efeito(valores, chave, novo, nullptr);
}

std::vector<MudancaNeutra> mudancas_de_tipo_de_efeito(EstadoStudioLive& e, const std::string& chave, double novo) {
  return tirar_parametros_de_efeito(e.valores, chave, novo, &e.custo_dos_valores);
}

}  // namespace qz::mesas
