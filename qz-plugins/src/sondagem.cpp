/*
 * Loads a plug-in bundle and runs its audio classes over blocks of up to 512 frames, either to
 * report on each class with test noise or to render a WAV file through one of them. Both paths
 * load the module, pick the audio classes, create an instance and call processar_bloco with arrays
 * of channel pointers into buffers owned here. The render path keeps the whole result in memory,
 * lets the instance go, and only then creates the output file, leaving out the first frames that
 * the plug-in reports as latency.
 */
#include "sondagem.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>

#include "modulo.hpp"
#include "qz-comum/utf8.hpp"
#include "wav.hpp"

namespace qz::plugins {

// The newline joins the text in one buffer so that a single write normally carries both. A short
// write continues from where it stopped, an interrupted one is tried again, and any other failure
// drops the rest without telling the caller.
void imprimir_linha(std::string_view linha) {
  std::string s(linha);
  s.push_back('\n');
  const char* p = s.data();
  std::size_t resta = s.size();
  while (resta > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, resta);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    resta -= static_cast<std::size_t>(n);
  }
}

void imprimir_erro(std::string_view texto) { imprimir_linha(std::string("  ✗ ") + std::string(texto)); }

// A linear congruential step: the unsigned product wraps modulo 2^32. The top 24 bits, which a
// float holds exactly, become a fraction in [0, 1), then are centred and scaled. From x = 7 the
// state becomes 1025555898, the fraction is about 0.2388 and the sample about -0.0522.
float amostra_de_teste(std::uint32_t& x) {
  x = x * 1664525u + 1013904223u;
  return (static_cast<float>(x >> 8) * 0x1p-24f - 0.5f) * 0.2f;
}

std::string linha_da_sonda(std::string_view nome, std::size_t entradas, std::size_t saidas, std::uint32_t latencia,
                           float pico, bool processou, std::uint64_t ms) {
  std::string nome_largo(nome);
  // Counts characters instead of bytes, since an accented letter takes more than one byte in UTF-8
  // and would shift the columns. A name of 34 characters or more stays whole.
  for (std::size_t n = utf8::contar_caracteres(nome); n < 34; ++n) nome_largo.push_back(' ');
  return fmt::format("  ✓ {} {}→{} canais  latência {} quadros  pico {:.2f}  {}  ({} ms)", nome_largo, entradas, saidas,
                     latencia, pico, processou ? "processou" : "process() recusou", ms);
}

// Stops at the first class that gives a non-finite sample; lines of earlier classes are already
// printed by then. A refused block is no failure here, it only changes the word shown in the line.
Resultado<void> sondar_bundle(std::string_view bundle) {
  QZ_TENTAR(ModuloCompartilhado modulo, carregar_modulo(bundle));
  const auto todas = listar_classes(*modulo);
  const auto audio = classes_de_audio(todas);
  if (audio.empty()) return falha("nenhuma classe de áudio (" + std::to_string(todas.size()) + " classes)");

  // 93 blocks of 512 are 47616 frames, about 0.99 s at 48000 Hz.
  constexpr int BLOCO = 512, BLOCOS = 93;
  for (const auto& classe : audio) {
    const auto inicio = std::chrono::steady_clock::now();
    QZ_TENTAR(auto inst, criar_instancia(modulo, classe, 48000, BLOCO, false));
    // The same seed for each class, so they all start from the same noise and a run can be
    // repeated.
    std::uint32_t estado = 7;
    float pico = 0;
    bool todos = true;
    std::vector<std::vector<float>> entradas(inst->canais_de_entrada, std::vector<float>(BLOCO));
    std::vector<std::vector<float>> saidas(inst->canais_de_saida, std::vector<float>(BLOCO));
    // These point into the vectors above, which must not be resized while the pointers are in use.
    std::vector<float*> pe, ps;
    for (auto& e : entradas) pe.push_back(e.data());
    for (auto& s : saidas) ps.push_back(s.data());
    for (int b = 0; b < BLOCOS; ++b) {
      for (auto& e : entradas)
        for (float& x : e) x = amostra_de_teste(estado);
      // Without this, a block the plug-in leaves unwritten would be measured with the samples of
      // the block before.
      for (auto& s : saidas) std::fill(s.begin(), s.end(), 0.0f);
      if (!processar_bloco(*inst, pe, ps, BLOCO)) todos = false;
      for (const auto& s : saidas)
        for (float x : s) pico = std::isfinite(x) ? std::max(pico, std::fabs(x)) : INFINITY;
    }
    const auto decorrido = std::chrono::steady_clock::now() - inicio;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(decorrido).count();
    // Printed before the check below, so the failing class still gets its line.
    imprimir_linha(linha_da_sonda(classe.nome, inst->canais_de_entrada, inst->canais_de_saida, inst->latencia, pico,
                                  todos, static_cast<std::uint64_t>(ms)));
    if (!std::isfinite(pico)) return falha("saiu NaN/infinito");
  }
  return {};
}

