/*
 * Runs one phone's connection to the host: it reads the phone's messages, changes the shared
 * session state and sends back what waits in the connection's outbox. texto dispatches each
 * incoming message, passo drains the outbox and sends acknowledgements, and encerrar gives
 * everything back at the end. The session state sits behind one lock, and a connection may act on
 * a member only while the outbox registered for that device carries its id. A returning phone is
 * admitted in two steps: the page is asked for a snapshot, and iem_provide_join_snapshot wakes the
 * waiting connection with the answer.
 */
#include "iem_host/conexao.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "iem_host/gerente.hpp"
#include "iem_host/membros.hpp"
#include "iem_host/rotas.hpp"
#include "iem_host/significado.hpp"
#include "rede/endereco.hpp"
#include "nucleo/ponte.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/aleatorio.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/threads.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::iem {

using namespace std::chrono_literals;

namespace {

// ---- the page's answers to returning phones ----

struct PedidoDeRetrato {
  // Guards resposta, which one caller writes and the waiting connection reads.
  std::mutex m;
  std::condition_variable cv;
  // Empty until the page answers; the wait uses this as its condition, so an answer that arrives
  // before the wait begins is not lost.
  std::optional<JoinSnapshotResponse> resposta;
};

// Requests still open, by request id. The entries are shared pointers, so a request taken out of
// the table by one side stays alive while the other still uses it.
TravaEnvenenavel<std::map<std::string, std::shared_ptr<PedidoDeRetrato>>>& pedidos_de_retrato() {
  static TravaEnvenenavel<std::map<std::string, std::shared_ptr<PedidoDeRetrato>>> p;
  return p;
}

// Eight bytes written as hex give an id of 16 characters.
std::string gerar_id_de_pedido() {
  std::array<std::uint8_t, 8> b{};
  sortear_ou_contar(b);
  return para_hex(b);
}

// Decodes before trimming, so that trimming works on well-formed text. The result is copied into
// its own string within the same expression, so nothing refers to the decoded temporary
// afterwards.
std::string aparado(std::string_view t) { return std::string(utf8::aparar(utf8::decodificar_com_perdas(t))); }

}  // namespace

// Frees an aux only after a grace period, so a phone that merely dropped out can come back to it.
// The work runs on a detached thread, which is why the device id and the stop flag are captured by
// value and do not depend on the connection still existing.
void agendar_liberacao_do_aux(std::string dispositivo, std::uint8_t aux, std::shared_ptr<std::atomic<bool>> parar) {
  iniciar_thread_solta("iem-graca", [dispositivo = std::move(dispositivo), aux, parar = std::move(parar)] {
    // Sleeps before taking the lock; holding it for the whole grace period would stall everyone
    // who needs the session state.
    relogio().dormir(PRAZO_DA_GRACA);
    // A session that ended meanwhile took its members with it; a later one has its own.
    if (parar->load()) return;
    auto e = estado_do_host().travar();
    if (!e) return;
    auto i = (*e)->membros.find(dispositivo);
    // The member came back during the grace period, so its aux is left alone. A member that no
    // longer exists does not stop the release.
    if (i != (*e)->membros.end() && i->second.status == StatusDoMembro::connected) return;
    liberar_aux_ausente(**e, aux);
  });
}

// Delivers the page's answer to the connection waiting in tratar_readmissao. The entry leaves the
// table as it is found, so a second answer with the same id fails as unknown, just like one that
// comes after the wait gave up and removed it.
Resultado<Json> iem_provide_join_snapshot(std::string request_id, JoinSnapshotResponse response) {
  std::shared_ptr<PedidoDeRetrato> p;
  {
    auto t = pedidos_de_retrato().travar();
    if (!t) return falha(TEXTO_TRAVA_DO_HOST);
    auto i = (*t)->find(request_id);
    if (i == (*t)->end()) return falha("request_id desconhecido — provavelmente expirou");
    p = i->second;
    (*t)->erase(i);
  }
  {
    // The table's lock is already released here; only this request's own mutex is held while the
    // answer is stored.
    std::lock_guard g(p->m);
    p->resposta = std::move(response);
  }
  p->cv.notify_all();
  return Json(nullptr);
}

// ultimo_ack_ starts at the present moment, so the first acknowledgement goes out 100 ms after the
// connection began at the earliest.
SessaoDoTelefone::SessaoDoTelefone(std::shared_ptr<std::atomic<bool>> parar, std::uint16_t canais, Enviar enviar)
    : parar_(std::move(parar)), canais_(canais), enviar_(std::move(enviar)), id_(proximo_do_contador()),
      ultimo_ack_(relogio().agora()) {}

// A loopback address is passed to the event reporter but not kept. endereco_ then stays empty, and
// tratar_join skips the limits it counts by address, since phones arriving that way would all
// share one.
void SessaoDoTelefone::definir_endereco(std::string endereco) {
  eventos_.definir_endereco(endereco);
  if (auto ip = rede::ler_ip(endereco); ip && ip->loopback()) return;
  endereco_ = std::move(endereco);
}

// Writes in the form the phone asked for in its join; false means the send failed and the
// connection should end.
bool SessaoDoTelefone::enviar_na_forma(const HostMsg& m) {
  return enviar_(formato_novo_ ? texto_no_formato_novo(m) : escrever_mensagem_do_host(m));
}

// Bypasses the outbox and uses the plain form whatever formato_novo_ says. It serves immediate
// replies such as acks, pongs and refusals, which may therefore overtake messages still queued.
bool SessaoDoTelefone::enviar_direto(const HostMsg& m) { return enviar_(escrever_mensagem_do_host(m)); }

