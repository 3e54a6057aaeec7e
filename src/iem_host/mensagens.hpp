#pragma once
// The in-ear-monitor messages: what a phone sends the host (`ClientMsg`) and what the host
// sends a phone (`HostMsg`), one JSON object per WebSocket text message, tagged by "type".
// The reader is strict (exact widths, duplicate keys refused, bounded depth and size); the
// writers give the plain text form (keys in field order, "type" first) and the value form.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::iem {

using json::Json;

// ---- records shared with the page's arguments ----

// A named source with a level and a pan (the digi source, an effect return).
struct SourceInfo {
  std::string name;
  std::string color;
  std::uint16_t value = 0;
  std::optional<std::uint16_t> pan;
  bool operator==(const SourceInfo&) const = default;
};

// One entry of "fone_options".
struct OpcaoDeFone {
  std::uint8_t aux_index = 0;
  std::string label;
  std::string name;
  std::string color;
  std::optional<std::string> taken_by;
  bool operator==(const OpcaoDeFone&) const = default;
};

// ---- phone to host ----

namespace cliente {
struct Join {
  std::string device_id;
  std::string code;
  std::string name;
  std::optional<std::string> ownership_token;
  std::string device_label;
  std::optional<std::string> mesa_id;
  std::optional<std::uint8_t> protocolo;
};
struct Escrever {
  std::string caminho;
  Json valor;
  std::uint64_t s = 0;
};
struct Name {
  std::string name;
};
struct AuxSend {
  std::int64_t channel = 0;
  std::int64_t value = 0;
  std::uint64_t s = 0;
};
struct AuxPan {
  std::int64_t channel = 0;
  std::int64_t value = 0;
  std::uint64_t s = 0;
};
struct MuteDoEnvio {
  std::int64_t channel = 0;
  bool mudo = false;
};
struct Master {
  std::int64_t value = 0;
  std::uint64_t s = 0;
};
struct FolderState {
  Json state;
};
struct PastasDesligadas {
  std::vector<std::int64_t> dcas;
  std::uint64_t em = 0;
};
struct Leave {};
struct BridgeGap {
  std::uint32_t duration_ms = 0;
  std::string reason;
  std::optional<std::uint64_t> rx_gap_ms;
  std::optional<std::uint64_t> host_gap_ms;
  std::optional<std::uint64_t> seq_missing;
  std::optional<std::uint64_t> phone_stall_ms;
  std::optional<bool> phone_hidden;
  std::optional<std::string> phone_platform;
  std::optional<bool> shown;
  std::optional<std::uint64_t> late_skipped;
};
struct Ping {};
struct ChooseFone {
  std::uint8_t aux_index = 0;
};
struct DiretoAssinar {
  std::string a1;
  std::string x;
};
struct DiretoEstado {
  std::string estado;
};
struct GerentePedido {};
struct GerenteProva {
  std::string prova;
  std::string nome;
};
struct GerenteAcao {
  Json acao;
};
}  // namespace cliente

// In the order of the tags below.
using ClientMsg = std::variant<cliente::Join, cliente::Escrever, cliente::Name, cliente::AuxSend, cliente::AuxPan,
                               cliente::MuteDoEnvio, cliente::Master, cliente::FolderState,
                               cliente::PastasDesligadas, cliente::Leave, cliente::BridgeGap, cliente::Ping,
                               cliente::ChooseFone, cliente::DiretoAssinar, cliente::DiretoEstado,
                               cliente::GerentePedido, cliente::GerenteProva, cliente::GerenteAcao>;

inline constexpr std::size_t VARIANTES_DO_CLIENTE = std::variant_size_v<ClientMsg>;
extern const std::array<std::string_view, VARIANTES_DO_CLIENTE> TIPOS_DO_CLIENTE;

// The largest text message a phone may send (the WebSocket layer refuses larger ones too), and
// the deepest nesting of arrays and objects inside it.
inline constexpr std::size_t MAIOR_MENSAGEM_DO_TELEFONE = 64 * 1024;
inline constexpr std::size_t PROFUNDIDADE_DA_MENSAGEM = 127;

// The variant whose tag is exactly `tipo`.
Resultado<std::size_t> identificar_variante_client_msg(std::string_view tipo);
// One text message; the refusal's text is only diagnostic and never leaves the host.
Resultado<ClientMsg> ler_client_msg(std::string_view texto);

// ---- host to phone ----

