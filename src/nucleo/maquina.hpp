#pragma once
// One run of a session over one open transport: it settles the identity, keeps the link
// alive, watches for silence and clock jumps, drives the pump, sends writes through the write
// filter and reads through the read queue, and handles every received frame. The steps take
// their instants from the caller, so that timelines are exact in tests; `maquina_da_sessao`
// is the loop that feeds them from the command queue, the transport and the process clock.
#include <optional>

#include "nucleo/sessao.hpp"

namespace qz::nucleo {

// How a run ended: with no reason it was closed by command (or every handle went away).
struct FimDaVolta {
  std::optional<MotivoDoFechamento> motivo;
};
using Passo = std::optional<FimDaVolta>;  // none: the run goes on

class MaquinaDaSessao {
 public:
  MaquinaDaSessao(ContextoDaSessao& c, Transporte& t) : c_(c), t_(t) {}

  Passo iniciar(bool retomada, Instante agora, Relogio::Parede parede);
  Passo atender(ComandoDaSessao comando, Instante agora);
  Passo receber(Vista quadro, Instante agora);
  Passo tique(Instante agora, Relogio::Parede parede);
  // How long the loop may sleep before the next tick (at most D13).
  Duracao espera(Instante agora) const;

  std::uint32_t fase() const { return fase_; }

 private:
  Passo enviar_quadro(Vista q);
  Passo enviar_pares(std::span<const Par> pares);
  Passo enviar_leituras(Instante agora);
  Passo descarregar(Instante agora);
  Passo receber_com_ponte(Vista q, const QuadroRecebido& r, Instante agora);
  Passo receber_sem_ponte(const QuadroRecebido& r, Vista q, Instante agora);
  void publicar_mudanca(const MudancaNoEspelho& m);
  PublicarMudanca publicador();

  ContextoDaSessao& c_;
  Transporte& t_;
  RegistroDeVida vida_{};
  std::uint32_t fase_ = 0;  // 0 device text asked, 1 reading the start-up ids, 2 live
  std::uint32_t pedidos_de_texto_ = 0;
  Instante proximo_pedido_{};
  Instante proxima_descarga_{};
};

// The commands a session serves alike while it runs and while it waits between opens; a
// frame from the page is left to the caller.
enum class Atendido : std::uint8_t { feito, fechar, quadro };
Atendido atender_comando(ContextoDaSessao& c, ComandoDaSessao& comando, Instante agora);

FimDaVolta maquina_da_sessao(ContextoDaSessao& c, Transporte& t, FilaDoTransporte& entrada, bool retomada);

}  // namespace qz::nucleo
