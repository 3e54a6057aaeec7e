#pragma once
// Discovery of the maker's consoles in update mode: type-0 probes to a list of IPv4 targets on
// two UDP ports, three bursts 300 ms apart, one type-57 text request to each address that
// answers, and what every address said about itself, in ascending address order.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "korva-updater/quadro.hpp"

namespace qz::korva {

using Ipv4 = std::uint32_t;  // host byte order

struct RespostaDeDescoberta {
  std::string nome;
  std::optional<std::string> fw_ver;
  std::optional<std::string> fw_build;
  std::optional<std::string> identificador;
  std::optional<std::uint8_t> maquina;
  bool pela_porta_a = false;
  bool pela_porta_b = false;
};

using MesasEncontradas = std::vector<std::pair<Ipv4, RespostaDeDescoberta>>;

struct InterfaceIpv4 {
  Ipv4 endereco = 0;
  Ipv4 mascara = 0;
  std::optional<Ipv4> broadcast;
};

// 255.255.255.255, then each non-loopback interface's broadcast address once.
std::vector<Ipv4> alvos_padrao_de(const std::vector<InterfaceIpv4>& interfaces);
std::vector<Ipv4> alvos_padrao();

// Blocking; the socket's set-up and receive errors are returned, everything malformed is
// ignored. An empty `alvos` asks the default targets.
std::expected<MesasEncontradas, std::error_code> procurar_mesas(const std::vector<Ipv4>& alvos,
                                                                std::chrono::milliseconds duracao,
                                                                std::uint16_t porta_a, std::uint16_t porta_b);

// What one reply adds to an address's entry.
void ler_resposta(RespostaDeDescoberta& r, const QuadroRecebido& q);
// The bytes up to the first NUL, as UTF-8 with replacement, trimmed.
std::string texto_ate_nulo(Vista bytes);
// The type-57 probe's 45-byte payload and the name of the fifth reply key ("SP1_UID").
Bytes payload_da_sonda_de_texto();
std::string quinta_chave();

}  // namespace qz::korva
