/*
 * Finds consoles on the local network over UDP. The search sends a short probe to the broadcast
 * targets on two ports, gathers the answers by IPv4 address, and sends each newly seen address a
 * second, text probe whose reply fills in more fields. Both kinds of reply go through
 * ler_resposta, which merges them into one record per address. Addresses are kept in host byte
 * order and converted only at the socket calls.
 */
#include "korva-updater/rede.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>

#include "korva-updater/pacote.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/ipv4.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::korva {

namespace {

// Stored under the program's one-byte constant (see montar_marcador).
constexpr std::array<std::uint8_t, 45> SONDA_GUARDADA{
    0x11, 0x15, 0x08, 0x0C, 0x1B, 0x77, 0x0F, 0x0A, 0x1E, 0x1B, 0x0E, 0x1F, 0x08, 0x65, 0x1C,
    0x0D, 0x05, 0x0C, 0x1F, 0x08, 0x61, 0x1C, 0x0D, 0x05, 0x18, 0x0F, 0x13, 0x16, 0x1E, 0x61,
    0x17, 0x1B, 0x19, 0x12, 0x13, 0x14, 0x1F, 0x61, 0x1E, 0x1F, 0x0C, 0x14, 0x1B, 0x17, 0x1F};
constexpr std::array<std::uint8_t, 7> QUINTA_CHAVE_GUARDADA{0x09, 0x0A, 0x6B, 0x05, 0x0F, 0x13, 0x1E};

constexpr std::chrono::milliseconds ENTRE_RAJADAS{300};
// Bounds each wait for a datagram, so the search loop regularly gets back to its deadline and to
// the next burst.
constexpr std::chrono::milliseconds ESPERA_DE_LEITURA{100};
constexpr int RAJADAS = 3;
// Answers from more addresses than this in one search are dropped: the table stays bounded
// whatever the network sends.
constexpr std::size_t MESAS_MAXIMAS = 1024;

// Owns a descriptor and closes it on each return path of the search. Copying is forbidden because
// two owners would close the same descriptor twice.
class Soquete {
 public:
  explicit Soquete(int fd) : fd_(fd) {}
  ~Soquete() {
    if (fd_ >= 0) ::close(fd_);
  }
  Soquete(const Soquete&) = delete;
  Soquete& operator=(const Soquete&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The send result is ignored on purpose: a target that cannot be reached must not stop the probes
// to the others.
void enviar_para(int fd, const Bytes& q, Ipv4 alvo, std::uint16_t porta) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(alvo);
  a.sin_port = htons(porta);
  (void)::sendto(fd, q.data(), q.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// MACHINE: an unsigned 32-bit decimal with an optional "+"; anything else changes nothing.
std::optional<std::uint32_t> ler_u32(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so n is at most 0xFFFFFFFF before the next step and the 64-bit
    // product cannot overflow.
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace

Bytes payload_da_sonda_de_texto() {
  const auto t = montar_marcador(SONDA_GUARDADA);
  return Bytes(t.begin(), t.end());
}
std::string quinta_chave() { return montar_marcador(QUINTA_CHAVE_GUARDADA); }

// Stops at the first zero byte, or takes the whole input when there is none.
std::string texto_ate_nulo(Vista bytes) {
  auto fim = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  const std::string t = utf8::decodificar_com_perdas(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(fim - bytes.begin())));
  return std::string(utf8::aparar(t));
}

// Merges one frame into what is already known about the console. Empty values never erase a field,
// and frames of other types change nothing.
void ler_resposta(RespostaDeDescoberta& r, const QuadroRecebido& q) {
  if (q.tipo == 0) {
    if (q.payload.size() < 5) return;
    // The binary answer sets the machine only if it is still unknown, whereas MACHINE in the text
    // answer overwrites it, so the text wins in either order of arrival.
    if (!r.maquina) r.maquina = q.payload[3];
    auto nome = texto_ate_nulo(Vista(q.payload).subspan(5));
    if (!nome.empty()) r.nome = std::move(nome);
    return;
  }
  if (q.tipo != 57) return;
  const std::string texto = texto_ate_nulo(q.payload);
  const std::string quinta = quinta_chave();
  std::string_view t = texto;
  while (!t.empty()) {
    auto n = t.find('\n');
    auto linha = t.substr(0, n);
    t = n == std::string_view::npos ? std::string_view() : t.substr(n + 1);
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    const auto igual = linha.find('=');
    if (igual == std::string_view::npos) continue;
    // The key is matched exactly, with no trimming or change of case; only the value is trimmed.
    const auto chave = linha.substr(0, igual);
    const std::string valor(utf8::aparar(linha.substr(igual + 1)));
    if (valor.empty()) continue;
    if (chave == "FW_VER") r.fw_ver = valor;
    else if (chave == "FW_BUILD") r.fw_build = valor;
    else if (chave == "DEVNAME") r.nome = valor;
    else if (chave == quinta) r.identificador = valor;
    else if (chave == "MACHINE") {
      // Only the low byte is kept: 314 becomes 314 - 256 = 58.
      if (auto m = ler_u32(valor)) r.maquina = static_cast<std::uint8_t>(*m & 0xFF);
    }
  }
}

// The general broadcast address comes first, followed by one address per non-loopback interface
// without repeats. When an interface reports no broadcast, the host bits are set to one: a last
// byte of 0x05 under a mask byte of 0x00 becomes 0xFF.
std::vector<Ipv4> alvos_padrao_de(const std::vector<InterfaceIpv4>& interfaces) {
  std::vector<Ipv4> r{0xFFFFFFFFu};
  for (const auto& i : interfaces) {
    if (ipv4_loopback(i.endereco)) continue;
    const Ipv4 b = i.broadcast ? *i.broadcast : (i.endereco | ~i.mascara);
    if (std::find(r.begin(), r.end(), b) == r.end()) r.push_back(b);
  }
  return r;
}

std::vector<Ipv4> alvos_padrao() {
  ifaddrs* lista = nullptr;
  if (::getifaddrs(&lista) != 0) return {0xFFFFFFFFu};
  std::vector<InterfaceIpv4> interfaces;
  for (auto* i = lista; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
    InterfaceIpv4 x;
    x.endereco = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    x.mascara = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    // The flag must be tested first, because on point-to-point links the same field holds the
    // peer's address instead.
    if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr)
      x.broadcast = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
    interfaces.push_back(x);
  }
  ::freeifaddrs(lista);
  return alvos_padrao_de(interfaces);
}

// Runs until duracao has passed and may overshoot by about one read timeout. An empty alvos means
// the default targets. A socket error other than a timeout or an interrupted call ends the search
// and discards what was found.
std::expected<MesasEncontradas, std::error_code> procurar_mesas(const std::vector<Ipv4>& alvos,
                                                                std::chrono::milliseconds duracao,
                                                                std::uint16_t porta_a, std::uint16_t porta_b) {
  Soquete s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return std::unexpected(erro_do_errno());
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Port 0 lets the system choose a free port, and the answers to the probes come back to it.
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return std::unexpected(erro_do_errno());
  const int sim = 1;
  // Without this option the system refuses sends to broadcast addresses, and enviar_para would
  // hide that.
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_BROADCAST, &sim, sizeof sim) != 0) return std::unexpected(erro_do_errno());
  timeval tv{0, static_cast<suseconds_t>(ESPERA_DE_LEITURA.count() * 1000)};
  if (::setsockopt(s.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(erro_do_errno());

  const auto alvos_usados = alvos.empty() ? alvos_padrao() : alvos;
  const std::uint8_t zero[] = {0};
  const Bytes sonda = montar_quadro_comum(0, zero);
  const Bytes sonda_de_texto = montar_quadro_comum(57, payload_da_sonda_de_texto());
  using Relogio = std::chrono::steady_clock;
  const auto inicio = Relogio::now();
  auto proxima = inicio;
  int rajadas = 0;
  std::array<std::uint8_t, 1500> buf{};
  std::map<Ipv4, RespostaDeDescoberta> achadas;

  for (;;) {
    const auto agora = Relogio::now();
    if (agora - inicio >= duracao) break;
    // The bursts go out at about 0, 300 and 600 ms, so one lost datagram does not hide a console;
    // a shorter duracao sends fewer.
    if (rajadas < RAJADAS && agora >= proxima) {
      for (auto alvo : alvos_usados) {
        enviar_para(s.fd(), sonda, alvo, porta_a);
        enviar_para(s.fd(), sonda, alvo, porta_b);
      }
      proxima = Relogio::now() + ENTRE_RAJADAS;
      ++rajadas;
    }
    sockaddr_storage de{};
    socklen_t tam = sizeof de;
    const ssize_t n = ::recvfrom(s.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&de), &tam);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return std::unexpected(erro_do_errno());
    }
    if (de.ss_family != AF_INET) continue;
    auto q = decodificar_quadro(Vista(buf.data(), static_cast<std::size_t>(n)));
    if (!q) continue;
    const auto& sin = reinterpret_cast<const sockaddr_in&>(de);
    const Ipv4 ip = ntohl(sin.sin_addr.s_addr);
    const std::uint16_t porta = ntohs(sin.sin_port);
    // At the limit only new addresses are dropped; consoles already in the table still get their
    // later answers merged.
    if (achadas.size() >= MESAS_MAXIMAS && !achadas.contains(ip)) continue;
    auto [it, nova] = achadas.try_emplace(ip);
    // The source port tells which of the two ports answered. If both parameters are equal, only
    // the flag for porta_b is set.
    if (porta == porta_b) it->second.pela_porta_b = true;
    else if (porta == porta_a) it->second.pela_porta_a = true;
    ler_resposta(it->second, *q);
    // Sent only for an address seen for the first time, so repeated answers to the three bursts do
    // not trigger further text probes.
    if (nova) enviar_para(s.fd(), sonda_de_texto, ip, porta_a);
  }
  return MesasEncontradas(std::make_move_iterator(achadas.begin()), std::make_move_iterator(achadas.end()));
}

}  // namespace qz::korva
