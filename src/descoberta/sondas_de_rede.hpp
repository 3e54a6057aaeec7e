#pragma once
// Small questions about a console's address: does a TCP port answer, what MAC stands behind
// it (from the kernel's neighbour table), and over what kind of network it lies. Connections
// to the link port first take a reservation of the per-address gate, so that probes never
// crowd a console beyond what the gate admits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "contrato/argumentos.hpp"
#include "rede/endereco.hpp"
#include "plataforma/janela.hpp"

namespace qz::descoberta {

// The consoles' fixed ports. Tests that reach consoles on loopback may change them before use.
struct PortasDaDescoberta {
  std::uint16_t udp = 8086;  // link frames
  std::uint16_t ws = 8088;   // the link's WebSocket, gated
  std::uint16_t pagina = 8080;
  std::uint16_t pagina_alternativa = 80;
};
PortasDaDescoberta& portas();

// "1.2.3.4" or "[::1]" (no names, no IPv6 address without brackets) with the port.
std::optional<rede::EnderecoDeSocket> ler_endereco_de_socket(std::string_view ip, std::uint16_t porta);

// Blocking. `ip` is a dotted IPv4 address or a bracketed IPv6 one (no names); on the link
// port the gate is passed first (class 0, waiting at most the time-out).
bool porta_tcp_aberta(const std::string& ip, std::uint16_t porta, std::uint32_t tempo_ms);

// The MAC of the address in a text laid out as /proc/net/arp: the row whose address is the
// text exactly and whose entry is complete, as AA:BB:CC:DD:EE:FF.
std::optional<std::string> mac_na_tabela(std::string_view tabela, std::string_view ip);
// The same from the kernel's table; blocking (a file read), never runs a program.
std::optional<std::string> mac_pela_tabela_arp(const std::string& ip);
// Up to three looks at the table, each after nudging the address with a connection to its
// link port, 200 ms apart.
std::optional<std::string> resolver_mac(const std::string& ip);

// ---- commands ----
void probe_tcp_port(plataforma::Respondedor r, std::string ip, std::uint16_t porta);
void probe_mixer_reachable(plataforma::Respondedor r, std::string ip);
json::Json mixer_network_kind(std::string ip);
// Runs as a wait of the runtime; the window's thread only hands it over.
void resolve_mixer_mac(plataforma::Respondedor r, std::string ip);

}  // namespace qz::descoberta
