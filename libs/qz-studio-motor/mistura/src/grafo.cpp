// The mix graph, compiled from a plan's structure.
#include "qz-studio-motor/mistura/grafo.hpp"

#include <algorithm>
#include <variant>

#include "qz-studio-motor/mistura/compensacao.hpp"
#include "qz-studio-motor/mistura/mistura.hpp"

namespace qz::motor {

using plano::Plano;
using plano::SaidaDaFaixa;

namespace {

// The pointer is borrowed from `s`, so it lasts only as long as that output does; null means the
// output is not a bus.
const std::string* bus_de(const SaidaDaFaixa& s) {
  const auto* b = std::get_if<SaidaDaFaixa::Bus>(&s.destino);
  return b ? &b->id : nullptr;
}

// Calls `f` with every key source every chain names (tracks', buses', then the master's), and
// with SEM_BUS after each chain.
template <class F>
void cada_fonte(const Plano& p, F&& f) {
  // The null call after each chain also comes when the chain names no source, so a listener can
  // count sources chain by chain and an empty chain counts as 0.
  auto lista = [&](const std::vector<plano::EtapaDoPlano>& cadeia) {
    for (const auto& et : cadeia)
      std::visit(
          [&](const auto& r) {
            fontes_de_chave_da_linha(r, [&](const std::optional<std::string>& x) {
              if (x) f(&*x);
            });
          },
          et.conteudo);
    f(nullptr);
  };
  // A track without processing still reports one empty chain. This keeps one count per track, then
  // one per bus, which is the order `Conferencia` reads them back in.
  for (const auto& x : p.faixas)
    if (x.processamento) lista(x.processamento->cadeia);
    else f(nullptr);
  for (const auto& x : p.buses) lista(x.cadeia);
}

// The plan read once beside its copy, track by track and then bus by bus, so that a steady
// block passes over each plan entry once to find the graph still holds.
struct Conferencia {
  const GrafoDaMistura::Copia& c;
  // These cursors run over flat lists shared by all tracks and buses and are never rewound. The
  // checks must therefore visit the tracks in plan order and then the buses, as `grafo_vale` does.
  std::size_t send = 0, fonte = 0, cadeia = 0;

  // The key sources of one chain (none without `etapas`) are the copy's next ones.
  bool mesma_cadeia(const std::vector<plano::EtapaDoPlano>* etapas) {
    std::uint32_t nessa = 0;
    bool igual = true;
    if (etapas)
      for (const auto& et : *etapas)
        std::visit(
            [&](const auto& r) {
              fontes_de_chave_da_linha(r, [&](const std::optional<std::string>& x) {
                // After the first mismatch the remaining sources are skipped. The bound on `fonte`
                // in the next step matters because the plan may now name more sources than the
                // copy holds.
                if (!x || !igual) return;
                igual = fonte < c.fontes.size() && c.fontes[fonte] == *x;
                ++fonte;
                ++nessa;
              });
            },
            et.conteudo);
    // The flat list alone cannot tell where a source sits. With sources a and b, one in each of
    // two chains gives counts 1, 1, while both in the first chain gives 2, 0 with the same list.
    if (!igual || cadeia >= c.fontes_por_cadeia.size() || c.fontes_por_cadeia[cadeia] != nessa) return false;
    ++cadeia;
    return true;
  }

  bool mesma_faixa(std::size_t i, const plano::FaixaDoPlano& f) {
    // `i` is not bounds-checked here; `grafo_vale` compares the list sizes beforehand. Matching
    // the send count before the loop below also keeps `send` inside the copied list.
    if (c.solo_das_faixas[i] != f.solo || c.faixas[i] != f.id || !(c.saidas_das_faixas[i] == f.saida) ||
        c.sends_por_faixa[i] != f.sends.size())
      return false;
    for (const auto& x : f.sends) {
      if (c.sends[send].second != x.pre || c.sends[send].first != x.bus) return false;
      ++send;
    }
    return mesma_cadeia(f.processamento ? &f.processamento->cadeia : nullptr);
  }

