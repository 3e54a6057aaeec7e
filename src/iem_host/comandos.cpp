/*
 * Runs a monitor session from the operator's side: opening, resuming and stopping it, approving
 * and removing musicians, passing the console's changes to the phones, and matching a console
 * against known ones. The session calls share one host state behind a lock. The usual path is to
 * change it and copy out the phones' outboxes with the lock held, then queue messages after
 * letting it go. The port is opened without the lock too, so the pointer to the stop flag tells
 * one session from the next. The identity functions at the end work on their arguments alone.
 */
#include "iem_host/comandos.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "iem_host/estado.hpp"
#include "iem_host/eventos_do_telefone.hpp"
#include "iem_host/rotas.hpp"
#include "iem_host/servidor.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::iem {

namespace {

constexpr const char* SEM_IP = "Sem IP de LAN — conecte o computador à mesma rede da mesa";
constexpr const char* JA_ATIVA = "Sessão de monitor já ativa";
constexpr const char* PARADA_NA_ABERTURA = "A sessão de monitor foi encerrada enquanto abria a porta";

// What starting and resuming both hand to abrir_sessao. The two pointers borrow from the caller,
// whose lists must live until that call returns; membros is dereferenced unchecked, so it must be
// set.
struct PedidoDeSessao {
  std::string codigo;
  std::string nome;
  std::string ip;
  std::uint16_t canais = 0;
  std::uint8_t auxes = 0;
  std::optional<std::string> mesa_id;
  const std::vector<ResumeSlot>* membros = nullptr;
  const std::vector<AuxMixSeed>* sementes = nullptr;  // resume only
};

// Claims the session under the lock, opens the port without it, then locks again to see whether
// the session is still its own. The stop flag is a fresh object per call, so comparing its pointer
// identifies this session even after another has replaced it.
Resultado<Json> abrir_sessao(PedidoDeSessao p) {
  if (p.codigo.size() > MAIOR_CODIGO_DA_SESSAO) return falha(TEXTO_CODIGO_LONGO);
  auto parar = std::make_shared<std::atomic<bool>>(false);
  auto vivas = std::make_shared<std::atomic<std::uint64_t>>(0);
  {
    auto t = estado_do_host().travar();
    if (!t) return falha(TEXTO_TRAVA_DO_HOST);
    auto& e = **t;
    if (e.ativa) return falha(JA_ATIVA);
    reiniciar_cota_do_host();
    // Set before the port opens, so that a second start in the meantime is refused.
    e.ativa = true;
    e.codigo = p.codigo;
    e.nome_da_mesa = p.nome;
    e.ip_do_host = p.ip;
    e.canais = p.canais;
    e.auxes = p.auxes;
    e.parar = parar;
    e.conexoes_vivas = vivas;
    reiniciar_sessao(e, p.mesa_id);
    carregar_membros_conhecidos(e, *p.membros, p.auxes);
    // The channel lists get their full length before any seed is applied to the state.
    if (p.sementes) {
      e.nomes_dos_canais.assign(p.canais, "");
      e.cores_dos_canais.assign(p.canais, "0");
      e.vinculos.assign(p.canais, 0);
      for (const auto& s : *p.sementes) aplicar_semente_na_retomada(e, s);
    }
  }
  // The lock is free from here until the call returns, so a stop, or a stop and a new start, can
  // come in between.
  auto aberta = abrir_porta_e_iniciar_threads(p.codigo, p.nome, p.mesa_id, p.canais, parar, vivas);
  auto t = estado_do_host().travar();
  if (!t) return falha(TEXTO_TRAVA_DO_HOST);
  if (!aberta) {
    // Only this session's own failure clears the flag: a stop and a new start may have come
    // in meanwhile.
    if ((*t)->parar == parar) (*t)->ativa = false;
    return falha(aberta.error());
  }
  // A stop that came while the port was opening has ended this session: its threads see the
  // flag and end, and the page learns that nothing is running.
  if (parar->load() || (*t)->parar != parar || !(*t)->ativa) return falha(PARADA_NA_ABERTURA);
  return montar_info_da_sessao({(*t)->codigo, (*t)->ip_do_host, PORTA_IEM});
}

}  // namespace

