#include "qz-dsp/biquad.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <utility>

namespace qz::dsp {

namespace {

bool iguais(const std::vector<SecaoBiquad>& atuais, std::span<const CoeficientesBiquad> novo) {
  if (atuais.size() != novo.size()) return false;
  for (std::size_t i = 0; i < novo.size(); ++i) {
    const SecaoBiquad& s = atuais[i];
    const CoeficientesBiquad& c = novo[i];
    if (!(s.b0 == c[0] && s.b1 == c[1] && s.b2 == c[2] && s.a1 == c[3] && s.a2 == c[4])) {
      return false;
    }
  }
  return true;
}

bool alguma_instavel(const std::vector<SecaoBiquad>& secoes) {
  for (const SecaoBiquad& s : secoes) {
    if (!secao_estavel(s)) return true;
  }
  return false;
}

// Runs x through a chain. A section that would blow up is passed through instead; a state that
// stopped being finite (a huge input overflowing) is cleared and the sample reads as silence.
// The output is judged as the 32-bit sample it becomes: a value that fits a double but not a
// float (a huge finite coefficient) is an overflow too.
double rodar(std::vector<SecaoBiquad>& secoes, bool com_instavel, double x) {
  double y = x;
  if (!com_instavel) {
    for (SecaoBiquad& s : secoes) y = passo_biquad(s, y);
  } else {
    for (SecaoBiquad& s : secoes) {
      if (secao_estavel(s)) y = passo_biquad(s, y);
    }
  }
  if (!std::isfinite(static_cast<float>(y))) {
    for (SecaoBiquad& s : secoes) s.s1 = s.s2 = 0;
    y = 0;
  }
  return y;
}

// The chain of N stable sections with no fade running, over a whole block: the same steps as
// rodar per sample, with the states held in locals instead of re-read from the vector for
// every sample.
template <std::size_t N>
void rodar_bloco(std::vector<SecaoBiquad>& secoes, std::span<float> bloco) {
  std::array<SecaoBiquad, N> s;
  std::copy_n(secoes.begin(), N, s.begin());
  for (float& amostra : bloco) {
    double y = std::isfinite(amostra) ? static_cast<double>(amostra) : 0.0;
    for (std::size_t k = 0; k < N; ++k) y = passo_biquad(s[k], y);
    if (!std::isfinite(static_cast<float>(y))) {
      for (SecaoBiquad& q : s) q.s1 = q.s2 = 0;
      y = 0;
    }
    const float saida = static_cast<float>(y);
    amostra = std::isfinite(saida) ? saida : 0.0f;
  }
  std::copy_n(s.begin(), N, secoes.begin());
}

// An even chain as a wavefront: at step t section k takes sample t - k, so the sections' steps
// of one time are independent and run two to a vector, lane k doing the same f64 steps as
// passo_biquad on section k. The recursions of all sections then overlap instead of waiting on
// each other through the sample. A chunk whose output has a value that is not finite (which
// would clear the states mid-chunk) runs again from its starting states one sample at a time.
typedef double Dois __attribute__((vector_size(16)));
typedef std::int64_t MascaraDupla __attribute__((vector_size(16)));

constexpr std::size_t amostras_da_onda = 256;

// Lanes I and J of the pair (a, b), counting b's lanes as 2 and 3.
template <int I, int J>
inline Dois juntar(Dois a, Dois b) {
#if defined(__clang__)
  return __builtin_shufflevector(a, b, I, J);
#else
  return __builtin_shuffle(a, b, MascaraDupla{I, J});
#endif
}

template <std::size_t N>
void rodar_onda(std::vector<SecaoBiquad>& secoes, std::span<float> bloco) {
  static_assert(N % 2 == 0);
  constexpr std::size_t R = N / 2;
  Dois b0[R], b1[R], b2[R], a1[R], a2[R], s1[R], s2[R], y[R];
  auto par = [&](std::size_t r, double SecaoBiquad::* campo) {
    return Dois{secoes[2 * r].*campo, secoes[2 * r + 1].*campo};
  };
  for (std::size_t r = 0; r < R; ++r) {
    b0[r] = par(r, &SecaoBiquad::b0);
    b1[r] = par(r, &SecaoBiquad::b1);
    b2[r] = par(r, &SecaoBiquad::b2);
    a1[r] = par(r, &SecaoBiquad::a1);
    a2[r] = par(r, &SecaoBiquad::a2);
    y[r] = Dois{0, 0};
  }
  float entrada[amostras_da_onda];
  for (std::size_t i0 = 0; i0 < bloco.size(); i0 += amostras_da_onda) {
    const std::size_t n = std::min(amostras_da_onda, bloco.size() - i0);
    float* const b = bloco.data() + i0;
    std::copy_n(b, n, entrada);
    for (std::size_t r = 0; r < R; ++r) {
      s1[r] = par(r, &SecaoBiquad::s1);
      s2[r] = par(r, &SecaoBiquad::s2);
    }
    // One step; with a mask, only its lanes keep their new states (the pipeline's ends).
    auto passo = [&](std::size_t t, const MascaraDupla* ativas) {
      const double x = t < n && std::isfinite(entrada[t]) ? static_cast<double>(entrada[t]) : 0.0;
      Dois xs[R];
      xs[0] = juntar<0, 2>(Dois{x, x}, y[0]);
      for (std::size_t r = 1; r < R; ++r) xs[r] = juntar<1, 2>(y[r - 1], y[r]);
      for (std::size_t r = 0; r < R; ++r) {
        const Dois v = b0[r] * xs[r] + s1[r];
        const Dois n1 = b1[r] * xs[r] - a1[r] * v + s2[r];
        const Dois n2 = b2[r] * xs[r] - a2[r] * v;
        if (ativas) {
          const MascaraDupla m = ativas[r];
          auto escolher = [m](Dois novo, Dois velho) {
            return reinterpret_cast<Dois>((reinterpret_cast<MascaraDupla>(novo) & m) |
                                          (reinterpret_cast<MascaraDupla>(velho) & ~m));
          };
          y[r] = escolher(v, y[r]);
          s1[r] = escolher(n1, s1[r]);
          s2[r] = escolher(n2, s2[r]);
        } else {
          y[r] = v;
          s1[r] = n1;
          s2[r] = n2;
        }
      }
      if (t >= N - 1) b[t - (N - 1)] = static_cast<float>(y[R - 1][1]);
    };
    auto nas_pontas = [&](std::size_t t) {
      auto ativa = [&](std::size_t k) -> std::int64_t { return k <= t && t - k < n ? -1 : 0; };
      MascaraDupla m[R];
      for (std::size_t r = 0; r < R; ++r) m[r] = MascaraDupla{ativa(2 * r), ativa(2 * r + 1)};
      passo(t, m);
    };
    const std::size_t passos = n + N - 1;
    std::size_t t = 0;
    for (; t < std::min(N - 1, passos); ++t) nas_pontas(t);
    for (; t < n; ++t) passo(t, nullptr);
    for (; t < passos; ++t) nas_pontas(t);
    bool finitas = true;
    for (std::size_t i = 0; i < n; ++i) finitas &= std::isfinite(b[i]);
    if (!finitas) {
      std::copy_n(entrada, n, b);
      rodar_bloco<N>(secoes, std::span<float>(b, n));
      continue;
    }
    for (std::size_t r = 0; r < R; ++r)
      for (std::size_t l = 0; l < 2; ++l) {
        secoes[2 * r + l].s1 = s1[r][l];
        secoes[2 * r + l].s2 = s2[r][l];
      }
  }
}

template <std::size_t... N>
bool rodar_bloco_de(std::vector<SecaoBiquad>& secoes, std::span<float> bloco, std::index_sequence<N...>) {
  const std::size_t n = secoes.size();
  if (n == 2) return rodar_onda<2>(secoes, bloco), true;
  if (n == 4) return rodar_onda<4>(secoes, bloco), true;
  if (n == 6) return rodar_onda<6>(secoes, bloco), true;
  if (n == 8) return rodar_onda<8>(secoes, bloco), true;
  return ((n == N + 1 ? (rodar_bloco<N + 1>(secoes, bloco), true) : false) || ...);
}

}  // namespace

bool secao_estavel(const SecaoBiquad& s) {
  if (!(std::isfinite(s.b0) && std::isfinite(s.b1) && std::isfinite(s.b2) &&
        std::isfinite(s.a1) && std::isfinite(s.a2))) {
    return false;
  }
  // Stability triangle of z^2 + a1 z + a2.
  return std::fabs(s.a2) < 1.0 && std::fabs(s.a1) < 1.0 + s.a2;
}

void reservar_biquads(CadeiaDeBiquads& c, std::size_t n) {
  c.secoes.reserve(n);
  c.antigas.reserve(n);
  c.pendente.reserve(n);
}

void comecar_troca(CadeiaDeBiquads& c, std::span<const CoeficientesBiquad> novo) {
  c.antigas.assign(c.secoes.begin(), c.secoes.end());
  c.antigas_com_instavel = c.secoes_com_instavel;
  if (novo.size() < c.secoes.size()) c.secoes.resize(novo.size());
  for (std::size_t i = 0; i < novo.size(); ++i) {
    const CoeficientesBiquad& k = novo[i];
    if (i < c.secoes.size()) {
      SecaoBiquad& s = c.secoes[i];
      s.b0 = k[0];
      s.b1 = k[1];
      s.b2 = k[2];
      s.a1 = k[3];
      s.a2 = k[4];
    } else {
      c.secoes.push_back(SecaoBiquad{k[0], k[1], k[2], k[3], k[4], 0.0, 0.0});
    }
  }
  c.secoes_com_instavel = alguma_instavel(c.secoes);
  c.restante = amostras_da_troca;
}

void trocar_coeficientes(CadeiaDeBiquads& c, std::span<const CoeficientesBiquad> novo) {
  if (c.restante != 0) {
    if (iguais(c.secoes, novo)) {
      c.tem_pendente = false;
      return;
    }
    c.pendente.assign(novo.begin(), novo.end());
    c.tem_pendente = true;
    return;
  }
  if (iguais(c.secoes, novo)) return;
  comecar_troca(c, novo);
  if (!c.ja_rodou) c.restante = 0;
}

void processar_biquads(CadeiaDeBiquads& c, std::span<float> bloco) {
  if (c.secoes.empty() && c.restante == 0) return;
  c.ja_rodou = true;
  if (c.restante == 0 && !c.secoes_com_instavel &&
      rodar_bloco_de(c.secoes, bloco, std::make_index_sequence<8>{}))
    return;
  for (float& amostra : bloco) {
    double x = std::isfinite(amostra) ? static_cast<double>(amostra) : 0.0;
    double y = rodar(c.secoes, c.secoes_com_instavel, x);
    std::uint32_t d = c.restante;
    if (d != 0) {
      double y_antigo = rodar(c.antigas, c.antigas_com_instavel, x);
      c.restante = d - 1;
      y = y + (y_antigo - y) * static_cast<double>(d) / static_cast<double>(amostras_da_troca);
      if (d == 1 && c.tem_pendente) {
        c.tem_pendente = false;
        comecar_troca(c, c.pendente);
      }
    }
    const float saida = static_cast<float>(y);
    amostra = std::isfinite(saida) ? saida : 0.0f;
  }
}

}  // namespace qz::dsp
