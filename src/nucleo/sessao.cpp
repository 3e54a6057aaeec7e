/*
 * Connects the threads that use a link session with the one thread that runs it. Callers put
 * commands on a queue guarded by the session's Sinal, and read status, identity, events and table
 * values from objects that montar_sessao shares between the handle and the context. On the
 * session's side, the context helpers store a new status or identity first and publish the event
 * afterwards. A second queue carries items to the bridge. In both queues, the end of the last
 * sender sets a flag under the lock and wakes the waiting side.
 */
#include "nucleo/sessao.hpp"

#include <fmt/format.h>

#include "nucleo/udp.hpp"
#include "nucleo/websocket.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/threads.hpp"

namespace qz::nucleo {

using E = EstadoDaSessao::Estagio;
using json::Json;

// ---- bridge channel ----

struct CanalDaPonte::Vivo {
  explicit Vivo(std::shared_ptr<Estado> x) : e(std::move(x)) {}
  // A copy would run the destructor a second time and report the sender as gone while channels
  // still use it.
  Vivo(const Vivo&) = delete;
  std::shared_ptr<Estado> e;
  // Copies of CanalDaPonte share one Vivo, so this runs when the last of them goes away. The
  // receiver is woken so that it need not sit out its deadline.
  ~Vivo() {
    {
      std::lock_guard l(e->m);
      e->remetente_vivo = false;
    }
    e->cv.notify_all();
  }
};

std::pair<CanalDaPonte, CanalDaPonte::Receptor> CanalDaPonte::criar() {
  auto e = std::make_shared<Estado>();
  CanalDaPonte c;
  c.vivo_ = std::make_shared<Vivo>(e);
  return {std::move(c), Receptor(e)};
}

bool CanalDaPonte::enviar(ItemDaPonte item) const {
  auto& e = *vivo_->e;
  {
    std::lock_guard l(e.m);
    // Checked under the same lock that the receiver's destructor takes, so an item cannot be
    // queued after that destructor has cleared the queue.
    if (!e.receptor_vivo) return false;
    e.itens.push_back(std::move(item));
  }
  e.cv.notify_all();
  return true;
}

CanalDaPonte::Receptor::~Receptor() {
  // A moved-from Receptor holds a null pointer; without this test, destroying it would dereference
  // null.
  if (!e_) return;
  std::lock_guard l(e_->m);
  e_->receptor_vivo = false;
  e_->itens.clear();
}

std::optional<ItemDaPonte> CanalDaPonte::Receptor::receber(Duracao prazo) {
  std::unique_lock l(e_->m);
  // The predicate also covers a wake-up without news and items queued before the call. A vanished
  // sender ends the wait early.
  relogio().esperar_ate(e_->cv, l, relogio().agora() + prazo,
                        [&] { return !e_->itens.empty() || !e_->remetente_vivo; });
  // The queue is tested before the sender's flag matters, so items left by a sender that is gone
  // are still delivered. An empty result means either a timeout or the end; terminado tells them
  // apart.
  if (e_->itens.empty()) return std::nullopt;
  auto item = std::move(e_->itens.front());
  e_->itens.pop_front();
  return item;
}

bool CanalDaPonte::Receptor::terminado() const {
  std::lock_guard l(e_->m);
  return e_->itens.empty() && !e_->remetente_vivo;
}

TransporteAberto abrir_transporte_da_rede(const ConfiguracaoDaSessao& c, TipoDeLigacao tipo,
                                          RemetenteDoTransporte entrada) {
  // Any kind other than udp opens a WebSocket.
  return tipo == TipoDeLigacao::udp ? abrir_udp(c, std::move(entrada)) : abrir_websocket(c, std::move(entrada));
}

// ---- events ----

Json evento_em_json(const EventoDaSessao& e) {
  using V = EventoDaSessao;
  Json j = Json::object();
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, V::Estado>) {
          j["Estado"] = static_cast<int>(x.estado.estagio);
          if (x.estado.motivo) j["motivo"] = texto_de_depuracao(*x.estado.motivo);
        } else if constexpr (std::is_same_v<X, V::Transporte>) {
          j["Transporte"] = x.udp ? "udp" : "ws";
        } else if constexpr (std::is_same_v<X, V::Ola>) {
          j["Ola"] = para_hex(std::span(x.carga));
        } else if constexpr (std::is_same_v<X, V::Identidade>) {
          Json t = Json::object();
          // Absent fields keep their key in the object, with a default-constructed Json as value.
          auto por = [&](const char* k, const std::optional<std::string>& v) { t[k] = v ? Json(*v) : Json(); };
          por("nome", x.texto.nome_do_aparelho);
          por("firmware", x.texto.versao_do_firmware);
          por("build", x.texto.build_do_firmware);
          por("codigo", x.texto.codigo_de_identidade);
          por("uid", x.texto.uid_do_chip);
          j["Identidade"] = std::move(t);
        } else if constexpr (std::is_same_v<X, V::Mudanca>) {
          j["Mudanca"] = Json::array({x.id, x.valor, x.origem});
        } else if constexpr (std::is_same_v<X, V::NaoConfirmada>) {
          j["NaoConfirmada"] = Json::array({x.id, x.valor});
        } else if constexpr (std::is_same_v<X, V::SemResposta>) {
          j["SemResposta"] = x.ids;
        } else if constexpr (std::is_same_v<X, V::Fechada>) {
          j["Fechada"] = texto_de_depuracao(x.motivo);
        } else if constexpr (std::is_same_v<X, V::AvisoDoUdp>) {
          j["AvisoDoUdp"] = x.com_chave;
        } else {
          // The final branch takes whatever the tests above did not match, which is Tabela today.
          // A new alternative in the variant needs a branch of its own before this one.
          j["Tabela"] = Json::array({x.ids, x.ms, x.sem_resposta});
        }
      },
      e.forma);
  return j;
}

