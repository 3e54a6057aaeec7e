#pragma once
// The serve mode: start-up, the input reader, the main loop (requests first, then the idle
// pass: X events, bar events, closed windows, the idle tick, the editors' run loop) and the
// shutdown when standard input ends.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::plugins {

// Between the input reader and the main loop. Bounded: a reader facing a full queue waits
// (nothing is dropped), so the desktop's lines can never grow it without limit.
class CanalDePedidos {
 public:
  static constexpr std::size_t MAXIMO = 1024;
  // A request, or nothing for the end marker. False when the main loop has gone.
  bool enviar(std::optional<json::Json> mensagem);
  // Without waiting: false when nothing is queued.
  bool tirar(std::optional<json::Json>& mensagem);
  void fechar_receptor();

 private:
  std::mutex m_;
  std::condition_variable espaco_;
  std::deque<std::optional<json::Json>> fila_;
  bool receptor_vivo_ = true;
};

// Lines longer than this are dropped like any line that is not JSON.
inline constexpr std::size_t MAIOR_LINHA = 64u << 20;

// The body of the input reader: reads standard input (or `fd`) to its end.
void ler_stdin(CanalDePedidos& canal, int fd = 0);

Resultado<void> servir_tcp(double taxa);

}  // namespace qz::plugins
