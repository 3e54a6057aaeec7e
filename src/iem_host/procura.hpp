#pragma once
// The client side of in-ear-monitor discovery: "QZIEM?" over UDP to port 8099 of the local
// networks, from a socket of its own on a free port, and the answers read strictly. Every
// routine blocks for its listening windows: the commands run them among the runtime's waits,
// each on a thread of its own, never on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contrato/argumentos.hpp"
#include "qz-comum/json.hpp"
#include "rede/redes_locais.hpp"

namespace qz::iem {

struct SessaoAchada {
  std::string code;
  std::string mixer_name;
  std::uint32_t musicians_online = 0;
  std::string host_ip;
  std::optional<std::string> mesa_id;
};
json::Json escrever_resposta_de_descoberta_iem(const SessaoAchada& s);

// One answer datagram from `host_ip`, or nothing when it is not a usable answer (this
// process's own answers included).
std::optional<SessaoAchada> ler_resposta_de_descoberta(std::string_view datagrama, const std::string& host_ip);

// a.b.c.1 to a.b.c.254 inside each ordinary or shared network (virtual ones when there are
// none), without the interface's own address, the network's and its broadcast (host order).
std::vector<std::uint32_t> enderecos_de_varredura(const std::vector<rede::RedeLocal>& redes);
// The known addresses of a light search: trimmed dotted IPv4, no 0.0.0.0, broadcast, loopback
// or multicast, no repeats, at most 16.
std::vector<std::uint32_t> alvos_conhecidos(const std::vector<std::string>& conhecidos);

// A search keeps the sessions of at most this many addresses, those that answered last.
inline constexpr std::size_t MAXIMO_DE_SESSOES_ACHADAS = 64;
std::vector<SessaoAchada> procurar_sessoes_iem(bool leve, const std::vector<std::string>& conhecidos);
std::optional<std::string> procurar_host_da_sessao(const std::string& codigo, std::optional<std::uint32_t> ultimo);

// The commands. A `conhecidos` list longer than contrato::MAXIMO_DE_ENDERECOS_DA_BUSCA is
// refused before anything is sent.
Resultado<json::Json> iem_discover_sessions(std::optional<bool> leve, std::optional<contrato::EnderecosDaBusca> conhecidos);
json::Json iem_discover_host(std::string code, std::optional<std::string> last_ip);
// One query to a.b.c.1 of each local network, so that the system lists the local peers.
json::Json iem_prime_local_network();

}  // namespace qz::iem
