// The session task: every open, retry, recovery and back-off of one link session, from the
// first open to the final status.
#include "nucleo/maquina.hpp"
#include "nucleo/sessao.hpp"
#include "qz-comum/log.hpp"
#include "rede/redes_locais.hpp"
#include "rede/socket_compartilhado.hpp"

namespace qz::nucleo {

using namespace std::chrono_literals;
using E = EstadoDaSessao::Estagio;
using T = MotivoDoFechamento::Tipo;

namespace {

// Quick retries between two successful opens, and the base of their wait.
constexpr std::uint32_t RETENTATIVAS_RAPIDAS = 4;
// The wait doubles with each quick retry: 400, 800, 1600 and 3200 ms, 6 s in all before the
// ordinary back-off takes over.
constexpr Duracao BASE_DA_RETENTATIVA = 400ms;
// The UDP recovery retries a second after each failure, watching the local address every 250 ms.
constexpr Duracao PAUSA_DA_RECUPERACAO = 1s;
constexpr Duracao FATIA_DA_RECUPERACAO = 250ms;

// These reasons rule UDP out, both as the fall-back in abrir_tentativa and as the recovery in
// correr.
bool recuo_fixo(const MotivoDoFechamento& m) {
  return m.tipo == T::Handshake1008 || m.tipo == T::Cheia1013 || m.tipo == T::SemEntradaDeMusico ||
         m.tipo == T::AtualizarApp;
}

bool retentativa_rapida(const MotivoDoFechamento& m) { return m.tipo == T::RecusaPorPendentes || m.tipo == T::SemVez; }

// An open transport with the queue its reader fills.
struct Aberto {
  std::unique_ptr<Transporte> transporte;
  std::shared_ptr<FilaDoTransporte> fila;
};
using Abertura = std::variant<Aberto, MotivoDoFechamento>;

Abertura abrir(ContextoDaSessao& c, TipoDeLigacao tipo) {
  const auto& cfg = c.configuracao;
  // The queue exists before the opener runs, because the opener receives its sending end. Aberto
  // then shares it, so the session reads what the transport's reader put there.
  auto fila = std::make_shared<FilaDoTransporte>(c.sinal);
  const auto& abridor = cfg.abridor ? cfg.abridor : AbridorDeTransporte(abrir_transporte_da_rede);
  auto r = abridor(cfg, tipo, RemetenteDoTransporte(fila));
  if (auto* m = std::get_if<MotivoDoFechamento>(&r)) return *m;
  return Aberto{std::move(std::get<std::unique_ptr<Transporte>>(r)), std::move(fila)};
}

// The first open of an attempt, and the UDP fall-back after a failed WebSocket open.
Abertura abrir_tentativa(ContextoDaSessao& c) {
  const auto& cfg = c.configuracao;
  auto r = abrir(c, cfg.udp_primeiro() ? TipoDeLigacao::udp : TipoDeLigacao::websocket);
  if (auto* m = std::get_if<MotivoDoFechamento>(&r);
      m && !cfg.udp_primeiro() && cfg.recorrer_ao_udp() && !recuo_fixo(*m)) {
    auto udp = abrir(c, TipoDeLigacao::udp);
    if (std::holds_alternative<Aberto>(udp)) return udp;
  }
  // When UDP fails too, the WebSocket's reason is the one returned, so the page hears "connection
  // refused" and not that UDP stayed mute.
  return r;
}

// retomou leaves the new transport in pronto, fechada means the session must end, and passou means
// the window closed with nothing open.
enum class Recuperacao : std::uint8_t { retomou, fechada, passou };

// After a run ended: UDP again (and, once the local network changed, the WebSocket too) until
// the window closes.
Recuperacao recuperar_pelo_udp(ContextoDaSessao& c, std::optional<Aberto>& pronto) {
  const auto& cfg = c.configuracao;
  mudar_estado(c, EstadoDaSessao{E::Reconectando, std::nullopt});
  auto& rel = relogio();
  const Instante fim_da_janela = rel.agora() + cfg.prazos[4];
  // Watching needs a known local address to compare with; this also ensures that registrado holds
  // a value when olhar_rede dereferences it.
  const bool vigiar = !cfg.ip.v6 && !cfg.ip.loopback() && c.ip_local.has_value();
  auto registrado = c.ip_local;
  bool perdido = false, mudou = false;
  // True when the local address changed (the wait then ends early).
  auto olhar_rede = [&] {
    if (!vigiar) return false;
    const auto agora = procurar_ip_local(cfg);
    if (!agora) {
      perdido = true;
      return false;
    }
    if (*agora == *registrado && !perdido) return false;
    registrado = agora;
    c.ip_local = agora;
    perdido = false;
    mudou = true;
    return true;
  };
  // Catches a change that came before the recovery, so that the first round already tries the
  // WebSocket.
  olhar_rede();
  while (rel.agora() < fim_da_janela) {
    auto r = abrir(c, TipoDeLigacao::udp);
    if (auto* a = std::get_if<Aberto>(&r)) {
      pronto = std::move(*a);
      return Recuperacao::retomou;
    }
    rede::fechar_socket_compartilhado();
    // mudou is never cleared here: after one change, each later round tries the WebSocket whenever
    // UDP fails.
    if (mudou) {
      auto ws = abrir(c, TipoDeLigacao::websocket);
      if (auto* a = std::get_if<Aberto>(&ws)) {
        pronto = std::move(*a);
        return Recuperacao::retomou;
      }
    }
    const Instante ate = rel.agora() + PAUSA_DA_RECUPERACAO;
    for (Instante agora = rel.agora(); agora < ate; agora = rel.agora()) {
      // The pause is cut into slices so that the address is checked between them, and min keeps
      // the last slice within the second. Commands are still attended meanwhile.
      if (!esperar_atendendo(c, std::min<Duracao>(FATIA_DA_RECUPERACAO, ate - agora))) return Recuperacao::fechada;
      if (olhar_rede()) break;
    }
  }
  return Recuperacao::passou;
}

// Loops between opening a transport and running the session over it. tentativa feeds the back-off
// and rapidas counts quick retries; a successful open clears both. Each return leads to terminar
// through iniciar_sessao.
void correr(ContextoDaSessao& c) {
  const auto& cfg = c.configuracao;
  // With a page attached, the session ends after announcing a failure instead of backing off and
  // reopening. Quick retries and the UDP recovery still happen before that.
  const bool com_pagina = cfg.canal_da_ponte.has_value();
  if (cfg.opcoes[2] != 0) mudar_estado(c, EstadoDaSessao{E::Preparando, std::nullopt});
  std::uint32_t tentativa = 0, rapidas = 0;
  std::optional<Aberto> pronto;
  for (;;) {
    Aberto atual;
    bool retomada = false;
    if (pronto) {
      atual = std::move(*pronto);
      // Moving from the value leaves the optional engaged, so without the reset the next round
      // would take an empty Aberto.
      pronto.reset();
      retomada = true;
    } else {
      mudar_estado(c, EstadoDaSessao{c.identidade_guardada ? E::Reconectando : E::Conectando, std::nullopt});
      auto r = abrir_tentativa(c);
      if (auto* m = std::get_if<MotivoDoFechamento>(&r)) {
        if (retentativa_rapida(*m) && rapidas < RETENTATIVAS_RAPIDAS) {
          const Duracao d = BASE_DA_RETENTATIVA * (1u << rapidas);
          ++rapidas;
          if (!esperar_atendendo(c, d)) return;
          continue;
        }
        // Reads tentativa before it grows, so the first failure counts as 0. rapidas stays at its
        // limit until an open succeeds, so later refusals of the quick kind come straight here.
        const Duracao d = espera_para_religar(cfg.prazos, *m, tentativa);
        anunciar_fim(c, *m);
        if (com_pagina) return;
        ++tentativa;
        if (!esperar_atendendo(c, d)) return;
        continue;
      }
      atual = std::move(std::get<Aberto>(r));
    }
    tentativa = 0;
    rapidas = 0;
    const FimDaVolta fim = maquina_da_sessao(c, *atual.transporte, *atual.fila, retomada);
    // No reason means that the end was asked for on this side: nothing is announced as a failure
    // or recovered.
    if (!fim.motivo) {
      atual.transporte->fechar(MotivoDoFechamento::de(T::PorNos));
      return;
    }
    const MotivoDoFechamento motivo = *fim.motivo;
    atual.transporte->fechar(motivo);
    // Releases the old transport before the recovery opens another.
    atual = {};
    if (cfg.recorrer_ao_udp() && !recuo_fixo(motivo)) {
      const auto r = recuperar_pelo_udp(c, pronto);
      if (r == Recuperacao::fechada) return;
      if (r == Recuperacao::retomou) continue;
    }
    const Duracao d = espera_para_religar(cfg.prazos, motivo, 0);
    anunciar_fim(c, motivo);
    if (com_pagina) return;
    // The run that just ended took back-off step 0 above, so a failed open after it goes on from
    // 1.
    tentativa = 1;
    if (!esperar_atendendo(c, d)) return;
  }
}

void terminar(ContextoDaSessao& c) {
  {
    // Commands close first, under the mutex that guards the queue; those still queued are dropped,
    // not carried out.
    std::lock_guard l(c.sinal->m);
    c.comandos->fechada = true;
    c.comandos->fila.clear();
  }
  mudar_estado(c, EstadoDaSessao{E::Encerrada, std::nullopt});
  c.aviso_de_fechamento.reset();
  c.difusor->fechar();
}

// A frame from the page while no transport is open: only its writes count.
void guardar_quadro_na_espera(ContextoDaSessao& c, Vista q, Instante agora) {
  if (!quadro_valido(q) || tipo_do_quadro(q) != TIPO_PARES) return;
  for (const auto& p : ler_pares(carga_do_quadro(q))) {
    // The pair is queued whether or not aceitar_mudanca accepts it; the answer only sets the last
    // two fields.
    const std::uint8_t b = aceitar_mudanca(c.eco, p.id, p.valor, agora) ? 1 : 0;
    enfileirar_escrita(c.escritor, EscritaNativa{p.id, p.valor, 0, b, b});
  }
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> procurar_ip_local(const ConfiguracaoDaSessao& c) {
  if (c.ip.v6 || c.ip.loopback()) return std::nullopt;
  const std::array<std::uint8_t, 4> ip{c.ip.bytes[0], c.ip.bytes[1], c.ip.bytes[2], c.ip.bytes[3]};
  return c.rota_local ? c.rota_local(ip) : rede::ip_local_rumo_a(ip);
}

// Returns true once d has passed and the queue is empty, false when the session must end. The
// deadline is fixed on entry, so attending commands doesn't prolong the wait, though commands
// already queued at the deadline are still attended.
bool esperar_atendendo(ContextoDaSessao& c, Duracao d) {
  auto& rel = relogio();
  auto& s = *c.sinal;
  const Instante prazo = rel.agora() + d;
  for (;;) {
    std::optional<ComandoDaSessao> comando;
    {
      std::unique_lock l(s.m);
      ++s.voltas;
      s.esperando = true;
      s.ate = prazo;
      rel.esperar_ate(s.cv, l, prazo, [&] { return !c.comandos->fila.empty() || c.comandos->sem_remetentes; });
      s.esperando = false;
      // The queue is looked at before sem_remetentes, so commands sent before the last sender went
      // are still carried out.
      if (!c.comandos->fila.empty()) {
        comando = std::move(c.comandos->fila.front());
        c.comandos->fila.pop_front();
      } else if (c.comandos->sem_remetentes) {
        return false;
      } else {
        return true;
      }
    }
    // The lock is released by now, so senders can queue more while this command is attended.
    const Instante agora = rel.agora();
    switch (atender_comando(c, *comando, agora)) {
      case Atendido::fechar: return false;
      case Atendido::quadro:
        guardar_quadro_na_espera(c, std::get<ComandoDaSessao::MandarQuadro>(comando->forma).quadro, agora);
        break;
      case Atendido::feito: break;
    }
  }
}

// Holding the context by value keeps it alive through terminar, which also runs after an exception
// caught here.
void iniciar_sessao(std::shared_ptr<ContextoDaSessao> c) {
  try {
    correr(*c);
  } catch (const std::exception& e) {
    diagnostico("[núcleo] sessão falhou: {}", e.what());
  }
  terminar(*c);
}

}  // namespace qz::nucleo
