#pragma once
// Mixer sessions with consoles of other brands (Behringer X32 and X-Air, PreSonus
// StudioLive, Soundcraft Ui): the three page commands, the process-wide registry of open
// sessions, the timing records handed to the drivers, and the interface every such driver
// implements.
//
//   mesa_abrir    {"protocolo","host","porta"?,"modelo"?,"onEvent"} -> session id (1, 2, ...)
//   mesa_escrever {"id","caminho","valor"} -> "ok" | "recusada" | "sem-conexao"
//   mesa_fechar   {"id"} -> null
//
// Protocol words: "x32osc" (UDP 10023, or 10024 for an X-Air model), "ucnet" (TCP 53000),
// "uitext" (80). The maker's own consoles are opened by `nucleo_abrir` instead.
//
// A driver plugs in by implementing `ControleDeMesa` for its session handle and defining its
// open operation declared below (`abrir_x32`, `abrir_studiolive`, `abrir_ui_no_pool`);
// mod.cpp holds one placeholder line per driver that is not there yet.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "mesas/caminho.hpp"
#include "mesas/evento.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"
#include "qz-comum/trava.hpp"

namespace qz::comandos {
struct JanelaQueChama;
}

namespace qz::mesas {

using Duracao = std::chrono::nanoseconds;

// ---- timing records handed to a driver when it opens (one layout per protocol) ----

struct CadenciaX32 {
  Duracao renovacao;             // renewal of the console subscriptions
  Duracao repeticao;             // between "/xinfo" requests while unanswered; a query's wait
  Duracao atraso;                // silence after which a live session is atrasada
  Duracao perda;                 // silence after which it is perdida
  Duracao assentamento;          // pacing of the loop: quiet time before a written address is read back
  Duracao espacamento;           // pacing of the loop: shortest time between two sends to one address
  Duracao janela_de_eco;         // the console's reports of a just-written address are ignored this long
  Duracao atualizacao_leve;      // light refresh of the console picture
  Duracao atualizacao_completa;  // full refresh
  std::uint64_t consultas_em_voo;  // parameter queries in flight at once
  std::uint32_t tentativas;        // "/xinfo" requests before perdida; tries of one query
  bool operator==(const CadenciaX32&) const = default;
};

struct CadenciaStudioLive {
  Duracao prazo_de_conexao;       // TCP connect; a failure reports perdida
  Duracao intervalo_ka;           // "KA" keep-alive
  Duracao vida;                   // once synchronised, ao-vivo while heard within this time
  Duracao perda;                  // silence after which the session ends
  Duracao prazo_de_sincronia;     // to finish the first synchronisation
  Duracao intervalo_de_medidores; // shortest time between two `Medidores` events
  bool operator==(const CadenciaStudioLive&) const = default;
};

// Built by the Ui driver itself when it opens.
struct CadenciaUi {
  Duracao prazo_de_conexao;        // TCP connect and WebSocket handshake reads
  Duracao intervalo_alive;         // ALIVE frames
  Duracao quietude_de_sincronia;   // quiet after the last state line before a sync counts as done
  Duracao prazo_de_sincronia;      // from the start of the sync
  Duracao atraso;                  // silence after which a live link is atrasada
  Duracao perda;                   // silence after which it is perdida and the session ends
  Duracao intervalo_de_medidores;  // shortest time between two meter events
  bool operator==(const CadenciaUi&) const = default;
};

using CadenciaDoDriver = std::variant<CadenciaX32, CadenciaStudioLive, CadenciaUi>;

// The values `mesa_abrir` hands the X32 and StudioLive drivers.
CadenciaX32 cadencia_x32();
CadenciaStudioLive cadencia_studiolive();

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

// The open operations of the drivers (errors such as "endereço da mesa inválido: {}",
// "endereço da mesa sem IPv4", "não abriu o socket UDP: {}"). On success the session thread
// runs and sends `EventoMesa` records on the channel.
ControleAberto abrir_x32(const std::string& host, std::uint16_t porta, const std::optional<std::string>& modelo,
                         CadenciaX32 cadencia, casca::Canal canal);
ControleAberto abrir_studiolive(const std::string& host, std::uint16_t porta,
                                const std::optional<std::string>& modelo, CadenciaStudioLive cadencia,
                                casca::Canal canal);
// Blocks while it connects: `mesa_abrir` runs it as a wait of the runtime.
ControleAberto abrir_ui_no_pool(const std::string& host, std::uint16_t porta, casca::Canal canal);
// Whether the model text names an X-Air console (XR18, XR16, XR12, MR18, MR12).
bool e_modelo_xair(const std::string& modelo);

// The text an open answers while its driver is not part of the program yet.
inline constexpr const char* TEXTO_DRIVER_AUSENTE = "Não deu para abrir a mesa: driver ainda não disponível.";

// The open operations `mesa_abrir` calls. The program's are the functions above; tests put
// their own in place to open sessions without a console.
struct DriversDeMesa {
  std::function<bool(const std::string& modelo)> modelo_xair;
  std::function<ControleAberto(const std::string& host, std::uint16_t porta, const std::optional<std::string>& modelo,
                               CadenciaX32 cadencia, casca::Canal canal)>
      abrir_x32;
  std::function<ControleAberto(const std::string& host, std::uint16_t porta, const std::optional<std::string>& modelo,
                               CadenciaStudioLive cadencia, casca::Canal canal)>
      abrir_studiolive;
  std::function<ControleAberto(const std::string& host, std::uint16_t porta, casca::Canal canal)> abrir_ui_no_pool;
  // The loopback session of test runs (protocol word `PROTOCOLO_DE_TESTE`); empty otherwise.
  std::function<ControleAberto(const std::string& host, std::uint16_t porta, const std::optional<std::string>& modelo,
                               casca::Canal canal)>
      abrir_de_teste;
};
// The program's drivers; the loopback session only when QZ_MESA_DE_TESTE=1 is set.
DriversDeMesa drivers_do_programa();
DriversDeMesa drivers_de_mesa();
void definir_drivers_de_mesa(DriversDeMesa drivers);

inline constexpr const char* PROTOCOLO_DE_TESTE = "teste";
inline constexpr const char* VARIAVEL_DA_MESA_DE_TESTE = "QZ_MESA_DE_TESTE";

// ---- the registry ----

enum class TipoDeDriver : std::uint8_t { x32 = 0, studiolive = 1, ui = 2, teste = 3 };

struct ConexaoDeMesa {
  TipoDeDriver tipo = TipoDeDriver::x32;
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

void mesa_abrir(casca::Respondedor resposta, comandos::JanelaQueChama janela, std::string protocolo,
                std::string host, std::optional<std::uint16_t> porta, std::optional<std::string> modelo,
                casca::Canal canal);
// Runs on the main thread as the page's calls arrive, so the writes of one session reach its
// driver in the order the page sent them; the driver's write must only queue.
Resultado<json::Json> mesa_escrever(std::uint32_t id, std::string caminho, json::Json valor);
Resultado<void> mesa_fechar(std::uint32_t id);

inline constexpr const char* TEXTO_KORVA = "o driver KORVA ainda não funciona neste programa";
std::string texto_protocolo_desconhecido(const std::string& protocolo);

}  // namespace qz::mesas