// One turn of the sending side: deliver the outbox, then the newest meters, then an
// acknowledgement if one is due. Any failed send ends the connection.
SessaoDoTelefone::Seguir SessaoDoTelefone::passo() {
  // On a stop, what is already queued is still sent, so the phone can hear the last messages
  // before the connection closes.
  if (parar_->load()) {
    for (auto& m : caixa_->tirar_tudo())
      if (!enviar_na_forma(m)) break;
    return Seguir::fechar;
  }
  eventos_.passo();
  bool fechar = false;
  // Only the last meter reading of a batch is kept, and it goes after the other messages. With
  // three readings queued, the first two are dropped, because a newer one makes them worthless.
  std::optional<HostMsg> medidores;
  for (auto& m : caixa_->tirar_tudo()) {
    if (std::holds_alternative<host::Meters>(m)) {
      medidores = std::move(m);
      continue;
    }
    if (fechar) continue;  // the connection is going: later messages are not sent
    if (!enviar_na_forma(m)) fechar = true;
    // These two messages end the phone's stay, so the connection closes once they are written.
    if (std::holds_alternative<host::MemberRemoved>(m) || std::holds_alternative<host::SessionClosed>(m)) fechar = true;
  }
  // A phone that let its outbox fill up is too far behind to catch up; one whose member
  // another connection took has nothing left to do here.
  if (caixa_->transbordou() || caixa_->dispensada()) fechar = true;
  if (fechar) return Seguir::fechar;
  if (medidores && !enviar_na_forma(*medidores)) return Seguir::fechar;
  const auto agora = relogio().agora();
  // Acknowledgements are spaced at least 100 ms apart and carry the highest number seen. If
  // changes 7, 8 and 9 arrive within that time, a single ack of 9 covers them.
  if (ack_pendente_ && agora - ultimo_ack_ >= 100ms) {
    ultimo_ack_ = agora;
    ack_pendente_ = false;
    if (!enviar_direto(host::Ack{maior_s_})) return Seguir::fechar;
  }
  return Seguir::sim;
}

// Marks the member as recently heard from, but only while this connection still holds it; an old
// connection must not keep alive a member that another one took over.
void SessaoDoTelefone::recebeu_algo() {
  if (!dispositivo_) return;
  if (auto e = estado_do_host().travar())
    if (auto* m = membro_proprio(**e)) m->visto_em = relogio().agora();
}

// Ownership test used before touching a member: null when there is no device, when the device's
// outbox belongs to another connection, or when the member is gone. The pointer goes into the
// shared table, so it may be used only while the caller holds the lock.
const MembroDaSessao* SessaoDoTelefone::membro_proprio(const EstadoDoHostIem& e) const {
  if (!dispositivo_ || !caixa_do_dono(e, *dispositivo_, id_)) return nullptr;
  auto i = e.membros.find(*dispositivo_);
  return i == e.membros.end() ? nullptr : &i->second;
}

// Reuses the const lookup. Casting the const away is valid because the state passed in is itself
// not const.
MembroDaSessao* SessaoDoTelefone::membro_proprio(EstadoDoHostIem& e) const {
  return const_cast<MembroDaSessao*>(membro_proprio(std::as_const(e)));
}

// Separates this connection from its device; the caller must hold the lock. An empty result means
// there was nothing of its own to release, and the caller then reports no departure.
std::optional<SessaoDoTelefone::Solto> SessaoDoTelefone::soltar_dispositivo(EstadoDoHostIem& e, bool por_silencio) {
  if (!dispositivo_) return std::nullopt;
  auto c = e.caixas_de_saida.find(*dispositivo_);
  // Another connection holds the device now: its member is that connection's.
  if (c == e.caixas_de_saida.end() || c->second.id_da_conexao != id_) return std::nullopt;
  e.caixas_de_saida.erase(c);
  auto i = e.membros.find(*dispositivo_);
  if (i == e.membros.end()) return std::nullopt;
  auto& m = i->second;
  // A member already marked disconnected, for example by a leave message, has had its aux dealt
  // with, so it is not released a second time.
  if (m.status != StatusDoMembro::disconnected) {
    const auto aux = m.aux_index;
    m.status = StatusDoMembro::disconnected;
    m.aux_index.reset();
    if (aux) {
      // A connection lost to silence may return, so its aux waits out the grace period; any other
      // ending frees it at once.
      if (por_silencio) agendar_liberacao_do_aux(*dispositivo_, *aux, parar_);
      else liberar_aux_ausente(e, *aux);
    }
  }
  // The summary is taken before the member may be forgotten on the next step, because it reads the
  // member's fields.
  Solto solto{resumo_da_vaga(m, relogio().agora()), !nunca_aprovado(m)};
  if (!solto.aprovado) esquecer_membro(e, *dispositivo_);
  return solto;
}

// Keeps only the highest number. If 5 is followed by 3, the mark stays at 5 and the late 3 asks
// for no new ack.
void SessaoDoTelefone::contar_s(std::uint64_t s) {
  if (s > maior_s_) {
    maior_s_ = s;
    ack_pendente_ = true;
  }
}

// Checks and stores one change of the phone's mix, then tells the other phones on the same aux.
// The result is an aux only when a pan was refused because the console has none for it. An empty
// result covers both a change that was applied and one that was dropped for a bad range or a
// member that may not mix.
std::optional<std::uint8_t> SessaoDoTelefone::aplicar_mudanca(const MudancaDoMusico& mudanca) {
  // Sends: console channels, effect returns and the digi source; pans: no effect returns;
  // the master is stored under its own channel.
  const bool master = mudanca.tipo == TipoDaMudanca::master;
  const bool envio = mudanca.tipo == TipoDaMudanca::envio;
  const std::int64_t canal = master ? CANAL_MASTER : mudanca.canal;
  const std::int64_t valor = mudanca.valor;
  if (master) {
    if (valor < 0 || valor > 100) return std::nullopt;
  } else if (envio) {
    // With canais_ at 32, channel 32 passes and 33 does not, unless it falls in the block that
    // runs from the first effect return to the digi source.
    const bool ok = canal >= 1 && (canal <= canais_ || (canal >= PRIMEIRO_FX && canal <= CANAL_DIGI));
    if (!ok || valor < 0 || valor > 65535) return std::nullopt;
  } else {
    // Pan runs from 0 to 200, so 200 is accepted and 201 is dropped.
    if (canal < 1 || !(canal <= canais_ || canal == CANAL_DIGI) || valor < 0 || valor > 200) return std::nullopt;
  }
  if (!dispositivo_) return std::nullopt;
  std::vector<Remetente> outros;
  std::uint8_t aux = 0;
  {
    auto e = estado_do_host().travar();
    if (!e) return std::nullopt;
    const auto* m = membro_proprio(**e);
    // The member must be connected, have an aux and not be locked, and the session must not be
    // paused. This is tested under the same lock as the write, so the state cannot change in
    // between.
    if (!m || m->status != StatusDoMembro::connected || !m->aux_index || m->locked || (*e)->pausada) return std::nullopt;
    aux = *m->aux_index;
    // The console gave no pan for this aux: the phone hears that its pan was refused rather
    // than see it batched for a write the console cannot take.
    if (!envio && !master && !aux_tem_pan(**e, aux)) return aux;
    // The narrowing is sound because the channel was checked above or is the master's constant.
    const ChaveDoMix k{aux, static_cast<std::uint16_t>(canal)};
    const auto v = static_cast<std::uint16_t>(valor);
    // Each value goes to two tables, one for changes still owed to the console and one for the
    // aux's current mix. Both are keyed by aux and channel, so moving a fader from 10 to 20 before
    // the pending change is taken leaves only 20.
    if (envio || master) {
      (*e)->envios_pendentes[k] = v;
      (*e)->envios_por_aux[k] = v;
    } else {
      (*e)->pans_pendentes[k] = v;
      (*e)->pans_por_aux[k] = v;
    }
    // The recipients are gathered under the lock and written to after it is released, so sending
    // does not hold up the session state.
    outros = coletar_outros_telefones_do_aux(**e, aux, *dispositivo_);
  }
  const auto c = static_cast<std::uint16_t>(canal);
  const auto v = static_cast<std::uint16_t>(valor);
  if (envio || master) enviar_a_todos(outros, host::AuxSendUpdate{aux, c, valor_no_eco(true, c, v)});
  else enviar_a_todos(outros, host::AuxPanUpdate{aux, c, valor_no_eco(false, c, v)});
  return std::nullopt;
}

