/*
 * Starts the desktop program and joins the window shell to the rest of it. run() makes the data
 * folders, builds the table of hooks and plug-ins, creates the generated context on a thread with
 * its own stack size, and then hands the hooks to the headless or the windowed shell. From there
 * control comes back through the hooks: preparar_app opens the main window, and the window, load,
 * menu and exit events are passed on to the studio, the second screen, the connections and the
 * tables. preparar_app and the process plug-in find the shell through plataforma::atual(), so it
 * must be set before they run.
 */
#include "inicio.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "casca/abertura.hpp"
#include "casca/atualizador.hpp"
#include "comandos/despachante.hpp"
#include "janela/com_janela.hpp"
#include "mesas/mod.hpp"
#include "nucleo/ponte.hpp"
#include "plataforma/colocacao.hpp"
#include "plataforma/moldura.hpp"
#include "plataforma/plugins_do_app.hpp"
#include "plataforma/runtime.hpp"
#include "plataforma/sistema.hpp"
#include "qz-comum/pastas.hpp"
#include "qz-comum/threads.hpp"
#include "casca/segunda_tela.hpp"
#include "studio/sessao/saida.hpp"
#include "ponte_websocket/plugin_da_pagina.hpp"

namespace qz {

namespace {
constexpr std::size_t PILHA_DO_CONTEXTO = 8 * 1024 * 1024;
constexpr plataforma::CorRgba FUNDO{configuracao::FUNDO.r, configuracao::FUNDO.g, configuracao::FUNDO.b,
                               configuracao::FUNDO.a};

// Gives the folders the page's file plug-in may reach, each one a configured name under the app's
// local data folder. Without that folder the error is returned instead of a scope with no roots.
Resultado<plataforma::EscopoDeArquivos> escopo_da_pagina() {
  QZ_TENTAR(auto local, pastas::pasta_local_do_app());
  plataforma::EscopoDeArquivos e;
  for (auto nome : configuracao::ESCOPO_DE_ARQUIVOS) e.raizes.push_back(local / nome);
  return e;
}

// Process control: the page's exit goes through the run-event handler like any exit request.
plataforma::Plugin plugin_de_processo(std::vector<std::string> argumentos) {
  return plataforma::Plugin{
      "process", [argumentos](const std::string& op, plataforma::Chamada&& c) {
        if (op == "exit") {
          // A missing code counts as 0, while one that cannot be read as a 32-bit integer rejects
          // the call and the program stays open.
          auto codigo = plataforma::argumento<std::optional<std::int32_t>>(c, "code");
          if (!codigo) {
            c.resposta.rejeitar(json::Json(codigo.error()));
            return true;
          }
          int cod = codigo->value_or(0);
          // Answered before the exit is asked for, since sair may end the process and no answer
          // could follow it. A true from ao_pedir_saida means the exit is held back, so sair is
          // then skipped.
          c.resposta.resolver(nullptr);
          studio::EventoDeExecucao e{studio::EventoDeExecucao::Tipo::pedido_de_saida, cod};
          if (!studio::ao_pedir_saida(e))
            if (auto* s = plataforma::atual()) s->sair(cod);
          return true;
        }
        if (op == "restart") {
          std::vector<std::string> argv = argumentos;
          if (argv.empty()) argv.emplace_back("qz-control");
          // Slot 0 becomes the running executable itself, so the restart does not depend on the
          // working directory or on how the name was typed: {"qz-control", "--sem-janela"} becomes
          // {"/proc/self/exe", "--sem-janela"}. The name put into an empty list only makes sure
          // that slot 0 exists.
          argv[0] = "/proc/self/exe";
          if (!plataforma::iniciar_programa(argv)) {
            c.resposta.rejeitar(json::Json("the program could not be started again"));
            return true;
          }
          c.resposta.resolver(nullptr);
          // This path does not go through ao_pedir_saida, so the studio is silenced here. It
          // happens only once the new process has started; a failed start leaves this one running
          // untouched.
          studio::calar_o_studio();
          if (auto* s = plataforma::atual()) s->sair(0);
          return true;
        }
        return false;
      }};
}

}  // namespace

bool desligar_economia_de_energia() { return plataforma::desligar_economia_de_energia(); }

void apagar_estado_da_janela() {
  auto pasta = pastas::pasta_roaming_do_app();
  if (!pasta) return;
  // The error code keeps remove from throwing; a file that is not there or cannot be removed does
  // not stop the start-up.
  std::error_code ec;
  std::filesystem::remove(*pasta / ".window-state.json", ec);
}

plataforma::PedidoDeJanela pedido_da_entrada(const configuracao::EntradaDeJanela& e) {
  plataforma::PedidoDeJanela p;
  p.label = std::string(e.label);
  p.titulo = std::string(e.titulo);
  p.url = std::string(e.pagina);
  p.largura = e.largura;
  p.altura = e.altura;
  p.minimo = std::pair<double, double>(e.largura_minima, e.altura_minima);
  p.maximizada = e.maximizada;
  p.visivel = e.visivel;
  p.redimensionavel = e.redimensionavel;
  p.decorada = e.decorada;
  return p;
}

Resultado<void> criar_janela_principal(plataforma::Janela& app, std::span<const configuracao::EntradaDeJanela> entradas) {
  if (entradas.empty()) return falha(fmt::format("{} sem janela", NOME_DA_CONFIGURACAO));
  const configuracao::EntradaDeJanela* entrada = &entradas.front();
  for (const auto& e : entradas)
    if (e.label == "main") {
      entrada = &e;
      break;
    }
  plataforma::PedidoDeJanela pedido = pedido_da_entrada(*entrada);
  // Copied before the handler and the background are set, so the second screen gets the plain
  // configured entry. The handler keeps `app` by reference, so the shell must outlive the window.
  const plataforma::PedidoDeJanela base = pedido;
  pedido.nova_janela = [&app, base](const plataforma::PedidoDeNovaJanela& p) {
    return casca::mostrar_segunda_tela(app, base, p);
  };
  pedido.fundo = FUNDO;

  std::optional<plataforma::Monitor> monitor;
  if (auto cursor = app.posicao_do_cursor()) monitor = app.monitor_no_ponto(*cursor);
  if (!monitor) monitor = app.monitor_primario();

  auto ajuste = monitor ? plataforma::ajustar_janela_principal(*monitor, app.listar_monitores().value_or(
                                                                            std::vector<plataforma::Monitor>{}))
                        : std::nullopt;
  if (!ajuste) {
    // As configured: maximized and visible at once, kept inside the work area.
    pedido.maximizada = true;
    pedido.visivel = true;
    pedido.manter_na_area_de = monitor;
    return app.criar_janela(std::move(pedido));
  }
  pedido.minimo = std::pair<double, double>(ajuste->min_largura, ajuste->min_altura);
  pedido.maximizada = false;
  // Created hidden, so that the moving and resizing below are not seen; mostrar_janela ends the
  // sequence. Failures in the steps between are ignored, because a badly placed window is better
  // than none.
  pedido.visivel = false;
  // Kept apart because `pedido` is moved away in the next step.
  std::string label = pedido.label;
  QZ_VERIFICAR(app.criar_janela(std::move(pedido)));
  (void)app.mover_janela(label, ajuste->x, ajuste->y);
  (void)app.redimensionar_janela(label, ajuste->largura_fisica, ajuste->altura_fisica);
  (void)app.maximizar_janela(label, true);
  return app.mostrar_janela(label);
}

Resultado<void> criar_janela_principal(plataforma::Janela& app) {
  return criar_janela_principal(app, std::span<const configuracao::EntradaDeJanela>(&configuracao::JANELA_PRINCIPAL, 1));
}

Resultado<void> preparar_app() {
  casca::registrar_abertura("3 setup");
  auto* app = plataforma::atual();
  if (!app) return falha("no window shell");
  QZ_VERIFICAR(criar_janela_principal(*app));
  casca::registrar_abertura("4 janela criada");
  studio::executar_no_setup();
  // (The power-saving opt-out is taken when the process starts: see main.)
  apagar_estado_da_janela();
  return {};
}

void ao_evento_de_menu(const std::string& id) {
  if (id == MENU_SAIR) studio::sair_pelo_menu();
}

bool ao_evento_de_janela(const std::string& janela, plataforma::EventoDeJanela evento) {
  if (evento == plataforma::EventoDeJanela::destruida) studio::ao_carregar_janela_principal(janela);
  return casca::ao_evento_da_segunda_tela(
      janela, evento == plataforma::EventoDeJanela::destruida ? casca::EventoDeJanela::destruida
              : evento == plataforma::EventoDeJanela::pedido_de_fechar ? casca::EventoDeJanela::pedido_de_fechar
                                                                   : casca::EventoDeJanela::outro);
}

void ao_carregar_pagina(const std::string& janela, plataforma::FaseDaCarga fase) {
  fechar_pagina_websocket(janela, fase);
  if (fase == plataforma::FaseDaCarga::fim) {
    casca::registrar_abertura("5 tela carregada");
    return;
  }
  nucleo::fechar_conexoes_da_pagina(janela);
  studio::ao_carregar_janela_principal(janela);
  try {
    // Closing the tables runs on a thread of its own, so the load event does not wait for it. The
    // thread owns its copy of the label, as `janela` is gone once this returns.
    std::thread([label = janela]() mutable { mesas::fechar_mesas_da_pagina(std::move(label)); }).detach();
  } catch (const std::system_error&) {
    // No thread for it: the sessions stay until the next load or the program's end.
  }
}

std::vector<plataforma::Plugin> plugins_do_app(const OpcoesDeInicio& opcoes) {
  std::vector<plataforma::Plugin> p;
  p.push_back(plataforma::criar_plugin_abridor());
  p.push_back(criar_plugin_websocket());
  // The function itself is passed, not its result, so a missing data folder does not fail the
  // building of the list.
  p.push_back(plataforma::criar_plugin_de_arquivos(escopo_da_pagina));
  p.push_back(casca::criar_plugin_atualizador());
  p.push_back(plugin_de_processo(opcoes.argumentos));
  p.push_back(plataforma::criar_plugin_de_notificacoes());
  return p;
}

plataforma::Ganchos montar_ganchos(const OpcoesDeInicio& opcoes) {
  plataforma::Ganchos ganchos;
  ganchos.plugins = plugins_do_app(opcoes);
  ganchos.menu = ao_evento_de_menu;
  casca::registrar_abertura("2 plugins prontos");

  ganchos.preparar = preparar_app;
  ganchos.janela = ao_evento_de_janela;
  ganchos.carregar = ao_carregar_pagina;
  ganchos.comando = [](plataforma::Chamada&& c) { return comandos::despachar_comando(std::move(c)); };
  ganchos.execucao = [](plataforma::EventoDeExecucao ev, std::optional<int> codigo) {
    studio::EventoDeExecucao e;
    using T = studio::EventoDeExecucao::Tipo;
    e.tipo = ev == plataforma::EventoDeExecucao::pedido_de_saida ? T::pedido_de_saida
             : ev == plataforma::EventoDeExecucao::saindo        ? T::saindo
                                                              : T::pronto;
    e.codigo = codigo;
    return studio::ao_pedir_saida(e);
  };
  return ganchos;
}

int run(const OpcoesDeInicio& opcoes) {
  // Before anything writes there: the folders the program makes for its data are the user's
  // alone. A failure is met again, and told, by whatever writes there first.
  (void)pastas::criar_pastas_do_app();
  casca::registrar_abertura("1 inicio");
  plataforma::Ganchos ganchos = montar_ganchos(opcoes);

  configuracao::Contexto contexto;
  std::string erro;
  bool criado = false;
  // The work writes `contexto`, `criado` and `erro` by reference, so it must have ended before the
  // checks below read them. A thread that cannot be made aborts the process; a context that fails
  // prints its reason and exits with 101.
  auto thread = executar_com_pilha(PILHA_DO_CONTEXTO, "qz-contexto",
                                   [&] { criado = configuracao::criar_contexto(contexto, erro); });
  if (!thread) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  if (!criado) {
    std::fprintf(stderr, "o contexto gerado da aplicação falhou ao ser criado: %s\n", erro.c_str());
    std::exit(101);
  }

  plataforma::iniciar();
  if (opcoes.sem_janela) return plataforma::executar_sem_janela(std::move(ganchos));
  return janela::executar_com_janela(std::move(ganchos));
}

}  // namespace qz
