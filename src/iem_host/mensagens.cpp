/*
 * Turns the phones' JSON text into ClientMsg values and HostMsg values into JSON text. A message's
 * "type" and its place in the variant are tied together by two tables, so the tables and the
 * variants must keep the same order. Reading goes from size check to parsing, then to the tag, its
 * index and the strict reader of that alternative, and the first failure is returned as an error.
 * Writing puts the type first and lets one visitor add the fields; the new format is translated
 * from that same value.
 */
#include "iem_host/mensagens.hpp"
#include "iem_host/significado.hpp"

#include <array>
#include <utility>

namespace qz::iem {

using namespace cliente;

// The position of a name is the index of its alternative in ClientMsg: "join" is 0, "escrever" is
// 1. A name out of order would have its message read with another type's fields, and one left out
// would leave an empty name at the end without a compile error.
const std::array<std::string_view, VARIANTES_DO_CLIENTE> TIPOS_DO_CLIENTE = {
    "join",        "escrever",   "name",           "aux_send",       "aux_pan",        "mute_do_envio",
    "master",      "folder_state", "pastas_desligadas", "leave",      "bridge_gap",     "ping",
    "choose_fone", "direto_assinar", "direto_estado", "gerente_pedido", "gerente_prova", "gerente_acao",
};

// Indexed by the alternative held in a HostMsg, so a new message needs its name at the same
// position here as in the variant.
const std::array<std::string_view, VARIANTES_DO_HOST> TIPOS_DO_HOST = {
    "waiting",         "aux_busy",        "session_approved", "aux_send_update", "aux_pan_update",
    "folders",         "estado_dos_envios", "pastas_desligadas", "meters",        "aux_freed",
    "member_removed",  "session_closed",  "name_taken",       "join_rejected",   "link",
    "pong",            "ack",             "fone_options",     "fone_taken",      "awaiting_approval",
    "locked",          "paused",          "codigo_novo",      "renomeado",       "direto",
    "direto_a2",       "direto_recusado", "recusado",         "gerente_desafio", "gerente_ok",
    "gerente_estado",  "gerente_recusado",
};

}  // namespace qz::iem

