/*
 * Starts named threads whose bodies cannot let a C++ exception escape, in three ways: joinable,
 * detached, or run to the end on a stack of a chosen size. All three pass through
 * corpo_protegido(), which names the thread and turns exceptions into diagnostics. The first two
 * also report start and end to the installed counter, which has to outlive them.
 */
#include "qz-comum/threads.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <exception>
#include <memory>

#include "qz-comum/contagem_de_threads.hpp"

#include "qz-comum/log.hpp"

namespace qz {

namespace {
thread_local std::string nome_atual;
std::atomic<ContagemDeThreads*> contagem{nullptr};
}  // namespace

void instalar_contagem_de_threads(ContagemDeThreads* c) { contagem.store(c); }

void nomear_thread(std::string_view nome) {
  nome_atual = std::string(nome);
  // Linux allows 15 bytes plus the terminator and rejects longer names; the full name stays in
  // `nome_atual`.
  std::string curto(nome.substr(0, 15));
  pthread_setname_np(pthread_self(), curto.c_str());
}

const std::string& nome_da_thread() { return nome_atual; }

bool pedir_prioridade_de_audio() {
  sched_param p{};
  p.sched_priority = sched_get_priority_max(SCHED_FIFO) - 10;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0) return true;
  // Without real-time rights, takes the strongest nice value the system grants; the result is
  // still false.
  for (int nice = -20; nice <= 0; ++nice)
    if (setpriority(PRIO_PROCESS, 0, nice) == 0) break;
  return false;
}

void corpo_protegido(const std::string& nome, const std::function<void()>& corpo) {
  if (!nome.empty()) nomear_thread(nome);
  try {
    corpo();
  } catch (const std::exception& e) {
    diagnostico("[thread {}] falha: {}", nome, e.what());
  } catch (...) {
    diagnostico("[thread {}] falha desconhecida", nome);
  }
}

std::thread iniciar_thread(std::string nome, std::function<void()> corpo) {
  ContagemDeThreads* c = contagem.load();
  // Counted before the thread exists; the catch below undoes it when creation fails.
  if (c) c->comecou();
  try {
    return std::thread([nome = std::move(nome), corpo = std::move(corpo), c]() mutable {
      {
        // Moved into this block so that the body and its captures are destroyed before acabou()
        // reports the end.
        const auto f = std::move(corpo);
        corpo_protegido(nome, f);
      }
      if (c) c->acabou();
    });
  } catch (...) {
    if (c) c->acabou();
    throw;
  }
}

bool iniciar_thread_solta(std::string nome, std::function<void()> corpo) {
  try {
    iniciar_thread(std::move(nome), std::move(corpo)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

namespace {
struct Partida {
  std::string nome;
  std::function<void()> corpo;
};
void* entrada(void* arg) {
  std::unique_ptr<Partida> p(static_cast<Partida*>(arg));
  corpo_protegido(p->nome, p->corpo);
  return nullptr;
}
}  // namespace

Resultado<void> executar_com_pilha(std::size_t bytes, std::string nome, std::function<void()> corpo) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return falha("pthread_attr_init failed");
  if (pthread_attr_setstacksize(&attr, bytes) != 0) {
    pthread_attr_destroy(&attr);
    return falha("pthread_attr_setstacksize failed");
  }
  // Owned by entrada() once the thread exists; deleted here only if creation fails.
  auto* p = new Partida{std::move(nome), std::move(corpo)};
  pthread_t t;
  int r = pthread_create(&t, &attr, entrada, p);
  pthread_attr_destroy(&attr);
  if (r != 0) {
    delete p;
    return falha("pthread_create failed");
  }
  // Blocks until the body ends; a body that threw still yields success, as its exception was only
  // logged.
  pthread_join(t, nullptr);
  return {};
}

}  // namespace qz
