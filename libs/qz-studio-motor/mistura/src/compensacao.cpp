/*
 * Works out how long each signal path must be held back so that signals delayed by different
 * effect chains meet in time, and holds the delay lines that do it. Planning first measures the
 * chains and resolves destinations, then finds the latest arrival at each mixing point, going
 * through the buses from the deepest to the shallowest, and last turns the differences into delay
 * tables. Lines are built from those tables under hashed keys and exchanged with the running set
 * without allocating. Sums saturate, and bus loops are detected and left out of the arrivals.
 */
#include "qz-studio-motor/mistura/compensacao.hpp"

#include <algorithm>
#include <variant>

#include "qz-studio-motor/mistura/rampas.hpp"

namespace qz::motor {

using plano::BusDoPlano;
using plano::EtapaDoPlano;
using plano::FaixaDoPlano;
using plano::Plano;
using plano::SaidaDaFaixa;

// 64-bit FNV-1a. The loop variable is unsigned so that bytes above 127 enter as 128 to 255 and are
// not sign-extended into the upper bits. An empty text gives the starting constant.
std::uint64_t chave_fnv(std::string_view texto) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : texto) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The pre flag touches only the lowest bit, so the pre and post sends of one track to one bus
// cannot collide. `impressao_das_chaves` mixes the same three ingredients; keep the two in step.
std::uint64_t chave_do_send(std::string_view bus, std::uint64_t chave_da_faixa, bool pre) {
  return (chave_fnv(bus) * 0x9e3779b97f4a7c15ull) ^ rotl64(chave_da_faixa, 23) ^ (pre ? 1u : 0u);
}

namespace {

LatenciaDaEtapa latencia_da_linha_de(const EtapaDoPlano& etapa, std::uint32_t taxa) {
  return std::visit([&](const auto& registro) { return latencia_da_linha(registro, taxa); }, etapa.conteudo);
}

}  // namespace

// Stages without an instance have a latency fixed by their record and the rate. Otherwise the
// instance's report is added, capped first so that one absurd report cannot swamp the plan; the
// addition saturates instead of wrapping.
std::uint32_t latencia_da_etapa(const EtapaDoPlano& etapa, std::uint32_t taxa, LatenciaDoPlugin latencia_do_plugin) {
  const LatenciaDaEtapa l = latencia_da_linha_de(etapa, taxa);
  if (!l.instancia) return l.quadros;
  return somar_sat32(l.quadros, std::min(latencia_do_plugin(*l.instancia), LATENCIA_MAXIMA_DO_PLUGIN));
}

namespace {

// Stages run in series, so their latencies add up: 100, 0 and 50 frames make 150.
std::uint32_t latencia_da_lista(const std::vector<EtapaDoPlano>& c, std::uint32_t taxa, LatenciaDoPlugin lat) {
  std::uint32_t s = 0;
  for (const auto& e : c) s = somar_sat32(s, latencia_da_etapa(e, taxa, lat));
  return s;
}

// A stage that names a plug-in instance may delay whatever that instance reports.
bool lista_com_atraso(const std::vector<EtapaDoPlano>& c, std::uint32_t taxa) {
  for (const auto& e : c) {
    const LatenciaDaEtapa l = latencia_da_linha_de(e, taxa);
    // An instance counts even if it would report 0 frames, because the test does not ask it. The
    // answer therefore stays the same while a plug-in changes its report.
    if (l.quadros > 0 || l.instancia) return true;
  }
  return false;
}

// Kinds here are 0 master, 1 direct output, 2 bus (by index), 3 output beyond the device. They
// differ from the numbers in `DestinoResolvido`. A bus id that is not in the plan leaves the
// default destination.
DestinoDeLatencia destino_de(const SaidaDaFaixa& s, const Plano& p, std::uint16_t canais) {
  DestinoDeLatencia d;
  if (std::holds_alternative<SaidaDaFaixa::Master>(s.destino)) {
    d.tipo = 0;
  } else if (const auto* di = std::get_if<SaidaDaFaixa::Direta>(&s.destino)) {
    d.tipo = di->canal < canais ? 1 : 3;
  } else if (const auto* e = std::get_if<SaidaDaFaixa::Estereo>(&s.destino)) {
    // A pair needs both of its channels: with 2 channels, a pair from 0 fits and a pair from 1
    // would need channel 2, so it becomes kind 3.
    d.tipo = std::uint32_t{e->canal} + 1 < canais ? 1 : 3;
  } else if (const auto* b = std::get_if<SaidaDaFaixa::Bus>(&s.destino)) {
    if (auto i = achar_bus(p, b->id)) {
      d.tipo = 2;
      d.bus = *i;
    }
  }
  return d;
}

}  // namespace

