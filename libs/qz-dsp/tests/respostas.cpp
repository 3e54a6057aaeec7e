// Writes the library's responses to fixed inputs, one line per item, for the Python script that
// checks them against numpy references. Usage: qz-dsp-respostas MODE.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qz-dsp/biquad.hpp"
#include "qz-dsp/eq.hpp"
#include "qz-dsp/espectro.hpp"
#include "qz-dsp/tercos.hpp"

using namespace qz::dsp;

namespace {

// Noise in [-0.5, 0.5) that is the same on every run: the unsigned product wraps modulo 2^32, and
// the top 24 bits fit a float exactly.
std::vector<float> sinal(std::size_t n) {
  std::vector<float> v(n);
  std::uint32_t r = 12345;
  for (float& x : v) {
    r = r * 1664525u + 1013904223u;
    x = static_cast<float>(r >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  return v;
}

void linha(const char* nome, const double* v, std::size_t n) {
  std::printf("%s", nome);
  // 17 significant digits let the reader recover the very same double.
  for (std::size_t i = 0; i < n; ++i) std::printf(" %.17g", v[i]);
  std::printf("\n");
}

void linha_f(const char* nome, const std::vector<float>& v) {
  std::vector<double> d(v.begin(), v.end());
  linha(nome, d.data(), d.size());
}

// A cascade against sosfilt: a fresh cascade takes its first set at once.
void cascata() {
  const std::vector<CoeficientesBiquad> secoes{projetar_banda(TipoDaBanda::bell, 1000, 9, 2, 48000),
                                               projetar_banda(TipoDaBanda::low_shelf, 120, -6, 0.7, 48000),
                                               projetar_corte(TipoDeCorte::passa_altas, 40, 12, 48000)[0],
                                               {0.2, 0.3, 0.1, -0.9, 0.4}};
  // The coefficients go out with the signals, so the reference can filter with the same sections
  // instead of designing its own.
  for (const auto& s : secoes) linha("secao", s.data(), 5);
  std::vector<float> x = sinal(4096);
  // Must be printed before processing, which overwrites x in place.
  linha_f("entrada", x);
  CadeiaDeBiquads c;
  trocar_coeficientes(c, secoes);
  processar_biquads(c, x);
  linha_f("saida", x);
}

// Prints 1260 lines: 1200 for types 0 to 4 over all rates, frequencies, gains and Qs, and 60 for
// type 5, which keeps a single Q.
void bandas() {
  const double taxas[] = {44100, 48000, 96000};
  const double freqs[] = {30, 250, 1000, 6000, 15000};
  const double ganhos[] = {-12, -3, 6, 15};
  const double qs[] = {0.3, 0.707, 2, 8};
  for (double fs : taxas) {
    for (int t = 0; t <= 5; ++t) {
      for (double f : freqs) {
        for (double g : ganhos) {
          for (double q : qs) {
            if (t == 5 && q != 0.707) continue;  // tilt ignores Q
            CoeficientesDoEq c = projetar_banda(static_cast<TipoDaBanda>(t), f, g, q, fs);
            // Each row holds its five inputs first and then the five coefficients, so a line can
            // be checked on its own.
            double v[] = {fs, double(t), f, g, q, c[0], c[1], c[2], c[3], c[4]};
            linha("banda", v, 10);
          }
        }
      }
    }
  }
}

void cortes() {
  for (double fs : {44100.0, 48000.0}) {
    for (int tipo = 0; tipo < 2; ++tipo) {
      for (double f : {40.0, 200.0, 1000.0, 5000.0}) {
        for (unsigned incl : {6u, 12u, 18u, 24u, 36u, 48u}) {
          auto s = projetar_corte(static_cast<TipoDeCorte>(tipo), f, incl, fs);
          std::vector<double> v{fs, double(tipo), f, double(incl)};
          // Sections are appended one after another, so the line's length varies and the reader
          // has to work out the number of sections from it.
          for (const auto& c : s) v.insert(v.end(), c.begin(), c.end());
          linha("corte", v.data(), v.size());
        }
      }
    }
  }
}

void espectro() {
  // Four transforms run over 4096 samples fed to a new analyser (the ring starts silent); a read
  // gives the peak of each point over them.
  std::vector<float> x = sinal(4096);
  for (std::size_t i = 0; i < x.size(); ++i) {
    // At 48 kHz, 0.2 rad per sample is about 1528 Hz and 0.0123 about 94 Hz: two clear peaks above
    // the noise.
    x[i] += 0.8f * std::sin(0.2f * static_cast<float>(i)) + 0.3f * std::sin(0.0123f * static_cast<float>(i));
  }
  EstadoDoEspectro e = criar_espectro(48000);
  analisar_espectro(e, x);
  std::vector<float> v(96);
  ler_espectro(e, v);
  linha_f("entrada", x);
  linha_f("pico", v);
}

void tercos() {
  for (double f : {100.0, 1000.0, 1120.0, 8000.0}) {
    EstadoDosTercos e = criar_tercos(48000);
    std::vector<float> x(96000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * f * i / 48000.0));
    // The sine is fed as two halves of one second that join without a phase jump. The levels of
    // the first read are overwritten, so only those read after the second half are printed.
    acumular_tercos(e, std::span<const float>(x.data(), 48000));
    std::vector<float> v(31);
    ler_tercos(e, v);
    acumular_tercos(e, std::span<const float>(x.data() + 48000, 48000));
    ler_tercos(e, v);
    std::vector<double> d{f};
    // The line starts with the test frequency, followed by the 31 levels.
    d.insert(d.end(), v.begin(), v.end());
    linha("tercos", d.data(), d.size());
  }
}

}  // namespace

// Runs the one mode named on the command line. A wrong argument count or an unknown mode returns 2
// with its message on stderr, so stdout carries nothing but data lines.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qz-dsp-respostas cascata|bandas|cortes|espectro|tercos\n");
    return 2;
  }
  const char* m = argv[1];
  if (!std::strcmp(m, "cascata")) cascata();
  else if (!std::strcmp(m, "bandas")) bandas();
  else if (!std::strcmp(m, "cortes")) cortes();
  else if (!std::strcmp(m, "espectro")) espectro();
  else if (!std::strcmp(m, "tercos")) tercos();
  else {
    std::fprintf(stderr, "unknown mode %s\n", m);
    return 2;
  }
  return 0;
}