void AnelDeEventos::acrescentar(const EventoDaSessao& e) {
  // While the ring fills, inicio_ stays 0 and the vector is already in age order.
  if (v_.size() < CAPACIDADE) {
    v_.push_back(e);
    return;
  }
  // Once full, inicio_ marks the oldest entry, which is overwritten, and the next one becomes the
  // oldest. The 2049th event replaces slot 0 and moves inicio_ to 1.
  v_[inicio_] = e;
  inicio_ = (inicio_ + 1) % CAPACIDADE;
}

std::vector<EventoDaSessao> AnelDeEventos::copiar() const {
  std::vector<EventoDaSessao> r;
  r.reserve(v_.size());
  // Starts at the oldest entry and wraps around: with inicio_ at 1, slots 1 to 2047 come first and
  // slot 0, the newest, last. On an empty ring the body does not run, so the modulo never sees
  // zero.
  for (std::size_t i = 0; i < v_.size(); ++i) r.push_back(v_[(inicio_ + i) % v_.size()]);
  return r;
}

// ---- command queue and handle ----

bool CaixaDeComandos::enviar(ComandoDaSessao c) {
  {
    // The queue has no mutex of its own: it uses the session's Sinal, so one wait can cover
    // commands and whatever else signals there.
    std::lock_guard l(sinal->m);
    if (fechada) return false;
    fila.push_back(std::move(c));
  }
  sinal->cv.notify_all();
  return true;
}

struct SessaoDoNucleo::Remetente {
  explicit Remetente(std::shared_ptr<CaixaDeComandos> c) : caixa(std::move(c)) {}
  Remetente(const Remetente&) = delete;
  std::shared_ptr<CaixaDeComandos> caixa;
  // Copies of the handle share one Remetente, so the flag is set only when the last copy is gone.
  ~Remetente() {
    {
      std::lock_guard l(caixa->sinal->m);
      caixa->sem_remetentes = true;
    }
    caixa->sinal->cv.notify_all();
  }
};

CaixaDeComandos& SessaoDoNucleo::caixa() const { return *comandos->caixa; }

std::pair<SessaoDoNucleo, std::shared_ptr<ContextoDaSessao>> montar_sessao(ConfiguracaoDaSessao configuracao) {
  auto c = std::make_shared<ContextoDaSessao>();
  c->sinal = std::make_shared<Sinal>();
  c->comandos = std::make_shared<CaixaDeComandos>(c->sinal);
  c->estado = std::make_shared<Vigia<EstadoDaSessao>>(EstadoDaSessao{});
  // Flag off and kind 2: no transport has been opened yet.
  c->transporte = std::make_shared<Vigia<std::array<std::uint8_t, 2>>>(std::array<std::uint8_t, 2>{0, 2});
  c->identidade = std::make_shared<Vigia<std::optional<TextoDoAparelho>>>(std::nullopt);
  c->chave_do_canal = std::make_shared<Vigia<std::optional<std::array<std::uint8_t, 32>>>>(std::nullopt);
  c->difusor = std::make_shared<Difusor>(EVENTOS_NO_DIFUSOR);
  c->anel_de_eventos = std::make_shared<TravaEnvenenavel<AnelDeEventos>>();
  c->espelho = std::make_shared<EspelhoCompartilhado>();
  c->escritor.prazo = configuracao.prazos[5];
  // A configured 0 is raised to 1, so the writer is allowed at least one send.
  c->escritor.maximo_de_envios = std::max<std::uint32_t>(configuracao.maximo_de_envios, 1);
  c->leitor.prazo = configuracao.prazos[6];
  c->leitor.maximo_em_voo = 1;
  // Moved only now, because the lines above still read the deadlines and the send limit from it.
  c->configuracao = std::move(configuracao);

  SessaoDoNucleo s;
  // Only the handle owns a Remetente; the context holds the CaixaDeComandos directly. If the
  // context kept a Remetente too, the session would hold its own sender alive and sem_remetentes
  // could not become true.
  s.comandos = std::make_shared<SessaoDoNucleo::Remetente>(c->comandos);
  s.estado = c->estado;
  s.transporte = c->transporte;
  s.identidade = c->identidade;
  s.chave_do_canal = c->chave_do_canal;
  s.difusor = c->difusor;
  s.anel_de_eventos = c->anel_de_eventos;
  s.espelho = c->espelho;
  s.sinal = c->sinal;
  return {std::move(s), std::move(c)};
}

