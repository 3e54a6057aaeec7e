/*
 * Lists the computer's IPv4 addresses, sorts their adapters into kinds, and answers which network
 * holds a given address. Addresses come from getifaddrs, less those that a netlink dump reports as
 * not usable, and `redes_dos_enderecos` turns them into the `RedesLocais` that the queries take.
 * Addresses are compared as host-order integers, while a `RedeLocal` stores four bytes in network
 * order. The overloads without a `RedesLocais` read the adapters again on each call, and no state
 * is kept between calls.
 */
#include "rede/redes_locais.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>

#include "qz-comum/ipv4.hpp"

namespace qz::rede {

namespace {

bool comeca_com_algum(std::string_view s, std::initializer_list<std::string_view> prefixos) {
  return std::any_of(prefixos.begin(), prefixos.end(), [&](std::string_view p) { return s.starts_with(p); });
}

bool contem_algum(std::string_view s, std::initializer_list<std::string_view> partes) {
  return std::any_of(partes.begin(), partes.end(), [&](std::string_view p) { return s.find(p) != std::string_view::npos; });
}

// The (interface index, address) pairs of IPv4 addresses that are not in the preferred state,
// from the kernel's routing socket; empty when it cannot be asked.
std::set<std::pair<unsigned, std::uint32_t>> enderecos_fora_de_uso() {
  std::set<std::pair<unsigned, std::uint32_t>> fora;
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return fora;
  // Bounds each wait for the kernel to one second. On a timeout `recv` fails and the loop ends
  // with whatever was gathered so far.
  timeval espera{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &espera, sizeof espera);
  struct {
    nlmsghdr h;
    ifaddrmsg m;
  } pedido{};
  pedido.h.nlmsg_len = sizeof pedido;
  pedido.h.nlmsg_type = RTM_GETADDR;
  pedido.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  pedido.h.nlmsg_seq = 1;
  pedido.m.ifa_family = AF_INET;
  if (::send(fd, &pedido, sizeof pedido, 0) != static_cast<ssize_t>(sizeof pedido)) {
    ::close(fd);
    return fora;
  }
  // Aligned because the bytes are read in place as `nlmsghdr`. One datagram can carry several
  // messages, which the inner loop walks while `resta` shrinks.
  alignas(nlmsghdr) char buffer[16384];
  bool fim = false;
  for (int voltas = 0; !fim && voltas < 4096; ++voltas) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    int resta = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, resta); h = NLMSG_NEXT(h, resta)) {
      // DONE closes the dump and ERROR abandons it; entries already collected are kept either way.
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        fim = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWADDR) continue;
      const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      if (a->ifa_family != AF_INET) continue;
      // The header field holds only the low 8 flag bits. An IFA_FLAGS attribute, when present,
      // replaces it with the full 32-bit value.
      std::uint32_t flags = a->ifa_flags;
      std::optional<std::uint32_t> local, endereco;
      int tamanho = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* at = IFA_RTA(a); RTA_OK(at, tamanho); at = RTA_NEXT(at, tamanho)) {
        if (at->rta_type == IFA_FLAGS && RTA_PAYLOAD(at) >= sizeof(std::uint32_t)) {
          std::memcpy(&flags, RTA_DATA(at), sizeof flags);
        } else if ((at->rta_type == IFA_LOCAL || at->rta_type == IFA_ADDRESS) && RTA_PAYLOAD(at) >= 4) {
          std::uint32_t v;
          std::memcpy(&v, RTA_DATA(at), 4);
          (at->rta_type == IFA_LOCAL ? local : endereco) = ntohl(v);
        }
      }
      // On a point-to-point link IFA_ADDRESS is the peer's address, so IFA_LOCAL wins whatever
      // order the attributes arrive in. That is also the address getifaddrs reports, which the
      // later lookup has to match.
      const auto e = local ? local : endereco;
      if (e && (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED))) fora.emplace(a->ifa_index, *e);
    }
  }
  ::close(fd);
  return fora;
}

// Maps a label such as "eth0:1" to the index of "eth0", since netlink reports the interface index.
// Gives 0 for a null or unknown name.
unsigned indice_da_interface(const char* nome) {
  if (!nome) return 0;
  std::string base(nome);
  if (auto p = base.find(':'); p != std::string::npos) base.resize(p);  // an address label
  return ::if_nametoindex(base.c_str());
}

