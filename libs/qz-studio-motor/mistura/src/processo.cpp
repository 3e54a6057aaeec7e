/*
 * Runs a plan's list of stages over audio blocks, in mono or stereo, keeping one live state per
 * stage from block to block. Each block first compares the kinds of the live states with the plan;
 * on a mismatch a rebuild reuses what it can in order, and the rest fade in or out over about 10
 * ms. The stages then run in sequence, with the analyser measuring around one position. What a
 * kind does comes from its EfeitoDaEtapa row, picked by visiting the state variant. The context
 * supplies ready-made states and takes retired ones, so creation and destruction can happen
 * outside the block.
 */
#include "qz-studio-motor/mistura/processo.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace qz::motor {

using plano::EtapaDoPlano;

// The span is only a view, so it is good for as long as the buffer behind it. An absent source
// gives an empty result without any lookup.
std::optional<std::span<const float>> chave_de(const std::optional<std::string>& fonte, const ContextoDaCadeia& ctx) {
  if (!fonte) return std::nullopt;
  return ctx.achar_chave(*fonte);
}

ClienteDePlugins* plugins_da_cadeia(const ContextoDaCadeia& ctx) { return ctx.plugins; }

namespace {

// Guards cliente_global: readers share it, and installing a client takes it exclusively.
std::shared_mutex trava_do_cliente;
std::shared_ptr<ClienteDePlugins> cliente_global;

// Takes the peak so far and returns the new one, so a caller can chain channels and blocks. An
// empty span returns `atual` unchanged.
float maior_absoluto(std::span<const float> a, float atual) {
  for (float x : a) {
    const float v = std::fabs(x);
    if (v > atual) atual = v;  // a NaN never compares greater
  }
  return atual;
}

// Blend of a stage whose mix level is below 1 (rising) or of a leaving stage (falling).
float misturar_subindo(std::span<float> x, std::span<const float> seco, float g, float passo) {
  const std::size_t n = std::min(x.size(), seco.size());
  for (std::size_t k = 0; k < n; ++k) {
    // The gain moves before it is used: from 0 with a step of 0.25 the samples get 0.25, 0.5, 0.75
    // and 1. The clamp lands on exactly 1, which is what lets the callers stop blending.
    g = std::min(g + passo, 1.0f);
    x[k] = seco[k] + (x[k] - seco[k]) * g;
  }
  return g;
}
// Mirror of the rising blend. The clamp ends on exactly 0, and the leaving-stage loops compare
// with 0 to know that the fade is over.
float misturar_descendo(std::span<float> x, std::span<const float> seco, float g, float passo) {
  const std::size_t n = std::min(x.size(), seco.size());
  for (std::size_t k = 0; k < n; ++k) {
    g = std::max(g - passo, 0.0f);
    x[k] = seco[k] + (x[k] - seco[k]) * g;
  }
  return g;
}

// Without a bin nothing is moved out of `e`: the state stays with the caller and is destroyed when
// the caller erases it.
void descartar(EtapaViva&& e, const ContextoDaCadeia& ctx) {
  if (ctx.lixeira) ctx.lixeira->guardar(std::move(e));
}

// ---- what each kind of stage does: its row in EfeitoDaEtapa (the kind's header) ----

// The plan record of the kind whose state is `S`.
template <class S, class Conteudo = EtapaDoPlano::Conteudo>
struct RegistroDoEstado;
// Reverse lookup from state to record. The list of states is built from the same pack as the list
// of records, so a position found in one is valid in the other.
template <class S, class... R>
struct RegistroDoEstado<S, std::variant<R...>> {
  using Tipo = std::variant_alternative_t<
      detalhe::PosicaoNaVariante<S, std::variant<typename EfeitoDaEtapa<R>::Estado...>>::valor, std::variant<R...>>;
};

template <class S>
constexpr bool roda_no_estereo = !std::is_same_v<S, EfeitoPassagem>;
// A nested `if constexpr` rather than `&&`, which would still instantiate the record lookup for
// EfeitoPassagem.
template <class S>
constexpr bool roda_no_mono = [] {
  if constexpr (std::is_same_v<S, EfeitoPassagem>) return false;
  else return !EfeitoDaEtapa<typename RegistroDoEstado<S>::Tipo>::passa_no_mono;
}();
// The row of the kind whose state is `S`.
template <class S>
using LinhaDoEstado = EfeitoDaEtapa<typename RegistroDoEstado<S>::Tipo>;

// The per-band gains of a kind that has bands, for the analysis.
void marcar_bandas_da_etapa(Analisador& a, const EstadoDoEfeito& estado) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // Kinds whose row offers no ganhos_das_bandas compile to nothing here and leave the
        // analyser's bands as they were.
        if constexpr (!std::is_same_v<S, EfeitoPassagem>)
          if constexpr (requires { LinhaDoEstado<S>::ganhos_das_bandas(s); })
            marcar_bandas(a, LinhaDoEstado<S>::ganhos_das_bandas(s));
      },
      estado);
}

