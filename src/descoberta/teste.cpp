/*
 * Fills an address's gate on the link port by taking two connections on a separate thread and
 * holding them for a bounded time, and gives that command out by name only in test mode.
 */
#include "descoberta/teste.hpp"

#include <cstdlib>

#include "descoberta/sondas_de_rede.hpp"
#include "nucleo/porteiro.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/threads.hpp"

namespace qz::descoberta {

namespace {

using namespace std::chrono_literals;

void ocupar(plataforma::Respondedor r, std::string ip, std::uint32_t ms) {
  // Shared, because the thread answers through it while this function still needs it to reject
  // when no thread starts.
  auto resposta = std::make_shared<plataforma::Respondedor>(std::move(r));
  const bool ok = iniciar_thread_solta("descoberta-teste", [resposta, ip, ms] {
    auto e = ler_endereco_de_socket(ip, portas().ws);
    if (!e) {
      resposta->rejeitar(json::Json("ip"));
      return;
    }
    auto a = nucleo::conectar_com_prazo(*e, 0, 2s);
    auto b = nucleo::conectar_com_prazo(*e, 0, 2s);
    if (!a || !b) {
      resposta->rejeitar(json::Json("porteiro"));
      return;
    }
    // The answer goes out while a and b are still held, so the caller can act during the sleep;
    // both go when the lambda returns.
    resposta->resolver(nullptr);
    relogio().dormir(std::chrono::milliseconds(std::min<std::uint32_t>(ms, 10000)));
  });
  if (!ok) resposta->rejeitar(json::Json("thread"));
}

using namespace contrato::arg;
constexpr contrato::Comando OCUPAR = contrato::comando<"descoberta_teste_ocupar", contrato::Forma::T, &ocupar,
                                                       Req<std::string, "ip">, Req<std::uint32_t, "ms">>();

bool modo_de_teste() {
  // Read once, at the first call; later changes to the environment go unseen.
  static const bool ligado = [] {
    const char* v = std::getenv(VARIAVEL_DA_DESCOBERTA_DE_TESTE);
    return v && std::string_view(v) == "1";
  }();
  return ligado;
}

}  // namespace

const contrato::Comando* comando_de_teste(std::string_view nome) {
  if (!modo_de_teste() || nome != OCUPAR.nome) return nullptr;
  return &OCUPAR;
}

}  // namespace qz::descoberta
