/*
 * Decides whether an exit request ends the program at once or waits for the page. While the page's
 * hold is set and a window exists, the first request from the menu, or from the event loop without
 * a code, emits an event and starts a thread that waits for permission or six seconds and then
 * exits. Before the program ends, calar_o_studio runs the installed hooks, so executar_no_setup
 * must come first for playback and recording to be stopped.
 */
#include "studio/sessao/saida.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "casca/acordado.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/threads.hpp"
#include "studio/midia/exportar.hpp"
#include "studio/midia/importar.hpp"
#include "studio/em_curso/gravacao.hpp"
#include "studio/sessao/sono.hpp"
#include "studio/em_curso/vigia.hpp"

namespace qz::studio {

namespace {

std::atomic<bool> SEGURAR_SAIDA{false};
// Outside the test reset nothing clears this: once an exit is pending it goes through, whatever
// the page does.
std::atomic<bool> SAIDA_PENDENTE{false};

std::mutex trava_pode_sair;
std::condition_variable cv_pode_sair;
bool PODE_SAIR = false;

std::mutex trava_dos_ganchos;
GanchosDeSaida ganchos;

void encerrar(int codigo) {
  calar_o_studio();
  if (auto* c = plataforma::atual()) c->sair(codigo);
  else std::exit(codigo);
}

bool ha_janelas() {
  auto* c = plataforma::atual();
  return c && !c->janelas().empty();
}

}  // namespace

void definir_segurar_saida(bool s) { SEGURAR_SAIDA.store(s); }
bool segurar_saida() { return SEGURAR_SAIDA.load(); }
bool saida_pendente() { return SAIDA_PENDENTE.load(); }

void permitir_saida() {
  {
    // The flag changes under the lock, so a waiter that has just found it false cannot miss the
    // notification.
    std::lock_guard l(trava_pode_sair);
    PODE_SAIR = true;
  }
  cv_pode_sair.notify_all();
}

void esquecer_saida_para_teste() {
  SEGURAR_SAIDA.store(false);
  SAIDA_PENDENTE.store(false);
  std::lock_guard l(trava_pode_sair);
  PODE_SAIR = false;
}

bool esperar_licenca_de_saida(std::chrono::milliseconds limite) {
  std::unique_lock l(trava_pode_sair);
  if (PODE_SAIR) return true;
  relogio().esperar_por(cv_pode_sair, l, limite, [] { return PODE_SAIR; });
  return PODE_SAIR;
}

void pedir_saida_ao_front() {
  SAIDA_PENDENTE.store(true);
  {
    // An earlier permission is dropped before the event goes out: dropped later, it could erase
    // the page's quick answer; kept, it would end the wait at once.
    std::lock_guard l(trava_pode_sair);
    PODE_SAIR = false;
  }
  plataforma::emitir("studio-pedido-de-saida", nullptr);
  const bool iniciada = iniciar_thread_solta("studio-saida", [] {
    esperar_licenca_de_saida(std::chrono::seconds(6));
    encerrar(0);
  });
  // Without the thread nothing would ever end the program: it ends now, silenced.
  if (!iniciada) encerrar(0);
}

void sair_pelo_menu() {
  if (ha_janelas()) {
    // Checked before the hold, which a page reload may have cleared meanwhile: the waiting thread
    // stays in charge of the exit.
    if (SAIDA_PENDENTE.load()) return;
    if (SEGURAR_SAIDA.load()) {
      pedir_saida_ao_front();
      return;
    }
  }
  encerrar(0);
}

bool ao_pedir_saida(const EventoDeExecucao& e) {
  using T = EventoDeExecucao::Tipo;
  if (e.tipo == T::saindo) {
    // This may follow a pedido_de_saida that already silenced the studio, so the hooks must bear
    // being called twice.
    calar_o_studio();
    return false;
  }
  if (e.tipo != T::pedido_de_saida) return false;
  // Tests whether a code was given, not its value: a request with code 0 is not held back.
  if (!e.codigo && ha_janelas()) {
    if (SAIDA_PENDENTE.load()) return true;
    if (SEGURAR_SAIDA.load()) {
      pedir_saida_ao_front();
      return true;
    }
  }
  calar_o_studio();
  return false;
}

void ao_carregar_janela_principal(std::string_view label) {
  if (label != "main") return;
  // The hold belonged to the page loaded before; a new one has to ask again.
  SEGURAR_SAIDA.store(false);
  iniciar_thread_solta("studio-calar", [] {
    std::function<void()> parar;
    {
      std::lock_guard l(trava_dos_ganchos);
      parar = ganchos.parar_reproducao;
    }
    if (parar) parar();
  });
}

void executar_no_setup() {
  // The studio's busy flag holds the keep-awake request.
  definir_aviso_de_ocupado(casca::pedir_tela_acordada);
  instalar_ganchos_de_saida({parar_reproducao_global, [] { (void)encerrar_gravacao_global(); }});
  definir_aviso_de_acordar([](const EstadoAoAcordar& e) { plataforma::emitir("studio-acordou", json_do_acordar(e)); });
  vigiar_o_sono();
}

void instalar_ganchos_de_saida(GanchosDeSaida g) {
  std::lock_guard l(trava_dos_ganchos);
  ganchos = std::move(g);
}

void calar_o_studio() {
  // Two exits at once (the exit thread and a second signal) finish the take one after the other:
  // neither may end the program while the other still writes it.
  static std::mutex trava_de_calar;
  std::lock_guard calando(trava_de_calar);
  GanchosDeSaida g;
  {
    // The hooks are copied here and run without this lock, but trava_de_calar stays held, so a
    // hook that calls calar_o_studio would deadlock.
    std::lock_guard l(trava_dos_ganchos);
    g = ganchos;
  }
  if (g.parar_reproducao) g.parar_reproducao();
  if (g.finalizar_gravacao) g.finalizar_gravacao();
  // A running import or export is stopped, which removes the files it was writing.
  parar_importacao_na_saida();
  parar_exportacao_na_saida();
}

}  // namespace qz::studio
