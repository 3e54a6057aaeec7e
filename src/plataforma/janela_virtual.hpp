#pragma once
// A window framework without a screen: virtual monitors, a virtual cursor and windows that keep
// their bounds and states. The headless shell runs on it, and tests place windows on it.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "plataforma/janela.hpp"

namespace qz::plataforma {

class JanelaVirtual : public Janela {
 public:
  // One 1920 x 1080 monitor with a 1920 x 1040 work area, the cursor at its middle.
  JanelaVirtual();

  // Monitors (nothing: the list cannot be read) and the cursor (nothing: unknown).
  void definir_monitores(std::optional<std::vector<Monitor>> monitores, std::optional<Ponto> cursor);
  // Operations named here fail as if the framework had refused them ("criar", "mostrar",
  // "mover", "redimensionar", "maximizar", "monitor_da_janela", "primario").
  void definir_falhas(std::set<std::string> operacoes);

  // The web view of `abridora` asks for a new window; answers the label built for it.
  std::optional<std::string> pedir_nova_janela(const PedidoDeNovaJanela& pedido);
  // How the window was built (tests).
  std::optional<PedidoDeJanela> pedido_da_janela(std::string_view label);

  std::vector<std::string> janelas() override;
  void destruir_janela(std::string_view janela) override;
  std::vector<Monitor> monitores() override;
  std::optional<std::vector<Monitor>> listar_monitores() override;
  std::optional<Ponto> posicao_do_cursor() override;
  std::optional<Monitor> monitor_no_ponto(Ponto p) override;
  std::optional<Monitor> monitor_primario() override;
  std::optional<Monitor> monitor_da_janela(std::string_view janela) override;
  Resultado<void> criar_janela(PedidoDeJanela pedido) override;
  Resultado<void> mover_janela(std::string_view janela, std::int32_t x, std::int32_t y) override;
  Resultado<void> redimensionar_janela(std::string_view janela, std::uint32_t l, std::uint32_t a) override;
  Resultado<void> maximizar_janela(std::string_view janela, bool sim) override;
  Resultado<void> tela_cheia(std::string_view janela, bool sim) override;
  Resultado<void> mostrar_janela(std::string_view janela) override;
  std::optional<EstadoDaJanela> estado_da_janela(std::string_view janela) override;

 protected:
  // Told after the change, outside the lock.
  virtual void janela_destruida(const std::string&) {}
  virtual void janela_mostrada(const std::string&, const EstadoDaJanela&) {}

 private:
  struct JanelaAberta {
    PedidoDeJanela pedido;
    EstadoDaJanela estado;
  };
  JanelaAberta* achar(std::string_view label);
  bool falha(const char* operacao) const { return falhas_.contains(operacao); }

  std::mutex m_;
  std::optional<std::vector<Monitor>> monitores_;
  std::optional<Ponto> cursor_;
  std::set<std::string> falhas_;
  std::vector<JanelaAberta> janelas_;  // in creation order
};

}  // namespace qz::plataforma
