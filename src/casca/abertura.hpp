#pragma once
// The start-up log "abertura.log" and the black box the page hands its diagnostics to.
#include <filesystem>
#include <string>
#include <string_view>

#include "contrato/argumentos.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::casca {

// The local application-data folder; "storage dir error: ..." when it cannot be resolved.
Resultado<std::filesystem::path> pasta_local_do_app();

// Appends "<seconds> pid=<pid> <step>\n" to the start-up log; never fails visibly. A log grown
// past 65536 bytes is started afresh.
void registrar_abertura(std::string_view passo);

// Keeps the text as "caixa-preta-<unix ms>.txt" in the roaming folder's "caixa-preta", cut to
// 2 MiB at a character boundary, and leaves the ten newest such files. Answers the path. No file
// is ever replaced: a stamp already taken, or not past the greatest there, moves on past it.
// "Newest" goes by the stamp's number, not the name's bytes (a stamp may grow a digit), and the
// file just written is always among the ten kept, so the path answered is there.
Resultado<json::Json> save_black_box(contrato::App app, std::string texto);

}  // namespace qz::casca