// ---- one active stage ----
void processar_etapa_estereo(EstadoDoEfeito& est, const EtapaDoPlano& etapa, std::uint32_t taxa, std::span<float> l,
                             std::span<float> r, const ContextoDaCadeia& ctx) {
  const BlocoEstereo b{taxa, l, r, &ctx};
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        // std::get throws if the record is of another kind than the state. The rebuild check at
        // the start of the block is what keeps the two lists aligned, so it must run before this.
        if constexpr (roda_no_estereo<S>)
          LinhaDoEstado<S>::rodar(s, std::get<typename RegistroDoEstado<S>::Tipo>(etapa.conteudo), b);
      },
      est);
}

void processar_etapa_mono(EstadoDoEfeito& est, const EtapaDoPlano& etapa, float taxa, std::span<float> m,
                          std::vector<float>& lado_r, const ContextoDaCadeia& ctx) {
  const BlocoMono b{taxa, m, &lado_r, &ctx};
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        // The time-based kinds pass a mono block through.
        if constexpr (roda_no_mono<S>)
          LinhaDoEstado<S>::rodar(s, std::get<typename RegistroDoEstado<S>::Tipo>(etapa.conteudo), b);
      },
      est);
}

// ---- a leaving stage, with the parameters it kept ----
template <class Bloco>
void processar_saindo_etapa(EtapaViva& e, const Bloco& b) {
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        constexpr bool roda = std::is_same_v<Bloco, BlocoEstereo> ? roda_no_estereo<S> : roda_no_mono<S>;
        if constexpr (roda) {
          using P = typename LinhaDoEstado<S>::Parametros;
          // The parameters are still a monostate until the stage's first block sets them; in that
          // case the block passes unchanged.
          if (auto* p = std::get_if<P>(&e.parametros)) LinhaDoEstado<S>::sair(s, *p, b);
        }
      },
      e.estado);
}

// A leaving stage has no plan record any more and gets a null context, so its `sair` has to work
// from the state and the kept parameters alone.
void processar_saindo_estereo_etapa(EtapaViva& e, std::uint32_t taxa, std::span<float> l, std::span<float> r) {
  processar_saindo_etapa(e, BlocoEstereo{taxa, l, r, nullptr});
}

void processar_saindo_mono_etapa(EtapaViva& e, float taxa, std::span<float> m) {
  processar_saindo_etapa(e, BlocoMono{taxa, m, nullptr, nullptr});
}

// Up to these sizes the lists and dry buffers grow without allocating. Larger chains or blocks
// still work, at the cost of an allocation.
template <class Cadeia>
void reservar_cadeia(Cadeia& c) {
  c.rascunho.reserve(16);
  c.saindo.reserve(16);
  c.etapas.reserve(16);
  if constexpr (requires { c.seco_l; }) {
    c.seco_l.reserve(4096);
    c.seco_r.reserve(4096);
  } else {
    c.seco.reserve(4096);
  }
}

