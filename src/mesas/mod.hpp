#pragma once
// Mixer sessions with consoles of other brands (Behringer X32 and X-Air, PreSonus
// StudioLive, Soundcraft Ui): the three page commands, the process-wide registry of open
// sessions, the interface every such driver implements and the row each console family
// describes itself with.
//
//   mesa_abrir    {"protocolo","host","porta"?,"modelo"?,"onEvent"} -> session id (1, 2, ...)
//   mesa_escrever {"id","caminho","valor"} -> "ok" | "recusada" | "sem-conexao"
//   mesa_fechar   {"id"} -> null
//
// The protocol word picks the console family ("x32osc", "ucnet", "uitext"); the family's row
// gives the default port. The maker's own consoles are opened by `nucleo_abrir` instead.
//
// A console family plugs in from its own folder: it implements `ControleDeMesa` for its
// session handle and gives its `FamiliaDeMesa` row (protocol word, default port, open), and
// its folder's line in familias.def lists the row.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesas/caminho.hpp"
#include "mesas/evento.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"
#include "qz-comum/trava.hpp"

namespace qz::contrato {
struct JanelaQueChama;
}

namespace qz::mesas {

using Duracao = std::chrono::nanoseconds;

// ---- the driver side ----

// What a driver's write answers.
enum class CodigoDeEscrita : std::uint8_t {
  enfileirada = 0,       // translated and queued for the session thread
  nao_enderecavel = 1,   // this console has no form for that path or value
  sessao_encerrada = 2,  // the session's command queue is closed (its thread has ended)
};
ResultadoDaEscrita resultado_do_codigo(CodigoDeEscrita c);

// The handle of one open session: a command queue to the session's own named thread.
class ControleDeMesa {
 public:
  // Dropping a handle without `fechar` must neither block nor end the process: the queue
  // closes, a joinable thread is detached, and the session thread ends on its own.
  virtual ~ControleDeMesa() = default;
  // Translates on the caller's thread and only queues work for the session thread: it runs
  // under the registry lock, so it must never wait for the console.
  virtual CodigoDeEscrita escrever(const std::string& caminho, const ValorDaMesa& valor) = 0;
  // Sends the stop command and waits for the session thread to end. Called once, never
  // under the registry lock.
  virtual void fechar() = 0;
};

using ControleAberto = Resultado<std::unique_ptr<ControleDeMesa>>;

// ---- the families ----

// What `mesa_abrir` hands a family's open: the page's host, the page's port or else the
// family's default, and the model text when the page sent one.
struct PedidoDeAbertura {
  std::string host;
  std::uint16_t porta = 0;
  std::optional<std::string> modelo;
};

// A family's open (errors such as "endereço da mesa inválido: {}", "endereço da mesa sem
// IPv4", "não abriu o socket UDP: {}"). On success the session thread runs and sends
// `EventoMesa` records on the channel.
using AbrirMesa = std::function<ControleAberto(const PedidoDeAbertura& pedido, plataforma::Canal canal)>;

// One console family as the registry sees it.
struct FamiliaDeMesa {
  std::string protocolo;  // the page's protocol word
  // The port when the page gives none; it may depend on the model text.
  std::function<std::uint16_t(const std::optional<std::string>& modelo)> porta_padrao;
  // The open connects and waits on the network: it runs as a wait of the runtime and the
  // calling task ends at once. Otherwise it runs on the calling task.
  bool abre_em_espera = false;
  AbrirMesa abrir;  // empty: the open answers TEXTO_DRIVER_AUSENTE
};

// The text an open answers while its driver is not part of the program yet.
inline constexpr const char* TEXTO_DRIVER_AUSENTE = "Não deu para abrir a mesa: driver ainda não disponível.";

// The families `mesa_abrir` opens sessions with. The program's are those familias.def lists;
// tests put their own in place to open sessions without a console.
struct DriversDeMesa {
  std::vector<FamiliaDeMesa> familias;
};
// Every family of the program (familias.def). `em_teste`: the program runs with
// QZ_MESA_DE_TESTE=1, so a family may take its timing from its test variable.
std::vector<FamiliaDeMesa> familias_do_programa(bool em_teste);
// The program's families; with QZ_MESA_DE_TESTE=1 also the loopback session (protocol word
// `PROTOCOLO_DE_TESTE`).
DriversDeMesa drivers_do_programa();
DriversDeMesa drivers_de_mesa();
void definir_drivers_de_mesa(DriversDeMesa drivers);

inline constexpr const char* PROTOCOLO_DE_TESTE = "teste";
inline constexpr const char* VARIAVEL_DA_MESA_DE_TESTE = "QZ_MESA_DE_TESTE";

// ---- the registry ----

struct ConexaoDeMesa {
  std::string protocolo;  // the word the session was opened with
  std::unique_ptr<ControleDeMesa> controle;
};

struct MesaRegistrada {
  std::string pagina;  // label of the window whose page opened it
  ConexaoDeMesa conexao;
};

inline constexpr const char* TEXTO_ESTADO_CORROMPIDO = "estado das mesas corrompido";

// Open sessions by id. Held for one lookup or change; never while a session closes.
TravaEnvenenavel<std::map<std::uint32_t, MesaRegistrada>>& mesas_abertas();

// Takes the next id (first 1) and enters the session under it.
Resultado<std::uint32_t> registrar_mesa(const std::string& pagina, ConexaoDeMesa conexao);

// Closes and forgets every session that the page with this label opened (on a page load).
void fechar_mesas_da_pagina(std::string label);

// ---- page commands ----

void mesa_abrir(plataforma::Respondedor resposta, contrato::JanelaQueChama janela, std::string protocolo,
                std::string host, std::optional<std::uint16_t> porta, std::optional<std::string> modelo,
                plataforma::Canal canal);
// Runs on the main thread as the page's calls arrive, so the writes of one session reach its
// driver in the order the page sent them; the driver's write must only queue.
Resultado<json::Json> mesa_escrever(std::uint32_t id, std::string caminho, json::Json valor);
Resultado<void> mesa_fechar(std::uint32_t id);

inline constexpr const char* TEXTO_KORVA = "o driver KORVA ainda não funciona neste programa";
std::string texto_protocolo_desconhecido(const std::string& protocolo);

}  // namespace qz::mesas
