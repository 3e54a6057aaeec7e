#pragma once
// The recording and take recovery commands, declared apart from the engine so that the
// command table compiles without the engine's headers.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::studio {

// One armed track of `studio_gravar`.
struct FaixaPedida {
  std::string nome;
  std::uint16_t canal = 0;
};

struct PedidoDeGravacao {
  std::string projeto;
  std::optional<std::string> aparelho_id;
  std::vector<FaixaPedida> faixas;
  std::optional<std::uint32_t> buffer;
  std::optional<std::uint64_t> ponto;
  std::optional<std::uint64_t> deslocamento;
  std::optional<std::int64_t> ajuste;
  std::optional<std::uint32_t> taxa;
};

// These block (device, disk): the command table runs them on the blocking pool.
Resultado<json::Json> gravar(PedidoDeGravacao pedido);
inline Resultado<json::Json> studio_gravar(std::string projeto, std::optional<std::string> aparelho_id,
                                           std::vector<FaixaPedida> faixas, std::optional<std::uint32_t> buffer,
                                           std::optional<std::uint64_t> ponto,
                                           std::optional<std::uint64_t> deslocamento,
                                           std::optional<std::int64_t> ajuste, std::optional<std::uint32_t> taxa) {
  return gravar({std::move(projeto), std::move(aparelho_id), std::move(faixas), buffer, ponto, deslocamento, ajuste,
                 taxa});
}
Resultado<json::Json> studio_parar();
Resultado<json::Json> studio_descartar_gravacao();
// Cheap: reads the running take's cells under the slot's lock.
Resultado<json::Json> studio_painel_gravacao();

Resultado<json::Json> studio_pendentes(std::string arquivo);
Resultado<json::Json> studio_recuperar(std::string arquivo, std::uint32_t numero);

// Success, or "Esta placa não trabalha em … kHz. Troque a placa ou a taxa do projeto."; an
// empty list accepts every rate of the studio's range.
Resultado<void> conferir_taxa_da_placa(const std::vector<std::uint32_t>& taxas, std::uint32_t taxa);
// A rate outside the studio's range (8000 to 384000 Hz) is refused with
// motor::TEXTO_TAXA_FORA_DA_FAIXA, before any card is asked: the player's ring, the monitor's and
// a take's are sized from the rate, and one of 2^31 Hz would take gigabytes before any device
// could refuse it.
Resultado<void> conferir_taxa_do_studio(std::uint32_t taxa);

}  // namespace qz::studio

template <>
struct qz::json::DescricaoDoRegistro<qz::studio::FaixaPedida> {
  static constexpr std::string_view nome = "FaixaPedida";
  static constexpr auto campos =
      std::tuple(campo("nome", &qz::studio::FaixaPedida::nome), campo("canal", &qz::studio::FaixaPedida::canal));
};
