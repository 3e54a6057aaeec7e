#include "qz-studio-motor/mistura/processo.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace qz::motor {

using plano::EtapaDoPlano;

namespace {

std::shared_mutex trava_do_cliente;
std::shared_ptr<ClienteDePlugins> cliente_global;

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
    g = std::min(g + passo, 1.0f);
    x[k] = seco[k] + (x[k] - seco[k]) * g;
  }
  return g;
}
float misturar_descendo(std::span<float> x, std::span<const float> seco, float g, float passo) {
  const std::size_t n = std::min(x.size(), seco.size());
  for (std::size_t k = 0; k < n; ++k) {
    g = std::max(g - passo, 0.0f);
    x[k] = seco[k] + (x[k] - seco[k]) * g;
  }
  return g;
}

void copiar_para(std::vector<float>& destino, std::span<const float> origem) {
  destino.resize(origem.size());
  std::copy(origem.begin(), origem.end(), destino.begin());
}

std::optional<std::span<const float>> chave_de(const std::optional<std::string>& fonte, const ContextoDaCadeia& ctx) {
  if (!fonte) return std::nullopt;
  return ctx.achar_chave(*fonte);
}

dsp::ChavesDoEq chaves_do_eq(const plano::EqQzDoPlano& eq, const ContextoDaCadeia& ctx) {
  dsp::ChavesDoEq chaves{};
  const std::size_t n = std::min<std::size_t>(eq.bandas.size(), 8);
  for (std::size_t k = 0; k < n; ++k)
    if (auto c = chave_de(eq.bandas[k].fonte, ctx)) chaves[k] = *c;
  return chaves;
}

void descartar(EtapaViva&& e, const ContextoDaCadeia& ctx) {
  if (ctx.lixeira) ctx.lixeira->guardar(std::move(e));
}

// ---- what each kind of stage does ----
// One block per kind of the plan's stage list, whose row in EfeitoDaEtapa names its state: the
// stage running in a stereo and in a mono chain, leaving a stereo and a mono chain with the
// parameters it kept, its state sized ahead for the rate, and the gain reduction the analysis
// reads. A kind that a mono chain passes through has no mono part. A kind missing a part does
// not compile.

struct Estereo {
  std::uint32_t taxa;
  std::span<float> l, r;
  const ContextoDaCadeia* ctx;  // none for a leaving stage
};
struct Mono {
  float taxa;
  std::span<float> m;
  std::vector<float>* lado_r;   // none for a leaving stage
  const ContextoDaCadeia* ctx;  // none for a leaving stage
};

// "eq": the plan's filter sections.
void rodar(EfeitoEq& s, const plano::Eq& eq, const Estereo& b) {
  dsp::trocar_coeficientes(s.l, eq.secoes);
  dsp::processar_biquads(s.l, b.l);
  dsp::trocar_coeficientes(s.r, eq.secoes);
  dsp::processar_biquads(s.r, b.r);
}
void rodar(EfeitoEq& s, const plano::Eq& eq, const Mono& b) {
  dsp::trocar_coeficientes(s.l, eq.secoes);
  dsp::processar_biquads(s.l, b.m);
}
void sair(EfeitoEq& s, const std::monostate&, const Estereo& b) {
  dsp::processar_biquads(s.l, b.l);
  dsp::processar_biquads(s.r, b.r);
}
void sair(EfeitoEq& s, const std::monostate&, const Mono& b) { dsp::processar_biquads(s.l, b.m); }
void preparar(EfeitoEq& s, const plano::Eq& eq, std::uint32_t) {
  const std::size_t n = std::max<std::size_t>(eq.secoes.size(), 8);
  dsp::reservar_biquads(s.l, n);
  dsp::reservar_biquads(s.r, n);
}
float reducao(const EfeitoEq&) { return 0; }

