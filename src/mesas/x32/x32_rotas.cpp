/*
 * Builds the OSC address of each route slot and holds the table that ties a block name to its
 * address function, slot count and highest source code. bloco_de_rota finds the row by name, and
 * the row's endereco then takes a slot counted from 1.
 */
#include "mesas/x32/x32_rotas.hpp"

#include <fmt/format.h>

namespace qz::mesas {

namespace {

constexpr std::array<std::string_view, 6> ROTULOS_DE_GRUPO{"1-8", "9-16", "17-24", "25-32", "33-40", "41-48"};

// An empty string marks a slot outside 1 to 6. Slot 2 gives the suffix 9-16.
std::string grupo(std::string_view prefixo, std::uint32_t vaga) {
  if (vaga < 1 || vaga > ROTULOS_DE_GRUPO.size()) return {};
  return fmt::format("{}{}", prefixo, ROTULOS_DE_GRUPO[vaga - 1]);
}

}  // namespace

std::string endereco_rota_entrada(std::uint32_t vaga) {
  // Must come before grupo, which would answer slot 5 with 33-40.
  if (vaga == 5) return "/config/routing/IN/AUX";
  return grupo("/config/routing/IN/", vaga);
}
std::string endereco_rota_aes50a(std::uint32_t vaga) { return grupo("/config/routing/AES50A/", vaga); }
std::string endereco_rota_aes50b(std::uint32_t vaga) { return grupo("/config/routing/AES50B/", vaga); }
std::string endereco_rota_cartao(std::uint32_t vaga) { return grupo("/config/routing/CARD/", vaga); }
std::string endereco_rota_p16(std::uint32_t vaga) { return fmt::format("/outputs/p16/{:02}/src", vaga); }
std::string endereco_rota_saida_aux(std::uint32_t vaga) { return fmt::format("/outputs/aux/{:02}/src", vaga); }

const std::array<BlocoDeRota, 6> BLOCOS_DE_ROTA_X32{{
    {"blocoEntrada", endereco_rota_entrada, 5, 23},
    {"aes50a", endereco_rota_aes50a, 6, 35},
    {"aes50b", endereco_rota_aes50b, 6, 35},
    {"cartao", endereco_rota_cartao, 4, 35},
    {"p16", endereco_rota_p16, 16, 76},
    {"saidaAux", endereco_rota_saida_aux, 6, 76},
}};

// The pointer leads into the static table, so it stays valid; an unknown name gives null.
const BlocoDeRota* bloco_de_rota(std::string_view nome) {
  for (const auto& b : BLOCOS_DE_ROTA_X32)
    if (b.nome == nome) return &b;
  return nullptr;
}

std::uint32_t maior_codigo_da_vaga(const BlocoDeRota& bloco, std::uint32_t vaga) {
  if (bloco.nome == "blocoEntrada" && vaga == 5) return 15;
  return bloco.maior_codigo;
}

}  // namespace qz::mesas
