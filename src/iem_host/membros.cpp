/*
 * Carries out the operator's commands on members, headphone outputs, pause, the announced mixer
 * and the auxes' mixes. Each command takes the host lock, checks its arguments against the shared
 * state, changes it and queues messages in the outboxes of the phones concerned. Events for the
 * page are built under the lock but emitted after it is released. A scene is written into the maps
 * keyed by aux and channel, the same ones from which the read-back command later takes one aux's
 * mix.
 */
#include "iem_host/membros.hpp"

#include "plataforma/janela.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::iem {

namespace {

// Called after the host lock's scope has closed, with summaries built inside it; an empty list
// emits nothing.
void emitir_vagas(const std::vector<Json>& resumos) {
  for (const auto& r : resumos) plataforma::emitir("iem_slot_updated", r);
}

// The caller holds the host lock, since the outboxes are part of the state passed in. A device
// without an outbox gets nothing, and the caller is not told.
void enviar_ao_dispositivo(EstadoDoHostIem& e, const std::string& dispositivo, HostMsg m) {
  if (auto c = e.caixas_de_saida.find(dispositivo); c != e.caixas_de_saida.end()) c->second.caixa->enfileirar(std::move(m));
}

}  // namespace

Resultado<Json> iem_list_slots() {
  auto t = estado_do_host().travar();
  if (!t) return falha(TEXTO_TRAVA_DO_HOST);
  // One instant serves the whole list, so the summaries are all measured against the same moment.
  const auto agora = relogio().agora();
  Json lista = Json::array();
  for (const auto& [id, m] : (*t)->membros) lista.push_back(resumo_da_vaga(m, agora));
  return lista;
}

Resultado<Json> iem_set_locked(App, std::optional<std::string> device_id, bool locked) {
  std::vector<Json> resumos;
  {
    auto t = estado_do_host().travar();
    if (!t) return falha(TEXTO_TRAVA_DO_HOST);
    auto& e = **t;
    // Without `device_id` the command covers every member; with it, only that device.
    std::vector<std::string> alvos;
    if (device_id) alvos.push_back(*device_id);
    else
      for (const auto& [id, m] : e.membros) alvos.push_back(id);
    for (const auto& id : alvos) {
      if (auto i = e.membros.find(id); i != e.membros.end()) {
        // A member already in the wanted state gets no message and no summary, so repeating a
        // command is silent. A device with no member entry skips this test and is still sent the
        // lock state if it has an outbox.
        if (i->second.locked == locked) continue;
        i->second.locked = locked;
        resumos.push_back(resumo_da_vaga(i->second, relogio().agora()));
      }
      enviar_ao_dispositivo(e, id, host::Locked{locked});
    }
  }
  emitir_vagas(resumos);
  return Json(nullptr);
}

Resultado<Json> iem_set_slot_aux(App, std::string device_id, std::uint8_t aux_index, std::string kind) {
  Json resumo;
  {
    auto t = estado_do_host().travar();
    if (!t) return falha(TEXTO_TRAVA_DO_HOST);
    auto& e = **t;
    // Auxes count from 0, so with 16 of them the highest accepted is 15.
    if (aux_index >= e.auxes) return falha("aux_index fora da faixa do modelo");
    auto i = e.membros.find(device_id);
    if (i == e.membros.end()) return falha("Músico não está na sala");
    // This only prepares the aux for someone who is away; a member in any other state is refused
    // and nothing changes.
    if (i->second.status != StatusDoMembro::disconnected) return falha("Músico não está offline — use a aprovação normal");
    i->second.approved_aux = aux_index;
    // Any `kind` other than "member" is stored as false.
    i->second.membro = kind == "member";
    resumo = resumo_da_vaga(i->second, relogio().agora());
  }
  plataforma::emitir("iem_slot_updated", resumo);
  return Json(nullptr);
}

