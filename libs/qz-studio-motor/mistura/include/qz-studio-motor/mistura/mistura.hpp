#pragma once
// The block mixer: a mix plan rendered block by block into interleaved multichannel output for
// playback, the live monitor and export. Tracks are read from their regions, run through their
// processing chains, panned, sent and routed into buses and the master; buses run their chains
// in dependency order; the master adds its chain, gain and band fade; a metronome click goes
// straight to the outputs. Every gain moves on a 10 ms ramp, and paths of different latency are
// delayed so that everything reaches each output together.
//
// `EstadoDaMistura` is the work state one renderer carries from block to block; the plan is
// passed beside it on every block and the state adapts to whatever plan it is given: the block
// runs the state's mix graph (grafo.hpp), compiled again only when the plan's structure changed.
// It belongs to one thread at a time and takes no lock. A steady plan allocates nothing per block.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qz-studio-motor/mistura/compensacao.hpp"
#include "qz-studio-motor/mistura/grafo.hpp"
#include "qz-studio-motor/mistura/processo.hpp"
#include "qz-studio-motor/mistura/rampas.hpp"
#include "qz-studio-motor/plano/plano.hpp"
#include "qz-studio-motor/disco/leitor.hpp"

namespace qz::motor {

inline constexpr std::string_view NOME_DO_MASTER = "__master";
inline constexpr std::string_view TEXTO_CAMINHO_FORA_DA_PASTA = "caminho fora da pasta do projeto";
inline constexpr std::uint64_t QUADROS_POR_BLOCO_DA_MISTURA = 4096;
inline constexpr std::uint64_t CAUDA_ENCERRADA = (std::uint64_t{1} << 63) - 1;
// Open track files kept beyond what the current block reads; the least recently used closes
// first. Files the current block reads stay open up to the state's hard bound (limite_de_fontes,
// taken from the process's open-file limit).
inline constexpr std::size_t FONTES_OCIOSAS_NO_MAXIMO = 128;
// Descriptors left to the rest of the process when the bound comes from its open-file limit.
inline constexpr std::size_t DESCRITORES_PARA_O_RESTO = 256;

struct EstadoDaFaixa {
  Rampa audivel, ganho, esquerda, direita;
  DestinoResolvido saida_anterior{};
  std::optional<Rampa> saida_saindo{};
  DestinoResolvido saida{};
  std::optional<DestinoResolvido> saida_pendente{};
  std::uint64_t id_do_cruzamento = 0;
  std::uint8_t lado = 2;
  std::uint64_t quadros_em_silencio = 0;
  std::uint64_t ultimo_bloco = UINT64_MAX;
  bool nova = true;
};

struct EstadoDoBus {
  Rampa audivel, ganho, esquerda, direita;
  Rampa rampa_de_entrada = rampa_parada(1);
  std::uint64_t cauda_ativa = 0;
  std::uint64_t quadros_de_cauda = 0;
  DestinoResolvido saida_anterior{};
  std::optional<Rampa> saida_saindo{};
  DestinoResolvido saida{};
  std::uint64_t quadros_em_silencio = 0;
};

struct EstadoDoSend {
  Rampa nivel;
  std::uint64_t faixa = 0;
  std::uint64_t bus = 0;
  std::uint64_t cauda = CAUDA_ENCERRADA;
  std::uint32_t atraso = 0;
  bool pre = false;
  bool visto = false;
};

struct ConfiguracaoDoClique {
  std::vector<plano::TrechoDeTempo> trechos;
  std::optional<std::vector<std::uint16_t>> canais;
  float volume_db = 0;
};

struct EstadoDoClique {
  struct Saindo {
    Rampa fade;
    std::optional<std::vector<std::uint16_t>> canais;
  };
  Rampa nivel;
  Rampa entrada = rampa_parada(1);
  std::optional<Saindo> saindo;
  ConfiguracaoDoClique configuracao;
};

struct EstadoDasRampas {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> reposicionamento;  // (ouvido, retomada)
  std::optional<EstadoDoClique> clique;
  std::optional<Rampa> rampa_do_master;
  std::unordered_map<std::uint64_t, EstadoDaFaixa> faixas;
  std::unordered_map<std::uint64_t, EstadoDoBus> bus;
  std::unordered_map<std::uint64_t, EstadoDoSend> sends;
  std::uint64_t blocos = 0;
  bool em_curso = false;
  bool sends_fora_do_plano = false;  // after the last block, some send was not in its plan
};

// Copies of the ramp state after each rendered block, so that a flush can restore them.
struct HistoricoDeRampas {
  std::deque<std::pair<std::uint64_t, std::unique_ptr<EstadoDasRampas>>> entradas;
  std::vector<std::unique_ptr<EstadoDasRampas>> reserva;
};
inline constexpr std::size_t ENTRADAS_DO_HISTORICO = 256;
void rearmar_rampas(HistoricoDeRampas& h, std::uint64_t posicao, const EstadoDasRampas& estado);
void avancar_rampas(HistoricoDeRampas& h, std::uint64_t posicao, EstadoDasRampas& estado);

struct HashDeTexto {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using MapaPorNome = std::unordered_map<std::string, V, HashDeTexto, std::equal_to<>>;

// One entry of the source table: an open reader, a failure remembered for the state's life, or
// a file closed to keep the open count bounded (opened again when needed). Open entries form a
// list from the most to the least recently used, so that a use and a close cost O(1).
struct FonteDaRegiao {
  std::optional<LeitorDeFaixa> leitor;
  // Frames read ahead for short reads (sized when the file opens, freed when it closes), so that
  // small blocks cost one system call per QUADROS_ADIANTADOS frames rather than one each.
  std::vector<float> adiantado;
  std::uint64_t adiantado_de = 0;  // first frame held
  bool tem_adiantado = false;
  bool falhou = false;
  bool avisou_taxa = false;
  std::uint64_t epoca = 0;  // the last block (or preparation) that read it
  FonteDaRegiao* mais_nova = nullptr;
  FonteDaRegiao* mais_velha = nullptr;
};

// An entry of the source table: the file name and its source.
using EntradaDaFonte = MapaPorNome<FonteDaRegiao>::value_type;

// Map entries the block dropped, kept whole (node handles) so that they are released off the
// audio thread together with the chain states of `Lixeira`.
struct EntradasSoltas {
  std::vector<std::unordered_map<std::uint64_t, EstadoDaFaixa>::node_type> faixas;
  std::vector<std::unordered_map<std::uint64_t, EstadoDoBus>::node_type> bus;
  std::vector<std::unordered_map<std::uint64_t, EstadoDoSend>::node_type> sends;
  std::vector<std::unordered_map<std::uint64_t, LinhaDaFaixa>::node_type> linhas_das_faixas;
  std::vector<std::unordered_map<std::uint64_t, LinhaDeAtraso>::node_type> linhas;
  bool vazias() const {
    return faixas.empty() && bus.empty() && sends.empty() && linhas_das_faixas.empty() && linhas.empty();
  }
  void esvaziar();
};

// Where each track's strip and each send of the graph lies in the ramp tables, kept from block to
// block; emptied when the graph is compiled again, when the tables are restored from the history
// and when a block drops one of their entries.
// Beside them, the last level in dB each track's fader and each send took, with its gain, and
// the last pan each track took, with its two gains.
struct PanLembrado {
  std::uint32_t bits = 0;  // of the pan
  float l = 0, r = 0;
};
struct LigacoesDasRampas {
  std::vector<EstadoDaFaixa*> faixas;
  std::vector<EstadoDoSend*> sends;
  std::vector<std::pair<std::uint32_t, float>> ganhos_das_faixas, niveis_dos_sends;  // (bits of the dB, gain)
  std::vector<PanLembrado> pans_das_faixas;
  bool validas = false;
};

struct EstadoDaMistura {
  // Position and clock.
  std::optional<std::uint64_t> proxima_posicao;
  std::uint64_t relogio = 0;  // output frame of the block's first frame (set by the player)
  std::uint32_t taxa = 0;
  // Latency compensation.
  TabelasDeCompensacao compensacao;
  TabelasDeCompensacao compensacao_nova;
  TrabalhoDaCompensacao trabalho_da_compensacao;
  AtrasosDeCompensacao atrasos = criar_atrasos_de_compensacao_reservados();
  std::vector<float> rascunho_de_preparo;
  // Ramps.
  EstadoDasRampas rampas;
  std::optional<HistoricoDeRampas> historico;
  // Sources.
  std::filesystem::path pasta;
  MapaPorNome<FonteDaRegiao> leitores;
  std::vector<std::string> avisos;
  std::vector<float> entrada_ao_vivo;
  std::uint32_t canais_de_entrada = 0;
  std::size_t fontes_abertas = 0;
  std::size_t limite_de_fontes = FONTES_OCIOSAS_NO_MAXIMO;  // never more open at once
  std::uint64_t aberturas_de_fontes = 0;  // files opened so far (a reopen counts again)
  std::uint64_t epoca_das_fontes = 0;     // advances with every block and every preparation
  FonteDaRegiao* fonte_mais_nova = nullptr;
  FonteDaRegiao* fonte_mais_velha = nullptr;
  // The source entry each track read last, by the track's place in the plan: the next block
  // takes it without hashing the file name again when the name still matches, and the tracks
  // just ahead are brought into the cache from there while the current one renders. Entries of
  // `leitores` are never erased while the state lives, so every one of these points at a live
  // entry.
  std::vector<EntradaDaFonte*> fontes_das_faixas;
  // Real-time owners open files only through preparar_fontes, off the audio thread; the block
  // then only looks them up.
  bool tempo_real = false;
  // Scheduled transitions.
  std::optional<Cruzamento> cruzamento;
  std::optional<FadeDaBandaEmCurso> fade_da_banda;
  JanelaDeCruzamento janela;
  // Processing.
  // The plug-in instances this state's blocks go through when it has some of its own (an
  // export's, whose inner state no other render shares); none: the program's current client.
  std::shared_ptr<ClienteDePlugins> plugins;
  MapaPorNome<EstadoDoProcessamento> cadeias_das_faixas;
  MapaPorNome<CadeiaEstereo> cadeias_dos_bus;
  std::unique_ptr<Analisador> analise;
  // Stage states a real-time owner made ahead for the plan it passes; chain rebuilds take them
  // instead of allocating (none: they make their own).
  EstadosProntos* estados_prontos = nullptr;
  std::vector<std::vector<float>> chaves_das_faixas, chaves_dos_bus_audio;
  std::vector<std::uint8_t> audio_faixa, audio_bus;
  // The plan's structure, compiled.
  GrafoDaMistura grafo;
  // Work lists, reused from block to block.
  std::vector<float> faixa, faixa_outro, regiao, master, entradas_dos_bus, esquerda, direita, pan_l, pan_r,
      envio, rascunho_do_bus, pastas;
  LigacoesDasRampas ligacoes;
  std::vector<std::uint8_t> bus_saindo_do_master, lado_das_faixas;
  // What the blocks let go of, to be released off the audio thread. A real-time owner takes it
  // with trocar_lixeira; any other owner's preparar_bloco releases it at the end of the block.
  Lixeira lixeira;
  EntradasSoltas soltas;
};

// Swaps what the blocks let go of with the caller's empty containers (nothing is freed or
// allocated here); the caller releases it on a thread that may block.
void trocar_lixeira(EstadoDaMistura& e, Lixeira& lixeira, EntradasSoltas& soltas);
// Room for what a few blocks let go of, so that the blocks keep it without allocating: the
// containers a real-time owner swaps in must have it too.
void reservar_lixeira(Lixeira& lixeira, EntradasSoltas& soltas);

// A new work state for a project folder (the player, the monitor, the export). Its bound on open
// files comes from the process's open-file limit at this moment.
std::unique_ptr<EstadoDaMistura> preparar_mistura(std::filesystem::path pasta);
// Open files one work state may hold when the process may hold `limite_do_processo`.
std::size_t limite_de_fontes_para(std::uint64_t limite_do_processo);

// The reader for a region file name, or none when it cannot be played. A name that leaves the
// project folder (a root, a drive, "..", or a symbolic link that points outside) is refused with
// "caminho fora da pasta do projeto"; every failure leaves one warning and is remembered.
LeitorDeFaixa* abrir_fonte_da_regiao(EstadoDaMistura& e, std::string_view arquivo);
// The source entry of an open file (as abrir_fonte_da_regiao), or null. With `dica`, the entry
// it points at is taken when its name is `arquivo` (else the table is searched), and it is left
// pointing at the entry found.
FonteDaRegiao* fonte_da_regiao(EstadoDaMistura& e, std::string_view arquivo, EntradaDaFonte** dica = nullptr);

inline constexpr std::size_t QUADROS_ADIANTADOS = 2048;
// Frames [inicio, inicio + rascunho.size()) of an open source, as ler_amostras_da_faixa gives
// them. A read of at most half the read-ahead is served from the source's read-ahead, which is
// refilled from `inicio` when it does not hold them, and the frames are given where they lie
// there, valid until the source's next read; otherwise (or when a refill fails, which is
// dropped) they are read into rascunho on their own.
std::span<const float> ler_da_fonte(FonteDaRegiao& fonte, std::uint64_t inicio, std::span<float> rascunho);
// Opens the region files of the plan that sound in the play range [inicio, fim) ahead of the
// blocks that need them (off the audio thread); the files used longest ago close first when the
// open count is at its bound, never one this preparation opened.
void preparar_fontes(EstadoDaMistura& e, const plano::Plano& plano, std::uint64_t inicio = 0,
                     std::uint64_t fim = UINT64_MAX);

// Brings the analyser in line with the plan's analysis settings.
void atualizar_analise(const plano::Plano& plano, EstadoDaMistura& e);

DestinoResolvido resolver_saida_da_faixa(const plano::SaidaDaFaixa& s, std::optional<std::uint64_t> bus_resolvido,
                                         std::span<const std::uint64_t> chaves_dos_bus, std::uint16_t canais);

// The click waveform at play position q.
float amostra_do_clique(const ConfiguracaoDoClique& c, std::uint32_t taxa, std::uint64_t q);

// Strip updates, once per normal block.
void atualizar_estado_de_fader(EstadoDaFaixa& st, float audivel, float ganho, float esquerda, float direita,
                               DestinoResolvido destino, bool pode_trocar_ja, float n, std::uint64_t posicao);
void atualizar_rampa_de_ganho(EstadoDoBus& st, float audivel, float ganho, float esquerda, float direita,
                              DestinoResolvido destino, bool sequencial, bool pode_trocar_ja, float n,
                              std::uint64_t atraso_de_entrada, std::uint64_t posicao);

// Re-times every ramp after the output was cut at `ouvido`, resuming at `retomada`.
void reposicionar_mistura(EstadoDasRampas& r, std::uint64_t ouvido, std::uint64_t retomada, std::uint64_t latencia);

// Meter slots the plan fills: tracks, buses, master, folder meters, then the analysis.
std::size_t slots_de_medidores(const plano::Plano& plano);

// Mixes `quadros` frames (at most what `saida` holds) into `saida`.
void misturar_bloco(const plano::Plano& plano, EstadoDaMistura& e, std::uint64_t posicao,
                    std::uint64_t posicao_de_leitura, std::uint64_t quadros, std::uint16_t canais,
                    std::span<float> saida, std::span<float> medidores, ClienteDePlugins* cliente,
                    const TabelasDeCompensacao& compensacao, ModoDoBloco modo);

// One run of the play range for the player and the export: plans the compensation, serves a
// pending reposition, pre-rolls the delay lines when needed and mixes the block with the sources
// read T frames ahead.
void preparar_bloco(const plano::Plano& plano, EstadoDaMistura& e, std::uint64_t posicao, std::uint64_t quadros,
                    std::uint16_t canais, std::span<float> saida, std::span<float> medidores);

}  // namespace qz::motor
