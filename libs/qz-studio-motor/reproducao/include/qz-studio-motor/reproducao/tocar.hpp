#pragma once
// The player: a mix plan rendered ahead of time on the thread "qz-studio-tocar" into a
// lock-free ring that the output device's render callback drains. Changes that must land on an
// exact plan frame (scheduled jumps, crossfades, repeats, stop points) are rendered in place
// while they are still ahead of the render position, or made by cutting the rendered but
// unheard audio back to the earliest frame that can still change and rendering again.
//
// Two timelines meet here: the output timeline counts frames in the order the device receives
// them (discarded frames included); the plan timeline is the plan frame of each rendered frame.
// Output marks tell the render callback, in order, where the plan position changes and which
// rendered audio to skip.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "qz-studio-motor/placa/placa.hpp"
#include "qz-studio-motor/plano/plano.hpp"
#include "qz-studio-motor/plano/roteiro.hpp"
#include "qz-studio-motor/tempo_real/anel.hpp"

namespace qz::motor {

inline constexpr std::string_view TEXTO_CANAIS_E_TAXA = "canais e taxa precisam ser maiores que zero";
inline constexpr std::size_t MARCAS_DA_SAIDA = 256;
inline constexpr std::size_t CURSORES_GUARDADOS = 64;

struct CursorDoRoteiro {
  std::uint64_t musica = 0;
  std::uint8_t estado = 2;  // 0 inside the song at no step, 1 at a step, 2 outside any song
  std::uint64_t passo = 0;
  bool operator==(const CursorDoRoteiro&) const = default;
};

// Playback thread to render callback: from output frame `ate` on the plan position is
// `posicao`; rendered audio from `desde` up to `ate` is discarded (none when they are equal).
struct MarcaDeSaida {
  std::uint64_t ate = 0;
  std::uint64_t desde = 0;
  std::uint64_t posicao = 0;
  std::uint64_t id = 0;  // schedule id, 0 when the mark is no scheduled jump
  bool parado = false;   // the position no longer advances from `ate` on
  bool atrasado = false;  // count the discard in pulos_atrasados
};

// Shared by the playback thread, the render callback and the command side.
struct ReproducaoCompartilhada {
  std::atomic<std::uint64_t> posicao{0};
  std::atomic<std::uint64_t> tocados{0};  // output frames the callback has passed
  std::atomic<std::uint64_t> faltas{0};
  std::atomic<std::uint64_t> maior_pedido{0};
  std::atomic<std::uint64_t> ultimo_pulo{0};
  std::atomic<std::uint64_t> pulos_atrasados{0};
  std::atomic<std::uint64_t> chamadas{0};
  std::atomic<std::uint64_t> silenciosas{0};
  std::atomic<std::uint64_t> ids{0};
  // Progress of the playback thread, for probes and tests: frames rendered, commands applied.
  std::atomic<std::uint64_t> renderizados{0};
  std::atomic<std::uint64_t> comandos_aplicados{0};
  // Heard audio rendered ahead of the played frames, as last measured against base_do_adiante.
  std::atomic<std::uint64_t> adiante{0};
  std::atomic<std::uint64_t> base_do_adiante{0};
  std::atomic<bool> parado{false};
  std::atomic<bool> placa_sumiu{false};
  std::atomic<bool> placa_parou{false};
  std::atomic<bool> parar{false};
  std::atomic<bool> pedir_silencio{false};
  std::atomic<bool> silenciada{false};

  struct PuloPendente {
    bool presente = false;
    std::uint64_t id = 0, em = 0, para = 0;
  };
  std::mutex m_pulo;
  PuloPendente pulo;
  std::mutex m_cursores;
  std::deque<std::pair<std::uint64_t, CursorDoRoteiro>> cursores;
  std::mutex m_medidores;
  std::deque<std::pair<std::uint64_t, std::vector<float>>> instantaneos;
  std::vector<float> picos;
  std::size_t slots = 0;
  std::mutex m_avisos;
  std::vector<std::string> avisos;
};

// The render callback's state: it drains the audio ring, follows the marks, counts underruns
// and runs the 15 ms fades. It allocates nothing and takes no lock.
class SaidaDoTocador {
 public:
  SaidaDoTocador(ConsumidorDoAnel<float> audio, ConsumidorDoAnel<MarcaDeSaida> marcas,
                 std::shared_ptr<ReproducaoCompartilhada> c, std::uint16_t canais, std::uint32_t taxa,
                 std::uint64_t posicao);
  void operator()(float* amostras, std::size_t quantidade) noexcept;
  std::uint64_t passos_do_fade() const;  // frames of the fade, 0 without fades