// ---- the rebuild, shared by both chain shapes ----
template <class Cadeia, class Criar>
void reconstruir(Cadeia& c, const std::vector<EtapaDoPlano>& etapas, bool mono, Criar criar,
                 const ContextoDaCadeia& ctx) {
  // Greedy match in order. With live stages A, B, C and a plan A, C, D: A is kept, C is found one
  // place further on, so B leaves at position 1, ahead of C, and D is made new. Swapping A, B to
  // B, A keeps B, while the old A fades out and a new A fades in.
  const std::size_t n = etapas.size();
  if (c.rascunho.capacity() < 16) reservar_cadeia(c);
  for (auto& e : c.rascunho)
    if (e) descartar(std::move(*e), ctx);
  c.rascunho.clear();
  // The live stages move into optional slots, so that a slot can be emptied once its stage has
  // been reused or sent away.
  for (auto& e : c.etapas) c.rascunho.emplace_back(std::move(e));
  c.etapas.clear();
  // The cursor never goes back, so reused stages keep their relative order and no old stage is
  // taken twice.
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t tipo = tipo_para_casar(etapas[i], mono);
    std::size_t k = cursor;
    for (; k < c.rascunho.size(); ++k)
      if (c.rascunho[k] && c.rascunho[k]->estado.index() == tipo) break;
    if (k < c.rascunho.size()) {
      for (std::size_t j = cursor; j < k; ++j)
        if (c.rascunho[j]) {
          // The position is the index of the plan stage it will run ahead of, which keeps it near
          // its old place in the signal while it fades.
          c.saindo.push_back(EtapaSaindo{i, std::move(*c.rascunho[j])});
          c.rascunho[j].reset();
        }
      c.etapas.push_back(std::move(*c.rascunho[k]));
      c.rascunho[k].reset();
      cursor = k + 1;
    } else {
      std::optional<EstadoDoEfeito> pronto;
      // A prepared state is preferred; `criar` runs only when the pool is missing or holds none of
      // this kind.
      if (ctx.prontos) pronto = ctx.prontos->tirar(tipo);
      // A stage added to a running chain starts silent in the blend and fades in. Before the first
      // block there is nothing to fade from, so it starts at full level.
      c.etapas.push_back(EtapaViva{std::monostate{}, pronto ? std::move(*pronto) : criar(etapas[i]),
                                   c.ja_rodou ? 0.0f : 1.0f});
    }
  }
  for (auto& e : c.rascunho)
    if (e) {
      // Old stages left unmatched get position n, which puts them after the last stage of the
      // plan.
      c.saindo.push_back(EtapaSaindo{n, std::move(*e)});
      e.reset();
    }
  c.rascunho.clear();
  // Nothing has been heard yet, so there is no sound to fade out.
  if (!c.ja_rodou) {
    for (auto& s : c.saindo) descartar(std::move(s.etapa), ctx);
    c.saindo.clear();
  }
}

template <class Cadeia>
bool precisa_reconstruir(const Cadeia& c, const std::vector<EtapaDoPlano>& etapas, bool mono) {
  // Only the number and kinds of stages count. Changed parameters need no rebuild, because each
  // block hands the current plan record to the stage.
  if (c.etapas.size() != etapas.size()) return true;
  for (std::size_t i = 0; i < etapas.size(); ++i)
    if (c.etapas[i].estado.index() != tipo_para_casar(etapas[i], mono)) return true;
  return false;
}

void processar_saindo_estereo(CadeiaEstereo& c, std::size_t i, bool fim, std::size_t n, std::uint32_t taxa, float passo,
                              std::span<float> l, std::span<float> r, const ContextoDaCadeia& ctx) {
  for (std::size_t j = 0; j < c.saindo.size();) {
    auto& s = c.saindo[j];
    // The closing pass uses >= because a stage may still be fading with a position from a longer
    // plan: after a cut from 5 stages to 2, one waiting at position 4 is still picked up.
    const bool devido = fim ? s.posicao >= n : s.posicao == i;
    if (!devido) {
      ++j;
      continue;
    }
    // The stage works in place, so the dry signal has to be saved first.
    copiar_para(c.seco_l, l);
    copiar_para(c.seco_r, r);
    processar_saindo_estereo_etapa(s.etapa, taxa, l, r);
    // Both channels start from the same gain, so the stereo image does not shift during the fade.
    // Only one of the two equal results needs storing.
    const float g0 = s.etapa.ganho;
    misturar_descendo(r, c.seco_r, g0, passo);
    s.etapa.ganho = misturar_descendo(l, c.seco_l, g0, passo);
    if (s.etapa.ganho == 0.0f) {
      descartar(std::move(s.etapa), ctx);
      // The last entry fills the gap and `j` stays put, so that entry is still visited in this
      // pass. The test avoids moving an element onto itself.
      if (j + 1 != c.saindo.size()) c.saindo[j] = std::move(c.saindo.back());
      c.saindo.pop_back();
    } else {
      ++j;
    }
  }
}

