/*
 * Connects the modelled reverb to the plan and to the effect chain. One half gives the reader of
 * the plan the texts for the model enum and for the parameter record; the other half wraps the
 * reverb's state in the interface that a chain stage has. The state comes from criar, is prepared
 * for a sample rate, and then carries over from block to block while rodar or sair processes left
 * and right in place.
 */
#pragma once
// "reverb-qz": the modelled reverb (stereo only; a mono chain passes it through).
#include <array>
#include <memory>
#include <tuple>

#include "qz-dsp/reverb.hpp"
#include "qz-studio-motor/etapas/etapa.hpp"

namespace qz::plano {

// The effect's own records serve the plan: the two carry the same fields.
using ModeloDoReverbQzNoPlano = dsp::ModeloDoReverbQz;
using ReverbQzDoPlano = dsp::ParametrosDoReverb;

template <>
struct leitura::NomesDoEnum<ModeloDoReverbQzNoPlano> {
  static constexpr std::string_view nome = "ModeloDoReverbQzNoPlano";
  // The size is fixed at ten: an extra name fails to compile, but a missing one leaves an empty
  // text at the end.
  static constexpr std::array<std::string_view, 10> nomes{
      "hall", "room", "plate", "chamber", "cathedral",
      "spring", "ambience", "shimmer", "gated", "reverse"};
};

template <>
struct leitura::Descricao<ReverbQzDoPlano> {
  using R = ReverbQzDoPlano;
  static constexpr std::string_view nome = "ReverbQzDoPlano";
  // The key texts stand apart from the member names, so renaming a member leaves the key in the
  // plan as it was.
  static constexpr auto campos = std::tuple(
      json::campo_com_padrao("modelo", &R::modelo), json::campo_com_padrao("decaimento_s", &R::decaimento_s),
      json::campo_com_padrao("pre_atraso_ms", &R::pre_atraso_ms),
      json::campo_com_padrao("tamanho", &R::tamanho), json::campo_com_padrao("difusao", &R::difusao),
      json::campo_com_padrao("modulacao", &R::modulacao),
      json::campo_com_padrao("graves_mult", &R::graves_mult),
      json::campo_com_padrao("agudos_mult", &R::agudos_mult),
      json::campo_com_padrao("cruzamento_graves_hz", &R::cruzamento_graves_hz),
      json::campo_com_padrao("cruzamento_agudos_hz", &R::cruzamento_agudos_hz),
      json::campo_com_padrao("corte_baixo_hz", &R::corte_baixo_hz),
      json::campo_com_padrao("corte_alto_hz", &R::corte_alto_hz),
      json::campo_com_padrao("reflexoes", &R::reflexoes), json::campo_com_padrao("largura", &R::largura),
      json::campo_com_padrao("mix", &R::mix), json::campo_com_padrao("shimmer", &R::shimmer),
      json::campo_com_padrao("intervalo_st", &R::intervalo_st));
};

}  // namespace qz::plano

namespace qz::motor {

// Move-only through its pointer, and a move leaves the reverb state at the same address. The
// methods below dereference it unchecked, so an instance must come from criar().
struct EfeitoReverbQz { std::unique_ptr<dsp::EstadoDoReverb> s; };

template <>
struct EfeitoDaEtapa<plano::ReverbQzDoPlano> {
  using Estado = EfeitoReverbQz;
  using Parametros = dsp::ParametrosDoReverb;
  static constexpr bool passa_no_mono = true;
  static Estado criar() { return {std::make_unique<dsp::EstadoDoReverb>()}; }
  static Parametros parametros(const plano::ReverbQzDoPlano& r) { return r; }

  static void rodar(EfeitoReverbQz& s, const plano::ReverbQzDoPlano& p, const BlocoEstereo& b) {
    dsp::processar_reverb(*s.s, p, b.taxa, b.l, b.r);
  }
  // A leaving reverb goes on being processed with its parameters and the same state, exactly as in
  // rodar.
  static void sair(EfeitoReverbQz& s, const dsp::ParametrosDoReverb& p, const BlocoEstereo& b) {
    dsp::processar_reverb(*s.s, p, b.taxa, b.l, b.r);
  }
  static void preparar(EfeitoReverbQz& s, const plano::ReverbQzDoPlano&, std::uint32_t taxa) {
    dsp::preparar_reverb(*s.s, taxa);
  }
  static float reducao(const EfeitoReverbQz&) { return 0; }
};

}  // namespace qz::motor
