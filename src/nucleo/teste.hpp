#pragma once
// What test runs of the program use to reach a simulated console without the network's link
// transports: a transport over a local TCP stream (each datagram as a 2-byte big-endian length
// and its bytes), and the command that registers a connection over it. The command exists
// only when the program runs with QZ_NUCLEO_DE_TESTE=1.
//
//   nucleo_teste_ligar {"porta", "sku"?, "canais"?, "significado"?, "tabela"?, "canal"}
//     -> the connection id; every session event goes to the channel as {"type":"Teste","data":...}
#include <cstdint>
#include <optional>
#include <string_view>

#include "contrato/comando.hpp"
#include "nucleo/sessao.hpp"

namespace qz::nucleo {

inline constexpr const char* VARIAVEL_DO_NUCLEO_DE_TESTE = "QZ_NUCLEO_DE_TESTE";

// Settings that test runs of the program give through the environment, read only with the
// variable above: the console's link ports (QZ_NUCLEO_PORTA_UDP, QZ_NUCLEO_PORTA_TCP) and the
// presence watchdog's silence limit in ms (QZ_NUCLEO_SILENCIO_MS).
struct AjustesDeTeste {
  std::optional<std::uint16_t> porta_udp;
  std::optional<std::uint16_t> porta_tcp;
  std::optional<std::uint64_t> silencio_ms;
};
const AjustesDeTeste& ajustes_de_teste();

// Connects to 127.0.0.1 at the port; the reader ends with LeituraAcabou at the end of the
// stream and ErroTransporte on an error.
AbridorDeTransporte abridor_de_fluxo(std::uint16_t porta, TipoDeLigacao tipo = TipoDeLigacao::udp);

// The test command of that name, or nothing (always nothing without the variable).
const contrato::Comando* comando_de_teste(std::string_view nome);

}  // namespace qz::nucleo