// Linear search; if an id is repeated, the first bus in plan order wins.
std::optional<std::size_t> achar_bus(const Plano& plano, std::string_view id) {
  for (std::size_t i = 0; i < plano.buses.size(); ++i)
    if (plano.buses[i].id == id) return i;
  return std::nullopt;
}

// Counts the bus-to-bus hops from bus j to the first one that does not feed a known bus. With A
// into B into the master, A gives 1 and B gives 0. Without a loop the count stays below the number
// of buses, so the walk stops at nb + 1 and callers read a result above nb as a loop.
std::uint64_t profundidade_do_bus(const Plano& p, std::size_t j) {
  const std::size_t nb = p.buses.size();
  std::size_t atual = j;
  std::uint64_t n = 0;
  while (const auto* b = std::get_if<SaidaDaFaixa::Bus>(&p.buses[atual].saida.destino)) {
    auto k = achar_bus(p, b->id);
    if (!k || n == nb + 1) break;
    atual = *k;
    ++n;
  }
  return n;
}

bool algum_atraso(const Plano& p) {
  for (const auto& f : p.faixas)
    if (f.processamento && lista_com_atraso(f.processamento->cadeia, p.taxa)) return true;
  for (const auto& b : p.buses)
    if (lista_com_atraso(b.cadeia, p.taxa)) return true;
  return lista_com_atraso(p.master.cadeia, p.taxa);
}

