/*
 * Finds in-ear-monitor hosts by sending a short query over UDP and listening in rounds until a
 * deadline passes. The targets are the broadcast address, a sweep of the local networks or
 * addresses the caller already knows, and each search sends and listens on one socket that lives
 * as long as it does. A session search gathers parsed replies by sender address, while a host
 * lookup stops at the first reply with the expected prefix. The commands at the end turn their
 * arguments into these searches and the results into JSON; a socket that can't be opened shows up
 * as an empty or null result.
 */
#include "iem_host/procura.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "iem_host/estado.hpp"
#include "iem_host/servidor.hpp"
#include "qz-comum/ipv4.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::iem {

using namespace std::chrono_literals;
using json::Json;

namespace {

constexpr std::uint32_t BROADCAST = 0xFFFFFFFF;

// A UDP socket on a free port, closed with the object.
struct Soquete {
  int fd = -1;
  bool broadcast = false;
  // Leaves `fd` at -1 when opening or binding fails, so callers must test it before sending. The
  // zeroed address binds to every interface and lets the system pick the port.
  Soquete() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    const int sim = 1;
    // The system refuses datagrams to the broadcast address without this option, so the flag
    // decides whether BROADCAST joins a target list.
    broadcast = ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &sim, sizeof sim) == 0;
  }
  ~Soquete() {
    if (fd >= 0) ::close(fd);
  }
  // `ip` is in host order. The result of the send is ignored, as UDP promises no delivery anyway
  // and the searches repeat their queries.
  void enviar(std::string_view dados, std::uint32_t ip) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(portas_do_iem().udp);
    a.sin_addr.s_addr = htonl(ip);
    ::sendto(fd, dados.data(), dados.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // In bursts of 16 with a 3 ms pause after each.
  void enviar_a(std::string_view dados, const std::vector<std::uint32_t>& alvos) const {
    for (std::size_t i = 0; i < alvos.size(); ++i) {
      enviar(dados, alvos[i]);
      // The last target also gets its pause, even when its burst isn't full: 254 targets make 15
      // full bursts and one of 14, so 16 pauses or 48 ms.
      if (i % 16 == 15 || i + 1 == alvos.size()) relogio().dormir(3ms);
    }
  }
  // One datagram within 120 ms: its bytes (cut to `maximo`, nothing when longer) and source.
  std::optional<std::pair<std::string, std::uint32_t>> receber(std::size_t maximo) const {
    pollfd p{fd, POLLIN, 0};
    // A timeout and a poll error both give nothing. The short wait returns control to the callers'
    // loops, which then look at their own deadline again.
    if (::poll(&p, 1, 120) <= 0) return std::nullopt;
    // The extra byte reveals an oversized datagram, since recvfrom cuts it without an error. With
    // `maximo` 512, a count of 513 means too long, and the caller gets an empty string with
    // address 0 instead of the timeout's nullopt.
    std::string buf(maximo + 1, '\0');
    sockaddr_in de{};
    socklen_t tam = sizeof de;
    const auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&de), &tam);
    if (n < 0 || static_cast<std::size_t>(n) > maximo) return std::pair<std::string, std::uint32_t>{};
    buf.resize(static_cast<std::size_t>(n));
    return std::pair{std::move(buf), ntohl(de.sin_addr.s_addr)};
  }
};

std::vector<std::uint32_t> alvos_completos(const Soquete& s) {
  std::vector<std::uint32_t> r;
  // Broadcast has to stay at the front: the later rounds of both searches resend to
  // `alvos.front()` alone.
  if (s.broadcast) r.push_back(BROADCAST);
  for (auto a : enderecos_de_varredura(rede::listar_redes_locais(false).redes))
    if (std::find(r.begin(), r.end(), a) == r.end()) r.push_back(a);
  return r;
}

}  // namespace

Json escrever_resposta_de_descoberta_iem(const SessaoAchada& s) {
  Json o = Json::object();
  o["code"] = s.code;
  o["mixer_name"] = s.mixer_name;
  o["musicians_online"] = s.musicians_online;
  o["host_ip"] = s.host_ip;
  o["mesa_id"] = s.mesa_id ? Json(*s.mesa_id) : Json(nullptr);
  return o;
}

