/*
 * Pins the exact JSON text that console events turn into: key order, number format, and which
 * fields are left out or become null. The cases build an event, pass it through emitir_evento_mesa
 * and the JSON writer, and compare the resulting string. Each event is an object with type first
 * and data second, while a write result is a bare string.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mesas/evento.hpp"

using namespace qz;
using namespace qz::mesas;
using json::Json;

namespace {

// Comparing text rather than JSON values also catches changes in key order and number format,
// which an equality of parsed objects could hide.
std::string texto(EventoMesa e) { return json::escrever(emitir_evento_mesa(e)); }

TEST(EventoMesa, Status) {
  // States made of two words use a hyphen on the wire, so ao_vivo leaves as ao-vivo.
  const std::vector<std::pair<EstadoDaLigacao, std::string>> casos = {
      {EstadoDaLigacao::desconectada, "desconectada"}, {EstadoDaLigacao::conectando, "conectando"},
      {EstadoDaLigacao::sincronizando, "sincronizando"}, {EstadoDaLigacao::ao_vivo, "ao-vivo"},
      {EstadoDaLigacao::atrasada, "atrasada"},         {EstadoDaLigacao::perdida, "perdida"}};
  for (const auto& [e, t] : casos)
    EXPECT_EQ(texto({EventoMesa::Status{e}}), R"({"type":"Status","data":")" + t + R"("})");
}

TEST(EventoMesa, Identidade) {
  // The fields are filled by position, with host ahead of the two optional ones, but in the JSON
  // firmware and idEstavel come before host. While they are empty their keys are left out, not
  // written as null.
  InfoDaMesa info{"x32osc", "Behringer", "X32", "10.0.0.5", std::nullopt, std::nullopt, true};
  EXPECT_EQ(texto({EventoMesa::Identidade{info}}),
            R"({"type":"Identidade","data":{"protocolo":"x32osc","marca":"Behringer","modelo":"X32","host":"10.0.0.5","experimental":true}})");
  info.firmware = "4.06";
  info.id_estavel = "S123";
  info.experimental = false;
  EXPECT_EQ(texto({EventoMesa::Identidade{info}}),
            R"({"type":"Identidade","data":{"protocolo":"x32osc","marca":"Behringer","modelo":"X32","firmware":"4.06","idEstavel":"S123","host":"10.0.0.5","experimental":false}})");
  // A copy is independent of the record it came from.
  auto copia = copiar_info_da_mesa(info);
  info.modelo = "M32";
  EXPECT_EQ(copia.modelo, "X32");
}

TEST(EventoMesa, Capacidades) {
  // A default record is already valid to send: pending, with no write access. Its empty maps
  // appear as {}, whereas the optional grupos, campoSoEm and paresFixos have no key until they are
  // set.
  Capacidades c;
  EXPECT_EQ(texto({c}),
            R"({"type":"Capacidades","data":{"estado":"pendente","faixas":{},"campos":{},"escrita":"nenhuma","funcoes":{}}})");
  c.estado = EstadoDasCapacidades::confirmado;
  // Map keys come out sorted whatever the order of insertion, so aux precedes entrada, and inside
  // funcoes the parsed z and a swap places. Lists such as fader and mute keep their order.
  c.faixas = {{"entrada", 32}, {"aux", 16}};
  c.campos = {{"entrada", {"fader", "mute"}}};
  c.grupos = Capacidades::Listas{{"entrada", {"eq", "comp"}}};
  c.campo_so_em = Capacidades::Listas{{"hiz", {"entrada"}}};
  // Each pair becomes an array of two numbers, so the aux entry reads [[1,2],[3,4]].
  c.pares_fixos = std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint32_t>>>{{"aux", {{1, 2}, {3, 4}}}};
  c.escrita = NivelDeEscrita::completa;
  c.funcoes = {{"rta", true}, {"cenas", *json::analisar(R"({"z":1,"a":[2]})")}};
  EXPECT_EQ(texto({c}),
            R"({"type":"Capacidades","data":{"estado":"confirmado","faixas":{"aux":16,"entrada":32},)"
            R"("campos":{"entrada":["fader","mute"]},"grupos":{"entrada":["eq","comp"]},"campoSoEm":{"hiz":["entrada"]},)"
            R"("paresFixos":{"aux":[[1,2],[3,4]]},"escrita":"completa","funcoes":{"cenas":{"a":[2],"z":1},"rta":true}}})");
  c.escrita = NivelDeEscrita::basica;
  EXPECT_EQ(emitir_evento_mesa({c})["data"]["escrita"], "basica");
}

TEST(EventoMesa, MudancasMedidoresESemResposta) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no infinity or NaN, so both are written as null, just like a number without a value.
  // A whole number keeps its decimal part, 25 as 25.0, and the changes stay in the order given.
  EventoMesa::Mudancas mud{{
      {"entrada/1/strip/fader", std::optional<double>(-10.0)},
      {"entrada/1/strip/mute", true},
      {"entrada/2/strip/fader", std::optional<double>()},
      {"entrada/3/strip/fader", std::optional<double>(-inf)},
      {"entrada/4/strip/pan", std::optional<double>(nan)},
      {"entrada/5/strip/nome", std::string("Voz \"1\"")},
      {"entrada/6/strip/fader", std::optional<double>(0.1)},
      {"entrada/7/strip/pan", std::optional<double>(25)},
  }};
  EXPECT_EQ(texto({mud}),
            R"({"type":"Mudancas","data":[["entrada/1/strip/fader",-10.0],["entrada/1/strip/mute",true],)"
            R"(["entrada/2/strip/fader",null],["entrada/3/strip/fader",null],["entrada/4/strip/pan",null],)"
            R"(["entrada/5/strip/nome","Voz \"1\""],["entrada/6/strip/fader",0.1],["entrada/7/strip/pan",25.0]]})");
  // With no changes, data is still an array, so a reader can loop over it without a null check.
  EXPECT_EQ(texto({EventoMesa::Mudancas{}}), R"({"type":"Mudancas","data":[]})");

  // Levels are floats and must be formatted as such: 0.1f widened to double would print as
  // 0.10000000149011612. An absent level, NaN and infinity all become null.
  EventoMesa::Medidores med{{
      {"entrada/1", 0.1f},
      {"entrada/2", -120.0f},
      {"entrada/3", std::nullopt},
      {"entrada/4", std::numeric_limits<float>::quiet_NaN()},
      {"entrada/5", -std::numeric_limits<float>::infinity()},
      {"rta/1", 1e-7f},
  }};
  // The 32-bit level keeps its own shortest text, never the widened double's.
  EXPECT_EQ(texto({med}),
            R"({"type":"Medidores","data":[["entrada/1",0.1],["entrada/2",-120.0],["entrada/3",null],)"
            R"(["entrada/4",null],["entrada/5",null],["rta/1",1e-07]]})");
  EXPECT_EQ(texto({EventoMesa::SemResposta{7}}), R"({"type":"SemResposta","data":7})");
  // Unconfirmed writes use the same path and value pairs as Mudancas, under another type.
  EXPECT_EQ(texto({EventoMesa::NaoConfirmada{
                {{"entrada/1/strip/fader", std::optional<double>(-5.0)}, {"entrada/2/strip/mute", true}}}}),
            R"({"type":"NaoConfirmada","data":[["entrada/1/strip/fader",-5.0],["entrada/2/strip/mute",true]]})");
  // The largest 32-bit unsigned value would turn into -1 if it passed through a signed 32-bit
  // integer.
  auto sem = emitir_evento_mesa({EventoMesa::SemResposta{4294967295u}});
  EXPECT_TRUE(sem["data"].is_number_unsigned());
}

// A law that lands on zero from below gives -0 (a fader at 0 dB, a gain reduction of 1.0):
// the page reads a plain 0.
TEST(EventoMesa, ZeroNegativoSaiComoZero) {
  // -0.0 == 0.0 holds in C++, so a numeric comparison would miss the sign; the text shows it.
  EXPECT_EQ(texto({EventoMesa::Mudancas{{{"entrada/1/strip/fader", std::optional<double>(-0.0)}}}}),
            R"({"type":"Mudancas","data":[["entrada/1/strip/fader",0.0]]})");
  // Meters are formatted as floats, apart from the doubles above, so the sign of zero needs its
  // own case here.
  EXPECT_EQ(texto({EventoMesa::Medidores{{{"gr:gate/1", -0.0f}}}}), R"({"type":"Medidores","data":[["gr:gate/1",0.0]]})");
}

// The result is a JSON string on its own, without the type and data wrapper of events, and
// sem_conexao gets a hyphen.
TEST(ResultadoDaEscrita, TextoSimples) {
  EXPECT_EQ(json::escrever(resultado_em_json(ResultadoDaEscrita::ok)), R"("ok")");
  EXPECT_EQ(json::escrever(resultado_em_json(ResultadoDaEscrita::recusada)), R"("recusada")");
  EXPECT_EQ(json::escrever(resultado_em_json(ResultadoDaEscrita::sem_conexao)), R"("sem-conexao")");
}

}  // namespace
