#pragma once
// The recorder: what the capture callback, the ring drain "qz-studio-anel", the disk writer
// "qz-studio-escrever" and the recording session share, and the ring drain itself.
//
// The road of one take: the capture callback (tempo_real/captura.hpp) pushes frames and gap
// events; the ring drain turns them into 24-bit blocks per track and silence at the exact
// frames of the gaps and hands them to the disk writer (escritor.hpp), which appends them,
// makes a checkpoint every period and writes the final headers and journal.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qz-comum/relogio.hpp"
#include "qz-comum/trava.hpp"
#include "qz-studio-motor/disco/diario.hpp"
#include "qz-studio-motor/disco/thread_com_resultado.hpp"
#include "qz-studio-motor/tempo_real/captura.hpp"

namespace qz::motor {

// Block bytes that may wait for the disk writer before the drain pauses.
inline constexpr std::uint64_t LIMITE_DE_PENDENTES = 256ull << 20;
inline constexpr std::uint64_t QUADROS_POR_BLOCO = 4096;

// The recorder's shared state.
struct EstadoDoGravador {
  std::atomic<bool> erro_no_disco{false};
  std::atomic<bool> aviso_de_disco_cheio{false};  // the writer found the disk or the quota full
  std::atomic<bool> diario_falhou{false};
  std::atomic<std::uint64_t> quadros_escritos{0};     // first track, after each message
  std::atomic<std::uint64_t> quadros_drenados{0};     // taken out of the capture ring
  std::atomic<std::uint64_t> bytes_pendentes{0};      // sent to the writer, not yet written
  std::atomic<std::uint64_t> quadros_confirmados{0};  // covered by the last synced headers
  std::atomic<std::uint64_t> bytes_livres{~0ull};     // all ones: unknown
  // Measurements for the panel and the benchmarks; they steer nothing.
  std::atomic<std::uint64_t> checkpoints{0};
  std::atomic<std::uint64_t> checkpoint_mais_longo_ns{0};
  std::atomic<std::uint64_t> pico_de_bytes_pendentes{0};

  std::mutex trava_do_erro;
  std::optional<std::string> erro;
};

// Stores the text only when none is stored yet, and raises erro_no_disco.
void guardar_primeiro_erro(EstadoDoGravador& estado, std::string texto);
std::optional<std::string> ler_erro_guardado(EstadoDoGravador& estado);
// Puts the free space of the take folder's file system in bytes_livres (all ones when the
// system cannot tell), for the panel's "disk almost full".
void medir_espaco_livre(EstadoDoGravador& estado, SistemaDeArquivos& sistema, const fs::path& pasta);

struct ControleDaParada {
  TravaEnvenenavel<std::optional<MotivoDaParada>> motivo;
  std::atomic<bool> parar{false};
};

// Memory for block bytes: aligned to a cache line, so that the drain can stream whole lines
// into it, and left as it is when a buffer grows, as the drain writes every byte.
template <class T>
struct AlocadorDoBloco {
  using value_type = T;
  static constexpr std::align_val_t ALINHAMENTO{64};
  AlocadorDoBloco() = default;
  template <class U>
  AlocadorDoBloco(const AlocadorDoBloco<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), ALINHAMENTO)); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, ALINHAMENTO); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  friend bool operator==(const AlocadorDoBloco&, const AlocadorDoBloco&) noexcept { return true; }
};
using BytesDoBloco = std::vector<std::uint8_t, AlocadorDoBloco<std::uint8_t>>;

// All tracks for n frames, track after track: frame j of track i at i x 3n + 3j.
struct BlocoAoEscritor {
  BytesDoBloco bytes;
  std::uint64_t quadros = 0;
};
struct LacunaAoEscritor {  // n frames of silence on every track
  std::uint64_t quadros = 0;
};
struct FimAoEscritor {  // none means parou
  std::optional<MotivoDaParada> motivo;
};

struct MensagemAoEscritor {
  using Bloco = BlocoAoEscritor;
  using Lacuna = LacunaAoEscritor;
  using Fim = FimAoEscritor;
  std::variant<Bloco, Lacuna, Fim> conteudo;
};

// The unbounded channel from the drain to the writer.
namespace detalhe_do_canal {
struct Nucleo {
  std::mutex m;
  std::condition_variable cv;
  std::deque<MensagemAoEscritor> fila;
  bool remetente_vivo = true;
  bool receptor_vivo = true;
  // Block buffers the writer is done with, for the drain to fill again.
  std::vector<BytesDoBloco> devolvidos;
};
}  // namespace detalhe_do_canal

// Buffers kept for reuse at most; more are freed.
inline constexpr std::size_t BUFFERS_DEVOLVIDOS = 4;

