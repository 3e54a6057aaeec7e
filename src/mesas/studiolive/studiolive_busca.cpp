/*
 * Parses the "DA" announcement datagrams of StudioLive consoles and answers searches with a JSON
 * array of the consoles heard lately. A detached listener thread turns a datagram into an entry of
 * a process-wide table keyed by sender address, while a search reads that table under its lock. A
 * search first makes sure the listener is running, then polls the table until it holds a console
 * or its time is up. Entries that have gone stale are dropped when the table is listed, not by a
 * timer.
 */
#include "mesas/studiolive/studiolive_busca.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "mesas/studiolive/ucnet_estado.hpp"
#include "qz-comum/bytes.hpp"
#include "qz-comum/ipv4.hpp"
#include "mesas/socket_udp.hpp"
#include "qz-comum/erros.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/threads.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

using namespace std::chrono_literals;

// Reads the port from bytes 4 and 5, low byte first (08 CF gives 0xCF08 = 53000), and the texts
// from byte 32 on. The size test comes first, so the fixed offsets below stay inside the datagram.
std::optional<AnuncioDa> separar_anuncio_da(VistaDeBytes d) {
  if (d.size() <= 32 || std::memcmp(d.data(), MAGIA_UCNET.data(), 4) != 0 || d[6] != 'D' || d[7] != 'A')
    return std::nullopt;
  std::vector<std::string> textos;
  std::size_t ini = 32;
  // Runs one step past the end so that a last text without its closing zero is still taken. Zeros
  // in a row yield no empty texts.
  for (std::size_t i = 32; i <= d.size(); ++i) {
    if (i < d.size() && d[i] != 0) continue;
    if (i > ini)
      textos.push_back(utf8::decodificar_com_perdas(
          std::string_view(reinterpret_cast<const char*>(d.data() + ini), i - ini)));
    ini = i + 1;
  }
  if (textos.empty()) return std::nullopt;
  AnuncioDa a;
  a.modelo = std::string(utf8::aparar(textos[0]));
  if (a.modelo.empty()) return std::nullopt;
  // The texts are read by position: first the model, third the serial, fourth the name. A short
  // announcement is still accepted: with two texts the serial stays empty and the model serves as
  // the name.
  a.serie = textos.size() >= 3 ? textos[2] : std::string();
  a.nome = textos.size() >= 4 ? std::string(utf8::aparar(textos[3])) : a.modelo;
  a.porta = ler_u16_le(d.data() + 4);
  return a;
}

// The address comes from the sender of the datagram, not from its contents. Announcements of
// models that `e_studiolive` does not recognise are ignored.
std::optional<StudioLiveAchada> ler_anuncio_studiolive(VistaDeBytes d, std::uint32_t ip) {
  auto a = separar_anuncio_da(d);
  if (!a || !e_studiolive(a->modelo)) return std::nullopt;
  return StudioLiveAchada{texto_do_ipv4(ip), std::move(a->nome), std::move(a->modelo), std::move(a->serie), a->porta};
}

json::Json escrever_studiolive_achada(const StudioLiveAchada& a) {
  json::Json o = json::Json::object();
  o["ip"] = a.ip;
  o["nome"] = a.nome;
  o["modelo"] = a.modelo;
  o["serie"] = a.serie;
  o["porta"] = a.porta;
  return o;
}

// ---- the table ----

void TabelaDeStudioLives::registrar(std::uint32_t ip, StudioLiveAchada achada, Relogio::Instante agora) {
  auto g = t_.travar();
  if (!g) return;
  auto& m = **g;
  // An address already in the table replaces its own entry, so it pushes nobody out even when the
  // table is full.
  if (!m.contains(ip) && m.size() >= STUDIOLIVES_MAXIMAS) {
    auto antiga = std::min_element(m.begin(), m.end(), [](const auto& a, const auto& b) { return a.second.visto < b.second.visto; });
    m.erase(antiga);
  }
  // Replaces the whole entry, so a renamed console shows its new name and its 10 seconds start
  // again.
  m.insert_or_assign(ip, Entrada{std::move(achada), agora});
}

std::vector<StudioLiveAchada> TabelaDeStudioLives::listar(Relogio::Instante agora) {
  std::vector<StudioLiveAchada> r;
  auto g = t_.travar();
  if (!g) return r;
  auto& m = **g;
  std::erase_if(m, [&](const auto& e) {
    return std::chrono::duration_cast<std::chrono::seconds>(agora - e.second.visto) >= 10s;
  });
  for (const auto& [ip, e] : m) r.push_back(e.achada);
  std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.ip < b.ip; });
  return r;
}

