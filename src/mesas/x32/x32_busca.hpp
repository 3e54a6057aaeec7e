#pragma once
// Which console family a model name belongs to, and the search for X32, M32 and X-Air
// consoles: "/xinfo" sent to the broadcast addresses of the local networks and to addresses
// the user typed, on both console ports, and the replies gathered for a bounded time.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "contrato/argumentos.hpp"
#include "mesas/busca.hpp"
#include "mesas/osc.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::mesas {

inline constexpr std::uint16_t PORTA_OSC_X32 = 10023;
inline constexpr std::uint16_t PORTA_OSC_XAIR = 10024;

// One X-Air model. Sessions keep a pointer to their row of the constant table.
struct ModeloXair {
  std::string_view nome;
  std::uint32_t canais;
  std::uint32_t auxes;
  std::uint64_t terceiro;  // carried with the row; the phantom-capable headamps
};
extern const std::array<ModeloXair, 5> MODELOS_XAIR;

// X32 or M32, after trimming and upper-casing ("m32c " included).
bool e_familia_x32(std::string_view modelo);
// The X-Air row of a model name; a network name such as XR18-1A-2B-3C gives XR18's.
const ModeloXair* modelo_xair(std::string_view modelo);
// Whether the model text names an X-Air console (XR18, XR16, XR12, MR18, MR12).
bool e_modelo_xair(const std::string& modelo);

struct ConferenciaDoModelo {
  bool confere = false;
  const ModeloXair* linha = nullptr;  // the row an X-Air session continues with
};
// Whether the model a console reports fits the session's family (no row: X32/M32).
ConferenciaDoModelo conferir_modelo_xinfo(const ModeloXair* linha, std::string_view modelo);

// ---- local interfaces ----

struct InterfaceIpv4 {
  std::uint8_t tipo = 2;       // 0 virtual or tunnel, 1 mobile data, 2 other (by adapter name)
  std::uint32_t endereco = 0;  // host order
  std::uint8_t prefixo = 0;    // one bits of the netmask
  bool operator==(const InterfaceIpv4&) const = default;
};
// One record per IPv4 address of the local adapters, loopback left out, no address twice;
// `so_privadas` keeps 10/8, 100.64/10, 172.14/16, 172.16/12 and 192.168/16. Empty when the
// adapters cannot be read.
std::vector<InterfaceIpv4> interfaces_ipv4_locais(bool so_privadas);

// Directed broadcasts in interface order (prefix 0 gives 255.255.255.255; /31 and /32 skipped).
std::vector<std::uint32_t> broadcasts_das_interfaces(std::span<const InterfaceIpv4> interfaces);

// The broadcasts, 255.255.255.255, then the typed dotted quads, each (address, port) once.
std::vector<AlvoDaBusca> alvos_da_busca_x32(std::span<const std::uint32_t> broadcasts,
                                            std::span<const std::string> digitados, std::uint16_t porta);

// ---- replies ----

struct RespostaXinfo {
  std::string endereco;
  std::string nome;
  std::string modelo;
  std::string firmware;
};
std::optional<RespostaXinfo> ler_xinfo(const MensagemOsc& m);

struct ConsoleOscAchado {
  std::string ip;
  std::string nome;
  std::string modelo;
  std::string firmware;
  bool operator==(const ConsoleOscAchado&) const = default;
};
ConsoleOscAchado console_achado_de_xinfo(std::uint32_t ip, const RespostaXinfo& r);
json::Json console_achado_em_json(const ConsoleOscAchado& c);

// The listening time of the command: 700 ms when absent, else clamped to 200..3000 ms.
std::chrono::milliseconds espera_da_busca_x32(std::optional<std::uint64_t> espera_ms);

// Sends "/xinfo" once to every target and listens for the whole time; blocks the caller.
// Consoles sorted by address text; the first accepted reply of an address wins.
Resultado<std::vector<ConsoleOscAchado>> buscar_x32(std::span<const AlvoDaBusca> alvos,
                                                    std::chrono::milliseconds espera);

// Command `osc_buscar_x32` {"ips"?, "esperaMs"?}: the search as a wait of the runtime. More than
// contrato::MAXIMO_DE_ENDERECOS_DA_BUSCA addresses are refused before anything is sent.
void osc_buscar_x32(plataforma::Respondedor resposta, std::optional<contrato::EnderecosDaBusca> ips,
                    std::optional<std::uint64_t> espera_ms);

}  // namespace qz::mesas
