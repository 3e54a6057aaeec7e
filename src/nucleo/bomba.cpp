/*
 * Keeps a set of periodic device reads going: it decides which request frames are due, matches
 * incoming frames to the reads that asked for them, and gathers the results into one JSON event
 * per delivery period. instalar_bomba sets up the state, after which the caller alternates
 * agendar_leituras, receber_na_bomba and tique_da_bomba, using proximo_instante_da_bomba to know
 * when to come back. Everything lives in the EstadoDaBomba passed in, where situacao runs parallel
 * to entradas by index. Nothing here reads a clock, sends or locks; time arrives as an argument
 * and frames leave as return values.
 */
#include "nucleo/bomba.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qz::nucleo {

using namespace std::chrono_literals;

namespace {

constexpr Duracao PASSO = 19ms;
constexpr Duracao SILENCIO_SEM_SINAL = 600ms;
constexpr Duracao BASE_MINIMA = 500ms;
// A wait limit beyond this is as good as never; it keeps the product inside a duration.
constexpr std::uint64_t LIMITE_MAXIMO_MS = std::uint64_t{1} << 40;

// The minimum of 38 bytes also covers the slice of 31 levels taken from offset 5 in
// receber_na_bomba.
bool quadro_de_medidores(Vista q) {
  return q.size() >= 38 && q[2] == TIPO_MEDIDORES && q[3] == 0x00 && q[4] == 0x1F;
}

bool leitura_com_pares(Vista q) { return q.size() > 8 && q[2] == TIPO_LEITURA && q[1] >= 3; }

// Byte 1 gives the end offset of the pairs, which start at 3: a value of 11 yields the 8 bytes
// from 3 to 10. It is capped at the frame's size, so a wrong length cannot reach past the end. The
// caller must have checked that byte 1 exists.
std::vector<Par> pares_do_quadro(Vista q) {
  const std::size_t l = std::min<std::size_t>(q[1], q.size());
  return ler_pares(q.subspan(3, l > 3 ? l - 3 : 0));
}

// Doubles the wait with each miss and stops at 64 times: a base of 600 ms gives 1200 after one
// miss and 38400 from the sixth on.
Duracao limite_de_espera(Duracao base, std::uint32_t faltas) {
  const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(base).count());
  const std::uint64_t fator = std::uint64_t{1} << std::min<std::uint32_t>(faltas, 6);
  const std::uint64_t total = std::min(ms, LIMITE_MAXIMO_MS) * fator;
  return std::chrono::milliseconds(static_cast<std::int64_t>(total));
}

}  // namespace

std::optional<EntradaDaBomba> converter_leitura(const LeituraDaBomba& l, std::uint32_t) {
  EntradaDaBomba e;
  // Ids win over the opcode, and an empty id list counts as none. A read with neither could never
  // be matched to an answer, so it is dropped.
  if (l.params && !l.params->empty()) e.ids = std::set<std::uint16_t>(l.params->begin(), l.params->end());
  else if (l.opcode) e.opcode = *l.opcode;
  else return std::nullopt;
  // Rounds to the nearest multiple of 19 ms, at least one: 50 gives 59 / 19 = 3 steps, or 57 ms,
  // and 0 gives 19 ms.
  const std::uint64_t n = std::max<std::uint64_t>((std::min(l.intervalo_ms, LIMITE_MAXIMO_MS) + 9) / 19, 1);
  e.intervalo = PASSO * static_cast<std::int64_t>(n);
  // Finite bounds with hi above lo keep the division in escalar_medidores meaningful. Otherwise
  // the frames are passed on unscaled.
  if (l.escala && std::isfinite(l.escala->first) && std::isfinite(l.escala->second) &&
      l.escala->second > l.escala->first) {
    e.escala_valida = true;
    e.lo = l.escala->first;
    e.hi = l.escala->second;
  }
  e.espera = l.espera.value_or(false);
  e.quadro = l.pacote;
  return e;
}

