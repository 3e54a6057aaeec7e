#include "casca/respostas.hpp"

#include "rede/redes_locais.hpp"

namespace qz::casca_respostas {

Json local_network_kind() { return rede::tipo_de_rede_local(rede::listar_redes_locais(false)); }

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