SessaoDoNucleo nova_sessao(ConfiguracaoDaSessao configuracao) {
  auto [s, c] = montar_sessao(std::move(configuracao));
  // The thread captures the context alone, which keeps it alive after this function returns.
  // Capturing the handle as well would stop the session from noticing that its users have left.
  if (!iniciar_thread_solta("nucleo-sessao", [c] { iniciar_sessao(c); })) {
    // No thread for it: the session ends at once, as a refused transport would.
    anunciar_fim(*c, MotivoDoFechamento::erro("sem thread para a sessão"));
    // Follows Fechada so that watchers see the reason before the final stage; the broadcast is
    // closed last, after both events have gone out.
    mudar_estado(*c, EstadoDaSessao{E::Encerrada, std::nullopt});
    c->difusor->fechar();
  }
  return s;
}

void escrever_na_sessao(const SessaoDoNucleo& s, const EscritaNativa& e) {
  // The mirror's lock is released at the end of this statement, before the queue's lock is taken.
  // If travar gives no guard, only the immediate display is skipped and the write is still queued.
  if (auto g = s.espelho->travar()) (*g)->escrita_da_pagina(e.id_nativo, e.valor_nativo, e.mascara, e.booleana);
  s.caixa().enviar({ComandoDaSessao::Escrever{e}});
}

void pedir_leitura(const SessaoDoNucleo& s, std::span<const std::uint16_t> ids) {
  // The ids are copied into the command, so the caller's span need not outlive the call.
  s.caixa().enviar({ComandoDaSessao::LerIds{{ids.begin(), ids.end()}}});
}

bool pedir_tabela(const SessaoDoNucleo& s, std::span<const std::uint16_t> ids) {
  return s.caixa().enviar({ComandoDaSessao::LerTabela{{ids.begin(), ids.end()}}});
}

bool mandar_quadro(const SessaoDoNucleo& s, Bytes quadro) {
  return s.caixa().enviar({ComandoDaSessao::MandarQuadro{std::move(quadro)}});
}

bool pedir_bomba(const SessaoDoNucleo& s, std::optional<ListaDaBomba> lista) {
  return s.caixa().enviar({ComandoDaSessao::Bomba{std::move(lista)}});
}

void fechar_sessao(const SessaoDoNucleo& s) {
  // The waiting side is dropped at once: the caller does not wait for the end.
  s.caixa().enviar({ComandoDaSessao::Fechar{std::make_shared<int>(0)}});
}

std::optional<std::uint16_t> valor_na_tela(const SessaoDoNucleo& s, std::uint16_t id) {
  auto g = s.espelho->travar();
  if (!g) return std::nullopt;
  // Looks only at the na_tela map, whereas valor_atual asks the mirror's valor_conhecido; the two
  // can therefore answer differently for the same id.
  auto it = (*g)->na_tela.find(id);
  if (it == (*g)->na_tela.end()) return std::nullopt;
  return it->second;
}

bool tem_valor(const SessaoDoNucleo& s, std::uint16_t id) { return valor_atual(s, id).has_value(); }

std::optional<std::uint16_t> valor_atual(const SessaoDoNucleo& s, std::uint16_t id) {
  auto g = s.espelho->travar();
  if (!g) return std::nullopt;
  return (*g)->valor_conhecido(id);
}

EstadoDaSessao ler_estado(const SessaoDoNucleo& s) { return s.estado->ler(); }

std::optional<TextoDoAparelho> ler_identidade(const SessaoDoNucleo& s) { return s.identidade->ler(); }

std::vector<EventoDaSessao> eventos_recentes(const SessaoDoNucleo& s) {
  auto g = s.anel_de_eventos->travar();
  if (!g) return {};
  return (*g)->copiar();
}

