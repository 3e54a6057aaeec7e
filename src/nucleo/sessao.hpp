#pragma once
// A link session: one task that owns the link to one of the maker's consoles, and the handle
// through which the rest of the program talks to it (commands on an unbounded queue, status
// and identity through watches, events through a broadcast of 4096 and a list of the 2048
// most recent, the table through the shared mirror).
//
// The session task runs on a thread of its own and waits on the process clock, so that its
// timed rules run on virtual time in tests. A transport is plugged in through the
// configuration's `abridor`: the network's (UDP, WebSocket) or a test's (`MesaEmMemoria`).
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "mesas/driver.hpp"
#include "mesas/texto_do_aparelho.hpp"
#include "nucleo/bomba.hpp"
#include "rede/endereco.hpp"
#include "nucleo/escritor.hpp"
#include "nucleo/espelho.hpp"
#include "nucleo/leitor.hpp"
#include "nucleo/transporte.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/vigia.hpp"

namespace qz::nucleo {

using mesas::TextoDoAparelho;

// ---- what the session hands the page's side ----

using ItemDaPonte = std::variant<json::Json, Bytes>;

// An unbounded queue to the bridge of one connection; a send after the receiver went away is
// dropped.
class CanalDaPonte {
 public:
  struct Estado {
    std::mutex m;
    std::condition_variable cv;
    std::deque<ItemDaPonte> itens;
    bool receptor_vivo = true;
    bool remetente_vivo = true;
  };
  class Receptor {
   public:
    explicit Receptor(std::shared_ptr<Estado> e) : e_(std::move(e)) {}
    Receptor(Receptor&&) = default;
    ~Receptor();
    // The next item, or nothing when the time ran out or the sender is gone and all was read.
    std::optional<ItemDaPonte> receber(Duracao prazo);
    // The sender is gone and everything was read.
    bool terminado() const;

   private:
    std::shared_ptr<Estado> e_;
  };
  static std::pair<CanalDaPonte, Receptor> criar();
  bool enviar(ItemDaPonte item) const;

 private:
  struct Vivo;
  std::shared_ptr<Vivo> vivo_;
};

// ---- configuration ----

struct ConfiguracaoDaSessao;
// Opens a transport of the kind to the configured console; its reader hands what it receives
// to `entrada`. It runs on the session's thread and may block up to its own deadlines.
using AbridorDeTransporte =
    std::function<TransporteAberto(const ConfiguracaoDaSessao&, TipoDeLigacao, RemetenteDoTransporte entrada)>;

struct ConfiguracaoDaSessao {
  std::vector<std::uint16_t> ids_iniciais;  // read once the identity is settled
  Prazos prazos = prazos_do_nucleo(std::chrono::milliseconds(1500));
  std::uint32_t maximo_de_envios = 3;
  // 0: borrow the shared discovery socket for UDP; any other value: a socket of its own.
  std::uint8_t opcao_do_transporte = 0;
  std::optional<CanalDaPonte> canal_da_ponte;
  std::uint16_t porta_tcp = 8088;
  std::uint16_t porta_udp = 8086;
  rede::EnderecoIp ip;
  // udp_primeiro, recorrer_ao_udp, a third the start-up reads (stage 0), pedir_texto.
  std::array<std::uint8_t, 4> opcoes{0, 1, 0, 1};
  // The UDP start-up runs the direct channel's entry (the musician link).
  bool com_canal_direto = false;
  // Empty: the network's transports.
  AbridorDeTransporte abridor;
  // This computer's address on the network that holds an IPv4 console address. Empty: the
  // local adapters'. Tests plug in a network that changes under a running session.
  std::function<std::optional<std::array<std::uint8_t, 4>>(std::array<std::uint8_t, 4>)> rota_local;

