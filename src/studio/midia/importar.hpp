#pragma once
// Import into a studio project from the page: the process-wide import slot, its progress as
// JSON, the notifier that pushes it as "studio-importar" every 100 ms, header reads and cancel.
#include <cstdint>
#include <string>
#include <vector>

#include "contrato/argumentos.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::studio {

Resultado<void> pedir_importacao(std::string pasta, std::vector<std::string> arquivos, std::uint32_t taxa);
void iniciar_aviso_de_importacao();
// The job's progress record, null when the slot is empty.
Resultado<json::Json> progresso_importar();

// The commands.
Resultado<json::Json> studio_importar(contrato::App app, std::string pasta, std::vector<std::string> arquivos,
                                      std::uint32_t taxa);
Resultado<json::Json> studio_cabecalhos_importar(std::vector<std::string> arquivos);
// Takes the job out of the slot and waits for its thread outside the slot's lock.
Resultado<json::Json> studio_cancelar_importar();

// The program's exit: a running import is cancelled and waited for, which removes its files.
void parar_importacao_na_saida();

}  // namespace qz::studio
