/*
 * Turns the facts known about a console into an identity sheet and sends that sheet to the page.
 * decidir_ficha classifies the firmware text, derives the identity key, picks the model and then
 * sets routes and deadlines from those results; it takes the time as an argument instead of
 * reading a clock. ficha_em_json writes the sheet, carga_do_quem wraps it with the host and start
 * value, and publicar_quem emits it. The key helpers bring a chip id or MAC to one spelling before
 * hashing, so differences in letter case do not split one console into two identities.
 */
#include "mesas/ficha.hpp"

#include <algorithm>

#include "plataforma/janela.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

namespace {

using json::Json;

// Firmware versions whose parameter map is the new one, compared by letters and digits only.
constexpr std::array<std::string_view, 9> FIRMWARES_CONHECIDOS = {
    "QZ.32 .26.09.03.005", "DR32 .26.09.03.005",  "QZ16E .26.09.03.003",
    "QZ12 .26.09.03.003",  "QZ16S .26.09.03.003", "QZ24E .26.09.03.003",
    "QZ24S .26.09.03.003", "DR20E . 26.09.03.003", "DR20S 26.09.03.003"};

constexpr std::uint32_t PRAZO_LONGO_MS = 4600, DESAFIO_LONGO = 1500;
constexpr std::uint32_t PRAZO_CURTO_MS = 2800, DESAFIO_CURTO = 300;

std::string texto_valido(std::string_view s) {
  return utf8::valido(s) ? std::string(s) : utf8::decodificar_com_perdas(s);
}

bool digito(char c) { return c >= '0' && c <= '9'; }

// "[0-9]{2}\.[0-9]{2}\.[0-9]{2}\.[0-9]{3}" anywhere in the text.
bool tem_numero_de_versao(std::string_view v) {
  // Each 'd' stands for a digit and each dot for itself. In "QZ12 .26.09.03.003" the match begins
  // at index 6. Neighbouring characters are not checked, so a longer run of digits around the
  // number still matches.
  constexpr std::string_view forma = "dd.dd.dd.ddd";
  if (v.size() < forma.size()) return false;
  for (std::size_t i = 0; i + forma.size() <= v.size(); ++i) {
    bool ok = true;
    for (std::size_t k = 0; k < forma.size() && ok; ++k)
      ok = forma[k] == 'd' ? digito(v[i + k]) : v[i + k] == '.';
    if (ok) return true;
  }
  return false;
}

// Counts other than 32 and 28 share the last family: 24 gives f12k.
Familia familia_dos_canais(std::uint32_t canais) {
  if (canais == 32) return Familia::f32;
  if (canais == 28) return Familia::f28;
  return Familia::f12k;
}

bool iguais_sem_caixa_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Sources are tried from the most exact to the least: the catalogue entry for the hello code, the
// catalogue entry whose short name is read from the version text, then a model put together from
// what is left. The first catalogue hit ends the search.
ModeloDoCatalogo modelo_da_ficha(const FatosDaMesa& f, const std::optional<std::string>& versao) {
  const std::uint32_t sku = f.codigo_do_ola_conhecido ? f.codigo_do_ola : 0;
  if (f.codigo_do_ola_conhecido)
    if (const auto* e = buscar_no_catalogo(f.codigo_do_ola)) return modelo_da_entrada(*e);
  std::optional<LeituraDeModelo> leitura;
  if (versao) leitura = ler_nome_do_modelo(*versao);
  if (leitura && leitura->nome_curto.size() <= 15) {
    // Entries without a short name cannot be matched this way and are skipped.
    for (const auto& e : CATALOGO)
      if (e.nome_curto && iguais_sem_caixa_ascii(*e.nome_curto, leitura->nome_curto)) return modelo_da_entrada(e);
  }
  ModeloDoCatalogo m;
  // A known code that the catalogue lacks is still kept in the sheet; 0 stands for no code.
  m.sku = sku;
  // The channel count read from the version text wins over the one in the facts. With neither, the
  // model keeps its default count and family.
  if (leitura) {
    m.canais = leitura->canais;
    m.familia = familia_dos_canais(m.canais);
    m.marca = leitura->marca;
    m.linha = leitura->linha;
  } else if (f.canais) {
    m.canais = *f.canais;
    m.familia = familia_dos_canais(m.canais);
  }
  return m;
}

std::string_view texto(EstadoDaFicha e) {
  switch (e) {
    case EstadoDaFicha::provisorio: return "provisorio";
    case EstadoDaFicha::revalidando: return "revalidando";
    case EstadoDaFicha::confirmado: return "confirmado";
  }
  return "provisorio";
}
std::string_view texto(ForcaDaIdentidade f) {
  switch (f) {
    case ForcaDaIdentidade::chip: return "chip";
    case ForcaDaIdentidade::mac: return "mac";
    case ForcaDaIdentidade::ip: return "ip";
  }
  return "ip";
}
std::string_view texto(Dialeto d) {
  switch (d) {
    case Dialeto::d0: return "d0";
    case Dialeto::d1: return "d1";
    case Dialeto::d2: return "d2";
    case Dialeto::d3: return "d3";
    case Dialeto::d9: return "d9";
  }
  return "d9";
}
// The unknown map is written as "?", not by its enumerator's name.
std::string_view texto(MapaDoFirmware m) {
  switch (m) {
    case MapaDoFirmware::novo: return "novo";
    case MapaDoFirmware::antigo: return "antigo";
    case MapaDoFirmware::desconhecido: return "?";
  }
  return "?";
}
std::string_view texto(FonteDoFirmware f) {
  switch (f) {
    case FonteDoFirmware::fwver: return "fwver";
    case FonteDoFirmware::mapa: return "mapa";
    case FonteDoFirmware::sku: return "sku";
    case FonteDoFirmware::memoria: return "memoria";
  }
  return "memoria";
}
std::string_view texto(Handshake h) {
  switch (h) {
    case Handshake::nenhum: return "nenhum";
    case Handshake::modelo: return "modelo";
    case Handshake::certificado: return "certificado";
  }
  return "nenhum";
}

// "tem" is left out while the answer is pending, so the page can tell "not known yet" from a
// confirmed false.
Json capacidade_em_json(EstadoDaCapacidade c) {
  Json o = Json::object();
  if (c == EstadoDaCapacidade::pendente) {
    o["estado"] = "pendente";
  } else {
    o["estado"] = "confirmado";
    o["tem"] = c == EstadoDaCapacidade::com;
  }
  return o;
}

}  // namespace