// Opens a session with the members given, or with none. No mix is seeded: sementes stays null.
Resultado<Json> iem_start_session(App, std::uint16_t channel_count, std::uint8_t aux_count,
                                  std::optional<std::string> mesa_ip, std::optional<std::vector<ResumeSlot>> known,
                                  std::optional<std::string> code, std::optional<std::string> mixer_name,
                                  std::optional<std::string> mesa_id) {
  auto ip = escolher_ip_da_lan(mesa_ip);
  if (!ip) return falha(SEM_IP);
  const std::vector<ResumeSlot> membros = known ? std::move(*known) : std::vector<ResumeSlot>{};
  PedidoDeSessao p;
  // A code that trims to nothing counts as absent and gets a generated one. Any other code is used
  // as given, not in its trimmed form.
  p.codigo = code && !utf8::aparar(*code).empty() ? *code : gerar_codigo_da_sessao();
  p.nome = mixer_name.value_or("");
  p.ip = *ip;
  p.canais = channel_count;
  p.auxes = aux_count;
  p.mesa_id = mesa_id;
  p.membros = &membros;
  return abrir_sessao(std::move(p));
}

// Reopens a session under the code given, with its members and their mixes. The code is not
// replaced when blank, unlike at a start.
Resultado<Json> iem_resume_session(App, std::string code, std::vector<ResumeSlot> roster, std::uint16_t channel_count,
                                   std::uint8_t aux_count, std::vector<AuxMixSeed> mix_seed,
                                   std::optional<std::string> mesa_ip, std::optional<std::string> mixer_name,
                                   std::optional<std::string> mesa_id) {
  auto ip = escolher_ip_da_lan(mesa_ip);
  if (!ip) return falha(SEM_IP);
  // All seeds are checked before the session opens, so a bad one leaves the host untouched. The
  // longer list counts: with 32 sends and 34 pans, 34 is checked.
  for (const auto& s : mix_seed)
    if (auto erro = ler_texto_de_mix(std::max(s.sends.size(), s.pans.size()), s.fx.size())) return falha(*erro);
  PedidoDeSessao p;
  p.codigo = std::move(code);
  p.nome = mixer_name.value_or("");
  p.ip = *ip;
  p.canais = channel_count;
  p.auxes = aux_count;
  p.mesa_id = mesa_id;
  p.membros = &roster;
  p.sementes = &mix_seed;
  return abrir_sessao(std::move(p));
}

// Says goodbye in two rounds: first to the phones present now, then to those that joined before
// the flag went up. The ids in vistas keep a phone from the first round out of the second.
Resultado<Json> iem_stop_session() {
  std::vector<Remetente> primeiras, tardias;
  std::vector<std::string> vistas;
  {
    auto t = estado_do_host().travar();
    if (!t) return falha(TEXTO_TRAVA_DO_HOST);
    for (const auto& [id, c] : (*t)->caixas_de_saida) {
      vistas.push_back(id);
      primeiras.push_back(c.caixa);
    }
  }
  const host::SessionClosed fim{"operator_ended"};
  // Queued before the stop flag is raised, because the session's threads end once they see it.
  enviar_a_todos(primeiras, fim);
  {
    auto t = estado_do_host().travar();
    if (!t) return falha(TEXTO_TRAVA_DO_HOST);
    auto& e = **t;
    e.parar->store(true);
    e.ativa = false;
    // Collected before the reset below, while the state still lists the outboxes.
    for (const auto& [id, c] : e.caixas_de_saida)
      if (std::find(vistas.begin(), vistas.end(), id) == vistas.end()) tardias.push_back(c.caixa);
    // These five values are copied before the reset and written back after it, so the state goes
    // on describing the session that ended.
    const auto codigo = e.codigo;
    const auto nome = e.nome_da_mesa;
    const auto ip = e.ip_do_host;
    const auto canais = e.canais;
    const auto auxes = e.auxes;
    reiniciar_sessao(e, std::nullopt);
    limpar_rotas();
    e.codigo = codigo;
    e.nome_da_mesa = nome;
    e.ip_do_host = ip;
    e.canais = canais;
    e.auxes = auxes;
  }
  enviar_a_todos(tardias, fim);
  return Json(nullptr);
}

