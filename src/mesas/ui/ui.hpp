#pragma once
// One session with a Soundcraft Ui12, Ui16 or Ui24R over its WebSocket text protocol.
// `abrir_ui` connects and shakes hands before it starts the thread "mesa-ui", which keeps the
// link alive with ALIVE frames, mirrors the console's key/value state, reports it as neutral
// changes, passes meters on and sends the writes that `escrever_ui` queues; `fechar_ui`
// stops it and waits.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "mesas/escritas_guardadas.hpp"
#include "mesas/fila_de_comandos.hpp"
#include "mesas/mod.hpp"
#include "mesas/ui/ui_familia.hpp"
#include "mesas/ui/ui_estado.hpp"
#include "mesas/ui/ui_linhas.hpp"
#include "mesas/ui/ui_websocket.hpp"
#include "qz-comum/relogio.hpp"

namespace qz::mesas {

inline constexpr std::uint16_t PORTA_UI = 80;

// The seven durations of this driver's cadence.
CadenciaUi cadencia_ui();

struct ComandoUi {
  struct Enviar {
    std::vector<EscritaUi> escritas;
  };
  // A strip prefix to select as the analyser's source, or none to give the console its own back.
  struct Rta {
    std::optional<std::string> fonte;
  };
  struct Parar {};
  std::variant<Enviar, Rta, Parar> v;
};

using FilaDeComandosUi = FilaDeComandos<ComandoUi>;

// The registry's handle of an open Ui session.
class ControleUi final : public ControleDeMesa {
 public:
  ControleUi(std::shared_ptr<FilaDeComandosUi> comandos, std::shared_ptr<std::atomic<bool>> pronta,
             EstadoUiCompartilhado estado, std::thread linha);
  // Sends `Parar` and leaves the thread to finish on its own.
  ~ControleUi() override;

  CodigoDeEscrita escrever(const std::string& caminho, const ValorDaMesa& valor) override;
  void fechar() override;

  std::shared_ptr<FilaDeComandosUi> comandos;
  std::shared_ptr<std::atomic<bool>> pronta;  // true exactly while ao-vivo or atrasada
  EstadoUiCompartilhado estado;
  std::optional<std::thread> linha;
};

// The thread's own state.
struct EstadoDaSessaoUi {
  std::unique_ptr<TransporteUi> conexao;
  std::string host;
  CadenciaUi cadencia{};
  std::shared_ptr<FilaDeComandosUi> comandos;
  std::shared_ptr<std::atomic<bool>> pronta;
  EstadoUiCompartilhado estado;
  plataforma::Canal canal;

  std::optional<std::string> firmware;
  std::optional<std::string> rta;        // the analyser source the driver selected
  std::optional<std::string> rta_salvo;  // the console's own "var.rta" before the driver changed it
  EstadoDaLigacao ligacao = EstadoDaLigacao::conectando;
  ReportadosUi reportados;
  // The page holds the whole library: from then on it is told only what each media line changed.
  bool biblioteca_na_pagina = false;
  Relogio::Instante inicio_da_sincronia{};
  Relogio::Instante proximo_alive{};
  Relogio::Instante ultima_recepcao{};
  Relogio::Instante ultima_linha_de_estado{};
  Relogio::Instante ultimo_vu2{};
  ListaDeMudancas mudancas_pendentes;
  // Writes taken while the link is late, sent when the console is heard again.
  EscritasGuardadas<EscritaUi> guardadas;
};

EstadoDaSessaoUi preparar_estado_ui(std::unique_ptr<TransporteUi> conexao, std::string host, CadenciaUi cadencia,
                                    std::shared_ptr<FilaDeComandosUi> comandos,
                                    std::shared_ptr<std::atomic<bool>> pronta, EstadoUiCompartilhado estado,
                                    plataforma::Canal canal);

// The session loop, pass by pass, for the thread and for tests that drive it on their own clock.
class LacoUi {
 public:
  explicit LacoUi(EstadoDaSessaoUi s) : s_(std::move(s)) {}
  void iniciar();
  // One pass; false once the session has ended.
  bool turno();
  // After an unexpected failure inside the loop: the link is lost.
  void falhou();
  EstadoDaSessaoUi& sessao() { return s_; }

 private:
  void evento(EventoMesa e);
  void identidade_e_capacidades();
  void mudar_ligacao_ui(EstadoDaLigacao e);
  bool enviar_quadro(std::string_view corpo);
  void restaurar_rta_ui();
  void fechamento();
  bool enviar_escritas(const std::vector<EscritaUi>& escritas);
  // Each write as one frame; false (and the link lost) when one fails.
  bool mandar_escritas(const std::vector<EscritaUi>& escritas);
  void selecionar_rta(const std::string& fonte);
  void tratar_mensagem(std::string_view mensagem);
  void definir(const LinhaUi::Definir& d, std::vector<std::string>& chaves, bool& recarregar);
  void filtrar(ListaDeMudancas l);
  // The library change of one media line: the whole library the first time, else its share.
  void mandar_biblioteca(MudancaNeutra m, bool inteira);
  void mandar_pendentes();
  bool sincronia_completa_ui();

  EstadoDaSessaoUi s_;
};

// preparar_estado_ui followed by the loop until the session ends.
void sessao_ui(EstadoDaSessaoUi s);

// Starts the session on an open connection (tests hand their own).
ControleAberto abrir_ui_com_conexao(std::unique_ptr<TransporteUi> conexao, std::string host, CadenciaUi cadencia,
                                    plataforma::Canal canal);
ControleAberto abrir_ui(const std::string& host, std::uint16_t porta, CadenciaUi cadencia, plataforma::Canal canal);
// With cadencia_ui(), or QZ_CADENCIA_UI's values in test runs. Blocks while it connects: the
// registry runs it as a wait of the runtime.
ControleAberto abrir_ui_no_pool(const std::string& host, std::uint16_t porta, plataforma::Canal canal);

// 0 queued, 2 when the session thread has ended.
int enviar_comando_ui(ControleUi& c, ComandoUi comando);
// 0 "ok", 1 "recusada", 2 "sem-conexao".
int escrever_ui(ControleUi& c, const std::string& caminho, const ValorDaMesa& valor);
void fechar_ui(ControleUi& c);
// The Ui prefix of an analyser source such as "entrada/3" (i.2), or nothing.
std::optional<std::string> fonte_rta_ui(std::string_view fonte, const ContagensUi& c);

// Test values of the cadence for runs of the program without a window: QZ_CADENCIA_UI holds
// a JSON object of milliseconds over the defaults; read only with QZ_MESA_DE_TESTE=1.
inline constexpr const char* VARIAVEL_DA_CADENCIA_UI = "QZ_CADENCIA_UI";
std::optional<CadenciaUi> cadencia_ui_do_ambiente();

}  // namespace qz::mesas