  bool mesmo_bus(std::size_t j, const plano::BusDoPlano& b) {
    // Mute, volume and pan are not compared, because the mixer reads them from the plan in every
    // block. Moving a fader thus leaves the graph valid, while a solo, a name, an output or a key
    // source forces a new one.
    return c.solo_dos_bus[j] == b.solo && c.bus[j] == b.id && c.saidas_dos_bus[j] == b.saida && mesma_cadeia(&b.cadeia);
  }
};

void copiar_estrutura(GrafoDaMistura::Copia& c, const Plano& p, std::uint16_t canais) {
  const std::size_t nf = p.faixas.size(), nb = p.buses.size();
  c.canais = canais;
  c.faixas.resize(nf);
  c.saidas_das_faixas.resize(nf);
  c.solo_das_faixas.resize(nf);
  c.sends_por_faixa.resize(nf);
  // Lists of names are resized rather than emptied, so that each name keeps its room.
  std::size_t sends = 0;
  // The total is counted first so that the flat list is sized once. Tracks with 2, 0 and 3 sends
  // fill 5 entries, and `k` runs on from one track to the next.
  for (const auto& f : p.faixas) sends += f.sends.size();
  c.sends.resize(sends);
  std::size_t k = 0;
  for (std::size_t i = 0; i < nf; ++i) {
    const auto& f = p.faixas[i];
    c.faixas[i] = f.id;
    c.saidas_das_faixas[i] = f.saida;
    c.solo_das_faixas[i] = f.solo;
    c.sends_por_faixa[i] = static_cast<std::uint32_t>(f.sends.size());
    for (const auto& s : f.sends) {
      c.sends[k].first = s.bus;
      c.sends[k++].second = s.pre;
    }
  }
  c.bus.resize(nb);
  c.saidas_dos_bus.resize(nb);
  c.solo_dos_bus.resize(nb);
  for (std::size_t j = 0; j < nb; ++j) {
    c.bus[j] = p.buses[j].id;
    c.saidas_dos_bus[j] = p.buses[j].saida;
    c.solo_dos_bus[j] = p.buses[j].solo;
  }
  std::size_t fontes = 0;
  // The sources are walked twice: once to count them and size the list, then again to copy the
  // names and close each chain's count at the null mark.
  cada_fonte(p, [&](const std::string* x) { fontes += x ? 1 : 0; });
  c.fontes.resize(fontes);
  c.fontes_por_cadeia.clear();
  std::uint32_t nessa = 0;
  k = 0;
  cada_fonte(p, [&](const std::string* x) {
    if (!x) {
      c.fontes_por_cadeia.push_back(nessa);
      nessa = 0;
      return;
    }
    c.fontes[k++] = *x;
    ++nessa;
  });
  if (p.analise) c.analise = p.analise->dono;
  else c.analise.reset();
  c.pastas = p.medidores_de_pasta;
}

// Bus keys, resolved outputs, next hops and depths.
void compilar_bus(GrafoDaMistura& g, const Plano& p, std::uint16_t canais) {
  const std::size_t nb = p.buses.size();
  g.chaves_dos_bus.resize(nb);
  g.bus_por_chave.resize(nb);
  for (std::size_t j = 0; j < nb; ++j) {
    g.chaves_dos_bus[j] = chave_fnv(p.buses[j].id);
    g.bus_por_chave[j] = {g.chaves_dos_bus[j], static_cast<std::uint32_t>(j)};
  }
  // Sorting by key and then by place lets `indice` search by halves, and puts the earliest bus
  // first if two share a key.
  std::sort(g.bus_por_chave.begin(), g.bus_por_chave.end());
  g.proximo_bus.assign(nb, SEM_BUS);
  g.profundidade.resize(nb);
  g.saidas_dos_bus.resize(nb);
  for (std::size_t j = 0; j < nb; ++j) {
    // An output that is not a bus, or that names a bus the plan lacks, leaves SEM_BUS here and so
    // ends any walk along the route.
    if (const auto* id = bus_de(p.buses[j].saida))
      if (auto k = achar_bus(p, *id)) g.proximo_bus[j] = static_cast<std::uint32_t>(*k);
    g.profundidade[j] = profundidade_do_bus(p, j);
    // A depth above the number of buses marks a route that loops, the same test `misturar_bus`
    // makes. Such a bus gets an empty destination. Passing the bus's own key makes the resolver
    // refuse an output back into itself.
    g.saidas_dos_bus[j] = g.profundidade[j] > nb ? DestinoResolvido{}
                                                 : resolver_saida_da_faixa(p.buses[j].saida, g.chaves_dos_bus[j],
                                                                           g.chaves_dos_bus, canais);
  }
  g.bus_chega_ao_master.assign(nb, 0);
  for (std::size_t j = 0; j < nb; ++j) {
    std::size_t atual = j;
    // The step limit ends the walk on a looping route. For A to B to master, step 0 moves from A
    // to B and step 1 finds the master, so A is marked; for A to B to A the steps run out and A
    // stays 0.
    for (std::size_t h = 0; h <= nb; ++h) {
      const auto& s = p.buses[atual].saida.destino;
      if (std::holds_alternative<SaidaDaFaixa::Master>(s)) {
        g.bus_chega_ao_master[j] = 1;
        break;
      }
      if (g.proximo_bus[atual] == SEM_BUS) break;
      atual = g.proximo_bus[atual];
    }
  }
}

// Whether track f sounds under the plan's solo (its mute aside).
bool soa_sob_solo(const GrafoDaMistura& g, const Plano& p, const plano::FaixaDoPlano& f) {
  // With no solo anywhere every track sounds. Otherwise a track sounds if it is soloed itself or
  // if a bus along its output route is; its sends are not considered. `g.solo` and `proximo_bus`
  // must already be filled.
  if (!g.solo || f.solo) return true;
  const auto* id = bus_de(f.saida);
  if (!id) return false;
  auto j = achar_bus(p, *id);
  // The walk visits at most as many buses as the plan has, so a loop without a soloed bus ends in
  // false.
  for (std::size_t h = 0; j && h < p.buses.size(); ++h) {
    if (p.buses[*j].solo) return true;
    if (g.proximo_bus[*j] == SEM_BUS) return false;
    j = g.proximo_bus[*j];
  }
  return false;
}

void compilar_sends(GrafoDaMistura& g, const Plano& p) {
  const std::size_t nf = p.faixas.size();
  // Track i's sends occupy the places from entry i up to entry i + 1, hence the extra entry.
  // Counts of 2, 0 and 3 give 0, 2, 2, 5.
  g.inicio_dos_sends.resize(nf + 1);
  g.sends.clear();
  for (std::size_t i = 0; i < nf; ++i) {
    g.inicio_dos_sends[i] = static_cast<std::uint32_t>(g.sends.size());
    const auto& sends = p.faixas[i].sends;
    for (std::size_t n = 0; n < sends.size(); ++n) {
      const auto& s = sends[n];
      SendNoGrafo x;
      x.indice = static_cast<std::uint32_t>(n);
      if (auto j = achar_bus(p, s.bus)) x.bus = static_cast<std::uint32_t>(*j);
      x.chave = chave_do_send(s.bus, g.chaves_das_faixas[i], s.pre);
      x.chave_do_bus = chave_fnv(s.bus);
      x.pre = s.pre;
      // A second send from this track to the same bus, on the same side of the fader, is marked as
      // a repeat, and `enviar_sends` skips it so that the audio is not added twice.
      for (std::size_t m = 0; m < n && !x.repetido; ++m) x.repetido = sends[m].pre == s.pre && sends[m].bus == s.bus;
      g.sends.push_back(x);
    }
  }
  g.inicio_dos_sends[nf] = static_cast<std::uint32_t>(g.sends.size());
  g.bus_dos_sends.resize(g.sends.size());
  for (std::size_t k = 0; k < g.sends.size(); ++k) g.bus_dos_sends[k] = g.indice(g.sends[k].chave_do_bus);
  // The first send of each key in plan order, from the (key, place) pairs sorted.
  auto& lugares = g.lugares_dos_sends;
  lugares.clear();
  for (std::size_t k = 0; k < g.sends.size(); ++k)
    lugares.emplace_back(g.sends[k].chave, static_cast<std::uint32_t>(k));
  // Sorted pairs put the earliest place first within each key. Keys 9, 4, 9 become (4,1), (9,0),
  // (9,2): sends 1 and 0 are first, send 2 is not. Only first sends retarget the shared level in
  // `mirar_sends`, and the key list comes out sorted and unique, as its binary search needs.
  std::sort(lugares.begin(), lugares.end());
  g.chaves_dos_sends.clear();
  for (std::size_t k = 0; k < lugares.size(); ++k) {
    const bool primeira = k == 0 || lugares[k - 1].first != lugares[k].first;
    g.sends[lugares[k].second].primeira = primeira;
    if (primeira) g.chaves_dos_sends.push_back(lugares[k].first);
  }
}

// Key sources, folder meters and the analysed chain.
void compilar_leituras(GrafoDaMistura& g, const Plano& p) {
  const std::size_t nf = p.faixas.size(), nb = p.buses.size();
  g.fonte_faixa.assign(nf, 0);
  g.fonte_bus.assign(nb, 0);
  cada_fonte(p, [&](const std::string* x) {
    if (!x) return;
    // Tracks are tried before buses, so a track wins when a bus has the same name; `achar_chave`
    // resolves names in the same order. An unknown name marks nothing.
    for (std::size_t i = 0; i < nf; ++i)
      if (p.faixas[i].id == *x) {
        g.fonte_faixa[i] = 1;
        return;
      }
    if (auto j = achar_bus(p, *x)) g.fonte_bus[*j] = 1;
  });
  g.inicio_das_pastas.resize(nf + 1);
  g.pastas.clear();
  g.saida_direta.resize(nf);
  g.faixa_analisada.assign(nf, 0);
  g.bus_analisado.assign(nb, 0);
  for (std::size_t i = 0; i < nf; ++i) {
    const auto& f = p.faixas[i];
    g.inicio_das_pastas[i] = static_cast<std::uint32_t>(g.pastas.size());
    for (std::size_t m = 0; m < p.medidores_de_pasta.size(); ++m) {
      const auto& lista = p.medidores_de_pasta[m].faixas;
      if (std::find(lista.begin(), lista.end(), f.id) != lista.end()) g.pastas.push_back(static_cast<std::uint32_t>(m));
    }
    g.saida_direta[i] = std::holds_alternative<SaidaDaFaixa::Direta>(f.saida.destino);
    g.faixa_analisada[i] = p.analise && p.analise->dono == f.id;
  }
  g.inicio_das_pastas[nf] = static_cast<std::uint32_t>(g.pastas.size());
  for (std::size_t j = 0; j < nb; ++j) g.bus_analisado[j] = p.analise && p.analise->dono == p.buses[j].id;
  g.master_analisado = p.analise && p.analise->dono == NOME_DO_MASTER;
  // The analysis values occupy the last meter slots. Two tracks, one bus, the master and one
  // folder take 5 slots, so the analysis starts at slot 5.
  g.base_da_analise = slots_de_medidores(p) - (p.analise ? VALORES_DA_ANALISE : 0);
}

// Buses deepest first; key sources first among equals; then plan order.
void ordenar_bus(GrafoDaMistura& g) {
  const std::size_t nb = g.profundidade.size();
  g.ordem_dos_bus.resize(nb);
  for (std::size_t j = 0; j < nb; ++j) g.ordem_dos_bus[j] = static_cast<std::uint32_t>(j);
  // A deeper bus must run before the one it feeds, or its audio would arrive too late for that
  // block. At equal depth, key sources go first so that their audio is ready for the others'
  // chains.
  auto antes = [&](std::size_t x, std::size_t y) {
    if (g.profundidade[x] != g.profundidade[y]) return g.profundidade[x] > g.profundidade[y];
    return g.fonte_bus[x] > g.fonte_bus[y];
  };
  // This insertion sort works in place and moves a bus only past one it must strictly precede, so
  // ties keep plan order. Depths 1, 2, 2 with only bus 2 a key source give the order 2, 1, 0.
  for (std::size_t a = 1; a < nb; ++a) {
    const std::uint32_t v = g.ordem_dos_bus[a];
    std::size_t k = a;
    while (k > 0 && antes(v, g.ordem_dos_bus[k - 1])) {
      g.ordem_dos_bus[k] = g.ordem_dos_bus[k - 1];
      --k;
    }
    g.ordem_dos_bus[k] = v;
  }
}

}  // namespace

std::uint32_t GrafoDaMistura::indice(std::uint64_t chave) const {
  // Searching with place 0 lands on the first pair holding this key. The result is valid only
  // while `bus_por_chave` is sorted.
  auto it =
      std::lower_bound(bus_por_chave.begin(), bus_por_chave.end(), std::pair<std::uint64_t, std::uint32_t>{chave, 0});
  return it != bus_por_chave.end() && it->first == chave ? it->second : SEM_BUS;
}

bool GrafoDaMistura::chega_ao_master(const DestinoResolvido& d) const {
  // Type 1 is the master and type 2 a bus, which is then judged by its precomputed route; other
  // types go straight to output channels or nowhere.
  if (d.tipo == 1) return true;
  if (d.tipo != 2) return false;
  const std::uint32_t j = indice(d.bus);
  return j != SEM_BUS && bus_chega_ao_master[j];
}

void reservar_grafo(GrafoDaMistura& g, std::size_t faixas, std::size_t bus, std::size_t sends) {
  auto& c = g.copia;
  c.faixas.resize(faixas);
  c.bus.resize(bus);
  for (auto& s : c.faixas) s.reserve(64);
  for (auto& s : c.bus) s.reserve(64);
  c.faixas.clear();
  c.bus.clear();
  for (auto* v : {&c.solo_das_faixas, &g.soa_sob_solo, &g.fonte_faixa, &g.saida_direta, &g.faixa_analisada})
    v->reserve(faixas);
  for (auto* v : {&c.solo_dos_bus, &g.bus_chega_ao_master, &g.fonte_bus, &g.bus_analisado}) v->reserve(bus);
  c.saidas_das_faixas.reserve(faixas);
  c.saidas_dos_bus.reserve(bus);
  c.sends.reserve(sends);
  c.sends_por_faixa.reserve(faixas);
  c.fontes.reserve(64);
  // One count per chain, for each track and each bus.
  c.fontes_por_cadeia.reserve(faixas + bus);
  g.chaves_das_faixas.reserve(faixas);
  g.chaves_dos_bus.reserve(bus);
  g.bus_por_chave.reserve(bus);
  g.saidas_das_faixas.reserve(faixas);
  g.bus_das_saidas.reserve(faixas);
  g.saidas_dos_bus.reserve(bus);
  g.proximo_bus.reserve(bus);
  g.inicio_dos_sends.reserve(faixas + 1);
  g.sends.reserve(sends);
  g.bus_dos_sends.reserve(sends);
  g.lugares_dos_sends.reserve(sends);
  g.chaves_dos_sends.reserve(sends);
  g.chaves_ordenadas.reserve(faixas);
  g.profundidade.reserve(bus);
  g.ordem_dos_bus.reserve(bus);
  g.inicio_das_pastas.reserve(faixas + 1);
  g.pastas.reserve(faixas);
  g.cadeias_das_faixas.reserve(faixas);
  g.tabela_sem_a_faixa.reserve(faixas);
  g.cadeias_dos_bus.reserve(bus);
}

bool grafo_vale(const GrafoDaMistura& g, const Plano& p, std::uint16_t canais) {
  const auto& c = g.copia;
  // The size checks come first because `Conferencia` indexes the copy by the plan's places.
  if (!g.compilado || c.canais != canais || c.faixas.size() != p.faixas.size() || c.bus.size() != p.buses.size())
    return false;
  // The analysed owner must match in both directions: a newly requested analysis, a dropped one
  // and a changed owner each invalidate the graph.
  if (p.analise ? !c.analise || *c.analise != p.analise->dono : c.analise.has_value()) return false;
  Conferencia conf{c};
  for (std::size_t i = 0; i < p.faixas.size(); ++i)
    if (!conf.mesma_faixa(i, p.faixas[i])) return false;
  for (std::size_t j = 0; j < p.buses.size(); ++j)
    if (!conf.mesmo_bus(j, p.buses[j])) return false;
  return conf.fonte == c.fontes.size() && conf.cadeia == c.fontes_por_cadeia.size() && c.pastas == p.medidores_de_pasta;
}

void compilar_grafo(GrafoDaMistura& g, const Plano& p, std::uint16_t canais) {
  copiar_estrutura(g.copia, p, canais);
  const std::size_t nf = p.faixas.size();
  // Buses come first because resolving track outputs needs their keys, and the solo walk needs
  // their next hops.
  compilar_bus(g, p, canais);
  g.chaves_das_faixas.resize(nf);
  g.saidas_das_faixas.resize(nf);
  for (std::size_t i = 0; i < nf; ++i) {
    g.chaves_das_faixas[i] = chave_fnv(p.faixas[i].id);
    // Without a bus key the resolver does not test channel numbers against `canais`, so a track
    // keeps an out-of-range output; `rotear_faixa` tests each channel as it writes.
    g.saidas_das_faixas[i] = resolver_saida_da_faixa(p.faixas[i].saida, std::nullopt, g.chaves_dos_bus, canais);
  }
  g.bus_das_saidas.resize(nf);
  for (std::size_t i = 0; i < nf; ++i)
    g.bus_das_saidas[i] = g.saidas_das_faixas[i].tipo == 2 ? g.indice(g.saidas_das_faixas[i].bus) : SEM_BUS;
  g.chaves_ordenadas.assign(g.chaves_das_faixas.begin(), g.chaves_das_faixas.end());
  std::sort(g.chaves_ordenadas.begin(), g.chaves_ordenadas.end());
  // The list is not shortened; only the count is kept. Keys 3, 5, 5 give 2, which is later
  // compared with the number of strips to tell whether any belong to tracks outside the plan.
  g.faixas_distintas = static_cast<std::size_t>(std::unique(g.chaves_ordenadas.begin(), g.chaves_ordenadas.end()) -
                                                g.chaves_ordenadas.begin());
  g.solo = std::any_of(p.faixas.begin(), p.faixas.end(), [](const auto& f) { return f.solo; }) ||
           std::any_of(p.buses.begin(), p.buses.end(), [](const auto& x) { return x.solo; });
  g.soa_sob_solo.resize(nf);
  for (std::size_t i = 0; i < nf; ++i) g.soa_sob_solo[i] = soa_sob_solo(g, p, p.faixas[i]);
  compilar_sends(g, p);
  compilar_leituras(g, p);
  // This has to follow `compilar_leituras`, which fills the key source flags used to break ties.
  ordenar_bus(g);
  // These pointers are held by place in the plan, and a place may now belong to another track, so
  // they are dropped and looked up again.
  g.cadeias_das_faixas.assign(nf, nullptr);
  // SIZE_MAX stands for no recorded table size, so the first block with this graph does search the
  // table of chains.
  g.tabela_sem_a_faixa.assign(nf, SIZE_MAX);
  g.cadeias_dos_bus.assign(p.buses.size(), nullptr);
  g.cadeias_feitas = false;
  g.compilado = true;
}

}  // namespace qz::motor