void processar_saindo_mono(CadeiaMono& c, std::size_t i, bool fim, std::size_t n, float taxa, float passo,
                           std::span<float> m, const ContextoDaCadeia& ctx) {
  for (std::size_t j = 0; j < c.saindo.size();) {
    auto& s = c.saindo[j];
    const bool devido = fim ? s.posicao >= n : s.posicao == i;
    if (!devido) {
      ++j;
      continue;
    }
    copiar_para(c.seco, m);
    processar_saindo_mono_etapa(s.etapa, taxa, m);
    // With one channel the gain can be read and stored in a single step.
    s.etapa.ganho = misturar_descendo(m, c.seco, s.etapa.ganho, passo);
    if (s.etapa.ganho == 0.0f) {
      descartar(std::move(s.etapa), ctx);
      if (j + 1 != c.saindo.size()) c.saindo[j] = std::move(c.saindo.back());
      c.saindo.pop_back();
    } else {
      ++j;
    }
  }
}

void processar_cadeia_mono(CadeiaMono& c, const std::vector<EtapaDoPlano>& etapas, float taxa, std::span<float> m,
                           const ContextoDaCadeia& ctx) {
  if (precisa_reconstruir(c, etapas, true)) reconstruir(c, etapas, true, criar_estado_mono, ctx);
  const std::size_t n = etapas.size();
  // Gain step per sample for a 10 ms fade: at 48000 it is 1/480. The lower limit of one sample
  // keeps the step at 1 or less and avoids dividing by zero.
  const float passo = 1.0f / std::max(taxa * 0.01f, 1.0f);
  Analisador* a = ctx.analisador;
  for (std::size_t i = 0; i < n; ++i) {
    processar_saindo_mono(c, i, false, n, taxa, passo, m, ctx);
    auto& e = c.etapas[i];
    // Copied every block, so that a stage dropped from the plan later can fade out with the last
    // settings it had.
    e.parametros = copiar_parametros(etapas[i]);
    // Decided before the stage runs, since the dry copy must be taken from its input. At full
    // level both copy and blend are skipped.
    const bool mistura = e.ganho < 1.0f;
    if (mistura) copiar_para(c.seco, m);
    if (a && a->posicao == i) {
      analisar_antes(*a, m, std::nullopt);
      // An inactive analyser measures the stage's input as both before and after, with no
      // reduction, though the stage itself still runs.
      if (!a->ativo) {
        analisar_depois(*a, m, std::nullopt, 0);
        processar_etapa_mono(e.estado, etapas[i], taxa, m, c.lado_r, ctx);
        if (mistura) e.ganho = misturar_subindo(m, c.seco, e.ganho, passo);
      } else {
        processar_etapa_mono(e.estado, etapas[i], taxa, m, c.lado_r, ctx);
        // Bands and reduction are read once the stage has updated its state for this block; the
        // "after" measurement waits for the blend, so it sees what is really passed on.
        marcar_bandas_da_etapa(*a, e.estado);
        const float red = reducao_db(e.estado);
        if (mistura) e.ganho = misturar_subindo(m, c.seco, e.ganho, passo);
        analisar_depois(*a, m, std::nullopt, red);
      }
    } else {
      processar_etapa_mono(e.estado, etapas[i], taxa, m, c.lado_r, ctx);
      if (mistura) e.ganho = misturar_subindo(m, c.seco, e.ganho, passo);
    }
  }
  processar_saindo_mono(c, n, true, n, taxa, passo, m, ctx);
  c.ja_rodou = true;
  // Reached when nothing was captured since the last reading, for example with a position past the
  // end of the chain. The chain's output then stands for both sides.
  if (a && !a->capturou) {
    analisar_antes(*a, m, std::nullopt);
    analisar_depois(*a, m, std::nullopt, 0);
  }
}

}  // namespace

std::shared_ptr<ClienteDePlugins> cliente_de_plugins_atual() {
  std::shared_lock l(trava_do_cliente);
  // The copy is made under the lock, and keeps the client alive for the caller even if another is
  // installed meanwhile.
  return cliente_global;
}

void instalar_cliente_de_plugins(std::shared_ptr<ClienteDePlugins> cliente) {
  std::unique_lock l(trava_do_cliente);
  // After the swap the parameter holds the previous client. It is released after the lock, so a
  // slow destructor does not hold up the readers.
  cliente_global.swap(cliente);
}