namespace {

// Each chain's latency and each path's destination; the master chain's latency.
std::uint32_t latencias_e_destinos(TrabalhoDaCompensacao& w, const Plano& p, std::uint16_t canais,
                                   FiltroDeFaixas filtro, LatenciaDoPlugin lat) {
  const std::size_t nf = p.faixas.size(), nb = p.buses.size();
  w.latencia_das_faixas.assign(nf, 0);
  for (std::size_t i = 0; i < nf; ++i) {
    const auto& f = p.faixas[i];
    // A track without processing, or one the filter refuses, keeps latency 0 but still takes part
    // in the alignment.
    if (f.processamento && filtro(f)) w.latencia_das_faixas[i] = latencia_da_lista(f.processamento->cadeia, p.taxa, lat);
  }
  w.latencia_dos_bus.assign(nb, 0);
  for (std::size_t j = 0; j < nb; ++j) w.latencia_dos_bus[j] = latencia_da_lista(p.buses[j].cadeia, p.taxa, lat);
  const std::uint32_t lat_master = latencia_da_lista(p.master.cadeia, p.taxa, lat);

  w.profundidade_dos_bus.assign(nb, 0);
  for (std::size_t j = 0; j < nb; ++j) w.profundidade_dos_bus[j] = profundidade_do_bus(p, j);
  w.destino_das_faixas.resize(nf);
  for (std::size_t i = 0; i < nf; ++i) w.destino_das_faixas[i] = destino_de(p.faixas[i].saida, p, canais);
  w.destino_dos_bus.resize(nb);
  for (std::size_t j = 0; j < nb; ++j) {
    DestinoDeLatencia d;
    // A bus caught in a loop, or leading into one, keeps the default destination.
    if (w.profundidade_dos_bus[j] <= nb) {
      d = destino_de(p.buses[j].saida, p, canais);
      if (d.tipo == 2 && d.bus == j) d = DestinoDeLatencia{};
    }
    w.destino_dos_bus[j] = d;
  }
  return lat_master;
}

// Latest arrival, in frames, at the master input and at the direct outputs.
struct Chegadas {
  std::uint32_t master = 0, direta = 0;
};

// The latest arrival at every bus, at the master and at the direct outputs, buses deepest first.
Chegadas chegadas(TrabalhoDaCompensacao& w, const Plano& p) {
  const std::size_t nf = p.faixas.size(), nb = p.buses.size();
  w.chegada_aos_bus.assign(nb, 0);
  w.saida_dos_bus.assign(nb, 0);
  std::uint32_t chegada_master = 0, chegada_direta = 0;
  // Raises the latest arrival at a destination to v; kind 3 is heard nowhere and is ignored.
  auto elevar = [&](const DestinoDeLatencia& d, std::uint32_t v) {
    if (d.tipo == 0) chegada_master = std::max(chegada_master, v);
    else if (d.tipo == 1) chegada_direta = std::max(chegada_direta, v);
    else if (d.tipo == 2) w.chegada_aos_bus[d.bus] = std::max(w.chegada_aos_bus[d.bus], v);
  };
  for (std::size_t i = 0; i < nf; ++i) {
    const std::uint32_t L = w.latencia_das_faixas[i];
    elevar(w.destino_das_faixas[i], L);
    // A send reaches its bus with the latency of the track's whole chain, pre or post alike.
    for (const auto& e : p.faixas[i].sends)
      if (auto k = achar_bus(p, e.bus)) w.chegada_aos_bus[*k] = std::max(w.chegada_aos_bus[*k], L);
  }
  // Deepest first, ties in plan order (an insertion sort is stable and needs no buffer).
  w.ordem.resize(nb);
  for (std::size_t j = 0; j < nb; ++j) w.ordem[j] = j;
  for (std::size_t a = 1; a < nb; ++a) {
    const std::size_t v = w.ordem[a];
    std::size_t b = a;
    // The strict comparison is what keeps ties in plan order: depths 0, 2, 1, 2 give the order 1,
    // 3, 2, 0.
    while (b > 0 && w.profundidade_dos_bus[w.ordem[b - 1]] < w.profundidade_dos_bus[v]) {
      w.ordem[b] = w.ordem[b - 1];
      --b;
    }
    w.ordem[b] = v;
  }
  // A bus's arrival is final only after the buses feeding it have been added, and those are
  // deeper, hence the order. Buses in a loop have no such order; they are skipped and their output
  // stays at 0.
  for (std::size_t j : w.ordem) {
    if (w.profundidade_dos_bus[j] > nb) continue;
    w.saida_dos_bus[j] = somar_sat32(w.chegada_aos_bus[j], w.latencia_dos_bus[j]);
    elevar(w.destino_dos_bus[j], w.saida_dos_bus[j]);
  }
  return Chegadas{chegada_master, chegada_direta};
}

}  // namespace

