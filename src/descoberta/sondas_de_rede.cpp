/*
 * Answers whether an address accepts TCP connections and which hardware address it has, both
 * through short connections that carry no data. Connections to the consoles' link port first take
 * a reservation from the gate in nucleo and return it afterwards; other ports connect directly.
 * The hardware address is read from the kernel's ARP table after a connection attempt has made the
 * host look for its neighbour. The blocking commands run as waits of the runtime and turn
 * exceptions into an ordinary answer.
 */
#include "descoberta/sondas_de_rede.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "descoberta/memorias.hpp"
#include "nucleo/porteiro.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/ipv4.hpp"
#include "qz-comum/relogio.hpp"

namespace qz::descoberta {

namespace {

using namespace std::chrono_literals;

}  // namespace

// IPv6 is accepted only in brackets and IPv4 only without them; any other pairing yields nothing.
// The port comes separately and is not looked for in the text.
std::optional<rede::EnderecoDeSocket> ler_endereco_de_socket(std::string_view ip, std::uint16_t porta) {
  std::optional<rede::EnderecoIp> e;
  if (ip.size() > 2 && ip.front() == '[' && ip.back() == ']') {
    e = rede::ler_ip(ip.substr(1, ip.size() - 2));
    if (e && !e->v6) return std::nullopt;
  } else {
    e = rede::ler_ip(ip);
    if (e && e->v6) return std::nullopt;
  }
  if (!e) return std::nullopt;
  return rede::EnderecoDeSocket{*e, porta, 0, 0};
}

namespace {

// Only tests that the connection can be made: the socket is closed before returning, whatever the
// result. The address bytes are copied as they stand, so they must already be in network order,
// unlike the port.
bool conectar(const rede::EnderecoDeSocket& e, std::uint32_t tempo_ms) {
  sockaddr_storage a{};
  socklen_t tamanho = 0;
  if (e.ip.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(e.porta);
    std::memcpy(&s->sin6_addr, e.ip.bytes.data(), 16);
    tamanho = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&a);
    s->sin_family = AF_INET;
    s->sin_port = htons(e.porta);
    std::memcpy(&s->sin_addr, e.ip.bytes.data(), 4);
    tamanho = sizeof *s;
  }
  const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), tamanho) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    const auto fim = std::chrono::steady_clock::now() + std::chrono::milliseconds(tempo_ms);
    for (;;) {
      // Worked out again on each turn, so a wait interrupted by a signal continues with the time
      // left and not with the full limit. The clamp at zero matters because poll takes a negative
      // timeout as endless.
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(resta.count(), 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        int erro = 0;
        socklen_t t = sizeof erro;
        // poll also reports a refused connection as ready; only SO_ERROR tells success from
        // failure. On a timeout this is skipped and ok stays false.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &erro, &t) == 0 && erro == 0;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Six groups of one or two hex digits joined by ":" or "-", written AA:BB:CC:DD:EE:FF.
std::optional<std::string> mac_do_campo(std::string_view campo) {
  std::string r;
  int grupos = 0;
  std::size_t i = 0;
  // The bound includes the end of the text, so a trailing separator gives an empty group and is
  // refused instead of ignored.
  while (i <= campo.size()) {
    std::size_t j = i;
    while (j < campo.size() && campo[j] != ':' && campo[j] != '-') ++j;
    const std::string_view g = campo.substr(i, j - i);
    if (g.empty() || g.size() > 2 || !hex(g[0]) || (g.size() == 2 && !hex(g[1]))) return std::nullopt;
    if (++grupos > 6) return std::nullopt;
    unsigned v = 0;
    // The digits were checked above, so setting bit 0x20 only folds upper case to lower: "1B"
    // gives 1 * 16 + 11 = 27, and a lone "a" is written 0A.
    for (char c : g) v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (!r.empty()) r.push_back(':');
    r += fmt::format("{:02X}", v);
    i = j + 1;
  }
  if (grupos != 6) return std::nullopt;
  return r;
}

// A probe waits on the network for up to its limit: it runs as a wait of the runtime.
template <class F>
void na_espera(plataforma::Respondedor r, F f) {
  // An exception in the probe becomes false, so the caller still gets an answer.
  plataforma::espera_da_chamada(std::move(r), [f = std::move(f)](plataforma::Respondedor& resposta) mutable {
    try {
      resposta.resolver(f());
    } catch (...) {
      resposta.resolver(false);
    }
  });
}

}  // namespace

// One object for the whole process, returned by reference and never destroyed, so threads still
// running at exit can read it.
PortasDaDescoberta& portas() {
  static auto* p = new PortasDaDescoberta();
  return *p;
}

// False covers a malformed address, a turn not obtained and a failed connection alike. On the link
// port the gate and the connection are each given tempo_ms, so 1500 may take about 3000 ms.
bool porta_tcp_aberta(const std::string& ip, std::uint16_t porta, std::uint32_t tempo_ms) {
  const auto e = ler_endereco_de_socket(ip, porta);
  if (!e) return false;
  std::optional<nucleo::ReservaDeEndereco> vez;
  if (porta == portas().ws) {
    vez = nucleo::conectar_com_prazo(*e, 0, std::chrono::milliseconds(tempo_ms));
    if (!vez) return false;
  }
  const bool ok = conectar(*e, tempo_ms);
  // Returned only after conectar has closed its socket, so the reservation spans the whole life of
  // the connection.
  if (vez) nucleo::soltar_reserva(*vez);
  return ok;
}

std::optional<std::string> mac_na_tabela(std::string_view tabela, std::string_view ip) {
  std::istringstream linhas{std::string(tabela)};
  std::string linha;
  bool cabecalho = true;
  while (std::getline(linhas, linha)) {
    if (cabecalho) {  // "IP address HW type Flags HW address Mask Device"
      cabecalho = false;
      continue;
    }
    std::istringstream campos(linha);
    std::string endereco, tipo, flags, mac;
    // The address is compared as text, so it must be written just as the kernel prints it. Rows
    // that do not fit are passed over, since a later row may hold the same address.
    if (!(campos >> endereco >> tipo >> flags >> mac) || endereco != ip) continue;
    unsigned long f = 0;
    try {
      f = std::stoul(flags, nullptr, 16);
    } catch (...) {
      continue;
    }
    constexpr unsigned long COMPLETA = 0x2;  // ATF_COM
    // Flags are a hexadecimal bit set: 0x2 and 0x6 both have the completed bit, while 0x0 is a
    // neighbour still unresolved.
    if (!(f & COMPLETA)) continue;
    auto m = mac_do_campo(mac);
    if (!m || *m == "00:00:00:00:00:00") continue;
    return m;
  }
  return std::nullopt;
}

// Reads in blocks until one comes back empty, as files under /proc do not announce their size; a
// short last block is kept.
std::optional<std::string> mac_pela_tabela_arp(const std::string& ip) {
  std::ifstream f("/proc/net/arp");
  if (!f) return std::nullopt;
  std::string tabela;
  char bloco[4096];
  // The table is bounded by the kernel's neighbour limits; a cap keeps a runaway read short.
  while (tabela.size() < (8u << 20) && f.read(bloco, sizeof bloco).gcount() > 0)
    tabela.append(bloco, static_cast<std::size_t>(f.gcount()));
  return mac_na_tabela(tabela, ip);
}

// The connection's result is ignored because even a refusal leaves the neighbour in the table, and
// the table is read even when the gate gives no turn. At worst this takes about 3 * (300 + 400) +
// 2 * 200 = 2500 ms.
std::optional<std::string> resolver_mac(const std::string& ip) {
  if (ip.empty()) return std::nullopt;
  for (int tentativa = 0; tentativa < 3; ++tentativa) {
    if (auto e = ler_endereco_de_socket(ip, portas().ws)) {
      if (auto vez = nucleo::conectar_com_prazo(*e, 0, 300ms)) {
        conectar(*e, 400);  // only makes the host exchange packets with the address
        nucleo::soltar_reserva(*vez);
      }
    }
    if (auto mac = mac_pela_tabela_arp(ip)) return mac;
    if (tentativa < 2) relogio().dormir(200ms);
  }
  return std::nullopt;
}

// The caller may name the link port here as well, and then the wait for the gate comes on top of
// the 1200 ms.
void probe_tcp_port(plataforma::Respondedor r, std::string ip, std::uint16_t porta) {
  na_espera(std::move(r), [ip = std::move(ip), porta] { return porta_tcp_aberta(ip, porta, 1200); });
}

void probe_mixer_reachable(plataforma::Respondedor r, std::string ip) {
  na_espera(std::move(r), [ip = std::move(ip)] { return porta_tcp_aberta(ip, portas().ws, 1500); });
}

// Answers at once from the address alone, without touching the network; text that is not IPv4
// gives "desconhecida".
json::Json mixer_network_kind(std::string ip) {
  const auto a = ler_ipv4(ip);
  if (!a) return "desconhecida";
  return rede::tipo_de_rede_do_ip(bytes_do_ipv4(*a));
}

// Does not go through na_espera, because a failure here must reach the caller as null, the same as
// an address not found, and not as false.
void resolve_mixer_mac(plataforma::Respondedor r, std::string ip) {
  plataforma::espera_da_chamada(std::move(r), [ip = std::move(ip)](plataforma::Respondedor& resposta) {
    std::optional<std::string> mac;
    try {
      mac = resolver_mac(ip);
    } catch (...) {
    }
    resposta.resolver(mac ? json::Json(*mac) : json::Json(nullptr));
  });
}

}  // namespace qz::descoberta