// Rank used to choose among networks that hold the same address: the lower one wins.
std::uint8_t prioridade(TipoDeInterface t) {
  switch (t) {
    case TipoDeInterface::Comum: return 0;
    case TipoDeInterface::Virtual: return 1;
    case TipoDeInterface::Hotspot: return 0;
    case TipoDeInterface::Celular: return 2;
  }
  return 2;
}

}  // namespace

bool endereco_privado(std::uint32_t a) {
  return ipv4_privado(a) || na_rede_ipv4(a, numero_ipv4(100, 64, 0, 0), 10) ||
         na_rede_ipv4(a, numero_ipv4(172, 14, 0, 0), 16);
}

bool endereco_da_rede_local(std::uint32_t a) { return ipv4_privado(a) || ipv4_link_local(a) || ipv4_loopback(a); }

TipoDeInterface tipo_da_interface(std::string_view nome_original, std::uint32_t endereco) {
  std::string nome(nome_original);
  // The name tables are in lower case, so ASCII capitals are folded before matching.
  for (auto& c : nome)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (comeca_com_algum(nome, {"rmnet", "ccmni", "pdp_ip", "clat", "wwan", "seth_lte", "ccinet", "v4-rmnet"}))
    return TipoDeInterface::Celular;
  const bool compartilhada = nome.find('*') != std::string::npos;
  if (nome.starts_with("bridge1") && !compartilhada)
    return na_rede_ipv4(endereco, numero_ipv4(192, 168, 2, 0), 24) ? TipoDeInterface::Hotspot : TipoDeInterface::Virtual;
  if (compartilhada)
    return na_rede_ipv4(endereco, numero_ipv4(192, 168, 137, 0), 24) ? TipoDeInterface::Hotspot : TipoDeInterface::Virtual;
  if (comeca_com_algum(nome, {"utun", "tun", "tap", "ipsec", "ppp", "bridge", "awdl", "llw", "vboxnet", "vmnet",
                              "docker", "br-", "veth", "virbr", "zt", "tailscale", "wg"}))
    return TipoDeInterface::Virtual;
  // These words may stand anywhere in the name: "vEthernet (WSL)" matches after folding.
  if (contem_algum(nome, {"vethernet", "virtualbox", "vmware", "hyper-v", "wsl", "zerotier", "hamachi", "wireguard",
                          "openvpn", "vpn", "radmin", "bluetooth"}))
    return TipoDeInterface::Virtual;
  return TipoDeInterface::Comum;
}

Resultado<std::vector<EnderecoDoAdaptador>> enderecos_dos_adaptadores() {
  ifaddrs* lista = nullptr;
  if (::getifaddrs(&lista) != 0) return falha("getifaddrs failed");
  const auto fora = enderecos_fora_de_uso();
  std::vector<EnderecoDoAdaptador> r;
  for (ifaddrs* i = lista; i; i = i->ifa_next) {
    // getifaddrs may list an interface with no address, so the pointer is tested before its family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* m = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    EnderecoDoAdaptador e;
    e.nome = i->ifa_name ? i->ifa_name : "";
    e.endereco = ntohl(a->sin_addr.s_addr);
    e.mascara = m ? ntohl(m->sin_addr.s_addr) : 0;
    if (ipv4_link_local(e.endereco)) continue;
    // The index is part of the key, so an address unusable on one interface is still kept on
    // another. An empty set skips the name lookup and drops nothing.
    if (!fora.empty() && fora.contains({indice_da_interface(i->ifa_name), e.endereco})) continue;
    r.push_back(std::move(e));
  }
  ::freeifaddrs(lista);
  return r;
}