void planejar_compensacao(TabelasDeCompensacao& s, TrabalhoDaCompensacao& w, const Plano& p, std::uint16_t canais,
                          FiltroDeFaixas filtro, LatenciaDoPlugin lat) {
  s.latencia_total = 0;
  s.atraso_do_master = 0;
  // With nothing that can delay, the tables are left empty, which `montar_atrasos_de_compensacao`
  // reads as no delay.
  if (!algum_atraso(p)) {
    s.atraso_das_faixas.clear();
    s.atrasos_dos_envios.clear();
    s.atraso_dos_bus.clear();
    s.chegada_das_faixas.clear();
    return;
  }
  const std::size_t nf = p.faixas.size(), nb = p.buses.size();
  const std::uint32_t lat_master = latencias_e_destinos(w, p, canais, filtro, lat);
  const auto [chegada_master, chegada_direta] = chegadas(w, p);
  // Say the latest arrival at the master is 100, its chain takes 20 and a direct track arrives at
  // 30. The master path then ends at 120, the total is 120, and the direct track waits 90. Were
  // the direct arrival 200, the total would be 200 and the master would wait 80.
  const std::uint32_t no_master = somar_sat32(lat_master, chegada_master);
  s.latencia_total = std::max(no_master, chegada_direta);
  s.atraso_do_master = subtrair_sat32(s.latencia_total, no_master);

  auto chegada_em = [&](const DestinoDeLatencia& d) -> std::uint32_t {
    switch (d.tipo) {
      case 0: return chegada_master;
      // Direct outputs bypass the master chain, so they align with the end of the whole mix and
      // not with the master's input.
      case 1: return s.latencia_total;
      case 2: return w.chegada_aos_bus[d.bus];
      default: return 0;
    }
  };
  s.atraso_das_faixas.resize(nf);
  s.chegada_das_faixas.resize(nf);
  s.atrasos_dos_envios.resize(nf);
  for (std::size_t i = 0; i < nf; ++i) {
    const std::uint32_t L = w.latencia_das_faixas[i];
    const auto& dest = w.destino_das_faixas[i];
    s.atraso_das_faixas[i] = dest.tipo == 3 ? 0 : subtrair_sat32(chegada_em(dest), L);
    auto& envios = s.atrasos_dos_envios[i];
    envios.resize(p.faixas[i].sends.size());
    std::uint32_t maior = s.atraso_das_faixas[i];
    for (std::size_t k = 0; k < envios.size(); ++k) {
      auto b = achar_bus(p, p.faixas[i].sends[k].bus);
      envios[k] = b ? subtrair_sat32(w.chegada_aos_bus[*b], L) : 0;
      maior = std::max(maior, envios[k]);
    }
    // Latency plus the longest wait on any of the track's paths: 10 frames with waits of 5 and 40
    // give 50.
    s.chegada_das_faixas[i] = somar_sat32(maior, L);
  }
  s.atraso_dos_bus.resize(nb);
  for (std::size_t j = 0; j < nb; ++j) {
    const auto& dest = w.destino_dos_bus[j];
    s.atraso_dos_bus[j] = dest.tipo == 3 ? 0 : subtrair_sat32(chegada_em(dest), w.saida_dos_bus[j]);
  }
}

// Makes its own tables and work lists on each call; a caller that plans repeatedly can pass them
// to the other overload and reuse their storage.
TabelasDeCompensacao planejar_compensacao(const Plano& p, std::uint16_t canais, FiltroDeFaixas filtro,
                                          LatenciaDoPlugin lat) {
  TabelasDeCompensacao t;
  TrabalhoDaCompensacao w;
  planejar_compensacao(t, w, p, canais, filtro, lat);
  return t;
}

void LinhaDeAtraso::limpar() {
  // The flag saves refilling a line that is already silent, since `atrasar` calls this on each
  // block without delay. The index may stay where it is, because a buffer of zeros reads the same
  // from any position.
  if (em_uso) std::fill(buffer.begin(), buffer.end(), 0.0f);
  em_uso = false;
}

void atrasar(LinhaDeAtraso& l, std::uint32_t d, std::span<float> a) {
  if (d == 0) {
    l.limpar();
    return;
  }
  // A new length restarts the line in silence and may allocate; a line built beforehand with
  // exactly d samples avoids that.
  if (l.buffer.size() != d) {
    l.buffer.assign(d, 0.0f);
    l.indice = 0;
  }
  float* b = l.buffer.data();
  std::size_t k = l.indice;
  for (float& x : a) {
    // The buffer is exactly d long, so the slot about to be written holds the sample from d steps
    // earlier, and one swap does both jobs. With d = 3 a fresh line turns 1, 2, 3, 4, 5 into 0, 0,
    // 0, 1, 2.
    std::swap(x, b[k]);
    if (++k == d) k = 0;
  }
  l.indice = k;
  l.em_uso = true;
}

AtrasosDeCompensacao criar_atrasos_de_compensacao_reservados() {
  AtrasosDeCompensacao a;
  a.faixas.reserve(256);
  a.sends.reserve(512);
  a.bus.reserve(64);
  return a;
}