FichaDaMesa decidir_ficha(const FatosDaMesa& fatos, bool confirmar, std::uint64_t agora_ms) {
  FichaDaMesa f;
  std::optional<std::string> v;
  // The repaired copy serves for classifying and for reading the model; fw_ver further down keeps
  // the text as it was received.
  if (fatos.versao_do_firmware) v = texto_valido(*fatos.versao_do_firmware);
  const bool presente = v && !utf8::aparar(*v).empty();
  bool marca = false;

  // Without a version text there is nothing to confirm, so the sheet stays provisional even when
  // confirmar is true. The source is then the hello code if one is known, otherwise memory.
  if (!presente) {
    f.firmware.dialeto = Dialeto::d9;
    f.firmware.mapa = MapaDoFirmware::desconhecido;
    f.firmware.confirmado = false;
    f.estado = EstadoDaFicha::provisorio;
    f.firmware.fonte = fatos.codigo_do_ola_conhecido ? FonteDoFirmware::sku : FonteDoFirmware::memoria;
  } else {
    const std::string_view aparado = utf8::aparar(*v);
    // The order of these tests decides the dialect. The marker is looked for first and wins over
    // any version number in the same text; a leading "v" and digit, as in "v2.1", gives d0 before
    // the number search runs.
    if (achar_marca_korva(*v)) {
      marca = true;
      f.firmware.dialeto = Dialeto::d3;
      f.firmware.mapa = MapaDoFirmware::novo;
    } else if (aparado.size() >= 2 && (aparado[0] == 'v' || aparado[0] == 'V') && digito(aparado[1])) {
      f.firmware.dialeto = Dialeto::d0;
      f.firmware.mapa = MapaDoFirmware::antigo;
    } else if (tem_numero_de_versao(aparado)) {
      // Both sides are reduced to capitals and digits, so spacing and dots do not matter: "QZ12
      // .26.09.03.003" becomes "QZ12260903003". The whole text must be equal, so a known version
      // with extra letters or digits counts as unknown and gets d2 with the old map.
      const std::string n = normalizar_nome_de_modelo(*v);
      bool conhecido = false;
      for (auto k : FIRMWARES_CONHECIDOS) conhecido = conhecido || n == normalizar_nome_de_modelo(k);
      f.firmware.dialeto = conhecido ? Dialeto::d1 : Dialeto::d2;
      f.firmware.mapa = conhecido ? MapaDoFirmware::novo : MapaDoFirmware::antigo;
    } else {
      f.firmware.dialeto = Dialeto::d0;
      f.firmware.mapa = MapaDoFirmware::antigo;
    }
    // confirmar separates a version just read from the console from a remembered one. The dialect
    // and map are the same in both cases; the state, the source and the confirmation time differ.
    if (confirmar) {
      f.firmware.confirmado = true;
      f.estado = EstadoDaFicha::confirmado;
      f.firmware.fonte = FonteDoFirmware::fwver;
      f.identidade.confirmada_em = agora_ms;
    } else {
      f.firmware.confirmado = false;
      f.estado = EstadoDaFicha::provisorio;
      f.firmware.fonte = FonteDoFirmware::memoria;
    }
  }

  // The strongest usable identity wins: chip, then MAC, then the address. An address key follows
  // the address and not the device, so it changes when the console moves to another one.
  if (auto k = chave_de_identidade(fatos.uid_do_chip, fatos.mac)) {
    f.identidade.chave = std::move(k->first);
    f.identidade.forca = k->second;
  } else {
    f.identidade.chave = "ip:" + std::string(utf8::aparar(texto_valido(fatos.ip)));
    f.identidade.forca = ForcaDaIdentidade::ip;
  }
  f.identidade.codigo = fatos.codigo_de_identidade;
  f.identidade.nome = fatos.nome_do_aparelho;

  f.handshake = marca ? HANDSHAKE_DA_MARCA : Handshake::nenhum;
  // A blank version is passed on as absent, so that no model name is read from it.
  f.modelo = modelo_da_ficha(fatos, presente ? v : std::nullopt);
  if (presente) f.firmware.fw_ver = fatos.versao_do_firmware;
  f.firmware.fw_build = fatos.build_do_firmware;

  f.rotas.ws = 8088;
  if (fatos.respondeu_por_udp) f.rotas.udp = 8086;
  f.rotas.musico = marca ? RotaDoMusico::direto : RotaDoMusico::ponte;
  // A console with the marker, or one whose version is unknown, gets the long pair. Both values
  // come from the same choice: 4600 with 1500, or 2800 with 300.
  const bool longo = !presente || marca;
  f.rotas.prazo_connect_ms = longo ? PRAZO_LONGO_MS : PRAZO_CURTO_MS;
  f.rotas.desafio_ms = longo ? DESAFIO_LONGO : DESAFIO_CURTO;
  // Nothing in the facts settles a capability, so each one starts as pending.
  f.capacidades.fill(EstadoDaCapacidade::pendente);
  return f;
}

