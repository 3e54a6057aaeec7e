/*
 * Opens a link session within one deadline, registers it under a new id and starts three detached
 * threads that share it. One forwards session events to the page, one forwards frames and pump
 * reports, and one watches for a silent page. Events published before the subscription travel with
 * it to the bridge thread, so the page gets them first. No thread is joined: the bridge stops on
 * the ended stage or a closed subscription, the companion on a finished channel, the watchdog once
 * the id is no longer registered. Closing therefore removes the id and then closes the session.
 */
#include "nucleo/conexao.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "mesas/desafio.hpp"
#include "mesas/evento.hpp"
#include "nucleo/teste.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/threads.hpp"

namespace qz::nucleo {

using namespace std::chrono_literals;
using json::Json;
using E = EstadoDaSessao::Estagio;

namespace {

constexpr Duracao ESPERA_DO_FECHAMENTO = 500ms;
constexpr Duracao ESPERA_DA_PONTE = 1s;  // a wake now and then, so a lost wake-up costs little

// ---- one open per address text ----

// Granted in the order asked for; a waiter whose deadline passes leaves the line.
struct TravaDeAbertura {
  std::mutex m;
  std::condition_variable cv;
  bool ocupada = false;
  // Tickets still waiting, oldest first; only the front one may take the lock.
  std::deque<std::uint64_t> fila;
  std::uint64_t proximo = 0;
};

std::shared_ptr<TravaDeAbertura> trava_do_endereco(const std::string& ip) {
  static std::mutex m;
  // The map is never destroyed, so a detached thread still running at process exit can use it.
  // Entries stay for good, one per distinct text.
  static auto* travas = new std::map<std::string, std::shared_ptr<TravaDeAbertura>>();
  std::lock_guard l(m);
  auto& t = (*travas)[ip];
  if (!t) t = std::make_shared<TravaDeAbertura>();
  return t;
}

// Holds the address for as long as it lives; the destructor frees it on each return path of the
// open. A copy would free it twice, hence the deleted copy constructor.
class PosseDaAbertura {
 public:
  explicit PosseDaAbertura(std::shared_ptr<TravaDeAbertura> t) : t_(std::move(t)) {}
  PosseDaAbertura(const PosseDaAbertura&) = delete;
  ~PosseDaAbertura() {
    {
      std::lock_guard l(t_->m);
      t_->ocupada = false;
    }
    // Every waiter must wake, because each tests its own ticket: waking a single one could pick a
    // thread that is not at the front and leave the right one asleep.
    t_->cv.notify_all();
  }

