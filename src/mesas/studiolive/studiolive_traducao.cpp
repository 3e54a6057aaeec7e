/*
 * Turns one neutral write, a path plus a value, into native console messages. The entry function
 * parses the path, sends system keys one way and strip paths another, checks the strip number
 * against the session's counts and builds the native prefix. That prefix, the value, the mirrored
 * state and the counts then travel together in one struct through handlers chosen by strip kind
 * and canonical group. The mirror is read to see which keys exist and what is set now. Just the
 * high-pass handler writes back: the position it needs to switch a filter on again.
 */
#include "mesas/studiolive/studiolive_traducao.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "mesas/studiolive/studiolive_leis.hpp"
#include "mesas/studiolive/studiolive_leitor.hpp"
#include "mesas/studiolive/studiolive_tabela.hpp"

namespace qz::mesas {

namespace {

namespace L = leis_studiolive;
using Mensagens = std::vector<MensagemUcnet>;
using Talvez = std::optional<Mensagens>;

const Talvez RECUSA = std::nullopt;

Mensagens uma(MensagemUcnet m) { return Mensagens{std::move(m)}; }
float chave_liga(bool b) { return b ? 1.0f : 0.0f; }
float fader(double db) { return static_cast<float>(db_para_fader_studiolive(db)); }
// Maps -100..100 linearly onto 0..1 after clamping: -100 gives 0, centre 0 gives 0.5, 50 gives
// 0.75 and 130 stays at 1.0.
float pan(double v) { return static_cast<float>((std::clamp(v, -100.0, 100.0) + 100.0) / 200.0); }
// Guards the casts to std::uint32_t below, since converting a negative, too large or non-finite
// double to an unsigned integer is undefined. Fractions are refused rather than rounded: 3.5 fails
// even between 0 and 12.
bool inteiro_entre(double v, double a, double b) { return std::isfinite(v) && v == std::floor(v) && v >= a && v <= b; }

// Holds references to the caller's value, state and counts, so an instance must not outlive the
// translation call that built it. The pv_ and ps_ helpers refuse a value of the wrong type, but
// they don't check that the key exists; handlers that need that call existe first.
struct Escrita {
  const ValorDaMesa& valor;
  EstadoStudioLive& estado;
  const ContagensStudioLive& c;
  std::string p;  // native strip prefix

  bool existe(const std::string& k) const { return estado.valores.contains(k); }
  std::string k(std::string_view nome) const { return fmt::format("{}/{}", p, nome); }
  const double* n() const { return valor.numero(); }
  const bool* b() const { return valor.booleano(); }
  const std::string* t() const { return valor.texto(); }

