#pragma once
// The program's entry: the subcommands, the probes of every installed bundle in child
// processes, and the catalogue lines.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qz::plugins {

inline constexpr std::string_view USO =
    "uso: listar | sondar <bundle> | processar <bundle> <entra.wav> <sai.wav> [n] | abrir <bundle> [som.wav]";

// Runs the command line and gives the exit status.
int executar(int argc, char** argv);

// How long one probe may run before it is killed: 20 s, or QZ_PLUGINS_LIMITE_DA_SONDA_MS for
// tests that cannot wait that long for a hanging plug-in.
std::chrono::milliseconds limite_da_sonda();

// The line "catalogo" passes through from a probe's output: the first one beginning with
// {"bundle" (a carriage return before the line feed dropped); nothing for output that is not
// UTF-8 or has no such line.
std::optional<std::string> linha_do_catalogo(std::string_view saida);

// An unsigned decimal that fits in 64 bits, with an optional leading "+".
std::optional<std::uint64_t> ler_decimal(std::string_view texto);

}  // namespace qz::plugins