  bool udp_primeiro() const { return opcoes[0] != 0; }
  bool recorrer_ao_udp() const { return opcoes[1] != 0; }
  bool pedir_texto() const { return opcoes[3] != 0; }
};

// The network's transports. Until they are part of the program an open fails with
// ErroTransporte.
TransporteAberto abrir_transporte_da_rede(const ConfiguracaoDaSessao& c, TipoDeLigacao tipo,
                                          RemetenteDoTransporte entrada);

// ---- commands, status, events ----

struct ComandoDaSessao {
  struct Escrever { EscritaNativa escrita; };
  struct LerIds { std::vector<std::uint16_t> ids; };   // at most 60
  struct LerTabela { std::vector<std::uint16_t> ids; };
  struct MandarQuadro { Bytes quadro; };                // a frame from the page, sent as it is
  struct Bomba { std::optional<ListaDaBomba> lista; };  // none: stop the pump
  struct Fechar { std::shared_ptr<void> aviso; };       // released when the session has ended
  std::variant<Escrever, LerIds, LerTabela, MandarQuadro, Bomba, Fechar> forma;
};

struct EstadoDaSessao {
  enum class Estagio : std::uint8_t {
    Preparando = 0,     // the start-up's third option byte is set
    Conectando = 1,     // at creation; a transport opens without a known identity
    Identificando = 2,  // the device text was asked for
    Sincronizando = 3,  // reading the start-up ids
    AoVivo = 4,         // the reads finished with nothing queued or in flight
    Reconectando = 5,   // a transport opens, or the link resumes, with a known identity
    Fechada = 6,        // an attempt or the session ended, with its reason
    Encerrada = 7,      // the session task has finished; the bridge stops on it
  };
  Estagio estagio = Estagio::Conectando;
  std::optional<MotivoDoFechamento> motivo;  // Fechada only
  bool operator==(const EstadoDaSessao& o) const { return estagio == o.estagio && motivo == o.motivo; }
};

struct EventoDaSessao {
  struct Estado { EstadoDaSessao estado; };                                      // 1
  struct Transporte { bool udp; };                                               // 2
  struct Ola { Bytes carga; };                                                   // 3
  struct Identidade { TextoDoAparelho texto; bool bandeira_do_canal = false; };  // 4
  struct Mudanca { std::uint16_t id; std::uint16_t valor; std::uint8_t origem; };  // 5
  struct NaoConfirmada { std::uint16_t id; std::uint16_t valor; };               // 6
  struct SemResposta { std::vector<std::uint16_t> ids; };                        // 7
  struct Fechada { MotivoDoFechamento motivo; };                                 // 8
  struct AvisoDoUdp { std::uint32_t com_chave; };                                // 9
  struct Tabela { std::uint64_t ids; std::uint64_t ms; std::uint64_t sem_resposta; };  // 10
  std::variant<Estado, Transporte, Ola, Identidade, Mudanca, NaoConfirmada, SemResposta, Fechada, AvisoDoUdp, Tabela>
      forma;
};
// A readable form for logs and the test hook.
json::Json evento_em_json(const EventoDaSessao& e);

// ---- the broadcast and the recent events ----

inline constexpr std::size_t EVENTOS_NO_DIFUSOR = 4096;
using Difusor = DifusorDe<EventoDaSessao>;
using Assinatura = AssinaturaDe<EventoDaSessao>;

class AnelDeEventos {
 public:
  static constexpr std::size_t CAPACIDADE = 2048;
  AnelDeEventos() { v_.reserve(CAPACIDADE); }
  void acrescentar(const EventoDaSessao& e);
  std::vector<EventoDaSessao> copiar() const;

 private:
  std::vector<EventoDaSessao> v_;
  std::size_t inicio_ = 0;
};

// ---- the command queue ----

struct CaixaDeComandos {
  explicit CaixaDeComandos(std::shared_ptr<Sinal> s) : sinal(std::move(s)) {}
  std::shared_ptr<Sinal> sinal;
  std::deque<ComandoDaSessao> fila;
  bool fechada = false;       // the session ended: sends fail
  bool sem_remetentes = false;  // every handle went away
  bool enviar(ComandoDaSessao c);
};

// ---- the handle ----

struct SessaoDoNucleo {
  struct Remetente;
  std::shared_ptr<Remetente> comandos;
  std::shared_ptr<Vigia<EstadoDaSessao>> estado;
  // Byte 0: the direct channel's flag of the transport in use; byte 1: its kind (0 UDP,
  // 1 WebSocket, 2 none yet).
  std::shared_ptr<Vigia<std::array<std::uint8_t, 2>>> transporte;
  std::shared_ptr<Vigia<std::optional<TextoDoAparelho>>> identidade;
  // The direct channel's key of the transport in use; none without an entry.
  std::shared_ptr<Vigia<std::optional<std::array<std::uint8_t, 32>>>> chave_do_canal;
  std::shared_ptr<Difusor> difusor;
  std::shared_ptr<TravaEnvenenavel<AnelDeEventos>> anel_de_eventos;
  std::shared_ptr<EspelhoCompartilhado> espelho;
  std::shared_ptr<Sinal> sinal;  // the session's wait (tests watch it)