void Lixeira::guardar(EtapaViva&& e) { etapas.push_back(std::move(e)); }
// A buffer without capacity owns no memory, so there is nothing to hand over.
void Lixeira::guardar(std::vector<float>&& b) {
  if (b.capacity() != 0) buffers.push_back(std::move(b));
}
void Lixeira::guardar(std::unique_ptr<Analisador>&& a) {
  if (a) analisadores.push_back(std::move(a));
}
// The kept objects are destroyed here, so the choice of when to call this decides where that cost
// falls. The lists keep their capacity for later use.
void Lixeira::esvaziar() {
  etapas.clear();
  buffers.clear();
  analisadores.clear();
}

// Gives an index into the state variant, directly comparable with `estado.index()`. In mono all
// the kinds that pass through share one index, so replacing one of them with another causes no
// rebuild.
std::size_t tipo_para_casar(const EtapaDoPlano& etapa, bool mono) {
  return std::visit(
      [mono](const auto& registro) {
        using E = EfeitoDaEtapa<std::decay_t<decltype(registro)>>;
        if (mono && E::passa_no_mono) return POSICAO_DO_ESTADO<EfeitoPassagem>;
        return POSICAO_DO_ESTADO<typename E::Estado>;
      },
      etapa.conteudo);
}

EstadoDoEfeito criar_estado(const EtapaDoPlano& etapa) {
  return std::visit(
      [](const auto& registro) -> EstadoDoEfeito {
        return EfeitoDaEtapa<std::decay_t<decltype(registro)>>::criar();
      },
      etapa.conteudo);
}

// Has to agree with tipo_para_casar in mono: a state of a different index would make every block
// rebuild the chain.
EstadoDoEfeito criar_estado_mono(const EtapaDoPlano& etapa) {
  return std::visit(
      [](const auto& registro) -> EstadoDoEfeito {
        using E = EfeitoDaEtapa<std::decay_t<decltype(registro)>>;
        if constexpr (E::passa_no_mono) return EfeitoPassagem{};
        else return E::criar();
      },
      etapa.conteudo);
}

// The chain's lists are left unreserved here; reservar_a_cadeia does it ahead of time, or else the
// first rebuild does.
EstadoDoProcessamento processamento_sem_a_cadeia(float taxa) {
  EstadoDoProcessamento e;
  dsp::reservar_biquads(e.eq, 8);
  dsp::preparar_portao(e.gate, taxa);
  return e;
}

void reservar_a_cadeia(EstadoDoProcessamento& e) { reservar_cadeia(e.cadeia); }

EstadoDoProcessamento novo_processamento(float taxa) {
  EstadoDoProcessamento e = processamento_sem_a_cadeia(taxa);
  reservar_a_cadeia(e);
  return e;
}

CadeiaEstereo nova_cadeia_estereo() {
  CadeiaEstereo c;
  reservar_cadeia(c);
  return c;
}

// Searches this pool and then those linked through `mais`, and hands over the first state of the
// kind. A state leaves the pool when taken, so two stages of one kind need two prepared states.
std::optional<EstadoDoEfeito> EstadosProntos::tirar(std::size_t tipo) {
  for (EstadosProntos* p = this; p; p = p->mais) {
    auto& v = p->estados;
    for (std::size_t k = 0; k < v.size(); ++k)
      if (v[k].index() == tipo) {
        std::optional<EstadoDoEfeito> r(std::move(v[k]));
        // Filling the gap from the back avoids shifting the rest; the order within a pool carries
        // no meaning.
        if (k + 1 != v.size()) v[k] = std::move(v.back());
        v.pop_back();
        return r;
      }
  }
  return std::nullopt;
}

// `mono` must match the chain that will use the pool: a kind that passes through in mono is stored
// as EfeitoPassagem, which a stereo chain never asks for.
void preparar_estados(EstadosProntos& prontos, const std::vector<EtapaDoPlano>& etapas, bool mono,
                      std::uint32_t taxa) {
  for (const auto& etapa : etapas) {
    EstadoDoEfeito e = mono ? criar_estado_mono(etapa) : criar_estado(etapa);
    // Sized now for the rate and the sections, so that the first block finds nothing to make.
    std::visit(
        [&](auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (!std::is_same_v<S, EfeitoPassagem>)
            LinhaDoEstado<S>::preparar(s, std::get<typename RegistroDoEstado<S>::Tipo>(etapa.conteudo), taxa);
        },
        e);
    prontos.estados.push_back(std::move(e));
  }
}

