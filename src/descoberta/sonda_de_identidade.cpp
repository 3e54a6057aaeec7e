/*
 * Answers who stands at an address and publishes an identity sheet whenever it finds something.
 * The first stage uses memory alone and leaves the start time, the MAC and a rejection mark for
 * the second, so it must run first even when a fresh answer is wanted. The second stage asks the
 * console, stores what it says, and falls back on an identity remembered by MAC. The direct call
 * runs both stages on the calling thread, while the command hands the blocking one to a job.
 */
#include "descoberta/sonda_de_identidade.hpp"

#include "descoberta/sondagem.hpp"
#include "mesas/fatos.hpp"
#include "mesas/ficha.hpp"
#include "mesas/memorias.hpp"
#include "rede/endereco.hpp"
#include "plataforma/runtime.hpp"

namespace qz::descoberta {

namespace {

using json::Json;
using mesas::FatosDaMesa;
using mesas::IdentidadeGuardada;
using mesas::RegistroDeIdentidade;
using mesas::TextoDoAparelho;
using mesas::achar_marca_korva;
using mesas::agora_em_ms;
using mesas::chave_de_identidade;
using mesas::chave_do_mac;
using mesas::decidir_ficha;
using mesas::guardar_identidade;
using mesas::identidade_pela_chave_do_ip;
using mesas::identidade_pelo_mac;
using mesas::identidade_por_ip;
using mesas::modelo_do_hello_recente;
using mesas::montar_fatos_da_mesa;
using mesas::publicar_quem;
using mesas::registro_de;

template <class T>
Json ou_nulo(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// What the first, memory-only steps leave for the probe.
struct Andamento {
  // Taken once per call, so sheets from either stage carry the time the call began and not the
  // time they were published.
  std::uint64_t inicio = 0;
  std::optional<std::string> mac;
  // Set when the cached channel count contradicts the expected one; the second stage passes it on
  // in its answer.
  bool rejeitado = false;
};

void publicar(plataforma::Janela* app, const std::string& ip, std::uint64_t inicio, const FatosDaMesa& f, bool confirmar) {
  publicar_quem(app, ip, inicio, decidir_ficha(f, confirmar, agora_em_ms()));
}

// The MAC to go by, and a cached identity worth answering (published at once), or nothing.
std::optional<IdentidadeSondada> pelo_cache(plataforma::Janela* app, const std::string& ip,
                                            std::optional<std::uint16_t> esperados, bool fresca,
                                            const std::optional<std::string>& mac, Andamento& a) {
  // Both fields are set before the first return, because the second stage needs them whatever the
  // cache says.
  a.inicio = agora_em_ms();
  // The caller's MAC counts only if a key can be read from it; otherwise the remembered one is
  // used, without a table lookup.
  a.mac = mac && chave_do_mac(*mac) ? mac : mesas::mac_em_memoria(ip);
  if (fresca) return std::nullopt;
  auto c = identidade_pela_chave_do_ip(ip, a.mac);
  if (!c || !c->versao_do_firmware) return std::nullopt;
  // Firmware text with this mark needs a chip uid beside it; without one the console is asked
  // again.
  if (!c->uid_do_chip && achar_marca_korva(*c->versao_do_firmware)) return std::nullopt;
  // Both counts must be known for a rejection: expected 32 against cached 24 rejects, while a
  // cached entry without a count passes.
  if (esperados && c->canais && *c->canais != *esperados) {
    a.rejeitado = true;
    return std::nullopt;
  }
  const auto ola = modelo_do_hello_recente(ip);
  publicar(app, ip, a.inicio, montar_fatos_da_mesa(ip, registro_de(*c), ola.conhecido, ola.codigo, false), false);
  return IdentidadeSondada{c->versao_do_firmware, c->nome_do_aparelho, c->canais, c->codigo_de_identidade,
                           c->uid_do_chip, true, false};
}

// Whether an earlier entry and a new answer can be the same console: their identity keys do
// not contradict each other.
bool mesma_mesa(const IdentidadeGuardada& antiga, const TextoDoAparelho& nova, const std::optional<std::string>& mac) {
  const auto a = chave_de_identidade(antiga.uid_do_chip, antiga.mac);
  const auto b = chave_de_identidade(nova.uid_do_chip, mac);
  // A missing key on either side contradicts nothing, so it counts as the same console.
  return !a || !b || a->first == b->first;
}

// The probe of the console itself, then the MAC lookup; blocking.
IdentidadeSondada pela_mesa(plataforma::Janela* app, const std::string& ip, bool fresca, const Andamento& a) {
  std::optional<TextoDoAparelho> texto;
  // Text that is not an IPv4 address skips the probe and leaves only the lookup by MAC.
  if (auto v4 = ler_ipv4(ip)) texto = sondar_endereco_direto(*v4, fresca);
  const auto ola = modelo_do_hello_recente(ip);
  if (texto) {
    TextoDoAparelho guardar = *texto;
    // The probe's own count is never stored; only one already in the cache is carried over. That
    // entry must be read before the new one is saved under the same address.
    guardar.canais.reset();
    // A channel count discovery stored for this console outlives a probe that cannot tell one.
    if (auto antiga = identidade_por_ip(ip); antiga && antiga->canais && mesma_mesa(*antiga, guardar, a.mac))
      guardar.canais = antiga->canais;
    guardar_identidade(ip, guardar, a.mac);
    RegistroDeIdentidade r{texto->nome_do_aparelho, texto->versao_do_firmware, texto->codigo_de_identidade,
                           texto->uid_do_chip, a.mac, std::nullopt};
    auto f = montar_fatos_da_mesa(ip, r, ola.conhecido, ola.codigo, true);
    f.build_do_firmware = texto->build_do_firmware;
    publicar(app, ip, a.inicio, f, true);
    // The channels stay empty in this answer even when a stored count was carried over.
    return IdentidadeSondada{texto->versao_do_firmware, texto->nome_do_aparelho, std::nullopt,
                             texto->codigo_de_identidade, texto->uid_do_chip, false, a.rejeitado};
  }
  if (a.mac) {
    if (auto c = identidade_pelo_mac(*a.mac)) {
      publicar(app, ip, a.inicio, montar_fatos_da_mesa(ip, registro_de(*c), ola.conhecido, ola.codigo, false), true);
      // The identity code and chip uid are left out of the answer, though the sheet is built from
      // the whole remembered record.
      return IdentidadeSondada{c->versao_do_firmware, c->nome_do_aparelho, c->canais, std::nullopt, std::nullopt, true,
                               a.rejeitado};
    }
  }
  // Nothing was found, so no sheet is published and only the rejection mark goes back.
  IdentidadeSondada vazia;
  vazia.cache_rejected = a.rejeitado;
  return vazia;
}

}  // namespace

// All seven keys are always present, with null for an unknown value.
Json identidade_sondada_em_json(const IdentidadeSondada& i) {
  Json o = Json::object();
  o["firmwareVersion"] = ou_nulo(i.firmware_version);
  o["deviceName"] = ou_nulo(i.device_name);
  o["channels"] = ou_nulo(i.channels);
  o["mesaId"] = ou_nulo(i.mesa_id);
  o["sp1Uid"] = ou_nulo(i.sp1_uid);
  o["fromCache"] = i.from_cache;
  o["cacheRejected"] = i.cache_rejected;
  return o;
}

IdentidadeSondada sondar_identidade(plataforma::Janela* app, const std::string& ip, std::optional<std::uint16_t> esperados,
                                    bool fresca, const std::optional<std::string>& mac) {
  Andamento a;
  if (auto r = pelo_cache(app, ip, esperados, fresca, mac, a)) return *r;
  return pela_mesa(app, ip, fresca, a);
}

void probe_mixer_identity(plataforma::Respondedor r, contrato::App app, std::string ip,
                          std::optional<std::uint16_t> esperados, std::optional<bool> fresca,
                          std::optional<std::string> mac, std::optional<bool> /*so_udp: accepted, changes nothing*/) {
  if (!rede::texto_de_endereco_inteiro(ip)) {  // no console has that address
    r.resolver(identidade_sondada_em_json(IdentidadeSondada{}));
    return;
  }
  Andamento a;
  // This stage does not block, so a cached answer is given at once and no job is started.
  if (auto c = pelo_cache(app.casca, ip, esperados, fresca.value_or(false), mac, a)) {
    r.resolver(identidade_sondada_em_json(*c));
    return;
  }
  // The job holds its own copies of the address and of the first stage's results, so it refers to
  // nothing on this call's stack; the window pointer must stay valid while it runs.
  plataforma::espera_da_chamada(std::move(r), [casca = app.casca, ip = std::move(ip), fresca = fresca.value_or(false),
                                            a](::qz::plataforma::Respondedor& resposta) {
    IdentidadeSondada i;
    // Set beforehand so that the mark is still reported when the probe throws; otherwise the
    // probe's result replaces the whole value.
    i.cache_rejected = a.rejeitado;
    try {
      i = pela_mesa(casca, ip, fresca, a);
    } catch (...) {
      // A failed job counts as no answer.
    }
    resposta.resolver(identidade_sondada_em_json(i));
  });
}

}  // namespace qz::descoberta