  Assinatura assinar() const { return Assinatura(difusor); }
  CaixaDeComandos& caixa() const;
};

struct ContextoDaSessao;
// The handle and the context, without starting the task (nova_sessao starts it; tests drive a
// context's run themselves).
std::pair<SessaoDoNucleo, std::shared_ptr<ContextoDaSessao>> montar_sessao(ConfiguracaoDaSessao configuracao);
SessaoDoNucleo nova_sessao(ConfiguracaoDaSessao configuracao);

// Under the mirror's lock, the page sees the write at once; then it is queued.
void escrever_na_sessao(const SessaoDoNucleo& s, const EscritaNativa& e);
void pedir_leitura(const SessaoDoNucleo& s, std::span<const std::uint16_t> ids);
bool pedir_tabela(const SessaoDoNucleo& s, std::span<const std::uint16_t> ids);
bool mandar_quadro(const SessaoDoNucleo& s, Bytes quadro);
bool pedir_bomba(const SessaoDoNucleo& s, std::optional<ListaDaBomba> lista);  // false: session ended
void fechar_sessao(const SessaoDoNucleo& s);
std::optional<std::uint16_t> valor_na_tela(const SessaoDoNucleo& s, std::uint16_t id);
bool tem_valor(const SessaoDoNucleo& s, std::uint16_t id);
// The mirror's current value of an id (the base of masked writes), for driver translations.
std::optional<std::uint16_t> valor_atual(const SessaoDoNucleo& s, std::uint16_t id);
EstadoDaSessao ler_estado(const SessaoDoNucleo& s);
std::optional<TextoDoAparelho> ler_identidade(const SessaoDoNucleo& s);
std::vector<EventoDaSessao> eventos_recentes(const SessaoDoNucleo& s);
// A subscription together with the events published before it (the history ring, oldest
// first): every event is in exactly one of the two, however fast the session runs.
struct AssinaturaComHistoria {
  std::vector<EventoDaSessao> anteriores;
  Assinatura assinatura;
};
AssinaturaComHistoria assinar_com_historia(const SessaoDoNucleo& s);
// Blocks (on the process clock) until the status satisfies `pronto` or the time ran out.
bool esperar_estado(const SessaoDoNucleo& s, const std::function<bool(const EstadoDaSessao&)>& pronto,
                    Duracao limite);
// The same, giving the status that satisfied `pronto` (nothing: the time ran out), so that a
// status the session moves on to right after cannot stand in for the one the wait saw.
std::optional<EstadoDaSessao> esperar_e_ler_estado(const SessaoDoNucleo& s,
                                                   const std::function<bool(const EstadoDaSessao&)>& pronto,
                                                   Duracao limite);

// ---- the session context (the session task only) ----

struct ContextoDaSessao {
  ConfiguracaoDaSessao configuracao;
  FiltroDeEscrita escritor;
  FilaDeLeitura leitor;
  std::shared_ptr<Sinal> sinal;
  std::shared_ptr<CaixaDeComandos> comandos;
  std::shared_ptr<Vigia<EstadoDaSessao>> estado;
  std::shared_ptr<Vigia<std::array<std::uint8_t, 2>>> transporte;
  std::shared_ptr<Vigia<std::optional<TextoDoAparelho>>> identidade;
  std::shared_ptr<Vigia<std::optional<std::array<std::uint8_t, 32>>>> chave_do_canal;
  std::shared_ptr<Difusor> difusor;
  std::shared_ptr<TravaEnvenenavel<AnelDeEventos>> anel_de_eventos;
  std::shared_ptr<EspelhoCompartilhado> espelho;
  FiltroDeEco eco;
  EstadoDaBomba bomba;

  std::optional<TextoDoAparelho> identidade_guardada;
  std::shared_ptr<void> aviso_de_fechamento;
  // This computer's address toward the console, as the last run found it (IPv4 consoles
  // outside loopback only); the UDP recovery watches it for a change of network.
  std::optional<std::array<std::uint8_t, 4>> ip_local;
  // Counters across runs: keep-alive reads the page sent and whose replies it expects, the
  // replies to the session's own keep-alive, and the page's type-37 frames (not sent).
  std::uint32_t ka_da_pagina = 0;
  std::uint64_t ka_contados = 0;
  std::uint64_t tipo37_da_pagina = 0;
  // The full-table read in progress.
  std::uint64_t ids_da_tabela = 0;
  std::uint64_t sem_resposta_da_tabela = 0;
  std::optional<Instante> inicio_da_tabela;
};

void publicar_evento(ContextoDaSessao& c, const EventoDaSessao& e);
void mudar_estado(ContextoDaSessao& c, const EstadoDaSessao& e);
void anunciar_fim(ContextoDaSessao& c, const MotivoDoFechamento& m);
void enviar_a_ponte(ContextoDaSessao& c, std::optional<json::Json> valor);
void enviar_bruto_a_ponte(ContextoDaSessao& c, Vista bytes);
void aplicar_bomba(ContextoDaSessao& c, std::optional<ListaDaBomba> lista, Instante agora);
Bytes pedir_texto_do_aparelho(bool longo);
void receber_identidade(ContextoDaSessao& c, const TextoDoAparelho& t, bool bandeira_do_canal);
void iniciar_leitura_inicial(ContextoDaSessao& c);

// This computer's address toward the configured console (through `rota_local`), or nothing
// for IPv6 and loopback consoles and when no local network holds it.
std::optional<std::array<std::uint8_t, 4>> procurar_ip_local(const ConfiguracaoDaSessao& c);

// Serves the session's commands until `d` has passed: true when the time ran out, false when
// the session was closed (a close command, or every handle went away).
bool esperar_atendendo(ContextoDaSessao& c, Duracao d);

// The session task: opens the transport (WebSocket first and UDP as the fall-back where the
// configuration allows), runs the session over it, and after each end retries at once,
// recovers over UDP within its window, reopens after a back-off, or reports the end; it
// finishes with Encerrada.
void iniciar_sessao(std::shared_ptr<ContextoDaSessao> c);

}  // namespace qz::nucleo
