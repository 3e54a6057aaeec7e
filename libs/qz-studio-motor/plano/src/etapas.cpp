/*
 * Instantiates the generic reader for the stage types, so that callers reach it through plain
 * functions and the templates stay inside the library. Each reading function returns the value or
 * the reader's refusal text unchanged, and keeps no state. tipo_da_etapa goes the other way, from
 * a stage already read to its tag text.
 */
#include "qz-studio-motor/plano/etapas.hpp"

#include "descricoes.hpp"

namespace qz::plano {

std::string_view tipo_da_etapa(const EtapaDoPlano& etapa) {
  return std::visit(
      [](const auto& registro) {
        using R = std::decay_t<decltype(registro)>;
        // The lookup is by type, not by the variant's index. std::get by type compiles only when
        // exactly one entry matches, so an alternative with a missing or doubled entry stops the
        // build.
        return std::get<TipoDeEtapa<R>>(TIPOS_DE_ETAPA).tipo;
      },
      etapa.conteudo);
}

Resultado<EtapaDoPlano> ler_etapa_do_plano(const Json& valor) {
  return leitura::ler<EtapaDoPlano>(valor);
}
// Each element passes through the same tagged-union reader as a single stage in
// ler_etapa_do_plano.
Resultado<std::vector<EtapaDoPlano>> ler_cadeia_do_plano(const Json& valor) {
  return leitura::ler<std::vector<EtapaDoPlano>>(valor);
}

Resultado<CompDoPlano> ler_comp_do_plano(const Json& valor) {
  return leitura::ler<CompDoPlano>(valor);
}
Resultado<GateDoPlano> ler_gate_do_plano(const Json& valor) {
  return leitura::ler<GateDoPlano>(valor);
}
Resultado<ModeloDoGateNoPlano> ler_modelo_do_gate(const Json& valor) {
  return leitura::ler<ModeloDoGateNoPlano>(valor);
}

Resultado<BandaNoPlano> ler_banda_no_plano(const Json& valor) {
  return leitura::ler<BandaNoPlano>(valor);
}
Resultado<CorteNoPlano> ler_corte_no_plano(const Json& valor) {
  return leitura::ler<CorteNoPlano>(valor);
}
Resultado<TipoDaBandaNoPlano> ler_tipo_da_banda(const Json& valor) {
  return leitura::ler<TipoDaBandaNoPlano>(valor);
}
Resultado<CanalDaBandaNoPlano> ler_canal_da_banda(const Json& valor) {
  return leitura::ler<CanalDaBandaNoPlano>(valor);
}

Resultado<DelayQzDoPlano> ler_delay_qz_do_plano(const Json& valor) {
  return leitura::ler<DelayQzDoPlano>(valor);
}
Resultado<ReverbQzDoPlano> ler_reverb_qz_do_plano(const Json& valor) {
  return leitura::ler<ReverbQzDoPlano>(valor);
}
Resultado<ModeloDoDelayQzNoPlano> ler_modelo_do_delay_qz(const Json& valor) {
  return leitura::ler<ModeloDoDelayQzNoPlano>(valor);
}
Resultado<ModeloDoReverbQzNoPlano> ler_modelo_do_reverb_qz(const Json& valor) {
  return leitura::ler<ModeloDoReverbQzNoPlano>(valor);
}

}  // namespace qz::plano