// Tells the phone which pan was refused, naming it by path. Paths count auxes from one while the
// state counts from zero, so aux 2 is written as 3. If no path can be built, an empty one is sent.
bool SessaoDoTelefone::recusar_pan(std::int64_t canal, std::uint8_t aux) {
  const auto caminho = caminho_do_pan(static_cast<std::uint16_t>(canal), static_cast<std::uint32_t>(aux) + 1);
  return enviar_direto(host::Recusado{caminho.value_or("")});
}

// Handles a write addressed by path. The path is turned into a change for the aux this phone
// holds, and then follows the same route as the dedicated messages. False means only that the
// reply could not be sent.
bool SessaoDoTelefone::tratar_escrita(const cliente::Escrever& w) {
  // Only a number or null is a value of the phone's mix; anything else is refused unread.
  std::optional<double> numero;
  bool legivel = w.valor.is_null() || w.valor.is_number();
  if (w.valor.is_number()) numero = w.valor.get<double>();
  std::optional<MudancaDoMusico> mudanca;
  if (legivel && dispositivo_) {
    // The aux is copied out and the lock released before aplicar_mudanca, which takes the same
    // lock itself and checks the member again.
    std::optional<std::uint8_t> aux;
    if (auto e = estado_do_host().travar())
      if (const auto* m = membro_proprio(**e)) aux = m->aux_index;
    if (aux) mudanca = interpretar_escrita_do_musico(w.caminho, numero, static_cast<std::uint32_t>(*aux) + 1);
  }
  // An empty result ends the matter silently, even if the change was dropped. Falling through
  // means the path was not understood or the console lacks that pan, and the phone is told so.
  if (mudanca && !aplicar_mudanca(*mudanca)) return true;
  return enviar_direto(host::Recusado{utf8::primeiros_caracteres(utf8::decodificar_com_perdas(w.caminho), 64)});
}

// Records which aux a waiting phone would like. It assigns nothing: the wish is stored in
// requested_aux and the page is told of the pending place.
void SessaoDoTelefone::escolher_fone(std::uint8_t aux) {
  if (!dispositivo_) return;
  std::optional<Json> pendente;
  {
    auto t = estado_do_host().travar();
    if (!t) return;
    auto& e = **t;
    const bool oferecido = std::any_of(e.fones.begin(), e.fones.end(), [&](const FoneInfo& f) { return f.aux_index == aux; });
    if (!oferecido) return;
    if (!caixa_do_dono(e, *dispositivo_, id_)) return;
    auto opcoes = coletar_fones(e, e.fones, *dispositivo_);
    auto escolhida = std::find_if(opcoes.begin(), opcoes.end(), [&](const OpcaoDeFone& o) { return o.aux_index == aux; });
    // The phone chose from an outdated list, so it gets both the name of the holder and a fresh
    // set of options.
    if (escolhida != opcoes.end() && escolhida->taken_by) {
      caixa_->enfileirar(host::FoneTaken{aux, *escolhida->taken_by});
      caixa_->enfileirar(host::FoneOptions{std::move(opcoes)});
      return;
    }
    auto* m = membro_proprio(e);
    // A connected member already has its aux and cannot switch by this route.
    if (!m || m->status == StatusDoMembro::connected) return;
    m->requested_aux = aux;
    pendente = resumo_da_vaga(*m, relogio().agora());
  }
  eventos_.vaga_pendente(*dispositivo_, *pendente);
}

void SessaoDoTelefone::mudar_nome(const std::string& pedido) {
  if (!dispositivo_) return;
  // Control characters go first, since removing them may expose blanks to trim. A name with
  // nothing left is ignored and the old one stays.
  const auto nome = utf8::primeiros_caracteres(aparado(sem_controles(pedido)), MAIOR_TEXTO_DO_TELEFONE);
  if (nome.empty()) return;
  std::optional<Json> resumo;
  {
    auto t = estado_do_host().travar();
    if (!t || !membro_proprio(**t)) return;
    // An empty result means the name was not granted, and the phone hears that it is taken instead
    // of the page receiving an update.
    auto copia = renomear_membro(**t, *dispositivo_, nome);
    if (copia) resumo = resumo_da_vaga(*copia, relogio().agora());
    else caixa_->enfileirar(host::NameTaken{nome});
  }
  if (resumo) eventos_.vaga_pendente(*dispositivo_, *resumo);
}

// The aux this phone may act on right now, or nothing when the session is paused or the member is
// not connected or is locked. The caller must hold the lock.
std::optional<std::uint8_t> SessaoDoTelefone::aux_que_mixa(const EstadoDoHostIem& e) const {
  if (e.pausada) return std::nullopt;
  const auto* m = membro_proprio(e);
  if (!m || m->status != StatusDoMembro::connected || m->locked) return std::nullopt;
  return m->aux_index;
}

// Passes a mute to the page as an event. Nothing is written to the host's mix here, and channels
// outside the accepted ranges are ignored.
void SessaoDoTelefone::relatar_mudo(std::int64_t canal, bool mudo) {
  const bool ok = canal >= 1 && (canal <= canais_ || (canal >= PRIMEIRO_FX && canal <= CANAL_DIGI));
  if (!ok || !dispositivo_) return;
  std::optional<std::uint8_t> aux;
  if (auto t = estado_do_host().travar()) aux = aux_que_mixa(**t);
  if (!aux) return;
  Json o = Json::object();
  o["aux_index"] = *aux;
  o["channel"] = canal;
  o["mudo"] = mudo;
  eventos_.outro("musician_send_mute", o);
}

