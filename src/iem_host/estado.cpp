/*
 * Keeps the host's shared session state: who holds which aux, each aux's mix, and the outbox
 * through which each phone is reached. One process-wide instance sits behind a lock; apart from
 * the folder resend at the end, functions that work on it receive the state by reference and do
 * not lock it, so the caller holds the lock for the whole call. Changes go into ordered tables
 * keyed by device or by aux and channel, and the collecting functions read those tables into
 * messages, summaries and lists of outboxes. Outboxes have their own mutex and are shared handles,
 * so messages can be queued from outside the connection's thread.
 */
#include "iem_host/estado.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <limits>

#include "qz-comum/aleatorio.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/ipv4.hpp"
#include "qz-comum/utf8.hpp"
#include "rede/redes_locais.hpp"

namespace qz::iem {

std::string_view texto_do_status(StatusDoMembro s) {
  switch (s) {
    case StatusDoMembro::waiting: return "waiting";
    case StatusDoMembro::connected: return "connected";
    case StatusDoMembro::disconnected: return "disconnected";
  }
  // Reached only by a value outside the enumerators; it keeps the return defined.
  return "waiting";
}

// ---- outboxes ----

bool CaixaDeSaida::enfileirar(HostMsg m) {
  // A closed or full box refuses the message. Overflow also leaves a mark that nothing here
  // clears, so the loss stays visible after the queue is drained. The wake-up callback runs with
  // the mutex held, so a slow one delays every other sender to this phone.
  std::lock_guard g(m_);
  if (fechada_) return false;
  if (fila_.size() >= limite_) {
    transbordou_ = true;
    return false;
  }
  fila_.push_back(std::move(m));
  if (acordar_) acordar_();
  return true;
}

// The whole queue is swapped out under the lock, in order of arrival; messages queued afterwards
// start a new queue and wait for the next drain.
std::deque<HostMsg> CaixaDeSaida::tirar_tudo() {
  std::lock_guard g(m_);
  return std::exchange(fila_, {});
}

// Pending messages are dropped, and later ones are refused. Callbacks run only under this mutex,
// so once this returns no earlier wake-up is still running, and whatever the callback captured has
// been released.
void CaixaDeSaida::fechar() {
  std::lock_guard g(m_);
  fechada_ = true;
  fila_.clear();
  acordar_ = nullptr;
}

bool CaixaDeSaida::transbordou() const {
  std::lock_guard g(m_);
  return transbordou_;
}

// Unlike closing, this leaves the queue intact: a message queued just before can still be drained
// by the woken connection.
void CaixaDeSaida::dispensar() {
  std::lock_guard g(m_);
  dispensada_ = true;
  if (acordar_) acordar_();
}

bool CaixaDeSaida::dispensada() const {
  std::lock_guard g(m_);
  return dispensada_;
}

// Messages queued before the callback is set do not trigger it, so they wait for the next wake-up
// or drain.
void CaixaDeSaida::ao_enfileirar(std::function<void()> f) {
  std::lock_guard g(m_);
  acordar_ = std::move(f);
}

// A refusal by one full or closed box is ignored and does not keep the message from the others.
void enviar_a_todos(const std::vector<Remetente>& caixas, const HostMsg& m) {
  for (const auto& c : caixas) c->enfileirar(m);
}

// ---- process-wide values ----

TravaEnvenenavel<EstadoDoHostIem>& estado_do_host() {
  // Built on first use, and the language guarantees that only one thread builds it.
  static TravaEnvenenavel<EstadoDoHostIem> e;
  return e;
}

// ---- who holds a member ----

const CaixaDoTelefone* caixa_do_dono(const EstadoDoHostIem& e, const std::string& dispositivo, std::uint64_t conexao) {
  // The connection id is compared as well as the device: when a phone reconnects and its new
  // connection takes the entry, the old connection gets null here and cannot act for the member.
  // The pointer lasts only as long as the table entry, so use it under the lock.
  auto c = e.caixas_de_saida.find(dispositivo);
  if (c == e.caixas_de_saida.end() || c->second.id_da_conexao != conexao) return nullptr;
  return &c->second;
}

// Either trace of an approval is enough, so a member with a token but no approved aux still counts
// as approved.
bool nunca_aprovado(const MembroDaSessao& m) { return !m.ownership_token && !m.approved_aux; }

// Walks the outboxes, since the address is kept there, and counts those whose member is still
// waiting. The connection in `exceto` is left out so that it does not count against itself.
std::size_t contar_em_espera_do_endereco(const EstadoDoHostIem& e, std::string_view endereco, std::uint64_t exceto) {
  std::size_t n = 0;
  for (const auto& [id, c] : e.caixas_de_saida) {
    if (c.id_da_conexao == exceto || c.endereco != endereco) continue;
    auto m = e.membros.find(id);
    n += m != e.membros.end() && m->second.status == StatusDoMembro::waiting;
  }
  return n;
}

// Finds the waiting entry that may be given up for a newcomer whose address has mark `nivel`, or
// nothing when all must stay. It only names the entry; removing it is up to the caller.
std::optional<std::string> lugar_de_espera_a_ceder(const EstadoDoHostIem& e, std::uint32_t nivel,
                                                   Relogio::Instante agora) {
  auto esperando = [&](const std::string& id) {
    auto m = e.membros.find(id);
    return m != e.membros.end() && m->second.status == StatusDoMembro::waiting ? &m->second : nullptr;
  };
  // The keys are views into the addresses held by the outbox table, which must not change during
  // this call. Every waiting entry counts here, even one that cannot be chosen below.
  std::map<std::string_view, std::size_t> por_endereco;
  for (const auto& [id, c] : e.caixas_de_saida)
    if (!c.endereco.empty() && esperando(id)) ++por_endereco[c.endereco];
  // Worse first: an address holding more than one place, a higher mark, the longer wait.
  using Posto = std::tuple<bool, std::uint32_t, Relogio::Duracao>;
  std::optional<Posto> pior;
  const std::string* escolhido = nullptr;
  for (const auto& [id, c] : e.caixas_de_saida) {
    const auto* m = esperando(id);
    // Entries that were once approved, have no address or were already dismissed cannot be chosen;
    // skipping the dismissed ones keeps a second call from picking a place that is already being
    // vacated.
    if (!m || !nunca_aprovado(*m) || c.endereco.empty() || c.caixa->dispensada()) continue;
    // Tuples compare left to right, so a shared address outweighs any mark, and a mark outweighs
    // any wait: {true, 0, 1 s} is worse than {false, 5, 1 h}.
    const Posto p{por_endereco[c.endereco] >= 2, e.novos_por_endereco.nivel(c.endereco, agora), agora - m->criado_em};
    if (!pior || p > *pior) {
      pior = p;
      escolhido = &id;
    }
  }
  if (!pior) return std::nullopt;
  const auto& [varios, dele, esperou] = *pior;
  // With `nivel` 1, a lone entry marked 2 yields at once, one marked 1 yields only after the
  // guaranteed wait, and one marked 0 stays however long it has waited.
  if (varios || dele > nivel || (dele == nivel && esperou >= PRAZO_GARANTIDO_NA_ESPERA)) return *escolhido;
  return std::nullopt;
}

namespace {

// The claims' keys of a device, in table order.
template <class F>
void para_cada_reivindicacao(const EstadoDoHostIem& e, const std::string& dispositivo, std::string_view separador,
                             F f) {
  // The table is sorted, so keys sharing the prefix are adjacent and the walk can stop at the
  // first that lacks it. Only digits may follow: for device "ab" and separator "#", "ab#12" is
  // visited and "ab#x", which may be a device's own id, is skipped.
  const std::string prefixo = dispositivo + std::string(separador);
  for (auto i = e.membros.lower_bound(prefixo); i != e.membros.end() && i->first.starts_with(prefixo); ++i) {
    const std::string_view numero = std::string_view(i->first).substr(prefixo.size());
    if (!numero.empty() && std::all_of(numero.begin(), numero.end(), [](char c) { return c >= '0' && c <= '9'; }))
      f(i->first, i->second);
  }
}

}  // namespace

// Finds the claim whose token matches, which lets a phone approved under a claim's key be found
// again by its plain device id. Without a token nothing matches; with several matches the first in
// table order wins.
std::optional<std::string> reivindicacao_aprovada(const EstadoDoHostIem& e, const std::string& dispositivo,
                                                  const std::optional<std::string>& token, std::string_view separador) {
  std::optional<std::string> achada;
  if (!token) return achada;
  para_cada_reivindicacao(e, dispositivo, separador, [&](const std::string& k, const MembroDaSessao& m) {
    if (!achada && m.ownership_token && iguais_em_tempo_constante(*m.ownership_token, *token)) achada = k;
  });
  return achada;
}

// The keys are copied, so the caller may erase those members while going through the result.
std::vector<std::string> reivindicacoes_em_espera(const EstadoDoHostIem& e, const std::string& dispositivo,
                                                  std::string_view separador) {
  std::vector<std::string> r;
  para_cada_reivindicacao(e, dispositivo, separador, [&](const std::string& k, const MembroDaSessao& m) {
    if (nunca_aprovado(m)) r.push_back(k);
  });
  return r;
}

// The outbox entry and the aux's mix stay. Pass an id that does not live inside the member being
// erased, because it is read again after the first erase.
void esquecer_membro(EstadoDoHostIem& e, const std::string& dispositivo) {
  e.membros.erase(dispositivo);
  e.aux_da_sessao.erase(dispositivo);
  e.ofertas_diretas.erase(dispositivo);
}

bool aux_tem_pan(const EstadoDoHostIem& e, std::uint8_t aux) {
  // Keys sort by aux and then channel, so the first key at or after {aux, 0} belongs to this aux
  // if it has any pan at all.
  auto i = e.pans_por_aux.lower_bound({aux, 0});
  return i != e.pans_por_aux.end() && i->first.first == aux;
}

std::atomic<bool>& escuta_ativa() {
  static std::atomic<bool> a{false};
  return a;
}

std::uint64_t proximo_do_contador() {
  static std::atomic<std::uint64_t> c{1};
  // Returns the value before the increment, so the first number handed out is 1.
  return c.fetch_add(1);
}

const std::string& id_da_instancia() {
  // Drawn once and kept for the life of the process: 8 bytes, written as 16 hex digits.
  static const std::string id = [] {
    std::array<std::uint8_t, 8> b{};
    try {
      aleatorio().preencher(b);
    } catch (...) {
      // Without a random source the process id fills both halves: pid 0x1234 gives the bytes 34 12
      // 00 00 twice.
      const auto pid = static_cast<std::uint32_t>(::getpid());
      for (int i = 0; i < 4; ++i) b[i] = b[i + 4] = static_cast<std::uint8_t>(pid >> (8 * i));
    }
    return para_hex(b);
  }();
  return id;
}

// ---- session values ----

std::string link_de_entrada(std::string_view host, std::string_view codigo) {
  // Only the code is percent-encoded; the host is appended as it is and must already be fit for a
  // URL, as a dotted IPv4 address is.
  std::string r = "qzcontrol://join?host=";
  r += host;
  r += "&code=";
  r += codificar_por_cento(codigo);
  return r;
}

Json montar_info_da_sessao(const InfoDaSessao& info) {
  Json o = Json::object();
  o["code"] = info.code;
  o["host_ip"] = info.host_ip;
  o["port"] = info.port;
  o["qr_url"] = link_de_entrada(info.host_ip, info.code);
  return o;
}

void sortear_ou_contar(std::span<std::uint8_t> b) {
  try {
    aleatorio().preencher(b);
  } catch (...) {
    // The counter goes in lowest byte first and the rest is zero, so a 4-byte buffer gets its low
    // 32 bits: 5 becomes 5, 0, 0, 0. Values differ from call to call but can be predicted.
    const auto n = proximo_do_contador();
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = i < 8 ? static_cast<std::uint8_t>(n >> (8 * i)) : 0;
  }
}

std::string gerar_codigo_da_sessao() {
  static constexpr std::string_view SIMBOLOS = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
  std::array<std::uint8_t, 4> b{};
  sortear_ou_contar(b);
  std::string r = "IEM-";
  // The low five bits select a symbol, and since 256 is a multiple of 32 each one is equally
  // likely. Byte 42 gives index 10, the letter C.
  for (auto x : b) r += SIMBOLOS[x & 31];
  return r;
}

std::optional<std::string> gerar_token_de_posse() {
  std::array<std::uint8_t, 16> b{};
  try {
    aleatorio().preencher(b);
  } catch (...) {
    // The token proves who owns a member, so there is no fallback to the predictable counter; the
    // caller must handle getting none.
    return std::nullopt;
  }
  return para_hex(b);
}

bool iguais_em_tempo_constante(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  // Differences are accumulated instead of returning at the first one, so the time taken does not
  // tell how many leading characters matched. Only a difference in length ends early.
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// Picks the address phones should use: first one on the console's subnet, then the first private
// one, then the first of any other kind. Loopback and link-local addresses are never chosen.
std::optional<std::string> escolher_ip_da_lan(const std::optional<std::string>& mesa_ip,
                                              const std::vector<EnderecoDaInterface>& interfaces) {
  const std::optional<std::uint32_t> mesa = mesa_ip ? ler_ipv4(*mesa_ip) : std::nullopt;
  std::optional<std::uint32_t> particular, primeiro;
  for (const auto& i : interfaces) {
    if (ipv4_loopback(i.endereco) || ipv4_link_local(i.endereco)) continue;
    if (mesa && i.mascara != 0 && ((i.endereco ^ *mesa) & i.mascara) == 0) return texto_do_ipv4(i.endereco);
    if (ipv4_privado(i.endereco) && !particular) particular = i.endereco;
    if (!primeiro) primeiro = i.endereco;
  }
  if (particular) return texto_do_ipv4(*particular);
  if (primeiro) return texto_do_ipv4(*primeiro);
  return std::nullopt;
}

std::optional<std::string> escolher_ip_da_lan(const std::optional<std::string>& mesa_ip) {
  auto lista = rede::enderecos_dos_adaptadores();
  if (!lista) return std::nullopt;
  std::vector<EnderecoDaInterface> i;
  for (const auto& a : *lista) i.push_back({a.endereco, a.mascara});
  return escolher_ip_da_lan(mesa_ip, i);
}

// Empties the session but leaves the channel count alone. Outboxes are dropped from the table
// without being closed, so a connection that holds its own box keeps it but no longer owns any
// member.
void reiniciar_sessao(EstadoDoHostIem& e, const std::optional<std::string>& mesa_id) {
  e.membros.clear();
  e.aux_da_sessao.clear();
  e.ofertas_diretas.clear();
  e.mesa_anunciada.reset();
  e.mesa_id.reset();
  // A blank id counts as none; any other is stored as given, untrimmed.
  if (mesa_id && !utf8::aparar(*mesa_id).empty()) e.mesa_id = *mesa_id;
  e.gerentes.clear();
  e.estado_do_gerente = nullptr;
  e.caixas_de_saida.clear();
  e.envios_pendentes.clear();
  e.pans_pendentes.clear();
  e.envios_por_aux.clear();
  e.pans_por_aux.clear();
  e.pastas_por_aux.clear();
  e.pastas_desligadas_por_aux.clear();
  e.rotulos_dos_aux.clear();
  e.aux_vinculado.clear();
  e.nomes_dos_canais.clear();
  e.cores_dos_canais.clear();
  e.vinculos.clear();
  e.fx.clear();
  e.digi.reset();
  e.novos_por_endereco = {};
}

void carregar_membros_conhecidos(EstadoDoHostIem& e, const std::vector<ResumeSlot>& lembrados, std::uint8_t auxes) {
  const auto agora = relogio().agora();
  const auto hora = std::chrono::seconds(3600);
  // Remembered members are dated one hour back so that they do not look recently seen. A clock
  // less than an hour from its epoch uses the present instead, to avoid an instant before the
  // epoch.
  const auto visto = agora.time_since_epoch() >= hora ? agora - hora : agora;
  for (const auto& s : lembrados) {
    // An aux index must be below the count: with 12 auxes, 0 to 11 are accepted and a slot
    // approved for 12 is skipped.
    if (!(s.kind == "member" || s.assumido) || !s.approved_aux || *s.approved_aux >= auxes) continue;
    MembroDaSessao m;
    m.device_id = s.device_id;
    m.name = s.name;
    m.ownership_token = s.ownership_token;
    m.visto_em = visto;
    m.approved_aux = s.approved_aux;
    m.membro = s.kind == "member";
    m.left = s.left;
    m.status = StatusDoMembro::disconnected;
    // Replaces whatever the id already had, a connected member included, so this belongs before
    // phones join; among repeated slots the last one wins.
    e.membros.insert_or_assign(s.device_id, std::move(m));
  }
}

void aplicar_semente_na_retomada(EstadoDoHostIem& e, const AuxMixSeed& s) {
  const std::uint8_t a = s.aux_index;
  e.rotulos_dos_aux[a] = s.aux_label;
  e.aux_vinculado[a] = s.aux_linked;
  // Empty lists mean the seed does not know, so names, colors, links and effects already in the
  // state survive.
  if (!s.channel_names.empty()) e.nomes_dos_canais = s.channel_names;
  if (!s.channel_colors.empty()) e.cores_dos_canais = s.channel_colors;
  if (!s.links.empty()) e.vinculos = s.links;
  if (s.digi) e.digi = s.digi;
  if (!s.fx.empty()) e.fx = s.fx;
  auto envio = [&](std::uint16_t canal, std::uint16_t v) {
    e.envios_por_aux[{a, canal}] = v;
    // The mix table always takes the value, so phones see it; it is queued for the console only
    // when the seed asks for that.
    if (s.push_to_mesa) e.envios_pendentes[{a, canal}] = v;
  };
  auto pan = [&](std::uint16_t canal, std::uint16_t v) {
    e.pans_por_aux[{a, canal}] = v;
    if (s.push_to_mesa) e.pans_pendentes[{a, canal}] = v;
  };
  // Position 0 is channel 1. The bound keeps a long list from running into the numbers reserved
  // for effect returns and the master.
  for (std::size_t i = 0; i < s.sends.size() && i < MAIOR_CANAL; ++i) envio(static_cast<std::uint16_t>(i + 1), s.sends[i]);
  for (std::size_t i = 0; i < s.pans.size() && i < MAIOR_CANAL; ++i)
    if (s.pans[i]) pan(static_cast<std::uint16_t>(i + 1), *s.pans[i]);
  envio(CANAL_MASTER, s.master);
  if (s.digi) {
    envio(CANAL_DIGI, s.digi->value);
    if (s.digi->pan) pan(CANAL_DIGI, *s.digi->pan);
  }
  for (std::size_t k = 0; k < s.fx.size() && k < MAXIMO_DE_FX; ++k)
    envio(static_cast<std::uint16_t>(PRIMEIRO_FX + k), s.fx[k].value);
}

// ---- views ----

std::vector<std::uint16_t> coletar_envios_dos_canais(const EstadoDoHostIem& e, std::uint8_t aux, std::uint16_t de,
                                                     std::uint16_t ate) {
  std::vector<std::uint16_t> r;
  // The counter is wider than the channel type: with `ate` at 65535 a 16-bit one would wrap to 0
  // and never finish. Both ends are included, and a channel without a send reads 0.
  for (std::uint32_t c = de; c <= ate; ++c) {
    auto i = e.envios_por_aux.find({aux, static_cast<std::uint16_t>(c)});
    r.push_back(i == e.envios_por_aux.end() ? 0 : i->second);
  }
  return r;
}

std::vector<std::uint16_t> coletar_envios_dos_fx(const EstadoDoHostIem& e, std::uint8_t aux, std::size_t de,
                                                 std::size_t ate) {
  std::vector<std::uint16_t> r;
  // Here the end is excluded, unlike the channel ranges, and the result is shorter than asked when
  // the range passes the last effect.
  for (std::size_t j = de; j < ate && j < MAXIMO_DE_FX; ++j) {
    auto i = e.envios_por_aux.find({aux, static_cast<std::uint16_t>(PRIMEIRO_FX + j)});
    r.push_back(i == e.envios_por_aux.end() ? 0 : i->second);
  }
  return r;
}

std::vector<std::optional<std::uint16_t>> coletar_pans_dos_canais(const EstadoDoHostIem& e, std::uint8_t aux,
                                                                  std::uint16_t de, std::uint16_t ate) {
  std::vector<std::optional<std::uint16_t>> r;
  for (std::uint32_t c = de; c <= ate; ++c) {
    auto i = e.pans_por_aux.find({aux, static_cast<std::uint16_t>(c)});
    // A missing pan stays empty instead of becoming 0, which is a valid pan value.
    r.push_back(i == e.pans_por_aux.end() ? std::nullopt : std::optional(i->second));
  }
  return r;
}

std::vector<SourceInfo> coletar_fx_do_aux(const EstadoDoHostIem& e, std::uint8_t aux,
                                          const std::vector<SourceInfo>& fontes, std::size_t primeiro) {
  std::vector<SourceInfo> r;
  // `fontes` may be a slice starting at effect `primeiro`: with 4, its entry 1 is read from
  // channel PRIMEIRO_FX + 5. Name and color come from the source; the level is this aux's own, or
  // the source's when the aux has none.
  for (std::size_t j = 0; j < fontes.size() && primeiro + j < MAXIMO_DE_FX; ++j) {
    SourceInfo s{fontes[j].name, fontes[j].color, fontes[j].value, std::nullopt};
    auto i = e.envios_por_aux.find({aux, static_cast<std::uint16_t>(PRIMEIRO_FX + primeiro + j)});
    if (i != e.envios_por_aux.end()) s.value = i->second;
    r.push_back(std::move(s));
  }
  return r;
}

std::vector<OpcaoDeFone> coletar_fones(const EstadoDoHostIem& e, const std::vector<FoneInfo>& oferta,
                                       std::string_view quem_pede) {
  std::vector<OpcaoDeFone> r;
  for (const auto& f : oferta) {
    OpcaoDeFone o{f.aux_index, f.label, f.name, f.color, std::nullopt};
    for (const auto& [id, m] : e.membros) {
      if (id == quem_pede) continue;
      // A held aux counts only while its phone is connected, whereas a requested one counts in any
      // status. An absent member's approved aux therefore still shows as free.
      const bool segura = m.status == StatusDoMembro::connected && m.aux_index == f.aux_index;
      if (segura || m.requested_aux == f.aux_index) {
        o.taken_by = m.name.empty() ? std::string("Outro músico") : m.name;
        break;
      }
    }
    r.push_back(std::move(o));
  }
  return r;
}

std::vector<Remetente> coletar_telefones_do_aux(const EstadoDoHostIem& e, std::uint8_t aux,
                                                const std::optional<std::string>& deixar_de_fora) {
  std::vector<Remetente> r;
  for (const auto& [id, m] : e.membros) {
    if (m.status != StatusDoMembro::connected || m.aux_index != aux || (deixar_de_fora && id == *deixar_de_fora))
      continue;
    // The shared handle keeps the outbox alive, so the caller can send after releasing the state
    // lock.
    if (auto c = e.caixas_de_saida.find(id); c != e.caixas_de_saida.end()) r.push_back(c->second.caixa);
  }
  return r;
}

std::vector<Remetente> coletar_outros_telefones_do_aux(const EstadoDoHostIem& e, std::uint8_t aux,
                                                       const std::string& deixar_de_fora) {
  return coletar_telefones_do_aux(e, aux, deixar_de_fora);
}

std::vector<Remetente> coletar_telefones_conectados(const EstadoDoHostIem& e) {
  std::vector<Remetente> r;
  for (const auto& [id, m] : e.membros) {
    if (m.status != StatusDoMembro::connected) continue;
    if (auto c = e.caixas_de_saida.find(id); c != e.caixas_de_saida.end()) r.push_back(c->second.caixa);
  }
  return r;
}

std::vector<Remetente> coletar_todas_as_saidas(const EstadoDoHostIem& e) {
  std::vector<Remetente> r;
  // Includes phones that are still waiting, unlike the connected-only list above.
  for (const auto& [id, c] : e.caixas_de_saida) r.push_back(c.caixa);
  return r;
}

std::size_t contar_membros_em_espera(const EstadoDoHostIem& e) {
  return static_cast<std::size_t>(std::count_if(e.membros.begin(), e.membros.end(), [](const auto& p) {
    return p.second.status == StatusDoMembro::waiting;
  }));
}

Json entrada_do_lote_em_json(const EntradaDoLote& e) {
  Json o = Json::object();
  o["aux_index"] = e.aux;
  o["channel"] = e.channel;
  o["value"] = e.value;
  if (e.gravado) o["gravado"] = true;
  return o;
}

std::vector<EntradaDoLote> coletar_pendentes(const TabelaDoMix& pendentes) {
  std::vector<EntradaDoLote> r;
  // The table key is {aux, channel}, while the entry takes channel, value and then aux, hence the
  // swapped order.
  for (const auto& [k, v] : pendentes) r.push_back({k.second, v, k.first, false});
  return r;
}

std::vector<ChaveDeRota> coletar_chaves_de_rota(const std::vector<EntradaDoLote>& envios,
                                                const std::vector<EntradaDoLote>& pans) {
  std::vector<ChaveDeRota> r;
  // The last field separates sends from pans, so both on the same aux and channel remain distinct
  // keys.
  for (const auto& e : envios) r.push_back({e.channel, e.value, e.aux, false});
  for (const auto& e : pans) r.push_back({e.channel, e.value, e.aux, true});
  return r;
}

std::vector<std::string> coletar_dcas(const std::vector<std::uint32_t>& dcas) {
  std::vector<std::string> r;
  for (auto d : dcas) r.push_back(std::to_string(d));
  return r;
}

std::pair<std::vector<std::uint16_t>, std::uint16_t> niveis_do_aux(const EstadoDoHostIem& e, std::uint8_t aux) {
  auto envios = e.canais ? coletar_envios_dos_canais(e, aux, 1, e.canais) : std::vector<std::uint16_t>{};
  auto m = e.envios_por_aux.find({aux, CANAL_MASTER});
  // A master never written reads 90, while an unwritten channel send reads 0.
  return {std::move(envios), m == e.envios_por_aux.end() ? std::uint16_t{90} : m->second};
}

namespace {
Json opcional_u8(const std::optional<std::uint8_t>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

// Caps a value before it is echoed: a pan of 250 becomes 200, a send of 1500 becomes 1300 and a
// master of 130 becomes 100.
std::uint16_t valor_no_eco(bool envio, std::uint16_t canal, std::uint16_t valor) {
  if (!envio) return std::min<std::uint16_t>(valor, 200);
  return std::min<std::uint16_t>(valor, canal == CANAL_MASTER ? 100 : 1300);
}

void esquecer_mix_do_aux(EstadoDoHostIem& e, std::uint8_t aux) {
  // Covers every channel number of this aux, effects and master included, in both tables. Writes
  // already pending for the console are not removed.
  for (auto* t : {&e.envios_por_aux, &e.pans_por_aux})
    t->erase(t->lower_bound({aux, 0}), t->upper_bound({aux, std::numeric_limits<std::uint16_t>::max()}));
}

// The returned text is the refusal, and nothing means both counts fit. Numbers 65501 to 65533 hold
// 33 effects, so a 34th would leave that range.
std::optional<std::string> ler_texto_de_mix(std::size_t canais, std::size_t fx) {
  if (fx > MAXIMO_DE_FX) return "Mais de 33 retornos de efeito: os canais 65501 a 65533 não comportam";
  if (canais > MAIOR_CANAL) return "Mais de 65500 canais: os números acima são dos retornos e do master";
  return std::nullopt;
}

host::SessionApproved montar_aprovacao(const EstadoDoHostIem& e, std::uint8_t a, std::string token) {
  host::SessionApproved r;
  r.aux_index = a;
  if (auto i = e.rotulos_dos_aux.find(a); i != e.rotulos_dos_aux.end()) r.aux_label = i->second;
  r.channel_names = e.nomes_dos_canais;
  r.channel_colors = e.cores_dos_canais;
  std::tie(r.sends, r.master) = niveis_do_aux(e, a);
  if (auto v = e.aux_vinculado.find(a); v != e.aux_vinculado.end()) r.aux_linked = v->second;
  if (e.canais) r.pans = coletar_pans_dos_canais(e, a, 1, e.canais);
  r.links = e.vinculos;
  if (e.digi) {
    // Works on a copy so that one aux's level and pan do not leak into the shared source. A
    // missing level falls back to the shared one, but a missing pan is sent as none.
    SourceInfo d = *e.digi;
    if (auto v = e.envios_por_aux.find({a, CANAL_DIGI}); v != e.envios_por_aux.end()) d.value = v->second;
    auto p = e.pans_por_aux.find({a, CANAL_DIGI});
    d.pan = p == e.pans_por_aux.end() ? std::nullopt : std::optional(p->second);
    r.digi = std::move(d);
  }
  r.fx = coletar_fx_do_aux(e, a, e.fx, 0);
  r.ownership_token = std::move(token);
  return r;
}

bool nome_em_uso(const EstadoDoHostIem& e, const std::string& dispositivo, std::string_view nome) {
  // Only ASCII letters are folded, so "ANA" equals "ana" but "JOÃO" and "joão" count as different
  // names.
  auto minuscula = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& [id, m] : e.membros) {
    if (id == dispositivo || m.name.size() != nome.size()) continue;
    // An absent member keeps its name reserved only if it has an approved aux. The size check
    // above also keeps the comparison within both strings.
    if (m.status == StatusDoMembro::disconnected && !m.approved_aux) continue;
    if (std::equal(nome.begin(), nome.end(), m.name.begin(), [&](char a, char b) { return minuscula(a) == minuscula(b); }))
      return true;
  }
  return false;
}

Json resumo_da_vaga(const MembroDaSessao& m, Relogio::Instante agora) {
  Json o = Json::object();
  o["device_id"] = m.device_id;
  o["name"] = m.name;
  o["aux_index"] = opcional_u8(m.aux_index);
  o["status"] = std::string(texto_do_status(m.status));
  o["kind"] = m.membro ? "member" : "guest";
  o["approved_aux"] = opcional_u8(m.approved_aux);
  o["left"] = m.left;
  // A last-seen time ahead of `agora` counts as zero; a negative span would turn into a huge
  // unsigned number.
  const auto passou = agora > m.visto_em ? agora - m.visto_em : Relogio::Duracao{};
  o["last_seen_ms_ago"] =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(passou).count());
  o["ownership_token"] = m.ownership_token ? Json(*m.ownership_token) : Json(nullptr);
  o["requested_aux"] = opcional_u8(m.requested_aux);
  o["locked"] = m.locked;
  o["device_label"] = m.device_label;
  o["formato"] = m.formato ? "novo" : "antigo";
  return o;
}

// Tells at most one phone that the aux is free: a member approved for it, not connected,
// preferably one with an outbox. Without an outbox nothing is sent, and the approval itself does
// not change.
void liberar_aux_ausente(EstadoDoHostIem& e, std::uint8_t aux) {
  const MembroDaSessao* escolhido = nullptr;
  auto caixa = [&](const std::string& id) -> const CaixaDoTelefone* {
    auto c = e.caixas_de_saida.find(id);
    return c != e.caixas_de_saida.end() ? &c->second : nullptr;
  };
  for (const auto& [id, m] : e.membros) {
    if (m.approved_aux != aux || m.status == StatusDoMembro::connected) continue;
    if (caixa(id)) {
      escolhido = &m;
      break;
    }
    if (!escolhido) escolhido = &m;
  }
  if (!escolhido) return;
  if (auto c = caixa(escolhido->device_id)) c->caixa->enfileirar(host::AuxFreed{aux});
}

namespace {
std::string juntar(const std::vector<std::string>& v) {
  std::string r;
  for (std::size_t i = 0; i < v.size(); ++i) r += (i ? "," : "") + v[i];
  return r;
}
}  // namespace

// Decides between two marks for the same aux and returns the one in force, with whether it
// changed. The later `em` wins; on a tie the operator beats another author, and the same author is
// settled by comparing the lists as text, so arrival order does not matter there. An identical
// mark is no change.
std::pair<PastasDesligadasDoAux, bool> marcar_pastas_desligadas(EstadoDoHostIem& e, std::uint8_t aux,
                                                                PastasDesligadasDoAux novo) {
  auto i = e.pastas_desligadas_por_aux.find(aux);
  bool troca = i == e.pastas_desligadas_por_aux.end();
  if (!troca) {
    const auto& velho = i->second;
    if (novo.em > velho.em) troca = true;
    else if (novo.em == velho.em && novo.por != velho.por && novo.por == "operador") troca = true;
    else if (novo.em == velho.em && novo.por == velho.por && juntar(coletar_dcas(novo.dcas)) > juntar(coletar_dcas(velho.dcas)))
      troca = true;
  }
  if (!troca) return {i->second, false};
  e.pastas_desligadas_por_aux.insert_or_assign(aux, novo);
  return {std::move(novo), true};
}

std::vector<std::uint32_t> normalizar_pastas(std::span<const std::int64_t> numeros) {
  std::vector<std::uint32_t> r;
  for (auto n : numeros)
    if (n >= 1 && n <= 64) r.push_back(static_cast<std::uint32_t>(n));
  std::sort(r.begin(), r.end());
  // Removes only adjacent repeats, so the sort must come first: {5, 70, 2, 5, 0} ends as {2, 5}.
  r.erase(std::unique(r.begin(), r.end()), r.end());
  return r;
}

PastasDesligadasDoAux pastas_desligadas_do_operador(EstadoDoHostIem& e, std::uint8_t aux,
                                                    std::vector<std::uint32_t> numeros, std::uint64_t em) {
  const std::vector<std::int64_t> largos(numeros.begin(), numeros.end());
  // The operator's mark can lose to a newer one; then no phone is notified and the caller gets the
  // mark that stands, not the one it asked for.
  auto [vigente, mudou] = marcar_pastas_desligadas(e, aux, {normalizar_pastas(largos), em, "operador"});
  if (mudou)
    enviar_a_todos(coletar_telefones_do_aux(e, aux, std::nullopt),
                   host::PastasDesligadas{aux, vigente.dcas, vigente.em, vigente.por});
  return vigente;
}

Json montar_evento_pastas(std::uint8_t aux, const PastasDesligadasDoAux& p) {
  Json o = Json::object();
  o["aux_index"] = aux;
  Json d = Json::array();
  for (auto x : p.dcas) d.push_back(x);
  o["dcas"] = std::move(d);
  o["em"] = p.em;
  o["por"] = p.por;
  return o;
}

// Locks the state itself, once for each lookup, and queues each message after releasing it. The
// folders go before the switched-off marks that refer to them; whatever is missing, or cannot be
// read because the lock fails, is skipped.
void reenviar_pastas_do_aux(const Remetente& caixa, std::uint8_t aux) {
  std::optional<HostMsg> pastas, desligadas;
  if (auto e = estado_do_host().travar()) {
    if (auto i = (*e)->pastas_por_aux.find(aux); i != (*e)->pastas_por_aux.end())
      pastas = host::Folders{aux, i->second.first, i->second.second};
  }
  if (pastas) caixa->enfileirar(std::move(*pastas));
  if (auto e = estado_do_host().travar()) {
    if (auto i = (*e)->pastas_desligadas_por_aux.find(aux); i != (*e)->pastas_desligadas_por_aux.end())
      desligadas = host::PastasDesligadas{aux, i->second.dcas, i->second.em, i->second.por};
  }
  if (desligadas) caixa->enfileirar(std::move(*desligadas));
}

}  // namespace qz::iem