ParametrosDaEtapa copiar_parametros(const EtapaDoPlano& etapa) {
  return std::visit(
      [](const auto& registro) -> ParametrosDaEtapa {
        return EfeitoDaEtapa<std::decay_t<decltype(registro)>>::parametros(registro);
      },
      etapa.conteudo);
}

float reducao_db(const EstadoDoEfeito& estado) {
  return std::visit(
      [](const auto& s) -> float {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, EfeitoPassagem>) return 0;  // the mono pass-through
        else return LinhaDoEstado<S>::reducao(s);
      },
      estado);
}

// ---- analyser ----
std::unique_ptr<Analisador> criar_analisador(std::string_view dono, std::uint64_t posicao, bool ativo, std::uint32_t taxa) {
  auto a = std::make_unique<Analisador>();
  a->dono = std::string(dono);
  a->posicao = posicao;
  a->ativo = ativo;
  a->taxa = taxa;
  a->tercos = dsp::criar_tercos(taxa);
  a->espectro_antes = dsp::criar_espectro(taxa);
  a->espectro_depois = dsp::criar_espectro(taxa);
  // Room for the stereo downmix, so that blocks up to this length do not allocate.
  a->mistura.reserve(4096);
  return a;
}

namespace {
// Mono input is returned as it came, without a copy. For stereo the result points into `a.mistura`
// and holds only until the next downmix.
std::span<const float> mono_de(Analisador& a, std::span<const float> l, std::optional<std::span<const float>> r) {
  if (!r) return l;
  const std::size_t n = std::min(l.size(), r->size());
  a.mistura.resize(n);
  for (std::size_t k = 0; k < n; ++k) a.mistura[k] = (l[k] + (*r)[k]) * 0.5f;
  return a.mistura;
}
}  // namespace

// Peaks are taken per channel but the spectrum from the average: 0.8 on the left against -0.8 on
// the right gives a peak of 0.8 and a silent spectrum.
void analisar_antes(Analisador& a, std::span<const float> l, std::optional<std::span<const float>> r) {
  a.pico_antes = maior_absoluto(l, a.pico_antes);
  if (r) a.pico_antes = maior_absoluto(*r, a.pico_antes);
  dsp::analisar_espectro(a.espectro_antes, mono_de(a, l, r));
}

void analisar_depois(Analisador& a, std::span<const float> l, std::optional<std::span<const float>> r, float reducao) {
  a.pico_depois = maior_absoluto(l, a.pico_depois);
  if (r) a.pico_depois = maior_absoluto(*r, a.pico_depois);
  // The largest reduction since the last reading is held, like the peaks, so short events between
  // two readings are not lost.
  a.reducao_db = std::max(a.reducao_db, reducao);
  const auto m = mono_de(a, l, r);
  dsp::acumular_tercos(a.tercos, m);
  dsp::analisar_espectro(a.espectro_depois, m);
  a.capturou = true;
}

// Splits signed gains into two non-negative maxima: a gain of -3 raises the cut to at least 3 and
// leaves the boost alone.
void marcar_bandas(Analisador& a, const std::array<float, 8>& ganhos) {
  for (std::size_t k = 0; k < 8; ++k) {
    a.reforcos[k] = std::max({a.reforcos[k], ganhos[k], 0.0f});
    a.cortes[k] = std::max({a.cortes[k], -ganhos[k], 0.0f});
  }
}

// Layout: 0 to 2 hold the peaks and the reduction, 3 to 33 the `tercos`, 34 to 41 the boosts, 42
// to 49 the cuts, then two spectra of 96 values from 50 and from 146. Changing one block's size
// shifts all those after it.
void ler_analisador(Analisador& a, std::span<float> destino) {
  std::array<float, VALORES_DA_ANALISE> v{};
  v[0] = a.pico_antes;
  v[1] = a.pico_depois;
  v[2] = a.reducao_db;
  dsp::ler_tercos(a.tercos, std::span<float>(v.data() + 3, 31));
  std::copy(a.reforcos.begin(), a.reforcos.end(), v.begin() + 34);
  std::copy(a.cortes.begin(), a.cortes.end(), v.begin() + 42);
  dsp::ler_espectro(a.espectro_antes, std::span<float>(v.data() + 50, 96));
  dsp::ler_espectro(a.espectro_depois, std::span<float>(v.data() + 146, 96));
  const std::size_t n = std::min(destino.size(), v.size());
  // NaN in the destination marks a slot not yet filled and is replaced; otherwise the larger value
  // stays. Several analysers can thus be merged into one destination, provided it starts out as
  // NaN. A shorter destination gets only the leading values.
  for (std::size_t j = 0; j < n; ++j)
    destino[j] = std::isnan(destino[j]) ? v[j] : std::max(destino[j], v[j]);
  // Starts a new measuring period. Clearing `capturou` also lets the end-of-chain fallback act
  // again.
  a.pico_antes = a.pico_depois = a.reducao_db = 0;
  a.reforcos.fill(0);
  a.cortes.fill(0);
  a.capturou = false;
}

