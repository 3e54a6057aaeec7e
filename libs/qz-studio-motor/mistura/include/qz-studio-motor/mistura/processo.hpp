#pragma once
// Processing chains: the effects a mix plan asks for, run block by block with their states kept
// from one block to the next. A track runs polarity, gate, filter sections and compressor, then
// its own stage list as a mono chain; every bus and the master run their stage list as a stereo
// chain. When the list of stage kinds changes, a chain rebuilds: stages matched by kind in order
// keep their state, new ones fade in over 10 ms, and stages that went away keep running at their
// old place while they fade out over 10 ms. A change of parameters alone never rebuilds.
//
// Also here: the analyser, one measuring point in one chain (peaks, gain reduction, band gains,
// spectra and third-octave levels), and the handle of the plug-in host client the chains and
// the latency planner use.
//
// A chain is used by one thread at a time and takes no lock. States it drops go to a `Lixeira`
// that the owner empties off the audio thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qz-dsp/biquad.hpp"
#include "qz-dsp/delay.hpp"
#include "qz-dsp/dinamica.hpp"
#include "qz-dsp/eq.hpp"
#include "qz-dsp/espaco.hpp"
#include "qz-dsp/espectro.hpp"
#include "qz-dsp/reverb.hpp"
#include "qz-dsp/tercos.hpp"
#include "qz-studio-motor/etapas/etapa.hpp"
#include "qz-studio-motor/mistura/compensacao.hpp"
#include "qz-studio-motor/plano/plano.hpp"