// ---- musicians ----

Resultado<Json> iem_approve_musician(App, std::string device_id, std::uint8_t aux_index, std::string kind,
                                     std::vector<std::string> channel_names, std::vector<std::string> channel_colors,
                                     std::vector<std::uint16_t> sends, std::uint16_t master, bool aux_linked,
                                     std::vector<std::optional<std::uint16_t>> pans, std::vector<std::uint16_t> links,
                                     std::optional<SourceInfo> digi, std::vector<SourceInfo> fx, std::string aux_label) {
  // Approval runs in three steps: check everything, write the mix and the member into the host
  // state, then build the phone's answer from that state. Only the exact text "member" makes a
  // lasting member; any other kind is accepted as a non-member.
  const bool membro = kind == "member";
  Remetente caixa;
  host::SessionApproved aprovado;
  Json resumo;
  {
    auto t = estado_do_host().travar();
    if (!t) return falha(TEXTO_TRAVA_DO_HOST);
    auto& e = **t;
    const std::uint8_t a = aux_index;
    // Aux indexes count from 0: with 8 auxes, 0 to 7 pass and 8 is refused.
    if (a >= e.auxes) return falha("aux_index fora da faixa do modelo");
    auto c = e.caixas_de_saida.find(device_id);
    if (c == e.caixas_de_saida.end()) return falha("Músico não está conectado (saiu da sala)");
    caixa = c->second.caixa;
    // Only another connected musician blocks the aux. A disconnected holder does not, and the same
    // device may be approved again for the aux it has.
    for (const auto& [id, m] : e.membros)
      if (id != device_id && m.aux_index == a && m.status == StatusDoMembro::connected)
        return falha("Este AUX já está atribuído a outro músico");
    if (auto erro = ler_texto_de_mix(std::max(sends.size(), pans.size()), fx.size())) return falha(*erro);
    // Every check comes before the first change: a refused approval leaves the host as it was.
    auto i = e.membros.find(device_id);
    if (i == e.membros.end()) return falha("Músico não está na sala");
    auto& m = i->second;
    // A phone that named a member's device without its token waits under a key of its own
    // (conexao.hpp), whose entry has no token: approving it gives that entry a new one.
    std::optional<std::string> token = m.ownership_token;
    if (!token) token = gerar_token_de_posse();
    if (!token) return falha("Não deu para gerar a chave deste aparelho. Tente aprovar de novo.");

    // Names, colours, links and effects replace those of the whole host; the label, link flag and
    // levels below belong to this aux.
    e.nomes_dos_canais = channel_names;
    e.cores_dos_canais = channel_colors;
    e.vinculos = links;
    e.fx = fx;
    e.digi = digi;
    e.rotulos_dos_aux[a] = aux_label;
    e.aux_vinculado[a] = aux_linked;
    // Has to come before the writes below, which add just what this approval carries: a pan
    // without a value writes no entry.
    esquecer_mix_do_aux(e, a);
    // Channels are keyed from 1: sends[0] goes to channel 1 and sends[31] to channel 32.
    for (std::size_t k = 0; k < sends.size(); ++k) e.envios_por_aux[{a, static_cast<std::uint16_t>(k + 1)}] = sends[k];
    for (std::size_t k = 0; k < pans.size(); ++k)
      if (pans[k]) e.pans_por_aux[{a, static_cast<std::uint16_t>(k + 1)}] = *pans[k];
    e.envios_por_aux[{a, CANAL_MASTER}] = master;
    if (digi) {
      e.envios_por_aux[{a, CANAL_DIGI}] = digi->value;
      if (digi->pan) e.pans_por_aux[{a, CANAL_DIGI}] = *digi->pan;
    }
    // Effects share the map with the channels, from PRIMEIRO_FX up: fx[0] goes there, fx[1] one
    // above.
    for (std::size_t k = 0; k < fx.size(); ++k)
      e.envios_por_aux[{a, static_cast<std::uint16_t>(PRIMEIRO_FX + k)}] = fx[k].value;

    m.ownership_token = token;
    m.aux_index = a;
    m.approved_aux = a;
    m.requested_aux.reset();
    m.membro = membro;
    m.left = false;
    m.status = StatusDoMembro::connected;
    // Taken after the member's fields are set and while the lock is held, so the event shows the
    // approved state.
    resumo = resumo_da_vaga(m, relogio().agora());

    aprovado.aux_index = a;
    // The host already has its own copies, so the parameters can be moved from here on; none may
    // be read again after its move.
    aprovado.aux_label = std::move(aux_label);
    aprovado.channel_names = std::move(channel_names);
    aprovado.channel_colors = std::move(channel_colors);
    // Levels and pans are read back from the host state written above, not taken from the
    // parameters.
    std::tie(aprovado.sends, aprovado.master) = niveis_do_aux(e, a);
    aprovado.aux_linked = aux_linked;
    if (e.canais) aprovado.pans = coletar_pans_dos_canais(e, a, 1, e.canais);
    aprovado.links = std::move(links);
    aprovado.digi = std::move(digi);
    aprovado.fx = std::move(fx);
    aprovado.ownership_token = *token;
  }
  // The approval is queued before the folders, so the phone learns of its aux first.
  caixa->enfileirar(std::move(aprovado));
  reenviar_pastas_do_aux(caixa, aux_index);
  plataforma::emitir("iem_slot_updated", resumo);
  return Json(nullptr);
}

