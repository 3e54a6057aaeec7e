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

// ---- one active stage ----
void processar_etapa_estereo(EstadoDoEfeito& est, const EtapaDoPlano& etapa, std::uint32_t taxa, std::span<float> l,
                             std::span<float> r, const ContextoDaCadeia& ctx) {
  const float tf = static_cast<float>(taxa);
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, EfeitoEq>) {
          const auto& secoes = std::get<plano::Eq>(etapa.conteudo).secoes;
          dsp::trocar_coeficientes(s.l, secoes);
          dsp::processar_biquads(s.l, l);
          dsp::trocar_coeficientes(s.r, secoes);
          dsp::processar_biquads(s.r, r);
        } else if constexpr (std::is_same_v<T, EfeitoComp>) {
          const auto& c = std::get<plano::CompDoPlano>(etapa.conteudo);
          const auto p = parametros_do_comp(c);
          const auto chave = chave_de(c.fonte, ctx);
          dsp::comprimir(s.l, p, tf, l, chave);
          dsp::comprimir(s.r, p, tf, r, chave);
        } else if constexpr (std::is_same_v<T, EfeitoGate>) {
          const auto& g = std::get<plano::GateDoPlano>(etapa.conteudo);
          const auto p = parametros_do_gate(g);
          const auto chave = chave_de(g.fonte, ctx);
          dsp::processar_portao(s.l, p, tf, l, chave);
          dsp::processar_portao(s.r, p, tf, r, chave);
        } else if constexpr (std::is_same_v<T, EfeitoEspaco>) {
          dsp::processar_espaco(*s.s, std::get<plano::ReverbDoPlano>(etapa.conteudo), taxa, l, r);
        } else if constexpr (std::is_same_v<T, EfeitoEco>) {
          dsp::processar_eco_do_espaco(*s.s, std::get<plano::DelayDoPlano>(etapa.conteudo), taxa, l, r);
        } else if constexpr (std::is_same_v<T, EfeitoReverbQz>) {
          dsp::processar_reverb(*s.s, std::get<plano::ReverbQzDoPlano>(etapa.conteudo), taxa, l, r);
        } else if constexpr (std::is_same_v<T, EfeitoDelayQz>) {
          dsp::processar_delay(*s.s, std::get<plano::DelayQzDoPlano>(etapa.conteudo), taxa, l, r);
        } else if constexpr (std::is_same_v<T, EfeitoEqQz>) {
          const auto& eq = std::get<plano::EqQzDoPlano>(etapa.conteudo);
          dsp::processar_eq(*s.s, montar_parametros_do_eq_qz(eq), tf, l, r, chaves_do_eq(eq, ctx));
        } else if constexpr (std::is_same_v<T, EfeitoVst>) {
          if (ctx.plugins) (void)ctx.plugins->processar(std::get<plano::VstDoPlano>(etapa.conteudo).id, l, r);
        }
      },
      est);
}

void processar_etapa_mono(EstadoDoEfeito& est, const EtapaDoPlano& etapa, float taxa, std::span<float> m,
                          std::vector<float>& lado_r, const ContextoDaCadeia& ctx) {
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, EfeitoEq>) {
          dsp::trocar_coeficientes(s.l, std::get<plano::Eq>(etapa.conteudo).secoes);
          dsp::processar_biquads(s.l, m);
        } else if constexpr (std::is_same_v<T, EfeitoComp>) {
          const auto& c = std::get<plano::CompDoPlano>(etapa.conteudo);
          dsp::comprimir(s.l, parametros_do_comp(c), taxa, m, chave_de(c.fonte, ctx));
        } else if constexpr (std::is_same_v<T, EfeitoGate>) {
          const auto& g = std::get<plano::GateDoPlano>(etapa.conteudo);
          dsp::processar_portao(s.l, parametros_do_gate(g), taxa, m, chave_de(g.fonte, ctx));
        } else if constexpr (std::is_same_v<T, EfeitoEqQz>) {
          const auto& eq = std::get<plano::EqQzDoPlano>(etapa.conteudo);
          dsp::processar_eq(*s.s, montar_parametros_do_eq_qz(eq), taxa, m, std::nullopt, chaves_do_eq(eq, ctx));
        } else if constexpr (std::is_same_v<T, EfeitoVst>) {
          if (!ctx.plugins) return;
          copiar_para(lado_r, m);
          if (ctx.plugins->processar(std::get<plano::VstDoPlano>(etapa.conteudo).id, m, lado_r))
            for (std::size_t k = 0; k < m.size(); ++k) m[k] = (m[k] + lado_r[k]) * 0.5f;
        }
        // The time-based kinds pass a mono block through.
      },
      est);
}