// ---- chains ----
void processar_cadeia_estereo(CadeiaEstereo& c, const std::vector<EtapaDoPlano>& etapas, std::uint32_t taxa,
                              std::span<float> l, std::span<float> r, const ContextoDaCadeia& ctx) {
  // Passing false gives every kind its own state here, including those that a mono chain passes
  // through.
  if (precisa_reconstruir(c, etapas, false)) reconstruir(c, etapas, false, criar_estado, ctx);
  const std::size_t n = etapas.size();
  const float passo = 1.0f / std::max(static_cast<float>(taxa) * 0.01f, 1.0f);
  Analisador* a = ctx.analisador;
  // Both channels must rise from the same starting gain, so it is saved before the left channel's
  // result overwrites it.
  auto misturar = [&](EtapaViva& e) {
    const float g0 = e.ganho;
    misturar_subindo(r, c.seco_r, g0, passo);
    e.ganho = misturar_subindo(l, c.seco_l, g0, passo);
  };
  for (std::size_t i = 0; i < n; ++i) {
    // Stages leaving at this position run before the dry copy is taken, so the incoming stage
    // blends against their output.
    processar_saindo_estereo(c, i, false, n, taxa, passo, l, r, ctx);
    auto& e = c.etapas[i];
    e.parametros = copiar_parametros(etapas[i]);
    const bool mistura = e.ganho < 1.0f;
    if (mistura) {
      copiar_para(c.seco_l, l);
      copiar_para(c.seco_r, r);
    }
    if (a && a->posicao == i) {
      analisar_antes(*a, l, r);
      if (!a->ativo) {
        analisar_depois(*a, l, r, 0);
        processar_etapa_estereo(e.estado, etapas[i], taxa, l, r, ctx);
        if (mistura) misturar(e);
      } else {
        processar_etapa_estereo(e.estado, etapas[i], taxa, l, r, ctx);
        marcar_bandas_da_etapa(*a, e.estado);
        const float red = reducao_db(e.estado);
        if (mistura) misturar(e);
        analisar_depois(*a, l, r, red);
      }
    } else {
      processar_etapa_estereo(e.estado, etapas[i], taxa, l, r, ctx);
      if (mistura) misturar(e);
    }
  }
  // Takes the stages that leave after the last one. With an empty plan this is where all of them
  // fade out.
  processar_saindo_estereo(c, n, true, n, taxa, passo, l, r, ctx);
  c.ja_rodou = true;
  if (a && !a->capturou) {
    analisar_antes(*a, l, r);
    analisar_depois(*a, l, r, 0);
  }
}

// The order shapes the sound: the gate reacts to the signal before the equaliser, the compressor
// to the equalised one, and the chain gets the result of all three. An absent gate or compressor
// is skipped, its state left untouched.
void processar_faixa(EstadoDoProcessamento& est, const plano::ProcessamentoDaFaixa& proc, float taxa,
                     std::span<float> m, const ContextoDaCadeia& ctx) {
  if (proc.inverter)
    for (float& x : m) x = -x;
  if (proc.gate) dsp::processar_portao_sem_chave(est.gate, parametros_do_gate(*proc.gate), taxa, m);
  // The new coefficients go in before the filters run, so this block already uses the current
  // plan.
  dsp::trocar_coeficientes(est.eq, proc.eq);
  dsp::processar_biquads(est.eq, m);
  if (proc.comp) dsp::comprimir_sem_chave(est.comp, parametros_do_comp(*proc.comp), taxa, m);
  processar_cadeia_mono(est.cadeia, proc.cadeia, taxa, m, ctx);
}

}  // namespace qz::motor
