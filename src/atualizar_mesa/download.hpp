#pragma once
// Firmware packages in the firmware folder: the download of an index entry's package with
// progress ("firmware_download"), the proof that a file on disk is the package the signed index
// describes, and the file names that tie the two together.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "atualizar_mesa/indice.hpp"
#include "contrato/argumentos.hpp"
#include "korva-updater/pacote.hpp"

namespace qz::atualizar_mesa {

inline constexpr std::uint64_t PACOTE_MAXIMO = 41'943'040;  // 40 MiB
inline constexpr std::uint64_t PASSO_DO_PROGRESSO = 65'535;
inline constexpr std::string_view EVENTO_DO_DOWNLOAD = "firmware_download";
// Each download holds its whole package in memory (and the check reads it again): at most this
// many run at once, and one more is refused with TEXTO_DOWNLOADS_DEMAIS before it starts.
inline constexpr std::size_t MAXIMO_DE_DOWNLOADS = 3;
inline constexpr std::string_view TEXTO_DOWNLOADS_DEMAIS =
    "Já tem downloads de firmware demais em andamento; tente de novo quando um terminar.";

std::string limpar_versao(std::string_view versao);
std::string nome_do_pacote(const ItemIndice& item);
std::string prefixo_do_modelo(const ItemIndice& item);

Resultado<korva::PacoteDeFirmware> conferir_pacote_baixado(const fs::path& caminho, const ItemIndice& item);

// The commands' bodies; both block: the download (network) runs as a wait of the runtime, the
// check of a downloaded package (files) on the blocking pool.
Resultado<void> firmware_baixar(contrato::App app, std::string sku, std::string canal, std::string versao);
Resultado<Json> firmware_baixado(contrato::App app, std::string sku, std::string canal, std::string versao);

// When a report of the download is due: every 64 KiB or so, and at the total.
bool relatar_download(std::uint64_t recebidos, std::uint64_t ultimo, std::uint64_t total);

}  // namespace qz::atualizar_mesa
