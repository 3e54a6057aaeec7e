/*
 * Runs a gate, expander or ducker stage of the plan on stereo or mono blocks. The plan record is
 * converted on each active block, with out-of-range values raised to zero, and the side-chain key
 * is looked up from the chain's context. A leaving stage uses the parameters it kept and no key.
 * Look-ahead delays the signal, so the row also reports a latency, and both channel states are
 * prepared for the sample rate before blocks run.
 */
#pragma once
// "gate": the gate, expander or ducker (also the track's own gate).
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <tuple>

#include "qz-dsp/dinamica.hpp"
#include "qz-studio-motor/etapas/etapa.hpp"

namespace qz::plano {

// The effect's own record serves the plan where the two carry the same fields.
using ModeloDoGateNoPlano = dsp::ModeloDoPortao;

struct GateDoPlano {
  float limiar_db = 0;
  float faixa_db = 0;
  float ataque_ms = 0;
  float segura_ms = 0;
  float solta_ms = 0;
  float filtro_hz = 0;
  std::optional<std::string> fonte{};
  ModeloDoGateNoPlano modelo = ModeloDoGateNoPlano::gate;
  float razao = 0;
  float filtro_alto_hz = 0;
  float antecipacao_ms = 0;
  float histerese_db = 0;
  bool rms = false;
  bool escutar = false;
  bool operator==(const GateDoPlano&) const = default;
};

template <>
struct leitura::NomesDoEnum<ModeloDoGateNoPlano> {
  static constexpr std::string_view nome = "ModeloDoGateNoPlano";
  // Matched to the effect's enumerators by position alone, so the order must follow
  // dsp::ModeloDoPortao.
  static constexpr std::array<std::string_view, 3> nomes{"gate", "expander", "ducker"};
};

template <>
struct leitura::Descricao<GateDoPlano> {
  using R = GateDoPlano;
  static constexpr std::string_view nome = "GateDoPlano";
  // Two keys here place demands on the row at compile time: "antecipacao_ms" requires latencia and
  // "fonte" requires fontes_de_chave. Renaming either key would silently lift its check.
  static constexpr auto campos = std::tuple(
      json::campo("limiar_db", &R::limiar_db), json::campo("faixa_db", &R::faixa_db),
      json::campo("ataque_ms", &R::ataque_ms), json::campo("segura_ms", &R::segura_ms),
      json::campo("solta_ms", &R::solta_ms), json::campo_com_padrao("filtro_hz", &R::filtro_hz),
      json::campo("fonte", &R::fonte), json::campo_com_padrao("modelo", &R::modelo),
      json::campo_com_padrao("razao", &R::razao),
      json::campo_com_padrao("filtro_alto_hz", &R::filtro_alto_hz),
      json::campo_com_padrao("antecipacao_ms", &R::antecipacao_ms),
      json::campo_com_padrao("histerese_db", &R::histerese_db), json::campo_com_padrao("rms", &R::rms),
      json::campo_com_padrao("escutar", &R::escutar));
};

}  // namespace qz::plano

namespace qz::motor {

// One state per channel; mono blocks go through l only.
struct EfeitoGate { dsp::EstadoDoPortao l, r; };

// The gate record with filtro_hz, razao, filtro_alto_hz, antecipacao_ms and histerese_db raised
// to 0 when below 0 or NaN.
inline dsp::ParametrosDoPortao parametros_do_gate(const plano::GateDoPlano& g) {
  // NaN needs its own test because NaN < 0 is false and would let it through. So -3 and NaN both
  // give 0, while 12.5 stays 12.5.
  auto nao_negativo = [](float v) { return (std::isnan(v) || v < 0) ? 0.0f : v; };
  dsp::ParametrosDoPortao p;
  // The threshold, range and three times are copied as given, so a negative threshold in dB keeps
  // its sign.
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

template <>
struct EfeitoDaEtapa<plano::GateDoPlano> {
  using Estado = EfeitoGate;
  using Parametros = dsp::ParametrosDoPortao;
  static constexpr bool passa_no_mono = false;
  static Estado criar() { return {}; }
  static Parametros parametros(const plano::GateDoPlano& g) { return parametros_do_gate(g); }
  // The look-ahead delays the whole signal by its frames.
  static LatenciaDaEtapa latencia(const plano::GateDoPlano& g, std::uint32_t taxa) {
    // Sets only the frame count; instancia stays empty because no plug-in adds to the delay.
    return {dsp::amostras_de_antecipacao(g.antecipacao_ms, static_cast<float>(taxa))};
  }
  template <class Marcar>
  static void fontes_de_chave(const plano::GateDoPlano& g, Marcar&& marcar) { marcar(g.fonte); }

  static void rodar(EfeitoGate& s, const plano::GateDoPlano& g, const BlocoEstereo& b) {
    const float tf = static_cast<float>(b.taxa);
    const auto p = parametros_do_gate(g);
    // One lookup serves both channels, so they are driven by the same key. It needs the non-null
    // context of an active stage.
    const auto chave = chave_de(g.fonte, *b.ctx);
    dsp::processar_portao(s.l, p, tf, b.l, chave);
    dsp::processar_portao(s.r, p, tf, b.r, chave);
  }
  static void rodar(EfeitoGate& s, const plano::GateDoPlano& g, const BlocoMono& b) {
    dsp::processar_portao(s.l, parametros_do_gate(g), b.taxa, b.m, chave_de(g.fonte, *b.ctx));
  }
  // Takes parameters already cleaned by parametros_do_gate, so nothing is converted again.
  static void sair(EfeitoGate& s, const dsp::ParametrosDoPortao& p, const BlocoEstereo& b) {
    const float tf = static_cast<float>(b.taxa);
    dsp::processar_portao_sem_chave(s.l, p, tf, b.l);
    dsp::processar_portao_sem_chave(s.r, p, tf, b.r);
  }
  static void sair(EfeitoGate& s, const dsp::ParametrosDoPortao& p, const BlocoMono& b) {
    dsp::processar_portao_sem_chave(s.l, p, b.taxa, b.m);
  }
  // Both channels are prepared even if the chain turns out to be mono, and the record is not
  // consulted, so the sizing depends on the rate and not on the look-ahead set in the plan.
  static void preparar(EfeitoGate& s, const plano::GateDoPlano&, std::uint32_t taxa) {
    const float tf = static_cast<float>(taxa);
    dsp::preparar_portao(s.l, tf);
    dsp::preparar_portao(s.r, tf);
  }
  // Reports the larger channel value; after mono blocks alone, r still holds its earlier value.
  static float reducao(const EfeitoGate& s) { return std::max(s.l.reducao_db, s.r.reducao_db); }
};

}  // namespace qz::motor