// Stores the folder state for the whole aux and passes it to its other phones and to the page.
// Only a JSON object is accepted.
void SessaoDoTelefone::repassar_estado_das_pastas(const Json& estado) {
  if (!dispositivo_ || !estado.is_object()) return;
  std::vector<Remetente> outros;
  Json pastas;
  std::uint8_t aux = 0;
  {
    auto t = estado_do_host().travar();
    if (!t) return;
    auto a = aux_que_mixa(**t);
    if (!a) return;
    aux = *a;
    // The pair holds the folders first and their state second. Only the state is the phone's to
    // change; the folders are read back so that the others receive both together.
    auto& par = (*t)->pastas_por_aux[aux];
    par.second = estado;
    pastas = par.first;
    outros = coletar_outros_telefones_do_aux(**t, aux, *dispositivo_);
  }
  enviar_a_todos(outros, host::Folders{aux, pastas, estado});
  Json o = Json::object();
  o["aux_index"] = aux;
  o["state"] = estado;
  eventos_.outro("iem_musician_folders", o);
}

// Offers the phone's set of switched-off folders for its aux and reports whichever set is in force
// afterwards, which need not be the one it sent.
void SessaoDoTelefone::marcar_pastas_do_telefone(const std::vector<std::int64_t>& dcas, std::uint64_t em) {
  if (!dispositivo_) return;
  std::optional<Json> evento;
  {
    auto t = estado_do_host().travar();
    if (!t) return;
    auto& e = **t;
    const auto* membro = membro_proprio(e);
    if (!membro || membro->status != StatusDoMembro::connected || !membro->aux_index) return;
    const auto aux = *membro->aux_index;
    PastasDesligadasDoAux novo{normalizar_pastas(dcas), em, "musico"};
    auto [vigente, mudou] = marcar_pastas_desligadas(e, aux, std::move(novo));
    const host::PastasDesligadas m{aux, vigente.dcas, vigente.em, vigente.por};
    // A change goes to the aux's other phones and later to the page. Without one, only the sender
    // is answered, with the set in force, so that it can correct what it shows. The messages go
    // out under the lock, so changes from two phones are sent in the order they were settled.
    if (mudou) {
      enviar_a_todos(coletar_outros_telefones_do_aux(e, aux, *dispositivo_), m);
      evento = montar_evento_pastas(aux, vigente);
    } else {
      caixa_->enfileirar(m);
    }
  }
  if (evento) eventos_.outro("iem_pastas_desligadas", *evento);
}

// Answers a phone's request for a direct channel. Each refusal sends a short reason and leaves the
// connection open; only a failed send ends it.
SessaoDoTelefone::Seguir SessaoDoTelefone::pedido_direto(const cliente::DiretoAssinar& p) {
  auto recusar = [&](const char* motivo) { return enviar_direto(host::DiretoRecusado{motivo}) ? Seguir::sim : Seguir::encerrar; };
  const auto agora = relogio().agora();
  // Requests refused here do not move the time mark. After one at 0 ms, another at 300 ms is
  // refused and one at 450 ms goes through.
  if (ultimo_pedido_direto_ && agora - *ultimo_pedido_direto_ < std::chrono::milliseconds(400)) return recusar("cedo");
  ultimo_pedido_direto_ = agora;
  if (!dispositivo_) return recusar("fora");
  // Filled only if the member may mix now and still holds the aux for which the offer was made. An
  // offer made for an earlier aux counts for nothing.
  std::optional<std::uint16_t> mascara;
  if (auto t = estado_do_host().travar()) {
    auto& e = **t;
    const auto* membro = membro_proprio(e);
    auto o = e.ofertas_diretas.find(*dispositivo_);
    if (membro && o != e.ofertas_diretas.end()) {
      const auto& m = *membro;
      if (m.status == StatusDoMembro::connected && !e.pausada && !m.locked && m.aux_index && *m.aux_index == o->second.first)
        mascara = o->second.second;
    }
  }
  if (!mascara) return recusar("fora");
  // The exact sizes matter because the spans below have fixed lengths: a1 must decode to 40 bytes
  // (80 hex digits) and x to 32 bytes (64 digits).
  auto a1 = ler_hex_estrito(p.a1);
  auto x = ler_hex_estrito(p.x);
  if (!a1 || !x || a1->size() != 40 || x->size() != 32) return recusar("formato");
  // The host's link connection (the one its routes write through) and its direct channel key:
  // without them no answer can be bound.
  std::optional<std::uint32_t> conexao;
  if (auto g = rotas_dos_fones().travar()) conexao = (*g)->conexao;
  auto chave = conexao ? nucleo::chave_do_canal(*conexao) : std::nullopt;
  if (!chave) return recusar("assinatura");
  auto a2 = responder_pedido_direto(*chave, std::span<const std::uint8_t, 40>(a1->data(), 40),
                                    std::span<const std::uint8_t, 32>(x->data(), 32), *mascara);
  // The key copy is wiped as soon as the answer is computed, before the failure check, so no
  // return leaves it behind in memory.
  cripto::apagar(*chave);
  if (!a2) return recusar("assinatura");
  return enviar_direto(host::DiretoA2{para_hex(*a2)}) ? Seguir::sim : Seguir::encerrar;
}

// First half of the manager's entry: sends 16 random bytes that the proof must answer. If the
// random source fails, the connection ends instead of using a predictable challenge.
SessaoDoTelefone::Seguir SessaoDoTelefone::pedir_desafio() {
  std::array<std::uint8_t, 16> nonce{};
  try {
    aleatorio().preencher(nonce);
  } catch (...) {
    return Seguir::encerrar;
  }
  // A musician's phone is not a manager.
  if (dispositivo_) return Seguir::encerrar;
  // Overwrites any earlier challenge, so only the latest one can be answered.
  desafio_pendente_ = nonce;
  if (!enviar_direto(host::GerenteDesafio{para_hex(nonce)})) return Seguir::encerrar;
  return Seguir::sim;
}

