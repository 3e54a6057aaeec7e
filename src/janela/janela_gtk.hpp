#pragma once
// The GTK and WebKitGTK window shell. The program runs it through executar_com_janela; tests
// build one themselves to drive the loop and run scripts in its pages.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "embutido/ativos.hpp"
#include "janela/com_janela.hpp"
#include "plataforma/caixa_da_pagina.hpp"
#include "plataforma/fila_de_leitura.hpp"
#include "plataforma/janelas.hpp"
#include "plataforma/ipc_da_pagina.hpp"

namespace qz::janela {

using namespace plataforma;

class JanelaGtk final : public plataforma::Janela {
 public:
  struct JanelaAberta;

  // GTK must be initialised (ha_tela()) and this must run on the thread that runs its loop.
  explicit JanelaGtk(Ganchos ganchos);
  ~JanelaGtk() override;
  // Installs itself as the process's shell, runs set-up and tells the loop is ready.
  Resultado<void> iniciar();

  void emitir(std::string_view evento, const json::Json& payload) override;
  void emitir_para(std::string_view janela, std::string_view evento, const json::Json& payload) override;
  bool enviar_no_canal(std::string_view janela, std::uint32_t canal, const json::Json& mensagem) override;
  bool enviar_no_canal(std::string_view janela, std::uint32_t canal, MensagemDoCanal mensagem) override;
  std::optional<std::size_t> em_espera_no_canal(std::string_view janela, std::uint32_t canal) override;
  void no_principal(std::move_only_function<void()> f) override;
  std::vector<std::string> janelas() override;
  void destruir_janela(std::string_view janela) override;
  std::vector<plataforma::Monitor> monitores() override;
  void sair(int codigo) override;
  std::optional<std::vector<plataforma::Monitor>> listar_monitores() override;
  std::optional<plataforma::Ponto> posicao_do_cursor() override;
  std::optional<plataforma::Monitor> monitor_no_ponto(plataforma::Ponto p) override;
  std::optional<plataforma::Monitor> monitor_primario() override;
  std::optional<plataforma::Monitor> monitor_da_janela(std::string_view janela) override;
  Resultado<void> criar_janela(plataforma::PedidoDeJanela pedido) override;
  Resultado<void> mover_janela(std::string_view janela, std::int32_t x, std::int32_t y) override;
  Resultado<void> redimensionar_janela(std::string_view janela, std::uint32_t l, std::uint32_t a) override;
  Resultado<void> maximizar_janela(std::string_view janela, bool sim) override;
  Resultado<void> tela_cheia(std::string_view janela, bool sim) override;
  Resultado<void> mostrar_janela(std::string_view janela) override;
  std::optional<plataforma::EstadoDaJanela> estado_da_janela(std::string_view janela) override;
  Resultado<void> arrastar_janela(std::string_view janela) override;
  Resultado<void> alternar_ferramentas(std::string_view janela) override;
  Resultado<void> definir_zoom(std::string_view janela, double zoom) override;
  void assinar_evento(std::string_view janela, std::string_view evento, bool assinar) override;

  // Tests: runs an async function body in the page (its promise is awaited) and answers the
  // result as JSON text; iterates the main loop meanwhile. Main thread only.
  Resultado<std::string> avaliar(std::string_view janela, std::string_view corpo);
  bool iterar_ate(const std::function<bool()>& pronto, std::chrono::milliseconds limite);
  // Tests: the monitor list (and cursor) the framework reports in place of the display's, for
  // layouts a virtual display cannot show to GTK. Windows are still real.
  // Nothing goes back to the display's own monitors.
  void definir_monitores_de_teste(std::optional<std::vector<plataforma::Monitor>> monitores, plataforma::Ponto cursor);
  const std::string& chave() const { return chave_; }
  // Tests: what ends the process once the exit is due (in place of ending it); nothing restores it.
  void definir_fim_para_teste(std::function<void(int codigo)> fim);
  // Tests: the next exit signal counts as the first (main thread).
  void esquecer_sinais_para_teste() { sinais_ = 0; }

  // Called by the window's signal handlers (main thread).
  bool pedido_de_fechar(const std::string& label);
  void destruida(const std::string& label);
  void carga(const std::string& label, FaseDaCarga fase);
  void mensagem(JanelaAberta* j, std::string texto);
  // The page has run a batch of deliveries.
  void entrega_feita(const std::string& label, std::uint64_t geracao);
  // An exit signal, on the main loop (plataforma::SINAIS_DE_SAIDA).
  void sinal_de_saida();
  GtkWidget* nova_janela(const std::string& abridora, const std::string& url);
  struct Corpo {
    std::shared_ptr<const std::string> dados;
    std::string tipo;
  };
  std::optional<Corpo> ativo(const std::string& caminho);
  const std::string& politica() const { return politica_; }

 private:
  // What each page is owed, and what it listens to; one generation per page load.
  struct Pagina {
    std::uint64_t geracao = 0;
    std::set<std::string> eventos;
    std::map<std::uint32_t, std::uint64_t> canais;  // each channel's next index
    // What waits for the page, each delivery already written as JSON text.
    std::unique_ptr<CaixaDaPagina> saida = std::make_unique<CaixaDaPagina>();
    bool entrega_agendada = false;
    bool em_voo = false;  // a batch the page has not run yet
  };

  bool no_principal_agora() const;
  template <class F>
  auto no_principal_e_esperar(F f) -> decltype(f());
  template <class F>
  Resultado<void> na_janela(std::string_view janela, F f);
  void iniciar_contexto();
  JanelaAberta* achar(std::string_view label);
  void entregar(const std::string& label, const json::Json& item, std::optional<std::uint64_t> geracao);
  void entregar_texto(const std::string& label, std::string item, std::optional<std::uint64_t> geracao);
  void esvaziar(const std::string& label);
  bool pedir_entrega(Pagina& p);
  void ao_receber(JanelaAberta* j, std::string texto);
  void atender(const std::string& label, std::uint64_t geracao, plataforma::Mensagem m);
  void terminar(int codigo);

  Ganchos ganchos_;
  std::thread::id principal_;
  std::string chave_, script_;
  WebKitWebContext* contexto_ = nullptr;
  std::vector<std::unique_ptr<JanelaAberta>> janelas_;  // main thread only
  std::mutex m_;
  std::vector<std::string> ordem_;          // open windows in creation order
  std::map<std::string, Pagina> paginas_;
  std::map<std::string, Corpo> cache_;
  const std::string politica_ = ativos::politica_de_conteudo();
  bool saindo_ = false;
  std::atomic<long> entregas_em_voo_{0};  // deliveries the pages have not run yet
  std::function<void(int)> fim_de_teste_;
  std::mutex m_fim_;
  std::condition_variable cv_fim_;
  std::atomic<std::uint64_t> fins_{0};  // ends a test's hook took in place of the exit
  std::optional<std::vector<plataforma::Monitor>> monitores_de_teste_;
  plataforma::Ponto cursor_de_teste_;
  std::vector<guint> fontes_dos_sinais_;
  int sinais_ = 0;  // main thread only
  FilaDeLeitura leitura_;
};

}  // namespace qz::janela