// Optional values that are absent leave their member out instead of writing null, so a reader must
// test for the member itself.
Json ficha_em_json(const FichaDaMesa& f) {
  Json o = Json::object();
  o["estado"] = texto(f.estado);
  Json id = Json::object();
  id["chave"] = f.identidade.chave;
  id["forca"] = texto(f.identidade.forca);
  if (f.identidade.codigo) id["codigo"] = *f.identidade.codigo;
  if (f.identidade.nome) id["nome"] = *f.identidade.nome;
  if (f.identidade.confirmada_em) id["confirmadaEm"] = *f.identidade.confirmada_em;
  o["identidade"] = std::move(id);
  o["modelo"] = modelo_em_json(f.modelo);
  Json fw = Json::object();
  if (f.firmware.fw_ver) fw["fwVer"] = *f.firmware.fw_ver;
  if (f.firmware.fw_build) fw["fwBuild"] = *f.firmware.fw_build;
  fw["dialeto"] = texto(f.firmware.dialeto);
  fw["mapa"] = texto(f.firmware.mapa);
  fw["confirmado"] = f.firmware.confirmado;
  fw["fonte"] = texto(f.firmware.fonte);
  o["firmware"] = std::move(fw);
  Json seg = Json::object();
  seg["handshake"] = texto(f.handshake);
  o["seguranca"] = std::move(seg);
  Json cap = Json::object();
  for (std::size_t i = 0; i < NOMES_DAS_CAPACIDADES.size(); ++i)
    cap[std::string(NOMES_DAS_CAPACIDADES[i])] = capacidade_em_json(f.capacidades[i]);
  o["capacidades"] = std::move(cap);
  Json rotas = Json::object();
  rotas["ws"] = f.rotas.ws;
  if (f.rotas.udp) rotas["udp"] = *f.rotas.udp;
  rotas["musico"] = f.rotas.musico == RotaDoMusico::direto ? "direto" : "ponte";
  rotas["prazoConnectMs"] = f.rotas.prazo_connect_ms;
  rotas["desafioMs"] = f.rotas.desafio_ms;
  o["rotas"] = std::move(rotas);
  return o;
}

