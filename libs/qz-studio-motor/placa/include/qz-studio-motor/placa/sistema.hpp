#pragma once
// The system audio layer under PlacaDoSistema. It is shaped like the endpoint model the device
// list and the streams are written for: endpoints with a direction, an id and names; an audio
// client per endpoint that answers exclusive-format queries, gives its periods and initialises
// a shared or exclusive stream; the initialised stream waits for the device's buffer events and
// moves packets. Backends: ALSA (alsa.cpp) and the virtual device (placa_virtual.cpp).
//
// Failures carry the result codes the error table is written for (codigo:: below), so that each
// backend maps its own errors onto one set of texts.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz-comum/relogio.hpp"
#include "qz-studio-motor/placa/placa.hpp"

namespace qz::motor {

enum class Sentido : std::uint8_t { captura, saida };

// Device-side sample layouts, little-endian and interleaved by frame.
enum class TipoDeAmostra : std::uint8_t {
  Pcm24Em32 = 0,  // 32-bit container, 24 valid bits at the top
  Pcm24 = 1,      // three bytes
  Pcm32 = 2,
  Pcm16 = 3,
  Float32 = 4,
};
std::uint32_t bytes_por_amostra(TipoDeAmostra t);

namespace codigo {
inline constexpr std::uint32_t acesso_negado = 0x80070005;
inline constexpr std::uint32_t nao_encontrado = 0x80070490;
inline constexpr std::uint32_t aparelho_invalidado = 0x88890004;
inline constexpr std::uint32_t formato_recusado = 0x88890008;
inline constexpr std::uint32_t aparelho_em_uso = 0x8889000A;
inline constexpr std::uint32_t exclusivo_proibido = 0x8889000E;
inline constexpr std::uint32_t servico_parado = 0x88890010;
inline constexpr std::uint32_t buffer_recusado = 0x88890016;
inline constexpr std::uint32_t buffer_desalinhado = 0x88890019;
inline constexpr std::uint32_t recursos_invalidados = 0x88890026;
inline constexpr std::uint32_t falha_inesperada = 0x8000FFFF;
}  // namespace codigo

// A failure of the system layer.
struct FalhaDoSistema {
  enum class Tipo : std::uint8_t {
    codigo,       // a result code (0 for a call that succeeded but gave nothing)
    sem_formato,  // the exclusive support query accepted no form
    descricao,    // the layer's own description, no code
  };
  Tipo tipo = Tipo::codigo;
  std::uint32_t valor = 0;
  std::string texto;

