/*
 * Answers shell commands without keeping any state: the network kind is worked out afresh on each
 * call, while the phone commands ignore their arguments and return a constant null, false or
 * object of nulls.
 */
#include "casca/respostas.hpp"

#include "rede/redes_locais.hpp"

namespace qz::casca {

Json local_network_kind() { return rede::tipo_de_rede_local(rede::listar_redes_locais(false)); }

Json estado_de_permissao(contrato::App) {
  Json o = Json::object();
  o["status"] = nullptr;
  o["canRequest"] = nullptr;
  return o;
}
Json nulo(contrato::App) { return nullptr; }
Json falso(contrato::App) { return false; }
Json set_rotation_free(contrato::App, bool) { return nullptr; }
Json prender_rede_wifi(contrato::App, bool) { return nullptr; }
Json servico_android_ligar(contrato::App, std::string, std::optional<std::string>) { return false; }

}  // namespace qz::casca
