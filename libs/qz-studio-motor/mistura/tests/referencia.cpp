// The mixer and single effects, driven from the command line for the numpy reference:
//   misturar PLANO.json PASTA INICIO QUADROS CANAIS SAIDA.f32   the block mixer, 4096-frame blocks
//   comp REGISTRO.json (ENTRADA.f32 SAIDA.f32)...               a compressor per pair, same blocks
//   reverb-qz REGISTRO.json L.f32 R.f32 SAIDA_L.f32 SAIDA_R.f32  the full reverb alone, same blocks
// Samples travel as raw little-endian f32.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qz-studio-motor/mistura/mistura.hpp"

using namespace qz;
using namespace qz::motor;

namespace {

std::string ler_texto(const char* c) {
  std::ifstream f(c, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<float> ler_f32(const char* c) {
  const std::string b = ler_texto(c);
  std::vector<float> v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

bool escrever_f32(const char* c, const std::vector<float>& v) {
  std::ofstream f(c, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  return static_cast<bool>(f);
}

json::Json ler_json(const char* c) { return json::Json::parse(ler_texto(c)); }

constexpr std::size_t B = QUADROS_POR_BLOCO_DA_MISTURA;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "misturar" && argc == 8) {
    auto plano = plano::ler_plano(ler_json(argv[2]));
    if (!plano) {
      std::fprintf(stderr, "%s\n", plano.error().c_str());
      return 1;
    }
    auto e = preparar_mistura(argv[3]);
    const std::uint64_t inicio = std::stoull(argv[4]), quadros = std::stoull(argv[5]);
    const auto canais = static_cast<std::uint16_t>(std::stoul(argv[6]));
    std::vector<float> saida(quadros * canais);
    for (std::uint64_t f = 0; f < quadros; f += B) {
      const std::uint64_t n = std::min<std::uint64_t>(B, quadros - f);
      preparar_bloco(*plano, *e, inicio + f, n, canais, std::span<float>(saida.data() + f * canais, n * canais), {});
    }
    for (const auto& a : e->avisos) std::fprintf(stderr, "aviso: %s\n", a.c_str());
    return escrever_f32(argv[7], saida) ? 0 : 1;
  }
  if (cmd == "comp" && argc >= 5 && argc % 2 == 1) {
    auto c = plano::ler_comp_do_plano(ler_json(argv[2]));
    if (!c) return 1;
    const auto p = parametros_do_comp(*c);
    for (int k = 3; k + 1 < argc; k += 2) {  // each pair of files with a compressor of its own
      auto x = ler_f32(argv[k]);
      dsp::EstadoDoCompressor est;
      for (std::size_t f = 0; f < x.size(); f += B)
        dsp::comprimir_sem_chave(est, p, 48000.0f, std::span<float>(x.data() + f, std::min(B, x.size() - f)));
      if (!escrever_f32(argv[k + 1], x)) return 1;
    }
    return 0;
  }
  if (cmd == "reverb-qz" && argc == 7) {
    auto r = plano::ler_reverb_qz_do_plano(ler_json(argv[2]));
    if (!r) return 1;
    auto l = ler_f32(argv[3]), d = ler_f32(argv[4]);
    auto est = std::make_unique<dsp::EstadoDoReverb>();
    for (std::size_t f = 0; f < l.size(); f += B) {
      const std::size_t n = std::min(B, l.size() - f);
      dsp::processar_reverb(*est, *r, 48000, std::span<float>(l.data() + f, n), std::span<float>(d.data() + f, n));
    }
    return escrever_f32(argv[5], l) && escrever_f32(argv[6], d) ? 0 : 1;
  }
  return 2;
}
