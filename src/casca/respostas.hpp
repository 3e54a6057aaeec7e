#pragma once
// Commands whose answers the shell gives itself: the demo player's controls (no native player
// on this system), the studio and network state, and the phone-platform commands, which are
// fixed answers on the desktop.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "contrato/argumentos.hpp"

namespace qz::casca_respostas {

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

// Studio and network state.
Json studio_microfone_estado();
Json studio_segurar_saida(bool segurar);
Json studio_pode_sair();
Json studio_disponivel();
Json studio_cpu();
Json local_network_kind();

// Phone platform.
Json estado_de_permissao(comandos::App app);
Json nulo(comandos::App app);
Json falso(comandos::App app);
Json set_rotation_free(comandos::App app, bool free);
Json prender_rede_wifi(comandos::App app, bool ativo);
Json servico_android_ligar(comandos::App app, std::string papel, std::optional<std::string> mesa);

}  // namespace qz::casca_respostas

template <>
struct qz::json::VariantesDoEnum<qz::casca_respostas::PermissaoDoMicrofone> {
  using E = qz::casca_respostas::PermissaoDoMicrofone;
  static constexpr std::string_view nome = "PermissaoDoMicrofone";
  static constexpr std::array<std::pair<std::string_view, E>, 4> variantes{{{"nao_perguntado", E::nao_perguntado},
                                                                            {"negado", E::negado},
                                                                            {"restrito", E::restrito},
                                                                            {"liberado", E::liberado}}};
};