Resultado<Json> iem_await_approval(std::string device_id) {
  auto t = estado_do_host().travar();
  if (!t) return falha(TEXTO_TRAVA_DO_HOST);
  auto& e = **t;
  // Without a pending request there is no aux to name, so nothing is sent, and the command still
  // succeeds.
  if (auto i = e.membros.find(device_id); i != e.membros.end() && i->second.requested_aux)
    enviar_ao_dispositivo(e, device_id, host::AwaitingApproval{*i->second.requested_aux});
  return Json(nullptr);
}

Resultado<Json> iem_decline_request(App, std::string device_id) {
  // Stays empty when the device has no member entry; the page then gets no event, though the phone
  // is still told of the refusal if it has an outbox.
  std::optional<Json> resumo;
  {
    auto t = estado_do_host().travar();
    if (!t) return falha(TEXTO_TRAVA_DO_HOST);
    auto& e = **t;
    if (auto i = e.membros.find(device_id); i != e.membros.end()) {
      i->second.requested_aux.reset();
      resumo = resumo_da_vaga(i->second, relogio().agora());
    }
    enviar_ao_dispositivo(e, device_id, host::JoinRejected{"declined"});
  }
  if (resumo) plataforma::emitir("iem_slot_updated", *resumo);
  return Json(nullptr);
}

Resultado<Json> iem_renomear(App, std::string device_id, std::string name) {
  // Trimmed before the cut, so leading blanks do not use up the 40 characters. A name made only of
  // blanks ends up empty and is refused.
  const auto nome = utf8::primeiros_caracteres(utf8::aparar(utf8::decodificar_com_perdas(name)), 40);
  if (nome.empty()) return falha("vazio");
  Json resumo;
  {
    auto t = estado_do_host().travar();
    if (!t) return falha(TEXTO_TRAVA_DO_HOST);
    auto& e = **t;
    // Checked before the member is looked up, so an unknown device asking for a name in use gets
    // "em_uso", not "sem_musico".
    if (nome_em_uso(e, device_id, nome)) return falha("em_uso");
    auto i = e.membros.find(device_id);
    if (i == e.membros.end()) return falha("sem_musico");
    i->second.name = nome;
    // From here on renomear_membro keeps this name against whatever the phone sends.
    i->second.nome_do_operador = true;
    resumo = resumo_da_vaga(i->second, relogio().agora());
    enviar_ao_dispositivo(e, device_id, host::Renomeado{nome});
  }
  plataforma::emitir("iem_slot_updated", resumo);
  return Json(nullptr);
}

// Works on state the caller has already locked, and leaves telling the page to the caller.
std::optional<MembroDaSessao> renomear_membro(EstadoDoHostIem& e, const std::string& dispositivo, const std::string& nome) {
  auto i = e.membros.find(dispositivo);
  if (i == e.membros.end()) return std::nullopt;
  auto& m = i->second;
  const bool tomado = nome_em_uso(e, dispositivo, nome);
  // Comes before the test for a taken name, so the phone is corrected in both cases. If the
  // operator chose "Ana" and the phone sends "Bia", the phone is told "Ana"; the member comes back
  // unchanged if "Bia" is free, and nothing comes back if it is in use.
  if (m.nome_do_operador && nome != m.name) enviar_ao_dispositivo(e, dispositivo, host::Renomeado{m.name});
  if (tomado) return std::nullopt;
  if (!m.nome_do_operador) m.name = nome;
  return m;
}

// ---- headphone outputs and pause ----

Resultado<Json> iem_set_fones(std::vector<FoneInfo> fones) {
  auto t = estado_do_host().travar();
  if (!t) return falha(TEXTO_TRAVA_DO_HOST);
  auto& e = **t;
  e.fones = std::move(fones);
  for (const auto& [id, m] : e.membros) {
    // Only members still choosing get the new list; one with a request pending has already picked.
    // The list is built separately for each device.
    if (m.status != StatusDoMembro::waiting || m.requested_aux) continue;
    if (auto c = e.caixas_de_saida.find(id); c != e.caixas_de_saida.end())
      c->second.caixa->enfileirar(host::FoneOptions{coletar_fones(e, e.fones, id)});
  }
  return Json(nullptr);
}

