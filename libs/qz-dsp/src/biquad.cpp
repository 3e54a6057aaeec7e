#include "qz-dsp/biquad.hpp"

#include <algorithm>
#include <array>
#include <cmath>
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

template <std::size_t... N>
bool rodar_bloco_de(std::vector<SecaoBiquad>& secoes, std::span<float> bloco, std::index_sequence<N...>) {
  const std::size_t n = secoes.size();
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
