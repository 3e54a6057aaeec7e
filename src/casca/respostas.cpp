#include "casca/respostas.hpp"

#include "rede/redes_locais.hpp"
#include "studio/demos/demo_som.hpp"
#include "studio/sessao/saida.hpp"

namespace qz::casca_respostas {

Json demo_som_disponivel() { return false; }
Json demo_som_painel() { return nullptr; }
// The values are checked by reading them and then dropped: nothing plays them here.
Json demo_som_parametros(std::vector<float>) { return nullptr; }
Json demo_som_pausar(bool) { return nullptr; }
Json demo_som_pular(std::uint64_t) { return nullptr; }
Json demo_som_repetir(std::optional<std::pair<std::uint64_t, std::uint64_t>>) { return nullptr; }
Json demo_som_parar() {
  studio::fechar_leitores_do_demo();
  return nullptr;
}

Json studio_microfone_estado() { return std::string(json::nome_da_variante(PermissaoDoMicrofone::liberado)); }
Json studio_segurar_saida(bool segurar) {
  studio::definir_segurar_saida(segurar);
  return nullptr;
}
Json studio_pode_sair() {
  studio::permitir_saida();
  return nullptr;
}
Json studio_disponivel() { return true; }
Json studio_cpu() { return json::f32(0.0f); }
Json local_network_kind() { return descoberta::tipo_de_rede_local(descoberta::listar_redes_locais(false)); }

Json estado_de_permissao(comandos::App) {
  Json o = Json::object();
  o["status"] = nullptr;
  o["canRequest"] = nullptr;
  return o;
}
Json nulo(comandos::App) { return nullptr; }
Json falso(comandos::App) { return false; }
Json set_rotation_free(comandos::App, bool) { return nullptr; }
Json prender_rede_wifi(comandos::App, bool) { return nullptr; }
Json servico_android_ligar(comandos::App, std::string, std::optional<std::string>) { return false; }

}  // namespace qz::casca_respostas