Resultado<void> processar_wav(std::string_view bundle, std::string_view entrada, std::string_view saida,
                              std::uint64_t n) {
  auto wav = ler_wav(std::string(entrada));
  if (!wav) return falha("WAV de entrada: " + wav.error());
  const std::size_t canais_do_arquivo = wav->canais;
  const std::size_t quadros = wav->amostras.size() / canais_do_arquivo;

  QZ_TENTAR(ModuloCompartilhado modulo, carregar_modulo(bundle));
  const auto audio = classes_de_audio(listar_classes(*modulo));
  if (n >= audio.size()) return falha("o plugin tem " + std::to_string(audio.size()) + " classe(s) de áudio");
  const ClasseDoModulo classe = audio[static_cast<std::size_t>(n)];

  const double taxa = wav->taxa;
  constexpr std::size_t BLOCO = 512;
  std::size_t canais_de_saida = 0;
  std::uint32_t latencia = 0;
  std::vector<std::vector<float>> render;
  std::size_t total = 0;
  {
    QZ_TENTAR(auto inst, criar_instancia(modulo, classe, taxa, BLOCO, true));
    canais_de_saida = inst->canais_de_saida;
    latencia = inst->latencia;
    // The latency pushes the end of the input later, and two more seconds leave room for a
    // decaying tail. With 48000 frames at 48000 Hz and a latency of 64, 144064 frames are rendered
    // and 144000 written.
    total = quadros + latencia + 2 * static_cast<std::size_t>(wav->taxa);
    render.assign(canais_de_saida, {});
    for (auto& r : render) r.reserve(total);
    std::vector<std::vector<float>> entradas(inst->canais_de_entrada, std::vector<float>(BLOCO));
    std::vector<std::vector<float>> saidas(canais_de_saida, std::vector<float>(BLOCO));
    std::vector<float*> pe, ps;
    for (auto& e : entradas) pe.push_back(e.data());
    for (auto& s : saidas) ps.push_back(s.data());
    for (std::size_t pos = 0; pos < total;) {
      const std::size_t b = std::min(BLOCO, total - pos);
      for (std::size_t c = 0; c < entradas.size(); ++c) {
        // Plug-in channels beyond the file's repeat its last one: a mono file feeds both sides of
        // a stereo input.
        const std::size_t do_arquivo = std::min(c, canais_do_arquivo - 1);
        for (std::size_t i = 0; i < b; ++i) {
          const std::size_t p = pos + i;
          entradas[c][i] = p < quadros ? wav->amostras[p * canais_do_arquivo + do_arquivo] : 0.0f;
        }
      }
      for (auto& s : saidas) std::fill(s.begin(), s.end(), 0.0f);
      processar_bloco(*inst, pe, ps, static_cast<std::int32_t>(b));
      for (std::size_t c = 0; c < canais_de_saida; ++c)
        render[c].insert(render[c].end(), saidas[c].begin(), saidas[c].begin() + static_cast<std::ptrdiff_t>(b));
      pos += b;
    }
  }

  auto escritor = EscritorDeWav::criar(std::string(saida), static_cast<std::uint16_t>(canais_de_saida), wav->taxa);
  if (!escritor) return falha("WAV de saída: " + escritor.error());
  std::vector<float> quadro_a_quadro;
  quadro_a_quadro.reserve(canais_de_saida * 4096);
  // Starting at the latency lines the output up with the input. The inner loop advances q, in
  // steps of at most 4096 frames.
  for (std::size_t q = latencia; q < total;) {
    quadro_a_quadro.clear();
    for (const std::size_t fim = std::min(total, q + 4096); q < fim; ++q)
      for (std::size_t c = 0; c < canais_de_saida; ++c) quadro_a_quadro.push_back(render[c][q]);
    if (auto r = escritor->escrever(quadro_a_quadro); !r) {
      escritor->descartar();
      return falha(r.error());
    }
  }
  if (auto r = escritor->finalizar(); !r) {
    escritor->descartar();
    return falha(r.error());
  }
  imprimir_linha(fmt::format("{} → {} ({} canais, latência {} quadros compensada)", classe.nome, saida,
                             canais_de_saida, latencia));
  return {};
}

}  // namespace qz::plugins
