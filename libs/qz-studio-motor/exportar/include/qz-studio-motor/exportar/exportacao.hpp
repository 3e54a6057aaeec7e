#pragma once
// The export job: a time range of a mix plan rendered to WAV files on the thread
// "qz-studio-exportar", either the whole mix as one stereo file or one mono file per track
// (stems), at 44.1 kHz 16-bit dithered or at the project rate in 24 bits.
//
// Each file is written as "<name>.parcial" beside its final name and renamed into place when
// complete; a cancel or an error removes the file in progress and keeps the finished ones.
// The mixing itself comes from a renderer (the block mixer in the program, a fake in tests).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qz-comum/resultado.hpp"
#include "qz-studio-motor/disco/arquivo.hpp"
#include "qz-studio-motor/conversao/trabalho.hpp"
#include "qz-studio-motor/plano/plano.hpp"

namespace qz::motor {

inline constexpr std::string_view TEXTO_TRECHO_VAZIO = "O trecho escolhido está vazio.";
inline constexpr std::string_view TEXTO_NENHUMA_FAIXA_NO_TRECHO = "Nenhuma faixa tem áudio no trecho escolhido.";
inline constexpr std::string_view TEXTO_TRECHO_LONGO_DEMAIS = "O trecho é longo demais para um WAV; exporte em partes.";
inline constexpr std::string_view TEXTO_SEM_PASTA_ESCOLHIDA = "Não deu para criar a pasta escolhida.";
inline constexpr std::string_view TEXTO_EXPORTACAO_NAO_COMECOU = "Não deu para começar a exportação.";
// The job failed inside itself (never expected: memory ran out, or a fault of ours).
inline constexpr std::string_view TEXTO_EXPORTACAO_FALHOU = "A exportação parou por um erro inesperado.";
inline constexpr std::string_view NOME_DA_EXPORTACAO_PADRAO = "Exportação";
inline constexpr std::string_view NOME_DA_FAIXA_PADRAO = "Faixa";
inline constexpr std::uint64_t QUADROS_POR_BLOCO_DA_EXPORTACAO = 4096;

struct PedidoDeExportacao {
  plano::Plano plano;
  fs::path pasta_do_projeto;                     // where the mixer reads the region audio
  fs::path pasta_de_saida;                       // where the files go
  std::string nome;                              // as the user typed it
  std::vector<std::optional<std::uint16_t>> entradas;  // per plan track: its input, counted from 1
  std::uint64_t inicio = 0;
  std::uint64_t fim = 0;  // exclusive, frames at the plan's rate
  bool por_faixa = false;
  bool em_44_16 = false;
};

struct ItemDeExportacao {
  plano::Plano plano;
  std::vector<std::uint16_t> mapa_de_canais;  // file channel k takes mix channel mapa_de_canais[k]
  fs::path caminho;
  std::uint16_t canais_da_mistura = 0;
};

struct ProgressoDaExportacao {
  float feito = 0.0f;
  std::vector<fs::path> arquivos;  // finished files, in order
  bool terminou = false;
  std::optional<std::string> erro;
  bool cancelado = false;
  // The finished files that replaced a file already at their path, in order.
  std::vector<fs::path> substituidos;
};

using TrabalhoDeExportacao = Trabalho<ProgressoDaExportacao>;

// The mixing the job needs: `quadros` frames of `plano` from `posicao`, into `saida`
// (`canais` interleaved channels, at least canais x quadros values). One renderer serves every
// file of a job, in turn, and keeps its state from one block to the next within a file.
class RenderizadorDaExportacao {
 public:
  virtual ~RenderizadorDaExportacao() = default;
  // Called before each file: what comes next renders as if nothing had been mixed before, so a
  // stem equals its track rendered alone.
  virtual void comecar_item() {}
  virtual void preparar_bloco(const plano::Plano& plano, std::uint64_t posicao, std::uint64_t quadros,
                              std::uint16_t canais, std::span<float> saida) = 0;
  // What went wrong in the mixing so far (a plug-in lost on the way), which makes the file in
  // progress wrong: the job then stops with this message, the file never takes its name.
  virtual std::optional<std::string> erro_da_mistura() { return std::nullopt; }
};
// Builds the renderer for a project folder.
using FabricaDoRenderizador =
    std::function<Resultado<std::unique_ptr<RenderizadorDaExportacao>>(const fs::path& pasta_do_projeto)>;

class ClienteDePlugins;

// The program's renderer: the block mixer's work state for an export, built from the project
// folder of the request, fresh for every file. Raises the process's open-file limit first, for
// an engine used without the program. `plugins`: the plug-in instances of the export's own
// (none: the program's current client).
Resultado<std::unique_ptr<RenderizadorDaExportacao>> preparar_mistura_da_exportacao(
    const fs::path& pasta_do_projeto, std::shared_ptr<ClienteDePlugins> plugins = nullptr);

struct OpcoesDaExportacao {
  FabricaDoRenderizador renderizador;  // the program's when empty
  SistemaDeArquivos* sistema = nullptr;
  IniciadorDeThread iniciar_thread;
};

// The files of a request, shared by validation, preview and the job.
std::vector<ItemDeExportacao> montar_itens_de_exportacao(const PedidoDeExportacao& pedido);
// Whether a stem of track i would be written (not muted, soloed or no solo, a region in range).
bool faixa_entra_na_exportacao(const plano::Plano& plano, std::size_t i, std::uint64_t inicio, std::uint64_t fim);
// Nothing, or the first of the four refusals. Touches no file.
Resultado<void> validar_trecho_de_exportacao(const PedidoDeExportacao& pedido);
// The final path of every file, in writing order. Touches no file.
std::vector<fs::path> previa_da_exportacao(const PedidoDeExportacao& pedido);

// The body of the job thread: whether it stopped on a cancel (false when it ran to the end), or
// the message that ended it.
Resultado<bool> exportar_mixagem(const PedidoDeExportacao& pedido, const std::atomic<bool>& cancelar,
                                 EstadoDoTrabalho<ProgressoDaExportacao>& estado, const OpcoesDaExportacao& opcoes = {});

// Starts the job and returns at once. Never fails: a thread that cannot start shows as an
// ended job with "Não deu para começar a exportação.".
TrabalhoDeExportacao iniciar_exportacao(PedidoDeExportacao pedido, OpcoesDaExportacao opcoes = {});

ProgressoDaExportacao progresso_da_exportacao(const TrabalhoDeExportacao& trabalho);

}  // namespace qz::motor
