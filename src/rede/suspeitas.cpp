#include "rede/suspeitas.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

namespace qz::rede {

double Suspeitas::valor_em(const Nota& n, Relogio::Instante agora) {
  const std::chrono::duration<double> passou = agora - n.em;
  const std::chrono::duration<double> meia_vida = MEIA_VIDA_DA_SUSPEITA;
  return n.valor * std::exp2(-std::max(0.0, passou.count()) / meia_vida.count());
}

void Suspeitas::anotar(std::string_view endereco, double peso, Relogio::Instante agora) {
  auto i = notas_.find(endereco);
  if (i == notas_.end()) {
    if (notas_.size() >= MAXIMO_DE_ENDERECOS_SUSPEITOS) {
      // Marks that have faded below a refusal's weigh nothing any more; failing enough of
      // those, the faintest quarter goes, so that a stream of new addresses costs the table a
      // sweep now and then, not one at each of them.
      std::erase_if(notas_, [&](const auto& par) { return valor_em(par.second, agora) < SUSPEITA_POR_RECUSA; });
      if (notas_.size() >= MAXIMO_DE_ENDERECOS_SUSPEITOS * 3 / 4) {
        std::vector<double> valores;
        valores.reserve(notas_.size());
        for (const auto& [e, n] : notas_) valores.push_back(valor_em(n, agora));
        auto quarto = valores.begin() + static_cast<std::ptrdiff_t>(valores.size() / 4);
        std::nth_element(valores.begin(), quarto, valores.end());
        const double corte = *quarto;
        std::erase_if(notas_, [&](const auto& par) { return valor_em(par.second, agora) <= corte; });
      }
    }
    i = notas_.emplace(std::string(endereco), Nota{}).first;
  }
  i->second.valor = valor_em(i->second, agora) + peso;
  i->second.em = agora;
}

std::uint32_t Suspeitas::nivel(std::string_view endereco, Relogio::Instante agora) const {
  auto i = notas_.find(endereco);
  if (i == notas_.end()) return 0;
  return static_cast<std::uint32_t>(std::min(1e9, std::floor(valor_em(i->second, agora) + 0.5)));
}

std::optional<std::size_t> quem_cede(std::span<const Ocupante> ocupantes, const Ocupante& chegando, bool entre_iguais) {
  // Worse first: the higher mark, more places held by its address, silence, the older one.
  auto posto = [](const Ocupante& o) { return std::make_tuple(o.nivel, o.do_endereco, !o.falou); };
  std::optional<std::size_t> pior;
  for (std::size_t k = 0; k < ocupantes.size(); ++k) {
    if (!pior) {
      pior = k;
      continue;
    }
    const auto& a = ocupantes[k];
    const auto& b = ocupantes[*pior];
    if (posto(a) > posto(b) || (posto(a) == posto(b) && a.desde < b.desde)) pior = k;
  }
  if (!pior) return std::nullopt;
  const auto& v = ocupantes[*pior];
  const auto mim = std::make_tuple(chegando.nivel, chegando.do_endereco);
  const auto ele = std::make_tuple(v.nivel, v.do_endereco);
  if (mim < ele) return pior;
  // An equal that has said nothing, the oldest of them.
  if (entre_iguais && mim == ele && !v.falou) return pior;
  return std::nullopt;
}

}  // namespace qz::rede