namespace qz::motor {

// The process-wide handle of the running plug-in host client (none when no host runs). The
// client's interface, ClienteDePlugins, is in qz-studio-motor/etapas/etapa.hpp, which every
// stage kind's row uses.
std::shared_ptr<ClienteDePlugins> cliente_de_plugins_atual();
void instalar_cliente_de_plugins(std::shared_ptr<ClienteDePlugins> cliente);

// The side-chain lookup: a source name to the current block of that track or bus, when ready.
using AcharChave = FuncaoRef<std::optional<std::span<const float>>(std::string_view)>;

// ---- effect states and parameters, per stage kind ----
// Each kind's state, parameters and row (EfeitoDaEtapa) are in its header in
// qz-studio-motor/etapas, listed in lista.def there; the chains run every kind through its row.
struct EfeitoPassagem {};  // the time-based kinds in a mono chain

namespace detalhe {
template <class Variante, class... T>
struct SemRepetir {
  using Tipo = Variante;
};
template <class... A, class T, class... Resto>
struct SemRepetir<std::variant<A...>, T, Resto...> {
  using Tipo = typename SemRepetir<
      std::conditional_t<(std::is_same_v<A, T> || ...), std::variant<A...>, std::variant<A..., T>>, Resto...>::Tipo;
};
template <class Conteudo>
struct EfeitosDasEtapas;
template <class... R>
struct EfeitosDasEtapas<std::variant<R...>> {
  using Estado = std::variant<typename EfeitoDaEtapa<R>::Estado..., EfeitoPassagem>;
  using Parametros = typename SemRepetir<std::variant<std::monostate>, typename EfeitoDaEtapa<R>::Parametros...>::Tipo;
};
template <class T, class Variante>
struct PosicaoNaVariante;
template <class T, class... A>
struct PosicaoNaVariante<T, std::variant<A...>> {
  static constexpr std::size_t quantas = (std::size_t{std::is_same_v<T, A>} + ... + 0);
  static constexpr std::size_t valor = [] {
    constexpr bool iguais[] = {std::is_same_v<T, A>...};
    std::size_t i = 0;
    while (i < sizeof...(A) && !iguais[i]) ++i;
    return i;
  }();
};
}  // namespace detalhe

// A stage's state in a chain: one alternative per kind of the plan's list, in its order, then
// the mono pass-through.
using EstadoDoEfeito = detalhe::EfeitosDasEtapas<plano::EtapaDoPlano::Conteudo>::Estado;
// The parameters a stage last ran with, each kind's once.
using ParametrosDaEtapa = detalhe::EfeitosDasEtapas<plano::EtapaDoPlano::Conteudo>::Parametros;

// The position of state `T` among the alternatives of `EstadoDoEfeito`.
template <class T>
inline constexpr std::size_t POSICAO_DO_ESTADO = detalhe::PosicaoNaVariante<T, EstadoDoEfeito>::valor;

// Stages match by their state's alternative, so each kind keeps a state type of its own.
static_assert(std::variant_size_v<EstadoDoEfeito> == plano::QUANTOS_TIPOS_DE_ETAPA + 1,
              "one state per stage kind, and the pass-through");
static_assert(
    [] {
      return []<std::size_t... I>(std::index_sequence<I...>) {
        return ((detalhe::PosicaoNaVariante<std::variant_alternative_t<I, EstadoDoEfeito>, EstadoDoEfeito>::quantas ==
                 1) &&
                ...);
      }(std::make_index_sequence<std::variant_size_v<EstadoDoEfeito>>{});
    }(),
    "every stage kind has a state type of its own");
// A kind whose record has a look-ahead or a key source states them in its row, or the latency
// compensation and the key blocks would pass it by.
static_assert([]<class... R>(std::type_identity<std::variant<R...>>) {
  return (LATENCIA_DECLARADA<R> && ...);
}(std::type_identity<plano::EtapaDoPlano::Conteudo>{}), "every stage kind with a look-ahead states its latency in its row");
static_assert([]<class... R>(std::type_identity<std::variant<R...>>) {
  return (FONTES_DECLARADAS<R> && ...);
}(std::type_identity<plano::EtapaDoPlano::Conteudo>{}), "every stage kind with a key input names its key sources in its row");

// The state alternative a stage matches by (mono: the time-based kinds are the pass-through).
std::size_t tipo_para_casar(const plano::EtapaDoPlano& etapa, bool mono);
EstadoDoEfeito criar_estado(const plano::EtapaDoPlano& etapa);
EstadoDoEfeito criar_estado_mono(const plano::EtapaDoPlano& etapa);
ParametrosDaEtapa copiar_parametros(const plano::EtapaDoPlano& etapa);
// Gain reduction for the analysis, read after the stage ran.
float reducao_db(const EstadoDoEfeito& estado);

// ---- the analyser ----
inline constexpr std::size_t VALORES_DA_ANALISE = 242;

struct Analisador {
  std::string dono;
  std::uint64_t posicao = 0;
  bool ativo = true;
  std::uint32_t taxa = 0;
  dsp::EstadoDosTercos tercos;
  dsp::EstadoDoEspectro espectro_antes, espectro_depois;
  std::vector<float> mistura;
  float pico_antes = 0, pico_depois = 0, reducao_db = 0;
  std::array<float, 8> reforcos{}, cortes{};
  bool capturou = false;
};

std::unique_ptr<Analisador> criar_analisador(std::string_view dono, std::uint64_t posicao, bool ativo, std::uint32_t taxa);
void analisar_antes(Analisador& a, std::span<const float> l, std::optional<std::span<const float>> r);
void analisar_depois(Analisador& a, std::span<const float> l, std::optional<std::span<const float>> r, float reducao);
void marcar_bandas(Analisador& a, const std::array<float, 8>& ganhos);
// Merges the 242 values into `destino` (never lowering a value; NaN is replaced) and resets.
void ler_analisador(Analisador& a, std::span<float> destino);

// ---- chains ----
struct EtapaViva {
  ParametrosDaEtapa parametros;
  EstadoDoEfeito estado;
  float ganho = 1;
};

struct EtapaSaindo {
  std::uint64_t posicao = 0;
  EtapaViva etapa;
};

// States a chain or the mixer let go of, waiting to be released off the audio thread.
struct Analisador;
struct Lixeira {
  std::vector<EtapaViva> etapas;
  std::vector<std::vector<float>> buffers;
  std::vector<std::unique_ptr<Analisador>> analisadores;
  void guardar(EtapaViva&& e);
  void guardar(std::vector<float>&& b);
  void guardar(std::unique_ptr<Analisador>&& a);
  bool vazia() const { return etapas.empty() && buffers.empty() && analisadores.empty(); }
  void esvaziar();
};

struct CadeiaEstereo {
  std::vector<EtapaViva> etapas;
  std::vector<EtapaSaindo> saindo;
  std::vector<std::optional<EtapaViva>> rascunho;
  std::vector<float> seco_l, seco_r;
  bool ja_rodou = false;
};

struct CadeiaMono {
  std::vector<EtapaViva> etapas;
  std::vector<EtapaSaindo> saindo;
  std::vector<std::optional<EtapaViva>> rascunho;
  std::vector<float> seco;
  std::vector<float> lado_r;
  bool ja_rodou = false;
};

struct EstadoDoProcessamento {
  dsp::CadeiaDeBiquads eq;
  dsp::EstadoDoPortao gate;
  dsp::EstadoDoCompressor comp;
  CadeiaMono cadeia;
};

// Stage states made and sized for the rate ahead, on a thread that may allocate, for a chain
// rebuild to take in place of making them. Lists chain on through `mais` (the pools of plans
// that never got to play).
struct EstadosProntos {
  std::vector<EstadoDoEfeito> estados;
  EstadosProntos* mais = nullptr;
  // Takes a state of alternative `tipo` out of this list or the ones after it; nothing is
  // allocated or freed.
  std::optional<EstadoDoEfeito> tirar(std::size_t tipo);
};
// Adds one ready state for every stage of a chain (mono for a track's chain).
void preparar_estados(EstadosProntos& prontos, const std::vector<plano::EtapaDoPlano>& etapas, bool mono,
                      std::uint32_t taxa);

// A track's processing state and a stereo chain with their lists sized ahead (and the track's
// gate for the rate), so that plans that later give them stages fill them without allocating.
EstadoDoProcessamento novo_processamento(float taxa);
// The same in two steps, for a caller that makes many at once: the state with what its EQ and
// gate read on every block, then the lists its chain fills when it gets stages (tens of
// kilobytes, read only then). Made so, many states lie side by side, their chains' lists apart.
EstadoDoProcessamento processamento_sem_a_cadeia(float taxa);
void reservar_a_cadeia(EstadoDoProcessamento& e);
CadeiaEstereo nova_cadeia_estereo();

struct ContextoDaCadeia {
  ClienteDePlugins* plugins = nullptr;
  Analisador* analisador = nullptr;
  AcharChave achar_chave;
  Lixeira* lixeira = nullptr;       // none: dropped states are released at once
  EstadosProntos* prontos = nullptr;  // none: a rebuild makes the new states itself
};

void processar_cadeia_estereo(CadeiaEstereo& cadeia, const std::vector<plano::EtapaDoPlano>& etapas,
                              std::uint32_t taxa, std::span<float> l, std::span<float> r, const ContextoDaCadeia& ctx);
void processar_faixa(EstadoDoProcessamento& estado, const plano::ProcessamentoDaFaixa& proc, float taxa,
                     std::span<float> bloco, const ContextoDaCadeia& ctx);

}  // namespace qz::motor