  Talvez pv_numero(std::string chave, auto conversao) const {
    if (!n()) return RECUSA;
    return uma(pv(std::move(chave), conversao(*n())));
  }
  Talvez pv_lei(std::string chave, const LeiDeValorStudioLive& lei) const {
    if (!n()) return RECUSA;
    return uma(pv(std::move(chave), normalizar_valor_studiolive(lei, *n())));
  }
  Talvez pv_chave(std::string chave) const {
    if (!b()) return RECUSA;
    return uma(pv(std::move(chave), chave_liga(*b())));
  }
  Talvez ps_nome(std::string chave) const {
    auto nome = nome_curto_studiolive(valor);
    if (!nome) return RECUSA;
    return uma(ps(std::move(chave), std::move(*nome)));
  }
};

Talvez sistema(const std::string& chave, const ValorDaMesa& valor, const EstadoStudioLive& e,
               const ContagensStudioLive& c) {
  const double* v = valor.numero();
  const bool talk = chave == "talkNivel" || chave == "talkLigado" || chave == "talkDestinos";
  if (!talk || !v) return RECUSA;
  if (chave == "talkNivel") {
    if (!e.valores.contains("talkback/ch1/volume")) return RECUSA;
    return uma(pv("talkback/ch1/volume", *v <= -90 ? 0.0f : fader(*v)));
  }
  if (chave == "talkLigado") {
    if (!e.valores.contains("talkback/ch1/mute")) return RECUSA;
    // The native key is a mute, so the sense is reversed: on (0.5 or more) sends 0.0 and off sends
    // 1.0.
    return uma(pv("talkback/ch1/mute", *v >= 0.5 ? 0.0f : 1.0f));
  }
  if (!inteiro_entre(*v, 0, 4294967295.0)) return RECUSA;
  const auto pedida = static_cast<std::uint32_t>(*v);
  const auto atual = destinos_do_talkback_studiolive(e.valores, c.auxes, c.subs);
  // XOR marks the destinations that change, and the others send nothing. With 5 asked and 1 in
  // force, 5 ^ 1 = 4, so just bit 2, aux 3, produces a message. If nothing differs the result is
  // an empty list, which counts as accepted.
  const auto difere = [&](unsigned bit) { return ((pedida ^ atual) >> bit) & 1u; };
  const auto pedido = [&](unsigned bit) { return (pedida >> bit) & 1u; };
  Mensagens r;
  // Auxes use bits 0 to 15, and the cap of 16 keeps a larger console from running into bit 16, the
  // lr key. Subgroups 1 to 4 follow at 17 + i, bits 18 to 21.
  for (std::uint32_t i = 1; i <= std::min<std::uint32_t>(c.auxes, 16); ++i) {
    const std::string k = fmt::format("talkback/ch1/aux{}", i);
    // An aux destination is a level, not a switch, so on means the 0 dB fader position and off
    // means zero. A changed bit whose key the console lacks is skipped without refusing the rest.
    if (difere(i - 1) && e.valores.contains(k)) r.push_back(pv(k, pedido(i - 1) ? fader(0) : 0.0f));
  }
  if (difere(16) && e.valores.contains("talkback/ch1/lr")) r.push_back(pv("talkback/ch1/lr", chave_liga(pedido(16))));
  for (std::uint32_t i = 1; i <= std::min<std::uint32_t>(c.subs, 4); ++i) {
    const std::string k = fmt::format("talkback/ch1/sub{}", i);
    if (difere(17 + i) && e.valores.contains(k)) r.push_back(pv(k, chave_liga(pedido(17 + i))));
  }
  return r;
}

Talvez dca(const Escrita& w, const CaminhoDaMesa::ParametroDeFaixa& c) {
  if (c.grupo_canonico != "strip") return RECUSA;
  if (c.folha == "fader") return w.pv_numero(w.k("volume"), fader);
  if (c.folha == "mute") return w.pv_chave(w.k("mute"));
  if (c.folha == "solo") return w.pv_chave(w.k("solo"));
  if (c.folha == "nome") return w.ps_nome(w.k("name"));
  return RECUSA;
}

// The prefix is itself the switch key, and the name key is made by appending without a slash:
// group 3 gives mutegroup/mutegroup3 and mutegroup/mutegroup3username. That is why k() is not used
// here.
Talvez grupo_de_mute(const Escrita& w, const CaminhoDaMesa::ParametroDeFaixa& c) {
  if (c.grupo_canonico != "strip") return RECUSA;
  if (c.folha == "mute") return w.pv_chave(w.p);
  if (c.folha == "nome") return w.ps_nome(w.p + "username");
  return RECUSA;
}

Talvez processador_de_efeito(const Escrita& w, const CaminhoDaMesa::ParametroDeFaixa& c) {
  if (c.grupo_canonico == "efeito") {
    if (c.folha != "tipo" || !w.existe(w.k("type")) || !w.t()) return RECUSA;
    const auto& tipos = TIPOS_DE_EFEITO_STUDIOLIVE;
    const auto it = std::find(tipos.begin(), tipos.end(), *w.t());
    if (it == tipos.end()) return RECUSA;
    // The type travels as its position in the table times 0.125, so position 4 is sent as 0.5.
    // Reordering the table would select other effects.
    return uma(pv(w.k("type"), static_cast<float>(static_cast<double>(it - tipos.begin()) * 0.125)));
  }
  if (!c.folha.starts_with("p")) return RECUSA;
  const auto k = decimal_ucnet(std::string_view(c.folha).substr(1));
  if (!k || c.folha.size() < 2 || c.folha[1] == '+') return RECUSA;
  const auto nome = nome_de_parametro_de_efeito(*k);
  if (!nome) return RECUSA;
  const std::string chave = w.k(fmt::format("plugin/{}", *nome));
  // std::clamp hands NaN straight back, so non-finite values must be turned away before the clamp
  // below.
  if (!w.existe(chave) || !w.n() || !std::isfinite(*w.n())) return RECUSA;
  return uma(pv(chave, static_cast<float>(std::clamp(*w.n(), 0.0, 1.0))));
}

// The filter has a single native key in which zero means off, so there is no separate switch to
// write. Switching off stores the current position under the strip prefix, and switching on sends
// it back. A frequency write stores its position too.
Talvez passa_alta(Escrita& w, std::string_view folha) {
  const std::string chave = w.k("filter/hpf");
  if (!w.existe(chave)) return RECUSA;
  if (folha == "freq") {
    if (!w.n()) return RECUSA;
    const float t = std::max(normalizar_valor_studiolive(L::PASSA_ALTA, *w.n()), L::PASSA_ALTA_MINIMA);
    w.estado.memoria.insert_or_assign(w.p, t);
    return uma(pv(chave, t));
  }
  if (folha != "ligado" || !w.b()) return RECUSA;
  const auto atual = numero_da_chave_studiolive(w.estado.valores, chave);
  const bool ligado = atual && *atual >= L::PASSA_ALTA_DESLIGADA_ABAIXO;
  if (*w.b()) {
    if (ligado) return Mensagens{};
    auto it = w.estado.memoria.find(w.p);
    const float t = it != w.estado.memoria.end() ? it->second : normalizar_valor_studiolive(L::PASSA_ALTA, 80);
    return uma(pv(chave, std::max(t, L::PASSA_ALTA_MINIMA)));  // never a position that reads as off
  }
  // Stored while the filter is on and not otherwise: a second off would replace the remembered
  // frequency with the off position.
  if (ligado) w.estado.memoria.insert_or_assign(w.p, static_cast<float>(*atual));
  return uma(pv(chave, 0.0f));
}

Talvez banda_de_eq(const Escrita& w, std::uint32_t b, std::string_view folha) {
  if (!w.existe(w.k(fmt::format("eq/eqgain{}", b)))) return RECUSA;
  if (folha == "ganho") return w.pv_lei(w.k(fmt::format("eq/eqgain{}", b)), L::EQ_GANHO);
  if (folha == "freq") return w.pv_lei(w.k(fmt::format("eq/eqfreq{}", b)), L::EQ_FREQ);
  if (folha == "q") return w.pv_lei(w.k(fmt::format("eq/eqq{}", b)), L::EQ_Q);
  if (folha == "ligado") return w.pv_chave(w.k(fmt::format("eq/eqbandon{}", b)));
  if (folha != "tipo" || !w.t()) return RECUSA;
  const std::string tipo = w.k(fmt::format("eq/eqtype{}", b));
  const std::string op = w.k(fmt::format("eq/eqbandop{}", b));
  // Bell just clears eqbandop and leaves the stored shape alone. A shelf needs two messages, with
  // the shape (1/3 low, 2/3 high) sent before eqbandop turns to 1, so the band already has the
  // right shape by then.
  if (*w.t() == "bell") return uma(pv(op, 0.0f));
  if (*w.t() == "lowshelf") return Mensagens{pv(tipo, static_cast<float>(1.0 / 3.0)), pv(op, 1.0f)};
  if (*w.t() == "highshelf") return Mensagens{pv(tipo, static_cast<float>(2.0 / 3.0)), pv(op, 1.0f)};
  return RECUSA;
}

Talvez gate(const Escrita& w, std::string_view folha) {
  if (!w.existe(w.k("gate/on"))) return RECUSA;
  if (folha == "ligado") return w.pv_chave(w.k("gate/on"));
  if (folha == "limiar") return w.pv_lei(w.k("gate/threshold"), L::GATE_LIMIAR);
  // The sign is ignored and 84 is the full span: 0 gives 1.0, -42 gives 1 - 42/84 = 0.5, and -84
  // or beyond gives 0.
  if (folha == "faixa")
    return w.pv_numero(w.k("gate/range"), [](double v) { return static_cast<float>(1.0 - std::min(std::fabs(v) / 84.0, 1.0)); });
  if (folha == "ataque") return w.pv_lei(w.k("gate/attack"), L::GATE_ATAQUE);
  if (folha == "liberacao") return w.pv_lei(w.k("gate/release"), L::GATE_LIBERACAO);
  if (folha == "modo") {
    if (!w.existe(w.k("gate/expander")) || !w.t()) return RECUSA;
    if (*w.t() == "GATE") return uma(pv(w.k("gate/expander"), 0.0f));
    if (*w.t() == "EXPANDER") return uma(pv(w.k("gate/expander"), 1.0f));
  }
  return RECUSA;
}

Talvez compressor(const Escrita& w, std::string_view folha) {
  if (!w.existe(w.k("comp/on"))) return RECUSA;
  if (folha == "ligado") return w.pv_chave(w.k("comp/on"));
  if (folha == "limiar") return w.pv_lei(w.k("comp/threshold"), L::COMP_LIMIAR);
  if (folha == "razao") {
    // An infinite ratio comes as the text inf and is sent as the position for 18. Other texts
    // reach pv_lei, which refuses them because they are not numbers.
    if (w.t() && *w.t() == "inf") return uma(pv(w.k("comp/ratio"), normalizar_valor_studiolive(L::COMP_RAZAO, 18)));
    return w.pv_lei(w.k("comp/ratio"), L::COMP_RAZAO);
  }
  if (folha == "ataque") return w.pv_lei(w.k("comp/attack"), L::COMP_ATAQUE);
  if (folha == "liberacao") return w.pv_lei(w.k("comp/release"), L::COMP_LIBERACAO);
  if (folha == "ganho") return w.pv_lei(w.k("comp/gain"), L::COMP_GANHO);
  if (folha == "joelho") {
    if (!w.existe(w.k("comp/softknee"))) return RECUSA;
    return w.pv_numero(w.k("comp/softknee"), [](double v) { return v > 0 ? 1.0f : 0.0f; });
  }
  if (folha == "auto") {
    if (!w.existe(w.k("comp/automode"))) return RECUSA;
    return w.pv_chave(w.k("comp/automode"));
  }
  return RECUSA;
}

// Graphic equalizers are addressed by their own number, not by the strip. The units are looked up
// from the strip's neutral name, such as aux/2, and the same setting goes to each one found; with
// none found the write is refused.
Talvez geq(const Escrita& w, const CaminhoDaMesa::ParametroDeFaixa& c) {
  const bool banda = c.grupo_canonico == "geq/banda";
  if (banda ? c.folha != "ganho" : c.folha != "ligado") return RECUSA;
  // Bands are 1 to 31: "gain0" is no key of the console.
  if (banda && (!c.numero_da_banda || *c.numero_da_banda < 1 || *c.numero_da_banda > 31)) return RECUSA;
  const auto geqs = geqs_da_fonte_studiolive(w.estado, fmt::format("{}/{}", c.origem.especie, c.origem.indice_da_faixa));
  if (geqs.empty()) return RECUSA;
  if (banda ? !w.n() : !w.b()) return RECUSA;
  Mensagens r;
  for (auto g : geqs) {
    if (banda) r.push_back(pv(fmt::format("geq/ch{}/gain{}", g, *c.numero_da_banda),
                              normalizar_valor_studiolive(L::GEQ_GANHO, *w.n())));
    else r.push_back(pv(fmt::format("geq/ch{}/on", g), chave_liga(*w.b())));
  }
  return r;
}

Talvez envio(const Escrita& w, const CaminhoDaMesa::ParametroDeFaixa& c) {
  if (!c.faixa_destino) return RECUSA;
  const auto& d = *c.faixa_destino;
  const std::uint32_t m = d.indice_da_faixa;
  const std::string_view folha = c.folha;
  if (d.especie == "aux") {
    if (m > w.c.auxes) return RECUSA;
    if (folha == "nivel") {
      if (!w.existe(w.k(fmt::format("aux{}", m)))) return RECUSA;
      return w.pv_numero(w.k(fmt::format("aux{}", m)), fader);
    }
    if (folha == "ligado") {
      if (!w.existe(w.k(fmt::format("assign_aux{}", m)))) return RECUSA;
      return w.pv_chave(w.k(fmt::format("assign_aux{}", m)));
    }
    if (folha == "pan") {
      // Auxes share one pan key per odd-even pair: aux 3 and aux 4 both give o = 3 and the key
      // aux34_pan.
      const std::uint32_t o = m % 2 == 1 ? m : m - 1;
      const std::string chave = w.k(fmt::format("aux{}{}_pan", o, o + 1));
      if (!w.existe(chave)) return RECUSA;
      return w.pv_numero(chave, pan);
    }
    if (folha == "ponto") {
      if (c.origem.especie != "entrada" || !w.t()) return RECUSA;
      static constexpr std::array<std::string_view, 3> PONTOS{"pre-eq", "pre", "post"};
      const auto it = std::find(PONTOS.begin(), PONTOS.end(), *w.t());
      // This key belongs to the aux bus and carries no strip prefix, so a write made through one
      // input changes the point for the whole bus. The index times 0.5 gives pre-eq 0, pre 0.5 and
      // post 1.
      const std::string chave = fmt::format("aux/ch{}/auxpremode", m);
      if (it == PONTOS.end() || !w.existe(chave)) return RECUSA;
      return uma(pv(chave, static_cast<float>(static_cast<double>(it - PONTOS.begin()) * 0.5)));
    }
    return RECUSA;
  }
  if (d.especie == "fx") {
    if (folha == "nivel") {
      // Levels name the effect by letter, 3 becoming FXC, so the index must lie within 1 to 8
      // before the arithmetic. The assign key below keeps the number, as in assign_fx3.
      if (m < 1 || m > 8 || m > w.c.fx) return RECUSA;
      const std::string chave = w.k(fmt::format("FX{}", static_cast<char>('A' + m - 1)));
      if (!w.existe(chave)) return RECUSA;
      return w.pv_numero(chave, fader);
    }
    if (folha == "ligado") {
      if (m > w.c.fx || !w.existe(w.k(fmt::format("assign_fx{}", m)))) return RECUSA;
      return w.pv_chave(w.k(fmt::format("assign_fx{}", m)));
    }
    return RECUSA;
  }
  if (d.especie == "sub") {
    if (folha != "ligado" || m > w.c.subs || !w.existe(w.k(fmt::format("sub{}", m)))) return RECUSA;
    return w.pv_chave(w.k(fmt::format("sub{}", m)));
  }
  if (d.especie == "master") {
    if (folha != "ligado" || !w.existe(w.k("lr"))) return RECUSA;
    return w.pv_chave(w.k("lr"));
  }
  return RECUSA;
}

Talvez membro(const Escrita& w, const CaminhoDaMesa::ParametroDeFaixa& c) {
  if (!c.faixa_destino || c.faixa_destino->especie != "dca" || c.folha != "ligado") return RECUSA;
  const std::uint32_t m = c.faixa_destino->indice_da_faixa;
  if (m > w.c.dcas) return RECUSA;
  const std::string& e = c.origem.especie;
  // Membership is stored under the DCA, not the strip: input 5 in DCA 2 is filtergroup/ch2/line5.
  // Mind the clash of words: the neutral kind line maps to return, while the native line is an
  // input.
  const char* f = e == "entrada" ? "line" : e == "fx" ? "fxreturn" : e == "line" ? "return" : nullptr;
  if (!f) return RECUSA;
  const std::string chave = fmt::format("filtergroup/ch{}/{}{}", m, f, c.origem.indice_da_faixa);
  if (!w.existe(chave)) return RECUSA;
  return w.pv_chave(chave);
}

Talvez geral(Escrita& w, const CaminhoDaMesa::ParametroDeFaixa& c) {
  const std::string& g = c.grupo_canonico;
  const std::string_view folha = c.folha;
  const std::string& especie = c.origem.especie;
  const bool entrada = especie == "entrada";
  const bool eq = modelo_padrao_studiolive(w.estado.valores, w.p, "eq");
  const bool comp = modelo_padrao_studiolive(w.estado.valores, w.p, "comp");
  if (g == "strip") {
    if (folha == "fader") return w.pv_numero(w.k("volume"), fader);
    if (folha == "mute") return w.pv_chave(w.k("mute"));
    if (folha == "solo") return w.existe(w.k("solo")) ? w.pv_chave(w.k("solo")) : RECUSA;
    if (folha == "pan") return w.pv_numero(w.k("pan"), pan);
    if (folha == "cor") {
      if (!w.n() || !inteiro_entre(*w.n(), 0, 12)) return RECUSA;
      return uma(pc(w.k("color"), cor_da_paleta_studiolive(static_cast<std::uint32_t>(*w.n()))));
    }
    if (folha == "nome") return w.ps_nome(w.k("username"));
    return RECUSA;
  }
  if (g == "pre") {
    if (!entrada) return RECUSA;
    if (folha == "ganho") return w.pv_lei(w.k("preampgain"), L::GANHO_DO_PREAMP);
    if (folha == "fase") return w.pv_chave(w.k("polarity"));
    return RECUSA;
  }
  if (g == "delay") {
    const std::string chave = w.k(entrada ? "delay" : "busdelay");
    if (!entrada && !w.existe(chave)) return RECUSA;
    if (folha == "ms") return w.pv_lei(chave, entrada ? L::ATRASO_DE_ENTRADA : L::ATRASO_DE_BUS);
    if (folha == "ligado") {
      if (!w.b()) return RECUSA;
      // The delay has no switch key here: off is a time of zero. On is accepted without a message,
      // so a delay that was switched off stays at zero until ms is written.
      if (*w.b()) return Mensagens{};
      return uma(pv(chave, 0.0f));
    }
    return RECUSA;
  }
  if (g == "eq") return eq && folha == "ligado" ? w.pv_chave(w.k("eq/eqallon")) : RECUSA;
  if (g == "eq/hp") return eq ? passa_alta(w, folha) : RECUSA;
  if (g == "eq/banda") return eq && c.numero_da_banda ? banda_de_eq(w, *c.numero_da_banda, folha) : RECUSA;
  if (g == "gate") return gate(w, folha);
  if (g == "comp") return comp ? compressor(w, folha) : RECUSA;
  if (g == "limitador") {
    if (folha == "ligado") return w.existe(w.k("limit/limiteron")) ? w.pv_chave(w.k("limit/limiteron")) : RECUSA;
    if (folha == "limiar")
      return w.existe(w.k("limit/threshold")) ? w.pv_lei(w.k("limit/threshold"), L::LIMITADOR_LIMIAR) : RECUSA;
    return RECUSA;
  }
  if (g == "geq" || g == "geq/banda") return geq(w, c);
  if (g == "envio") return envio(w, c);
  if (g == "membro") return membro(w, c);
  return RECUSA;
}

}  // namespace

std::optional<std::vector<MensagemUcnet>> traduzir_studiolive(const std::string& caminho, const ValorDaMesa& valor,
                                                              EstadoStudioLive& estado,
                                                              const ContagensStudioLive& contagens) {
  const auto analisado = analisar_caminho(caminho);
  if (!analisado) return RECUSA;
  if (const auto* s = analisado->como<CaminhoDaMesa::Sistema>())
    return sistema(s->chave_do_sistema, valor, estado, contagens);
  const auto* c = analisado->como<CaminhoDaMesa::ParametroDeFaixa>();
  if (!c) return RECUSA;
  const std::string& especie = c->origem.especie;
  const std::uint32_t n = c->origem.indice_da_faixa;
  // An fx strip has two native homes: its effect settings go under fx/ch1, its mixing controls
  // under the family's own native name.
  const bool efeito = especie == "fx" && (c->grupo_canonico == "efeito" || c->grupo_canonico == "efeito/b");
  std::string p;
  if (especie == "mute") {
    if (n < 1 || n > contagens.grupos_de_mute) return RECUSA;
    p = fmt::format("mutegroup/mutegroup{}", n);
  } else {
    const auto* f = familia_neutra_studiolive(especie);
    // Numbers outside the family stop here. Handlers such as dca send without looking in the
    // mirror, so they rely on this check.
    if (!f || !numero_na_familia(*f, contagens, n)) return RECUSA;
    p = fmt::format("{}/ch{}", efeito ? std::string_view("fx") : f->nativa, n);
  }
  Escrita w{valor, estado, contagens, std::move(p)};
  if (especie == "dca") return dca(w, *c);
  if (especie == "mute") return grupo_de_mute(w, *c);
  if (efeito) return processador_de_efeito(w, *c);
  if (c->grupo_canonico.starts_with("efeito")) return RECUSA;
  return geral(w, *c);
}

}  // namespace qz::mesas
