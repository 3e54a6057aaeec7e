/*
 * Runs a pretend console on a thread of its own that answers writes with the same path and value
 * as a change event. The handle and the thread share one `Fila`: the handle appends requests under
 * its mutex and wakes the thread, which takes them in order and sends events on the channel.
 * Either side can set `fechada`, after which writes are turned away. `fechar` waits for the
 * thread, while destroying the handle lets it finish alone.
 */
#include "mesas/mesa_de_teste.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "qz-comum/threads.hpp"

namespace qz::mesas {

namespace {

struct Pedido {
  bool parar = false;
  std::string caminho;
  ValorDaMesa valor;
};

struct Fila {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Pedido> pedidos;
  bool fechada = false;
};

void enviar(const plataforma::Canal& canal, EventoMesa e) { canal.enviar(emitir_evento_mesa(e)); }

// Whatever is not text, boolean or number becomes an empty number, so the echo still carries its
// path.
ValorDeMudanca como_mudanca(const ValorDaMesa& v) {
  if (const auto* t = v.texto()) return *t;
  if (const auto* b = v.booleano()) return *b;
  if (const auto* n = v.numero()) return std::optional<double>(*n);
  return std::optional<double>();
}

void sessao(std::shared_ptr<Fila> fila, InfoDaMesa info, plataforma::Canal canal) {
  enviar(canal, {EventoMesa::Status{EstadoDaLigacao::conectando}});
  enviar(canal, {EventoMesa::Identidade{copiar_info_da_mesa(info)}});
  enviar(canal, {EventoMesa::Status{EstadoDaLigacao::ao_vivo}});
  for (;;) {
    Pedido p;
    {
      std::unique_lock l(fila->m);
      // The thread leaves only on an empty queue, so writes queued before the handle was dropped
      // are still echoed.
      fila->cv.wait(l, [&] { return !fila->pedidos.empty() || fila->fechada; });
      if (fila->pedidos.empty()) return;  // the handle was dropped without closing
      p = std::move(fila->pedidos.front());
      fila->pedidos.pop_front();
      // Set under the lock that took the request, so a write arriving while the last status is
      // being sent is already refused. Requests queued behind this one are not echoed.
      if (p.parar || p.caminho == "x/encerrar") fila->fechada = true;
    }
    if (p.parar) {
      enviar(canal, {EventoMesa::Status{EstadoDaLigacao::desconectada}});
      return;
    }
    if (p.caminho == "x/encerrar") {
      enviar(canal, {EventoMesa::Status{EstadoDaLigacao::perdida}});
      return;
    }
    enviar(canal, {EventoMesa::Mudancas{{MudancaNeutra{p.caminho, como_mudanca(p.valor)}}}});
  }
}

class MesaDeTeste final : public ControleDeMesa {
 public:
  MesaDeTeste(std::shared_ptr<Fila> fila, std::thread linha) : fila_(std::move(fila)), linha_(std::move(linha)) {}

  ~MesaDeTeste() override {
    {
      std::lock_guard l(fila_->m);
      fila_->fechada = true;
    }
    fila_->cv.notify_all();
    // The thread holds its own share of the queue and can outlive this object. After `fechar` it
    // is already joined and nothing is detached.
    if (linha_.joinable()) linha_.detach();
  }

  CodigoDeEscrita escrever(const std::string& caminho, const ValorDaMesa& valor) override {
    if (valor.objeto()) return CodigoDeEscrita::nao_enderecavel;
    {
      std::lock_guard l(fila_->m);
      if (fila_->fechada) return CodigoDeEscrita::sessao_encerrada;
      fila_->pedidos.push_back(Pedido{false, caminho, valor});
    }
    fila_->cv.notify_all();
    return CodigoDeEscrita::enfileirada;
  }

  void fechar() override {
    {
      std::lock_guard l(fila_->m);
      // The stop goes behind pending writes, so their echoes precede the desconectada status
      // unless one of them ends the session. If the session has already ended, only the join
      // remains.
      if (!fila_->fechada) fila_->pedidos.push_back(Pedido{true, {}, {}});
    }
    fila_->cv.notify_all();
    if (linha_.joinable()) linha_.join();
  }

 private:
  std::shared_ptr<Fila> fila_;
  std::thread linha_;
};

}  // namespace

ControleAberto abrir_mesa_de_teste(const std::string& host, std::uint16_t porta,
                                   const std::optional<std::string>& modelo, plataforma::Canal canal) {
  InfoDaMesa info{PROTOCOLO_DE_TESTE, "QZ", modelo.value_or("Eco"), host, std::nullopt,
                  fmt::format("{}:{}", host, porta), true};
  auto fila = std::make_shared<Fila>();
  try {
    std::thread linha = iniciar_thread("mesa-teste", [fila, info = std::move(info), canal = std::move(canal)] {
      sessao(fila, info, canal);
    });
    return std::make_unique<MesaDeTeste>(fila, std::move(linha));
  } catch (const std::system_error& e) {
    // A thread the system refuses to start becomes an error result instead of an exception.
    return falha(e.what());
  }
}

}  // namespace qz::mesas
