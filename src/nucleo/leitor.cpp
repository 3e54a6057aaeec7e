/*
 * Judges whether a link still lives, picks the wait before the next open, and moves read batches
 * through a queue. The functions work on records the caller owns and take their instants as
 * arguments. A batch goes from `pendentes` to `em_voo` on dispatch and leaves there on a matching
 * answer, on expiry, or when a new link sends it back.
 */
#include "nucleo/leitor.hpp"

#include <algorithm>
#include <unordered_set>

namespace qz::nucleo {

using namespace std::chrono_literals;
using T = MotivoDoFechamento::Tipo;

Prazos prazos_do_nucleo(Duracao rd) {
  return {1s, 6s, 3s, 5100ms, 20s, 250ms, 250ms, rd, 2500ms, 120ms, 2s, 1s, 20ms, 3s, 500ms, 400ms};
}

RegistroDeVida iniciar_vida(const Prazos& p, Instante agora, Relogio::Parede parede) {
  return RegistroDeVida{p, agora, false, agora, parede, std::nullopt};
}

std::optional<MotivoDoFechamento> checar_vida(RegistroDeVida& r, Instante agora, Relogio::Parede parede) {
  const Duracao monotono = std::max(Duracao::zero(), std::chrono::duration_cast<Duracao>(agora - r.ultima_checagem));
  const Duracao na_parede =
      std::max(Duracao::zero(), std::chrono::duration_cast<Duracao>(parede - r.ultima_checagem_na_parede));
  // The larger gap counts, since a monotonic clock may stand still while the computer sleeps. A
  // clock set back gives a negative gap, taken as zero above.
  const Duracao salto = std::max(monotono, na_parede);
  r.ultima_checagem = agora;
  r.ultima_checagem_na_parede = parede;
  const auto& d = r.prazos;
  if (salto > d[3]) return MotivoDoFechamento::por_regra(1);
  const Duracao silencio = agora - r.ultimo_quadro;
  const bool ka_em_dia = r.ultimo_ka && agora - *r.ultimo_ka <= 2 * d[0];
  // Silence counts from the opening until a first frame arrives: with the shared values the limit
  // is 3 s then and 6 s afterwards. Without a keep-alive in the last 2 s, silence proves nothing.
  if (!r.recebeu && silencio > std::min(d[1], d[2]) && ka_em_dia) return MotivoDoFechamento::por_regra(2);
  if (silencio > d[1] && ka_em_dia) return MotivoDoFechamento::por_regra(0);
  return std::nullopt;
}

Duracao espera_para_religar(const Prazos& p, const MotivoDoFechamento& m, std::uint32_t n) {
  switch (m.tipo) {
    case T::Handshake1008:
    case T::Cheia1013:
    case T::SemEntradaDeMusico:
    case T::AtualizarApp: return p[13];
    case T::RecusaPorPendentes:
    case T::SemVez: return 400ms * (1u << std::min<std::uint32_t>(n, 3));
    default:
      if (n == 0) return Duracao::zero();
      return p[14] * (1u << (std::min<std::uint32_t>(n, 5) - 1));
  }
}

// Ids already waiting, in flight or repeated in `ids` are dropped, so 150 ids with 10 waiting
// leave 140, in batches of 60, 60 and 20. No batch is empty, which `casar_resposta` relies on.
void enfileirar_leituras(FilaDeLeitura& f, std::span<const std::uint16_t> ids) {
  std::unordered_set<std::uint16_t> vistos;
  for (const auto& l : f.pendentes) vistos.insert(l.ids.begin(), l.ids.end());
  for (const auto& v : f.em_voo) vistos.insert(v.lote.ids.begin(), v.lote.ids.end());
  std::vector<std::uint16_t> novos;
  for (auto id : ids)
    if (vistos.insert(id).second) novos.push_back(id);
  for (std::size_t i = 0; i < novos.size(); i += IDS_POR_LEITURA) {
    const std::size_t fim = std::min(novos.size(), i + IDS_POR_LEITURA);
    f.pendentes.push_back(LoteDeLeitura{{novos.begin() + i, novos.begin() + fim}, 0});
  }
}

std::vector<std::vector<std::uint16_t>> despachar_leituras(FilaDeLeitura& f, Instante agora) {
  std::vector<std::vector<std::uint16_t>> saida;
  while (f.em_voo.size() < f.maximo_em_voo && !f.pendentes.empty()) {
    LoteDeLeitura l = std::move(f.pendentes.front());
    f.pendentes.pop_front();
    ++l.envios;
    saida.push_back(l.ids);
    f.em_voo.push_back({std::move(l), agora});
  }
  return saida;
}

// Closes the first batch that fits the answer. Batch 5, 6, 7 is closed by pairs 5 and 7, and id 6
// is not asked again, but a lone pair 5 does not close it.
bool casar_resposta(FilaDeLeitura& f, std::span<const Par> pares) {
  if (pares.empty() || f.em_voo.empty()) return false;
  auto it = std::find_if(f.em_voo.begin(), f.em_voo.end(), [&](const LoteEmVoo& v) {
    const auto& ids = v.lote.ids;
    if (ids.front() != pares.front().id) return false;
    if (pares.size() == 1) return ids.size() == 1;
    if (ids.size() == pares.size()) return true;
    return std::all_of(pares.begin(), pares.end(),
                       [&](const Par& p) { return std::find(ids.begin(), ids.end(), p.id) != ids.end(); });
  });
  if (it == f.em_voo.end()) return false;
  f.em_voo.erase(it);
  return true;
}

std::vector<std::vector<std::uint16_t>> expirar_leituras(FilaDeLeitura& f, Instante agora) {
  std::vector<std::vector<std::uint16_t>> desistidos;
  std::vector<LoteDeLeitura> reenviar;
  std::vector<LoteEmVoo> ficam;
  for (auto& v : f.em_voo) {
    if (agora - v.enviado < f.prazo) ficam.push_back(std::move(v));
    else if (v.lote.envios < ENVIOS_DE_UM_LOTE) reenviar.push_back(std::move(v.lote));
    else desistidos.push_back(std::move(v.lote.ids));
  }
  f.em_voo = std::move(ficam);
  // Ahead of newer reads and in their old order; the caller's next dispatch sends them.
  f.pendentes.insert(f.pendentes.begin(), std::make_move_iterator(reenviar.begin()),
                     std::make_move_iterator(reenviar.end()));
  return desistidos;
}

// `envios` is kept, so sends over the earlier link still count when the batch expires on the next.
void devolver_leituras(FilaDeLeitura& f) {
  std::vector<LoteDeLeitura> voltam;
  for (auto& v : f.em_voo) voltam.push_back(std::move(v.lote));
  f.em_voo.clear();
  f.pendentes.insert(f.pendentes.begin(), std::make_move_iterator(voltam.begin()),
                     std::make_move_iterator(voltam.end()));
}

}  // namespace qz::nucleo
