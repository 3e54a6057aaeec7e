/*
 * Finds consoles on the local network by sending "/xinfo" over UDP and gathering the replies until
 * a deadline. `osc_buscar_x32` turns the local adapters and the typed addresses into targets, one
 * list per port, then hands the blocking `buscar_x32` to `espera_da_chamada` and answers with a
 * JSON array or a rejection. A reply counts only if its model belongs to the X32/M32 family or to
 * the X-Air table; the same model tests are exposed for checking a console against an expected
 * kind.
 */
#include "mesas/x32/x32_busca.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <map>

#include "qz-comum/ipv4.hpp"
#include "rede/redes_locais.hpp"
#include "mesas/socket_udp.hpp"
#include "qz-comum/erros.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

// Names must stay in upper case, since `modelo_xair` compares them with upper-cased text. It also
// returns pointers into this table, which are valid for the whole run.
const std::array<ModeloXair, 5> MODELOS_XAIR{{
    {"XR18", 16, 6, 16},
    {"XR16", 16, 6, 8},
    {"XR12", 12, 6, 4},
    {"MR18", 16, 6, 16},
    {"MR12", 12, 6, 4},
}};

namespace {

// Changes only the bytes a to z, so multi-byte UTF-8 characters pass through intact and the locale
// plays no part.
std::string aparado_em_maiusculas(std::string_view texto) {
  std::string s(utf8::aparar(texto));
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Accepts upper-case digits only; the caller has already upper-cased the text.
bool dois_hex(std::string_view p) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  return p.size() == 2 && hex(p[0]) && hex(p[1]);
}

// The shared adapter kinds in this search's own order: virtual and tunnel adapters, mobile
// data, others.
std::uint8_t tipo_do_adaptador(rede::TipoDeInterface t) {
  switch (t) {
    case rede::TipoDeInterface::Virtual: return 0;
    case rede::TipoDeInterface::Celular: return 1;
    default: return 2;
  }
}

}  // namespace

// A prefix test, so any suffix passes: " x32rack" becomes "X32RACK" and is accepted.
bool e_familia_x32(std::string_view modelo) {
  const std::string s = aparado_em_maiusculas(modelo);
  return s.starts_with("X32") || s.starts_with("M32");
}

// Matches a table name exactly, or one followed by a dash and three hex pairs. For "xr18-1a-2b-3c"
// the first dash is at 4, the rest is "1A-2B-3C" with dashes at 2 and 5, and the key becomes
// "XR18". With a pair missing or one too many, the whole text stays the key and the result is
// null.
const ModeloXair* modelo_xair(std::string_view modelo) {
  const std::string s = aparado_em_maiusculas(modelo);
  std::string_view chave = s;
  if (const auto traco = s.find('-'); traco != std::string::npos) {
    const std::string_view resto = std::string_view(s).substr(traco + 1);
    const auto a = resto.find('-');
    const auto b = a == std::string_view::npos ? a : resto.find('-', a + 1);
    if (a != std::string_view::npos && b != std::string_view::npos && resto.find('-', b + 1) == std::string_view::npos &&
        dois_hex(resto.substr(0, a)) && dois_hex(resto.substr(a + 1, b - a - 1)) && dois_hex(resto.substr(b + 1)))
      chave = std::string_view(s).substr(0, traco);
  }
  for (const auto& m : MODELOS_XAIR)
    if (m.nome == chave) return &m;
  return nullptr;
}

bool e_modelo_xair(const std::string& modelo) { return modelo_xair(modelo) != nullptr; }

// A null `linha` stands for the X32 family, which has no table row to return. Otherwise any X-Air
// model is accepted, not just the one in `linha`, and the row returned is that of the model now
// reported.
ConferenciaDoModelo conferir_modelo_xinfo(const ModeloXair* linha, std::string_view modelo) {
  if (!linha) return {e_familia_x32(modelo), nullptr};
  const ModeloXair* nova = modelo_xair(modelo);
  return {nova != nullptr, nova};
}

