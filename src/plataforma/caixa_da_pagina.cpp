/*
 * Holds text waiting to go out, in one order across two stores: loose texts, and channel messages
 * made of parts. A keyed part replaces the older part with the same key in its channel, and a
 * channel past its bound loses its oldest messages to a single counting notice. Each arrival takes
 * its number from proxima_, and tirar merges both stores by lowest number. The private steps
 * expect m_ to be held already. A channel stays in the map only while it has entries, which lets
 * tirar read its front unchecked.
 */
#include "plataforma/caixa_da_pagina.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>

namespace qz::plataforma {

namespace {

// What a part costs beyond its bytes: its place in the lists and the map.
constexpr std::size_t CUSTO_DA_PARTE = 48;
constexpr std::size_t CUSTO_DO_AVISO = 96;

// The key counts twice because the part and the channel's key map each hold a copy. A 10-byte text
// under a 4-byte key costs 10 + 8 + 48 = 66.
std::size_t custo_da_parte(const MensagemDoCanal::Parte& p) {
  return p.texto.size() + 2 * p.chave.size() + CUSTO_DA_PARTE;
}

}  // namespace

CaixaDaPagina::CaixaDaPagina(std::size_t limite_por_canal) : limite_(limite_por_canal) {}

bool CaixaDaPagina::estava_vazia() const { return avulsas_.empty() && canais_.empty(); }

// True means the box was empty before this text. Loose texts have no bound; limite_ weighs channel
// messages only.
bool CaixaDaPagina::por(std::string texto) {
  std::lock_guard l(m_);
  const bool vazia = estava_vazia();
  bytes_ += texto.size();
  avulsas_.push_back(Avulsa{proxima_++, std::move(texto)});
  return vazia;
}

bool CaixaDaPagina::por_no_canal(std::uint32_t canal, std::string texto) {
  MensagemDoCanal m;
  m.partes.push_back({std::move(texto), {}});
  return por_no_canal(canal, std::move(m));
}

bool CaixaDaPagina::por_no_canal(std::uint32_t canal, MensagemDoCanal mensagem) {
  std::lock_guard l(m_);
  const bool vazia = estava_vazia();
  EstadoDoCanal& c = canais_[canal];
  Entrada nova;
  nova.ordem = proxima_++;
  // The sizes are read before the moves below take the strings away.
  nova.custo = mensagem.antes.size() + mensagem.depois.size();
  for (const auto& p : mensagem.partes) nova.custo += custo_da_parte(p);
  nova.antes = std::move(mensagem.antes);
  nova.depois = std::move(mensagem.depois);
  nova.partes = std::move(mensagem.partes);
  nova.vivas.assign(nova.partes.size(), true);
  nova.quantas_vivas = nova.partes.size();
  c.custo += nova.custo;
  bytes_ += nova.custo;
  c.entradas.push_back(std::move(nova));
  const auto it = std::prev(c.entradas.end());

  // Each key's older part gives way.
  for (std::size_t i = 0; i < it->partes.size(); ++i) {
    const std::string& chave = it->partes[i].chave;
    if (chave.empty()) continue;
    auto [pos, inserida] = c.chaves.try_emplace(chave, it, i);
    if (inserida) continue;
    // The old place is copied out and the map repointed first, since matar_parte may erase the old
    // entry. Within one message the later part wins: keys a, b, a leave indexes 1 and 2 alive.
    const auto [velha, j] = pos->second;
    pos->second = {it, i};
    matar_parte(c, velha, j);
  }

  // Past the bound, the oldest go (the new one stays, however large).
  while (c.custo > limite_) {
    auto primeira = c.entradas.begin();
    while (primeira != it && primeira->aviso) ++primeira;
    if (primeira == it) break;
    descartar_a_mais_antiga(c);
  }
  return vazia;
}

void CaixaDaPagina::matar_parte(EstadoDoCanal& c, Entradas::iterator e, std::size_t i) {
  if (!e->vivas[i]) return;
  e->vivas[i] = false;
  const std::size_t custo = custo_da_parte(e->partes[i]);
  // The slot is emptied, not removed, so the indexes that c.chaves keeps for the other parts stay
  // right.
  e->partes[i] = {};
  e->custo -= custo;
  c.custo -= custo;
  bytes_ -= custo;
  if (--e->quantas_vivas > 0) return;
  // Every part gave way: nothing of this message is left to send.
  c.custo -= e->custo;
  bytes_ -= e->custo;
  c.entradas.erase(e);
}

void CaixaDaPagina::descartar_a_mais_antiga(EstadoDoCanal& c) {
  auto e = c.entradas.begin();
  while (e != c.entradas.end() && e->aviso) ++e;
  if (e == c.entradas.end()) return;
  std::uint64_t bytes = e->antes.size() + e->depois.size();
  for (std::size_t i = 0; i < e->partes.size(); ++i) {
    if (!e->vivas[i]) continue;
    bytes += e->partes[i].texto.size();
    const std::string& chave = e->partes[i].chave;
    if (chave.empty()) continue;
    auto pos = c.chaves.find(chave);
    // A key left behind would lead por_no_canal to an erased entry.
    if (pos != c.chaves.end() && pos->second.first == e && pos->second.second == i) c.chaves.erase(pos);
  }
  c.custo -= e->custo;
  bytes_ -= e->custo;
  // The notice inherits the dropped message's number, so tirar gives it out in that turn.
  const std::uint64_t ordem = e->ordem;
  c.entradas.erase(e);
  // One notice stands where the dropped ones were, before what is left of the channel.
  if (c.entradas.empty() || !c.entradas.front().aviso) {
    Entrada aviso;
    aviso.ordem = ordem;
    aviso.aviso = true;
    c.entradas.push_front(std::move(aviso));
    // Charged to bytes_ alone: counted in c.custo, a notice would use up the channel's bound.
    bytes_ += CUSTO_DO_AVISO;
  }
  // The front is a notice on both paths. Dropping messages of 100 and then 50 text bytes leaves it
  // at 2 and 150.
  c.entradas.front().descartadas++;
  c.entradas.front().bytes_descartados += bytes;
}

std::string CaixaDaPagina::texto_da_entrada(Entrada& e) {
  // A message of one part is its text: it leaves the box as it is, not as a copy.
  if (!e.aviso && e.antes.empty() && e.depois.empty() && e.quantas_vivas == 1 && e.partes.size() == 1)
    return std::move(e.partes.front().texto);
  if (e.aviso)
    return fmt::format(R"({{"type":"{}","data":{{"mensagens":{},"bytes":{}}}}})", TIPO_DO_AVISO, e.descartadas,
                       e.bytes_descartados);
  // One byte per part leaves room for the commas. With "[" and "]" around parts 1, 2, 3 and the
  // second one dead, 7 bytes are reserved for "[1,3]".
  std::size_t n = e.antes.size() + e.depois.size() + e.partes.size();
  for (std::size_t i = 0; i < e.partes.size(); ++i)
    if (e.vivas[i]) n += e.partes[i].texto.size();
  std::string t;
  t.reserve(n);
  t += e.antes;
  bool primeira = true;
  for (std::size_t i = 0; i < e.partes.size(); ++i) {
    if (!e.vivas[i]) continue;
    if (!primeira) t += ',';
    primeira = false;
    t += e.partes[i].texto;
  }
  t += e.depois;
  return t;
}

// Stops once the texts taken reach the limit, so the last may overshoot it: with 100, three texts
// of 60 give two. The first goes out even when the limit is 0.
std::vector<CaixaDaPagina::Saida> CaixaDaPagina::tirar(std::size_t bytes) {
  std::lock_guard l(m_);
  std::vector<Saida> r;
  std::size_t tirados = 0;
  for (;;) {
    // The oldest of all: the first answer or event, or the first message of some channel.
    constexpr auto NENHUMA = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t menor = avulsas_.empty() ? NENHUMA : avulsas_.front().ordem;
    auto canal = canais_.end();
    for (auto c = canais_.begin(); c != canais_.end(); ++c)
      if (c->second.entradas.front().ordem < menor) {
        menor = c->second.entradas.front().ordem;
        canal = c;
      }
    if (menor == NENHUMA || (!r.empty() && tirados >= bytes)) break;
    if (canal == canais_.end()) {
      bytes_ -= avulsas_.front().texto.size();
      r.push_back(Saida{std::nullopt, std::move(avulsas_.front().texto)});
      avulsas_.pop_front();
    } else {
      EstadoDoCanal& c = canal->second;
      auto e = c.entradas.begin();
      for (std::size_t i = 0; i < e->partes.size(); ++i) {
        if (!e->vivas[i] || e->partes[i].chave.empty()) continue;
        auto pos = c.chaves.find(e->partes[i].chave);
        // The entry is about to be erased, so a later part with this key must start afresh.
        if (pos != c.chaves.end() && pos->second.first == e) c.chaves.erase(pos);
      }
      r.push_back(Saida{canal->first, texto_da_entrada(*e)});
      const std::size_t custo = e->aviso ? CUSTO_DO_AVISO : e->custo;
      c.custo -= e->aviso ? 0 : custo;
      bytes_ -= custo;
      c.entradas.erase(e);
      if (c.entradas.empty()) canais_.erase(canal);
    }
    tirados += r.back().texto.size();
  }
  return r;
}

bool CaixaDaPagina::vazia() const {
  std::lock_guard l(m_);
  return estava_vazia();
}

// proxima_ keeps counting, so numbers are not reused.
void CaixaDaPagina::limpar() {
  std::lock_guard l(m_);
  avulsas_.clear();
  canais_.clear();
  bytes_ = 0;
}

std::size_t CaixaDaPagina::bytes() const {
  std::lock_guard l(m_);
  return bytes_;
}

// Zero for an unknown channel, and also for one that holds just a notice.
std::size_t CaixaDaPagina::bytes_no_canal(std::uint32_t canal) const {
  std::lock_guard l(m_);
  auto it = canais_.find(canal);
  return it == canais_.end() ? 0 : it->second.custo;
}

}  // namespace qz::plataforma