// Second half of the manager's entry. It succeeds only with an outstanding challenge, a key set
// for the session and a proof that matches both; otherwise the phone is refused and the connection
// closes.
SessaoDoTelefone::Seguir SessaoDoTelefone::provar_gerente(const cliente::GerenteProva& p) {
  const auto nome = utf8::primeiros_caracteres(sem_controles(p.nome), MAIOR_TEXTO_DO_TELEFONE);
  // The challenge is used up by this proof whatever its outcome, so a proof never counts twice;
  // a manager that asks for a new one may prove again, and its entry is replaced.
  const auto nonce = std::exchange(desafio_pendente_, std::nullopt);
  bool aceita = false;
  Json estado;
  if (auto t = estado_do_host().travar()) {
    auto& e = **t;
    aceita = nonce && e.chave_do_gerente &&
             verificar_prova_do_gerente(*e.chave_do_gerente, *nonce, p.prova);
    if (aceita) {
      // Registered under the connection's id together with its outbox. The state for the reply is
      // copied under the same lock.
      e.gerentes.insert_or_assign(id_, std::pair(caixa_, nome));
      estado = e.estado_do_gerente;
    }
  }
  if (!aceita) {
    std::fprintf(stderr, "[gerente] prova recusada\n");
    enviar_direto(host::GerenteRecusado{"prova"});
    return Seguir::fechar;
  }
  std::fprintf(stderr, "[gerente] entrou: %s\n", nome.c_str());
  Json o = Json::object();
  o["conn"] = id_;
  o["entrou"] = true;
  o["nome"] = nome;
  plataforma::emitir("monitor_gerente", o);
  // Set before the reply is sent, so that encerrar removes the entry and tells the page even if
  // that send fails.
  e_gerente_ = true;
  if (!enviar_direto(host::GerenteOk{std::move(estado)})) return Seguir::encerrar;
  return Seguir::sim;
}

// Dispatches one incoming message. Text that cannot be read is ignored and the connection goes on.
SessaoDoTelefone::Seguir SessaoDoTelefone::texto(std::string_view t) {
  auto lida = ler_client_msg(t);
  if (!lida) return Seguir::sim;
  auto& msg = *lida;
  if (auto* j = std::get_if<cliente::Join>(&msg)) {
    tratar_join(*j);
  } else if (auto* a = std::get_if<cliente::AuxSend>(&msg)) {
    aplicar_mudanca({TipoDaMudanca::envio, a->channel, a->value});
    // The number is counted even if the change was dropped, so an ack says that the message
    // arrived, not that the mix changed.
    contar_s(a->s);
  } else if (auto* p = std::get_if<cliente::AuxPan>(&msg)) {
    if (auto aux = aplicar_mudanca({TipoDaMudanca::pan, p->channel, p->value}); aux && !recusar_pan(p->channel, *aux))
      return Seguir::encerrar;
    contar_s(p->s);
  } else if (auto* m = std::get_if<cliente::Master>(&msg)) {
    aplicar_mudanca({TipoDaMudanca::master, 0, m->value});
    contar_s(m->s);
  } else if (auto* e = std::get_if<cliente::Escrever>(&msg)) {
    if (!tratar_escrita(*e)) return Seguir::encerrar;
    contar_s(e->s);
  } else if (auto* f = std::get_if<cliente::ChooseFone>(&msg)) {
    escolher_fone(f->aux_index);
  } else if (auto* n = std::get_if<cliente::Name>(&msg)) {
    mudar_nome(n->name);
  } else if (auto* u = std::get_if<cliente::MuteDoEnvio>(&msg)) {
    relatar_mudo(u->channel, u->mudo);
  } else if (auto* f = std::get_if<cliente::FolderState>(&msg)) {
    repassar_estado_das_pastas(f->state);
  } else if (auto* d = std::get_if<cliente::PastasDesligadas>(&msg)) {
    marcar_pastas_do_telefone(d->dcas, d->em);
  } else if (auto* d = std::get_if<cliente::DiretoAssinar>(&msg)) {
    return pedido_direto(*d);
  } else if (std::holds_alternative<cliente::GerentePedido>(msg)) {
    return pedir_desafio();
  } else if (auto* g = std::get_if<cliente::GerenteProva>(&msg)) {
    return provar_gerente(*g);
  } else if (auto* a = std::get_if<cliente::GerenteAcao>(&msg)) {
    // Actions from a connection that has not proved itself a manager are dropped without an
    // answer.
    if (e_gerente_) {
      Json o = Json::object();
      o["acao"] = a->acao;
      o["conn"] = id_;
      eventos_.outro("monitor_gerente_acao", o);
    }
  } else if (auto* g = std::get_if<cliente::BridgeGap>(&msg)) {
    relatar_falha_de_audio(*g);
  } else if (std::holds_alternative<cliente::Ping>(msg)) {
    if (!enviar_direto(host::Pong{})) return Seguir::encerrar;
  } else if (std::holds_alternative<cliente::Leave>(msg)) {
    // Only the connection that holds the member leaves for it.
    std::optional<Solto> saida;
    if (auto e = estado_do_host().travar()) {
      if (auto* m = membro_proprio(**e)) {
        const auto aux = m->aux_index;
        // A deliberate goodbye, so the aux is freed at once with no grace period. The summary is
        // taken after these fields change, so the page sees the member as gone.
        m->left = true;
        m->status = StatusDoMembro::disconnected;
        m->aux_index.reset();
        if (aux) liberar_aux_ausente(**e, *aux);
        saida = Solto{resumo_da_vaga(*m, relogio().agora()), !nunca_aprovado(*m)};
      }
    }
    if (saida) eventos_.saiu(*dispositivo_, saida->resumo, saida->aprovado);
    return Seguir::encerrar;
  }
  return Seguir::sim;
}

// Forwards a phone's report of an audio gap to the page, adding how many musicians were connected
// at the time.
void SessaoDoTelefone::relatar_falha_de_audio(const cliente::BridgeGap& g) {
  // Only a phone of the session reports its audio link.
  if (!dispositivo_) return;
  std::uint64_t conectados = 0;
  // Marks a report from a phone that holds a member but is not connected as a musician; the event
  // reporter receives this flag along with the data.
  bool estranho = true;
  {
    auto e = estado_do_host().travar();
    const auto* m = e ? membro_proprio(**e) : nullptr;
    if (!m) return;
    estranho = m->status != StatusDoMembro::connected;
    for (const auto& [id, m] : (*e)->membros) conectados += m.status == StatusDoMembro::connected;
  }
  // Text from the phone is repaired as UTF-8 and cut to a fixed length before it enters the event.
  auto texto = [](const std::string& t) { return utf8::primeiros_caracteres(utf8::decodificar_com_perdas(t), MAIOR_TEXTO_DE_RELATO); };
  // Keeps an absent value apart from a zero or a false: a gap of 0 is reported as 0, a missing one
  // as null.
  auto ou_nulo = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  // Keys in ascending order, as every payload the host builds from a map.
  Json o = Json::object();
  o["duration_ms"] = g.duration_ms;
  o["host_gap_ms"] = ou_nulo(g.host_gap_ms);
  o["late_skipped"] = ou_nulo(g.late_skipped);
  o["musicians_connected"] = conectados;
  o["phone_hidden"] = ou_nulo(g.phone_hidden);
  o["phone_platform"] = g.phone_platform ? Json(texto(*g.phone_platform)) : Json(nullptr);
  o["phone_stall_ms"] = ou_nulo(g.phone_stall_ms);
  o["reason"] = texto(g.reason);
  o["rx_gap_ms"] = ou_nulo(g.rx_gap_ms);
  o["seq_missing"] = ou_nulo(g.seq_missing);
  o["shown"] = ou_nulo(g.shown);
  eventos_.falha_de_audio(o, estranho);
}

