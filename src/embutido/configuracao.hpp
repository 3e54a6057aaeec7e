#pragma once
// The configuration built into the program: identity, the window entry, the self-updater's
// endpoint and the page's file-access scope. Nothing here is read from a file at run time.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "qz-comum/pastas.hpp"
#include "versao.hpp"

namespace qz::configuracao {

// Each value is written once: the version is the project's (CMake), the identifier the one the
// data folders are named by (qz-comum).
inline constexpr std::string_view NOME_DO_PRODUTO = "QZ Control";
inline constexpr std::string_view VERSAO = QZ_VERSAO_DO_PROJETO;
inline constexpr std::string_view IDENTIFICADOR = pastas::IDENTIFICADOR;
inline constexpr std::string_view PROGRAMA_EXTERNO = "binaries/qz-plugins";

struct EntradaDeJanela {
  std::string_view label = "main";
  std::string_view titulo = NOME_DO_PRODUTO;
  std::string_view pagina = "index.html";
  std::uint32_t largura = 1600, altura = 900;          // logical pixels
  std::uint32_t largura_minima = 1024, altura_minima = 600;
  bool maximizada = true;
  bool visivel = true;
  bool redimensionavel = true;
  bool decorada = true;
  bool criada_sozinha = false;  // set-up creates it, never the framework on its own
};
inline constexpr EntradaDeJanela JANELA_PRINCIPAL{};

// Background of the window, its web view and the page (#020617).
struct Cor {
  std::uint8_t r, g, b, a;
};
inline constexpr Cor FUNDO{2, 6, 23, 255};

// Extra arguments the web view is started with.
inline constexpr std::string_view ARGUMENTOS_DO_NAVEGADOR =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-background-timer-throttling "
    "--disable-renderer-backgrounding --disable-backgrounding-occluded-windows";

// The self-updater's endpoint on the maker's server; the three placeholders are filled with the
// target system, the architecture and the running version.
inline constexpr std::string_view CAMINHO_DO_ATUALIZADOR =
    "/api/app/updater.php?target={{target}}&arch={{arch}}&current_version={{current_version}}";

// The folders of the local application-data folder that the page's file access reaches (each
// folder and everything below it).
inline constexpr std::array<std::string_view, 4> ESCOPO_DE_ARQUIVOS{"scenes", "custom-views", "presets",
                                                                    "community"};

// The application context the framework builds at start-up: the configuration above, the
// asset table and the permission tables. Fails with a text when something in it is broken.
struct Contexto {
  std::size_t ativos = 0;
};
bool criar_contexto(Contexto& saida, std::string& erro);

}  // namespace qz::configuracao