std::vector<InterfaceIpv4> interfaces_ipv4_locais(bool so_privadas) {
  // One listing of the adapters for every search (usable addresses only, each once).
  std::vector<InterfaceIpv4> r;
  for (const auto& rede : rede::listar_redes_locais(so_privadas).redes)
    r.push_back(InterfaceIpv4{tipo_do_adaptador(rede.tipo), numero_ipv4(rede.endereco), rede.prefixo});
  return r;
}

std::vector<std::uint32_t> broadcasts_das_interfaces(std::span<const InterfaceIpv4> interfaces) {
  std::vector<std::uint32_t> r;
  for (const auto& i : interfaces) {
    // Prefixes 31 and 32 leave no room for a broadcast address.
    if (i.prefixo > 30) continue;
    const std::uint32_t hospedeiro = i.prefixo == 0 ? 0xFFFFFFFFu : (std::uint32_t{1} << (32 - i.prefixo)) - 1;
    r.push_back(i.endereco | hospedeiro);
  }
  return r;
}

// Keeps the first occurrence of each address, in the order subnet broadcasts, general broadcast,
// typed addresses. The general broadcast goes in unconditionally, so the list is never empty even
// with no adapter.
std::vector<AlvoDaBusca> alvos_da_busca_x32(std::span<const std::uint32_t> broadcasts,
                                            std::span<const std::string> digitados, std::uint16_t porta) {
  std::vector<AlvoDaBusca> r;
  auto por = [&](std::uint32_t ip) {
    const AlvoDaBusca a{ip, porta};
    if (std::find(r.begin(), r.end(), a) == r.end()) r.push_back(a);
  };
  for (auto b : broadcasts) por(b);
  por(0xFFFFFFFFu);
  for (const auto& t : digitados) {
    // Text that is not valid UTF-8 becomes empty and is skipped below, as is anything `ler_ipv4`
    // cannot read; one bad entry does not stop the search.
    const std::string_view s = utf8::aparar(utf8::valido(t) ? std::string_view(t) : std::string_view());
    if (s.empty() || s.size() > 15) continue;
    if (auto ip = ler_ipv4(std::string(s))) por(*ip);
  }
  return r;
}

// The first four arguments must all be strings; further ones are ignored.
std::optional<RespostaXinfo> ler_xinfo(const MensagemOsc& m) {
  if (m.endereco != "/xinfo" || m.args.size() < 4) return std::nullopt;
  std::array<const std::string*, 4> t{};
  for (std::size_t i = 0; i < 4; ++i) {
    t[i] = std::get_if<std::string>(&m.args[i]);
    if (!t[i]) return std::nullopt;
  }
  return RespostaXinfo{*t[0], *t[1], *t[2], *t[3]};
}

// The address comes from `ip`, which the search fills with the datagram's sender, rather than from
// the reply's text.
ConsoleOscAchado console_achado_de_xinfo(std::uint32_t ip, const RespostaXinfo& r) {
  return ConsoleOscAchado{texto_do_ipv4(ip), std::string(utf8::aparar(r.nome)), std::string(utf8::aparar(r.modelo)),
                          std::string(utf8::aparar(r.firmware))};
}

json::Json console_achado_em_json(const ConsoleOscAchado& c) {
  json::Json o = json::Json::object();
  o["ip"] = c.ip;
  o["nome"] = c.nome;
  o["modelo"] = c.modelo;
  o["firmware"] = c.firmware;
  return o;
}

// Without a request the wait is 700 ms; otherwise it is held between 200 and 3000, so 50 becomes
// 200.
std::chrono::milliseconds espera_da_busca_x32(std::optional<std::uint64_t> espera_ms) {
  if (!espera_ms) return std::chrono::milliseconds(700);
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(*espera_ms, 200, 3000));
}

