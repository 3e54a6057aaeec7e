#pragma once
// The route blocks an X32 serves as "rota/<block>/<slot>/fonte": their slot counts, the
// highest source code each slot takes, and the OSC address of each slot.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace qz::mesas {

struct BlocoDeRota {
  std::string_view nome;
  std::string (*endereco)(std::uint32_t vaga);  // called with 1 up to `vagas` only
  std::uint32_t vagas;
  std::uint32_t maior_codigo;
};

std::string endereco_rota_entrada(std::uint32_t vaga);
std::string endereco_rota_aes50a(std::uint32_t vaga);
std::string endereco_rota_aes50b(std::uint32_t vaga);
std::string endereco_rota_cartao(std::uint32_t vaga);
std::string endereco_rota_p16(std::uint32_t vaga);
std::string endereco_rota_saida_aux(std::uint32_t vaga);

// In the order the translator and the full refresh walk them.
extern const std::array<BlocoDeRota, 6> BLOCOS_DE_ROTA_X32;

const BlocoDeRota* bloco_de_rota(std::string_view nome);
// The highest source code of one slot (the input block's aux group takes fewer).
std::uint32_t maior_codigo_da_vaga(const BlocoDeRota& bloco, std::uint32_t vaga);

}  // namespace qz::mesas