// Decides under which key a join is entered: the device id itself, a separate claim key, or
// nothing when the join must be refused. The caller must hold the lock.
std::optional<std::string> SessaoDoTelefone::chave_do_pedido(EstadoDoHostIem& e, const std::string& dispositivo,
                                                             const std::optional<std::string>& token) const {
  auto membro = e.membros.find(dispositivo);
  const bool com_token = membro != e.membros.end() && membro->second.ownership_token;
  // The token proves the device is the one the operator approved; a device id alone proves
  // nothing.
  if (com_token && token && iguais_em_tempo_constante(*membro->second.ownership_token, *token)) return dispositivo;
  // A claim approved before under a key of its own shows that key's token.
  if (auto k = reivindicacao_aprovada(e, dispositivo, token, SEPARADOR_DE_REIVINDICACAO)) return k;
  // No token was ever issued for this device, so there is no approved owner to protect and the id
  // can be used directly.
  if (!com_token) return dispositivo;
  auto c = e.caixas_de_saida.find(dispositivo);
  // The same connection joining again keeps the device it already holds.
  if (c != e.caixas_de_saida.end() && c->second.id_da_conexao == id_) return dispositivo;
  // A claim may not name the device of a live connection nor of a connected member.
  if (c != e.caixas_de_saida.end() || membro->second.status == StatusDoMembro::connected) return std::nullopt;
  // The claim gets a key of its own made of the device id, the separator and the connection id, so
  // the approved member's entry stays untouched while the claimant waits.
  auto chave = dispositivo + std::string(SEPARADOR_DE_REIVINDICACAO) + std::to_string(id_);
  // A device that happens to be called so is not this connection's.
  auto o = e.caixas_de_saida.find(chave);
  if (e.membros.contains(chave) && (o == e.caixas_de_saida.end() || o->second.id_da_conexao != id_)) return std::nullopt;
  return chave;
}

