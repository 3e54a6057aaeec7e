// The studio's mix plan, set list and band fade (libs/qz-studio-motor/plano): any JSON text
// the page could send is read by every reader of the plan's records; each answers a record or
// a refusal and allocates no more than the text carried.
#include <cstdint>
#include <string_view>

#include "alocacoes.hpp"
#include "apoio.hpp"
#include "qz-studio-motor/plano/etapas.hpp"
#include "qz-studio-motor/plano/plano.hpp"
#include "qz-studio-motor/plano/roteiro.hpp"

using namespace qz::plano;

namespace {

template <class F>
void ler_com(F leitor, const Json& v) {
  auto r = leitor(v);
  if (!r) QZ_EXIGIR(!r.error().empty());
}

void ler_em_todos(const Json& v) {
  ler_com(ler_plano, v);
  ler_com(ler_faixa_do_plano, v);
  ler_com(ler_regiao, v);
  ler_com(ler_send_do_plano, v);
  ler_com(ler_saida_da_faixa, v);
  ler_com(ler_master_do_plano, v);
  ler_com(ler_bus_do_plano, v);
  ler_com(ler_processamento_da_faixa, v);
  ler_com(ler_clique, v);
  ler_com(ler_analise_do_plano, v);
  ler_com(ler_cadeia_do_plano, v);
  ler_com(ler_etapa_do_plano, v);
  ler_com(ler_comp_do_plano, v);
  ler_com(ler_gate_do_plano, v);
  ler_com(ler_banda_no_plano, v);
  ler_com(ler_delay_qz_do_plano, v);
  ler_com(ler_reverb_qz_do_plano, v);
  ler_com(ler_roteiro, v);
  ler_com(ler_fade_da_banda, v);
  // The commands' readers answer their fixed sentence, and hand no engine a rate of 0.
  if (auto r = ler_plano_para_tocar(v); !r) QZ_EXIGIR(r.error() == TEXTO_PLANO_QUE_NAO_TOCA);
  else QZ_EXIGIR(r->taxa != 0);
  if (auto r = ler_plano_para_exportar(v); !r) QZ_EXIGIR(r.error() == TEXTO_PLANO_QUE_NAO_EXPORTA);
  else QZ_EXIGIR(r->taxa != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  qz::fuzz::limitar_alocacoes(tamanho);
  auto v = qz::json::analisar(std::string_view(reinterpret_cast<const char*>(dados), tamanho));
  if (v) {
    ler_em_todos(*v);
    // A member of an object or an array is read too, so that the records below the plan get
    // texts of their own.
    if (v->is_array() || v->is_object())
      for (const auto& e : *v) ler_em_todos(e);
  }
  qz::fuzz::sem_limite_de_alocacao();
  return 0;
}