// "comp"
void rodar(EfeitoComp& s, const plano::CompDoPlano& c, const Estereo& b) {
  const float tf = static_cast<float>(b.taxa);
  const auto p = parametros_do_comp(c);
  const auto chave = chave_de(c.fonte, *b.ctx);
  dsp::comprimir(s.l, p, tf, b.l, chave);
  dsp::comprimir(s.r, p, tf, b.r, chave);
}
void rodar(EfeitoComp& s, const plano::CompDoPlano& c, const Mono& b) {
  dsp::comprimir(s.l, parametros_do_comp(c), b.taxa, b.m, chave_de(c.fonte, *b.ctx));
}
void sair(EfeitoComp& s, const dsp::ParametrosDoCompressor& p, const Estereo& b) {
  const float tf = static_cast<float>(b.taxa);
  dsp::comprimir_sem_chave(s.l, p, tf, b.l);
  dsp::comprimir_sem_chave(s.r, p, tf, b.r);
}
void sair(EfeitoComp& s, const dsp::ParametrosDoCompressor& p, const Mono& b) {
  dsp::comprimir_sem_chave(s.l, p, b.taxa, b.m);
}
void preparar(EfeitoComp&, const plano::CompDoPlano&, std::uint32_t) {}
float reducao(const EfeitoComp& s) { return std::max(s.l.reducao_db, s.r.reducao_db); }

// "gate"
void rodar(EfeitoGate& s, const plano::GateDoPlano& g, const Estereo& b) {
  const float tf = static_cast<float>(b.taxa);
  const auto p = parametros_do_gate(g);
  const auto chave = chave_de(g.fonte, *b.ctx);
  dsp::processar_portao(s.l, p, tf, b.l, chave);
  dsp::processar_portao(s.r, p, tf, b.r, chave);
}
void rodar(EfeitoGate& s, const plano::GateDoPlano& g, const Mono& b) {
  dsp::processar_portao(s.l, parametros_do_gate(g), b.taxa, b.m, chave_de(g.fonte, *b.ctx));
}
void sair(EfeitoGate& s, const dsp::ParametrosDoPortao& p, const Estereo& b) {
  const float tf = static_cast<float>(b.taxa);
  dsp::processar_portao_sem_chave(s.l, p, tf, b.l);
  dsp::processar_portao_sem_chave(s.r, p, tf, b.r);
}
void sair(EfeitoGate& s, const dsp::ParametrosDoPortao& p, const Mono& b) {
  dsp::processar_portao_sem_chave(s.l, p, b.taxa, b.m);
}
void preparar(EfeitoGate& s, const plano::GateDoPlano&, std::uint32_t taxa) {
  const float tf = static_cast<float>(taxa);
  dsp::preparar_portao(s.l, tf);
  dsp::preparar_portao(s.r, tf);
}
float reducao(const EfeitoGate& s) { return std::max(s.l.reducao_db, s.r.reducao_db); }

// "reverb": the room (stereo only).
void rodar(EfeitoEspaco& s, const plano::ReverbDoPlano& p, const Estereo& b) {
  dsp::processar_espaco(*s.s, p, b.taxa, b.l, b.r);
}
void sair(EfeitoEspaco& s, const dsp::ParametrosDoEspaco& p, const Estereo& b) {
  dsp::processar_espaco(*s.s, p, b.taxa, b.l, b.r);
}
void preparar(EfeitoEspaco& s, const plano::ReverbDoPlano&, std::uint32_t taxa) { dsp::preparar_espaco(*s.s, taxa); }
float reducao(const EfeitoEspaco&) { return 0; }

// "delay": the room's echo (stereo only).
void rodar(EfeitoEco& s, const plano::DelayDoPlano& p, const Estereo& b) {
  dsp::processar_eco_do_espaco(*s.s, p, b.taxa, b.l, b.r);
}
void sair(EfeitoEco& s, const dsp::ParametrosDoEco& p, const Estereo& b) {
  dsp::processar_eco_do_espaco(*s.s, p, b.taxa, b.l, b.r);
}
void preparar(EfeitoEco& s, const plano::DelayDoPlano&, std::uint32_t taxa) { dsp::preparar_eco(*s.s, taxa); }
float reducao(const EfeitoEco&) { return 0; }

// "reverb-qz" (stereo only)
void rodar(EfeitoReverbQz& s, const plano::ReverbQzDoPlano& p, const Estereo& b) {
  dsp::processar_reverb(*s.s, p, b.taxa, b.l, b.r);
}
void sair(EfeitoReverbQz& s, const dsp::ParametrosDoReverb& p, const Estereo& b) {
  dsp::processar_reverb(*s.s, p, b.taxa, b.l, b.r);
}
void preparar(EfeitoReverbQz& s, const plano::ReverbQzDoPlano&, std::uint32_t taxa) { dsp::preparar_reverb(*s.s, taxa); }
float reducao(const EfeitoReverbQz&) { return 0; }