 private:
  void receber_marcas() noexcept;
  void remover_primeira() noexcept;
  ConsumidorDoAnel<float> audio_;
  ConsumidorDoAnel<MarcaDeSaida> anel_de_marcas_;
  std::shared_ptr<ReproducaoCompartilhada> c_;
  std::array<MarcaDeSaida, MARCAS_DA_SAIDA> marcas_{};
  std::size_t n_marcas_ = 0;
  std::uint16_t canais_;
  std::uint64_t saida_ = 0;
  std::uint64_t posicao_;
  bool parado_ = false;
  float ganho_ = 1;
  float passo_ = 0;
};

// The output stream's notifications: Sumiu raises placa_sumiu, Reservado the stopped flag.
void avisar_erro_da_saida(ReproducaoCompartilhada& c, AvisoDaPlaca aviso);

struct Agendamento {
  CursorDoRoteiro alvo{};
  std::uint64_t em = 0;
  std::uint64_t para = 0;
  std::uint64_t id = 0;
  std::uint64_t quadros = 0;  // crossfade length, 0 for a plain jump
  bool do_roteiro = false;
};

struct TrechoRepetido {
  std::uint64_t inicio = 0;
  std::uint64_t fim = 0;
};

struct ComandoDeReproducao {
  struct Pular { std::uint64_t posicao = 0; };
  struct Agendar { std::optional<Agendamento> agendamento; };
  struct Repetir { std::optional<TrechoRepetido> trecho; };
  struct PararEm { std::optional<std::uint64_t> quadro; };
  struct FadeDaBanda { std::optional<plano::FadeDaBanda> fade; };
  struct Roteiro { std::optional<std::vector<plano::MusicaDoRoteiro>> musicas; };
  struct TrocarPlano { plano::Plano plano; };
  std::variant<Pular, Agendar, Repetir, PararEm, FadeDaBanda, Roteiro, TrocarPlano> c;
};

// Unbounded many-producer queue of commands; the playback thread polls it without waiting.
class FilaDeComandos {
 public:
  bool mandar(ComandoDeReproducao c);  // false once the playback thread has ended
  std::optional<ComandoDeReproducao> tirar();
  void fechar();

 private:
  std::mutex m_;
  std::deque<ComandoDeReproducao> fila_;
  bool fechada_ = false;
};

struct PainelDaReproducao {
  std::uint64_t posicao = 0;
  std::vector<float> picos;
  bool placa_sumiu = false;
  std::uint64_t faltas = 0;
  bool pulo_pendente = false;
  std::uint64_t pulos_atrasados = 0;
  bool parou_no_fim = false;
  std::optional<CursorDoRoteiro> roteiro;
};

// The handle of a running playback; destroying it runs the stop sequence.
class EstadoDaReproducao {
 public:
  EstadoDaReproducao() = default;
  EstadoDaReproducao(EstadoDaReproducao&&) = delete;
  ~EstadoDaReproducao();
  std::shared_ptr<FilaDeComandos> comandos;
  std::shared_ptr<ReproducaoCompartilhada> compartilhada;
  std::unique_ptr<Fluxo> fluxo;
  std::thread thread;
  std::uint32_t bloco = 0;
  std::uint64_t quadros_do_anel = 0;  // audio ring capacity per channel
};

std::expected<std::unique_ptr<EstadoDaReproducao>, std::string> iniciar_reproducao(
    Placa& placa, const ConfiguracaoDaPlaca& configuracao, plano::Plano plano, std::filesystem::path pasta,
    std::uint64_t posicao);
// Fades out (unless the device is gone), closes the stream, stops and joins the thread.
void parar_reproducao(EstadoDaReproducao& r);

// Block length and audio ring size (frames per channel) for a rate.
std::uint32_t bloco_da_reproducao(std::uint32_t taxa);
std::uint64_t quadros_do_anel_da_reproducao(std::uint32_t taxa);

// Commands: queued for the playback thread. A command the ended thread can no longer take is
// dropped, answered false and reported with a "[studio]" line on standard error.
bool pular_para(EstadoDaReproducao& r, std::uint64_t posicao);
bool agendar_pulo(EstadoDaReproducao& r, std::uint64_t em, std::uint64_t para);
bool agendar_cruzamento(EstadoDaReproducao& r, std::uint64_t em, std::uint64_t para, std::uint64_t quadros);
bool cancelar_pulo(EstadoDaReproducao& r);
bool repetir_trecho(EstadoDaReproducao& r, std::optional<TrechoRepetido> trecho);
bool parar_em(EstadoDaReproducao& r, std::optional<std::uint64_t> quadro);
bool mandar_fade_da_banda(EstadoDaReproducao& r, std::optional<plano::FadeDaBanda> fade);
bool mandar_roteiro(EstadoDaReproducao& r, std::optional<std::vector<plano::MusicaDoRoteiro>> musicas);
bool trocar_plano_da_reproducao(EstadoDaReproducao& r, plano::Plano plano);

// Probes.
PainelDaReproducao painel_da_reproducao(EstadoDaReproducao& r);
std::uint64_t relogio_da_reproducao(const EstadoDaReproducao& r);
std::uint64_t chamadas_da_reproducao(const EstadoDaReproducao& r);
bool reproducao_acabou(const EstadoDaReproducao& r);
std::uint32_t taxa_da_reproducao(const EstadoDaReproducao& r);
std::uint64_t latencia_da_reproducao(const EstadoDaReproducao& r);

}  // namespace qz::motor
