#pragma once
// Export from the page: the request record, the preview of the files, the process-wide export
// slot and its progress as JSON, and the cancel, which waits outside the slot's lock.
#include <cstdint>
#include <optional>
#include <string>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"
#include "qz-studio-motor/exportar/exportacao.hpp"

namespace qz::studio {

struct PedidoDaTela {
  std::string pasta;
  json::Json plano;
  std::uint64_t inicio = 0;
  std::uint64_t fim = 0;
  std::string o_que;
  std::string formato;
  std::string nome;
  std::optional<std::string> para;
};

Resultado<motor::PedidoDeExportacao> plano_da_exportacao(PedidoDaTela pedido);
Resultado<json::Json> pedir_previa_da_exportacao(PedidoDaTela pedido);
Resultado<json::Json> pedir_exportacao(PedidoDaTela pedido);
Resultado<json::Json> progresso_exportar();
Resultado<json::Json> studio_cancelar_exportar();
// At the program's exit: a running export stops, and the file it was writing goes, so that no
// half-written file stays beside the finished ones.
void parar_exportacao_na_saida();

}  // namespace qz::studio

template <>
struct qz::json::DescricaoDoRegistro<qz::studio::PedidoDaTela> {
  static constexpr std::string_view nome = "PedidoDaTela";
  static constexpr auto campos = std::tuple(
      campo("pasta", &qz::studio::PedidoDaTela::pasta), campo("plano", &qz::studio::PedidoDaTela::plano),
      campo("inicio", &qz::studio::PedidoDaTela::inicio), campo("fim", &qz::studio::PedidoDaTela::fim),
      campo("o_que", &qz::studio::PedidoDaTela::o_que), campo("formato", &qz::studio::PedidoDaTela::formato),
      campo("nome", &qz::studio::PedidoDaTela::nome), campo_com_padrao("para", &qz::studio::PedidoDaTela::para));
};
