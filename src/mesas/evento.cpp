#include "mesas/evento.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>

#include "plataforma/janela.hpp"
#include "qz-comum/log.hpp"

namespace qz::mesas {

using json::Json;

std::string_view texto_do_estado(EstadoDaLigacao e) {
  switch (e) {
    case EstadoDaLigacao::desconectada: return "desconectada";
    case EstadoDaLigacao::conectando: return "conectando";
    case EstadoDaLigacao::sincronizando: return "sincronizando";
    case EstadoDaLigacao::ao_vivo: return "ao-vivo";
    case EstadoDaLigacao::atrasada: return "atrasada";
    case EstadoDaLigacao::perdida: return "perdida";
  }
  return "desconectada";
}

InfoDaMesa copiar_info_da_mesa(const InfoDaMesa& info) { return info; }

namespace {

// An object that will hold `n` members, with room for them made first: the members of a JSON
// object sit in one array, which copies every member it holds (deeply) each time it grows.
Json objeto_para(std::size_t n) {
  Json o = Json::object();
  o.get_ref<Json::object_t&>().reserve(n);
  return o;
}

Json listas_em_json(const Capacidades::Listas& m) {
  Json o = objeto_para(m.size());
  for (const auto& [k, lista] : m) o[k] = lista;
  return o;
}

Json info_em_json(const InfoDaMesa& i) {
  Json o = Json::object();
  o["protocolo"] = i.protocolo;
  o["marca"] = i.marca;
  o["modelo"] = i.modelo;
  if (i.firmware) o["firmware"] = *i.firmware;
  if (i.id_estavel) o["idEstavel"] = *i.id_estavel;
  o["host"] = i.host;
  o["experimental"] = i.experimental;
  return o;
}

Json capacidades_em_json(const Capacidades& c) {
  Json o = objeto_para(8);
  o["estado"] = c.estado == EstadoDasCapacidades::pendente ? "pendente" : "confirmado";
  Json faixas = objeto_para(c.faixas.size());
  for (const auto& [k, n] : c.faixas) faixas[k] = n;
  o["faixas"] = std::move(faixas);
  o["campos"] = listas_em_json(c.campos);
  if (c.grupos) o["grupos"] = listas_em_json(*c.grupos);
  if (c.campo_so_em) o["campoSoEm"] = listas_em_json(*c.campo_so_em);
  if (c.pares_fixos) {
    Json p = objeto_para(c.pares_fixos->size());
    for (const auto& [k, pares] : *c.pares_fixos) {
      Json lista = Json::array();
      for (const auto& [a, b] : pares) lista.push_back(Json::array({a, b}));
      p[k] = std::move(lista);
    }
    o["paresFixos"] = std::move(p);
  }
  switch (c.escrita) {
    case NivelDeEscrita::nenhuma: o["escrita"] = "nenhuma"; break;
    case NivelDeEscrita::basica: o["escrita"] = "basica"; break;
    case NivelDeEscrita::completa: o["escrita"] = "completa"; break;
  }
  Json funcoes = objeto_para(c.funcoes.size());
  for (const auto& [k, v] : c.funcoes) funcoes[k] = json::normalizar(v);
  o["funcoes"] = std::move(funcoes);
  return o;
}

template <class... F>
struct Visitante : F... {
  using F::operator()...;
};

}  // namespace

Json valor_de_mudanca_em_json(const ValorDeMudanca& valor) {
  return std::visit(Visitante{
                        [](bool b) { return Json(b); },
                        // + 0.0: a negative zero of any driver's law reaches the page as 0.
                        [](const std::optional<double>& n) { return n ? json::f64(*n + 0.0) : Json(nullptr); },
                        [](const std::string& s) { return Json(s); },
                    },
                    valor);
}

namespace {
Json lista_de_mudancas(const std::vector<MudancaNeutra>& lista) {
  Json j = Json::array();
  for (const auto& x : lista) j.push_back(Json::array({x.caminho, valor_de_mudanca_em_json(x.valor)}));
  return j;
}
}  // namespace

Json emitir_evento_mesa(const EventoMesa& evento) {
  Json o = Json::object();
  std::visit(Visitante{
                 [&](const EventoMesa::Status& s) {
                   o["type"] = "Status";
                   o["data"] = texto_do_estado(s.estado);
                 },
                 [&](const EventoMesa::Identidade& i) {
                   o["type"] = "Identidade";
                   o["data"] = info_em_json(i.info);
                 },
                 [&](const Capacidades& c) {
                   o["type"] = "Capacidades";
                   o["data"] = capacidades_em_json(c);
                 },
                 [&](const EventoMesa::Mudancas& m) {
                   o["type"] = "Mudancas";
                   o["data"] = lista_de_mudancas(m.lista);
                 },
                 [&](const EventoMesa::NaoConfirmada& m) {
                   o["type"] = "NaoConfirmada";
                   o["data"] = lista_de_mudancas(m.lista);
                 },
                 [&](const EventoMesa::Medidores& m) {
                   o["type"] = "Medidores";
                   Json lista = Json::array();
                   for (const auto& x : m.lista)
                     lista.push_back(Json::array({x.nome, x.nivel ? json::f32(*x.nivel + 0.0f) : Json(nullptr)}));
                   o["data"] = std::move(lista);
                 },
                 [&](const EventoMesa::SemResposta& s) {
                   o["type"] = "SemResposta";
                   o["data"] = s.quantos;
                 },
             },
             evento.dados);
  return o;
}

std::string_view texto_do_resultado(ResultadoDaEscrita r) {
  switch (r) {
    case ResultadoDaEscrita::ok: return "ok";
    case ResultadoDaEscrita::recusada: return "recusada";
    case ResultadoDaEscrita::sem_conexao: return "sem-conexao";
  }
  return "recusada";
}

Json resultado_em_json(ResultadoDaEscrita r) { return Json(texto_do_resultado(r)); }

namespace {

// The player library travels on one path in shares (the Ui's reader writes them): the whole library
// (an array), one playlist's tracks ({"faixas":[...],"lista":NAME}) and the playlists' order
// ({"listas":[...]}). Each share waits under what it stands for, so that a playlist's share gives
// way to a newer share of that playlist only, never to another playlist's.
constexpr std::string_view CAMINHO_DA_BIBLIOTECA = "sistema/playerBiblioteca";

std::string chave_da_mudanca(const MudancaNeutra& m) {
  const auto* texto = std::get_if<std::string>(&m.valor);
  if (m.caminho != CAMINHO_DA_BIBLIOTECA || !texto || !texto->starts_with('{')) return m.caminho;
  // Formatted, not concatenated: GCC 12 at -O3 warns of an overflow inside the concatenation
  // that cannot happen.
  if (texto->starts_with(R"({"listas":)")) return fmt::format("{}\nlistas", m.caminho);
  // The playlist's name is its last member, as the writer puts it (a quote inside a name is
  // escaped, so this finds no name's text).
  constexpr std::string_view LISTA = R"("lista":)";
  const auto pos = texto->rfind(LISTA);
  if (pos == std::string::npos) return m.caminho;
  return fmt::format("{}\n{}", m.caminho, std::string_view(*texto).substr(pos));
}

// Plain printable ASCII without a quote or a backslash: written as it stands, as the JSON
// writer would.
bool texto_sem_escapes(std::string_view s) {
  for (const unsigned char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

void acrescentar_texto(std::string& t, const std::string& s) {
  if (!texto_sem_escapes(s)) {
    t += json::escrever(Json(s));
    return;
  }
  t += '"';
  t += s;
  t += '"';
}

// One change as `json::escrever` writes [path, value], without building the value: a console's
// whole read is thousands of these. Numbers take the JSON writer's own shortest form.
std::string texto_da_mudanca(const MudancaNeutra& m) {
  std::string t;
  t.reserve(m.caminho.size() + 32);
  t += '[';
  acrescentar_texto(t, m.caminho);
  t += ',';
  std::visit(Visitante{
                 [&](bool b) { t += b ? "true" : "false"; },
                 [&](const std::optional<double>& n) {
                   const double v = n ? *n + 0.0 : 0.0;
                   if (!n || !std::isfinite(v)) {
                     t += "null";
                     return;
                   }
                   std::array<char, 64> buf{};
                   const char* fim = nlohmann::detail::to_chars(buf.data(), buf.data() + buf.size(), v);
                   t.append(buf.data(), static_cast<std::size_t>(fim - buf.data()));
                 },
                 [&](const std::string& s) { acrescentar_texto(t, s); },
             },
             m.valor);
  t += ']';
  return t;
}

}  // namespace

plataforma::MensagemDoCanal mensagem_do_evento_mesa(const EventoMesa& evento) {
  plataforma::MensagemDoCanal m;
  if (const auto* mudancas = std::get_if<EventoMesa::Mudancas>(&evento.dados)) {
    m.antes = R"({"type":"Mudancas","data":[)";
    m.depois = "]}";
    m.partes.reserve(mudancas->lista.size());
    for (const auto& x : mudancas->lista) m.partes.push_back({texto_da_mudanca(x), chave_da_mudanca(x)});
    return m;
  }
  if (const auto* medidores = std::get_if<EventoMesa::Medidores>(&evento.dados)) {
    m.antes = R"({"type":"Medidores","data":)";
    m.depois = '}';
    Json lista = Json::array();
    std::string chave = "medidores";
    for (const auto& x : medidores->lista) {
      lista.push_back(Json::array({x.nome, x.nivel ? json::f32(*x.nivel) : Json(nullptr)}));
      chave += '\n';
      chave += x.nome;
    }
    m.partes.push_back({json::escrever(lista), std::move(chave)});
    return m;
  }
  m.partes.push_back({json::escrever(emitir_evento_mesa(evento)), {}});
  return m;
}

bool enviar_evento_mesa(const plataforma::Canal& canal, const EventoMesa& evento) {
  try {
    return canal.enviar(mensagem_do_evento_mesa(evento));
  } catch (const std::exception& e) {
    diagnostico("[mesa-x32] evento não enviado: {}", e.what());
    return false;
  }
}

void enviar_evento_mesa_e_esquecer(const plataforma::Canal& canal, const EventoMesa& evento) {
  (void)enviar_evento_mesa(canal, evento);
}

}  // namespace qz::mesas