class RemetenteAoEscritor {
 public:
  explicit RemetenteAoEscritor(std::shared_ptr<detalhe_do_canal::Nucleo> n) : n_(std::move(n)) {}
  RemetenteAoEscritor(RemetenteAoEscritor&&) noexcept = default;
  RemetenteAoEscritor& operator=(RemetenteAoEscritor&&) noexcept = default;
  ~RemetenteAoEscritor();
  // False when the receiving side is gone.
  bool enviar(MensagemAoEscritor m);
  // A buffer the writer gave back (its size is the last block's), or an empty one.
  BytesDoBloco pegar_buffer();

 private:
  std::shared_ptr<detalhe_do_canal::Nucleo> n_;
};

class ReceptorDoEscritor {
 public:
  enum class Estado { mensagem, tempo_esgotado, fechado };
  explicit ReceptorDoEscritor(std::shared_ptr<detalhe_do_canal::Nucleo> n) : n_(std::move(n)) {}
  ReceptorDoEscritor(ReceptorDoEscritor&&) noexcept = default;
  ReceptorDoEscritor& operator=(ReceptorDoEscritor&&) noexcept = default;
  ~ReceptorDoEscritor();
  // Waits on qz::relogio() until a message comes, the deadline passes or every sender is gone
  // (queued messages still come first).
  Estado receber_ate(Relogio::Instante prazo, MensagemAoEscritor& destino);
  // Hands a written block's buffer back for reuse (or frees it when enough are waiting).
  void devolver(BytesDoBloco buffer);

 private:
  std::shared_ptr<detalhe_do_canal::Nucleo> n_;
};

std::pair<RemetenteAoEscritor, ReceptorDoEscritor> criar_canal_do_escritor();

// What the disk writer's thread gives.
struct ResultadoDoEscritor {
  MotivoDaParada motivo;
  std::uint64_t quadros_escritos = 0;  // first track, 0 without tracks
  std::uint64_t quadros_confirmados = 0;
};

// What the ring-drain thread gives.
struct ResultadoDoGravador {
  std::vector<fs::path> caminhos;
  ResultadoDoEscritor escritor;
  std::uint64_t quadros_perdidos = 0;
  std::uint64_t quadros_de_lacuna = 0;
  std::uint64_t sobrecargas = 0;
};

// The ring drain's own state (built by iniciar_escritor).
struct EstadoDoAnel {
  ConsumidorDoAnel<float> anel_de_audio;
  ConsumidorDoAnel<EventoDeLacuna> anel_de_lacunas;
  std::optional<EventoDeLacuna> lacuna_pendente;
  std::uint64_t canais = 1;
  std::vector<std::uint16_t> canais_das_faixas;
  std::uint32_t taxa = 0;
  std::uint64_t limite_de_pendentes = LIMITE_DE_PENDENTES;
  std::uint64_t quadros_consumidos = 0;
  std::uint64_t quadros_enviados = 0;
  std::vector<std::int32_t> rascunho;  // a tile of converted frames while a block is built
  std::vector<std::uint32_t> faixas_por_canal;  // the tracks in the order of their channels
  // Declared after the writer's thread so that it goes first when the state is dropped: the
  // channel closes, the writer ends, and only then is its thread joined.
  std::optional<ThreadComResultado<ResultadoDoEscritor>> escritor;
  std::optional<RemetenteAoEscritor> remetente;
  std::vector<fs::path> caminhos;
  std::shared_ptr<ContadoresDaCaptura> contadores;
  std::shared_ptr<EstadoDoGravador> estado;
  std::shared_ptr<ControleDaParada> controle;
};

// Texts of the drain's own errors.
inline constexpr const char* TEXTO_ESCRITOR_JA_FECHOU = "o escritor do disco já fechou";
inline constexpr const char* TEXTO_ESCRITOR_PAROU = "o escritor do disco parou";
inline constexpr const char* TEXTO_ESCRITOR_PAROU_COM_ERRO = "o escritor do disco parou com erro";
inline constexpr const char* TEXTO_ANEL_INCOERENTE = "anel com menos amostras que o informado";
inline constexpr const char* TEXTO_ERRO_NO_DISCO = "erro no disco";

// Sends a message to the writer. A block's bytes count as pending before the send, sent or not.
ResultadoDeES<void> enviar_ao_escritor(EstadoDoAnel& anel, MensagemAoEscritor mensagem);
// Sends silence for every gap event the drain has reached.
ResultadoDeES<void> aplicar_lacunas(EstadoDoAnel& anel);

// The body of "qz-studio-anel" (after raising its priority): drains until a stop request or a
// disk error, has the writer finish, and gives the outcome.
ResultadoDoGravador drenar_anel_de_gravacao(EstadoDoAnel anel);
// Starts "qz-studio-anel" on the drain, at above-normal priority.
ResultadoDeES<ThreadComResultado<ResultadoDoGravador>> iniciar_drenagem(EstadoDoAnel anel);

}  // namespace qz::motor
