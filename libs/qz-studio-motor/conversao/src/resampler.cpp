#include "qz-studio-motor/conversao/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qz::motor {

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

std::uint64_t mdc(std::uint64_t a, std::uint64_t b) {
  while (b != 0) {
    const std::uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// As a float-to-integer cast that saturates: negative (and NaN) gives 0, too large the maximum.
std::uint64_t para_u64_saturado(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Modified Bessel function of order 0, by its power series.
double bessel_i0(double z) {
  double soma = 1.0;
  double termo = 1.0;
  double k = 1.0;
  do {
    const double q = z / (2.0 * k);
    termo = termo * (q * q);
    soma = soma + termo;
    k = k + 1.0;
  } while (termo > soma * 1e-12);
  return soma;
}

// Sixteen lanes as four vectors of four: SSE2 on every x86-64 (AVX where the compiler has it),
// the same lane arithmetic on any machine, since each lane is one f32 product and one f32 add.
typedef float Quatro __attribute__((vector_size(16)));

inline Quatro carregar(const float* p) {
  Quatro v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Dot product in a fixed order: lane l (0..15) sums the products k = l, l + 16, l + 32, ...
// in increasing k from -0.0; then the lanes fold as (l, l + 8), then (l, l + 4), (l, l + 2),
// (l, l + 1), in f32 with no fused multiply-add. The order depends only on the tap count.
float produto_escalar(const float* x, const float* t, std::size_t taps) {
  Quatro a0 = {-0.0f, -0.0f, -0.0f, -0.0f}, a1 = a0, a2 = a0, a3 = a0;
  std::size_t k = 0;
  for (; k + 16 <= taps; k += 16) {
    a0 = a0 + carregar(x + k) * carregar(t + k);
    a1 = a1 + carregar(x + k + 4) * carregar(t + k + 4);
    a2 = a2 + carregar(x + k + 8) * carregar(t + k + 8);
    a3 = a3 + carregar(x + k + 12) * carregar(t + k + 12);
  }
  float l[16];
  std::memcpy(l, &a0, 16);
  std::memcpy(l + 4, &a1, 16);
  std::memcpy(l + 8, &a2, 16);
  std::memcpy(l + 12, &a3, 16);
  for (std::size_t i = 0; k + i < taps; ++i) l[i] = l[i] + x[k + i] * t[k + i];
  for (std::size_t i = 0; i < 8; ++i) l[i] = l[i] + l[i + 8];
  for (std::size_t i = 0; i < 4; ++i) l[i] = l[i] + l[i + 4];
  return (l[0] + l[2]) + (l[1] + l[3]);
}

// How many phases or output frames go between two questions to the stop check.
constexpr std::uint64_t PASSOS_ENTRE_PERGUNTAS = 256;

bool deve_parar(Resampler& r, std::uint64_t passo) {
  if (r.parado) return true;
  if (!r.parar || passo % PASSOS_ENTRE_PERGUNTAS != 0) return false;
  r.parado = r.parar();
  return r.parado;
}

std::uint64_t piso_de_quociente(std::uint64_t j, std::uint64_t descida, std::uint64_t subida) {
  return static_cast<std::uint64_t>(static_cast<u128>(j) * descida / subida);
}

}  // namespace

std::uint64_t quadros_apos_resampler(std::uint64_t quadros, std::uint32_t entrada, std::uint32_t saida) {
  const std::uint64_t e = entrada == 0 ? 1 : entrada;
  const std::uint64_t s = saida == 0 ? 1 : saida;
  const u128 v = (static_cast<u128>(quadros) * s + (e - 1)) / e;
  return v > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                       : static_cast<std::uint64_t>(v);
}

Resampler criar_resampler(std::uint32_t taxa_de_entrada, std::uint32_t taxa_de_saida, std::size_t canais,
                          std::function<bool()> parar) {
  const std::uint64_t entrada = taxa_de_entrada == 0 ? 1 : taxa_de_entrada;
  const std::uint64_t saida = taxa_de_saida == 0 ? 1 : taxa_de_saida;
  Resampler r;
  r.parar = std::move(parar);
  r.canais = canais == 0 ? 1 : canais;
  const std::uint64_t g = mdc(entrada, saida);
  r.subida = saida / g;
  r.descida = entrada / g;
  const double lo = static_cast<double>(std::min(entrada, saida));
  const double in = static_cast<double>(entrada);
  // 2000 x lo / 44100 Hz of transition band, in radians per input sample, times 2.285.
  const double d = ((0.045351473922902494 * lo) * 6.283185307179586) / in * 2.285;
  r.meio_comprimento = para_u64_saturado(std::max(std::ceil(92.05 / d * 0.5), 4.0));
  r.corte = lo * 0.47619047619047616 / in;
  r.beta = BETA_DO_RESAMPLER;
  const std::uint64_t n = r.meio_comprimento;
  r.historicos.assign(r.canais, std::vector<float>(n, 0.0f));
  r.base = -static_cast<std::int64_t>(n);
  r.taps_temporarios.assign(2 * n, 0.0f);
  const u128 coeficientes = static_cast<u128>(r.subida) * (2 * static_cast<u128>(n));
  if (coeficientes < LIMITE_DA_TABELA_DO_RESAMPLER + 1) {
    r.tem_tabela = true;
    r.tabela.assign(static_cast<std::size_t>(coeficientes), 0.0f);
    for (std::uint64_t p = 0; p < r.subida; ++p) {
      if (deve_parar(r, p)) break;
      calcular_fase_do_resampler(r, p, std::span<float>(r.tabela).subspan(p * 2 * n, 2 * n));
    }
  }
  return r;
}

void calcular_fase_do_resampler(const Resampler& r, std::uint64_t fase, std::span<float> destino) {
  const std::uint64_t n = r.meio_comprimento;
  const double nd = static_cast<double>(n);
  const double frac = static_cast<double>(fase) / static_cast<double>(r.subida);
  const double i0_beta = bessel_i0(r.beta);
  // The coefficients are kept in f64 until the normalisation.
  thread_local std::vector<double> coef;
  coef.resize(2 * n);
  double soma = -0.0;
  for (std::uint64_t i = 0; i < 2 * n; ++i) {
    const double x = ((nd - 1.0) - static_cast<double>(i)) + frac;
    const double t = 2.0 * r.corte * x;
    double s;
    if (std::fabs(t) < 1e-12) {
      s = 1.0;
    } else {
      const double pt = t * 3.141592653589793;
      s = std::sin(pt) / pt;
    }
    const double rr = x / nd;
    const double w = std::fabs(rr) >= 1.0 ? 0.0 : bessel_i0(r.beta * std::sqrt(1.0 - rr * rr)) / i0_beta;
    coef[i] = (s * 2.0 * r.corte) * w;
    soma = soma + coef[i];
  }
  for (std::uint64_t i = 0; i < 2 * n && i < destino.size(); ++i) destino[i] = static_cast<float>(coef[i] / soma);
}

void avancar_entrada_do_resampler(Resampler& r, std::span<const float> amostras, std::uint64_t canal,
                                  std::uint64_t quadros) {
  auto& fila = r.historicos[canal];
  const std::size_t antes = fila.size();
  fila.resize(antes + quadros);
  for (std::uint64_t k = 0; k < quadros; ++k) fila[antes + k] = amostras[canal + k * r.canais];
}

void alimentar_resampler(Resampler& r, std::span<const float> amostras, std::vector<float>& saida) {
  const std::uint64_t quadros = amostras.size() / r.canais;
  for (std::uint64_t c = 0; c < r.canais; ++c) avancar_entrada_do_resampler(r, amostras, c, quadros);
  r.entradas_recebidas += quadros;
  produzir_saidas_do_resampler(r, saida, std::numeric_limits<std::uint64_t>::max());
}

void esvaziar_resampler(Resampler& r, std::vector<float>& saida) {
  for (auto& fila : r.historicos) fila.resize(fila.size() + r.meio_comprimento, 0.0f);
  const u128 limite = (static_cast<u128>(r.entradas_recebidas) * r.subida + (r.descida - 1)) / r.descida;
  produzir_saidas_do_resampler(r, saida,
                               limite > std::numeric_limits<std::uint64_t>::max()
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : static_cast<std::uint64_t>(limite));
}

void produzir_saidas_do_resampler(Resampler& r, std::vector<float>& saida, std::uint64_t limite) {
  const std::uint64_t n = r.meio_comprimento;
  const std::size_t taps = static_cast<std::size_t>(2 * n);
  // f = floor(j x descida / subida) and the phase p = j x descida - f x subida once in 128 bits,
  // then stepped: both descida and subida fit 32 bits, so p + descida never overflows.
  std::uint64_t f = 0, p = 0;
  if (r.proxima_saida < limite) {
    const u128 jd = static_cast<u128>(r.proxima_saida) * r.descida;
    f = static_cast<std::uint64_t>(jd / r.subida);
    p = static_cast<std::uint64_t>(jd - static_cast<u128>(f) * r.subida);
  }
  const i128 fim_da_fila = static_cast<i128>(r.base) + static_cast<i128>(r.historicos[0].size());
  // Room for every output the queues allow, so the loop never grows the list.
  // Growth stays geometric, as push_back's, for callers that keep appending to one list.
  if (r.proxima_saida < limite && fim_da_fila > static_cast<i128>(f) + static_cast<i128>(n)) {
    const u128 entradas = static_cast<u128>(fim_da_fila - static_cast<i128>(f) - static_cast<i128>(n));
    const u128 saidas = std::min<u128>(entradas * r.subida / r.descida + 2, limite - r.proxima_saida);
    if (saidas < (u128{1} << 32)) {
      const std::size_t preciso = saida.size() + static_cast<std::size_t>(saidas) * r.canais;
      if (preciso > saida.capacity()) saida.reserve(std::max(preciso, 2 * saida.capacity()));
    }
  }
  for (std::uint64_t passo = 0; r.proxima_saida < limite; ++passo) {
    if (deve_parar(r, passo)) return;
    const std::uint64_t j = r.proxima_saida;
    // Output j needs input frames f - N + 1 ... f + N.
    if (!(static_cast<i128>(f) + static_cast<i128>(n) < fim_da_fila)) break;
    const float* tap;
    if (r.tem_tabela) {
      tap = r.tabela.data() + p * taps;
    } else {
      calcular_fase_do_resampler(r, p, r.taps_temporarios);
      tap = r.taps_temporarios.data();
    }
    const auto inicio = static_cast<std::size_t>(static_cast<i128>(f) - r.base - static_cast<i128>(n) + 1);
    for (std::uint64_t c = 0; c < r.canais; ++c) {
      saida.push_back(produto_escalar(r.historicos[c].data() + inicio, tap, taps));
    }
    r.proxima_saida = j + 1;
    p += r.descida;
    if (p >= r.subida) {
      const std::uint64_t q = p / r.subida;
      f += q;
      p -= q * r.subida;
    }
  }
  // Leading samples that no later output needs leave in long runs only.
  const i128 sobra = static_cast<i128>(piso_de_quociente(r.proxima_saida, r.descida, r.subida)) -
                     (static_cast<i128>(r.base) + static_cast<i128>(n)) + 1;
  if (sobra >= static_cast<i128>(CORTE_DO_HISTORICO)) {
    const auto d = static_cast<std::ptrdiff_t>(std::min<i128>(sobra, static_cast<i128>(r.historicos[0].size())));
    for (auto& fila : r.historicos) fila.erase(fila.begin(), fila.begin() + d);
    r.base += static_cast<std::int64_t>(d);
  }
}

}  // namespace qz::motor