// Takes the device out of both tables under the lock, then tells the phone and the page. A member
// without an outbox is still removed and reported.
Resultado<Json> iem_remove_musician(App, std::string device_id, std::string reason) {
  Remetente caixa;
  std::optional<Json> resumo;
  {
    auto t = estado_do_host().travar();
    if (!t) return falha(TEXTO_TRAVA_DO_HOST);
    auto& e = **t;
    if (auto c = e.caixas_de_saida.find(device_id); c != e.caixas_de_saida.end()) {
      // Copied before the erase, so that the farewell below still has somewhere to go.
      caixa = c->second.caixa;
      e.caixas_de_saida.erase(c);
    }
    auto i = e.membros.find(device_id);
    if (i == e.membros.end()) return Json(nullptr);
    auto& m = i->second;
    // Kept aside because the field is cleared below and the entry itself is then forgotten, while
    // the aux is released last.
    const auto aux = m.aux_index;
    m.status = StatusDoMembro::disconnected;
    m.aux_index.reset();
    m.approved_aux.reset();
    m.requested_aux.reset();
    // Must be built before the entry is forgotten: m refers into it.
    resumo = resumo_da_vaga(m, relogio().agora());
    // The entry goes with the member, so that removals make room in the table; the device
    // joins again as a new one.
    esquecer_membro(e, device_id);
    if (aux) liberar_aux_ausente(e, *aux);
  }
  if (caixa) caixa->enfileirar(host::MemberRemoved{std::move(reason)});
  plataforma::emitir("iem_slot_updated", *resumo);
  return Json(nullptr);
}

// ---- the console's state ----

namespace {

// Between two sessions a push belongs to none: it changes nothing and reaches nobody.
template <class Guardar, class Mensagem>
Resultado<Json> empurrar_ao_aux(std::uint8_t aux, Guardar guardar, const Mensagem& m) {
  // The change and the choice of phones happen under one lock, so both see the same session.
  // Sending waits until the lock is released.
  std::vector<Remetente> caixas;
  {
    auto t = estado_do_host().travar();
    if (!t) return falha(TEXTO_TRAVA_DO_HOST);
    if (!(*t)->ativa) return Json(nullptr);
    guardar(**t);
    caixas = coletar_telefones_do_aux(**t, aux, std::nullopt);
  }
  enviar_a_todos(caixas, m);
  return Json(nullptr);
}

}  // namespace