std::vector<EntradaDaBomba> converter_leituras(const std::vector<LeituraDaBomba>& ls, std::uint32_t conexao) {
  std::vector<EntradaDaBomba> v;
  for (const auto& l : ls)
    if (auto e = converter_leitura(l, conexao)) v.push_back(std::move(*e));
  return v;
}

std::optional<json::Json> instalar_bomba(EstadoDaBomba& e, std::vector<EntradaDaBomba> entradas, Duracao entrega,
                                         Duracao limite, std::uint32_t conexao, Instante agora) {
  // Drained first, so what the old reads gathered goes out as its own event and does not mix with
  // the new ones.
  auto registro = evento_da_bomba(e);
  // Sized before entradas is moved away below. Every read is due at once, and its silence is
  // counted from now.
  e.situacao.assign(entradas.size(), SituacaoDaEntrada{agora, std::nullopt, 0, agora});
  e.sem_sinal = false;
  e.proxima_entrega = agora + entrega;
  e.entradas = std::move(entradas);
  e.entrega = entrega;
  e.limite = limite;
  e.conexao = conexao;
  return registro;
}

std::optional<json::Json> parar_bomba(EstadoDaBomba& e) {
  e.entradas.reset();
  e.situacao.clear();
  e.proxima_entrega.reset();
  return evento_da_bomba(e);
}

void reiniciar_bomba(EstadoDaBomba& e, Instante agora) {
  for (auto& s : e.situacao) {
    s.esperando_desde.reset();
    s.faltas = 0;
    s.ultima_resposta = agora;
  }
}

std::vector<Bytes> agendar_leituras(EstadoDaBomba& e, Instante agora) {
  std::vector<Bytes> saida;
  if (!e.entradas) return saida;
  const Duracao base = e.limite < BASE_MINIMA ? BASE_MINIMA : e.limite;
  for (std::size_t i = 0; i < e.entradas->size(); ++i) {
    const auto& en = (*e.entradas)[i];
    auto& s = e.situacao[i];
    if (agora < s.devida) continue;
    // Keeps the rhythm when on time, but drops missed periods: due at 0 with a 19 ms interval and
    // called at 100, it becomes 100, not a backlog of five sends. It moves on even if the read is
    // then held back, which is tried again at the next due time.
    s.devida = std::max(s.devida + en.intervalo, agora);
    if (en.espera && s.esperando_desde) {
      if (agora - *s.esperando_desde < limite_de_espera(base, s.faltas)) continue;
      if (s.faltas < std::numeric_limits<std::uint32_t>::max()) ++s.faltas;
    }
    s.esperando_desde = agora;
    saida.push_back(en.quadro);
  }
  return saida;
}

bool receber_na_bomba(EstadoDaBomba& e, Vista q, Instante agora) {
  if (!e.entradas || q.size() <= 4 || q[0] != INICIO_DO_QUADRO) return false;
  auto& entradas = *e.entradas;
  std::optional<std::size_t> achada;
  bool por_ids = false;
  if (leitura_com_pares(q)) {
    const auto pares = pares_do_quadro(q);
    if (!pares.empty()) {
      por_ids = true;
      for (std::size_t i = 0; i < entradas.size() && !achada; ++i) {
        const auto& en = entradas[i];
        // All the ids in the answer must belong to one read, and the first such read in order
        // takes it. An answer with pairs that fit none is refused without trying the opcode match
        // below.
        const bool casa = en.ids ? std::all_of(pares.begin(), pares.end(), [&](const Par& p) { return en.ids->contains(p.id); })
                                 : en.opcode == TIPO_LEITURA;
        if (casa) achada = i;
      }
      if (!achada) return false;
    }
  }
  if (!por_ids) {
    for (std::size_t i = 0; i < entradas.size() && !achada; ++i)
      if (!entradas[i].ids && entradas[i].opcode == q[2]) achada = i;
    if (!achada) return false;
  }
  auto& s = e.situacao[*achada];
  // Any matched answer ends the wait and resets the doubled limit, whatever becomes of its data.
  s.esperando_desde.reset();
  s.faltas = 0;
  s.ultima_resposta = agora;
  const auto& en = entradas[*achada];
  if (!en.ids_do_modelo) {
    if (en.escala_valida && quadro_de_medidores(q)) escalar_medidores(e.medidores, q.subspan(5, 31), en.lo, en.hi);
    else e.quadros.emplace_back(q.begin(), q.end());
    return true;
  }
  if (leitura_com_pares(q)) {
    // Pairs of the model's ids go to the model's decoder (none is part of this program); the
    // others reach the page as one read answer.
    auto [_, outros] = separar_pares_por_ids(pares_do_quadro(q), en.ids_do_modelo->second);
    if (!outros.empty())
      if (auto r = montar_quadro(TIPO_LEITURA, pares_em_bytes(outros))) e.quadros.push_back(std::move(*r));
  }
  return true;
}

