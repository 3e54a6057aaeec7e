/*
 * Passes a stage's audio to the plug-in instance named by the id in the plan. The stage holds no
 * state of its own: the client that reaches the instances is looked up through the block's context
 * on each call, and without one the audio stays as it came.
 */
#pragma once
// "vst": the block goes to the plug-in host; a leaving instance plays no more.
#include <string>
#include <tuple>
#include <variant>

#include "qz-studio-motor/etapas/etapa.hpp"

namespace qz::plano {

struct VstDoPlano {
  std::string id{};
  bool operator==(const VstDoPlano&) const = default;
};

template <>
struct leitura::Descricao<VstDoPlano> {
  static constexpr std::string_view nome = "VstDoPlano";
  static constexpr auto campos = std::tuple(json::campo("id", &VstDoPlano::id));
};

}  // namespace qz::plano

namespace qz::motor {

struct EfeitoVst {};

template <>
struct EfeitoDaEtapa<plano::VstDoPlano> {
  using Estado = EfeitoVst;
  using Parametros = std::monostate;
  static constexpr bool passa_no_mono = false;
  static Estado criar() { return {}; }
  static Parametros parametros(const plano::VstDoPlano&) { return {}; }
  // As much as the instance reports.
  static LatenciaDaEtapa latencia(const plano::VstDoPlano& v, std::uint32_t) { return {0, v.id}; }

  static void rodar(EfeitoVst&, const plano::VstDoPlano& v, const BlocoEstereo& b) {
    if (auto* plugins = plugins_da_cadeia(*b.ctx)) (void)plugins->processar(v.id, b.l, b.r);
  }
  // The plug-in gets two channels even here: b.m serves as the left and a copy of it in lado_r as
  // the right. On success the two are averaged back into b.m, so 0.6 and 0.2 give 0.4, and equal
  // channels keep their level.
  static void rodar(EfeitoVst&, const plano::VstDoPlano& v, const BlocoMono& b) {
    auto* plugins = plugins_da_cadeia(*b.ctx);
    if (!plugins) return;
    copiar_para(*b.lado_r, b.m);
    if (plugins->processar(v.id, b.m, *b.lado_r))
      for (std::size_t k = 0; k < b.m.size(); ++k) b.m[k] = (b.m[k] + (*b.lado_r)[k]) * 0.5f;
  }
  static void sair(EfeitoVst&, const std::monostate&, const BlocoEstereo&) {}
  static void sair(EfeitoVst&, const std::monostate&, const BlocoMono&) {}
  static void preparar(EfeitoVst&, const plano::VstDoPlano&, std::uint32_t) {}
  static float reducao(const EfeitoVst&) { return 0; }
};

}  // namespace qz::motor