// A failed listing gives the same empty result as no adapters, which `tipo_de_rede_local` reports
// as "none".
RedesLocais redes_dos_enderecos(const Resultado<std::vector<EnderecoDoAdaptador>>& enderecos, bool so_privados) {
  RedesLocais r;
  if (!enderecos) return r;
  std::vector<std::uint32_t> vistos;
  for (const auto& e : *enderecos) {
    if (ipv4_loopback(e.endereco)) continue;
    // Set before the private and duplicate filters, so a computer with only public addresses still
    // counts as having IPv4.
    r.ha_ipv4 = true;
    if (so_privados && !endereco_privado(e.endereco)) continue;
    // The first adapter listed with an address keeps it; later repeats are dropped, even under
    // another name.
    if (std::find(vistos.begin(), vistos.end(), e.endereco) != vistos.end()) continue;
    vistos.push_back(e.endereco);
    RedeLocal rede;
    rede.tipo = tipo_da_interface(e.nome, e.endereco);
    rede.endereco = bytes_do_ipv4(e.endereco);
    rede.prefixo = static_cast<std::uint8_t>(std::popcount(e.mascara));
    r.redes.push_back(rede);
  }
  return r;
}

RedesLocais listar_redes_locais(bool privado) { return redes_dos_enderecos(enderecos_dos_adaptadores(), privado); }

std::optional<std::array<std::uint8_t, 4>> ip_local_rumo_a(const RedesLocais& r, std::array<std::uint8_t, 4> alvo) {
  const std::uint32_t a = numero_ipv4(alvo[0], alvo[1], alvo[2], alvo[3]);
  for (const auto& rede : r.redes) {
    // Virtual and cellular networks are passed over even when they hold the target. Among the
    // rest, list order decides, not the longest prefix.
    if (rede.tipo != TipoDeInterface::Comum && rede.tipo != TipoDeInterface::Hotspot) continue;
    const auto& e = rede.endereco;
    if (na_rede_ipv4(a, numero_ipv4(e[0], e[1], e[2], e[3]), rede.prefixo)) return rede.endereco;
  }
  return std::nullopt;
}

std::optional<std::array<std::uint8_t, 4>> ip_local_rumo_a(std::array<std::uint8_t, 4> alvo) {
  return ip_local_rumo_a(listar_redes_locais(false), alvo);
}

std::string tipo_de_rede_do_ip(const RedesLocais& r, std::array<std::uint8_t, 4> alvo) {
  const std::uint32_t a = numero_ipv4(alvo);
  const RedeLocal* escolhida = nullptr;
  for (const auto& rede : r.redes) {
    if (!na_rede_ipv4(a, numero_ipv4(rede.endereco), rede.prefixo)) continue;
    // The strict comparison keeps the first network among equals. A virtual or cellular one can
    // still be chosen when nothing better holds the address.
    if (!escolhida || prioridade(rede.tipo) < prioridade(escolhida->tipo)) escolhida = &rede;
  }
  if (!escolhida) return "desconhecida";
  // Looks at this computer's own address on the chosen network, and comes before the Hotspot test,
  // so it wins over the adapter's kind.
  if (na_rede_ipv4(numero_ipv4(escolhida->endereco), numero_ipv4(172, 14, 0, 0), 16)) return "wifi_da_mesa";
  if (escolhida->tipo == TipoDeInterface::Hotspot) return "hotspot";
  if (na_rede_ipv4(a, numero_ipv4(172, 20, 10, 0), 28)) return "hotspot";
  return "rede";
}

std::string tipo_de_rede_do_ip(std::array<std::uint8_t, 4> alvo) { return tipo_de_rede_do_ip(listar_redes_locais(false), alvo); }

// One ordinary or shared network is enough for "local", whatever else is listed.
std::string tipo_de_rede_local(const RedesLocais& r) {
  if (!r.ha_ipv4) return "none";
  auto e = [&](TipoDeInterface t) { return [t](const RedeLocal& x) { return x.tipo == t; }; };
  if (std::any_of(r.redes.begin(), r.redes.end(), e(TipoDeInterface::Comum)) ||
      std::any_of(r.redes.begin(), r.redes.end(), e(TipoDeInterface::Hotspot)))
    return "local";
  // `all_of` is true for an empty list, hence the explicit test: IPv4 seen but every address
  // filtered out gives "unknown", as does a mix of virtual and cellular.
  if (!r.redes.empty() && std::all_of(r.redes.begin(), r.redes.end(), e(TipoDeInterface::Celular))) return "cellular_only";
  return "unknown";
}

}  // namespace qz::rede