std::optional<SessaoAchada> ler_resposta_de_descoberta(std::string_view d, const std::string& host_ip) {
  if (d.size() < 6 || d.substr(0, 6) != "QZIEM!") return std::nullopt;
  const auto resto = d.substr(6);
  if (!utf8::valido(resto)) return std::nullopt;
  auto v = json::analisar(resto);
  if (!v || !v->is_object()) return std::nullopt;
  // Gives null for a missing key and for a value that isn't a string, so a mistyped optional field
  // counts as absent. The pointer refers into `v` and is good only while `v` lives.
  auto texto = [&](const char* k) -> const std::string* {
    auto i = v->find(k);
    return i != v->end() && i->is_string() ? &i->get_ref<const std::string&>() : nullptr;
  };
  const auto* codigo = texto("code");
  if (!codigo || codigo->empty()) return std::nullopt;
  if (const auto* inst = texto("inst"); inst && *inst == id_da_instancia()) return std::nullopt;
  SessaoAchada s;
  s.code = *codigo;
  if (const auto* n = texto("mixer_name")) s.mixer_name = *n;
  if (auto i = v->find("musicians_online"); i != v->end() && i->is_number_unsigned())
    s.musicians_online = static_cast<std::uint32_t>(i->get<std::uint64_t>());
  // Taken from the datagram's source, not from anything the JSON says.
  s.host_ip = host_ip;
  if (const auto* m = texto("mesa_id")) s.mesa_id = *m;
  return s;
}

std::vector<std::uint32_t> enderecos_de_varredura(const std::vector<rede::RedeLocal>& redes) {
  using rede::TipoDeInterface;
  std::vector<const rede::RedeLocal*> kept;
  for (const auto& r : redes)
    if (r.tipo == TipoDeInterface::Comum || r.tipo == TipoDeInterface::Hotspot) kept.push_back(&r);
  if (kept.empty())
    for (const auto& r : redes)
      if (r.tipo == TipoDeInterface::Virtual) kept.push_back(&r);
  std::vector<std::uint32_t> lista;
  for (const auto* r : kept) {
    // Nothing is left in a /31 or /32 once the network and broadcast addresses are taken out.
    if (r->prefixo >= 31) continue;
    const std::uint32_t proprio = numero_ipv4(r->endereco);
    // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mascara = r->prefixo == 0 ? 0 : ~std::uint32_t{0} << (32 - r->prefixo);
    for (std::uint32_t h = 1; h <= 254; ++h) {
      const std::uint32_t a = (proprio & 0xFFFFFF00u) | h;
      if ((a & mascara) != (proprio & mascara) || a == proprio) continue;
      if ((a & ~mascara) == 0 || (a & ~mascara) == ~mascara) continue;
      if (std::find(lista.begin(), lista.end(), a) == lista.end()) lista.push_back(a);
    }
  }
  return lista;
}

std::vector<std::uint32_t> alvos_conhecidos(const std::vector<std::string>& conhecidos) {
  std::vector<std::uint32_t> r;
  for (const auto& c : conhecidos) {
    // Counts accepted addresses, so malformed or repeated entries don't use up places.
    if (r.size() == 16) break;
    auto ip = ler_ipv4(utf8::aparar(utf8::decodificar_com_perdas(c)));
    if (!ip || *ip == 0 || *ip == BROADCAST || ipv4_loopback(*ip) || na_rede_ipv4(*ip, numero_ipv4(224, 0, 0, 0), 4))
      continue;
    if (std::find(r.begin(), r.end(), *ip) == r.end()) r.push_back(*ip);
  }
  return r;
}