  static FalhaDoSistema de_codigo(std::uint32_t c) { return {Tipo::codigo, c, {}}; }
  static FalhaDoSistema nenhum_formato() { return {Tipo::sem_formato, 0, {}}; }
  static FalhaDoSistema descrita(std::string t) { return {Tipo::descricao, 0, std::move(t)}; }
  bool operator==(const FalhaDoSistema&) const = default;
};

template <class T>
using ResultadoDoSistema = std::expected<T, FalhaDoSistema>;
using FalhaDoSistemaInesperada = std::unexpected<FalhaDoSistema>;
inline FalhaDoSistemaInesperada falha_do_sistema(FalhaDoSistema f) { return FalhaDoSistemaInesperada(std::move(f)); }

// The error a result code means to the user.
ErroDaPlaca mensagem_do_hresult(std::uint32_t codigo);
// Any failure of the layer as the user's error.
ErroDaPlaca erro_do_audio_do_sistema(const FalhaDoSistema& falha);
// Codes for which a failure means the device is gone.
bool codigo_de_aparelho_perdido(std::uint32_t codigo);

// The stream format the set-up builds (the extensible wave format: channels, rate, layout and
// channel mask), or its plain two-channel form.
struct FormatoDeOnda {
  std::uint16_t canais = 0;
  std::uint32_t taxa = 0;
  TipoDeAmostra amostra = TipoDeAmostra::Float32;
  std::uint32_t mascara = 0;
  bool simples = false;  // the plain form: no mask, no valid-bits field
  std::uint16_t bits_do_recipiente() const;
  std::uint16_t bits_validos() const;
  bool operator==(const FormatoDeOnda&) const = default;
};

// A device's format as the system keeps it (device format, mix format): channels and rate.
struct FormatoDoAparelho {
  std::uint16_t canais = 0;
  std::uint32_t taxa = 0;
  bool operator==(const FormatoDoAparelho&) const = default;
};

// Device periods in 100-ns units.
struct PeriodosDoAparelho {
  std::int64_t padrao = 0;
  std::int64_t minimo = 0;
};

enum class ModoDaPlaca : std::uint8_t { compartilhado, exclusivo };

struct PedidoDeInicio {
  ModoDaPlaca modo = ModoDaPlaca::compartilhado;
  Sentido sentido = Sentido::captura;  // the stream's direction
  FormatoDeOnda formato;
  std::int64_t duracao = 0;       // buffer duration, 100 ns
  std::int64_t periodicidade = 0;  // 0 in shared mode
  bool loopback = false;           // capture of a render endpoint (shared mode)
};

// One capture packet as the device hands it over.
struct PacoteDoAparelho {
  std::uint32_t quadros = 0;     // 0: nothing pending
  bool nao_coube = false;        // larger than the destination: released unread
  bool silencioso = false;       // to be read as zeros
  bool descontinuidade = false;
  bool erro_de_tempo = false;
  std::uint64_t tempo_ns = 0;  // system time of the first frame
  std::optional<AvisoDaPlaca> aviso;  // a notification the device raises by itself (virtual device)
};

// An initialised client: its buffer event, and the capture or render service.
class CorrenteDoSistema {
 public:
  enum class Espera : std::uint8_t { pronto, esgotada };
  virtual ~CorrenteDoSistema() = default;
  virtual std::uint32_t frames_do_buffer() = 0;
  virtual ResultadoDoSistema<std::uint32_t> preenchimento() = 0;  // render frames still queued
  virtual ResultadoDoSistema<std::int64_t> latencia() = 0;        // 100 ns
  virtual ResultadoDoSistema<void> comecar() = 0;
  virtual void parar() = 0;
  // Waits for the next buffer event until `prazo` on qz::relogio(), or until acordar().
  virtual Espera esperar(Relogio::Instante prazo) = 0;
  // Safe from any thread while the stream exists: ends a wait early.
  virtual void acordar() = 0;
  // Render: queues `quadros` frames of device-layout bytes.
  virtual ResultadoDoSistema<void> escrever(const std::uint8_t* bytes, std::uint32_t quadros) = 0;
  // Capture: the next packet, copied into `destino` when it fits.
  virtual ResultadoDoSistema<PacoteDoAparelho> ler(std::span<std::uint8_t> destino) = 0;
};

class ClienteDoSistema {
 public:
  virtual ~ClienteDoSistema() = default;
  virtual ResultadoDoSistema<FormatoDoAparelho> formato_da_mistura() = 0;
  // Whether a shared stream runs at that rate without resampling: the mix format's rate only,
  // unless the system mixes at more than one (a sound server, a configured PCM).
  virtual bool mistura_aceita(std::uint32_t taxa);
  virtual bool aceita_exclusivo(const FormatoDeOnda& formato) = 0;
  virtual ResultadoDoSistema<PeriodosDoAparelho> periodos() = 0;
  // Initialises the client once. After a failure with codigo::buffer_desalinhado,
  // tamanho_alinhado() gives the frame count the device would take.
  virtual ResultadoDoSistema<std::unique_ptr<CorrenteDoSistema>> inicializar(const PedidoDeInicio& pedido) = 0;
  virtual ResultadoDoSistema<std::uint32_t> tamanho_alinhado() = 0;
};

class PontoDoSistema {
 public:
  virtual ~PontoDoSistema() = default;
  virtual ResultadoDoSistema<std::string> id() = 0;
  virtual Sentido sentido() = 0;
  virtual std::optional<std::string> nome() = 0;
  virtual std::optional<std::string> nome_da_interface() = 0;  // the audio interface it belongs to
  virtual std::optional<FormatoDoAparelho> formato_do_aparelho() = 0;
  virtual ResultadoDoSistema<std::unique_ptr<ClienteDoSistema>> ativar() = 0;
};

class ColecaoDePontos {
 public:
  virtual ~ColecaoDePontos() = default;
  virtual std::uint32_t quantos() = 0;
  virtual ResultadoDoSistema<std::unique_ptr<PontoDoSistema>> item(std::uint32_t i) = 0;
};

class EnumeradorDoSistema {
 public:
  virtual ~EnumeradorDoSistema() = default;
  virtual ResultadoDoSistema<std::unique_ptr<ColecaoDePontos>> pontos_ativos(Sentido sentido) = 0;
  virtual ResultadoDoSistema<std::unique_ptr<PontoDoSistema>> ponto_padrao(Sentido sentido) = 0;
  // The endpoint with that id. Where one id names a device in both directions (ALSA's PCM
  // names), the endpoint of the stream's direction `sentido` when there is one.
  virtual ResultadoDoSistema<std::unique_ptr<PontoDoSistema>> ponto(std::string_view id, Sentido sentido) = 0;
};

class BackendDeAudio {
 public:
  virtual ~BackendDeAudio() = default;
  virtual ResultadoDoSistema<std::unique_ptr<EnumeradorDoSistema>> criar_enumerador() = 0;
  // Whether device threads ask for real-time scheduling (not for simulated devices).
  virtual bool prioridade_de_audio() { return true; }
};

// ---- the device list ----

inline constexpr std::uint32_t TAXAS_CANDIDATAS[] = {44100, 48000, 88200, 96000};
inline constexpr std::uint32_t BUFFER_MAXIMO = 4096;
inline constexpr const char* NOME_PADRAO_DO_APARELHO = "Aparelho de áudio";

// One render endpoint of the list: its interface name and its channel count.
struct SaidaListada {
  std::string nome_da_interface;
  std::uint16_t canais = 0;
};
std::vector<SaidaListada> listar_aparelhos(ColecaoDePontos& colecao);
std::vector<std::uint32_t> coletar_formatos_aceitos(std::span<const std::uint32_t> candidatas, std::uint16_t canais,
                                                    ClienteDoSistema& cliente);
bool nome_indica_a_mesa(std::string_view nome);
bool aparelho_e_a_mesa(PontoDoSistema& ponto);
// Total (the larger of the device-format and mix-format counts) and mix channel counts.
std::pair<std::uint16_t, std::uint16_t> canais_do_aparelho(PontoDoSistema& ponto);
ResultadoDoSistema<std::vector<AparelhoDeAudio>> montar_lista_de_aparelhos(BackendDeAudio& backend);

// ---- client set-up ----

struct ClienteDaPlaca {
  std::unique_ptr<ClienteDoSistema> cliente;
  std::unique_ptr<CorrenteDoSistema> corrente;
  std::uint32_t frames_do_buffer = 0;
  std::uint16_t canais = 0;
  TipoDeAmostra amostra = TipoDeAmostra::Float32;
  bool exclusivo = false;
};

struct CandidatoDeFormato {
  TipoDeAmostra amostra;
  bool mascara_zero;
  bool operator==(const CandidatoDeFormato&) const = default;
};
std::vector<CandidatoDeFormato> candidatos_de_formato(std::uint16_t canais);
// The full channel mask: 2^canais - 1 below 19 channels, else 0.
std::uint32_t mascara_cheia(std::uint16_t canais);
FormatoDeOnda formato_do_candidato(std::uint16_t canais, std::uint32_t taxa, CandidatoDeFormato c);
// The exclusive support query: the form the device accepts (as built, plain, or with another mask).
std::optional<FormatoDeOnda> consultar_exclusivo(ClienteDoSistema& cliente, const FormatoDeOnda& formato);
std::optional<CandidatoDeFormato> montar_formato_da_placa(std::uint16_t canais, std::uint32_t taxa,
                                                          ClienteDoSistema& cliente);
// The exclusive period asked for: the buffer in 100-ns units, rounded (the device default without one).
std::int64_t periodo_pedido(std::optional<std::uint32_t> buffer, std::uint32_t taxa, std::int64_t padrao);

std::expected<std::unique_ptr<PontoDoSistema>, ErroDaPlaca> abrir_aparelho(EnumeradorDoSistema& enumerador,
                                                                           const std::optional<std::string>& id,
                                                                           Sentido sentido);
std::expected<ClienteDaPlaca, ErroDaPlaca> abrir_cliente(PontoDoSistema& ponto, Sentido sentido, std::uint16_t canais,
                                                         std::uint32_t taxa, std::optional<std::uint32_t> buffer);

// ---- sample conversion ----

// f32 to the device layout: min(n, capacity / bytes per sample) samples; gives the bytes written.
std::size_t converter_para_o_aparelho(const float* amostras, std::size_t n, TipoDeAmostra tipo, std::uint8_t* bytes,
                                      std::size_t capacidade);
// Device layout to f32: min(capacity, bytes / bytes per sample) samples; gives that count.
std::size_t converter_do_aparelho(const std::uint8_t* bytes, std::size_t n, TipoDeAmostra tipo, float* amostras,
                                  std::size_t capacidade);

// ---- the card ----

struct LimitesDaPlaca {
  Relogio::Duracao espera_da_abertura = std::chrono::seconds(1);  // the start handshake
  Relogio::Duracao espera_do_aparelho = std::chrono::milliseconds(1000);  // per buffer event
  Relogio::Duracao espera_da_lista = std::chrono::seconds(10);
};

// The sound card over a backend. Stateless apart from the backend; any thread may call it.
class PlacaDoSistema final : public Placa {
 public:
  explicit PlacaDoSistema(std::shared_ptr<BackendDeAudio> backend, LimitesDaPlaca limites = {});
  std::expected<std::vector<AparelhoDeAudio>, ErroDaPlaca> listar_placas() override;
  std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> abrir_entrada(const ConfiguracaoDaPlaca& configuracao,
                                                                   RetornoDeCaptura captura,
                                                                   RetornoDeAviso aviso) override;
  std::expected<std::unique_ptr<Fluxo>, ErroDaPlaca> abrir_saida(const ConfiguracaoDaPlaca& configuracao,
                                                                 RetornoDeSaida saida, RetornoDeAviso aviso) override;

 private:
  std::shared_ptr<BackendDeAudio> backend_;
  LimitesDaPlaca limites_;
};

inline constexpr const char* TEXTO_LISTA_TRAVOU = "o áudio do sistema travou ao listar";
inline constexpr const char* TEXTO_SEM_THREAD = "não deu para começar a thread de áudio";
inline constexpr const char* TEXTO_PAROU_AO_ABRIR = "o áudio do sistema parou ao abrir";
inline constexpr const char* TEXTO_SAIDA_EM_ENTRADA = "Cant render to a capture device";
inline constexpr const char* TEXTO_LOOPBACK_EXCLUSIVO = "Cant use Loopback with exclusive mode";

}  // namespace qz::motor
