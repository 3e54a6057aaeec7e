#pragma once
// The studio's fixed answers to the page: the demo player's controls (no native player on this
// system) and the studio's state.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "contrato/argumentos.hpp"

namespace qz::studio {

using json::Json;

enum class PermissaoDoMicrofone { nao_perguntado, negado, restrito, liberado };

// Demo sound.
Json demo_som_disponivel();
Json demo_som_painel();
Json demo_som_parametros(std::vector<float> parametros);
Json demo_som_pausar(bool sim);
Json demo_som_pular(std::uint64_t posicao);
Json demo_som_repetir(std::optional<std::pair<std::uint64_t, std::uint64_t>> trecho);
Json demo_som_parar();

// Studio state.
Json studio_microfone_estado();
Json studio_segurar_saida(bool segurar);
Json studio_pode_sair();
Json studio_disponivel();
Json studio_cpu();

}  // namespace qz::studio

template <>
struct qz::json::VariantesDoEnum<qz::studio::PermissaoDoMicrofone> {
  using E = qz::studio::PermissaoDoMicrofone;
  static constexpr std::string_view nome = "PermissaoDoMicrofone";
  static constexpr std::array<std::pair<std::string_view, E>, 4> variantes{{{"nao_perguntado", E::nao_perguntado},
                                                                            {"negado", E::negado},
                                                                            {"restrito", E::restrito},
                                                                            {"liberado", E::liberado}}};
};