std::vector<SessaoAchada> procurar_sessoes_iem(bool leve, const std::vector<std::string>& conhecidos) {
  Soquete s;
  if (s.fd < 0) return {};
  std::vector<std::uint32_t> alvos;
  if (leve) {
    if (s.broadcast) alvos.push_back(BROADCAST);
    for (auto a : alvos_conhecidos(conhecidos)) alvos.push_back(a);
  } else {
    alvos = alvos_completos(s);
  }
  if (alvos.empty()) return {};
  // In the order of their last answers, so that the oldest goes first when there are too many.
  std::vector<SessaoAchada> achadas;
  // Checked only between rounds, so a round begun just before the end still listens for its full
  // 400 ms.
  const auto fim = relogio().agora() + 1800ms;
  for (int rodada = 1; relogio().agora() < fim; ++rodada) {
    // Two full rounds make up for lost datagrams. After that a light search only listens, while a
    // full one keeps querying the first target.
    if (rodada <= 2) s.enviar_a("QZIEM?", alvos);
    else if (!leve) s.enviar_a("QZIEM?", {alvos.front()});
    const auto ouvir_ate = relogio().agora() + 400ms;
    while (relogio().agora() < ouvir_ate) {
      auto d = s.receber(512);
      if (!d || d->first.empty()) continue;
      const auto ip = texto_do_ipv4(d->second);
      auto a = ler_resposta_de_descoberta(d->first, ip);
      if (!a) continue;
      // Removing the earlier answer from this address first keeps one entry per host and moves it
      // to the end. It also frees its place, so a repeated answer in a full list pushes nobody
      // out.
      std::erase_if(achadas, [&](const SessaoAchada& x) { return x.host_ip == ip; });
      if (achadas.size() >= MAXIMO_DE_SESSOES_ACHADAS) achadas.erase(achadas.begin());
      achadas.push_back(std::move(*a));
    }
  }
  return achadas;
}

std::optional<std::string> procurar_host_da_sessao(const std::string& codigo, std::optional<std::uint32_t> ultimo) {
  Soquete s;
  if (s.fd < 0) return std::nullopt;
  const std::string consulta = "QZIEM?" + std::string(utf8::aparar(utf8::decodificar_com_perdas(codigo)));
  const auto alvos = alvos_completos(s);
  if (alvos.empty()) return std::nullopt;
  auto ouvir = [&](Relogio::Duracao quanto) -> std::optional<std::string> {
    const auto ate = relogio().agora() + quanto;
    while (relogio().agora() < ate) {
      // Longer datagrams come back empty and fail the size test. The contents after the prefix
      // aren't read, since only the sender's address is wanted.
      auto d = s.receber(64);
      if (d && d->first.size() >= 6 && d->first.starts_with("QZIEM!")) return texto_do_ipv4(d->second);
    }
    return std::nullopt;
  };
  // Trying the last known address first can spare the whole sweep; without an answer in 350 ms the
  // full search follows.
  if (ultimo) {
    s.enviar(consulta, *ultimo);
    s.enviar(consulta, BROADCAST);
    if (auto r = ouvir(350ms)) return r;
  }
  const auto fim = relogio().agora() + 2500ms;
  for (int rodada = 1; relogio().agora() < fim; ++rodada) {
    s.enviar_a(consulta, rodada <= 2 ? alvos : std::vector<std::uint32_t>{alvos.front()});
    if (auto r = ouvir(500ms)) return r;
  }
  return std::nullopt;
}

Resultado<Json> iem_discover_sessions(std::optional<bool> leve, std::optional<contrato::EnderecosDaBusca> conhecidos) {
  if (conhecidos && conhecidos->demais) return falha(contrato::texto_de_enderecos_demais("sessões", "conhecidos"));
  Json r = Json::array();
  for (const auto& s : procurar_sessoes_iem(leve.value_or(false), conhecidos ? conhecidos->itens : std::vector<std::string>{}))
    r.push_back(escrever_resposta_de_descoberta_iem(s));
  return r;
}

Json iem_discover_host(std::string code, std::optional<std::string> last_ip) {
  std::optional<std::uint32_t> ultimo;
  // Text that isn't an IPv4 address leaves `ultimo` empty, and the lookup goes straight to the
  // sweep.
  if (last_ip) ultimo = ler_ipv4(utf8::aparar(utf8::decodificar_com_perdas(*last_ip)));
  auto r = procurar_host_da_sessao(code, ultimo);
  return r ? Json(*r) : Json(nullptr);
}

Json iem_prime_local_network() {
  Soquete s;
  if (s.fd < 0) return nullptr;
  auto lista = rede::enderecos_dos_adaptadores();
  if (!lista) return nullptr;
  for (const auto& a : *lista) {
    const auto ip = a.endereco;
    if (ipv4_loopback(ip) || ipv4_link_local(ip)) continue;
    s.enviar("QZIEM?", (ip & 0xFFFFFF00u) | 1u);
  }
  return nullptr;
}

}  // namespace qz::iem
