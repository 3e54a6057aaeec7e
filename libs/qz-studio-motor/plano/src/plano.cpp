#include "qz-studio-motor/plano/plano.hpp"

#include "descricoes.hpp"

namespace qz::plano {

namespace {

// The commands never show the reader's description: each answers its own sentence. They hand
// the plan to an engine, and no engine runs at a rate of 0 (every frame count and time constant
// is at `taxa`), so such a plan is refused there; the reader itself accepts it.
Resultado<Plano> com_frase(Resultado<Plano> lido, std::string_view frase) {
  if (!lido || lido->taxa == 0) return falha(std::string(frase));
  return lido;
}

}  // namespace

Resultado<Plano> ler_plano(const Json& valor) { return leitura::ler<Plano>(valor); }

Resultado<FaixaDoPlano> ler_faixa_do_plano(const Json& valor) {
  return leitura::ler<FaixaDoPlano>(valor);
}
Resultado<Regiao> ler_regiao(const Json& valor) { return leitura::ler<Regiao>(valor); }
Resultado<SendDoPlano> ler_send_do_plano(const Json& valor) {
  return leitura::ler<SendDoPlano>(valor);
}
Resultado<SaidaDaFaixa> ler_saida_da_faixa(const Json& valor) {
  return leitura::ler<SaidaDaFaixa>(valor);
}
Resultado<MasterDoPlano> ler_master_do_plano(const Json& valor) {
  return leitura::ler<MasterDoPlano>(valor);
}
Resultado<BusDoPlano> ler_bus_do_plano(const Json& valor) { return leitura::ler<BusDoPlano>(valor); }
Resultado<ProcessamentoDaFaixa> ler_processamento_da_faixa(const Json& valor) {
  return leitura::ler<ProcessamentoDaFaixa>(valor);
}

Resultado<Clique> ler_clique(const Json& valor) { return leitura::ler<Clique>(valor); }
Resultado<TrechoDeTempo> ler_trecho_de_tempo(const Json& valor) {
  return leitura::ler<TrechoDeTempo>(valor);
}
Resultado<AnaliseDoPlano> ler_analise_do_plano(const Json& valor) {
  return leitura::ler<AnaliseDoPlano>(valor);
}
Resultado<MedidorDePasta> ler_medidor_de_pasta(const Json& valor) {
  return leitura::ler<MedidorDePasta>(valor);
}

Resultado<Plano> ler_plano_para_tocar(const Json& valor) {
  return com_frase(ler_plano(valor), TEXTO_PLANO_QUE_NAO_TOCA);
}
Resultado<Plano> ler_plano_para_exportar(const Json& valor) {
  return com_frase(ler_plano(valor), TEXTO_PLANO_QUE_NAO_EXPORTA);
}

}  // namespace qz::plano
