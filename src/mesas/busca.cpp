/*
 * Gives the search results their order by comparing the lower-cased names of two records.
 */
#include "mesas/busca.hpp"

#include <glib.h>

#include <memory>
#include <string>

#include "qz-comum/utf8.hpp"

namespace qz::mesas {

bool comparar_por_nome(const json::Json& a, const json::Json& b) {
  auto nome = [](const json::Json& v) -> std::string {
    if (!v.is_object()) return {};
    auto it = v.find("nome");
    if (it == v.end() || !it->is_string()) return {};
    // g_utf8_strdown needs valid UTF-8, so broken bytes are replaced first.
    const std::string valido = utf8::decodificar_com_perdas(it->get_ref<const std::string&>());
    std::unique_ptr<gchar, decltype(&g_free)> baixo(g_utf8_strdown(valido.data(), static_cast<gssize>(valido.size())),
                                                    &g_free);
    return baixo ? std::string(baixo.get()) : valido;
  };
  // Plain byte order; equal names give false both ways, as a sort's comparison must.
  return nome(a) < nome(b);
}

}  // namespace qz::mesas