// The variants' fields for the strict record reader. Optional fields may be left off at the
// end of the array form like defaulted ones.
namespace qz::json {
using namespace qz::iem::cliente;
// Opens a specialization that QZ_FIM closes. The field list stays between the two instead of being
// a macro argument, because its commas would split it. The literals join, so Join is named
// "variant ClientMsg::Join".
#define QZ_VARIANTE(T, N) \
  template <>             \
  struct DescricaoDoRegistro<T> { static constexpr std::string_view nome = "variant ClientMsg::" N;
#define QZ_FIM \
  }            \
  ;
// Only `device_id` is required; the rest take their defaults. The order of the fields matters,
// because the array form is read by position: ["join", "d1", "1234"] sets `device_id` and `code`.
QZ_VARIANTE(Join, "Join")
static constexpr auto campos =
    std::tuple(campo("device_id", &Join::device_id), campo_com_padrao("code", &Join::code),
               campo_com_padrao("name", &Join::name), campo_com_padrao("ownership_token", &Join::ownership_token),
               campo_com_padrao("device_label", &Join::device_label), campo_com_padrao("mesa_id", &Join::mesa_id),
               campo_com_padrao("protocolo", &Join::protocolo));
QZ_FIM
QZ_VARIANTE(Escrever, "Escrever")
static constexpr auto campos = std::tuple(campo("caminho", &Escrever::caminho), campo("valor", &Escrever::valor),
                                          campo_com_padrao("s", &Escrever::s));
QZ_FIM
QZ_VARIANTE(Name, "Name")
static constexpr auto campos = std::tuple(campo("name", &Name::name));
QZ_FIM
QZ_VARIANTE(AuxSend, "AuxSend")
static constexpr auto campos = std::tuple(campo("channel", &AuxSend::channel), campo("value", &AuxSend::value),
                                          campo_com_padrao("s", &AuxSend::s));
// In array form ["aux_send", 3, 0.5] gives channel 3 and value 0.5, with `s` left at its default.
QZ_FIM
QZ_VARIANTE(AuxPan, "AuxPan")
static constexpr auto campos = std::tuple(campo("channel", &AuxPan::channel), campo("value", &AuxPan::value),
                                          campo_com_padrao("s", &AuxPan::s));
QZ_FIM
QZ_VARIANTE(MuteDoEnvio, "MuteDoEnvio")
static constexpr auto campos = std::tuple(campo("channel", &MuteDoEnvio::channel), campo("mudo", &MuteDoEnvio::mudo));
QZ_FIM
QZ_VARIANTE(Master, "Master")
static constexpr auto campos = std::tuple(campo("value", &Master::value), campo_com_padrao("s", &Master::s));
QZ_FIM
QZ_VARIANTE(FolderState, "FolderState")
static constexpr auto campos = std::tuple(campo("state", &FolderState::state));
QZ_FIM
QZ_VARIANTE(PastasDesligadas, "PastasDesligadas")
static constexpr auto campos =
    std::tuple(campo_com_padrao("dcas", &PastasDesligadas::dcas), campo_com_padrao("em", &PastasDesligadas::em));
QZ_FIM
QZ_VARIANTE(Leave, "Leave")
static constexpr auto campos = std::tuple();
// An empty tuple describes a message that carries nothing besides its tag.
QZ_FIM
QZ_VARIANTE(BridgeGap, "BridgeGap")
static constexpr auto campos =
    std::tuple(campo("duration_ms", &BridgeGap::duration_ms), campo("reason", &BridgeGap::reason),
               campo_com_padrao("rx_gap_ms", &BridgeGap::rx_gap_ms), campo_com_padrao("host_gap_ms", &BridgeGap::host_gap_ms),
               campo_com_padrao("seq_missing", &BridgeGap::seq_missing),
               campo_com_padrao("phone_stall_ms", &BridgeGap::phone_stall_ms),
               campo_com_padrao("phone_hidden", &BridgeGap::phone_hidden),
               campo_com_padrao("phone_platform", &BridgeGap::phone_platform), campo_com_padrao("shown", &BridgeGap::shown),
               campo_com_padrao("late_skipped", &BridgeGap::late_skipped));
// A field added to this report belongs at the end and with a default: placed earlier it would
// shift the array form, and without a default it would refuse phones that do not send it.
QZ_FIM
QZ_VARIANTE(Ping, "Ping")
static constexpr auto campos = std::tuple();
QZ_FIM
QZ_VARIANTE(ChooseFone, "ChooseFone")
static constexpr auto campos = std::tuple(campo("aux_index", &ChooseFone::aux_index));
QZ_FIM
QZ_VARIANTE(DiretoAssinar, "DiretoAssinar")
static constexpr auto campos = std::tuple(campo("a1", &DiretoAssinar::a1), campo("x", &DiretoAssinar::x));
QZ_FIM
QZ_VARIANTE(DiretoEstado, "DiretoEstado")
static constexpr auto campos = std::tuple(campo("estado", &DiretoEstado::estado));
QZ_FIM
QZ_VARIANTE(GerentePedido, "GerentePedido")
static constexpr auto campos = std::tuple();
QZ_FIM
QZ_VARIANTE(GerenteProva, "GerenteProva")
static constexpr auto campos =
    std::tuple(campo("prova", &GerenteProva::prova), campo_com_padrao("nome", &GerenteProva::nome));
QZ_FIM
QZ_VARIANTE(GerenteAcao, "GerenteAcao")
static constexpr auto campos = std::tuple(campo("acao", &GerenteAcao::acao));
QZ_FIM
#undef QZ_VARIANTE
#undef QZ_FIM
}  // namespace qz::json