AssinaturaComHistoria assinar_com_historia(const SessaoDoNucleo& s) {
  // Publishing appends to the ring and broadcasts under the ring's lock (publicar_evento), so
  // no event can fall between the copy and the subscription, nor be in both.
  auto g = s.anel_de_eventos->travar();
  // Without the ring's lock there is no history to copy, but the caller still gets a live
  // subscription.
  if (!g) return {{}, s.assinar()};
  // Both parts are made while g is held; releasing it between them would let an event slip past
  // both.
  return {(*g)->copiar(), s.assinar()};
}

bool esperar_estado(const SessaoDoNucleo& s, const std::function<bool(const EstadoDaSessao&)>& pronto,
                    Duracao limite) {
  return s.estado->esperar(pronto, limite);
}

std::optional<EstadoDaSessao> esperar_e_ler_estado(const SessaoDoNucleo& s,
                                                   const std::function<bool(const EstadoDaSessao&)>& pronto,
                                                   Duracao limite) {
  return s.estado->esperar_valor(pronto, limite);
}

// ---- context helpers ----

void publicar_evento(ContextoDaSessao& c, const EventoDaSessao& e) {
  // The broadcast too goes out under the ring's lock: see assinar_com_historia.
  auto g = c.anel_de_eventos->travar();
  // If the ring cannot be locked, the event is missing from the history but is still broadcast.
  if (g) (*g)->acrescentar(e);
  c.difusor->publicar(e);
}

void mudar_estado(ContextoDaSessao& c, const EstadoDaSessao& e) {
  // Repeating the same stage and reason publishes nothing. Reading and storing are separate steps,
  // so status changes must come from one thread at a time.
  if (c.estado->ler() == e) return;
  // Stored before publishing, so a subscriber that reacts to the event by reading the status does
  // not find the previous one.
  c.estado->guardar(e);
  publicar_evento(c, {EventoDaSessao::Estado{e}});
}

void anunciar_fim(ContextoDaSessao& c, const MotivoDoFechamento& m) {
  mudar_estado(c, EstadoDaSessao{E::Fechada, m});
  // Sent even when mudar_estado found the status unchanged, so a second end with the same reason
  // is still announced.
  publicar_evento(c, {EventoDaSessao::Fechada{m}});
}

void enviar_a_ponte(ContextoDaSessao& c, std::optional<json::Json> valor) {
  if (c.configuracao.canal_da_ponte && valor) c.configuracao.canal_da_ponte->enviar(std::move(*valor));
}

void enviar_bruto_a_ponte(ContextoDaSessao& c, Vista bytes) {
  if (c.configuracao.canal_da_ponte) c.configuracao.canal_da_ponte->enviar(Bytes(bytes.begin(), bytes.end()));
}

void aplicar_bomba(ContextoDaSessao& c, std::optional<ListaDaBomba> lista, Instante agora) {
  std::optional<json::Json> registro;
  // No list stops the pump; a list, even an empty one, goes to instalar_bomba. Either call may
  // yield a record for the bridge, and enviar_a_ponte drops an absent one.
  if (!lista) registro = parar_bomba(c.bomba);
  else registro = instalar_bomba(c.bomba, std::move(lista->entradas), lista->entrega, lista->limite, lista->conexao, agora);
  enviar_a_ponte(c, std::move(registro));
}

Bytes pedir_texto_do_aparelho(bool longo) {
  return longo ? mesas::pedir_texto_longo() : mesas::pedir_texto_do_aparelho();
}

void receber_identidade(ContextoDaSessao& c, const TextoDoAparelho& t, bool bandeira_do_canal) {
  // Values are discarded only when both identities carry a chip uid and the two differ, meaning
  // another device now answers. If either uid is absent, the mirror is kept. This must precede the
  // assignment below, which overwrites the old identity.
  if (c.identidade_guardada && c.identidade_guardada->uid_do_chip && t.uid_do_chip &&
      *c.identidade_guardada->uid_do_chip != *t.uid_do_chip) {
    if (auto g = c.espelho->travar()) (*g)->zerar_espelho();
  }
  c.identidade_guardada = t;
  c.identidade->guardar(t);
  publicar_evento(c, {EventoDaSessao::Identidade{t, bandeira_do_canal}});
  iniciar_leitura_inicial(c);
}

void iniciar_leitura_inicial(ContextoDaSessao& c) {
  enfileirar_leituras(c.leitor, c.configuracao.ids_iniciais);
  const auto atual = c.estado->ler().estagio;
  // A session that is reconnecting keeps that stage while the start-up ids are read again; from
  // any other stage it moves to Sincronizando.
  if (atual != E::Reconectando) mudar_estado(c, EstadoDaSessao{E::Sincronizando, std::nullopt});
}

}  // namespace qz::nucleo
