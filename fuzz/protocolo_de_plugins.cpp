// What the plug-in host writes to the desktop (src/studio/plugins/protocolo.cpp): its output
// taken apart into lines as it comes, in pieces of the sizes the input's first byte gives.
// Four requests (n 1 to 4) are waiting: a reply wakes only its own request, with its own n, once;
// and the outcome (requests answered, "pronto", latencies) is the same whether the output came in
// pieces or whole.
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apoio.hpp"
#include "studio/plugins/protocolo.hpp"

using namespace qz::studio;
using namespace qz::studio::plugins;
using qz::json::Json;

namespace {

constexpr std::uint64_t PEDIDOS = 4;

struct Desfecho {
  std::map<std::uint64_t, Json> respostas;
  std::optional<Json> pronto;
  std::map<std::string, std::uint32_t, std::less<>> latencias;
  bool continua = true;
  bool operator==(const Desfecho&) const = default;
};

Desfecho ler(std::string_view saida, std::size_t pedaco) {
  LadoDoLeitor lado;
  std::map<std::uint64_t, std::future<Json>> futuros;
  for (std::uint64_t n = 1; n <= PEDIDOS; ++n) {
    auto promessa = std::make_shared<std::promise<Json>>();
    futuros[n] = promessa->get_future();
    lado.pendentes[n] = LadoDoLeitor::Pendente{promessa, "b", false};
  }
  LinhasDoHost linhas(lado);
  Desfecho d;
  while (!saida.empty() && d.continua) {
    const auto n = std::min(pedaco, saida.size());
    d.continua = linhas.tomar(saida.substr(0, n));
    saida.remove_prefix(n);
  }
  for (auto& [n, f] : futuros) {
    const bool esperando = lado.pendentes.contains(n);
    if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      QZ_EXIGIR(esperando);
      continue;
    }
    QZ_EXIGIR(!esperando);
    Json r = f.get();
    QZ_EXIGIR(r.is_object() && r.contains("n") && r["n"].is_number_integer() && r["n"].get<std::uint64_t>() == n);
    d.respostas[n] = std::move(r);
  }
  QZ_EXIGIR(lado.pendentes.size() + d.respostas.size() == PEDIDOS);
  d.pronto = lado.pronto;
  if (d.pronto) QZ_EXIGIR(d.pronto->is_object());
  d.latencias = lado.latencias;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  if (tamanho == 0) return 0;
  const std::size_t pedaco = dados[0] % 16 + 1;
  const std::string_view saida(reinterpret_cast<const char*>(dados + 1), tamanho - 1);
  QZ_EXIGIR(ler(saida, pedaco) == ler(saida, saida.size() + 1));
  return 0;
}
