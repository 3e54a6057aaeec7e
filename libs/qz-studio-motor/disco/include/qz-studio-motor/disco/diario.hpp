#pragma once
// The recording journal "gravando.json" of a take folder: how the take was set up, how far it
// got, and why it stopped. Always replaced whole through "gravando.json.novo", synced, then
// renamed, so a reader sees the old or the new file and never half of one.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz-studio-motor/disco/arquivo.hpp"

namespace qz::motor {

inline constexpr std::string_view NOME_DO_DIARIO = "gravando.json";
inline constexpr std::string_view SUFIXO_DO_DIARIO_NOVO = ".novo";
inline constexpr std::string_view FORMATO_DO_DIARIO = "qz-studio-gravando";
inline constexpr std::uint32_t VERSAO_DO_DIARIO = 1;
// Renames of the journal: at most this many attempts, with this pause between them.
inline constexpr int TENTATIVAS_DE_RENOMEAR_O_DIARIO = 5;
inline constexpr std::chrono::milliseconds PAUSA_ENTRE_TENTATIVAS_DO_DIARIO{30};

// Why a take ended.
struct MotivoDaParada {
  enum class Tipo { parou, cabo_saiu, taxa_mudou, disco_cheio, disco, interrompida };
  Tipo tipo = Tipo::parou;
  std::string detalhe;  // only for disco

  static MotivoDaParada de(Tipo t) { return {t, {}}; }
  static MotivoDaParada disco(std::string detalhe) { return {Tipo::disco, std::move(detalhe)}; }
  bool operator==(const MotivoDaParada&) const = default;
};

std::string_view nome_do_motivo(MotivoDaParada::Tipo tipo);

struct FaixaDoDiario {
  std::string arquivo;  // a bare file name inside the take folder
  std::uint16_t canal = 0;
  std::string nome;
  bool operator==(const FaixaDoDiario&) const = default;
};

struct Diario {
  std::string formato;
  std::uint32_t versao = 0;
  std::string aparelho;
  std::uint32_t taxa = 0;
  std::uint16_t canais = 0;
  std::vector<FaixaDoDiario> faixas;
  std::uint64_t quadros_confirmados = 0;
  std::uint64_t quadros_perdidos = 0;
  std::uint64_t quadros_de_lacuna = 0;
  std::uint64_t sobrecargas = 0;
  std::uint64_t iniciado_em_ms = 0;
  std::optional<MotivoDaParada> parada;
  bool operator==(const Diario&) const = default;
};

Diario novo_diario(std::string aparelho, std::uint32_t taxa, std::uint16_t canais, std::vector<FaixaDoDiario> faixas,
                   std::uint64_t iniciado_em_ms);

// The file's exact bytes: two-space layout, twelve keys in order, no final newline.
std::string serializar_diario(const Diario& diario);
// Strict reading of a journal's text; refusals are dados_invalidos with the reader's message.
ResultadoDeES<Diario> analisar_diario(std::string_view texto);

// Replaces the folder's journal: ".novo" written and synced, then renamed with retries.
ResultadoDeES<void> gravar_diario(const fs::path& pasta, const Diario& diario,
                                  SistemaDeArquivos& sistema = sistema_de_arquivos_real());
// The two halves of gravar_diario, for a caller that readies the new journal while other
// files are being made durable: ".novo" written and synced (the journal in place, if any, is
// untouched), then ".novo" renamed over the journal and the folder synced.
ResultadoDeES<void> preparar_diario(const fs::path& pasta, const Diario& diario, SistemaDeArquivos& sistema);
ResultadoDeES<void> publicar_diario(const fs::path& pasta, SistemaDeArquivos& sistema);
ResultadoDeES<Diario> ler_diario(const fs::path& pasta, SistemaDeArquivos& sistema = sistema_de_arquivos_real());

// Opens for writing, creating or truncating.
ResultadoDeES<std::unique_ptr<Arquivo>> criar_arquivo_novo(const fs::path& caminho,
                                                           SistemaDeArquivos& sistema = sistema_de_arquivos_real());

// A journal's track name names a file inside its folder only: no separator, not "." or "..",
// not empty, no NUL.
bool nome_de_arquivo_simples(std::string_view nome);
// The folder joined with a track's `arquivo`, refused unless the name is simple.
ResultadoDeES<fs::path> caminho_da_faixa(const fs::path& pasta, std::string_view arquivo);

}  // namespace qz::motor