namespace qz::iem {

namespace {

template <std::size_t I>
Resultado<ClientMsg> ler_variante(const Json& conteudo) {
  using T = std::variant_alternative_t<I, ClientMsg>;
  auto r = json::ler<T>(conteudo);
  if (!r) return falha(std::move(r).error());
  return ClientMsg(std::in_place_index<I>, std::move(*r));
}

template <std::size_t... I>
Resultado<ClientMsg> ler_por_indice(std::size_t i, const Json& conteudo, std::index_sequence<I...>) {
  using Leitor = Resultado<ClientMsg> (*)(const Json&);
  // One function pointer for each alternative, in variant order, turns an index known only at run
  // time into the matching template. The index is not checked here; it has to come from
  // identificar_variante_client_msg.
  static constexpr Leitor leitores[] = {&ler_variante<I>...};
  return leitores[i](conteudo);
}

}  // namespace

// The comparison is exact, letter case included. The index found selects the reader in
// ler_por_indice, and an unknown type gets an error built with all the known names.
Resultado<std::size_t> identificar_variante_client_msg(std::string_view tipo) {
  for (std::size_t i = 0; i < TIPOS_DO_CLIENTE.size(); ++i)
    if (TIPOS_DO_CLIENTE[i] == tipo) return i;
  return falha(json::texto_variante_desconhecida(
      tipo, std::vector<std::string_view>(TIPOS_DO_CLIENTE.begin(), TIPOS_DO_CLIENTE.end())));
}

Resultado<ClientMsg> ler_client_msg(std::string_view texto) {
  // Measured in bytes and before parsing, so an oversized message costs no parsing work. The
  // nesting limit on the next step bounds what a short but deeply nested text can demand.
  if (texto.size() > MAIOR_MENSAGEM_DO_TELEFONE) return falha("message too large");
  auto valor = json::analisar(texto, {.profundidade_maxima = PROFUNDIDADE_DA_MENSAGEM});
  if (!valor) return falha(std::move(valor).error());
  // Points into `valor`, so the parsed value has to stay in place until the tag has been turned
  // into an index.
  const Json* tag = nullptr;
  Json conteudo;
  if (valor->is_object()) {
    // The tag may stand anywhere; the variant reads the other members (it knows no "type").
    for (const auto& m : valor->get_ref<const Json::object_t&>()) {
      if (m.first != "type") continue;
      // A repeated tag is refused rather than resolved: {"type":"ping","type":"leave"} is an
      // error, not one of the two.
      if (tag) return falha(json::texto_campo_duplicado("type"));
      tag = &m.second;
    }
    if (!tag) return falha(json::texto_campo_faltando("type"));
  } else if (valor->is_array()) {
    // An empty array has no first element to serve as the tag, so it is refused before that
    // element is read.
    if (valor->empty()) return falha(json::texto_comprimento_invalido(0, "internally tagged enum ClientMsg"));
    tag = &(*valor)[0];
  } else {
    return falha(json::texto_tipo_invalido(*valor, "internally tagged enum ClientMsg"));
  }
  // A tag such as 3 or null is refused here, before it is read as a string.
  if (!tag->is_string()) return falha(json::texto_tipo_invalido(*tag, "a string"));
  auto indice = identificar_variante_client_msg(tag->get_ref<const std::string&>());
  if (!indice) return falha(std::move(indice).error());
  if (valor->is_array()) {
    // The variant's reader expects its first field at position 0, so the tag is left out and the
    // rest moves down by one. The elements can be moved because the index is already known and
    // `valor` is not read again.
    Json resto = Json::array();
    for (std::size_t i = 1; i < valor->size(); ++i) resto.push_back(std::move((*valor)[i]));
    return ler_por_indice(*indice, resto, std::make_index_sequence<VARIANTES_DO_CLIENTE>{});
  }
  return ler_por_indice(*indice, *valor, std::make_index_sequence<VARIANTES_DO_CLIENTE>{});
}

// ---- writing ----

Json fonte_em_json(const SourceInfo& s) {
  // An absent pan is written as null instead of being left off, so the object has the same four
  // members in every case.
  Json o = Json::object();
  o["name"] = s.name;
  o["color"] = s.color;
  o["value"] = s.value;
  o["pan"] = s.pan ? Json(*s.pan) : Json(nullptr);
  return o;
}

Json opcao_de_fone_em_json(const OpcaoDeFone& f) {
  Json o = Json::object();
  o["aux_index"] = f.aux_index;
  o["label"] = f.label;
  o["name"] = f.name;
  o["color"] = f.color;
  // Null marks an output that nobody has taken.
  o["taken_by"] = f.taken_by ? Json(*f.taken_by) : Json(nullptr);
  return o;
}

namespace {

// Maps an absent value to null; a present zero stays 0.
template <class T>
Json opcional(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// An empty vector gives [], not null.
template <class T>
Json lista(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(e);
  return a;
}

// Absent entries keep their place as null, so {0.5, none, 0.2} becomes [0.5, null, 0.2] and
// positions still match the channels.
template <class T>
Json lista_de_opcionais(const std::vector<std::optional<T>>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(opcional(e));
  return a;
}

// Adds a message's own fields to the object that already holds its type. There is no catch-all
// overload, so a new kind of host message does not compile until its fields are written here, even
// if it has none.
struct Campos {
  Json& o;
  void operator()(const host::Waiting&) const {}
  void operator()(const host::AuxBusy& m) const {
    o["aux_index"] = m.aux_index;
    o["occupied_by_name"] = m.occupied_by_name;
  }
  void operator()(const host::SessionApproved& m) const {
    o["aux_index"] = m.aux_index;
    o["aux_label"] = m.aux_label;
    o["channel_names"] = lista(m.channel_names);
    o["channel_colors"] = lista(m.channel_colors);
    o["sends"] = lista(m.sends);
    o["master"] = m.master;
    o["aux_linked"] = m.aux_linked;
    o["pans"] = lista_de_opcionais(m.pans);
    o["links"] = lista(m.links);
    // Null when there is no digi source, whereas an empty list of effects is written as [].
    o["digi"] = m.digi ? fonte_em_json(*m.digi) : Json(nullptr);
    Json fx = Json::array();
    for (const auto& f : m.fx) fx.push_back(fonte_em_json(f));
    o["fx"] = std::move(fx);
    o["ownership_token"] = m.ownership_token;
  }
  void operator()(const host::AuxSendUpdate& m) const {
    o["aux_index"] = m.aux_index;
    o["channel"] = m.channel;
    o["value"] = m.value;
  }
  void operator()(const host::AuxPanUpdate& m) const {
    o["aux_index"] = m.aux_index;
    o["channel"] = m.channel;
    o["value"] = m.value;
  }
  void operator()(const host::Folders& m) const {
    o["aux_index"] = m.aux_index;
    // Folders, states and permissions are held as free JSON instead of typed fields, and each goes
    // through json::normalizar before it is placed in the message.
    o["folders"] = json::normalizar(m.folders);
    o["state"] = json::normalizar(m.state);
  }
  void operator()(const host::EstadoDosEnvios& m) const {
    o["aux_index"] = m.aux_index;
    // Null says that no list of muted sends is available; [] says that there is a list and nothing
    // in it is muted.
    o["mudos"] = m.mudos ? lista(*m.mudos) : Json(nullptr);
    o["separado"] = m.separado;
  }
  void operator()(const host::PastasDesligadas& m) const {
    o["aux_index"] = m.aux_index;
    o["dcas"] = lista(m.dcas);
    o["em"] = m.em;
    o["por"] = m.por;
  }
  void operator()(const host::Meters& m) const {
    o["ch"] = lista(m.ch);
    o["digi"] = lista(m.digi);
    Json fx = Json::array();
    // Each effect has its own list of levels, so this is an array of arrays.
    for (const auto& f : m.fx) fx.push_back(lista(f));
    o["fx"] = std::move(fx);
  }
  void operator()(const host::AuxFreed& m) const { o["aux_index"] = m.aux_index; }
  void operator()(const host::MemberRemoved& m) const { o["reason"] = m.reason; }
  void operator()(const host::SessionClosed& m) const { o["reason"] = m.reason; }
  void operator()(const host::NameTaken& m) const { o["name"] = m.name; }
  void operator()(const host::JoinRejected& m) const { o["reason"] = m.reason; }
  void operator()(const host::Link& m) const {
    o["state"] = m.state;
    o["seq"] = m.seq;
    o["host_ms"] = m.host_ms;
  }
  void operator()(const host::Pong&) const {}
  void operator()(const host::Ack& m) const { o["s"] = m.s; }
  void operator()(const host::FoneOptions& m) const {
    Json a = Json::array();
    for (const auto& f : m.fones) a.push_back(opcao_de_fone_em_json(f));
    o["fones"] = std::move(a);
  }
  void operator()(const host::FoneTaken& m) const {
    o["aux_index"] = m.aux_index;
    o["taken_by"] = m.taken_by;
  }
  void operator()(const host::AwaitingApproval& m) const { o["aux_index"] = m.aux_index; }
  void operator()(const host::Locked& m) const { o["locked"] = m.locked; }
  void operator()(const host::Paused& m) const { o["paused"] = m.paused; }
  void operator()(const host::CodigoNovo& m) const { o["code"] = m.code; }
  void operator()(const host::Renomeado& m) const { o["name"] = m.name; }
  void operator()(const host::Direto& m) const {
    // `info` is written even when null, which is how a refused or withdrawn offer looks to the
    // phone. `permissoes` is left out altogether when null.
    o["info"] = json::normalizar(m.info);
    if (!m.permissoes.is_null()) o["permissoes"] = json::normalizar(m.permissoes);
  }
  void operator()(const host::DiretoA2& m) const { o["a2"] = m.a2; }
  void operator()(const host::DiretoRecusado& m) const { o["motivo"] = m.motivo; }
  void operator()(const host::Recusado& m) const { o["caminho"] = m.caminho; }
  void operator()(const host::GerenteDesafio& m) const { o["nonce"] = m.nonce; }
  void operator()(const host::GerenteOk& m) const { o["estado"] = json::normalizar(m.estado); }
  void operator()(const host::GerenteEstado& m) const { o["estado"] = json::normalizar(m.estado); }
  void operator()(const host::GerenteRecusado& m) const { o["motivo"] = m.motivo; }
};

}  // namespace

// The variant's index selects the name, and the view returned refers to a string literal, so it
// outlives the message.
std::string_view tipo_da_mensagem(const HostMsg& m) { return TIPOS_DO_HOST[m.index()]; }

Json mensagem_do_host_para_valor(const HostMsg& m) {
  Json o = Json::object();
  // Set before the visitor runs, because Campos only adds to the object: Locked{true} ends as
  // {"type":"locked","locked":true}.
  o["type"] = std::string(tipo_da_mensagem(m));
  std::visit(Campos{o}, m);
  return o;
}

std::string escrever_mensagem_do_host(const HostMsg& m) {
  std::string texto;
  texto.reserve(128);
  texto = json::escrever(mensagem_do_host_para_valor(m));
  return texto;
}

// Starts from the same value as escrever_mensagem_do_host, so Campos stays the one place that
// lists a message's fields; the translation and the normalization work on that value before it
// becomes text.
std::string texto_no_formato_novo(const HostMsg& m) {
  return json::escrever(json::normalizar(traduzir_para_formato_novo(mensagem_do_host_para_valor(m))));
}

}  // namespace qz::iem
