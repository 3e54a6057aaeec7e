// The playback and monitor commands that wait for a device or an engine thread: on the
// blocking pool, never on the runtime's workers.
#include "studio/comandos_da_reproducao.hpp"

#include "plataforma/runtime.hpp"

namespace qz::studio {

namespace {
template <class F>
void no_pool(casca::Respondedor&& resposta, F corpo) {
  runtime::bloqueante([r = std::move(resposta), corpo = std::move(corpo)]() mutable {
    auto v = corpo();
    if (v) r.resolver(json::Json(std::move(*v)));
    else r.rejeitar(json::Json(std::move(v).error()));
  });
}
}  // namespace

void studio_tocar(casca::Respondedor&& resposta, std::string pasta, json::Json plano,
                  std::optional<std::string> aparelho, std::uint64_t posicao, std::optional<std::uint32_t> buffer) {
  no_pool(std::move(resposta), [=] { return tocar(pasta, plano, aparelho, posicao, buffer); });
}

void studio_parar_de_tocar(casca::Respondedor&& resposta) {
  no_pool(std::move(resposta), [] { return parar_de_tocar(); });
}

void studio_monitor_ligar(casca::Respondedor&& resposta, json::Json plano, std::optional<std::string> aparelho,
                          std::optional<std::string> saida, std::optional<std::uint32_t> buffer) {
  no_pool(std::move(resposta), [=] { return ligar_o_monitor(plano, aparelho, saida, buffer); });
}

void studio_monitor_desligar(casca::Respondedor&& resposta) {
  no_pool(std::move(resposta), [] { return desligar_o_monitor(); });
}

}  // namespace qz::studio