// The host keeps what the console reports; phones hear it held to the scales they show.
Resultado<Json> iem_push_aux_send(std::uint8_t aux_index, std::uint16_t channel, std::uint16_t value) {
  return empurrar_ao_aux(
      aux_index, [&](EstadoDoHostIem& e) { e.envios_por_aux[{aux_index, channel}] = value; },
      host::AuxSendUpdate{aux_index, channel, valor_no_eco(true, channel, value)});
}

Resultado<Json> iem_push_aux_pan(std::uint8_t aux_index, std::uint16_t channel, std::uint16_t value) {
  return empurrar_ao_aux(
      aux_index, [&](EstadoDoHostIem& e) { e.pans_por_aux[{aux_index, channel}] = value; },
      host::AuxPanUpdate{aux_index, channel, valor_no_eco(false, channel, value)});
}

// Replaces the pair kept for this aux and sends the same folders and state to its phones.
Resultado<Json> iem_push_folders(std::uint8_t aux_index, Json folders, Json state) {
  return empurrar_ao_aux(
      aux_index, [&](EstadoDoHostIem& e) { e.pastas_por_aux.insert_or_assign(aux_index, std::pair(folders, state)); },
      host::Folders{aux_index, folders, state});
}

// Passes through without being kept: the storing step is empty, so this call reaches just the
// phones collected now.
Resultado<Json> iem_push_estado_dos_envios(std::uint8_t aux_index, std::optional<std::vector<std::uint16_t>> mudos,
                                           bool separado) {
  return empurrar_ao_aux(
      aux_index, [](EstadoDoHostIem&) {}, host::EstadoDosEnvios{aux_index, std::move(mudos), separado});
}

// Hands the resulting event back to its caller as the return value, where the other pushes return
// null. The lock is held until the event is built.
Resultado<Json> iem_push_pastas_desligadas(std::uint8_t aux_index, std::vector<std::uint32_t> dcas, std::uint64_t em) {
  auto t = estado_do_host().travar();
  if (!t) return falha(TEXTO_TRAVA_DO_HOST);
  if (!(*t)->ativa) return Json(nullptr);
  return montar_evento_pastas(aux_index, pastas_desligadas_do_operador(**t, aux_index, std::move(dcas), em));
}

// Meter values are not kept in the host, and with no phone connected they are dropped.
Resultado<Json> iem_push_meters(std::vector<std::int16_t> ch, std::vector<std::int16_t> digi,
                                std::vector<std::vector<std::int16_t>> fx) {
  std::vector<Remetente> caixas;
  {
    auto t = estado_do_host().travar();
    if (!t) return falha(TEXTO_TRAVA_DO_HOST);
    caixas = coletar_telefones_conectados(**t);
  }
  if (!caixas.empty()) enviar_a_todos(caixas, host::Meters{std::move(ch), std::move(digi), std::move(fx)});
  return Json(nullptr);
}

// Tells all collected outboxes whether the console is reachable, with a sequence number and the
// milliseconds since the first heartbeat. Both run for the life of the process and do not restart
// with a session: the first call sends 1 and about 0 ms, a second one 2 s later sends 2 and about
// 2000.
Resultado<Json> iem_bridge_heartbeat(bool mesa_online) {
  static std::atomic<std::uint64_t> contador{1};
  static std::once_flag origem_feita;
  static Relogio::Instante origem;
  std::vector<Remetente> caixas;
  {
    auto t = estado_do_host().travar();
    if (!t) return falha(TEXTO_TRAVA_DO_HOST);
    caixas = coletar_todas_as_saidas(**t);
  }
  const auto seq = contador.fetch_add(1);
  // Two first calls racing each other still settle on one origin.
  std::call_once(origem_feita, [] { origem = relogio().agora(); });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(relogio().agora() - origem).count();
  enviar_a_todos(caixas, host::Link{mesa_online ? "live" : "no_mesa", seq, static_cast<std::uint64_t>(ms)});
  return Json(nullptr);
}

