#pragma once
// What PipeWire, behind its ALSA plugin, says of the node a PCM reaches and of its graph: the
// plugin itself takes any channel count and any rate, and converts what differs from the node
// and the graph.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qz-studio-motor/placa/sistema.hpp"

namespace qz::motor {

struct NoDoServidor {
  std::uint16_t canais = 0;         // of the node behind the PCM; 0 when it does not say
  std::uint32_t taxa = 0;           // the graph's rate (a forced rate first)
  std::uint32_t maior_periodo = 0;  // the longest period the graph may run at, in frames
};

// The node that `alvo` names (empty: the session's default of that direction), read from a
// dump of the running session (`pw-dump`, with a time limit); nullopt when no session answers.
std::optional<NoDoServidor> consultar_servidor_de_som(Sentido s, const std::string& alvo,
                                                      std::chrono::milliseconds prazo = std::chrono::seconds(3));

// The same from a dump's text, for the tests.
std::optional<NoDoServidor> ler_dump_do_servidor(std::string_view dump, Sentido s, const std::string& alvo);

}  // namespace qz::motor
