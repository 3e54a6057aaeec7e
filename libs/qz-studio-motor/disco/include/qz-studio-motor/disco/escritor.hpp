#pragma once
// The disk writer "qz-studio-escrever": the only code that touches a running take's files. It
// appends the drain's blocks, and once a period rewrites every track header, syncs every
// track and then records the confirmed frames in the journal. At the end it writes the final
// headers and the journal with the stop reason.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qz-studio-motor/disco/gravador.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"

namespace qz::motor {

// A file of the take folder, allocated at the take's start and unlinked at once (so a crash
// frees it), that the writer gives back the first time the disk is full: with its room the
// buffered audio, the last checkpoint's headers and the journals with the stop reason land.
inline constexpr std::string_view NOME_DA_RESERVA = "gravando.reserva";
// Its size: per track the write buffer, one block and some slack for the file system's own
// blocks; for the take two journals (the new one is written beside the old) and more slack.
inline constexpr std::uint64_t FOLGA_DA_RESERVA_POR_FAIXA = 64 << 10;
inline constexpr std::uint64_t FOLGA_DA_RESERVA = 1 << 20;
std::uint64_t bytes_da_reserva(std::size_t faixas, std::size_t bytes_do_diario);

// A reserve made: created, unlinked at once, allocated.
struct ReservaDeDisco {
  std::unique_ptr<Arquivo> arquivo;
  fs::path caminho;  // still to delete when the unlink failed
};
// Makes the reserve of `bytes` in the take folder. A reserve that does not fit leaves nothing.
ResultadoDeES<ReservaDeDisco> criar_reserva_de_disco(const fs::path& pasta, std::uint64_t bytes,
                                                     SistemaDeArquivos& sistema);
// Gives a reserve back without using it.
void soltar_reserva_de_disco(ReservaDeDisco reserva, SistemaDeArquivos& sistema);

// A checkpoint syncs the tracks this many at a time: one after another, 256 syncs on a
// journaling file system take over a second, and the audio at risk grows with them.
inline constexpr std::size_t SINCRONIZACOES_EM_PARALELO = 16;

// Threads that run a checkpoint's syncs together (defined with the writer).
class SincronizadorParalelo;

// Forces a track file's data to disk (fsync by default). Called for several tracks at once
// from different threads.
using SincronizarArquivo = std::function<ResultadoDeES<void>(Arquivo&)>;
ResultadoDeES<void> sincronizar_arquivo(Arquivo& arquivo);

struct ConfiguracaoDaGravacao {
  fs::path pasta;                              // the take folder, home of the journal
  std::vector<std::uint16_t> canais_das_faixas;  // device channel of each track, in track order
  Relogio::Duracao periodo = std::chrono::seconds(1);
  SincronizarArquivo sincronizar = sincronizar_arquivo;
  std::uint16_t canais = 0;  // device channels in a captured frame
  std::uint64_t reserva_de_disco = 0;  // handed over by the recording start; not read here (the
                                       // writer sizes its own reserve, bytes_da_reserva)
  std::uint64_t limite_de_pendentes = LIMITE_DE_PENDENTES;
  std::uint32_t taxa = 0;
  SistemaDeArquivos* sistema = &sistema_de_arquivos_real();  // for the journal
};

// What the writer thread owns (moved into it).
struct EscritorDoDisco {
  fs::path pasta;
  Diario diario;
  std::vector<EscritorDeFaixa> faixas;
  Relogio::Duracao periodo;
  SincronizarArquivo sincronizar;
  std::uint32_t taxa = 0;
  std::uint64_t reserva_de_disco = 0;
  SistemaDeArquivos* sistema = nullptr;
  std::shared_ptr<EstadoDoGravador> estado;
  std::shared_ptr<ContadoresDaCaptura> contadores;
  ReceptorDoEscritor receptor;
  std::unique_ptr<Arquivo> reserva;  // none once given back
  fs::path caminho_da_reserva;       // still to delete when the unlink at the start failed
  std::optional<ErroDeES> disco_cheio;  // the error that made the writer give the reserve back
  bool disco_cheio_anotado = false;
  std::shared_ptr<SincronizadorParalelo> sincronizador;  // none: the syncs run one by one
};

// Makes the disk reserve (unless one made beforehand is handed over), then starts the writer
// thread and builds the ring drain's state around it. A reserve that does not fit refuses the
// take. On failure everything handed over is dropped (the track writers close their files).
ResultadoDeES<EstadoDoAnel> iniciar_escritor(ConfiguracaoDaGravacao configuracao, Diario diario,
                                             std::vector<EscritorDeFaixa> faixas, ConsumidorDoAnel<float> anel_de_audio,
                                             ConsumidorDoAnel<EventoDeLacuna> anel_de_lacunas,
                                             std::shared_ptr<ContadoresDaCaptura> contadores,
                                             std::shared_ptr<EstadoDoGravador> estado,
                                             std::shared_ptr<ControleDaParada> controle,
                                             std::optional<ReservaDeDisco> reserva = std::nullopt);

// The thread's body: raises its priority, then runs escrever_gravacao.
ResultadoDoEscritor corpo_do_escritor(EscritorDoDisco escritor);
// The writer loop, until Fim or a closed channel.
ResultadoDoEscritor escrever_gravacao(EscritorDoDisco& escritor);
// Stores an error's text as the recorder's first error; a full disk or quota (ENOSPC, EDQUOT)
// raises aviso_de_disco_cheio instead.
void anotar_erro_do_escritor(EstadoDoGravador& estado, const std::optional<ErroDeES>& erro);

}  // namespace qz::motor
