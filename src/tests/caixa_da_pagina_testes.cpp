// The page's outbox: order, value changes that give way by path, meters kept newest, the
// per-channel bound with its notice, and console events handed over in parts.
#include <gtest/gtest.h>

#include <limits>

#include "mesas/evento.hpp"
#include "plataforma/caixa_da_pagina.hpp"

using namespace qz;
using plataforma::CaixaDaPagina;
using plataforma::MensagemDoCanal;
using json::Json;

namespace {

mesas::EventoMesa mudancas(std::vector<std::pair<std::string, double>> pares) {
  mesas::EventoMesa::Mudancas m;
  for (auto& [c, v] : pares) m.lista.push_back({c, std::optional<double>(v)});
  return {m};
}

mesas::EventoMesa medidores(std::vector<std::pair<std::string, float>> niveis) {
  mesas::EventoMesa::Medidores m;
  for (auto& [n, v] : niveis) m.lista.push_back({n, v});
  return {m};
}

mesas::EventoMesa biblioteca(std::string valor) {
  return {mesas::EventoMesa::Mudancas{{{"sistema/playerBiblioteca", std::move(valor)}}}};
}

// Everything that waits, as "canal:text" (or the text of an answer).
std::vector<std::string> tudo(CaixaDaPagina& c) {
  std::vector<std::string> r;
  for (auto& s : c.tirar(std::numeric_limits<std::size_t>::max()))
    r.push_back(s.canal ? std::to_string(*s.canal) + ":" + s.texto : s.texto);
  return r;
}

}  // namespace

// Each event in parts reads exactly as the event written whole.
TEST(CaixaDaPagina, EventoEmPartesEhOMesmoTexto) {
  mesas::Capacidades cap;
  cap.faixas["entrada"] = 2;
  const mesas::EventoMesa eventos[] = {
      {mesas::EventoMesa::Status{mesas::EstadoDaLigacao::ao_vivo}},
      {cap},
      mudancas({{"entrada/1/strip/fader", -10}, {"entrada/2/strip/pan", 0.5}}),
      {mesas::EventoMesa::Mudancas{{{"entrada/1/strip/mute", true},
                                    {"entrada/1/strip/nome", std::string("V\"z")},
                                    {"entrada/2/strip/fader", std::optional<double>()}}}},
      {mesas::EventoMesa::Mudancas{}},
      // Numbers and texts at the JSON writer's edges: its shortest forms, escapes and repairs.
      {mesas::EventoMesa::Mudancas{{{"a", std::optional<double>(-0.0)},
                                    {"b", std::optional<double>(1e-7)},
                                    {"c", std::optional<double>(1e21)},
                                    {"d", std::optional<double>(123456789.125)},
                                    {"e", std::optional<double>(std::numeric_limits<double>::quiet_NaN())},
                                    {"f", std::optional<double>(-std::numeric_limits<double>::infinity())},
                                    {"g", std::optional<double>(std::numeric_limits<double>::denorm_min())},
                                    {"sa\\\tída/\x01", std::string("Voz ção \x7f \xff\xfe")},
                                    {"h", false}}}},
      medidores({{"entrada/1", -40.0f}, {"master/L", 0.1f}}),
      {mesas::EventoMesa::Medidores{}},
      {mesas::EventoMesa::SemResposta{3}},
  };
  for (const auto& e : eventos) {
    const auto m = mesas::mensagem_do_evento_mesa(e);
    EXPECT_EQ(m.texto(), json::escrever(mesas::emitir_evento_mesa(e)));
  }
  // A channel that takes values only gets the same value.
  std::vector<Json> recebidos;
  plataforma::Canal canal(1, "main", [&](std::uint32_t, const Json& v) {
    recebidos.push_back(v);
    return true;
  });
  EXPECT_TRUE(mesas::enviar_evento_mesa(canal, eventos[2]));
  ASSERT_EQ(recebidos.size(), 1u);
  EXPECT_EQ(recebidos[0], mesas::emitir_evento_mesa(eventos[2]));
}

