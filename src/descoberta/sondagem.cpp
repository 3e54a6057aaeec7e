/*
 * Finds consoles over UDP and gathers what they say of themselves. A probe starts in
 * iniciar_sondagem, sends hellos, fills its two maps through colher_respostas, and then
 * pedir_textos_direto asks the addresses that answered for their device text, leaving out those
 * podar_conhecidos still holds as known. The sweep adds TCP checks to this, while the
 * single-address probe goes straight to the text request. Texts also enter a process-wide memory
 * with its own lock, which discovery and the direct probe share. Socket handle and probe lock
 * belong to the Sondagem object and are given back when it ends.
 */
#include "descoberta/sondagem.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "descoberta/sondas_de_rede.hpp"
#include "mesas/fatos.hpp"
#include "mesas/quem.hpp"
#include "nucleo/quadro.hpp"
#include "qz-comum/quadro_de_ligacao.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/utf8.hpp"
#include "rede/socket_compartilhado.hpp"
#include "rede/sondas_tcp.hpp"

namespace qz::descoberta {

namespace {

using namespace std::chrono_literals;
using Instante = std::chrono::steady_clock::time_point;
using mesas::TextoDoAparelho;

// recvfrom cuts a longer datagram to this size, so the frame checks see only the part that was
// kept.
constexpr std::size_t TAMANHO_DA_RECEPCAO = 512;
constexpr auto PAUSA_DE_ERRO = 2ms;
constexpr auto IDADE_DO_CACHE_DIRETO = std::chrono::seconds(9);  // whole seconds, inclusive
constexpr std::size_t LOTE_DA_VARREDURA = 8;
constexpr auto PASSO_DA_VARREDURA = 80ms;
// Longer than the pace of the batches, so a check may still be pending when the next batch starts;
// the sweep waits for the last ones at its end.
constexpr std::uint32_t TEMPO_DO_TCP_DA_VARREDURA_MS = 170;

// Keyed by IPv4 address in host byte order. An entry without a text has a meaning of its own: the
// address was asked and no text of it is remembered.
struct CacheDireto {
  std::map<std::uint32_t, EntradaDireta> entradas;
};
TravaEnvenenavel<CacheDireto>& cache_direto() {
  static auto* c = new TravaEnvenenavel<CacheDireto>();  // outlives late probes
  return *c;
}

// The cast drops the fraction before comparing: an entry aged 9.999 s counts as 9 and is still
// recent, one aged 10 s is not.
bool recente(const EntradaDireta& e, Instante agora) {
  return std::chrono::duration_cast<std::chrono::seconds>(agora - e.quando) <= IDADE_DO_CACHE_DIRETO;
}

// A frame of the type with a length byte that fits and a good checksum.
bool quadro_valido(std::span<const std::uint8_t> d, std::uint8_t tipo) {
  // The frame check must stay first: it rejects a malformed datagram before d[2] is looked at.
  return ligacao::quadro_no_inicio(d) != 0 && d[2] == tipo;
}

// Only errors that say the socket itself is unusable. Others, such as an unreachable network,
// concern one destination and leave the probe's state alone.
bool quebrado(int erro) { return erro == EPIPE || erro == ENOTCONN || erro == EBADF; }

// Old values first for names and firmware, new first for the identity.
TextoDoAparelho juntar(const TextoDoAparelho& velho, const std::optional<TextoDoAparelho>& novo) {
  // With an old text holding a name but no chip uid, and a new one holding both, the result keeps
  // the old name and takes the new uid. Without a new text the old one comes back unchanged.
  TextoDoAparelho r = velho;
  if (!novo) return r;
  if (!r.nome_do_aparelho) r.nome_do_aparelho = novo->nome_do_aparelho;
  if (!r.versao_do_firmware) r.versao_do_firmware = novo->versao_do_firmware;
  if (!r.build_do_firmware) r.build_do_firmware = novo->build_do_firmware;
  if (novo->codigo_de_identidade) r.codigo_de_identidade = novo->codigo_de_identidade;
  if (novo->uid_do_chip) r.uid_do_chip = novo->uid_do_chip;
  return r;
}

// Takes the text out of the map, so that a later collection for the same address waits for a new
// answer instead of stopping at this one.
std::optional<TextoDoAparelho> tirar(std::map<std::uint32_t, TextoDoAparelho>& m, std::uint32_t ip) {
  auto it = m.find(ip);
  if (it == m.end()) return std::nullopt;
  auto t = std::move(it->second);
  m.erase(it);
  return t;
}

// True when the long request is still worth sending: the firmware text carries the marker but no
// chip uid has come yet.
bool tem_marca(const TextoDoAparelho& t) {
  return !t.uid_do_chip && t.versao_do_firmware && mesas::achar_marca_korva(*t.versao_do_firmware);
}

}  // namespace

// ---- the probe ----

Sondagem::Sondagem(Sondagem&& o) noexcept
    : respostas(std::move(o.respostas)),
      textos(std::move(o.textos)),
      enviados(o.enviados),
      fd(std::exchange(o.fd, -1)),
      compartilhado(std::exchange(o.compartilhado, false)),
      estado(std::exchange(o.estado, EstadoDoSocket::nenhum)) {}

// The probe held so far is ended first; otherwise its handle and the probe lock would be lost when
// the fields are overwritten.
Sondagem& Sondagem::operator=(Sondagem&& o) noexcept {
  if (this != &o) {
    terminar();
    respostas = std::move(o.respostas);
    textos = std::move(o.textos);
    enviados = o.enviados;
    fd = std::exchange(o.fd, -1);
    compartilhado = std::exchange(o.compartilhado, false);
    estado = std::exchange(o.estado, EstadoDoSocket::nenhum);
  }
  return *this;
}

Sondagem::~Sondagem() { terminar(); }

// Safe to reach twice: a moved-from or already ended probe has fd -1 and returns at once, so the
// lock is released only by the probe that holds it.
void Sondagem::terminar() {
  if (fd < 0) return;
  const bool quebrou = estado == EstadoDoSocket::quebrado;
  if (compartilhado) {
    // With hellos received, only a broken socket is closed for everyone. Without hellos, it is
    // also closed when something was sent and no text came: 3 sent and 0 heard closes it, 0 sent
    // and 0 heard leaves it open.
    if (!respostas.empty() ? quebrou : ((textos.empty() && enviados > 0) || quebrou)) rede::fechar_socket_compartilhado();
  }
  ::close(fd);
  fd = -1;
  if (compartilhado) rede::soltar_trava_de_sondagem();
  compartilhado = false;
}

// May wait up to 300 ms for the lock. If no socket can be had either way, the result keeps fd -1
// and the state nenhum, which callers test before they rely on it.
Sondagem iniciar_sondagem() {
  Sondagem s;
  if (rede::tomar_trava_de_sondagem(300ms)) {
    if (auto fd = rede::obter_socket_compartilhado()) {
      rede::restaurar_socket_de_sondagem(*fd);
      s.fd = *fd;
      s.compartilhado = true;
      s.estado = EstadoDoSocket::ok;
      return s;
    }
    // The lock guards the shared socket only; a probe going on with a private one must not keep
    // others out.
    rede::soltar_trava_de_sondagem();
  }
  if (auto fd = rede::abrir_socket_de_sondagem()) {
    s.fd = *fd;
    s.estado = EstadoDoSocket::ok;
  }
  return s;
}

// Takes the address in host byte order. Only datagrams the system accepted are counted, and
// terminar uses that count to tell a silent network from a probe that never sent. MSG_NOSIGNAL
// makes a broken socket show up as an error instead of a signal.
void enviar_ao_console(Sondagem& s, std::span<const std::uint8_t> quadro, std::uint32_t ip) {
  if (s.fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(portas().udp);
  a.sin_addr.s_addr = htonl(ip);
  const ssize_t n = ::sendto(s.fd, quadro.data(), quadro.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (n >= 0) {
    ++s.enviados;
    return;
  }
  if (quebrado(errno)) s.estado = EstadoDoSocket::quebrado;
}

std::optional<RespostaOla> ler_resposta_ola(std::span<const std::uint8_t> d) {
  if (!quadro_valido(d, nucleo::TIPO_OLA)) return std::nullopt;
  const std::size_t l = d[1];
  RespostaOla r;
  // A valid frame too short for a name still counts as a hello, with neither code nor name.
  if (l < 8) return r;
  r.tem_codigo = d[4] == 0xE0 && d[5] == 0x01;
  if (r.tem_codigo) r.codigo = d[6];
  // The name starts at byte 8 and ends at the first zero or at the length byte's value: with a
  // length of 12 it is at most bytes 8 to 11.
  std::size_t fim = 8;
  while (fim < l && d[fim] != 0) ++fim;
  std::string nome = utf8::decodificar_com_perdas(std::string_view(reinterpret_cast<const char*>(d.data()) + 8, fim - 8));
  // One control character, C0, DEL or C1, discards the whole name, so what is kept can be shown
  // and compared as it is.
  bool limpo = !nome.empty();
  for (std::size_t p = 0; limpo && p < nome.size();) {
    const char32_t c = utf8::proximo(nome, p);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) limpo = false;
  }
  if (limpo) r.nome = std::move(nome);
  return r;
}

void colher_respostas(Sondagem& s, std::uint32_t espera_ms, std::uint32_t minimo_ms, std::string_view via,
                      const std::vector<std::uint32_t>& esperados, bool por_texto) {
  auto& rel = relogio();
  const Instante inicio = rel.agora();
  const Instante prazo = inicio + std::chrono::milliseconds(espera_ms);
  std::uint8_t buffer[TAMANHO_DA_RECEPCAO];
  while (rel.agora() < prazo) {
    // Leaving early needs both a list of expected addresses and the minimum time. An empty list
    // means the full wait, since nobody can tell who else may answer.
    if (!esperados.empty() && rel.agora() - inicio >= std::chrono::milliseconds(minimo_ms)) {
      const bool todos = std::all_of(esperados.begin(), esperados.end(), [&](std::uint32_t ip) {
        return por_texto ? s.textos.contains(ip) : s.respostas.contains(ip);
      });
      if (todos) return;
    }
    if (s.fd < 0) return;
    sockaddr_storage de{};
    socklen_t tamanho = sizeof de;
    const ssize_t n = ::recvfrom(s.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&de), &tamanho);
    if (n < 0) {
      // Errors other than a timeout or an interruption could return at once again and again; the
      // pause keeps the loop from spinning until the deadline.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) rel.dormir(PAUSA_DE_ERRO);
      continue;
    }
    if (de.ss_family != AF_INET) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(&de);
    const std::uint32_t ip = ntohl(a->sin_addr.s_addr);
    const std::span<const std::uint8_t> d(buffer, static_cast<std::size_t>(n));
    if (auto ola = ler_resposta_ola(d)) {
      // Repeated hellos are ignored, so the first label of how a console was found stays. At the
      // limit, new addresses are dropped.
      if (s.respostas.contains(ip) || s.respostas.size() >= MAXIMO_DE_RESPOSTAS) continue;
      s.respostas.emplace(ip, RespostaColhida{std::move(ola->nome), std::string(via), ola->tem_codigo, ola->codigo});
    } else if (quadro_valido(d, nucleo::TIPO_TEXTO)) {
      auto t = mesas::ler_texto_do_aparelho(d);
      if (!t) continue;
      // The limit holds back new addresses only; one already present may still replace its text.
      if (!s.textos.contains(ip) && s.textos.size() >= MAXIMO_DE_RESPOSTAS) continue;
      s.textos.insert_or_assign(ip, std::move(*t));
    }
  }
}

// Addresses that did not answer, or have no remembered hello, stay known. If the hello memory
// cannot be locked, the whole set is returned unchanged.
std::set<std::uint32_t> podar_conhecidos(Sondagem& s, const std::set<std::uint32_t>& conhecidos) {
  if (conhecidos.empty()) return conhecidos;
  std::set<std::uint32_t> r = conhecidos;
  std::vector<std::uint32_t> mudaram;
  if (auto g = mesas::memoria_de_ola().travar()) {
    for (const auto& [ip, nova] : s.respostas) {
      if (!r.contains(ip)) continue;
      auto it = (*g)->find(ip);
      if (it == (*g)->end()) continue;
      const auto& velha = it->second;
      // A difference counts only when both sides have the value: remembered code 3 against 5 is a
      // change, 3 against a reply without a code is not.
      const bool codigo = velha.tem_codigo && nova.tem_codigo && velha.codigo != nova.codigo;
      const bool nome = velha.nome && nova.nome && *velha.nome != *nova.nome;
      if (codigo || nome) mudaram.push_back(ip);
    }
  }
  // The invalidation takes the hello memory's lock itself.
  for (auto ip : mudaram) {
    mesas::invalidate_mixer_identity_cache(texto_do_ipv4(ip));
    r.erase(ip);
  }
  return r;
}

// Two rounds ask for missing texts, the second adding the long request; then texts with the marker
// and no uid get one long request more. Only addresses that said hello are asked.
void pedir_textos_direto(Sondagem& s, const std::set<std::uint32_t>& excluidos) {
  auto& rel = relogio();
  const auto curto = mesas::pedir_texto_do_aparelho();
  const auto longo = mesas::pedir_texto_longo();
  // What arrived is remembered too, so that a direct probe within 10 s answers it.
  const auto lembrar = [&](const std::vector<std::uint32_t>& ips) {
    const Instante agora = rel.agora();
    for (auto ip : ips)
      if (auto it = s.textos.find(ip); it != s.textos.end()) guardar_no_cache_direto(ip, agora, it->second);
  };
  for (int rodada = 0; rodada < 2; ++rodada) {
    std::vector<std::uint32_t> alvos;
    const Instante agora = rel.agora();
    for (const auto& [ip, _] : s.respostas) {
      if (excluidos.contains(ip) || s.textos.contains(ip)) continue;
      // Only the first round lets the memory spare a console. If that round asked anyone, the
      // second takes in every address still lacking a text, those passed over here included.
      if (rodada == 0)
        if (auto e = ler_cache_direto(ip); e && recente(*e, agora)) continue;
      alvos.push_back(ip);
    }
    // Nothing (left) to ask: the follow-up ends there, the marker's long request included.
    if (alvos.empty()) return;
    // Marked before sending, so a direct probe starting meanwhile finds the address recent and
    // does not ask it again. The empty text leaves an earlier one in place.
    if (rodada == 0)
      for (auto ip : alvos) guardar_no_cache_direto(ip, agora, std::nullopt);
    for (auto ip : alvos) {
      enviar_ao_console(s, curto, ip);
      if (rodada == 1) enviar_ao_console(s, longo, ip);
    }
    colher_respostas(s, rodada == 0 ? 250 : 200, 0, "udp_direto", alvos, true);
    lembrar(alvos);
  }

  std::vector<std::pair<std::uint32_t, TextoDoAparelho>> marcados;
  for (const auto& [ip, t] : s.textos)
    if (!excluidos.contains(ip) && tem_marca(t)) marcados.emplace_back(ip, t);
  if (marcados.empty()) return;
  std::vector<std::uint32_t> ips;
  for (const auto& [ip, _] : marcados) {
    // The old text must leave the map, or the collection below would find every expected address
    // present and return at once. The copy in marcados keeps it.
    s.textos.erase(ip);
    enviar_ao_console(s, longo, ip);
    ips.push_back(ip);
  }
  colher_respostas(s, 250, 0, "udp_direto", ips, true);
  // Without a second answer, juntar gives back the old text, so the erased entry is restored in
  // either case.
  for (const auto& [ip, velho] : marcados) s.textos.insert_or_assign(ip, juntar(velho, tirar(s.textos, ip)));
  lembrar(ips);
}

std::optional<Sondagem> sondar_broadcast(const AlvosDaDescoberta& alvos, const std::set<std::uint32_t>& conhecidos) {
  Sondagem s = iniciar_sondagem();
  if (s.estado == EstadoDoSocket::nenhum) return std::nullopt;
  const auto ola = nucleo::quadro_ola();
  for (auto ip : alvos.broadcasts) enviar_ao_console(s, ola, ip);
  std::vector<std::uint32_t> diretos;
  for (const auto& [ip, _] : alvos.diretos) {
    enviar_ao_console(s, ola, ip);
    diretos.push_back(ip);
  }
  // With direct addresses the wait may end after 80 ms, once all of them have said hello; until
  // then broadcast answers are taken too. Without them it lasts the full 200 ms.
  colher_respostas(s, 200, diretos.empty() ? 0 : 80, "udp_broadcast", diretos, false);
  if (!diretos.empty())
    for (const auto& [ip, rotulo] : alvos.diretos)
      if (auto it = s.respostas.find(ip); it != s.respostas.end()) it->second.via = rotulo;
  pedir_textos_direto(s, podar_conhecidos(s, conhecidos));
  return s;
}

// Eight addresses are started every 80 ms: 254 addresses make 32 batches, about 2.6 s before the
// final collection. Without a UDP socket the TCP half still runs and the probe comes back empty.
ResultadoDaVarredura sondar_varredura(const std::vector<std::uint32_t>& enderecos,
                                      const std::set<std::uint32_t>& conhecidos) {
  ResultadoDaVarredura r{{}, iniciar_sondagem()};
  Sondagem& s = r.sondagem;
  auto& rel = relogio();
  // The TCP checks of every batch on this thread: the pauses between batches serve them.
  rede::SondasTcp sondas;
  const auto ola = nucleo::quadro_ola();
  for (std::size_t i = 0; i < enderecos.size(); i += LOTE_DA_VARREDURA) {
    const Instante inicio = rel.agora();
    for (std::size_t k = i; k < std::min(i + LOTE_DA_VARREDURA, enderecos.size()); ++k) {
      if (s.estado != EstadoDoSocket::nenhum) enviar_ao_console(s, ola, enderecos[k]);
      // The index serves as the check's key, and the end of the sweep uses it to turn open checks
      // back into addresses.
      sondas.iniciar(k, enderecos[k], portas().ws, std::chrono::milliseconds(TEMPO_DO_TCP_DA_VARREDURA_MS));
    }
    const auto passou = rel.agora() - inicio;
    if (passou < PASSO_DA_VARREDURA) {
      const Instante fim = rel.agora() + (PASSO_DA_VARREDURA - passou);
      // The checks are served against the real steady clock, while the pace follows relogio(); the
      // sleep after it covers whatever that clock still lacks.
      sondas.esperar_ate(std::chrono::steady_clock::now() + (PASSO_DA_VARREDURA - passou));
      if (rel.agora() < fim) rel.dormir_ate(fim);
    }
  }
  sondas.esperar_todas();
  if (s.estado != EstadoDoSocket::nenhum) {
    // Nothing reads the socket during the batches, so this collection also picks up the hello
    // replies that queued up meanwhile.
    colher_respostas(s, 200, 0, "udp_varredura", {}, false);
    pedir_textos_direto(s, podar_conhecidos(s, conhecidos));
  }
  for (auto k : sondas.abertas) r.tcp.push_back(enderecos[k]);
  return r;
}

std::optional<TextoDoAparelho> sondar_endereco_direto(std::uint32_t ip, bool fresca) {
  auto& rel = relogio();
  const Instante inicio = rel.agora();
  // A recent entry answers even when it holds no text, so a console that just stayed silent is not
  // asked again at once.
  if (!fresca)
    if (auto e = ler_cache_direto(ip); e && recente(*e, inicio)) return e->texto;
  std::optional<TextoDoAparelho> achado;
  {
    Sondagem s = iniciar_sondagem();
    if (s.estado != EstadoDoSocket::nenhum) {
      const auto curto = mesas::pedir_texto_do_aparelho();
      const auto longo = mesas::pedir_texto_longo();
      for (int rodada = 0; rodada < 2 && !achado; ++rodada) {
        enviar_ao_console(s, curto, ip);
        if (rodada == 1) enviar_ao_console(s, longo, ip);
        colher_respostas(s, 250, 0, "udp_direto", {ip}, true);
        auto t = tirar(s.textos, ip);
        // A text without a firmware version counts as no answer: it is dropped and the next round
        // asks again.
        if (!t || !t->versao_do_firmware) continue;
        // The text is final if it has the uid, lacks the marker, or came in the second round,
        // which already sent the long request. Otherwise the long answer is fetched and merged.
        if (t->uid_do_chip || rodada == 1 || !mesas::achar_marca_korva(*t->versao_do_firmware)) {
          achado = std::move(t);
          break;
        }
        enviar_ao_console(s, longo, ip);
        colher_respostas(s, 250, 0, "udp_direto", {ip}, true);
        achado = juntar(*t, tirar(s.textos, ip));
      }
    }
    // Stored with the starting time, so the age includes the probe itself, and stored on failure
    // too, which only renews the time of an existing entry.
    guardar_no_cache_direto(ip, inicio, achado);
    // The probe ends here, before the answer goes back.
  }
  return achado;
}

std::optional<EntradaDireta> ler_cache_direto(std::uint32_t ip) {
  auto g = cache_direto().travar();
  if (!g) return std::nullopt;
  auto it = (*g)->entradas.find(ip);
  if (it == (*g)->entradas.end()) return std::nullopt;
  return it->second;
}

void esquecer_cache_direto_para_teste() {
  if (auto g = cache_direto().travar()) (**g).entradas.clear();
}

// When the memory is full, a new address pushes out the entry with the oldest time; renewing a
// present one removes nothing.
void guardar_no_cache_direto(std::uint32_t ip, Instante quando, std::optional<TextoDoAparelho> texto) {
  auto g = cache_direto().travar();
  if (!g) return;
  auto& m = (*g)->entradas;
  auto it = m.find(ip);
  if (it == m.end()) {
    if (m.size() >= mesas::MAXIMO_DE_ENDERECOS) {
      auto mais_velha = std::min_element(m.begin(), m.end(), [](const auto& a, const auto& b) {
        return a.second.quando < b.second.quando;
      });
      m.erase(mais_velha);
    }
    m.emplace(ip, EntradaDireta{quando, std::move(texto)});
    return;
  }
  // A text stored at second 0 and a failed probe at second 12 leave the old text with time 12, so
  // a direct probe at second 15 answers with it.
  it->second.quando = quando;
  if (texto) it->second.texto = std::move(texto);
}

}  // namespace qz::descoberta
