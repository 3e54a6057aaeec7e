#pragma once
// Helpers of the mixer's tests: mono WAV fixtures, plan builders and a fake plug-in host whose
// instances delay their audio by a settable latency.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "apoio_de_teste.hpp"
#include "qz-studio-motor/mistura/mistura.hpp"

namespace qz::motor::teste {

// A mono 32-bit float WAV (or `canais` channels, to test refusals).
inline void escrever_wav_f32(const fs::path& c, std::span<const float> a, std::uint32_t taxa, std::uint16_t canais = 1) {
  std::vector<std::uint8_t> b;
  auto u16 = [&](std::uint16_t v) { b.push_back(v & 0xff); b.push_back(v >> 8); };
  auto u32 = [&](std::uint32_t v) { for (int k = 0; k < 4; ++k) b.push_back((v >> (8 * k)) & 0xff); };
  auto tag = [&](const char* t) { b.insert(b.end(), t, t + 4); };
  const std::uint32_t dados = static_cast<std::uint32_t>(a.size() * 4);
  tag("RIFF"); u32(36 + dados); tag("WAVE");
  tag("fmt "); u32(16); u16(3); u16(canais); u32(taxa); u32(taxa * 4 * canais); u16(4 * canais); u16(32);
  tag("data"); u32(dados);
  const auto* p = reinterpret_cast<const std::uint8_t*>(a.data());
  b.insert(b.end(), p, p + dados);
  escrever_bytes(c, b);
}

inline plano::Regiao regiao(std::string arquivo, std::uint64_t inicio, std::uint64_t duracao, std::uint64_t offset = 0) {
  plano::Regiao r;
  r.arquivo = std::move(arquivo);
  r.inicio = inicio;
  r.duracao = duracao;
  r.offset = offset;
  return r;
}

inline plano::FaixaDoPlano faixa(std::string id, std::vector<plano::Regiao> regioes = {}) {
  plano::FaixaDoPlano f;
  f.nome = id;
  f.id = std::move(id);
  f.regioes = std::move(regioes);
  return f;
}

inline plano::SaidaDaFaixa para_bus(std::string id) { return {plano::SaidaDaFaixa::Bus{std::move(id)}}; }
inline plano::SaidaDaFaixa para_canal(std::uint16_t c) { return {plano::SaidaDaFaixa::Direta{c}}; }
inline plano::SaidaDaFaixa para_par(std::uint16_t c) { return {plano::SaidaDaFaixa::Estereo{c}}; }

inline plano::BusDoPlano bus(std::string id, plano::SaidaDaFaixa saida = {}) {
  plano::BusDoPlano b;
  b.id = std::move(id);
  b.nome = b.id;
  b.saida = std::move(saida);
  return b;
}

inline plano::EtapaDoPlano vst(std::string id) { return {plano::VstDoPlano{std::move(id)}}; }
inline plano::EtapaDoPlano gate_com_antecipacao(float ms) {
  plano::GateDoPlano g;
  g.limiar_db = -120;
  g.faixa_db = 0;
  g.antecipacao_ms = ms;
  return {g};
}

inline plano::Plano plano_vazio(std::uint32_t taxa = 48000) {
  plano::Plano p;
  p.taxa = taxa;
  p.master.saida_l = 0;
  p.master.saida_r = 1;
  return p;
}

// A plug-in host whose every instance delays its two channels by the instance's latency and
// remembers the block lengths it was given.
class PluginsFalsos : public ClienteDePlugins {
 public:
  std::map<std::string, std::uint32_t, std::less<>> latencias;
  std::vector<std::size_t> chamadas;
  bool responder = true;
  bool processar(std::string_view id, std::span<float> l, std::span<float> r) override {
    chamadas.push_back(l.size());
    auto it = latencias.find(id);
    const std::uint32_t d = it == latencias.end() ? 0 : it->second;
    auto& linhas = linhas_[std::string(id)];
    atrasar(linhas[0], d, l);
    atrasar(linhas[1], d, r);
    return responder;
  }
  std::uint32_t latencia(std::string_view id) override {
    auto it = latencias.find(id);
    return it == latencias.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, std::array<LinhaDeAtraso, 2>> linhas_;
};

// Renders [inicio, inicio + quadros) in blocks through preparar_bloco.
inline std::vector<float> renderizar(const plano::Plano& p, EstadoDaMistura& e, std::uint64_t inicio,
                                     std::uint64_t quadros, std::uint16_t canais, std::uint64_t bloco = 1024,
                                     std::vector<float>* medidores = nullptr) {
  std::vector<float> saida(quadros * canais);
  for (std::uint64_t feito = 0; feito < quadros; feito += bloco) {
    const std::uint64_t n = std::min(bloco, quadros - feito);
    std::span<float> s(saida.data() + feito * canais, n * canais);
    preparar_bloco(p, e, inicio + feito, n, canais, s,
                   medidores ? std::span<float>(*medidores) : std::span<float>());
  }
  return saida;
}

inline std::vector<float> canal(const std::vector<float>& s, std::uint16_t canais, std::uint16_t c) {
  std::vector<float> r;
  for (std::size_t i = c; i < s.size(); i += canais) r.push_back(s[i]);
  return r;
}

// The lag (in frames, b relative to a) at which the cross-correlation of two signals peaks.
inline long atraso_por_correlacao(const std::vector<float>& a, const std::vector<float>& b, long maximo) {
  // The test signals are sparse (impulse trains): only a's non-zero samples take part.
  std::vector<long> nz;
  for (long i = 0; i < static_cast<long>(a.size()); ++i)
    if (a[i] != 0.0f) nz.push_back(i);
  long melhor = 0;
  double maior = -1;
  for (long lag = -maximo; lag <= maximo; ++lag) {
    double s = 0;
    for (long i : nz) {
      const long j = i + lag;
      if (j >= 0 && j < static_cast<long>(b.size())) s += static_cast<double>(a[i]) * b[j];
    }
    if (s > maior) {
      maior = s;
      melhor = lag;
    }
  }
  return melhor;
}

}  // namespace qz::motor::teste