Resultado<Json> iem_offer_fones(std::string device_id) {
  auto t = estado_do_host().travar();
  if (!t) return falha(TEXTO_TRAVA_DO_HOST);
  auto& e = **t;
  // Dropping the earlier request puts a waiting member back among those choosing, so later changes
  // to the outputs reach it again through iem_set_fones.
  if (auto i = e.membros.find(device_id); i != e.membros.end()) i->second.requested_aux.reset();
  enviar_ao_dispositivo(e, device_id, host::FoneOptions{coletar_fones(e, e.fones, device_id)});
  return Json(nullptr);
}

Resultado<Json> iem_set_paused(bool paused) {
  auto t = estado_do_host().travar();
  if (!t) return falha(TEXTO_TRAVA_DO_HOST);
  (*t)->pausada = paused;
  // Queued under the same lock that stored the flag, so two quick commands reach the outboxes in
  // the order in which they were stored.
  enviar_a_todos(coletar_todas_as_saidas(**t), host::Paused{paused});
  return Json(nullptr);
}

Json iem_session_info() {
  auto t = estado_do_host().travar();
  // Null stands both for no active session and for a lock that could not be taken.
  if (!t || !(*t)->ativa) return nullptr;
  return montar_info_da_sessao({(*t)->codigo, (*t)->ip_do_host, PORTA_IEM});
}

Resultado<Json> iem_set_mesa_anunciada(std::string mixer_name, std::optional<std::string> mesa_id) {
  auto t = estado_do_host().travar();
  if (!t) return falha(TEXTO_TRAVA_DO_HOST);
  const auto nome = utf8::primeiros_caracteres(utf8::aparar(utf8::decodificar_com_perdas(mixer_name)), 64);
  // An empty name is not an error: the mixer announced before stays as it was.
  if (nome.empty()) return Json(nullptr);
  std::optional<std::string> id;
  // A blank id counts as none.
  if (mesa_id && !utf8::aparar(*mesa_id).empty()) id = std::move(mesa_id);
  (*t)->nome_da_mesa = nome;
  (*t)->mesa_anunciada = std::pair(nome, std::move(id));
  return Json(nullptr);
}

// ---- scenes ----

Resultado<Json> iem_apply_scene(contrato::ListaLimitada<AuxMixSeed, MAIS_SEMENTES_POR_CENA> cena) {
  // The page's list is bounded before the host lock is taken, and before its seeds are built on
  // the page's thread: there are 256 auxes, and a longer list would only hold the lock (and that
  // thread) repeating them.
  if (cena.demais) return falha(TEXTO_CENA_GRANDE_DEMAIS);
  const std::vector<AuxMixSeed>& seeds = cena.itens;
  // Effect returns past the 33rd or channels past 65500 would land on the numbers of the digi
  // source and the master: such a scene is refused whole, before anything changes.
  for (const auto& s : seeds)
    if (auto erro = ler_texto_de_mix(std::max(s.sends.size(), s.pans.size()), s.fx.size())) return falha(*erro);
  // The approvals are built under the lock and sent after it is released.
  std::vector<std::pair<Remetente, host::SessionApproved>> envios;
  {
    auto t = estado_do_host().travar();
    if (!t) return falha(TEXTO_TRAVA_DO_HOST);
    auto& e = **t;
    // Without a session the scene is dropped and the command still succeeds.
    if (!e.ativa) return Json(nullptr);
    if (!seeds.empty()) {
      // Names, colours, links and the lists of sources belong to the whole session, so they are
      // taken from the first seed alone; the seeds after it add only their own aux's mix.
      const auto& s = seeds.front();
      e.nomes_dos_canais = s.channel_names;
      e.cores_dos_canais = s.channel_colors;
      e.vinculos = s.links;
      e.digi = s.digi;
      e.fx = s.fx;
    }
    for (const auto& s : seeds) {
      const auto a = s.aux_index;
      e.rotulos_dos_aux[a] = s.aux_label;
      e.aux_vinculado[a] = s.aux_linked;
      // The old mix goes first, so a channel or pan missing from the seed does not survive from
      // the previous scene. If one aux appears twice, the later seed wins.
      esquecer_mix_do_aux(e, a);
      // Lists count from 0 and channels from 1: for aux 2, `sends[0]` is stored under {2, 1}.
      for (std::size_t k = 0; k < s.sends.size(); ++k) e.envios_por_aux[{a, static_cast<std::uint16_t>(k + 1)}] = s.sends[k];
      for (std::size_t k = 0; k < s.pans.size(); ++k)
        if (s.pans[k]) e.pans_por_aux[{a, static_cast<std::uint16_t>(k + 1)}] = *s.pans[k];
      e.envios_por_aux[{a, CANAL_MASTER}] = s.master;
      if (s.digi) {
        e.envios_por_aux[{a, CANAL_DIGI}] = s.digi->value;
        if (s.digi->pan) e.pans_por_aux[{a, CANAL_DIGI}] = *s.digi->pan;
      }
      for (std::size_t k = 0; k < s.fx.size(); ++k)
        e.envios_por_aux[{a, static_cast<std::uint16_t>(PRIMEIRO_FX + k)}] = s.fx[k].value;
    }
    // Runs after every seed is stored, and covers connected members whose aux is not in the scene
    // as well, because the session-wide names and links may have changed for them too.
    for (const auto& [id, m] : e.membros) {
      if (m.status != StatusDoMembro::connected || !m.aux_index) continue;
      auto c = e.caixas_de_saida.find(id);
      if (c == e.caixas_de_saida.end()) continue;
      envios.emplace_back(c->second.caixa, montar_aprovacao(e, *m.aux_index, m.ownership_token.value_or("")));
    }
  }
  for (auto& [caixa, aprovado] : envios) {
    // Copied out before the message is moved into the outbox, because the folders that follow the
    // approval need it.
    const auto a = aprovado.aux_index;
    caixa->enfileirar(std::move(aprovado));
    reenviar_pastas_do_aux(caixa, a);
  }
  return Json(nullptr);
}

