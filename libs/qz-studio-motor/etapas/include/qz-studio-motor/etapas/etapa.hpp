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
//   `ganhos_das_bandas` (the per-band gains the analysis marks). A kind missing a part does not
//   compile.
// Nothing here may allocate on the audio thread: `rodar` and `sair` run there.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
