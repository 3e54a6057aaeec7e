#pragma once
// Opening and closing a link connection for the page: `nucleo_abrir` (one deadline for the
// whole open, one open per address text at a time), the bridge that turns session events into
// the page's records, the companion that hands the page the frames and pump reports the
// session forwards, the presence watchdog that lets go of a connection whose page fell
// silent, and `nucleo_fechar`.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "contrato/argumentos.hpp"
#include "mesas/driver.hpp"
#include "nucleo/ponte.hpp"
#include "nucleo/sessao.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::nucleo {

inline constexpr std::uint64_t PRAZO_PADRAO_MS = 2800;
inline constexpr std::uint64_t PRAZO_MAXIMO_MS = 15000;
inline constexpr std::uint64_t FOLGA_DO_PRAZO_MS = 2920;  // added to the first-message wait
inline constexpr std::uint64_t ESPERA_CURTA_MS = 300;    // "rd" false
inline constexpr std::uint64_t ESPERA_LONGA_MS = 1500;   // "rd" true

// The watchdog: a tick every 500 ms; a gap of more than 5 s between ticks (a suspended
// machine) counts as a sign of life; a connection silent for longer than 120 s is let go.
struct LimitesDaPresenca {
  Duracao tique = std::chrono::milliseconds(500);
  std::uint64_t pausa_ms = 5000;
  std::uint64_t silencio_ms = 120000;
};
inline constexpr std::uint16_t CODIGO_DO_SILENCIO = 4000;
inline constexpr const char* RAZAO_DO_SILENCIO = "QZ_E34";

// What `nucleo_abrir` reads from the page, plus what tests plug in.
struct PedidoDeAbertura {
  std::string janela;
  std::string ip;
  std::optional<bool> rd;
  std::optional<std::uint64_t> prazo_ms;
  std::optional<std::uint8_t> sku;
  std::optional<std::uint32_t> canais;
  bool significado = false;
  bool tabela = false;
  plataforma::Canal canal;
  // Empty: the network's transports, the identity cache's probe, the watchdog's limits.
  AbridorDeTransporte abridor;
  std::function<std::uint64_t(const std::string&)> sondar;
  std::optional<LimitesDaPresenca> presenca;
  std::uint16_t porta_tcp = 8088;
  std::uint16_t porta_udp = 8086;
};

// min(max(p, rd + 2920), 15000), with p = 2800 when absent.
std::uint64_t prazo_da_abertura(std::optional<std::uint64_t> prazo_ms, std::uint64_t rd_ms);

// The whole open; blocks the calling thread (on the process clock) up to the deadline.
Resultado<std::uint32_t> abrir_conexao(PedidoDeAbertura p);

// The tasks a registered connection runs (each on a thread of its own, ending by itself).
struct DadosDaPonte {
  Assinatura assinatura;
  plataforma::Canal canal;
  SessaoDoNucleo sessao;
  std::shared_ptr<const mesas::Driver> driver_de_significado;
  std::shared_ptr<const mesas::Driver> driver_de_tabela;
  // What the session published before the subscription; handled first.
  std::vector<EventoDaSessao> anteriores = {};
};
void tarefa_ponte(DadosDaPonte d);
void tarefa_companheira(CanalDaPonte::Receptor receptor, plataforma::Canal canal, std::uint32_t id);
void vigiar_presenca(SessaoDoNucleo sessao, std::shared_ptr<std::atomic<std::uint64_t>> ultimo_sinal,
                     plataforma::Canal canal, std::uint32_t id, LimitesDaPresenca limites = {});

// Removes the connection, closes its session and waits up to 500 ms for it to end.
void fechar_conexao(std::uint32_t id);

// ---- page commands ----

void nucleo_abrir(plataforma::Respondedor resposta, contrato::JanelaQueChama janela, std::string ip,
                  std::optional<bool> rd, std::optional<std::uint64_t> prazo_ms, std::optional<std::uint8_t> sku,
                  std::optional<std::uint32_t> canais, std::optional<bool> significado, std::optional<bool> tabela,
                  plataforma::Canal canal);
void nucleo_fechar(plataforma::Respondedor resposta, std::uint32_t id);

}  // namespace qz::nucleo
