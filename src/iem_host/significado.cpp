/*
 * Converts musicians' changes between channel numbers with raw values and strip paths with dB or
 * pan values. traduzir_para_formato_novo goes from numbered messages to paths, and
 * interpretar_escrita_do_musico goes from a written path back to a channel and raw value. Both
 * directions rest on the same channel ranges, level scale and master fader curve, so a change to
 * one must be matched in the other. Auxes count from 1 in paths but from 0 in the messages'
 * aux_index. Nothing here keeps state between calls.
 */
#include "iem_host/significado.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "mesas/caminho.hpp"

namespace qz::iem {

namespace {

struct Ponto {
  double posicao;
  double db;
};
// Fader position against dB, joined by straight lines. Both columns must keep rising, because the
// curve is searched by position in one direction and by dB in the other. The -120 at the bottom is
// treated as off.
constexpr std::array<Ponto, 11> CURVA{{{0, -120}, {6, -50}, {13, -40}, {23, -30}, {36, -20}, {45, -15},
                                       {56, -10}, {69, -5}, {82, 0}, {94, 5}, {100, 10}}};

// Inputs use channels 1 to 65499 and effects 65501 to 65533, which leaves these two values free
// for the master and digi.
constexpr std::uint16_t CANAL_MASTER = 0xFFFF;
constexpr std::uint16_t CANAL_DIGI = 0xFFFE;

// Raw levels are tenths of a dB above -120: 1200 is 0 dB and 1300, the cap, is +10 dB. Zero means
// off and has no dB value.
std::optional<double> db_do_nivel(std::uint64_t bruto) {
  if (bruto == 0) return std::nullopt;
  return (static_cast<double>(std::min<std::uint64_t>(bruto, 1300)) - 1200.0) / 10.0;
}

Json ou_nulo(std::optional<double> v) { return v ? Json(*v) : Json(nullptr); }

// Negative numbers and floats, even 3.0, give nothing, so callers treat them like a missing value.
std::optional<std::uint64_t> inteiro(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// The reverse of faixa_do_canal: effect 3 becomes 65503. A strip reference that names a side has
// no channel.
std::optional<std::uint16_t> canal_da_faixa(const mesas::RefDeFaixa& f) {
  if (f.lado) return std::nullopt;
  if (f.especie == "entrada" && f.indice_da_faixa <= 65499) return static_cast<std::uint16_t>(f.indice_da_faixa);
  if (f.especie == "fx" && f.indice_da_faixa >= 1 && f.indice_da_faixa <= 33)
    return static_cast<std::uint16_t>(65500 + f.indice_da_faixa);
  if (f.especie == "digi") return CANAL_DIGI;
  return std::nullopt;
}

}  // namespace

// Position 50 lies between 45 (-15 dB) and 56 (-10 dB): -15 + 5 * 5 / 11 is about -12.73 dB.
// Positions above 100 count as 100.
double curva_do_master(std::uint16_t posicao) {
  const double p = std::min<double>(posicao, 100);
  for (std::size_t i = 0; i + 1 < CURVA.size(); ++i) {
    const auto& a = CURVA[i];
    const auto& b = CURVA[i + 1];
    if (p <= b.posicao) return a.db + (p - a.posicao) * (b.db - a.db) / (b.posicao - a.posicao);
  }
  return CURVA.back().db;
}

std::uint16_t db_para_posicao(std::optional<double> db) {
  // NaN has to be caught here: it would fail every comparison below and come out as 100, the
  // loudest position.
  if (!db || std::isnan(*db)) return 0;
  const double d = std::clamp(*db, -120.0, 10.0);
  for (std::size_t i = 0; i + 1 < CURVA.size(); ++i) {
    const auto& a = CURVA[i];
    const auto& b = CURVA[i + 1];
    if (d <= b.db) {
      // The same line solved for position: -12.7 dB gives 45 + 2.3 * 11 / 5 = 50.06, rounded to
      // 50.
      const double p = std::round(a.posicao + (d - a.db) * (b.posicao - a.posicao) / (b.db - a.db));
      return static_cast<std::uint16_t>(std::clamp(p, 0.0, 100.0));
    }
  }
  return 100;
}

std::optional<double> posicao_para_db(std::uint16_t posicao) {
  const double db = curva_do_master(posicao);
  if (db <= -120.0) return std::nullopt;
  return std::round(db * 10.0) / 10.0;
}

// The master's position as a raw level for the console: 50 gives 1073, 82 gives 1200, and 0 gives
// 0 because the curve's bottom means off.
std::uint16_t nivel_do_master(std::uint16_t posicao) {
  const double db = curva_do_master(posicao);
  if (db <= -120.0) return 0;
  return static_cast<std::uint16_t>(std::clamp(std::round(db * 10.0 + 1200.0), 0.0, 1300.0));
}

// Channels 0 and 65500 belong to no strip, and neither does the master, whose path
// caminho_do_nivel builds itself.
std::optional<std::string> faixa_do_canal(std::uint16_t canal) {
  if (canal >= 1 && canal <= 65499) return "entrada/" + std::to_string(canal);
  if (canal >= 65501 && canal <= 65533) return "fx/" + std::to_string(canal - 65500);
  if (canal == CANAL_DIGI) return std::string("digi/1");
  return std::nullopt;
}

// Channel 65503 on aux 2 gives "fx/3/envio/aux/2/nivel", while the master gives that aux's own
// fader.
std::optional<std::string> caminho_do_nivel(std::uint16_t canal, std::uint32_t n) {
  if (canal == CANAL_MASTER) return "aux/" + std::to_string(n) + "/strip/fader";
  auto f = faixa_do_canal(canal);
  if (!f) return std::nullopt;
  return *f + "/envio/aux/" + std::to_string(n) + "/nivel";
}

std::optional<std::string> caminho_do_pan(std::uint16_t canal, std::uint32_t n) {
  // Effects and the master have no pan. What passes this test is sure to have a strip, so the
  // result below can be dereferenced unchecked.
  if (!(canal >= 1 && canal <= 65499) && canal != CANAL_DIGI) return std::nullopt;
  return *faixa_do_canal(canal) + "/envio/aux/" + std::to_string(n) + "/pan";
}

// Accepts only paths that lead to aux n, so a musician's write cannot reach another output. A
// master change carries a position from 0 to 100 and channel 0; a send carries a raw level.
std::optional<MudancaDoMusico> interpretar_escrita_do_musico(std::string_view caminho, std::optional<double> numero,
                                                             std::uint32_t n) {
  auto c = mesas::analisar_caminho(caminho);
  if (!c) return std::nullopt;
  const auto* p = c->como<mesas::CaminhoDaMesa::ParametroDeFaixa>();
  if (!p || p->origem.lado) return std::nullopt;
  if (p->grupo_canonico == "strip" && !p->faixa_destino && p->origem.especie == "aux" &&
      p->origem.indice_da_faixa == n && p->folha == "fader")
    return MudancaDoMusico{TipoDaMudanca::master, 0, db_para_posicao(numero)};
  if (p->grupo_canonico != "envio" || !p->faixa_destino) return std::nullopt;
  const auto& d = *p->faixa_destino;
  if (d.especie != "aux" || d.lado || d.indice_da_faixa != n) return std::nullopt;
  const auto canal = canal_da_faixa(p->origem);
  if (!canal) return std::nullopt;
  if (p->folha == "nivel") {
    std::int64_t nivel = 0;
    // A missing number, NaN or anything at or below -120 leaves the level at 0, which is off.
    if (numero && *numero > -120.0) nivel = static_cast<std::int64_t>(std::clamp(std::round(*numero * 10.0 + 1200.0), 0.0, 1300.0));
    return MudancaDoMusico{TipoDaMudanca::envio, *canal, nivel};
  }
  if (p->folha == "pan") {
    // Pan has no off state to fall back on, so a missing number or NaN refuses the change.
    // Otherwise -30 becomes 70 on the raw 0 to 200 scale.
    if (p->origem.especie == "fx" || !numero || std::isnan(*numero)) return std::nullopt;
    const auto pan = static_cast<std::int64_t>(std::clamp(std::round(*numero), -100.0, 100.0)) + 100;
    return MudancaDoMusico{TipoDaMudanca::pan, *canal, pan};
  }
  return std::nullopt;
}

// Single updates become a new "valor" message, while session_approved keeps its fields and gains
// the whole mix. Whatever cannot be translated comes back unchanged.
Json traduzir_para_formato_novo(const Json& msg) {
  if (!msg.is_object()) return msg;
  const auto t = msg.find("type");
  if (t == msg.end() || !t->is_string()) return msg;
  const auto& tipo = t->get_ref<const std::string&>();
  std::optional<std::uint32_t> n;
  if (auto a = msg.find("aux_index"); a != msg.end())
    if (auto v = inteiro(*a); v && *v < 0xFFFFFFFFu) n = static_cast<std::uint32_t>(*v + 1);
  // The largest 32-bit index was refused above, since adding 1 to it would wrap to aux 0.
  if (!n) return msg;
  auto numero = [&](const char* chave, std::uint64_t teto) -> std::optional<std::uint64_t> {
    auto i = msg.find(chave);
    if (i == msg.end()) return std::nullopt;
    auto v = inteiro(*i);
    if (!v || *v > teto) return std::nullopt;
    return v;
  };
  auto valor = [](const std::string& caminho, Json v) {
    Json o = Json::object();
    o["caminho"] = caminho;
    o["type"] = "valor";
    o["valor"] = std::move(v);
    return o;
  };
  if (tipo == "aux_send_update" || tipo == "aux_pan_update") {
    auto canal = numero("channel", 65535);
    auto v = numero("value", 65535);
    if (!canal || !v) return msg;
    const auto c = static_cast<std::uint16_t>(*canal);
    if (tipo == "aux_send_update") {
      auto caminho = caminho_do_nivel(c, *n);
      if (!caminho) return msg;
      // The same field has two scales: on the master 82 is a position meaning 0 dB, on a send 1200
      // is a raw level meaning 0 dB.
      return valor(*caminho, ou_nulo(c == CANAL_MASTER ? posicao_para_db(static_cast<std::uint16_t>(*v)) : db_do_nivel(*v)));
    }
    auto caminho = caminho_do_pan(c, *n);
    if (!caminho) return msg;
    return valor(*caminho, static_cast<std::int64_t>(std::min<std::uint64_t>(*v, 200)) - 100);
  }
  if (tipo != "session_approved") return msg;
  Json mix = Json::object();
  auto pan = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, 200)) - 100; };
  if (auto s = msg.find("sends"); s != msg.end() && s->is_array()) {
    // Entry i belongs to channel i + 1, and the bound keeps that within 16 bits. A bad entry is
    // skipped without shifting those after it.
    for (std::size_t i = 0; i < s->size() && i < 65535; ++i)
      if (auto v = inteiro((*s)[i]); v && *v < 65536)
        if (auto c = caminho_do_nivel(static_cast<std::uint16_t>(i + 1), *n)) mix[*c] = ou_nulo(db_do_nivel(*v));
  }
  if (auto m = numero("master", 65535)) mix[*caminho_do_nivel(CANAL_MASTER, *n)] = ou_nulo(posicao_para_db(static_cast<std::uint16_t>(std::min<std::uint64_t>(*m, 100))));
  if (auto s = msg.find("pans"); s != msg.end() && s->is_array()) {
    for (std::size_t i = 0; i < s->size() && i < 65535; ++i)
      if (auto v = inteiro((*s)[i]); v && *v < 65536)
        if (auto c = caminho_do_pan(static_cast<std::uint16_t>(i + 1), *n)) mix[*c] = pan(*v);
  }
  // No upper limit is checked here because the conversions cap the values themselves, at 1300 for
  // the level and 200 for the pan.
  if (auto d = msg.find("digi"); d != msg.end() && d->is_object()) {
    if (auto v = d->find("value"); v != d->end())
      if (auto x = inteiro(*v)) mix[*caminho_do_nivel(CANAL_DIGI, *n)] = ou_nulo(db_do_nivel(*x));
    if (auto p = d->find("pan"); p != d->end())
      if (auto x = inteiro(*p)) mix[*caminho_do_pan(CANAL_DIGI, *n)] = pan(*x);
  }
  if (auto f = msg.find("fx"); f != msg.end() && f->is_array()) {
    // The limit of 33 ends at channel 65533; one more would land on digi.
    for (std::size_t k = 0; k < f->size() && k < 33; ++k) {
      const auto& e = (*f)[k];
      if (!e.is_object()) continue;
      if (auto v = e.find("value"); v != e.end())
        if (auto x = inteiro(*v)) mix[*caminho_do_nivel(static_cast<std::uint16_t>(65501 + k), *n)] = ou_nulo(db_do_nivel(*x));
    }
  }
  Json r = msg;
  r["mix"] = json::normalizar(mix);
  r["protocolo"] = 2;
  return r;
}

}  // namespace qz::iem
