#pragma once
// The per-address gate in front of every connection to a console: a console has few slots,
// so at most two holders per address (class 0) or one (class 1) at a time, and after four
// grants within 3 s the next comes no sooner than 500 ms after the newest. Loopback
// addresses are never gated.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "rede/endereco.hpp"
#include "nucleo/transporte.hpp"
#include "qz-comum/trava.hpp"

namespace qz::nucleo {

// A held reservation, released when released explicitly or dropped.
class ReservaDeEndereco {
 public:
  ReservaDeEndereco() = default;
  ReservaDeEndereco(rede::EnderecoDeSocket e, std::uint8_t classe) : chave_(std::in_place, e, classe) {}
  ReservaDeEndereco(ReservaDeEndereco&& o) noexcept : chave_(std::exchange(o.chave_, std::nullopt)) {}
  ReservaDeEndereco& operator=(ReservaDeEndereco&& o) noexcept;
  ReservaDeEndereco(const ReservaDeEndereco&) = delete;
  ReservaDeEndereco& operator=(const ReservaDeEndereco&) = delete;
  ~ReservaDeEndereco();
  bool vazia() const { return !chave_; }

 private:
  friend void soltar_reserva(ReservaDeEndereco& r);
  std::optional<std::pair<rede::EnderecoDeSocket, std::uint8_t>> chave_;
};

struct RegistroDoPorteiro {
  std::deque<Instante> recentes;
  std::uint32_t ocupadas = 0;
};
using TabelaDoPorteiro = std::map<std::pair<rede::EnderecoDeSocket, std::uint8_t>, RegistroDoPorteiro>;
TravaEnvenenavel<TabelaDoPorteiro>& reservas_por_endereco();

std::variant<ReservaDeEndereco, Duracao> reservar_endereco(const rede::EnderecoDeSocket& e, std::uint8_t classe,
                                                           Instante agora);
void soltar_reserva(ReservaDeEndereco& r);
// Blocks the calling thread (on the process clock) until granted or the time-out passed;
// a time-out of 0 still makes one attempt.
std::optional<ReservaDeEndereco> conectar_com_prazo(const rede::EnderecoDeSocket& e, std::uint8_t classe, Duracao prazo);
// A transport's turn at its console: exclusive (one holder, UDP) or shared by two (WebSocket).
// It runs on the session's thread, which may block for the whole wait.
inline std::optional<ReservaDeEndereco> esperar_vez(const rede::EnderecoDeSocket& e, bool exclusivo, Duracao prazo) {
  return conectar_com_prazo(e, exclusivo ? 1 : 0, prazo);
}

}  // namespace qz::nucleo