Json carga_do_quem(std::string_view host, std::uint64_t inicio, const FichaDaMesa& f) {
  Json o = Json::object();
  o["host"] = std::string(utf8::aparar(texto_valido(host)));
  o["inicio"] = inicio;
  o["quem"] = ficha_em_json(f);
  return o;
}

void publicar_quem(plataforma::Janela* app, std::string_view host, std::uint64_t inicio, const FichaDaMesa& f) {
  if (!app) return;
  // The payload is built inside the try as well, so an exception from building it is swallowed
  // just like one from the emission. Callers get no sign of either.
  try {
    app->emitir("mesa-quem", carga_do_quem(host, inicio, f));
  } catch (...) {
    // A failed emission is dropped.
  }
}

// ---- identity keys ----

std::string filtrar_hex(std::string_view t) {
  std::string r;
  for (char c : t)
    if (valor_hex(c) >= 0) r.push_back(c);
  return r;
}

std::string bytes_em_hex(std::span<const std::uint8_t> bytes, std::size_t n) {
  // The minimum keeps first() within the span when fewer than n bytes are given.
  return para_hex(bytes.first(std::min(n, bytes.size())));
}

// Characters other than ASCII letters and digits are dropped, including every byte of an accented
// letter.
std::string normalizar_nome_de_modelo(std::string_view t) {
  std::string r;
  for (char c : t) {
    if (c >= 'a' && c <= 'z') r.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) r.push_back(c);
  }
  return r;
}

namespace {

// True for an empty text too; the callers check the length first.
bool todos(std::string_view s, char c) { return s.find_first_not_of(c) == std::string_view::npos; }

std::string maiusculas_hex(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The label is hashed together with the digits, so a chip id and a MAC do not share a hash input.
// The key is the prefix and the first 16 bytes of the SHA-256 in hex. Changing the label, the
// letter case of the digits or the byte count gives every console a new key, and keys stored
// earlier stop matching.
std::string chave_de(std::string_view prefixo, std::string_view rotulo, std::string_view digitos) {
  const std::string entrada = std::string(rotulo) + std::string(digitos);
  const auto d = cripto::sha256(cripto::vista(entrada));
  return std::string(prefixo) + bytes_em_hex(d, 16);
}

}  // namespace

std::optional<std::string> mac_normalizado(std::string_view mac) {
  std::string h = maiusculas_hex(filtrar_hex(mac));
  // Separators are already gone, so twelve digits must remain. All zeros or all F is refused as an
  // identity, since unrelated devices could report the same filler.
  if (h.size() != 12 || todos(h, '0') || todos(h, 'F')) return std::nullopt;
  return h;
}

std::optional<std::string> chave_do_mac(std::string_view mac) {
  auto h = mac_normalizado(mac);
  if (!h) return std::nullopt;
  return chave_de("mm:", "qz-mesa-mac:", *h);
}

std::optional<std::pair<std::string, ForcaDaIdentidade>> chave_de_identidade(const std::optional<std::string>& uid,
                                                                             const std::optional<std::string>& mac) {
  // An unusable chip id does not end the search: it falls through to the MAC.
  if (uid) {
    std::string u(utf8::aparar(texto_valido(*uid)));
    for (auto& c : u)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // The second length proves that each of the 24 characters is a hex digit; separators inside
    // the id are refused here, whereas a MAC may have them.
    const bool hex = u.size() == 24 && filtrar_hex(u).size() == 24;
    if (hex && !todos(u, '0') && !todos(u, 'F')) return std::pair{chave_de("mu:", "qz-mesa:", u), ForcaDaIdentidade::chip};
  }
  if (mac)
    if (auto k = chave_do_mac(*mac)) return std::pair{std::move(*k), ForcaDaIdentidade::mac};
  return std::nullopt;
}

// True needs two usable MACs that differ. A missing or refused one counts as no evidence, and
// spelling differences vanish because the derived keys are compared.
bool macs_divergem(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return false;
  auto x = chave_do_mac(*a), y = chave_do_mac(*b);
  return x && y && *x != *y;
}

}  // namespace qz::mesas
