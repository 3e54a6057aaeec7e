#pragma once
// The search for Soundcraft Ui consoles: optionally sweep the machine's own private subnets
// for hosts that take a TCP connection on port 80, merge them with the addresses the page
// listed and the console's access-point address 10.10.1.1, then probe each target over the
// console's WebSocket and keep those that announce a Ui model. Every call starts from
// scratch and joins all its threads before it returns.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "contrato/argumentos.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"
#include "rede/redes_locais.hpp"

namespace qz::mesas {

struct UiAchada {
  std::string ip;
  std::string nome;      // "Ui12", "Ui16" or "Ui24R"
  std::string modelo;    // "ui12", "ui16" or "ui24"
  std::string firmware;  // empty when the console announced none
  bool operator==(const UiAchada&) const = default;
};
json::Json ui_achada_em_json(const UiAchada& u);

inline constexpr std::uint32_t IP_DO_PONTO_DE_ACESSO_UI = 0x0A0A0101;  // 10.10.1.1
inline constexpr std::size_t LOTE_DA_VARREDURA_UI = 64;
inline constexpr std::size_t LOTE_DAS_SONDAS_UI = 32;
// At most this many consoles are probed per call, and swept candidates are at most four
// whole /24 subnets: a call stays within a few seconds whatever the page or the adapters hold.
inline constexpr std::size_t MAIS_ALVOS_UI = 256;
inline constexpr std::size_t MAIS_CANDIDATOS_UI = 4 * 254;

// 900 ms when absent, else clamped to 200..3000 ms.
std::chrono::milliseconds espera_da_busca_ui(std::optional<std::uint64_t> espera_ms);

// Whether a probe may go to the address: private networks and link-local only, never
// 0.0.0.0, 255.255.255.255, loopback or a public address.
bool alvo_permitido_ui(std::uint32_t ip);

// Sweep candidates of the adapters (host order): ordinary adapters of prefix 24 or more,
// outside 172.14/16, hosts 1..254 of the adapter's last octet's block.
std::vector<std::uint32_t> candidatos_da_varredura_ui(const std::vector<rede::RedeLocal>& redes);
// The page's addresses first, then 10.10.1.1, then the swept hosts; no repeats.
std::vector<std::uint32_t> juntar_alvos_ui(const std::vector<std::string>& ips, const std::vector<std::uint32_t>& varridos);

// What the search reaches the network with; tests put their own in.
struct MeiosDaBuscaUi {
  std::uint16_t porta = 80;
  std::function<std::vector<rede::RedeLocal>()> redes;
  // TCP connections to each (ip, porta) within the time, all at once: accepted or not, in order.
  std::function<std::vector<bool>(std::span<const std::uint32_t> ips, std::uint16_t porta, std::chrono::milliseconds prazo)>
      aceitam_tcp;
  std::function<std::optional<UiAchada>(std::uint32_t ip, std::uint16_t porta, std::chrono::milliseconds espera)> sondar;
  // Starts one unnamed worker; throws std::system_error when it cannot.
  std::function<std::thread(std::function<void()>)> iniciar;
};
MeiosDaBuscaUi meios_da_busca_ui();

Resultado<std::vector<std::uint32_t>> varrer_porta_80(const MeiosDaBuscaUi& meios);
Resultado<std::vector<UiAchada>> sondar_uis(const std::vector<std::uint32_t>& alvos, std::chrono::milliseconds espera,
                                           const MeiosDaBuscaUi& meios);
// One target: connect (600 ms), listen up to `espera` for the model and firmware lines.
std::optional<UiAchada> sondar_ui(std::uint32_t ip, std::uint16_t porta, std::chrono::milliseconds espera);
Resultado<std::vector<UiAchada>> buscar_uis(const std::vector<std::string>& ips, bool varrer,
                                           std::chrono::milliseconds espera, const MeiosDaBuscaUi& meios);

// Command `ui_buscar_soundcraft` {"ips"?, "varrer"?, "esperaMs"?}: the search as a wait of the runtime.
// More than contrato::MAXIMO_DE_ENDERECOS_DA_BUSCA addresses are refused before anything is probed.
void ui_buscar_soundcraft(plataforma::Respondedor resposta, std::optional<contrato::EnderecosDaBusca> ips,
                          std::optional<bool> varrer, std::optional<std::uint64_t> espera_ms);

}  // namespace qz::mesas