std::optional<json::Json> tique_da_bomba(EstadoDaBomba& e, Instante agora) {
  if (!e.entradas || !e.proxima_entrega || agora < *e.proxima_entrega) return std::nullopt;
  e.proxima_entrega = std::max(*e.proxima_entrega + e.entrega, agora);
  bool calado = false;
  for (std::size_t i = 0; i < e.entradas->size(); ++i) {
    const auto& en = (*e.entradas)[i];
    // Only id reads without a scale count for silence; one of them quiet for 600 ms is enough.
    if (!en.ids || en.escala_valida) continue;
    if (agora - e.situacao[i].ultima_resposta >= SILENCIO_SEM_SINAL) {
      calado = true;
      break;
    }
  }
  if (calado) {
    // Reported once per silence. The flag must clear at a later tick before a new one is reported.
    if (!e.sem_sinal) {
      e.sem_sinal = true;
      e.relatar_sem_sinal = true;
    }
  } else {
    e.sem_sinal = false;
  }
  return evento_da_bomba(e);
}

// Takes everything gathered and leaves the state empty, so nothing is delivered twice. No event is
// made when there is nothing to tell; otherwise "data" is present even if empty.
std::optional<json::Json> evento_da_bomba(EstadoDaBomba& e) {
  auto quadros = std::exchange(e.quadros, {});
  auto medidores = std::exchange(e.medidores, {});
  auto modelo = std::exchange(e.modelo, {});
  const bool relatar = std::exchange(e.relatar_sem_sinal, false);
  if (quadros.empty() && medidores.empty() && modelo.empty() && !relatar) return std::nullopt;
  json::Json r = json::Json::object();
  json::Json dados = json::Json::array();
  for (const auto& q : quadros) dados.push_back(q);
  r["data"] = std::move(dados);
  if (!medidores.empty()) {
    json::Json rta = json::Json::array();
    for (double m : medidores) rta.push_back(json::f64(m));
    r["rta"] = std::move(rta);
  }
  if (relatar) r["semSinal"] = true;
  r["type"] = "Pump";
  if (!modelo.empty()) r["x"] = std::move(modelo);
  return r;
}

std::optional<Instante> proximo_instante_da_bomba(const EstadoDaBomba& e) {
  if (!e.entradas) return std::nullopt;
  std::optional<Instante> t = e.proxima_entrega;
  for (const auto& s : e.situacao)
    if (!t || s.devida < *t) t = s.devida;
  return t;
}

// Appends, so several meter frames within one period follow each other in the list. With lo 0 and
// hi 200, byte 50 gives 0.25 and 250 is clamped to 1.
void escalar_medidores(std::vector<double>& saida, Vista bytes, double lo, double hi) {
  for (std::uint8_t b : bytes) saida.push_back(std::clamp((static_cast<double>(b) - lo) / (hi - lo), 0.0, 1.0));
}

std::pair<std::vector<Par>, std::vector<Par>> separar_pares_por_ids(std::span<const Par> pares,
                                                                   const std::set<std::uint16_t>& ids) {
  std::pair<std::vector<Par>, std::vector<Par>> r;
  for (const auto& p : pares) (ids.contains(p.id) ? r.first : r.second).push_back(p);
  return r;
}

}  // namespace qz::nucleo
