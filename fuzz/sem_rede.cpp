// Stand-ins for what the fuzz build leaves out: the network transports of the link (the
// harnesses drive the session over a console in memory) and the asynchronous runtime (work
// runs at once on the caller's thread, so that a harness sees every answer before it returns).
#include "nucleo/udp.hpp"
#include "nucleo/websocket.hpp"
#include "plataforma/runtime.hpp"

namespace qz::nucleo {

TransporteAberto abrir_udp(const ConfiguracaoDaSessao&, RemetenteDoTransporte) {
  return MotivoDoFechamento::erro("no network in the fuzz build");
}
TransporteAberto abrir_websocket(const ConfiguracaoDaSessao&, RemetenteDoTransporte) {
  return MotivoDoFechamento::erro("no network in the fuzz build");
}

}  // namespace qz::nucleo

namespace qz::runtime {

void iniciar(std::size_t) {}
void tarefa(std::move_only_function<void()> f) { f(); }
void bloqueante(std::move_only_function<void()> f) { f(); }
void parar() {}

}  // namespace qz::runtime