// ---- a leaving stage, with the parameters it kept ----
void processar_saindo_estereo_etapa(EtapaViva& e, std::uint32_t taxa, std::span<float> l, std::span<float> r) {
  const float tf = static_cast<float>(taxa);
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, EfeitoEq>) {
          dsp::processar_biquads(s.l, l);
          dsp::processar_biquads(s.r, r);
        } else if constexpr (std::is_same_v<T, EfeitoComp>) {
          if (auto* p = std::get_if<dsp::CompDoPlano>(&e.parametros)) {
            dsp::comprimir_sem_chave(s.l, *p, tf, l);
            dsp::comprimir_sem_chave(s.r, *p, tf, r);
          }
        } else if constexpr (std::is_same_v<T, EfeitoGate>) {
          if (auto* p = std::get_if<dsp::GateDoPlano>(&e.parametros)) {
            dsp::processar_portao_sem_chave(s.l, *p, tf, l);
            dsp::processar_portao_sem_chave(s.r, *p, tf, r);
          }
        } else if constexpr (std::is_same_v<T, EfeitoEspaco>) {
          if (auto* p = std::get_if<dsp::ReverbDoPlano>(&e.parametros)) dsp::processar_espaco(*s.s, *p, taxa, l, r);
        } else if constexpr (std::is_same_v<T, EfeitoEco>) {
          if (auto* p = std::get_if<dsp::DelayDoPlano>(&e.parametros)) dsp::processar_eco_do_espaco(*s.s, *p, taxa, l, r);
        } else if constexpr (std::is_same_v<T, EfeitoReverbQz>) {
          if (auto* p = std::get_if<dsp::ReverbQzDoPlano>(&e.parametros)) dsp::processar_reverb(*s.s, *p, taxa, l, r);
        } else if constexpr (std::is_same_v<T, EfeitoDelayQz>) {
          if (auto* p = std::get_if<dsp::DelayQzDoPlano>(&e.parametros)) dsp::processar_delay(*s.s, *p, taxa, l, r);
        } else if constexpr (std::is_same_v<T, EfeitoEqQz>) {
          if (auto* p = std::get_if<ParametrosDoEqQz>(&e.parametros)) dsp::processar_eq(*s.s, *p, tf, l, r, {});
        }
      },
      e.estado);
}

void processar_saindo_mono_etapa(EtapaViva& e, float taxa, std::span<float> m) {
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, EfeitoEq>) {
          dsp::processar_biquads(s.l, m);
        } else if constexpr (std::is_same_v<T, EfeitoComp>) {
          if (auto* p = std::get_if<dsp::CompDoPlano>(&e.parametros)) dsp::comprimir_sem_chave(s.l, *p, taxa, m);
        } else if constexpr (std::is_same_v<T, EfeitoGate>) {
          if (auto* p = std::get_if<dsp::GateDoPlano>(&e.parametros)) dsp::processar_portao_sem_chave(s.l, *p, taxa, m);
        } else if constexpr (std::is_same_v<T, EfeitoEqQz>) {
          if (auto* p = std::get_if<ParametrosDoEqQz>(&e.parametros)) dsp::processar_eq(*s.s, *p, taxa, m, std::nullopt, {});
        }
      },
      e.estado);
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
  const std::size_t i = etapa.conteudo.index();
  if (mono && i >= 3 && i <= 6) return 9;
  return i;
}

EstadoDoEfeito criar_estado(const EtapaDoPlano& etapa) {
  switch (etapa.conteudo.index()) {
    case 0: return EfeitoEq{};
    case 1: return EfeitoComp{};
    case 2: return EfeitoGate{};
    case 3: return EfeitoEspaco{std::make_unique<dsp::EstadoDoEspaco>()};
    case 4: return EfeitoEco{std::make_unique<dsp::EstadoDoEco>()};
    case 5: return EfeitoReverbQz{std::make_unique<dsp::EstadoDoReverb>()};
    case 6: return EfeitoDelayQz{std::make_unique<dsp::EstadoDoDelay>()};
    case 7: return EfeitoEqQz{std::make_unique<dsp::EstadoDoEq>(dsp::criar_estado_de_eq())};
    default: return EfeitoVst{};
  }
}