AtrasosDeCompensacao montar_atrasos_de_compensacao(const Plano& p, const TabelasDeCompensacao& t) {
  AtrasosDeCompensacao a = criar_atrasos_de_compensacao_reservados();
  // No delay anywhere gives maps without entries, matching the fingerprint 0 of
  // `impressao_das_chaves`.
  if (t.latencia_total == 0) return a;
  for (std::size_t i = 0; i < p.faixas.size(); ++i) {
    const auto& f = p.faixas[i];
    const std::uint64_t k = chave_fnv(f.id);
    const std::uint32_t d = i < t.atraso_das_faixas.size() ? t.atraso_das_faixas[i] : 0;
    // An entry is made even for a delay of 0, so the set of keys depends on the plan's ids and
    // sends and not on the amounts.
    a.faixas[k].linha.buffer.assign(d, 0.0f);
    for (std::size_t s = 0; s < f.sends.size(); ++s) {
      const std::uint32_t ds = i < t.atrasos_dos_envios.size() && s < t.atrasos_dos_envios[i].size() ? t.atrasos_dos_envios[i][s] : 0;
      a.sends[chave_do_send(f.sends[s].bus, k, f.sends[s].pre)].buffer.assign(ds, 0.0f);
    }
  }
  for (std::size_t j = 0; j < p.buses.size(); ++j) {
    const std::uint32_t d = j < t.atraso_dos_bus.size() ? t.atraso_dos_bus[j] : 0;
    // Buses and the master carry two channels, so their lines hold twice the frames.
    a.bus[chave_fnv(p.buses[j].id)].buffer.assign(std::size_t{2} * d, 0.0f);
  }
  a.master.buffer.assign(std::size_t{2} * t.atraso_do_master, 0.0f);
  return a;
}

namespace {

LinhaDeAtraso& linha_de(LinhaDeAtraso& l) { return l; }
LinhaDeAtraso& linha_de(LinhaDaFaixa& l) { return l.linha; }

// Exchanges the lines both sets hold, hands the running set's stale lines (keys the new set
// lacks) over to the new set, and moves the lines only the new set has into the running one.
// Node handles move entries between maps without allocating.
template <class Mapa>
void tomar_mapa(Mapa& r, Mapa& n) {
  // For example, a running set {A, B} and a new set {B, C} end as {new B, C} and {old B, A}.
  for (auto& [k, v] : n) {
    linha_de(v).devolvida = false;
    auto it = r.find(k);
    if (it != r.end()) std::swap(it->second, v);
  }
  for (auto it = r.begin(); it != r.end();) {
    if (!n.contains(it->first)) {
      auto no = r.extract(it++);
      // The mark tells a line handed over here from one that only the new set had; without it the
      // loop below would move the stale line straight back.
      linha_de(no.mapped()).devolvida = true;
      n.insert(std::move(no));
    } else {
      ++it;
    }
  }
  for (auto it = n.begin(); it != n.end();) {
    if (!linha_de(it->second).devolvida && !r.contains(it->first)) {
      r.insert(n.extract(it++));
    } else {
      ++it;
    }
  }
}

}  // namespace

// r is the running set and n the new one. Afterwards n holds only what the running set let go of,
// so the caller decides where it is freed.
void trocar_atrasos_de_compensacao(AtrasosDeCompensacao& r, AtrasosDeCompensacao& n) {
  tomar_mapa(r.faixas, n.faixas);
  tomar_mapa(r.sends, n.sends);
  tomar_mapa(r.bus, n.bus);
  std::swap(r.master, n.master);
}

// Fingerprint of the keys, in plan order, that the lines are stored under. Delay amounts do not
// enter it, apart from a total of 0, so equal fingerprints do not mean equal line lengths.
std::uint64_t impressao_das_chaves(const Plano& p, const TabelasDeCompensacao& t) {
  if (t.latencia_total == 0) return 0;
  constexpr std::uint64_t P = 0x100000001b3ull;
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const auto& f : p.faixas) {
    const std::uint64_t k = chave_fnv(f.id);
    h = rotl64((h ^ k) * P, 7);
    for (const auto& s : f.sends) {
      const std::uint64_t b = chave_fnv(s.bus) * 0x9e3779b97f4a7c15ull;
      h = rotl64((rotl64(k, 23) ^ h ^ b ^ (s.pre ? 1u : 0u)) * P, 7);
    }
  }
  // The extra constant makes a bus contribute differently from a track with the same id.
  for (const auto& b : p.buses) h = rotl64((h ^ chave_fnv(b.id) ^ 0x5bd1e995ull) * P, 7);
  return h;
}

}  // namespace qz::motor