// Answers, events and the channels' messages leave in the order they were given; a change gives way
// to a newer one of its path, and a message left with nothing is not sent; meters keep the newest
// reading of the same meters.
TEST(CaixaDaPagina, OrdemEMudancasQueDaoLugar) {
  CaixaDaPagina c;
  EXPECT_TRUE(c.por_no_canal(1, mesas::mensagem_do_evento_mesa(mudancas({{"a", 1}, {"b", 1}}))));
  EXPECT_FALSE(c.por(R"({"id":1,"ok":null})"));
  c.por_no_canal(1, mesas::mensagem_do_evento_mesa(medidores({{"m1", -1}, {"m2", -2}})));
  c.por_no_canal(2, mesas::mensagem_do_evento_mesa(mudancas({{"a", 7}})));
  c.por_no_canal(1, mesas::mensagem_do_evento_mesa(mudancas({{"c", 1}})));
  c.por_no_canal(1, R"({"type":"Status","data":"atrasada"})");
  c.por_no_canal(1, mesas::mensagem_do_evento_mesa(mudancas({{"a", 2}, {"c", 2}, {"a", 3}})));
  c.por_no_canal(1, mesas::mensagem_do_evento_mesa(medidores({{"rta/1", -3}})));
  c.por_no_canal(1, mesas::mensagem_do_evento_mesa(medidores({{"m1", -5}, {"m2", -6}})));
  c.por_no_canal(1, mesas::mensagem_do_evento_mesa({mesas::EventoMesa::Mudancas{}}));
  EXPECT_EQ(tudo(c), (std::vector<std::string>{
                         R"(1:{"type":"Mudancas","data":[["b",1.0]]})",
                         R"({"id":1,"ok":null})",
                         R"(2:{"type":"Mudancas","data":[["a",7.0]]})",
                         R"(1:{"type":"Status","data":"atrasada"})",
                         R"(1:{"type":"Mudancas","data":[["c",2.0],["a",3.0]]})",
                         R"(1:{"type":"Medidores","data":[["rta/1",-3.0]]})",
                         R"(1:{"type":"Medidores","data":[["m1",-5.0],["m2",-6.0]]})",
                         R"(1:{"type":"Mudancas","data":[]})",
                     }));
  EXPECT_TRUE(c.vazia());
  EXPECT_EQ(c.bytes(), 0u);
  // Once a message has left, a newer change of its path is a message of its own.
  c.por_no_canal(1, mesas::mensagem_do_evento_mesa(mudancas({{"a", 4}})));
  EXPECT_EQ(tudo(c), (std::vector<std::string>{R"(1:{"type":"Mudancas","data":[["a",4.0]]})"}));
}

// The player library's shares give way each to a newer share of the same playlist (or order); the
// page, applying what is left in order, gets the library the console has.
TEST(CaixaDaPagina, PartesDaBibliotecaPorLista) {
  CaixaDaPagina c;
  const std::string inteira = R"([{"faixas":["x"],"lista":"A"}])";
  const std::string a1 = R"({"faixas":["a1"],"lista":"A"})", a2 = R"({"faixas":["a2"],"lista":"A"})";
  const std::string b1 = R"({"faixas":["\"lista\":\"A\"}"],"lista":"B"})";
  const std::string ordem1 = R"({"listas":["A","B"]})", ordem2 = R"({"listas":["B","A"]})";
  for (const auto& v : {inteira, a1, ordem1, b1, a2, ordem2}) c.por_no_canal(3, mesas::mensagem_do_evento_mesa(biblioteca(v)));
  std::vector<std::string> esperado;
  for (const auto& v : {inteira, b1, a2, ordem2})
    esperado.push_back("3:" + json::escrever(mesas::emitir_evento_mesa(biblioteca(v))));
  EXPECT_EQ(tudo(c), esperado);
}

// Past a channel's bound its oldest messages go, one notice standing where they were; the other
// channels, the answers and a single message larger than the bound are untouched.
TEST(CaixaDaPagina, LimitePorCanalComAviso) {
  CaixaDaPagina c(1000);
  const std::string cem(98, 'x');
  auto texto = [&](int i) { return "\"" + std::to_string(i) + cem + "\""; };
  c.por_no_canal(2, "\"outro\"");
  c.por(R"({"evento":"e","payload":1})");
  for (int i = 0; i < 30; ++i) c.por_no_canal(1, texto(i));
  EXPECT_LE(c.bytes(), 1000u + 400u);
  auto r = c.tirar(std::numeric_limits<std::size_t>::max());
  ASSERT_GE(r.size(), 4u);
  EXPECT_EQ(r[0].texto, "\"outro\"");
  EXPECT_EQ(r[1].texto, R"({"evento":"e","payload":1})");
  EXPECT_EQ(r[2].canal, std::optional<std::uint32_t>(1));
  auto aviso = json::analisar(r[2].texto);
  ASSERT_TRUE(aviso) << r[2].texto;
  EXPECT_EQ((*aviso)["type"], "Descartadas");
  const auto descartadas = (*aviso)["data"]["mensagens"].get<std::size_t>();
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < descartadas; ++i) bytes += texto(static_cast<int>(i)).size();
  EXPECT_EQ((*aviso)["data"]["bytes"].get<std::size_t>(), bytes);
  // What is left is the newest, in order, right after the notice.
  EXPECT_EQ(descartadas + r.size() - 3, 30u);
  for (std::size_t k = 3; k < r.size(); ++k) EXPECT_EQ(r[k].texto, texto(static_cast<int>(descartadas + k - 3)));

  // One message larger than the bound still goes, alone.
  c.por_no_canal(1, "\"" + std::string(5000, 'y') + "\"");
  EXPECT_EQ(tudo(c).size(), 1u);
  // A batch stops once it holds the bytes asked for (at least one entry).
  for (int i = 0; i < 5; ++i) c.por(texto(i));
  EXPECT_EQ(c.tirar(1).size(), 1u);
  EXPECT_EQ(c.tirar(2 * texto(0).size()).size(), 2u);
  c.limpar();
  EXPECT_TRUE(c.vazia());
  EXPECT_EQ(c.bytes(), 0u);
}
