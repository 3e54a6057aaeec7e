/*
 * Lists the audio devices off the runtime's workers and answers the page with them as JSON, or
 * with the error's text.
 */
#include "studio/sessao/aparelhos.hpp"

#include "plataforma/runtime.hpp"
#include "studio/em_curso/placa_do_studio.hpp"

namespace qz::studio {

json::Json json_dos_aparelhos(const std::vector<motor::AparelhoDeAudio>& lista) {
  json::Json v = json::Json::array();
  // An absent bound is written as null, so its key is still there and cannot be mistaken for a
  // bound of 0.
  const auto opcional = [](const std::optional<std::uint32_t>& x) { return x ? json::Json(*x) : json::Json(nullptr); };
  for (const auto& a : lista) {
    json::Json o = json::Json::object();
    o["id"] = a.id;
    o["nome"] = a.nome;
    o["canais_entrada"] = a.canais_entrada;
    o["canais_saida"] = a.canais_saida;
    o["taxas"] = a.taxas;
    o["padrao_do_sistema"] = a.padrao_do_sistema;
    o["e_a_mesa"] = a.e_a_mesa;
    o["buffer_min"] = opcional(a.buffer_min);
    o["buffer_max"] = opcional(a.buffer_max);
    v.push_back(std::move(o));
  }
  return v;
}

void studio_aparelhos(plataforma::Respondedor&& resposta) {
  // The listing waits for the device layer: never on the runtime's workers.
  plataforma::bloqueante([r = std::move(resposta)]() mutable {
    auto lista = placa_do_studio().listar_placas();
    if (lista) r.resolver(json_dos_aparelhos(*lista));
    else r.rejeitar(json::Json(motor::mostrar_erro_da_placa(lista.error())));
  });
}

}  // namespace qz::studio
