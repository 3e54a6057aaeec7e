/*
 * Moves writes from the queue to an in-flight list and takes them off it when an echo matches or
 * the sends run out. The value to send is worked out against the mirror at each send, not when the
 * write is queued. Writes with `booleana` 2 stand apart: a later write of the same id does not
 * displace them, so several can be in flight together.
 */
#include "nucleo/escritor.hpp"

#include <algorithm>

namespace qz::nucleo {

namespace {
void tirar_do_voo(FiltroDeEscrita& f, std::uint16_t id) {
  std::erase_if(f.em_voo, [&](const EscritaEmVoo& v) { return v.escrita.id_nativo == id && v.escrita.booleana != 2; });
}
}  // namespace

// Mask bits come from the console, the rest from the write: value 0x1234, mask 0x00FF and current
// 0xABCD give 0x12CD. With no known value the write goes out whole.
std::uint16_t valor_a_enviar(const EscritaNativa& e, const EspelhoDaTabela& espelho) {
  if (e.mascara == 0) return e.valor_nativo;
  auto atual = espelho.valor_conhecido(e.id_nativo);
  if (!atual) return e.valor_nativo;
  return static_cast<std::uint16_t>((e.valor_nativo & ~e.mascara) | (*atual & e.mascara));
}

std::vector<Par> registrar_escritas(FiltroDeEscrita& f, Instante agora, const EspelhoDaTabela& espelho) {
  std::vector<Par> pares;
  while (!f.fila.empty()) {
    const EscritaNativa e = f.fila.front();
    f.fila.pop_front();
    const std::uint16_t v = valor_a_enviar(e, espelho);
    if (e.booleana != 2) tirar_do_voo(f, e.id_nativo);
    f.em_voo.push_back({agora, e, 1, v});
    pares.push_back({e.id_nativo, v});
  }
  return pares;
}

std::vector<EscritaNativa> confirmar_escritas(FiltroDeEscrita& f, std::span<const Par> pares) {
  std::vector<EscritaNativa> confirmadas;
  for (const auto& p : pares) {
    if (f.em_voo.empty()) break;
    // Each pair confirms at most one write, the oldest that matches. Bits under the mask are not
    // compared, because the console may have changed them meanwhile.
    auto it = std::find_if(f.em_voo.begin(), f.em_voo.end(), [&](const EscritaEmVoo& v) {
      if (v.escrita.id_nativo != p.id) return false;
      if (v.escrita.qualquer_eco != 0) return true;
      const std::uint16_t fora = static_cast<std::uint16_t>(~v.escrita.mascara);
      return (p.valor & fora) == (v.esperado & fora);
    });
    if (it == f.em_voo.end()) continue;
    confirmadas.push_back(it->escrita);
    f.em_voo.erase(it);
  }
  return confirmadas;
}

// `tentativas` counts the first send too. With the defaults, and a call at each expiry, sends fall
// at 0, 250 and 500 ms and the write is reported and dropped at 750.
Repeticao repetir_escritas(FiltroDeEscrita& f, Instante agora, const EspelhoDaTabela& espelho) {
  Repeticao r;
  std::vector<EscritaEmVoo> mantidas;
  mantidas.reserve(f.em_voo.size());
  for (auto& v : f.em_voo) {
    if (agora - v.enviada < f.prazo) {
      mantidas.push_back(v);
    } else if (v.tentativas < f.maximo_de_envios) {
      v.esperado = valor_a_enviar(v.escrita, espelho);
      ++v.tentativas;
      v.enviada = agora;
      r.reenviar.push_back({v.escrita.id_nativo, v.esperado});
      mantidas.push_back(v);
    } else {
      r.nao_confirmadas.push_back({v.escrita.id_nativo, v.esperado, v.tentativas});
    }
  }
  f.em_voo = std::move(mantidas);
  return r;
}

// Gives every write in flight a fresh set of sends; the queue is left alone.
std::vector<Par> rearmar_escritas(FiltroDeEscrita& f, Instante agora, const EspelhoDaTabela& espelho) {
  std::vector<Par> pares;
  for (auto& v : f.em_voo) {
    v.esperado = valor_a_enviar(v.escrita, espelho);
    v.tentativas = 1;
    v.enviada = agora;
    pares.push_back({v.escrita.id_nativo, v.esperado});
  }
  return pares;
}

void enfileirar_escrita(FiltroDeEscrita& f, const EscritaNativa& e) {
  if (e.booleana == 0) {
    for (auto it = f.fila.rbegin(); it != f.fila.rend(); ++it) {
      // The search runs from the newest and stops at the first write of this id. Level 10, a
      // non-level write, then level 20 all stay queued, which keeps their order.
      if (it->id_nativo != e.id_nativo) continue;
      if (it->booleana == 0) {
        *it = e;
        return;
      }
      break;
    }
  }
  f.fila.push_back(e);
}

std::vector<std::uint8_t> registrar_pares_brutos(FiltroDeEscrita& f, std::span<const Par> pares, Instante agora,
                                                 const std::function<std::uint8_t(const Par&)>& flag) {
  std::vector<std::uint8_t> flags;
  flags.reserve(pares.size());
  for (const auto& p : pares) {
    tirar_do_voo(f, p.id);
    const std::uint8_t b = flag(p);
    // The mask is 0, so a zero flag demands an echo of the exact value, while a nonzero one
    // accepts any echo of the id.
    f.em_voo.push_back({agora, EscritaNativa{p.id, p.valor, 0, b, b}, 1, p.valor});
    flags.push_back(b);
  }
  return flags;
}

}  // namespace qz::nucleo