namespace host {
struct Waiting {};
struct AuxBusy {
  std::uint8_t aux_index = 0;
  std::string occupied_by_name;
};
struct SessionApproved {
  std::uint8_t aux_index = 0;
  std::string aux_label;
  std::vector<std::string> channel_names;
  std::vector<std::string> channel_colors;
  std::vector<std::uint16_t> sends;
  std::uint16_t master = 0;
  bool aux_linked = false;
  std::vector<std::optional<std::uint16_t>> pans;
  std::vector<std::uint16_t> links;
  std::optional<SourceInfo> digi;
  std::vector<SourceInfo> fx;
  std::string ownership_token;
};
struct AuxSendUpdate {
  std::uint8_t aux_index = 0;
  std::uint16_t channel = 0;
  std::uint16_t value = 0;
};
struct AuxPanUpdate {
  std::uint8_t aux_index = 0;
  std::uint16_t channel = 0;
  std::uint16_t value = 0;
};
struct Folders {
  std::uint8_t aux_index = 0;
  Json folders;
  Json state;
};
struct EstadoDosEnvios {
  std::uint8_t aux_index = 0;
  std::optional<std::vector<std::uint16_t>> mudos;
  bool separado = false;
};
struct PastasDesligadas {
  std::uint8_t aux_index = 0;
  std::vector<std::uint32_t> dcas;
  std::uint64_t em = 0;
  std::string por;
};
struct Meters {
  std::vector<std::int16_t> ch;
  std::vector<std::int16_t> digi;
  std::vector<std::vector<std::int16_t>> fx;
};
struct AuxFreed {
  std::uint8_t aux_index = 0;
};
struct MemberRemoved {
  std::string reason;
};
struct SessionClosed {
  std::string reason;
};
struct NameTaken {
  std::string name;
};
struct JoinRejected {
  std::string reason;
};
struct Link {
  std::string state;
  std::uint64_t seq = 0;
  std::uint64_t host_ms = 0;
};
struct Pong {};
struct Ack {
  std::uint64_t s = 0;
};
struct FoneOptions {
  std::vector<OpcaoDeFone> fones;
};
struct FoneTaken {
  std::uint8_t aux_index = 0;
  std::string taken_by;
};
struct AwaitingApproval {
  std::uint8_t aux_index = 0;
};
struct Locked {
  bool locked = false;
};
struct Paused {
  bool paused = false;
};
struct CodigoNovo {
  std::string code;
};
struct Renomeado {
  std::string name;
};
struct Direto {
  Json info;
  Json permissoes;  // null: the key is left out
};
struct DiretoA2 {
  std::string a2;
};
struct DiretoRecusado {
  std::string motivo;
};
struct Recusado {
  std::string caminho;
};
struct GerenteDesafio {
  std::string nonce;
};
struct GerenteOk {
  Json estado;
};
struct GerenteEstado {
  Json estado;
};
struct GerenteRecusado {
  std::string motivo;
};
}  // namespace host

using HostMsg =
    std::variant<host::Waiting, host::AuxBusy, host::SessionApproved, host::AuxSendUpdate, host::AuxPanUpdate,
                 host::Folders, host::EstadoDosEnvios, host::PastasDesligadas, host::Meters, host::AuxFreed,
                 host::MemberRemoved, host::SessionClosed, host::NameTaken, host::JoinRejected, host::Link,
                 host::Pong, host::Ack, host::FoneOptions, host::FoneTaken, host::AwaitingApproval,
                 host::Locked, host::Paused, host::CodigoNovo, host::Renomeado, host::Direto, host::DiretoA2,
                 host::DiretoRecusado, host::Recusado, host::GerenteDesafio, host::GerenteOk,
                 host::GerenteEstado, host::GerenteRecusado>;

inline constexpr std::size_t VARIANTES_DO_HOST = std::variant_size_v<HostMsg>;
extern const std::array<std::string_view, VARIANTES_DO_HOST> TIPOS_DO_HOST;

std::string_view tipo_da_mensagem(const HostMsg& m);

// The plain form: compact text, "type" first, then the fields in their order; free values
// with their keys in ascending byte order.
std::string escrever_mensagem_do_host(const HostMsg& m);
// The value form: the same members as a JSON object (printed with the keys sorted).
Json mensagem_do_host_para_valor(const HostMsg& m);
// The text a phone of the new format receives: the value form, keys sorted at every level.
std::string texto_no_formato_novo(const HostMsg& m);

// Records written field by field.
Json fonte_em_json(const SourceInfo& s);
Json opcao_de_fone_em_json(const OpcaoDeFone& o);

}  // namespace qz::iem

template <>
struct qz::json::DescricaoDoRegistro<qz::iem::SourceInfo> {
  using R = qz::iem::SourceInfo;
  static constexpr std::string_view nome = "SourceInfo";
  static constexpr auto campos = std::tuple(campo("name", &R::name), campo("color", &R::color),
                                            campo("value", &R::value), campo_com_padrao("pan", &R::pan));
};