// ---- console identity ----

namespace {

// Ignores the case of ASCII letters and nothing else: "AA:0B" equals "aa:0b" but not "AA-0B". The
// sizes are compared first because std::equal would otherwise read past a shorter b.
bool mesmo_mac(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto baixa = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return baixa(x) == baixa(y);
         });
}

bool contem(const std::vector<std::string>& lista, const std::string& v) {
  return std::find(lista.begin(), lista.end(), v) != lista.end();
}

bool contem_mac(const std::vector<std::string>& lista, const std::string& v) {
  return std::any_of(lista.begin(), lista.end(), [&](const std::string& m) { return mesmo_mac(m, v); });
}

}  // namespace

// Tries the signals from strongest to weakest and stops at the first that decides: uid, then MAC,
// then fingerprint or address. Only the last step can end as ambiguous.
mesas::IdentityResolution resolver_identidade(const mesas::IdentitySignals& s,
                                              const std::vector<mesas::KnownMixerRecord>& known) {
  using T = mesas::IdentityTrust;
  // Searches the whole list, and the first record with this uid wins, whatever the other signals
  // say.
  if (s.uid)
    for (const auto& r : known)
      if (contem(r.uids, *s.uid)) return {T::confirmed_uid, r.logical_id};
  // The steps below see only the records this search yields. They are copies, and unico points
  // into this vector, so it must not change after that.
  std::vector<mesas::KnownMixerRecord> candidatos;
  auto busca = mesas::achar_registro_conhecido(known, s);
  while (auto r = busca.proximo()) candidatos.push_back(std::move(*r));
  if (s.mac)
    for (const auto& r : candidatos)
      if (contem_mac(r.macs, *s.mac)) return {T::confirmed_mac, r.logical_id};
  const mesas::KnownMixerRecord* unico = nullptr;
  std::size_t n = 0;
  for (const auto& r : candidatos) {
    // A record matching both ways counts once. If the fingerprint fits one record and the address
    // another, n is 2 and the answer is ambiguous.
    if ((s.fingerprint && contem(r.fingerprints, *s.fingerprint)) || (s.ip && contem(r.ips, *s.ip))) {
      unico = &r;
      ++n;
    }
  }
  // A single match is confirmed only if its record is pinned; otherwise it stays inferred.
  if (n == 1) return {unico->pinned ? T::confirmed_pinned : T::inferred_fingerprint, unico->logical_id};
  if (n > 1) return {T::ambiguous, std::nullopt};
  return {T::unknown, std::nullopt};
}

// Adds the signals the record lacks and removes nothing, so merging the same ones twice changes
// nothing more. A MAC differing only in letter case counts as present and keeps its first
// spelling.
mesas::KnownMixerRecord juntar_sinais(mesas::KnownMixerRecord r, const mesas::IdentitySignals& s) {
  if (s.uid && !contem(r.uids, *s.uid)) r.uids.push_back(*s.uid);
  if (s.mac && !contem_mac(r.macs, *s.mac)) r.macs.push_back(*s.mac);
  if (s.fingerprint && !contem(r.fingerprints, *s.fingerprint)) r.fingerprints.push_back(*s.fingerprint);
  if (s.ip && !contem(r.ips, *s.ip)) r.ips.push_back(*s.ip);
  return r;
}

Json iem_resolve_mixer_identity(mesas::IdentitySignals signals, std::vector<mesas::KnownMixerRecord> known) {
  return mesas::resolucao_em_json(resolver_identidade(signals, known));
}

// Returns the merged record as JSON and stores nothing, so keeping it is up to the caller.
Json iem_merge_mixer_signals(mesas::KnownMixerRecord record, mesas::IdentitySignals signals) {
  return mesas::registro_em_json(juntar_sinais(std::move(record), signals));
}

}  // namespace qz::iem
