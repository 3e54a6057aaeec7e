/*
 * Builds the record of a console that answered a UDP probe and turns records into JSON. The
 * builder gathers the console's own text or the cached identity, the hello reply and the catalogue
 * name of the stated code, then derives channels, model and display name from them in that order.
 * It gives no record when the channels cannot be told, since the later steps rely on them.
 */
#include "descoberta/mesa_descoberta.hpp"

#include <fmt/format.h>

#include "mesas/catalogo.hpp"
#include "mesas/fatos.hpp"
#include "mesas/quem.hpp"

namespace qz::descoberta {

namespace {
using json::Json;

template <class T>
Json ou_nulo(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json mesa_em_json(const MesaDescoberta& m) {
  Json o = Json::object();
  o["id"] = m.id;
  o["name"] = m.name;
  o["ip"] = m.ip;
  o["macAddress"] = ou_nulo(m.mac_address);
  o["model"] = ou_nulo(m.model);
  o["channels"] = ou_nulo(m.channels);
  o["status"] = m.status;
  o["source"] = m.source;
  if (m.device_name) o["deviceName"] = *m.device_name;
  if (m.firmware_version) o["firmwareVersion"] = *m.firmware_version;
  if (m.discovered_via) o["discoveredVia"] = *m.discovered_via;
  if (m.product_sku) o["productSku"] = *m.product_sku;
  if (m.mesa_id) o["mesaId"] = *m.mesa_id;
  if (m.sp1_uid) o["sp1Uid"] = *m.sp1_uid;
  return o;
}

Json mesas_em_json(const std::vector<MesaDescoberta>& l) {
  Json a = Json::array();
  for (const auto& m : l) a.push_back(mesa_em_json(m));
  return a;
}

std::optional<FatosDeReserva> identidade_em_cache_do_ip(std::uint32_t ip) {
  auto e = mesas::identidade_por_ip(texto_do_ipv4(ip));
  // An entry with only a chip uid, an identity code or a channel count is treated as no entry.
  if (!e || (!e->nome_do_aparelho && !e->versao_do_firmware)) return std::nullopt;
  return FatosDeReserva{e->nome_do_aparelho, e->versao_do_firmware, e->codigo_de_identidade, e->uid_do_chip, e->canais};
}

std::vector<std::string> juntar_textos_presentes(std::initializer_list<const std::optional<std::string>*> textos) {
  std::vector<std::string> r;
  for (const auto* t : textos)
    if (t && *t) r.push_back(**t);
  return r;
}

std::optional<MesaDescoberta> montar_mesa_descoberta(std::uint32_t ip, const RespostaColhida& ola,
                                                     const std::optional<mesas::TextoDoAparelho>& texto,
                                                     const std::optional<FatosDeReserva>& reserva,
                                                     const std::optional<std::string>& mac) {
  std::optional<std::string> nome, firmware, codigo, uid;
  // The two sources are not mixed: once the console's own text is there, a field it lacks stays
  // empty even if the cache has it. The channel count is the exception and comes from the cache in
  // both cases.
  if (texto) {
    nome = texto->nome_do_aparelho;
    firmware = texto->versao_do_firmware;
    codigo = texto->codigo_de_identidade;
    uid = texto->uid_do_chip;
  } else if (reserva) {
    nome = reserva->nome_do_aparelho;
    firmware = reserva->versao_do_firmware;
    codigo = reserva->codigo_de_identidade;
    uid = reserva->uid_do_chip;
  }
  const std::optional<std::uint16_t> canais_guardados = reserva ? reserva->canais : std::nullopt;
  std::optional<std::string> do_catalogo;
  if (ola.tem_codigo)
    if (const auto* e = mesas::buscar_no_catalogo(ola.codigo)) do_catalogo = std::string(e->nome_interno);

  // With the device name "Palco", no hello name and the catalogue name "VELMO24", the channel rule
  // gets "Palco VELMO24".
  const auto partes = juntar_textos_presentes({&nome, &ola.nome, &do_catalogo});
  const std::string texto_do_modelo = fmt::format("{}", fmt::join(partes, " "));

  std::optional<std::uint16_t> canais;
  std::optional<std::string> modelo;
  // Without this test the default code 0 would pass for a code the console stated.
  const std::optional<std::uint8_t> codigo_do_ola = ola.tem_codigo ? std::optional(ola.codigo) : std::nullopt;
  const std::optional<std::string_view> fw = firmware ? std::optional<std::string_view>(*firmware) : std::nullopt;
  // From here on every path either sets `canais` or returns, which is what makes the dereference
  // in the generic-name step valid. The catalogue name wins over a model name derived from the
  // count.
  if (auto c = mesas::regra_de_canais(fw, texto_do_modelo, std::nullopt, canais_guardados, codigo_do_ola)) {
    canais = c;
    if (do_catalogo) modelo = do_catalogo;
    else if (auto n = mesas::nome_pelos_canais(*c)) modelo = std::string(*n);
  } else if (do_catalogo) {
    auto r = mesas::reconhecer_nome_de_mesa(*do_catalogo);
    if (!r || !r->canais) return std::nullopt;
    canais = r->canais;
    modelo = do_catalogo;
  } else {
    return std::nullopt;
  }

  // This is a copy, so `nome` and `modelo` can still be moved into the record below. A generic
  // name gives way to one made from the count: 24 channels give "VELMO24".
  std::optional<std::string> escolhido = nome ? nome : ola.nome ? ola.nome : modelo;
  if (!escolhido) return std::nullopt;
  if (mesas::nome_generico(*escolhido)) escolhido = fmt::format("VELMO{}", *canais);

  MesaDescoberta m;
  m.id = "udp:" + texto_do_ipv4(ip);
  m.name = std::move(*escolhido);
  m.ip = texto_do_ipv4(ip);
  m.status = "online";
  m.source = "discovered";
  m.mac_address = mac;
  m.model = std::move(modelo);
  m.channels = canais;
  m.device_name = std::move(nome);
  m.firmware_version = std::move(firmware);
  m.mesa_id = std::move(codigo);
  m.sp1_uid = std::move(uid);
  m.discovered_via = ola.via;
  m.product_sku = codigo_do_ola;
  return m;
}

}  // namespace qz::descoberta
