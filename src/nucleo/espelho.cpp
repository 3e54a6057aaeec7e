/*
 * Keeps several views of each id: what the console last reported, the base that supplies kept
 * bits, what the page shows, and the page's writes still awaiting confirmation. Incoming pairs
 * pass through a rule chosen by their origin, which updates these views under the lock and says
 * whether the shown value changed. Changes are published once the lock is released. The two
 * filters at the end work on their own state and judge single changes and whole batches by time.
 */
#include "nucleo/espelho.hpp"

#include <algorithm>

namespace qz::nucleo {

namespace {
constexpr auto JANELA_DE_REPETICAO = std::chrono::milliseconds(500);
constexpr auto JANELA_DE_MUDANCA = std::chrono::milliseconds(300);

template <class M>
std::optional<std::uint16_t> achar(const M& m, std::uint16_t id) {
  auto it = m.find(id);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

// Mask bits come from `atual`, the others from `valor`: mask 0x000F, 0x1234 and 0xABC0 give
// 0xABC4.
std::uint16_t mesclar(std::uint16_t mascara, std::uint16_t atual, std::uint16_t valor) {
  return static_cast<std::uint16_t>((mascara & atual) | (valor & ~mascara));
}
}  // namespace

std::optional<std::uint16_t> EspelhoDaTabela::valor_conhecido(std::uint16_t id) const {
  if (auto b = achar(base, id)) return b;
  return achar(na_tela, id);
}

// True when the page needs telling: the id is shown for the first time or its value differs.
bool EspelhoDaTabela::mostrar(std::uint16_t id, std::uint16_t valor) {
  auto [it, novo] = na_tela.try_emplace(id, valor);
  if (novo) return true;
  const bool mudou = it->second != valor;
  it->second = valor;
  return mudou;
}

void EspelhoDaTabela::escrita_da_pagina(std::uint16_t id, std::uint16_t v, std::uint16_t m, std::uint8_t b) {
  // The mask is remembered for the confirmation; a later write without one does not clear it.
  if (m != 0) mascaras[id] = m;
  const std::uint16_t novo = m == 0 ? v : mesclar(m, valor_conhecido(id).value_or(v), v);
  // A write with `b` 0 leaves the base alone, so it stays at the earlier value while the write is
  // pending.
  if (b != 0) base[id] = novo;
  pendentes[id] = novo;
  na_tela[id] = novo;
}

EspelhoDaTabela::Confirmacao EspelhoDaTabela::aplicar_confirmacao(std::uint16_t id, std::uint16_t v) {
  Confirmacao c;
  da_mesa[id] = v;
  const auto m = achar(mascaras, id);
  if (m && *m != 0) {
    if (auto b = achar(base, id)) c.bits_mascarados_diferem = ((v ^ *b) & *m) != 0;
  }
  auto p = pendentes.find(id);
  // Nothing waits for this id (a write given up whose copies landed late, or another client's):
  // the console holds v, so the page is shown it, as a read answer would.
  // Kept bits that differ stay on the base: the session without a page writes them back.
  if (p == pendentes.end()) {
    if (!c.bits_mascarados_diferem) base[id] = v;
    c.mudou = mostrar(id, v);
    return c;
  }
  // An echo of some other value, such as an older write's, must not pull the page back from its
  // newer one.
  if (p->second != v) return c;
  pendentes.erase(p);
  const std::uint16_t novo = (m && *m != 0) ? mesclar(*m, valor_conhecido(id).value_or(v), v) : v;
  c.mudou = mostrar(id, novo);
  return c;
}

EspelhoDaTabela::Recente EspelhoDaTabela::aplicar_valor_recente(std::uint16_t id, std::uint16_t v, Instante agora) {
  auto& lista = recentes[id];
  // Expired values go first. An ignored repeat does not renew its time, so the same value is
  // accepted again 500 ms after it was last accepted.
  std::erase_if(lista, [&](const auto& e) { return agora - e.second >= JANELA_DE_REPETICAO; });
  if (std::any_of(lista.begin(), lista.end(), [&](const auto& e) { return e.first == v; })) return Recente::ignorado;
  lista.emplace_back(v, agora);
  da_mesa[id] = v;
  base[id] = v;
  return mostrar(id, v) ? Recente::mudou : Recente::igual;
}

bool EspelhoDaTabela::aplicar_valor_da_mesa(std::uint16_t id, std::uint16_t v) {
  da_mesa[id] = v;
  // The page's pending write stays on screen; the console's value is still noted in `da_mesa`,
  // where `reverter_escrita` finds it.
  if (pendentes.contains(id)) return false;
  base[id] = v;
  return mostrar(id, v);
}

// Gives up the pending write and shows the console's last reported value. If there is none, the
// screen stays as it is.
std::pair<bool, std::optional<std::uint16_t>> EspelhoDaTabela::reverter_escrita(std::uint16_t id) {
  pendentes.erase(id);
  auto v = achar(da_mesa, id);
  if (!v) return {false, std::nullopt};
  return {mostrar(id, *v), v};
}

void EspelhoDaTabela::zerar_espelho() { *this = EspelhoDaTabela{}; }

namespace {

// Steps 1 to 4 of both appliers: the rule of the origin, the changes noted, published after
// the lock is released.
template <class Regra>
void aplicar(EspelhoCompartilhado& espelho, std::span<const Par> pares, std::uint8_t origem,
             const PublicarMudanca& publicar, Regra regra) {
  std::vector<MudancaNoEspelho> mudancas;
  {
    auto g = espelho.travar();
    // If the lock cannot be had, no pair is applied and nothing is published.
    if (!g) return;
    for (const auto& p : pares) {
      if (!regra(**g, p)) continue;
      // Reports the value on screen, which can differ from the pair's when kept bits were merged
      // in.
      auto t = (*g)->na_tela.find(p.id);
      mudancas.push_back({p.id, t == (*g)->na_tela.end() ? p.valor : t->second, origem});
    }
  }
  if (publicar)
    for (const auto& m : mudancas) publicar(m);
}

}  // namespace

// Returns, without duplicates, the ids whose kept bits differ from the base; only notifications
// can produce any.
std::vector<std::uint16_t> aplicar_pares(EspelhoCompartilhado& espelho, std::span<const Par> pares,
                                         std::uint8_t origem, const PublicarMudanca& publicar) {
  const Instante agora = relogio().agora();
  std::vector<std::uint16_t> ids;
  aplicar(espelho, pares, origem, publicar, [&](EspelhoDaTabela& e, const Par& p) {
    switch (origem) {
      case ORIGEM_NOTIFICACAO: {
        auto c = e.aplicar_confirmacao(p.id, p.valor);
        if (c.bits_mascarados_diferem && std::find(ids.begin(), ids.end(), p.id) == ids.end()) ids.push_back(p.id);
        return c.mudou;
      }
      case ORIGEM_RECENTE: return e.aplicar_valor_recente(p.id, p.valor, agora) == EspelhoDaTabela::Recente::mudou;
      case ORIGEM_LEITURA: return e.aplicar_valor_da_mesa(p.id, p.valor);
      default: return false;
    }
  });
  return ids;
}

void aplicar_lote(EspelhoCompartilhado& espelho, std::span<const Par> pares, std::uint8_t origem, Instante instante,
                  const PublicarMudanca& publicar) {
  // Notifications need the confirmation rule of `aplicar_pares`, so origins below this one are not
  // applied here.
  if (origem < ORIGEM_RECENTE) return;
  aplicar(espelho, pares, origem, publicar, [&](EspelhoDaTabela& e, const Par& p) {
    if (origem == ORIGEM_RECENTE)
      return e.aplicar_valor_recente(p.id, p.valor, instante) == EspelhoDaTabela::Recente::mudou;
    return e.aplicar_valor_da_mesa(p.id, p.valor);
  });
}

bool aceitar_mudanca(FiltroDeEco& f, std::uint16_t id, std::uint16_t v, Instante agora) {
  auto it = f.ultimos.find(id);
  bool aceita = true;
  if (it != f.ultimos.end() && it->second.second) {
    const std::uint16_t w = it->second.first;
    // Within 300 ms a jump from 500 to 700 is refused, while a repeat, or a change to or from 0 or
    // 1, passes.
    aceita = agora - *it->second.second >= JANELA_DE_MUDANCA || v == w || std::min(v, w) <= 1;
  }
  // Refused values are recorded too, so the window restarts at every call.
  f.ultimos[id] = {v, agora};
  return aceita;
}

// Returns false for a repeat and true for a batch to process. One pair that is new, changed or at
// least 500 ms old lets the whole batch through. Repeats do not renew the stored times.
bool lote_repetido(FiltroDeEco& f, std::span<const Par> pares, Instante agora) {
  if (pares.empty()) return true;
  if (!f.lotes.empty()) {
    const bool repete = std::all_of(pares.begin(), pares.end(), [&](const Par& p) {
      auto it = f.lotes.find(p.id);
      return it != f.lotes.end() && it->second.first == p.valor && agora - it->second.second < JANELA_DE_REPETICAO;
    });
    if (repete) {
      ++f.repetidos;
      return false;
    }
  }
  for (const auto& p : pares) f.lotes[p.id] = {p.valor, agora};
  return true;
}

}  // namespace qz::nucleo
