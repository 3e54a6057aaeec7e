#pragma once
// Keep-awake: the page's live session and the studio's busy state reach one thread through
// the queue `fila_acordado`; that thread folds them into a level and holds the one system
// request that fits it.
#include <cstdint>
#include <optional>
#include <string>

#include "contrato/argumentos.hpp"
#include "plataforma/energia.hpp"

namespace qz::casca {

enum class Fonte { sessao_ao_vivo, studio };

struct PedidoAcordado {
  Fonte fonte = Fonte::studio;
  bool ligado = false;
  std::uint64_t seq = 0;  // 0: not numbered
};

inline constexpr const char* MOTIVO_DO_STUDIO = "DO Revera gravando ou tocando";
inline constexpr const char* MOTIVO_AO_VIVO = "Sessão ao vivo no QZ Control";

// The state of the keep-awake thread; only that thread touches it.
class EstadoAcordado {
 public:
  explicit EstadoAcordado(plataforma::Inibidor& inibidor) : inibidor_(inibidor) {}
  void tratar(const PedidoAcordado& p);
  // 0, 1 or 2 once a level was applied.
  std::optional<int> nivel_aplicado() const { return nivel_; }

 private:
  struct Mantido {
    std::uint64_t pedido;
    std::string motivo;
  };
  plataforma::Inibidor& inibidor_;
  bool ao_vivo_ = false;
  bool studio_ = false;
  std::uint64_t maior_seq_ = 0;
  std::optional<int> nivel_;
  std::optional<Mantido> mantido_;
};

// Posts on `fila_acordado`, creating it and starting the thread on first use.
void postar(const PedidoAcordado& p);
// The studio's busy signal.
void pedir_tela_acordada(bool ocupado);
// Tests: messages handled by the thread so far; waits (real time, bounded) until `n`.
bool esperar_tratados(std::uint64_t n);

json::Json set_keep_screen_on(contrato::App app, bool enabled, std::optional<std::uint64_t> seq);

}  // namespace qz::casca
