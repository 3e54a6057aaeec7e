#pragma once
// One console found on the network as discovery answers it, and the record built for a
// console that answered a UDP probe.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "descoberta/memorias.hpp"
#include "mesas/texto_do_aparelho.hpp"
#include "qz-comum/json.hpp"

namespace qz::descoberta {

struct MesaDescoberta {
  std::string id;
  std::string name;
  std::string ip;
  std::optional<std::string> mac_address;
  std::optional<std::string> model;
  std::optional<std::uint16_t> channels;
  std::string status;
  std::string source;
  std::optional<std::string> device_name;
  std::optional<std::string> firmware_version;
  std::optional<std::string> discovered_via;
  std::optional<std::uint8_t> product_sku;
  std::optional<std::string> mesa_id;
  std::optional<std::string> sp1_uid;
  bool operator==(const MesaDescoberta&) const = default;
};

// The first eight keys always ("macAddress", "model" and "channels" as null when absent), the
// last six only when present.
json::Json mesa_em_json(const MesaDescoberta& m);
json::Json mesas_em_json(const std::vector<MesaDescoberta>& l);

// What the identity cache holds for an address, when it names the console at all.
struct FatosDeReserva {
  std::optional<std::string> nome_do_aparelho;
  std::optional<std::string> versao_do_firmware;
  std::optional<std::string> codigo_de_identidade;
  std::optional<std::string> uid_do_chip;
  std::optional<std::uint16_t> canais;
};
std::optional<FatosDeReserva> identidade_em_cache_do_ip(std::uint32_t ip);

std::vector<std::string> juntar_textos_presentes(std::initializer_list<const std::optional<std::string>*> textos);

// Nothing when the answer names no channel count or no name.
std::optional<MesaDescoberta> montar_mesa_descoberta(std::uint32_t ip, const RespostaColhida& ola,
                                                     const std::optional<mesas::TextoDoAparelho>& texto,
                                                     const std::optional<FatosDeReserva>& reserva,
                                                     const std::optional<std::string>& mac);

}  // namespace qz::descoberta