// Returns at once when a console is already known. The table's lock is taken inside `listar` and
// is free during the sleep, which lets the listener register consoles meanwhile.
std::vector<StudioLiveAchada> TabelaDeStudioLives::esperar(std::chrono::milliseconds espera) {
  auto& rel = relogio();
  const auto prazo = rel.agora() + espera;
  for (;;) {
    if (!listar(rel.agora()).empty()) return listar(rel.agora());
    if (rel.agora() >= prazo) return listar(rel.agora());
    rel.dormir(50ms);
  }
}

TabelaDeStudioLives& tabela_de_studiolives() {
  static TabelaDeStudioLives t;
  return t;
}

// ---- the listener ----

namespace {

// Loops for the life of the process, so `tabela` must live as long; the socket is owned by this
// function.
void escutar_studiolive(SocketUdp socket, TabelaDeStudioLives& tabela) {
  // One byte more than an announcement may have: a longer datagram is recognised and dropped.
  std::vector<std::uint8_t> buffer(513);
  for (;;) {
    const auto r = socket.receber(buffer);
    // A negative size carries no datagram, and 513 bytes means the datagram was longer than
    // allowed. Both go back to waiting.
    if (r.tamanho < 0 || r.tamanho > 512) continue;
    auto a = ler_anuncio_studiolive(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(r.tamanho)), r.ip);
    if (a) tabela.registrar(r.ip, std::move(*a), relogio().agora());
  }
}

}  // namespace

bool iniciar_escuta_studiolive(std::uint16_t porta, TabelaDeStudioLives& tabela) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    diagnostico("[busca-studiolive] a escuta não começou: {}", texto_do_errno(errno));
    return false;
  }
  SocketUdp s(fd);
  const int sim = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(porta);
  // Address reuse has to be set before the bind to have an effect on it. The steps are chained so
  // that the first failure stops the rest.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &sim, sizeof sim) != 0 || !s.permitir_broadcast() ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || !s.definir_espera(500ms)) {
    diagnostico("[busca-studiolive] a escuta na porta {} não começou: {}", porta, texto_do_errno(errno));
    return false;
  }
  // The shared pointer lets the lambda be copied although the socket itself is moved, once, into
  // the thread. The table is captured by reference and must outlive the listener.
  auto guardado = std::make_shared<SocketUdp>(std::move(s));
  if (!iniciar_thread_solta("busca-studiolive", [guardado, &tabela] { escutar_studiolive(std::move(*guardado), tabela); })) {
    diagnostico("[busca-studiolive] a thread de escuta não começou");
    return false;
  }
  return true;
}

std::vector<StudioLiveAchada> esperar_studiolives(std::chrono::milliseconds espera) {
  return tabela_de_studiolives().esperar(espera);
}

std::chrono::milliseconds espera_da_busca_studiolive(std::optional<std::uint64_t> espera_ms) {
  if (!espera_ms) return 700ms;
  // Clamped while still unsigned, so a huge request cannot turn negative in the conversion: 50
  // gives 200 ms and 9000 gives 3500 ms.
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*espera_ms, 200, 3500));
}

void ucnet_buscar_studiolive(plataforma::Respondedor resposta, std::optional<std::uint64_t> espera_ms) {
  {
    // Started once; a start that failed is tried again by the next search.
    static std::mutex m;
    static bool escutando = false;
    // The lock covers just the start, so two first searches cannot both open the port; it is
    // released before the wait, and searches do not hold each other up.
    std::lock_guard l(m);
    if (!escutando) escutando = iniciar_escuta_studiolive(PORTA_DE_ANUNCIOS_STUDIOLIVE, tabela_de_studiolives());
  }
  plataforma::espera_da_chamada(std::move(resposta), [espera = espera_da_busca_studiolive(espera_ms)](plataforma::Respondedor& resposta) {
    // An exception while listing or building the JSON becomes a rejection, so the caller still
    // gets an answer.
    try {
      json::Json lista = json::Json::array();
      for (const auto& a : esperar_studiolives(espera)) lista.push_back(escrever_studiolive_achada(a));
      resposta.resolver(std::move(lista));
    } catch (const std::exception& e) {
      resposta.rejeitar(json::Json(e.what()));
    }
  });
}

}  // namespace qz::mesas
