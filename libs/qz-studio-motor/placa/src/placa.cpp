// Errors and their texts, the sample layouts and their conversions.
#include "qz-studio-motor/placa/placa.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "qz-comum/bytes.hpp"
#include "qz-studio-motor/placa/sistema.hpp"

namespace qz::motor {

// Translates system failures into errors with user-facing texts, and converts samples between
// floats and the device's little-endian bytes. A failure passes through erro_do_audio_do_sistema,
// and mensagem_do_hresult when it carries a code, to become an ErroDaPlaca that
// mostrar_erro_da_placa puts into words. The stream loops ask codigo_de_aparelho_perdido whether a
// code ends the stream. Both converters and the container width take their sizes from
// bytes_por_amostra, so a new sample type must be added there as well as in each conversion
// switch.
std::string mostrar_erro_da_placa(const ErroDaPlaca& erro) {
  switch (erro.tipo) {
    case ErroDaPlaca::Tipo::NaoEncontrado: return "aparelho de áudio não encontrado";
    case ErroDaPlaca::Tipo::ConfiguracaoRecusada: return "o aparelho recusou a configuração: " + erro.detalhe;
    case ErroDaPlaca::Tipo::SemPermissao: return "sem permissão para usar a entrada de áudio";
    case ErroDaPlaca::Tipo::EmUso: return "o aparelho está em uso por outro programa";
    case ErroDaPlaca::Tipo::Outro: break;
  }
  return erro.detalhe;
}

// Counts container bytes, not significant bits: Pcm24 is packed into 3, while Pcm24Em32 carries
// its 24 bits in 4.
std::uint32_t bytes_por_amostra(TipoDeAmostra t) {
  switch (t) {
    case TipoDeAmostra::Pcm24: return 3;
    case TipoDeAmostra::Pcm16: return 2;
    case TipoDeAmostra::Pcm24Em32:
    case TipoDeAmostra::Pcm32:
    case TipoDeAmostra::Float32: break;
  }
  return 4;
}

std::uint16_t FormatoDeOnda::bits_do_recipiente() const { return static_cast<std::uint16_t>(bytes_por_amostra(amostra) * 8); }

std::uint16_t FormatoDeOnda::bits_validos() const {
  return amostra == TipoDeAmostra::Pcm24Em32 ? 24 : bits_do_recipiente();
}

ErroDaPlaca mensagem_do_hresult(std::uint32_t c) {
  // Adds the closing parenthesis that the caller's text leaves open: code 0x1F ends the message
  // with "(código 0x0000001F)".
  const auto com_codigo = [c](const char* texto) { return fmt::format("{}0x{:08X})", texto, c); };
  switch (c) {
    case codigo::acesso_negado: return ErroDaPlaca::sem_permissao();
    case codigo::nao_encontrado:
    case codigo::aparelho_invalidado:
    case codigo::recursos_invalidados: return ErroDaPlaca::nao_encontrado();
    case codigo::formato_recusado:
      return ErroDaPlaca::configuracao_recusada(com_codigo("a placa não aceitou o formato (código "));
    case codigo::aparelho_em_uso: return ErroDaPlaca::em_uso();
    case codigo::exclusivo_proibido:
      return ErroDaPlaca::configuracao_recusada(
          "O sistema não deixa o DO Revera usar a mesa sozinho. Nas configurações de som, tire a mesa do "
          "servidor de som (PipeWire ou PulseAudio) para liberar o uso exclusivo.");
    case codigo::servico_parado: return ErroDaPlaca::outro("o serviço de áudio do sistema está parado");
    case codigo::buffer_recusado:
    case codigo::buffer_desalinhado:
      return ErroDaPlaca::configuracao_recusada(com_codigo("a placa não aceitou esse buffer (código "));
    default: break;
  }
  return ErroDaPlaca::outro(fmt::format("erro do sistema 0x{:08X}", c));
}

ErroDaPlaca erro_do_audio_do_sistema(const FalhaDoSistema& f) {
  switch (f.tipo) {
    case FalhaDoSistema::Tipo::codigo: return mensagem_do_hresult(f.valor);
    case FalhaDoSistema::Tipo::sem_formato:
      return ErroDaPlaca::configuracao_recusada("a placa não aceitou nenhum formato com esses canais");
    case FalhaDoSistema::Tipo::descricao: break;
  }
  return ErroDaPlaca::outro(f.texto);
}

// For these codes the loops report Sumiu and end. After another failed read or write they report
// Falha and carry on.
bool codigo_de_aparelho_perdido(std::uint32_t c) {
  return c == codigo::aparelho_invalidado || c == codigo::servico_parado || c == codigo::recursos_invalidados ||
         c == codigo::nao_encontrado;
}

namespace {

// Rounding to the nearest integer with halves away from zero, of a value already clamped.
std::int64_t arredondar(double v) { return static_cast<std::int64_t>(std::round(v)); }

void escrever_i32(std::uint8_t* p, std::int32_t v) { escrever_u32_le(p, static_cast<std::uint32_t>(v)); }
std::int32_t ler_i32(const std::uint8_t* p) { return static_cast<std::int32_t>(ler_u32_le(p)); }

// Powers of two, so multiplying by them only changes the exponent and adds no rounding.
constexpr float DOIS_A_MENOS_31 = 1.0f / 2147483648.0f;
constexpr float DOIS_A_MENOS_15 = 1.0f / 32768.0f;

}  // namespace

// Converts the whole samples that fit and returns the bytes written: 10 samples of Pcm24 into 16
// bytes give 5 samples and 15 bytes.
std::size_t converter_para_o_aparelho(const float* a, std::size_t n, TipoDeAmostra tipo, std::uint8_t* bytes,
                                      std::size_t capacidade) {
  const std::size_t b = bytes_por_amostra(tipo);
  const std::size_t k = std::min(n, capacidade / b);
  for (std::size_t i = 0; i < k; ++i) {
    float x = a[i];
    // NaN and infinities become silence, because std::clamp would let a NaN through to the integer
    // casts. The range of -1 to 1 also keeps those casts from overflowing.
    x = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
    std::uint8_t* p = bytes + i * b;
    switch (tipo) {
      case TipoDeAmostra::Pcm24Em32:
        // The 24 bits go into the upper three bytes: 1.0 becomes 8388607 * 256, or 0x7FFFFF00.
        escrever_i32(p, static_cast<std::int32_t>(arredondar(double{x} * 8388607.0) * 256));
        break;
      case TipoDeAmostra::Pcm24: escrever_i24_le(p, static_cast<std::int32_t>(arredondar(double{x} * 8388607.0))); break;
      case TipoDeAmostra::Pcm32:
        // The product is made in double because a float cannot hold 2147483647 exactly.
        escrever_i32(p, static_cast<std::int32_t>(arredondar(double{x} * 2147483647.0)));
        break;
      case TipoDeAmostra::Pcm16: {
        const auto v = static_cast<std::int16_t>(std::clamp<std::int64_t>(arredondar(double{x} * 32767.0), -32768, 32767));
        escrever_u16_le(p, static_cast<std::uint16_t>(v));
        break;
      }
      case TipoDeAmostra::Float32: escrever_i32(p, std::bit_cast<std::int32_t>(x)); break;
    }
  }
  return k * b;
}

// Returns samples, not bytes, and ignores a trailing partial sample.
std::size_t converter_do_aparelho(const std::uint8_t* bytes, std::size_t n, TipoDeAmostra tipo, float* a,
                                  std::size_t capacidade) {
  const std::size_t b = bytes_por_amostra(tipo);
  const std::size_t k = std::min(capacidade, n / b);
  for (std::size_t i = 0; i < k; ++i) {
    const std::uint8_t* p = bytes + i * b;
    switch (tipo) {
      // Multiplying by 256 lifts the value to 32-bit full scale, so one factor serves all the
      // wider integer types: -8388608 gives exactly -1.0, and 8388607 falls just short of 1.0.
      case TipoDeAmostra::Pcm24: a[i] = static_cast<float>(ler_i24_le(p) * 256) * DOIS_A_MENOS_31; break;
      case TipoDeAmostra::Pcm16: {
        // The cast to a signed type restores the sign: 0x8000 reads as -32768 and gives -1.0.
        const auto v = static_cast<std::int16_t>(ler_u16_le(p));
        a[i] = static_cast<float>(v) * DOIS_A_MENOS_15;
        break;
      }
      case TipoDeAmostra::Float32: a[i] = std::bit_cast<float>(ler_i32(p)); break;
      case TipoDeAmostra::Pcm24Em32:
      case TipoDeAmostra::Pcm32: a[i] = static_cast<float>(ler_i32(p)) * DOIS_A_MENOS_31; break;
    }
  }
  return k;
}

}  // namespace qz::motor
