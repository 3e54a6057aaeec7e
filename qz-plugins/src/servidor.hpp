#pragma once
// The serve mode's state and the control channel: requests in, one reply each, and the idle
// tick's "mudo" and "latencia" events. Everything here runs on the main thread.
//
// A new instance settles before "criar" answers: it runs on silence, its latency restarts are
// done, until its latency stops changing; the reply gives that latency. "renderizar" holds an
// instance for a render of the desktop's (an export): it settles first if a restart or a change
// is pending, and the tick leaves its restarts for after the render, since a restart clears
// what the instance holds.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "barra_x11.hpp"
#include "modulo.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/relogio.hpp"

namespace qz::plugins {

namespace fs = std::filesystem;
using json::Json;

struct InstanciaCompartilhada {
  ModuloCompartilhado modulo;
  std::unique_ptr<InstanciaVst> instancia;  // torn down before the module reference goes
  std::mutex trava;
};
// The last reference may go on an audio thread: the teardown then waits for the main thread
// (setActive and terminate belong to it), see adiar_para_o_fio_principal.
using RefDeInstancia = std::shared_ptr<InstanciaCompartilhada>;
RefDeInstancia compartilhar_instancia(ModuloCompartilhado modulo, std::unique_ptr<InstanciaVst> instancia);

struct MapaCompartilhado {
  std::mutex m;
  std::map<std::string, RefDeInstancia, std::less<>> mapa;
  RefDeInstancia achar(std::string_view id);
};

struct EntradaDeInstancia {
  std::optional<Relogio::Instante> desde_a_ultima_edicao;
  RefDeInstancia compartilhada;
  Ref<ManipuladorDeEdicao> manipulador;
  Ref<vst3::IEditController> controlador;
  std::uint32_t edicoes_vistas = 0;
  std::uint32_t renders = 0;  // renders holding it: no latency restart meanwhile
};

struct EstadoDoServidor {
  std::map<fs::path, ModuloCompartilhado> modulos;
  std::map<std::string, EntradaDeInstancia> instancias;
  std::shared_ptr<MapaCompartilhado> compartilhadas;
  double taxa = 48000;
  std::map<std::string, JanelaAberta> janelas;
  // Where "criar" may load bundles from: the VST3 folders and those the user added.
  std::vector<fs::path> pastas_permitidas;
  // Where event lines go (standard output when serving).
  std::function<void(const Json&)> escrever;
};

EstadoDoServidor estado_do_servidor(double taxa);

Json tratar_pedido(EstadoDoServidor& estado, const Json& pedido);
Resultado<Json> executar_comando(EstadoDoServidor& estado, const Json& pedido);
Resultado<Json> comando_criar(EstadoDoServidor& estado, const std::string& id, const std::string& bundle,
                              std::optional<std::uint64_t> classe, const std::optional<std::string>& estado_texto);
Resultado<Json> comando_estado(EstadoDoServidor& estado, const std::string& id);
// `ligado` true: the render starts (the reply's "latencia" is what it must compensate); false:
// it ended.
Resultado<Json> comando_renderizar(EstadoDoServidor& estado, const std::string& id, bool ligado);
void remover_instancia(EstadoDoServidor& estado, const std::string& id);
void retirar_instancia(EstadoDoServidor& estado, const std::string& id);
void tique_ocioso(EstadoDoServidor& estado);
std::vector<std::string> janelas_fechadas(const std::map<std::string, JanelaAberta>& janelas);

// The saved-state text "c:<hex>;e:<hex>" and its parts.
std::string texto_do_estado(const EstadoSalvo& e);
std::optional<std::string> ler_estado_hex(std::string_view digitos);
struct PartesDoEstado {
  std::optional<std::string> componente, controlador;
};
PartesDoEstado ler_texto_do_estado(std::string_view texto);

// One compact line on the control channel's output, keys sorted, flushed; failures are ignored.
void escrever_linha(const Json& valor);
// Where those lines go (standard output unless the serve mode moved it).
void definir_saida_de_controle(int fd);

// ---- teardown on the main thread ----
// While serving, the thread that calls this is the one that tears instances down.
void marcar_fio_principal();
void desmarcar_fio_principal();
// Called by the main loop: tears down the instances whose last reference went elsewhere.
std::size_t descartar_pendentes();
// Called whenever something waits for the main loop (it polls a descriptor of this).
int descritor_de_despertar();
void despertar_fio_principal();
void limpar_despertar();

}  // namespace qz::plugins
