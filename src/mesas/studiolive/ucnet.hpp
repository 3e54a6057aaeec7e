#pragma once
// The UCNet wire format of StudioLive consoles: the frame that carries every message on the
// TCP control connection and in every UDP datagram, the splitter that cuts frames out of the
// TCP stream, and the payloads the driver sends or reads. Little-endian throughout.
//
//   frame: 55 43 00 01 | u16 payload length + 6 | two type bytes | u32 address word | payload
//
// Everything here works on the bytes it is given; `enviar_parametro_ucnet` alone writes, to
// the output its caller passes.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::mesas {

using Bytes = std::vector<std::uint8_t>;
using VistaDeBytes = std::span<const std::uint8_t>;

inline constexpr std::array<std::uint8_t, 4> MAGIA_UCNET{0x55, 0x43, 0x00, 0x01};
inline constexpr std::size_t CABECALHO_UCNET = 12;
// Address words this system writes: "UM" carries the first, every other frame the second.
inline constexpr std::uint32_t ENDERECO_UCNET_UM = 0x00650000;
inline constexpr std::uint32_t ENDERECO_UCNET = 0x0065006A;

// A frame cut from the TCP stream: its two type bytes as received, and its payload.
struct QuadroUcnet {
  std::array<std::uint8_t, 2> tipo{};
  Bytes carga;
  bool operator==(const QuadroUcnet&) const = default;
  bool e(std::string_view t) const { return t.size() == 2 && tipo[0] == t[0] && tipo[1] == t[1]; }
};

// One parameter message (PV: 32-bit float, PS: text, PC: unsigned 32-bit).
struct MensagemUcnet {
  struct PV {
    std::string chave;
    float valor = 0;
    bool operator==(const PV&) const = default;
  };
  struct PS {
    std::string chave;
    std::string texto;
    bool operator==(const PS&) const = default;
  };
  struct PC {
    std::string chave;
    std::uint32_t valor = 0;
    bool operator==(const PC&) const = default;
  };
  std::variant<PV, PS, PC> v;
  const std::string& chave() const;
  bool operator==(const MensagemUcnet&) const = default;
};
inline MensagemUcnet pv(std::string chave, float valor) { return {MensagemUcnet::PV{std::move(chave), valor}}; }
inline MensagemUcnet ps(std::string chave, std::string texto) { return {MensagemUcnet::PS{std::move(chave), std::move(texto)}}; }
inline MensagemUcnet pc(std::string chave, std::uint32_t valor) { return {MensagemUcnet::PC{std::move(chave), valor}}; }

// The frame bytes: the first two bytes of `tipo` as its type.
Bytes montar_quadro_ucnet(std::string_view tipo, VistaDeBytes carga, std::uint32_t endereco);

// Cuts every complete frame off the front of the stream buffer; junk before a magic is
// dropped and an incomplete frame stays for the next call. Never fails.
std::vector<QuadroUcnet> separar_quadros_ucnet(Bytes& buffer);

Bytes carga_pv(std::string_view chave, float valor);
Bytes carga_ps(std::string_view chave, std::string_view texto);
Bytes carga_pc(std::string_view chave, std::uint32_t valor);
// The whole frame of a parameter message (address word 0x0065006A).
Bytes quadro_de_parametro_ucnet(const MensagemUcnet& m);

std::optional<MensagemUcnet> ler_carga_pv(VistaDeBytes carga);
std::optional<MensagemUcnet> ler_carga_pc(VistaDeBytes carga);
std::optional<MensagemUcnet> ler_carga_ps(VistaDeBytes carga);

// "JM": u32 byte count, then the compact JSON text (members in byte order of their keys).
Bytes carga_jm(const nlohmann::json& valor);
nlohmann::json json_de_inscricao(std::string_view descricao, std::string_view identificador);
nlohmann::json json_de_desinscricao();

// Where a frame is written: the whole frame or false. The session's TCP connection is one.
class SaidaUcnet {
 public:
  virtual ~SaidaUcnet() = default;
  virtual bool escrever_tudo(VistaDeBytes dados) = 0;
};
bool enviar_parametro_ucnet(SaidaUcnet& saida, const MensagemUcnet& m);

// "ZB": the state bytes, or nothing when the count runs past the payload.
std::optional<VistaDeBytes> dados_de_zb(VistaDeBytes carga);

// "CK": one piece of a longer state transfer, read in the first header layout that fits.
struct PedacoUcnet {
  std::uint32_t deslocamento = 0;
  std::uint32_t total = 0;
  VistaDeBytes pedaco;
};
std::optional<PedacoUcnet> ler_pedaco_ck(VistaDeBytes carga);

// "MS": meter and fader data.
struct BlocoDeMedidores {
  std::array<std::uint8_t, 2> tipo{};  // kind, variant
  std::vector<std::uint16_t> medidas;
  bool operator==(const BlocoDeMedidores&) const = default;
};
struct DatagramaDeMedidores {
  std::string etiqueta;  // "levl", "fdrs", ...
  std::vector<BlocoDeMedidores> blocos;
};
std::optional<DatagramaDeMedidores> ler_medidores_ucnet(VistaDeBytes carga);

// The names of the channel blocks by kind number (0 "line" ... 7 "main").
inline constexpr std::array<std::string_view, 8> BLOCOS_UCNET{"line", "return", "fxreturn", "talkback",
                                                              "aux",  "fxbus",  "sub",      "main"};

// A received UDP datagram is one frame: at least 12 bytes that begin with the magic.
bool e_datagrama_ucnet(VistaDeBytes d);

}  // namespace qz::mesas