// Admits a phone to the waiting list or sends it on to readmission. The checks and the table
// changes happen under one lock, and the checks that can reject come before the phone's own entry
// is touched. The size test on the device id comes first because a UTF-8 character takes at most
// four bytes, so an id over four times the limit is too long without counting.
void SessaoDoTelefone::tratar_join(const cliente::Join& j) {
  // A phone that states no protocol is treated as using the old form.
  formato_novo_ = j.protocolo && *j.protocolo >= 2;
  // Every event about the device carries its id: a long one is refused before it is looked at.
  if (j.device_id.size() > 4 * MAIOR_ID_DO_DISPOSITIVO ||
      utf8::contar_caracteres(j.device_id) > MAIOR_ID_DO_DISPOSITIVO) {
    caixa_->enfileirar(host::JoinRejected{"bad_device"});
    return;
  }
  // Controls and invisible characters would let one id read as another's.
  std::string dispositivo = sem_controles(j.device_id);
  if (aparado(dispositivo).empty()) {
    caixa_->enfileirar(host::JoinRejected{"bad_device"});
    return;
  }
  // What the session remembers for this device: no proven aux, an aux now used by someone else, or
  // one free to return to. This picks the reply once the lock is released.
  enum class Lembrado { nada, ocupado, livre } lembrado = Lembrado::nada;
  std::uint8_t aux_lembrado = 0;
  std::string quem_ocupa;
  Json resumo;
  std::optional<Solto> solto;
  std::optional<std::string> antigo;
  {
    auto t = estado_do_host().travar();
    if (!t) return;
    auto& e = **t;
    auto rejeitar = [&](const char* motivo) { caixa_->enfileirar(host::JoinRejected{motivo}); };
    if (!e.ativa) return rejeitar("no_session");
    // The announced id takes precedence over the session's own, because it is the one phones saw.
    // The comparison rejects only when both sides are known, non-empty and different.
    std::optional<std::string> da_sessao = e.mesa_id;
    if (e.mesa_anunciada && e.mesa_anunciada->second) da_sessao = e.mesa_anunciada->second;
    if (da_sessao && j.mesa_id) {
      // Phones know the id as discovery announced it, cut to its first characters.
      const auto a = aparado(utf8::primeiros_caracteres(*da_sessao, MAIOR_TEXTO_ANUNCIADO));
      const auto b = aparado(utf8::primeiros_caracteres(*j.mesa_id, MAIOR_TEXTO_ANUNCIADO));
      if (!a.empty() && !b.empty() && a != b) return rejeitar("outra_mesa");
    }
    auto chave = chave_do_pedido(e, dispositivo, j.ownership_token);
    if (!chave) return rejeitar("bad_device");
    // From here dispositivo is the key in the tables, which for a claim differs from the id the
    // phone sent.
    const bool reivindicacao = *chave != dispositivo;
    dispositivo = std::move(*chave);
    auto membro = e.membros.find(dispositivo);
    const bool conhecido = membro != e.membros.end();
    const bool token_confere = conhecido && membro->second.ownership_token && j.ownership_token &&
                               iguais_em_tempo_constante(*membro->second.ownership_token, *j.ownership_token);
    // A code longer than any session's is refused without being compared.
    if (j.code.size() > MAIOR_CODIGO_DA_SESSAO || !iguais_em_tempo_constante(j.code, e.codigo)) {
      // A previously approved phone that shows its token may return with an outdated code; it is
      // sent the current one. Everyone else needs the right code.
      if (!(token_confere && membro->second.membro && membro->second.approved_aux)) return rejeitar("bad_code");
      caixa_->enfileirar(host::CodigoNovo{e.codigo});
    }
    // While the session is paused only members approved before may come in.
    if (e.pausada && !(conhecido && membro->second.approved_aux)) return rejeitar("paused");
    // Devices that joined and went away stay in the table only once approved; new ids stop at
    // a bound so that a phone inventing ids cannot grow it without end, and one address holds
    // only a few of the waiting places. With every waiting place taken, a phone from an
    // address that holds none takes a stranger's place (lugar_de_espera_a_ceder).
    if (!conhecido) {
      // An unknown address counts as zero here, so the limit by address does not apply to it.
      const std::size_t do_endereco = endereco_.empty() ? 0 : contar_em_espera_do_endereco(e, endereco_, id_);
      if (e.membros.size() >= MAXIMO_DE_MEMBROS || do_endereco >= MAXIMO_EM_ESPERA_POR_ENDERECO)
        return rejeitar("session_full");
      const auto agora = relogio().agora();
      if (contar_membros_em_espera(e) >= MAXIMO_EM_ESPERA) {
        // Only a phone whose address is known and holds no waiting place may take over someone
        // else's.
        auto cedido = endereco_.empty() || do_endereco > 0
                          ? std::nullopt
                          : lugar_de_espera_a_ceder(e, e.novos_por_endereco.nivel(endereco_, agora), agora);
        if (!cedido) {
          if (!endereco_.empty()) e.novos_por_endereco.anotar(endereco_, rede::SUSPEITA_POR_RECUSA, agora);
          return rejeitar("session_full");
        }
        // Its connection says so and closes; its end takes the entry out and tells the page.
        e.membros.at(*cedido).status = StatusDoMembro::disconnected;
        const auto& caixa = e.caixas_de_saida.at(*cedido).caixa;
        caixa->enfileirar(host::JoinRejected{"session_full"});
        caixa->dispensar();
      }
    }
    auto c = e.caixas_de_saida.find(dispositivo);
    const bool outra_conexao = c != e.caixas_de_saida.end() && c->second.id_da_conexao != id_;
    // One connection holds one device: the one it held before goes.
    if (dispositivo_ && *dispositivo_ != dispositivo) {
      antigo = *dispositivo_;
      solto = soltar_dispositivo(e, false);
    }
    // The connection that held the device loses it (it showed the token, or it had none).
    if (outra_conexao) c->second.caixa->dispensar();
    // From this point the device belongs to this connection; the former holder fails the ownership
    // test and can no longer change or release the member.
    e.caixas_de_saida.insert_or_assign(dispositivo, CaixaDoTelefone{id_, caixa_, endereco_});
    if (token_confere && !reivindicacao) {
      // The member's own phone is back: whoever waits under a claim of its device without its
      // token is let go.
      for (const auto& k : reivindicacoes_em_espera(e, dispositivo, SEPARADOR_DE_REIVINDICACAO))
        if (auto o = e.caixas_de_saida.find(k); o != e.caixas_de_saida.end()) o->second.caixa->dispensar();
    }
    // The remembered aux is offered only against a matching token. It counts as occupied if a
    // different connected member has it.
    if (token_confere && membro->second.approved_aux) {
      aux_lembrado = *membro->second.approved_aux;
      lembrado = Lembrado::livre;
      for (const auto& [id, m] : e.membros) {
        if (id != dispositivo && m.status == StatusDoMembro::connected && m.aux_index == aux_lembrado) {
          lembrado = Lembrado::ocupado;
          quem_ocupa = m.name;
          break;
        }
      }
    }
    if (!conhecido) {
      MembroDaSessao novo;
      novo.device_id = dispositivo;
      novo.criado_em = relogio().agora();
      // Every new device from a known address adds to that address's level, which is weighed later
      // when a waiting place has to be given up.
      if (!endereco_.empty())
        e.novos_por_endereco.anotar(endereco_, rede::SUSPEITA_POR_CONEXAO_SEM_PROVA, novo.criado_em);
      membro = e.membros.emplace(dispositivo, std::move(novo)).first;
    }
    auto& m = membro->second;
    m.visto_em = relogio().agora();
    m.formato = formato_novo_;
    // A phone whose aux is free keeps its status for now, as readmission settles it. The others go
    // to waiting and hold no aux.
    if (lembrado != Lembrado::livre) {
      m.status = StatusDoMembro::waiting;
      m.aux_index.reset();
    }
    // An empty name or label after cleaning leaves the stored one in place.
    const auto nome = utf8::primeiros_caracteres(aparado(sem_controles(j.name)), MAIOR_TEXTO_DO_TELEFONE);
    if (!nome.empty()) renomear_membro(e, dispositivo, nome);
    const auto rotulo = utf8::primeiros_caracteres(aparado(sem_controles(j.device_label)), MAIOR_TEXTO_DO_TELEFONE);
    if (!rotulo.empty()) m.device_label = rotulo;
    resumo = resumo_da_vaga(m, relogio().agora());
  }
  // Within this connection's bound on reports: a phone that names a new device in every join
  // would otherwise make the page hear of each one it lets go.
  if (antigo) {
    if (solto) eventos_.saiu(*antigo, solto->resumo, solto->aprovado);
    else eventos_.esquecer(*antigo);
  }
  // Set only after the old device was reported, since the events above still speak of that one.
  // The lock is already released, which readmission needs because it waits for the page.
  dispositivo_ = dispositivo;
  if (lembrado == Lembrado::livre) return tratar_readmissao(dispositivo, aux_lembrado);
  if (lembrado == Lembrado::ocupado) caixa_->enfileirar(host::AuxBusy{aux_lembrado, quem_ocupa});
  else caixa_->enfileirar(host::Waiting{});
  eventos_.vaga_pendente(dispositivo, resumo);
}