// "delay-qz" (stereo only)
void rodar(EfeitoDelayQz& s, const plano::DelayQzDoPlano& p, const Estereo& b) {
  dsp::processar_delay(*s.s, p, b.taxa, b.l, b.r);
}
void sair(EfeitoDelayQz& s, const dsp::ParametrosDoDelay& p, const Estereo& b) {
  dsp::processar_delay(*s.s, p, b.taxa, b.l, b.r);
}
void preparar(EfeitoDelayQz& s, const plano::DelayQzDoPlano&, std::uint32_t taxa) {
  dsp::preparar_linhas_do_delay(*s.s, taxa);
}
float reducao(const EfeitoDelayQz&) { return 0; }

// "eq-qz"
void rodar(EfeitoEqQz& s, const plano::EqQzDoPlano& eq, const Estereo& b) {
  dsp::processar_eq(*s.s, montar_parametros_do_eq_qz(eq), static_cast<float>(b.taxa), b.l, b.r,
                    chaves_do_eq(eq, *b.ctx));
}
void rodar(EfeitoEqQz& s, const plano::EqQzDoPlano& eq, const Mono& b) {
  dsp::processar_eq(*s.s, montar_parametros_do_eq_qz(eq), b.taxa, b.m, std::nullopt, chaves_do_eq(eq, *b.ctx));
}
void sair(EfeitoEqQz& s, const ParametrosDoEqQz& p, const Estereo& b) {
  dsp::processar_eq(*s.s, p, static_cast<float>(b.taxa), b.l, b.r, {});
}
void sair(EfeitoEqQz& s, const ParametrosDoEqQz& p, const Mono& b) {
  dsp::processar_eq(*s.s, p, b.taxa, b.m, std::nullopt, {});
}
void preparar(EfeitoEqQz&, const plano::EqQzDoPlano&, std::uint32_t) {}
float reducao(const EfeitoEqQz& s) { return s.s->maior_corte_db; }

// "vst": the block goes to the plug-in host; a leaving instance plays no more.
void rodar(EfeitoVst&, const plano::VstDoPlano& v, const Estereo& b) {
  if (b.ctx->plugins) (void)b.ctx->plugins->processar(v.id, b.l, b.r);
}
void rodar(EfeitoVst&, const plano::VstDoPlano& v, const Mono& b) {
  if (!b.ctx->plugins) return;
  copiar_para(*b.lado_r, b.m);
  if (b.ctx->plugins->processar(v.id, b.m, *b.lado_r))
    for (std::size_t k = 0; k < b.m.size(); ++k) b.m[k] = (b.m[k] + (*b.lado_r)[k]) * 0.5f;
}
void sair(EfeitoVst&, const std::monostate&, const Estereo&) {}
void sair(EfeitoVst&, const std::monostate&, const Mono&) {}
void preparar(EfeitoVst&, const plano::VstDoPlano&, std::uint32_t) {}
float reducao(const EfeitoVst&) { return 0; }

// The mono pass-through of the kinds a mono chain does not run.
float reducao(const EfeitoPassagem&) { return 0; }

// The plan record of the kind whose state is `S`.
template <class S, class Conteudo = EtapaDoPlano::Conteudo>
struct RegistroDoEstado;
template <class S, class... R>
struct RegistroDoEstado<S, std::variant<R...>> {
  using Tipo = std::variant_alternative_t<
      detalhe::PosicaoNaVariante<S, std::variant<typename EfeitoDaEtapa<R>::Estado...>>::valor, std::variant<R...>>;
};

template <class S>
constexpr bool roda_no_estereo = !std::is_same_v<S, EfeitoPassagem>;
template <class S>
constexpr bool roda_no_mono = [] {
  if constexpr (std::is_same_v<S, EfeitoPassagem>) return false;
  else return !EfeitoDaEtapa<typename RegistroDoEstado<S>::Tipo>::passa_no_mono;
}();