EstadoDoEfeito criar_estado_mono(const EtapaDoPlano& etapa) {
  const std::size_t i = etapa.conteudo.index();
  if (i >= 3 && i <= 6) return EfeitoPassagem{};
  return criar_estado(etapa);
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
  const float tf = static_cast<float>(taxa);
  for (const auto& etapa : etapas) {
    EstadoDoEfeito e = mono ? criar_estado_mono(etapa) : criar_estado(etapa);
    // Sized now for the rate and the sections, so that the first block finds nothing to make.
    std::visit(
        [&](auto& s) {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, EfeitoEq>) {
            const std::size_t n = std::max<std::size_t>(std::get<plano::Eq>(etapa.conteudo).secoes.size(), 8);
            dsp::reservar_biquads(s.l, n);
            dsp::reservar_biquads(s.r, n);
          } else if constexpr (std::is_same_v<T, EfeitoGate>) {
            dsp::preparar_portao(s.l, tf);
            dsp::preparar_portao(s.r, tf);
          } else if constexpr (std::is_same_v<T, EfeitoEspaco>) {
            dsp::preparar_espaco(*s.s, taxa);
          } else if constexpr (std::is_same_v<T, EfeitoEco>) {
            dsp::preparar_eco(*s.s, taxa);
          } else if constexpr (std::is_same_v<T, EfeitoReverbQz>) {
            dsp::preparar_reverb(*s.s, taxa);
          } else if constexpr (std::is_same_v<T, EfeitoDelayQz>) {
            dsp::preparar_linhas_do_delay(*s.s, taxa);
          }
        },
        e);
    prontos.estados.push_back(std::move(e));
  }
}

dsp::CompDoPlano parametros_do_comp(const plano::CompDoPlano& c) {
  dsp::CompDoPlano p;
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

dsp::GateDoPlano parametros_do_gate(const plano::GateDoPlano& g) {
  auto nao_negativo = [](float v) { return (std::isnan(v) || v < 0) ? 0.0f : v; };
  dsp::GateDoPlano p;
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
      b.tipo = static_cast<dsp::TipoDaBandaNoPlano>(o.tipo);
      b.freq_hz = o.freq_hz;
      b.ganho_db = o.ganho_db;
      b.q = o.q;
      b.canal = static_cast<dsp::CanalDaBandaNoPlano>(o.canal);
      if (o.dinamica)
        b.dinamica = dsp::DinamicaNoPlano{o.dinamica->limiar_db, o.dinamica->faixa_db, o.dinamica->ataque_ms,
                                          o.dinamica->solta_ms};
    } else {
      b = dsp::BandaDoEq{};
      b.ligada = false;
      b.tipo = dsp::TipoDaBandaNoPlano::bell;
      b.canal = dsp::CanalDaBandaNoPlano::stereo;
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
      [](const auto& s) -> ParametrosDaEtapa {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, plano::CompDoPlano>) return parametros_do_comp(s);
        else if constexpr (std::is_same_v<T, plano::GateDoPlano>) return parametros_do_gate(s);
        else if constexpr (std::is_same_v<T, plano::EqQzDoPlano>) return montar_parametros_do_eq_qz(s);
        else if constexpr (std::is_same_v<T, plano::ReverbDoPlano> || std::is_same_v<T, plano::DelayDoPlano> ||
                           std::is_same_v<T, plano::ReverbQzDoPlano> || std::is_same_v<T, plano::DelayQzDoPlano>)
          return s;
        else return std::monostate{};
      },
      etapa.conteudo);
}

float reducao_db(const EstadoDoEfeito& estado) {
  if (const auto* c = std::get_if<EfeitoComp>(&estado)) return std::max(c->l.reducao_db, c->r.reducao_db);
  if (const auto* g = std::get_if<EfeitoGate>(&estado)) return std::max(g->l.reducao_db, g->r.reducao_db);
  if (const auto* e = std::get_if<EfeitoEqQz>(&estado)) return e->s->maior_corte_db;
  return 0;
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