// Blocks the calling thread for the whole of `espera`, even once replies have arrived, because the
// number of consoles is not known beforehand.
Resultado<std::vector<ConsoleOscAchado>> buscar_x32(std::span<const AlvoDaBusca> alvos,
                                                    std::chrono::milliseconds espera) {
  int erro = 0;
  auto socket = SocketUdp::abrir(erro);
  if (!socket) return falha(socket.error());
  // The short receive wait brings the loop back to its deadline check when the network is silent;
  // the search can overrun by about 20 ms.
  if (!socket->permitir_broadcast() || !socket->definir_espera(std::chrono::milliseconds(20)))
    return falha(texto_do_errno(errno));

  const auto xinfo = codificar_osc("/xinfo");
  // Send results are ignored, so an unreachable target does not keep the others from being asked.
  for (const auto& a : alvos) socket->enviar(xinfo, a.ip, a.porta);

  auto& relogio = qz::relogio();
  const auto prazo = relogio.agora() + espera;
  std::vector<std::uint8_t> buffer(1500);
  std::map<std::uint32_t, ConsoleOscAchado> achados;
  std::vector<MensagemOsc> mensagens;
  while (relogio.agora() < prazo) {
    const auto r = socket->receber(buffer);
    if (r.tamanho < 0) {
      // Harmless errors go back to the deadline check; any other ends the search and drops the
      // consoles already found.
      if (erro_de_recepcao_inofensivo(r.erro)) continue;
      return falha(texto_do_errno(r.erro));
    }
    mensagens.clear();
    decodificar_osc(std::span(buffer.data(), static_cast<std::size_t>(r.tamanho)), mensagens, 0);
    for (const auto& m : mensagens) {
      auto x = ler_xinfo(m);
      if (!x || (!e_familia_x32(x->modelo) && !modelo_xair(x->modelo))) continue;
      // A console can be reached by several targets and answer each one; the first accepted reply
      // per address is kept.
      if (achados.contains(r.ip)) continue;
      achados.emplace(r.ip, console_achado_de_xinfo(r.ip, *x));
    }
  }
  std::vector<ConsoleOscAchado> lista;
  for (auto& [ip, c] : achados) lista.push_back(std::move(c));
  std::stable_sort(lista.begin(), lista.end(), [](const auto& a, const auto& b) { return a.ip < b.ip; });
  return lista;
}

void osc_buscar_x32(plataforma::Respondedor resposta, std::optional<contrato::EnderecosDaBusca> ips,
                    std::optional<std::uint64_t> espera_ms) {
  // Refused before the adapters are listed or a socket is opened.
  if (ips && ips->demais) {
    resposta.rejeitar(json::Json(contrato::texto_de_enderecos_demais("mesas", "ips")));
    return;
  }
  const std::vector<std::string> digitados = ips ? std::move(ips->itens) : std::vector<std::string>{};
  const auto interfaces = interfaces_ipv4_locais(true);
  const auto broadcasts = broadcasts_das_interfaces(interfaces);
  auto alvos = alvos_da_busca_x32(broadcasts, digitados, PORTA_OSC_X32);
  const auto xair = alvos_da_busca_x32(broadcasts, digitados, PORTA_OSC_XAIR);
  alvos.insert(alvos.end(), xair.begin(), xair.end());
  const auto espera = espera_da_busca_x32(espera_ms);
  // The targets move into the closure because the work may outlive this function's locals.
  plataforma::espera_da_chamada(std::move(resposta), [alvos = std::move(alvos), espera](plataforma::Respondedor& resposta) {
    // An exception becomes a rejection, so the caller still gets an answer.
    try {
      auto r = buscar_x32(alvos, espera);
      if (!r) {
        resposta.rejeitar(json::Json(std::move(r).error()));
        return;
      }
      json::Json lista = json::Json::array();
      for (const auto& c : *r) lista.push_back(console_achado_em_json(c));
      resposta.resolver(std::move(lista));
    } catch (const std::exception& e) {
      resposta.rejeitar(json::Json(e.what()));
    }
  });
}

}  // namespace qz::mesas
