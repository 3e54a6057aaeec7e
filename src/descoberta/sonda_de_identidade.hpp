#pragma once
// `probe_mixer_identity`: who one of the maker's consoles is, known only by its address. It
// answers from the identity cache while a remembered identity is fresh and plausible,
// otherwise asks the console with the direct device-text probe, and publishes the identity
// sheet it decides as "mesa-quem".
#include <cstdint>
#include <optional>
#include <string>

#include "contrato/argumentos.hpp"
#include "mesas/quem.hpp"
#include "plataforma/janela.hpp"

namespace qz::descoberta {

// {"firmwareVersion","deviceName","channels","mesaId","sp1Uid","fromCache","cacheRejected"}
struct IdentidadeSondada {
  std::optional<std::string> firmware_version;
  std::optional<std::string> device_name;
  std::optional<std::uint16_t> channels;
  std::optional<std::string> mesa_id;
  std::optional<std::string> sp1_uid;
  bool from_cache = false;
  bool cache_rejected = false;
};
json::Json identidade_sondada_em_json(const IdentidadeSondada& i);

// The whole probe on the calling thread (blocking); `app` receives the sheet.
IdentidadeSondada sondar_identidade(plataforma::Janela* app, const std::string& ip, std::optional<std::uint16_t> esperados,
                                    bool fresca, const std::optional<std::string>& mac);

// The command: the cache is read at once, the console asked in a wait of the runtime.
void probe_mixer_identity(plataforma::Respondedor r, contrato::App app, std::string ip,
                          std::optional<std::uint16_t> esperados, std::optional<bool> fresca,
                          std::optional<std::string> mac, std::optional<bool> so_udp);

}  // namespace qz::descoberta
