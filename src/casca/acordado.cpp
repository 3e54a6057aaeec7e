/*
 * Callers post wishes to stay awake into a queue and return at once; one detached thread takes
 * them out in order and talks to the system. Both sources, live session and studio, are folded
 * into a single level, and the system request is exchanged when that level changes. The queue's
 * mutex guards the items and the handled count, while the state object stays local to the thread
 * and needs no lock.
 */
#include "casca/acordado.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "embutido/configuracao.hpp"
#include "qz-comum/log.hpp"

namespace qz::casca {

namespace {

struct Nivel {
  std::uint32_t bandeiras;
  const char* motivo;
};

Nivel do_nivel(int n) {
  if (n == 2)
    return {plataforma::ES_CONTINUOUS | plataforma::ES_SYSTEM_REQUIRED | plataforma::ES_DISPLAY_REQUIRED, MOTIVO_AO_VIVO};
  return {plataforma::ES_CONTINUOUS | plataforma::ES_SYSTEM_REQUIRED, MOTIVO_DO_STUDIO};
}

// `fila_acordado`: unbounded, first in first out, its sending end behind a lock.
struct Fila {
  std::mutex m;
  std::condition_variable cv;
  std::deque<PedidoAcordado> itens;
  std::uint64_t tratados = 0;
  std::condition_variable cv_tratados;
};

void manter_acordado(Fila& fila) {
  EstadoAcordado estado(plataforma::inibidor_atual());
  for (;;) {
    // The lock covers the pop alone, so a slow system call in tratar does not hold up callers that
    // are posting.
    PedidoAcordado p;
    {
      std::unique_lock l(fila.m);
      fila.cv.wait(l, [&] { return !fila.itens.empty(); });
      p = fila.itens.front();
      fila.itens.pop_front();
    }
    // An exception leaving a thread's function would end the process, so it is logged here. The
    // count below rises after a failure too; otherwise esperar_tratados would wait for a message
    // already dealt with.
    try {
      estado.tratar(p);
    } catch (const std::exception& e) {
      diagnostico("[acordado] {}", e.what());
    }
    {
      std::lock_guard l(fila.m);
      ++fila.tratados;
    }
    fila.cv_tratados.notify_all();
  }
}

Fila* fila_acordado() {
  static Fila* fila = [] {
    auto* f = new Fila;  // lives as long as the process, like its thread
    try {
      std::thread([f] { manter_acordado(*f); }).detach();
    } catch (const std::system_error& e) {
      diagnostico("[acordado] sem thread para manter acordado: {}", e.what());
    }
    return f;
  }();
  return fila;
}

}  // namespace

void EstadoAcordado::tratar(const PedidoAcordado& p) {
  if (p.fonte == Fonte::studio) {
    studio_ = p.ligado;
  } else {
    // With 5 as the greatest number seen, 4 is dropped and a second 5 is applied. A call numbered
    // 0 skips the test and leaves the greatest unchanged.
    if (p.seq != 0 && p.seq < maior_seq_) return;  // an older call that arrived late
    maior_seq_ = std::max(maior_seq_, p.seq);
    ao_vivo_ = p.ligado;
  }
  // The live session outranks the studio: with both on the level is 2, and when the session ends
  // it falls to 1, not 0.
  const int nivel = ao_vivo_ ? 2 : studio_ ? 1 : 0;
  if (nivel_.value_or(0) == nivel) return;  // "none yet" counts as level 0
  // The old request goes first: whatever the system does with overlapping requests, only the
  // new level's flags stay in force.
  if (mantido_) {
    inibidor_.liberar(mantido_->pedido);
    mantido_.reset();
  }
  if (nivel > 0) {
    const Nivel n = do_nivel(nivel);
    plataforma::DadosDoPedido d{n.bandeiras, n.motivo, std::string(configuracao::NOME_DO_PRODUTO),
                             std::string(configuracao::IDENTIFICADOR)};
    if (auto pedido = inibidor_.pedir(d)) mantido_ = Mantido{*pedido, n.motivo};
  }
  nivel_ = nivel;
}

void postar(const PedidoAcordado& p) {
  Fila* f = fila_acordado();
  {
    std::lock_guard l(f->m);
    f->itens.push_back(p);
  }
  f->cv.notify_one();
}

void pedir_tela_acordada(bool ocupado) { postar({Fonte::studio, ocupado, 0}); }

// The count runs from the start of the process, not from this call. False means that ten seconds
// passed first.
bool esperar_tratados(std::uint64_t n) {
  Fila* f = fila_acordado();
  std::unique_lock l(f->m);
  return f->cv_tratados.wait_for(l, std::chrono::seconds(10), [&] { return f->tratados >= n; });
}

json::Json set_keep_screen_on(contrato::App, bool enabled, std::optional<std::uint64_t> seq) {
  postar({Fonte::sessao_ao_vivo, enabled, seq.value_or(0)});
  return nullptr;
}

}  // namespace qz::casca