 private:
  std::shared_ptr<TravaDeAbertura> t_;
};

std::unique_ptr<PosseDaAbertura> tomar_abertura(const std::string& ip, Instante prazo) {
  auto t = trava_do_endereco(ip);
  std::unique_lock l(t->m);
  const std::uint64_t vez = t->proximo++;
  t->fila.push_back(vez);
  const bool minha = relogio().esperar_ate(t->cv, l, prazo, [&] { return !t->ocupada && t->fila.front() == vez; });
  // The ticket leaves the line on success and on timeout alike. An expired ticket left at the
  // front would block everyone behind it.
  std::erase(t->fila, vez);
  if (!minha) {
    l.unlock();
    t->cv.notify_all();  // the next in line may be free now
    return nullptr;
  }
  t->ocupada = true;
  return std::make_unique<PosseDaAbertura>(t);
}

// ---- records ----

Json dados_do_nucleo(const char* chave, Json valor) {
  Json d = Json::object();
  d[chave] = std::move(valor);
  return evento_do_nucleo(std::move(d));
}

// Picks the most precise reason at hand: the end reason in the state, then the newest close event
// in the history, then the plain timeout text. `visto` is empty when the wait ran out, and the
// state is then read afresh.
std::string texto_da_falha(const SessaoDoNucleo& s, const std::optional<EstadoDaSessao>& visto, std::uint64_t prazo) {
  // The status carries the end reason a moment before the end's event reaches the history.
  if (const auto estado = visto.value_or(ler_estado(s)); estado.motivo) return texto_do_erro_de_conexao(*estado.motivo);
  const auto eventos = eventos_recentes(s);
  for (auto it = eventos.rbegin(); it != eventos.rend(); ++it)
    if (const auto* f = std::get_if<EventoDaSessao::Fechada>(&it->forma)) return texto_do_erro_de_conexao(f->motivo);
  return fmt::format("timeout ao conectar (QZ_E31, prazo de {} ms)", prazo);
}

// A thread that cannot start is only logged; the caller is not told and goes on.
void iniciar_solta(const char* nome, std::function<void()> corpo) {
  if (!iniciar_thread_solta(nome, std::move(corpo))) diagnostico("[núcleo] sem thread para {}", nome);
}


}  // namespace

// With no deadline asked and a 1500 ms first-message wait, max(2800, 4420) gives 4420. A request
// for 20000 is cut to 15000, since the cap is applied last.
std::uint64_t prazo_da_abertura(std::optional<std::uint64_t> prazo_ms, std::uint64_t rd_ms) {
  return std::min(std::max(prazo_ms.value_or(PRAZO_PADRAO_MS), rd_ms + FOLGA_DO_PRAZO_MS), PRAZO_MAXIMO_MS);
}

Resultado<std::uint32_t> abrir_conexao(PedidoDeAbertura p) {
  const auto ip = rede::ler_ip(p.ip);
  if (!ip) return falha(fmt::format("IO error: endereço inválido {}", p.ip));
  // Taken before any waiting, so that a reload at any point of the open shows up in the comparison
  // made once the session is live.
  const std::uint64_t geracao = geracao_da_pagina(p.janela);
  // An explicit `rd` wins over probing. The result sets both the session's timings and the lower
  // bound of the deadline.
  const std::uint64_t rd_ms = p.rd ? (*p.rd ? ESPERA_LONGA_MS : ESPERA_CURTA_MS)
                                   : (p.sondar ? p.sondar(p.ip) : mesas::sondar_para_abrir(p.ip));
  const std::uint64_t prazo = prazo_da_abertura(p.prazo_ms, rd_ms);
  auto& rel = relogio();
  const Instante fim = rel.agora() + std::chrono::milliseconds(prazo);
  // Waiting in line uses up the same deadline as connecting. The hold lasts until this function
  // returns, so a second open of the same text cannot start before this one has registered or
  // failed.
  auto posse = tomar_abertura(p.ip, fim);
  if (!posse) return falha("QZ_E32: conexão com a mesa já em andamento");

  ConfiguracaoDaSessao c;
  c.ip = *ip;
  c.porta_tcp = p.porta_tcp;
  c.porta_udp = p.porta_udp;
  c.prazos = prazos_do_nucleo(std::chrono::milliseconds(rd_ms));
  c.maximo_de_envios = 3;
  c.opcao_do_transporte = 0;
  auto [canal_da_ponte, receptor] = CanalDaPonte::criar();
  c.canal_da_ponte = canal_da_ponte;
  c.opcoes = {0, 1, 0, 1};
  c.abridor = std::move(p.abridor);
  const SessaoDoNucleo s = nova_sessao(std::move(c));
  // The session runs already: what it published before the subscription comes from its history.
  auto [anteriores, assinatura] = assinar_com_historia(s);
  // Clamped because the deadline may already have passed by now, and a negative wait has no
  // meaning.
  const auto resta = std::max<Duracao>(fim - rel.agora(), Duracao::zero());
  // Live once is open: a link lost right after is the bridge's to tell, as any later loss.
  const auto visto = esperar_e_ler_estado(
      s,
      [](const EstadoDaSessao& e) {
        return e.estagio == E::AoVivo || e.estagio == E::Fechada || e.estagio == E::Encerrada;
      },
      resta);
  if (!visto || visto->estagio != E::AoVivo) {
    // The session runs on its own from its creation, so each failure path has to close it
    // explicitly.
    fechar_sessao(s);
    return falha(texto_da_falha(s, visto, prazo));
  }
  // The page that asked is gone after a reload, and nobody would hold the new id.
  if (geracao_da_pagina(p.janela) != geracao) {
    fechar_sessao(s);
    return falha("QZ_E33: a página recarregou durante a conexão");
  }

  const std::uint32_t id = proximo_id();
  ConexaoDoNucleo con;
  con.janela = p.janela;
  con.sessao = s;
  // Stamped before the watchdog starts, so silence is counted from the open.
  con.presenca->store(agora_ms());
  auto driver = mesas::criar_driver(p.sku, p.canais);
  // At most one of the two drivers is set, and `significado` wins when both are asked for. Without
  // a driver for this model neither is set and no table is read.
  if (p.significado && driver) con.driver_de_escrita = driver;
  else if (p.tabela && driver) con.driver_da_tabela = driver;
  // Must come before the watchdog starts: its loop ends as soon as it finds the id unregistered.
  registrar_conexao(id, con);

  // The shared_ptr keeps the lambda copyable, as std::function requires, while the receiver itself
  // is moved into the task.
  iniciar_solta("nucleo-pagina", [r = std::make_shared<CanalDaPonte::Receptor>(std::move(receptor)), canal = p.canal,
                                  id]() mutable { tarefa_companheira(std::move(*r), canal, id); });
  if (con.driver_de_escrita) {
    ler_tabela_em_lotes(s, *con.driver_de_escrita);
  } else if (con.driver_da_tabela) {
    // Sent before the read is asked for and before the bridge exists, so the page sees "lendo"
    // ahead of the table's own record.
    p.canal.enviar(dados_do_nucleo("tabela", "lendo"));
    ler_tabela_inteira(s, *con.driver_da_tabela);
  }
  // The subscription is already collecting, so events caused by the reads above wait in it until
  // the bridge thread takes them.
  auto ponte = std::make_shared<DadosDaPonte>(DadosDaPonte{std::move(assinatura), p.canal, s, con.driver_de_escrita,
                                                          con.driver_da_tabela, std::move(anteriores)});
  iniciar_solta("nucleo-ponte", [ponte]() mutable { tarefa_ponte(std::move(*ponte)); });
  iniciar_solta("nucleo-presenca", [s, sinal = con.presenca, canal = p.canal, id, lim = p.presenca.value_or(LimitesDaPresenca{})] {
    vigiar_presenca(s, sinal, canal, id, lim);
  });
  return id;
}

// ---- the bridge ----

namespace {

// One session event for the page; true when the bridge ends on it.
bool repassar_evento(const DadosDaPonte& d, const EventoDaSessao& e) {
  using V = EventoDaSessao;
  if (const auto* x = std::get_if<V::Estado>(&e.forma)) {
    // Only the ended stage stops the bridge; other stage changes send nothing to the page.
    return x->estado.estagio == E::Encerrada;
  } else if (const auto* x = std::get_if<V::Transporte>(&e.forma)) {
    d.canal.enviar(dados_do_nucleo("transporte", x->udp ? "udp" : "ws"));
  } else if (const auto* x = std::get_if<V::Mudanca>(&e.forma)) {
    // A change of this id means the table has to be read again in full; the page is told first.
    if (d.driver_de_tabela && x->id == d.driver_de_tabela->id_de_releitura()) {
      d.canal.enviar(dados_do_nucleo("tabela", "relendo"));
      ler_tabela_inteira(d.sessao, *d.driver_de_tabela);
    }
    if (d.driver_de_significado) {
      // The re-read does not replace the translation: the same change still goes through
      // `ler_mudanca` below.
      if (x->id == d.driver_de_significado->id_de_releitura()) ler_tabela_em_lotes(d.sessao, *d.driver_de_significado);
      const auto mudancas = d.driver_de_significado->ler_mudanca(x->id, x->valor);
      // One native change can yield several path and value pairs, which share one record; a change
      // that yields none sends nothing.
      if (!mudancas.empty()) {
        Json lista = Json::array();
        for (const auto& m : mudancas) lista.push_back(Json::array({m.caminho, mesas::valor_de_mudanca_em_json(m.valor)}));
        d.canal.enviar(dados_do_nucleo("mudancas", std::move(lista)));
      }
    }
  } else if (const auto* x = std::get_if<V::NaoConfirmada>(&e.forma)) {
    d.canal.enviar(dados_do_nucleo("naoConfirmada", Json::array({x->id, x->valor})));
  } else if (const auto* x = std::get_if<V::Fechada>(&e.forma)) {
    // The page gets its close record here, but the bridge goes on until the session reaches its
    // ended stage.
    const auto [codigo, razao] = motivo_para_fechar(x->motivo);
    d.canal.enviar(evento_de_fechamento(codigo, razao));
  } else if (const auto* x = std::get_if<V::Tabela>(&e.forma)) {
    // Without a table driver this event is dropped, as the record needs that driver's table size.
    if (d.driver_de_tabela)
      d.canal.enviar(evento_da_tabela(d.driver_de_tabela->tamanho_da_tabela(), x->ms, x->sem_resposta, d.sessao));
  }
  return false;
}

}  // namespace

void tarefa_ponte(DadosDaPonte d) {
  // The history may already hold the end of the session; then the live subscription is not read at
  // all.
  for (const auto& e : d.anteriores)
    if (repassar_evento(d, e)) return;
  d.anteriores.clear();
  for (;;) {
    auto r = d.assinatura.receber(ESPERA_DA_PONTE);
    if (std::holds_alternative<Fechado>(r)) return;
    const auto* e = std::get_if<EventoDaSessao>(&r);
    if (!e) continue;  // a pause, or events lost while behind
    if (repassar_evento(d, *e)) return;
  }
}

// Frames go to the page as {"type":"Nucleo","data":{"quadro":[bytes...]}}, which it decodes
// itself; pump reports go as the pump built them.
void tarefa_companheira(CanalDaPonte::Receptor receptor, plataforma::Canal canal, std::uint32_t) {
  for (;;) {
    auto item = receptor.receber(ESPERA_DA_PONTE);
    if (!item) {
      // An empty result is either a wait that timed out or a finished channel, and only the latter
      // ends the task.
      if (receptor.terminado()) return;
      continue;
    }
    if (auto* j = std::get_if<Json>(&*item)) {
      canal.enviar(*j);
    } else {
      const auto& b = std::get<Bytes>(*item);
      Json bytes = Json::array();
      for (auto x : b) bytes.push_back(x);
      canal.enviar(dados_do_nucleo("quadro", std::move(bytes)));
    }
  }
}

// ---- presence ----

void vigiar_presenca(SessaoDoNucleo sessao, std::shared_ptr<std::atomic<std::uint64_t>> ultimo_sinal,
                     plataforma::Canal canal, std::uint32_t id, LimitesDaPresenca lim) {
  auto& rel = relogio();
  std::uint64_t anterior = agora_ms();
  rel.dormir(lim.tique);
  for (;;) {
    if (!buscar_conexao(id)) break;
    const std::uint64_t agora = agora_ms();
    // Guards the unsigned subtraction: a clock set back would otherwise wrap to a huge gap. The
    // silence below is guarded too, since a sign may arrive after `agora` was read.
    const std::uint64_t salto = agora > anterior ? agora - anterior : 0;
    // With the default limits, a machine asleep for ten minutes shows a gap near 600000 ms, over
    // the 5000 limit, and the sign is renewed. Otherwise that gap would count as silence and drop
    // the connection. Time in the background is forgiven the same way.
    if (esta_em_segundo_plano(id) || salto > lim.pausa_ms) {
      ultimo_sinal->store(agora);
    } else {
      const std::uint64_t sinal = ultimo_sinal->load();
      const std::uint64_t silencio = agora > sinal ? agora - sinal : 0;
      if (silencio > lim.silencio_ms) {
        diagnostico("[núcleo] conexão {}: o app passou {} s sem dar sinal; a conexão foi solta", id, 120);
        remover_conexao(id);
        fechar_sessao(sessao);
        canal.enviar(evento_de_fechamento(CODIGO_DO_SILENCIO, RAZAO_DO_SILENCIO));
        break;
      }
    }
    anterior = agora;
    rel.dormir(lim.tique);
  }
  // Reached on both ways out of the loop, so no background mark outlives the connection.
  marcar_segundo_plano(id, false);
}

// ---- closing ----

void fechar_conexao(std::uint32_t id) {
  // Removal hands over the entry, so a second close of the same id finds nothing and returns
  // quietly.
  auto c = remover_conexao(id);
  if (!c) return;
  fechar_sessao(c->sessao);
  // The result is ignored: the caller may resume with the session still ending.
  esperar_estado(c->sessao, [](const EstadoDaSessao& e) { return e.estagio == E::Encerrada; }, ESPERA_DO_FECHAMENTO);
}

// ---- commands ----

void nucleo_abrir(plataforma::Respondedor resposta, contrato::JanelaQueChama janela, std::string ip, std::optional<bool> rd,
                  std::optional<std::uint64_t> prazo_ms, std::optional<std::uint8_t> sku,
                  std::optional<std::uint32_t> canais, std::optional<bool> significado, std::optional<bool> tabela,
                  plataforma::Canal canal) {
  PedidoDeAbertura p;
  p.janela = std::move(janela.label);
  p.ip = std::move(ip);
  p.rd = rd;
  p.prazo_ms = prazo_ms;
  p.sku = sku;
  p.canais = canais;
  p.significado = significado.value_or(false);
  p.tabela = tabela.value_or(false);
  p.canal = std::move(canal);
  // Test settings replace the ports and the silence limit only where they are present.
  const auto& ajustes = ajustes_de_teste();
  if (ajustes.porta_tcp) p.porta_tcp = *ajustes.porta_tcp;
  if (ajustes.porta_udp) p.porta_udp = *ajustes.porta_udp;
  if (ajustes.silencio_ms) {
    LimitesDaPresenca l;
    l.silencio_ms = *ajustes.silencio_ms;
    p.presenca = l;
  }
  // The open waits for the console up to its deadline: a thread of its own, not a worker.
  auto r = std::make_shared<plataforma::Respondedor>(std::move(resposta));
  auto pedido = std::make_shared<PedidoDeAbertura>(std::move(p));
  const bool ok = iniciar_thread_solta("nucleo-abrir", [r, pedido] {
    auto id = abrir_conexao(std::move(*pedido));
    if (id) r->resolver(Json(*id));
    else r->rejeitar(Json(id.error()));
  });
  if (!ok) r->rejeitar(Json("IO error: sem thread para abrir a conexão"));
}

void nucleo_fechar(plataforma::Respondedor resposta, std::uint32_t id) {
  auto r = std::make_shared<plataforma::Respondedor>(std::move(resposta));
  const bool ok = iniciar_thread_solta("nucleo-fechar", [r, id] {
    fechar_conexao(id);
    r->resolver(Json());
  });
  // Closing still has to happen without a thread, so it runs on the caller's, which blocks up to
  // 500 ms. An open is rejected instead, as it could block for its whole deadline. An unknown id
  // resolves as well.
  if (!ok) {
    fechar_conexao(id);
    r->resolver(Json());
  }
}

}  // namespace qz::nucleo
