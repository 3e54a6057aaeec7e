#pragma once
// The figures of a benchmark that runs ours and a reference in turns, one round per iteration:
// each side's times over the rounds, their least and their median, and ours over the
// reference's, as the least of ours over the least of theirs and as the median of the ratios
// of the same round (the machine may be shared: a round that other work slowed weighs on both
// sides alike).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qz::bench {

inline double mediana(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

class Tempos {
 public:
  void acrescentar(double t) { v_.push_back(t); }
  double minimo() const { return v_.empty() ? 0.0 : *std::min_element(v_.begin(), v_.end()); }
  double mediana() const { return qz::bench::mediana(v_); }
  const std::vector<double>& todos() const { return v_; }

 private:
  std::vector<double> v_;
};

// `nome`_ms and `nome`_ms_mediana of each side (in milliseconds, from seconds), and
// `razao` (least over least) and `razao`_mediana (the median of the rounds' ratios).
inline void contar_rodadas(benchmark::State& state, const std::string& nosso_nome, const Tempos& nosso,
                           const std::string& ref_nome, const Tempos& ref, const std::string& razao) {
  state.counters[nosso_nome + "_ms"] = nosso.minimo() * 1e3;
  state.counters[nosso_nome + "_ms_mediana"] = nosso.mediana() * 1e3;
  state.counters[ref_nome + "_ms"] = ref.minimo() * 1e3;
  state.counters[ref_nome + "_ms_mediana"] = ref.mediana() * 1e3;
  state.counters[razao] = ref.minimo() > 0 ? nosso.minimo() / ref.minimo() : 0.0;
  std::vector<double> razoes;
  for (std::size_t i = 0; i < nosso.todos().size() && i < ref.todos().size(); ++i)
    if (ref.todos()[i] > 0) razoes.push_back(nosso.todos()[i] / ref.todos()[i]);
  state.counters[razao + "_mediana"] = mediana(razoes);
}

}  // namespace qz::bench
