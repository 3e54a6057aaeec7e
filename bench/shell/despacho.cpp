// Dispatch of one page call (lookup, argument reading, answer written as the shell writes it)
// beside the bare JSON parse of the same line.
#include <benchmark/benchmark.h>

#include "comandos/despachante.hpp"
#include "qz-comum/json.hpp"

using namespace qz;

namespace {

const std::string LINHA =
    R"({"id":7,"cmd":"iem_rotas","args":{"conexao":3,"fones":[{"aux_index":1,"envios":{"1":[11],"2":[12],"3":[13],"4":[14]},"pans":{"1":[21],"2":[22]},"master":[5]},{"aux_index":2,"envios":{"1":[31],"2":[32]},"master":[6,7]}]},"janela":"main"})";

void parse_nlohmann(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(nlohmann::json::parse(LINHA));
}
BENCHMARK(parse_nlohmann);

void parse_estrito(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(json::analisar(LINHA));
}
BENCHMARK(parse_estrito);

// The whole path of a call: parse, dispatch, then the responder builds the answer and serialises
// it into saida, which is declared outside the loop because the responder holds it by reference.
void despacho_completo(benchmark::State& s) {
  std::string saida;
  for (auto _ : s) {
    // Parsed anew each time because args is moved out of the document below; v is dereferenced
    // unchecked, so LINHA must stay valid JSON with a string "cmd".
    auto v = json::analisar(LINHA);
    plataforma::Chamada c;
    c.nome = (*v)["cmd"].get<std::string>();
    c.argumentos = std::move((*v)["args"]);
    c.resposta = plataforma::Respondedor([&](bool ok, json::Json r) {
      json::Json o = json::Json::object();
      o["id"] = 7;
      // The result's key tells success from failure; both take the same route to text.
      o[ok ? "ok" : "erro"] = std::move(r);
      saida = json::escrever(o);
    });
    comandos::despachar_comando(std::move(c));
    benchmark::DoNotOptimize(saida);
  }
}
BENCHMARK(despacho_completo);

// Lookup by name alone, without parsing or answering, to show its share of a dispatch.
void so_a_procura(benchmark::State& s) {
  for (auto _ : s) benchmark::DoNotOptimize(comandos::procurar_comando("studio_painel_reproducao"));
}
BENCHMARK(so_a_procura);

}  // namespace
