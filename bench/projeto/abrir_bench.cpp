// Opening a project whose stored session is about 3 MB (a long show: many tracks and regions),
// beside a bare strict parse of the same document's text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "qz-comum/json.hpp"
#include "qz-studio-projeto/biblioteca.hpp"

namespace {

namespace fs = std::filesystem;
using qz::json::Json;

// A document in the value form with a session of `faixas` tracks of 60 regions each.
std::string documento_grande(std::size_t faixas) {
  Json sessao = Json::object();
  Json lista = Json::array();
  for (std::size_t f = 0; f < faixas; ++f) {
    Json regioes = Json::array();
    for (std::size_t r = 0; r < 60; ++r)
      regioes.push_back({{"arquivo", fmt::format("Audio/Take {}/Canal {}.wav", f % 9 + 1, f)},
                         {"duracao", 48000 * (r + 3)},
                         {"fade_in", 480},
                         {"fade_out", 960},
                         {"ganho_db", -1.5 + 0.01 * static_cast<double>(r)},
                         {"id", fmt::format("r-{}-{}", f, r)},
                         {"inicio", 48000ull * 7 * r},
                         {"offset", 1024 * r}});
    lista.push_back({{"id", fmt::format("f{}", f)}, {"mudo", false}, {"nome", fmt::format("Canal {}", f)},
                     {"pan", 0.0}, {"regioes", std::move(regioes)}, {"volume_db", -3.0}});
  }
  sessao["faixas"] = std::move(lista);
  sessao["taxa"] = 48000;
  Json d = {{"criado_em", "2025-05-01"}, {"formato", "qz-studio"}, {"id", "x"}, {"nome", "Show"},
            {"sessao", std::move(sessao)}, {"tipo", "mesa"}, {"tomadas", Json::array()}, {"versao", 1}};
  return qz::projeto::valor_em_json(d);
}

const fs::path& arquivo() {
  static const fs::path p = [] {
    const fs::path pasta = fs::temp_directory_path() / "qz-bench-abrir";
    fs::create_directories(pasta);
    const fs::path a = pasta / "Show.dorevera";
    fs::remove(a);
    std::ofstream(a, std::ios::binary) << documento_grande(176);
    return a;
  }();
  return p;
}

void BM_AbrirProjeto(benchmark::State& state) {
  const fs::path& a = arquivo();
  for (auto _ : state) {
    auto p = qz::projeto::abrir_projeto(a);
    if (!p) state.SkipWithError(p.error().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.counters["MB"] = static_cast<double>(fs::file_size(a)) / 1e6;
}
BENCHMARK(BM_AbrirProjeto)->Unit(benchmark::kMillisecond);

// The reference: reading the file and one strict parse of its text, nothing else.
void BM_AnaliseCrua(benchmark::State& state) {
  const fs::path& a = arquivo();
  for (auto _ : state) {
    std::ifstream f(a, std::ios::binary);
    const std::string texto((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto v = qz::json::analisar(texto);
    if (!v) state.SkipWithError(v.error().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_AnaliseCrua)->Unit(benchmark::kMillisecond);

}  // namespace