Resultado<Json> iem_get_aux_scene_state(std::uint8_t a) {
  auto t = estado_do_host().travar();
  if (!t) return falha(TEXTO_TRAVA_DO_HOST);
  const auto& e = **t;
  auto [envios, master] = niveis_do_aux(e, a);
  // Null tells the page that no level is stored, which is different from a level of zero.
  auto nivel = [&](std::uint16_t c) -> Json {
    auto i = e.envios_por_aux.find({a, c});
    return i == e.envios_por_aux.end() ? Json(nullptr) : Json(i->second);
  };
  // Counts the master and the input channels only; the digi source and the effects do not affect
  // the status. With 32 channels, 33 stored levels give "valid", none gives "unavailable" and 12
  // give "partial".
  std::size_t guardados = e.envios_por_aux.contains({a, CANAL_MASTER}) ? 1 : 0;
  // The counter is wider than a channel number so that it can step past the last channel even if
  // that were 65535; a 16-bit one would wrap to 0 and never finish.
  for (std::uint32_t c = 1; c <= e.canais; ++c) guardados += e.envios_por_aux.contains({a, static_cast<std::uint16_t>(c)});
  Json o = Json::object();
  o["sends"] = envios;
  o["master"] = master;
  Json pans = Json::array();
  for (const auto& p : coletar_pans_dos_canais(e, a, 1, e.canais)) pans.push_back(p ? Json(*p) : Json(nullptr));
  o["pans"] = std::move(pans);
  o["digi"] = nivel(CANAL_DIGI);
  auto dp = e.pans_por_aux.find({a, CANAL_DIGI});
  o["digi_pan"] = dp == e.pans_por_aux.end() ? Json(nullptr) : Json(dp->second);
  o["fx"] = coletar_envios_dos_fx(e, a, 0, e.fx.size());
  o["status"] = guardados == 0 ? "unavailable" : guardados == std::size_t{e.canais} + 1 ? "valid" : "partial";
  auto p = e.pastas_por_aux.find(a);
  o["folders"] = p == e.pastas_por_aux.end() ? Json(nullptr) : p->second.second;
  return o;
}

}  // namespace qz::iem