// ---- one active stage ----
void processar_etapa_estereo(EstadoDoEfeito& est, const EtapaDoPlano& etapa, std::uint32_t taxa, std::span<float> l,
                             std::span<float> r, const ContextoDaCadeia& ctx) {
  const Estereo b{taxa, l, r, &ctx};
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (roda_no_estereo<S>) rodar(s, std::get<typename RegistroDoEstado<S>::Tipo>(etapa.conteudo), b);
      },
      est);
}

void processar_etapa_mono(EstadoDoEfeito& est, const EtapaDoPlano& etapa, float taxa, std::span<float> m,
                          std::vector<float>& lado_r, const ContextoDaCadeia& ctx) {
  const Mono b{taxa, m, &lado_r, &ctx};
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        // The time-based kinds pass a mono block through.
        if constexpr (roda_no_mono<S>) rodar(s, std::get<typename RegistroDoEstado<S>::Tipo>(etapa.conteudo), b);
      },
      est);
}

// ---- a leaving stage, with the parameters it kept ----
template <class Bloco>
void processar_saindo_etapa(EtapaViva& e, const Bloco& b) {
  std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        constexpr bool roda = std::is_same_v<Bloco, Estereo> ? roda_no_estereo<S> : roda_no_mono<S>;
        if constexpr (roda) {
          using P = typename EfeitoDaEtapa<typename RegistroDoEstado<S>::Tipo>::Parametros;
          if (auto* p = std::get_if<P>(&e.parametros)) sair(s, *p, b);
        }
      },
      e.estado);
}

void processar_saindo_estereo_etapa(EtapaViva& e, std::uint32_t taxa, std::span<float> l, std::span<float> r) {
  processar_saindo_etapa(e, Estereo{taxa, l, r, nullptr});
}

void processar_saindo_mono_etapa(EtapaViva& e, float taxa, std::span<float> m) {
  processar_saindo_etapa(e, Mono{taxa, m, nullptr, nullptr});
}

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
  const std::size_t n = etapas.size();
  if (c.rascunho.capacity() < 16) reservar_cadeia(c);
  for (auto& e : c.rascunho)
    if (e) descartar(std::move(*e), ctx);
  c.rascunho.clear();
  for (auto& e : c.etapas) c.rascunho.emplace_back(std::move(e));
  c.etapas.clear();
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t tipo = tipo_para_casar(etapas[i], mono);
    std::size_t k = cursor;
    for (; k < c.rascunho.size(); ++k)
      if (c.rascunho[k] && c.rascunho[k]->estado.index() == tipo) break;
    if (k < c.rascunho.size()) {
      for (std::size_t j = cursor; j < k; ++j)
        if (c.rascunho[j]) {
          c.saindo.push_back(EtapaSaindo{i, std::move(*c.rascunho[j])});
          c.rascunho[j].reset();
        }
      c.etapas.push_back(std::move(*c.rascunho[k]));
      c.rascunho[k].reset();
      cursor = k + 1;
    } else {
      std::optional<EstadoDoEfeito> pronto;
      if (ctx.prontos) pronto = ctx.prontos->tirar(tipo);
      c.etapas.push_back(EtapaViva{std::monostate{}, pronto ? std::move(*pronto) : criar(etapas[i]),
                                   c.ja_rodou ? 0.0f : 1.0f});
    }
  }
  for (auto& e : c.rascunho)
    if (e) {
      c.saindo.push_back(EtapaSaindo{n, std::move(*e)});
      e.reset();
    }
  c.rascunho.clear();
  if (!c.ja_rodou) {
    for (auto& s : c.saindo) descartar(std::move(s.etapa), ctx);
    c.saindo.clear();
  }
}

template <class Cadeia>
bool precisa_reconstruir(const Cadeia& c, const std::vector<EtapaDoPlano>& etapas, bool mono) {
  if (c.etapas.size() != etapas.size()) return true;
  for (std::size_t i = 0; i < etapas.size(); ++i)
    if (c.etapas[i].estado.index() != tipo_para_casar(etapas[i], mono)) return true;
  return false;
}