// Brings a remembered phone back to aux a without the operator approving it again. It asks the
// page for the mix, waits for a limited time without holding the session lock, then checks
// everything again, because the session may have ended or the aux been taken meanwhile.
void SessaoDoTelefone::tratar_readmissao(const std::string& dispositivo, std::uint8_t a) {
  const auto id = gerar_id_de_pedido();
  auto pedido = std::make_shared<PedidoDeRetrato>();
  {
    auto t = pedidos_de_retrato().travar();
    if (!t) {
      caixa_->enfileirar(host::JoinRejected{"internal"});
      return;
    }
    (*t)->insert_or_assign(id, pedido);
  }
  // True when this session already gave this same aux to the device, which tells the page a
  // reconnection from a first return.
  bool readmit = false;
  if (auto e = estado_do_host().travar()) {
    auto i = (*e)->aux_da_sessao.find(dispositivo);
    readmit = i != (*e)->aux_da_sessao.end() && i->second == a;
  }
  Json evento = Json::object();
  evento["request_id"] = id;
  evento["device_id"] = dispositivo;
  evento["aux_index"] = a;
  evento["readmit"] = readmit;
  plataforma::emitir("iem_resolve_join_snapshot", evento);
  std::optional<JoinSnapshotResponse> resposta;
  {
    std::unique_lock g(pedido->m);
    // The condition is checked before sleeping and after each wake-up, so an early answer or a
    // spurious wake-up does no harm. This call blocks the connection until the answer or the
    // deadline.
    relogio().esperar_por(pedido->cv, g, PRAZO_DO_RETRATO, [&] { return pedido->resposta.has_value(); });
    resposta = std::move(pedido->resposta);
  }
  // Needed when the deadline passed; an answered request was already taken out, and erasing it
  // again does nothing.
  if (auto t = pedidos_de_retrato().travar()) (*t)->erase(id);
  // An unknown status is treated like no answer at all, which leads to the rejection below.
  if (resposta && resposta->status != "keep" && resposta->status != "partial" && resposta->status != "valid")
    resposta.reset();

  host::SessionApproved aprovado;
  Json resumo;
  {
    auto t = estado_do_host().travar();
    if (!t) return;
    auto& e = **t;
    if (!e.ativa) return;
    // Another connection took the device while this one waited: the member is not this
    // connection's to admit.
    if (!caixa_do_dono(e, dispositivo, id_)) return;
    // With keep, the host reuses the mix it already has, so it must have at least the aux's
    // master. The other statuses bring a mix of their own.
    bool semente = resposta && (resposta->status != "keep" || e.envios_por_aux.contains({a, CANAL_MASTER}));
    bool ocupado = false;
    for (const auto& [idm, m] : e.membros)
      ocupado = ocupado || (idm != dispositivo && m.status == StatusDoMembro::connected && m.aux_index == a);
    // The phone goes back to waiting without an aux, so the operator can still admit it by hand.
    if (!semente || ocupado) {
      if (auto i = e.membros.find(dispositivo); i != e.membros.end()) {
        i->second.status = StatusDoMembro::waiting;
        i->second.aux_index.reset();
      }
      caixa_->enfileirar(host::JoinRejected{"snapshot_unavailable"});
      return;
    }
    e.aux_da_sessao[dispositivo] = a;
    e.aux_vinculado[a] = resposta->aux_linked;
    if (resposta->status != "keep") {
      // The old mix is cleared first; otherwise channels missing from the answer would keep their
      // former values.
      esquecer_mix_do_aux(e, a);
      // When this is false the values only fill the host's picture of the mix, and nothing is
      // queued for the console.
      const bool console = resposta->apply_to_mixer;
      auto envio = [&](std::uint16_t c, std::uint16_t v) {
        e.envios_por_aux[{a, c}] = v;
        if (console) e.envios_pendentes[{a, c}] = v;
      };
      auto pan = [&](std::uint16_t c, std::uint16_t v) {
        e.pans_por_aux[{a, c}] = v;
        if (console) e.pans_pendentes[{a, c}] = v;
      };
      // List positions start at zero and channels at one, so sends[0] goes to channel 1. Entries
      // past the highest channel are ignored.
      for (std::size_t i = 0; i < resposta->sends.size() && i < MAIOR_CANAL; ++i)
        envio(static_cast<std::uint16_t>(i + 1), resposta->sends[i]);
      // An empty pan is skipped, leaving that channel with no stored pan instead of an invented
      // centre.
      for (std::size_t i = 0; i < resposta->pans.size() && i < MAIOR_CANAL; ++i)
        if (resposta->pans[i]) pan(static_cast<std::uint16_t>(i + 1), *resposta->pans[i]);
      envio(CANAL_MASTER, resposta->master);
      if (resposta->digi) envio(CANAL_DIGI, *resposta->digi);
      if (resposta->digi_pan) pan(CANAL_DIGI, *resposta->digi_pan);
      // Effect returns fill consecutive channels: fx[0] goes to PRIMEIRO_FX and fx[1] to the one
      // after it.
      for (std::size_t k = 0; k < resposta->fx.size() && k < MAXIMO_DE_FX; ++k)
        envio(static_cast<std::uint16_t>(PRIMEIRO_FX + k), resposta->fx[k]);
    }
    auto i = e.membros.find(dispositivo);
    if (i == e.membros.end()) return;
    auto& m = i->second;
    // An existing token is kept, so the one stored on the phone goes on working. If none can be
    // generated, the phone is refused before it is marked connected.
    if (!m.ownership_token) {
      m.ownership_token = gerar_token_de_posse();
      if (!m.ownership_token) {
        caixa_->enfileirar(host::JoinRejected{"internal"});
        return;
      }
    }
    m.status = StatusDoMembro::connected;
    m.aux_index = a;
    m.left = false;
    // Built under the lock, after the mix and the status are in place, so that it reflects one
    // consistent state.
    aprovado = montar_aprovacao(e, a, *m.ownership_token);
    resumo = resumo_da_vaga(m, relogio().agora());
  }
  caixa_->enfileirar(std::move(aprovado));
  // Queued after the approval, because the folders belong to the aux which that message grants.
  reenviar_pastas_do_aux(caixa_, a);
  plataforma::emitir("iem_slot_updated", resumo);
}

// Final cleanup of the connection. A manager's entry is removed first and then the device is
// released, with the grace period if the phone went silent. If another connection has taken the
// device, only this connection's reporting about it is dropped.
void SessaoDoTelefone::encerrar(bool por_silencio) {
  if (e_gerente_) {
    if (auto t = estado_do_host().travar()) (*t)->gerentes.erase(id_);
    Json o = Json::object();
    o["conn"] = id_;
    o["entrou"] = false;
    plataforma::emitir("monitor_gerente", o);
    e_gerente_ = false;
  }
  if (dispositivo_) {
    std::optional<Solto> solto;
    if (auto t = estado_do_host().travar()) solto = soltar_dispositivo(**t, por_silencio);
    if (solto) eventos_.saiu(*dispositivo_, solto->resumo, solto->aprovado);
    else eventos_.esquecer(*dispositivo_);
  }
  // Closed last, once the shared tables no longer lead to this outbox through this connection's
  // entries.
  caixa_->fechar();
}

}  // namespace qz::iem
