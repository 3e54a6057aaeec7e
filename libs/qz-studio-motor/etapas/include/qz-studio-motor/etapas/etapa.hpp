#pragma once
// What every stage kind's header builds on. A kind's header holds three things:
// - its plan record (namespace qz::plano), a plain value whose fields stand in the order of
//   the record's array form; a member initialiser is the value a missing key takes;
// - the record's field table, `plano::leitura::Descricao<R>` (keys in that order, and which
//   fields keep their default when left out), read by the plan library;
// - its row in a chain, `motor::EfeitoDaEtapa<R>`: the state its stage keeps, how a new one is
//   made, the parameters a leaving stage goes on with (std::monostate: none), whether a mono
//   chain passes it through, and the functions a chain calls: `rodar` (the active stage, on a
//   stereo and, unless passed through, a mono block), `sair` (a leaving stage with the
//   parameters it kept), `preparar` (the state sized ahead for the rate, off the audio
//   thread) and `reducao` (the gain reduction the analysis reads). Optional:
//   `ganhos_das_bandas` (the per-band gains the analysis marks); `latencia` (what a stage delays
//   the audio passing through it, from its parameters and the rate: the latency compensation
//   reads it); `fontes_de_chave` (hands each key source the stage reads through `chave_de` to
//   its callback: the mixer prepares those blocks). A kind missing a part does not compile, and
//   neither does a kind whose record carries a look-ahead ("antecipacao_ms") or a key source
//   ("fonte", also in a nested record) while its row lacks `latencia` or `fontes_de_chave`.
// Nothing here may allocate on the audio thread: `rodar` and `sair` run there.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "qz-comum/json.hpp"

namespace qz::plano::leitura {
template <class R>
struct Descricao;
template <class E>
struct NomesDoEnum;
}  // namespace qz::plano::leitura

namespace qz::motor {

// What the chains need of the plug-in host: a block operation (left and right processed in
// place; true when the instance did it) and the latency the instance reported.
class ClienteDePlugins {
 public:
  virtual ~ClienteDePlugins() = default;
  virtual bool processar(std::string_view id, std::span<float> esquerdo, std::span<float> direito) = 0;
  virtual std::uint32_t latencia(std::string_view id) = 0;
  // The instances whose blocks pass through unprocessed now, or wait on a stalled host: what
  // the playback panel shows as bypassed.
  virtual std::vector<std::string> sem_efeito() { return {}; }
};

struct ContextoDaCadeia;

// The block a stage runs on, with what the chain offers it (ctx: none for a leaving stage).
struct BlocoEstereo {
  std::uint32_t taxa;
  std::span<float> l, r;
  const ContextoDaCadeia* ctx;
};
struct BlocoMono {
  float taxa;
  std::span<float> m;
  std::vector<float>* lado_r;   // none for a leaving stage
  const ContextoDaCadeia* ctx;
};

// One row per kind of the plan's stage list (lista.def); a kind without its row does not compile.
template <class Registro>
struct EfeitoDaEtapa;

// What a stage delays the audio passing through it: frames fixed by its parameters and the
// rate, plus the latency the plug-in instance it names reports, when it names one.
struct LatenciaDaEtapa {
  std::uint32_t quadros = 0;
  std::optional<std::string_view> instancia{};
};

namespace detalhe {

template <class T>
struct SemInvolucro {
  using Tipo = T;
};
template <class T>
struct SemInvolucro<std::optional<T>> : SemInvolucro<T> {};
template <class T, class A>
struct SemInvolucro<std::vector<T, A>> : SemInvolucro<T> {};
template <class T, std::size_t N>
struct SemInvolucro<std::array<T, N>> : SemInvolucro<T> {};

template <class R, class T>
T tipo_do_campo(const json::Campo<R, T>&);

// Whether the record's field table, or that of a record it holds (alone, optional or in a
// list), has a key named `nome`.
template <class R>
constexpr bool tem_campo(std::string_view nome) {
  if constexpr (requires { plano::leitura::Descricao<R>::campos; }) {
    return std::apply(
        [&](const auto&... c) {
          return ((c.nome == nome ||
                   tem_campo<typename SemInvolucro<decltype(tipo_do_campo(c))>::Tipo>(nome)) ||
                  ...);
        },
        plano::leitura::Descricao<R>::campos);
  } else {
    return false;
  }
}

}  // namespace detalhe

// Whether kind R's row states a latency, and names key sources.
template <class R>
inline constexpr bool LINHA_COM_LATENCIA = requires(const R& r, std::uint32_t taxa) {
  { EfeitoDaEtapa<R>::latencia(r, taxa) } -> std::same_as<LatenciaDaEtapa>;
};
template <class R>
inline constexpr bool LINHA_COM_FONTES_DE_CHAVE = requires(const R& r, void (*marcar)(const std::optional<std::string>&)) {
  EfeitoDaEtapa<R>::fontes_de_chave(r, marcar);
};
// What a kind's record asks of its row: a look-ahead needs a latency, a key source needs the
// key sources named (the chains check every kind of the list against these).
template <class R>
inline constexpr bool LATENCIA_DECLARADA = LINHA_COM_LATENCIA<R> || !detalhe::tem_campo<R>("antecipacao_ms");
template <class R>
inline constexpr bool FONTES_DECLARADAS = LINHA_COM_FONTES_DE_CHAVE<R> || !detalhe::tem_campo<R>("fonte");

// The row's latency for a stage of kind R (none when the row states none).
template <class R>
LatenciaDaEtapa latencia_da_linha(const R& registro, std::uint32_t taxa) {
  static_assert(LATENCIA_DECLARADA<R>, "a stage kind with a look-ahead states its latency in its row (latencia)");
  if constexpr (LINHA_COM_LATENCIA<R>) return EfeitoDaEtapa<R>::latencia(registro, taxa);
  else return {};
}

// Hands each key source a stage of kind R reads to `marcar` (a callable taking
// `const std::optional<std::string>&`); none when the row names none.
template <class R, class Marcar>
void fontes_de_chave_da_linha(const R& registro, Marcar&& marcar) {
  static_assert(FONTES_DECLARADAS<R>,
                "a stage kind with a key input names its key sources in its row (fontes_de_chave)");
  if constexpr (LINHA_COM_FONTES_DE_CHAVE<R>) EfeitoDaEtapa<R>::fontes_de_chave(registro, marcar);
}

// The side-chain block of a source, when it names one that is ready.
std::optional<std::span<const float>> chave_de(const std::optional<std::string>& fonte, const ContextoDaCadeia& ctx);
// The plug-in host the chain runs with (none when no host runs).
ClienteDePlugins* plugins_da_cadeia(const ContextoDaCadeia& ctx);

// Copies a block into a buffer reserved ahead (so that it does not allocate on the audio thread).
inline void copiar_para(std::vector<float>& destino, std::span<const float> origem) {
  destino.resize(origem.size());
  std::copy(origem.begin(), origem.end(), destino.begin());
}

}  // namespace qz::motor