void processar_saindo_estereo(CadeiaEstereo& c, std::size_t i, bool fim, std::size_t n, std::uint32_t taxa, float passo,
                              std::span<float> l, std::span<float> r, const ContextoDaCadeia& ctx) {
  for (std::size_t j = 0; j < c.saindo.size();) {
    auto& s = c.saindo[j];
    const bool devido = fim ? s.posicao >= n : s.posicao == i;
    if (!devido) {
      ++j;
      continue;
    }
    copiar_para(c.seco_l, l);
    copiar_para(c.seco_r, r);
    processar_saindo_estereo_etapa(s.etapa, taxa, l, r);
    const float g0 = s.etapa.ganho;
    misturar_descendo(r, c.seco_r, g0, passo);
    s.etapa.ganho = misturar_descendo(l, c.seco_l, g0, passo);
    if (s.etapa.ganho == 0.0f) {
      descartar(std::move(s.etapa), ctx);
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
  const float passo = 1.0f / std::max(taxa * 0.01f, 1.0f);
  Analisador* a = ctx.analisador;
  for (std::size_t i = 0; i < n; ++i) {
    processar_saindo_mono(c, i, false, n, taxa, passo, m, ctx);
    auto& e = c.etapas[i];
    e.parametros = copiar_parametros(etapas[i]);
    const bool mistura = e.ganho < 1.0f;
    if (mistura) copiar_para(c.seco, m);
    if (a && a->posicao == i) {
      analisar_antes(*a, m, std::nullopt);
      if (!a->ativo) {
        analisar_depois(*a, m, std::nullopt, 0);
        processar_etapa_mono(e.estado, etapas[i], taxa, m, c.lado_r, ctx);
        if (mistura) e.ganho = misturar_subindo(m, c.seco, e.ganho, passo);
      } else {
        processar_etapa_mono(e.estado, etapas[i], taxa, m, c.lado_r, ctx);
        if (auto* q = std::get_if<EfeitoEqQz>(&e.estado)) marcar_bandas(*a, q->s->ganho_dinamico_db);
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
  if (a && !a->capturou) {
    analisar_antes(*a, m, std::nullopt);
    analisar_depois(*a, m, std::nullopt, 0);
  }
}

}  // namespace

std::shared_ptr<ClienteDePlugins> cliente_de_plugins_atual() {
  std::shared_lock l(trava_do_cliente);
  return cliente_global;
}

void instalar_cliente_de_plugins(std::shared_ptr<ClienteDePlugins> cliente) {
  std::unique_lock l(trava_do_cliente);
  cliente_global.swap(cliente);
}

void Lixeira::guardar(EtapaViva&& e) { etapas.push_back(std::move(e)); }
void Lixeira::guardar(std::vector<float>&& b) {
  if (b.capacity() != 0) buffers.push_back(std::move(b));
}
void Lixeira::guardar(std::unique_ptr<Analisador>&& a) {
  if (a) analisadores.push_back(std::move(a));
}
void Lixeira::esvaziar() {
  etapas.clear();
  buffers.clear();
  analisadores.clear();
}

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

EstadoDoEfeito criar_estado_mono(const EtapaDoPlano& etapa) {
  return std::visit(
      [](const auto& registro) -> EstadoDoEfeito {
        using E = EfeitoDaEtapa<std::decay_t<decltype(registro)>>;
        if constexpr (E::passa_no_mono) return EfeitoPassagem{};
        else return E::criar();
      },
      etapa.conteudo);
}

EstadoDoProcessamento novo_processamento(float taxa) {
  EstadoDoProcessamento e;
  dsp::reservar_biquads(e.eq, 8);
  dsp::preparar_portao(e.gate, taxa);
  reservar_cadeia(e.cadeia);
  return e;
}

CadeiaEstereo nova_cadeia_estereo() {
  CadeiaEstereo c;
  reservar_cadeia(c);
  return c;
}

std::optional<EstadoDoEfeito> EstadosProntos::tirar(std::size_t tipo) {
  for (EstadosProntos* p = this; p; p = p->mais) {
    auto& v = p->estados;
    for (std::size_t k = 0; k < v.size(); ++k)
      if (v[k].index() == tipo) {
        std::optional<EstadoDoEfeito> r(std::move(v[k]));
        if (k + 1 != v.size()) v[k] = std::move(v.back());
        v.pop_back();
        return r;
      }
  }
  return std::nullopt;
}

void preparar_estados(EstadosProntos& prontos, const std::vector<EtapaDoPlano>& etapas, bool mono,
                      std::uint32_t taxa) {
  for (const auto& etapa : etapas) {
    EstadoDoEfeito e = mono ? criar_estado_mono(etapa) : criar_estado(etapa);
    // Sized now for the rate and the sections, so that the first block finds nothing to make.
    std::visit(
        [&](auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (!std::is_same_v<S, EfeitoPassagem>)
            preparar(s, std::get<typename RegistroDoEstado<S>::Tipo>(etapa.conteudo), taxa);
        },
        e);
    prontos.estados.push_back(std::move(e));
  }
}

dsp::ParametrosDoCompressor parametros_do_comp(const plano::CompDoPlano& c) {
  dsp::ParametrosDoCompressor p;
  p.limiar_db = c.limiar_db;
  p.razao = c.razao;
  p.ataque_ms = c.ataque_ms;
  p.solta_ms = c.solta_ms;
  p.ganho_db = c.ganho_db;
  p.joelho_db = c.joelho_db;
  p.rms = c.rms;
  p.hpf_hz = c.hpf_hz;
  p.solta_auto = c.solta_auto;
  p.entrada_db = c.entrada_db;
  p.cor = c.cor;
  p.mix = c.mix;
  p.teto_db = c.teto_db;
  return p;
}

dsp::ParametrosDoPortao parametros_do_gate(const plano::GateDoPlano& g) {
  auto nao_negativo = [](float v) { return (std::isnan(v) || v < 0) ? 0.0f : v; };
  dsp::ParametrosDoPortao p;
  p.limiar_db = g.limiar_db;
  p.faixa_db = g.faixa_db;
  p.ataque_ms = g.ataque_ms;
  p.segura_ms = g.segura_ms;
  p.solta_ms = g.solta_ms;
  p.filtro_hz = nao_negativo(g.filtro_hz);
  p.modelo = g.modelo;
  p.razao = nao_negativo(g.razao);
  p.filtro_alto_hz = nao_negativo(g.filtro_alto_hz);
  p.antecipacao_ms = nao_negativo(g.antecipacao_ms);
  p.histerese_db = nao_negativo(g.histerese_db);
  p.rms = g.rms;
  p.escutar = g.escutar;
  return p;
}

ParametrosDoEqQz montar_parametros_do_eq_qz(const plano::EqQzDoPlano& eq) {
  ParametrosDoEqQz p;
  const std::size_t n = eq.bandas.size();
  if (eq.solo && *eq.solo < 8 && *eq.solo < n) p.solo = *eq.solo;
  for (std::size_t k = 0; k < 8; ++k) {
    auto& b = p.bandas[k];
    if (k < n) {
      const auto& o = eq.bandas[k];
      b.ligada = o.ligada;
      b.tipo = static_cast<dsp::TipoDaBanda>(o.tipo);
      b.freq_hz = o.freq_hz;
      b.ganho_db = o.ganho_db;
      b.q = o.q;
      b.canal = static_cast<dsp::CanalDaBanda>(o.canal);
      if (o.dinamica)
        b.dinamica = dsp::DinamicaDaBanda{o.dinamica->limiar_db, o.dinamica->faixa_db, o.dinamica->ataque_ms,
                                          o.dinamica->solta_ms};
    } else {
      b = dsp::BandaDoEq{};
      b.ligada = false;
      b.tipo = dsp::TipoDaBanda::bell;
      b.canal = dsp::CanalDaBanda::stereo;
      b.freq_hz = 1000;
      b.ganho_db = 0;
      b.q = 1;
    }
  }
  p.hpf = dsp::CorteDoEq{eq.hpf.freq_hz, eq.hpf.inclinacao, eq.hpf.ligado};
  p.lpf = dsp::CorteDoEq{eq.lpf.freq_hz, eq.lpf.inclinacao, eq.lpf.ligado};
  p.saida_db = eq.saida_db;
  p.auto_ganho = eq.auto_ganho;
  return p;
}

ParametrosDaEtapa copiar_parametros(const EtapaDoPlano& etapa) {
  return std::visit(
      [](const auto& registro) -> ParametrosDaEtapa {
        return EfeitoDaEtapa<std::decay_t<decltype(registro)>>::parametros(registro);
      },
      etapa.conteudo);
}

float reducao_db(const EstadoDoEfeito& estado) {
  return std::visit([](const auto& s) { return reducao(s); }, estado);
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
  a->mistura.reserve(4096);
  return a;
}

namespace {
std::span<const float> mono_de(Analisador& a, std::span<const float> l, std::optional<std::span<const float>> r) {
  if (!r) return l;
  const std::size_t n = std::min(l.size(), r->size());
  a.mistura.resize(n);
  for (std::size_t k = 0; k < n; ++k) a.mistura[k] = (l[k] + (*r)[k]) * 0.5f;
  return a.mistura;
}
}  // namespace

void analisar_antes(Analisador& a, std::span<const float> l, std::optional<std::span<const float>> r) {
  a.pico_antes = maior_absoluto(l, a.pico_antes);
  if (r) a.pico_antes = maior_absoluto(*r, a.pico_antes);
  dsp::analisar_espectro(a.espectro_antes, mono_de(a, l, r));
}

void analisar_depois(Analisador& a, std::span<const float> l, std::optional<std::span<const float>> r, float reducao) {
  a.pico_depois = maior_absoluto(l, a.pico_depois);
  if (r) a.pico_depois = maior_absoluto(*r, a.pico_depois);
  a.reducao_db = std::max(a.reducao_db, reducao);
  const auto m = mono_de(a, l, r);
  dsp::acumular_tercos(a.tercos, m);
  dsp::analisar_espectro(a.espectro_depois, m);
  a.capturou = true;
}

void marcar_bandas(Analisador& a, const std::array<float, 8>& ganhos) {
  for (std::size_t k = 0; k < 8; ++k) {
    a.reforcos[k] = std::max({a.reforcos[k], ganhos[k], 0.0f});
    a.cortes[k] = std::max({a.cortes[k], -ganhos[k], 0.0f});
  }
}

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
  for (std::size_t j = 0; j < n; ++j)
    destino[j] = std::isnan(destino[j]) ? v[j] : std::max(destino[j], v[j]);
  a.pico_antes = a.pico_depois = a.reducao_db = 0;
  a.reforcos.fill(0);
  a.cortes.fill(0);
  a.capturou = false;
}

// ---- chains ----
void processar_cadeia_estereo(CadeiaEstereo& c, const std::vector<EtapaDoPlano>& etapas, std::uint32_t taxa,
                              std::span<float> l, std::span<float> r, const ContextoDaCadeia& ctx) {
  if (precisa_reconstruir(c, etapas, false)) reconstruir(c, etapas, false, criar_estado, ctx);
  const std::size_t n = etapas.size();
  const float passo = 1.0f / std::max(static_cast<float>(taxa) * 0.01f, 1.0f);
  Analisador* a = ctx.analisador;
  auto misturar = [&](EtapaViva& e) {
    const float g0 = e.ganho;
    misturar_subindo(r, c.seco_r, g0, passo);
    e.ganho = misturar_subindo(l, c.seco_l, g0, passo);
  };
  for (std::size_t i = 0; i < n; ++i) {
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
        if (auto* q = std::get_if<EfeitoEqQz>(&e.estado)) marcar_bandas(*a, q->s->ganho_dinamico_db);
        const float red = reducao_db(e.estado);
        if (mistura) misturar(e);
        analisar_depois(*a, l, r, red);
      }
    } else {
      processar_etapa_estereo(e.estado, etapas[i], taxa, l, r, ctx);
      if (mistura) misturar(e);
    }
  }
  processar_saindo_estereo(c, n, true, n, taxa, passo, l, r, ctx);
  c.ja_rodou = true;
  if (a && !a->capturou) {
    analisar_antes(*a, l, r);
    analisar_depois(*a, l, r, 0);
  }
}

void processar_faixa(EstadoDoProcessamento& est, const plano::ProcessamentoDaFaixa& proc, float taxa,
                     std::span<float> m, const ContextoDaCadeia& ctx) {
  if (proc.inverter)
    for (float& x : m) x = -x;
  if (proc.gate) dsp::processar_portao_sem_chave(est.gate, parametros_do_gate(*proc.gate), taxa, m);
  dsp::trocar_coeficientes(est.eq, proc.eq);
  dsp::processar_biquads(est.eq, m);
  if (proc.comp) dsp::comprimir_sem_chave(est.comp, parametros_do_comp(*proc.comp), taxa, m);
  processar_cadeia_mono(est.cadeia, proc.cadeia, taxa, m, ctx);
}

}  // namespace qz::motor
