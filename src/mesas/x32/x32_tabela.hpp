#pragma once
// The X32 parameter table: 153 template rows, each an OSC address template, a neutral path
// template and a value kind, expanded once over 16 numbered placeholders into the concrete
// address pairs that both directions look up. Also the value codecs the hand-written
// mappings share: the console's fader law, the continuous scales and the compressor ratios.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "mesas/caminho.hpp"
#include "mesas/evento.hpp"
#include "mesas/osc.hpp"

namespace qz::mesas {

enum class CurvaX32 : std::uint8_t { linear, logaritmica };

// `minimo` is the value at position 0 and `maximo` at position 1 (it may be the smaller one).
struct EscalaX32 {
  CurvaX32 curva;
  std::uint32_t passos;
  double minimo;
  double maximo;
};

constexpr EscalaX32 lin(std::uint32_t passos, double minimo, double maximo) {
  return {CurvaX32::linear, passos, minimo, maximo};
}
constexpr EscalaX32 log_(std::uint32_t passos, double minimo, double maximo) {
  return {CurvaX32::logaritmica, passos, minimo, maximo};
}

struct TipoDeValorX32 {
  struct Liga {};
  struct Escala {
    EscalaX32 escala;
  };
  struct Lista {
    std::span<const std::string_view> nomes;
  };
  struct Inteiro {
    std::uint32_t maximo;
  };
  struct Nivel {
    std::uint32_t passos;
  };
  struct Pan {};
  struct Texto {
    std::size_t maximo;
  };
  struct FonteDeChave {
    std::uint32_t maximo;
  };
  struct TipoDeEq {};
  struct Razao {};
  struct Mudo {};
  struct ParametroDeEfeito {};
  struct Chave {};
  struct NivelDoSistema {
    std::uint32_t passos;
  };
  std::variant<Liga, Escala, Lista, Inteiro, Nivel, Pan, Texto, FonteDeChave, TipoDeEq, Razao, Mudo,
               ParametroDeEfeito, Chave, NivelDoSistema>
      v;
};

struct LinhaDoModeloX32 {
  TipoDeValorX32 tipo_de_valor;
  std::string_view modelo_osc;
  std::string_view modelo_neutro;
};

struct MarcadorX32 {
  std::string_view rotulo;
  unsigned largura;
  std::uint32_t primeiro;
  std::uint32_t ultimo;
  std::uint32_t passo;
  std::uint32_t deslocamento;
};

// One channel gate or compressor parameter (input channels only).
struct LinhaDeDinamicaX32 {
  std::string_view grupo_osc;
  std::string_view parametro_osc;
  std::string_view grupo_neutro;
  std::string_view parametro_neutro;
  EscalaX32 medida;
};

extern const std::array<MarcadorX32, 16> MARCADORES_X32;
extern const std::array<LinhaDoModeloX32, 153> MODELOS_X32;
extern const std::array<LinhaDeDinamicaX32, 10> DINAMICA_X32;
extern const std::array<std::string_view, 14> TIPOS_DE_EQ_X32;
extern const std::array<double, 12> RAZOES_X32;
extern const std::array<std::string_view, 61> NOMES_DE_EFEITO_X32;

// Digits only, no sign, fitting in 32 bits (leading zeros allowed: 05 is 5).
std::optional<std::uint32_t> ler_indice(std::string_view texto);
// A signed 32-bit decimal with an optional leading sign; empty and sign-only texts refused.
std::optional<std::int32_t> ler_decimal_com_sinal(std::string_view texto);

struct TransparenteX32 {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct EntradaDaTabelaX32 {
  std::string outro;  // the OSC address of a neutral path, or the path of an address
  const TipoDeValorX32* tipo;
};

struct TabelaX32 {
  using Mapa = std::unordered_map<std::string, EntradaDaTabelaX32, TransparenteX32, std::equal_to<>>;
  std::vector<std::string> enderecos;  // row order, expansion order within a row
  Mapa por_neutro;
  Mapa por_osc;
};

// Built on the first call, once per process, and read without locking afterwards.
const TabelaX32& tabela_x32();
TabelaX32 montar_tabela_x32();
// (OSC address, neutral path) pairs of one row, outer placeholder first.
std::vector<std::pair<std::string, std::string>> expandir_modelo(const LinhaDoModeloX32& linha);

// One OSC message with a single argument, in the X32 address form.
struct EscritaOsc {
  std::string endereco;
  ArgOsc arg;
  bool operator==(const EscritaOsc&) const = default;
};

std::optional<EscritaOsc> escrita_pela_tabela_x32(std::string_view caminho, const ValorDaMesa& valor);
std::optional<MudancaNeutra> leitura_pela_tabela_x32(const MensagemOsc& mensagem);

// The value of a kind, both ways (the hand-written mappings encode some kinds the same way).
std::optional<ArgOsc> codificar_valor_x32(const TipoDeValorX32& tipo, const ValorDaMesa& valor);
std::optional<ValorDeMudanca> decodificar_valor_x32(const TipoDeValorX32& tipo, const ArgOsc& arg);

float codificar_escala(const EscalaX32& e, double valor);
double decodificar_escala(const EscalaX32& e, float x);
// dB to the fader position 0..1.
double lei_do_fader_x32(double db);
// A fader position to dB (minus infinity at 0), without rounding.
double db_do_fader_x32(double posicao);
// The float a `Nivel` kind of that many steps sends for a level in dB (not NaN).
float nivel_x32(double db, std::uint32_t passos);
std::optional<std::uint32_t> indice_da_razao_x32(const ValorDaMesa& valor);

}  // namespace qz::mesas
