/*
 * Runs the modelled delay of a plan stage on stereo blocks, with the model chosen by name in the
 * plan. The effect's parameter record is also the plan record, so active and leaving stages hand
 * it to the same processing call. The delay state is created on the heap and its lines are sized
 * for the sample rate before blocks run.
 */
#pragma once
// "delay-qz": the modelled delay (stereo only; a mono chain passes it through).
#include <array>
#include <memory>
#include <tuple>

#include "qz-dsp/delay.hpp"
#include "qz-studio-motor/etapas/etapa.hpp"

namespace qz::plano {

// The effect's own records serve the plan: the two carry the same fields.
using ModeloDoDelayQzNoPlano = dsp::ModeloDoDelayQz;
using DelayQzDoPlano = dsp::ParametrosDoDelay;

template <>
struct leitura::NomesDoEnum<ModeloDoDelayQzNoPlano> {
  static constexpr std::string_view nome = "ModeloDoDelayQzNoPlano";
  // Only its position ties a name to an enumerator of the effect's enum, so a model added or moved
  // there needs the same change here.
  static constexpr std::array<std::string_view, 10> nomes{
      "digital", "tape", "analog", "ping-pong", "slapback",
      "multi-tap", "dual", "reverse", "lo-fi", "modulated"};
};

template <>
struct leitura::Descricao<DelayQzDoPlano> {
  using R = DelayQzDoPlano;
  static constexpr std::string_view nome = "DelayQzDoPlano";
  // All the keys keep their defaults when left out, and those defaults are the initialisers of
  // dsp::ParametrosDoDelay: changing one there changes how plans that omit the key are read.
  static constexpr auto campos = std::tuple(
      json::campo_com_padrao("modelo", &R::modelo), json::campo_com_padrao("tempo_ms", &R::tempo_ms),
      json::campo_com_padrao("tempo_r_ms", &R::tempo_r_ms),
      json::campo_com_padrao("realimentacao", &R::realimentacao),
      json::campo_com_padrao("corte_alto_hz", &R::corte_alto_hz),
      json::campo_com_padrao("corte_baixo_hz", &R::corte_baixo_hz),
      json::campo_com_padrao("modulacao", &R::modulacao), json::campo_com_padrao("vel_mod_hz", &R::vel_mod_hz),
      json::campo_com_padrao("ducking", &R::ducking), json::campo_com_padrao("saturacao", &R::saturacao),
      json::campo_com_padrao("largura", &R::largura), json::campo_com_padrao("mix", &R::mix),
      json::campo_com_padrao("padrao", &R::padrao), json::campo_com_padrao("degradacao", &R::degradacao));
};

}  // namespace qz::plano

namespace qz::motor {

struct EfeitoDelayQz { std::unique_ptr<dsp::EstadoDoDelay> s; };

template <>
struct EfeitoDaEtapa<plano::DelayQzDoPlano> {
  using Estado = EfeitoDelayQz;
  using Parametros = dsp::ParametrosDoDelay;
  static constexpr bool passa_no_mono = true;
  static Estado criar() { return {std::make_unique<dsp::EstadoDoDelay>()}; }
  // Returns a copy, so the leaving stage no longer depends on the plan it came from.
  static Parametros parametros(const plano::DelayQzDoPlano& d) { return d; }

  static void rodar(EfeitoDelayQz& s, const plano::DelayQzDoPlano& p, const BlocoEstereo& b) {
    dsp::processar_delay(*s.s, p, b.taxa, b.l, b.r);
  }
  static void sair(EfeitoDelayQz& s, const dsp::ParametrosDoDelay& p, const BlocoEstereo& b) {
    dsp::processar_delay(*s.s, p, b.taxa, b.l, b.r);
  }
  // Sizing is given the rate but not the record, so the plan's delay times play no part in it.
  static void preparar(EfeitoDelayQz& s, const plano::DelayQzDoPlano&, std::uint32_t taxa) {
    dsp::preparar_linhas_do_delay(*s.s, taxa);
  }
  static float reducao(const EfeitoDelayQz&) { return 0; }
};

}  // namespace qz::motor
