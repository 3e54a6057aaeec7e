// Stand-in for the asynchronous runtime, which the fuzz build leaves out (it is Asio's): work
// runs at once on the caller's thread, so that a harness sees every answer before it returns.
#include "plataforma/runtime.hpp"

namespace qz::runtime {

void iniciar(std::size_t) {}
void tarefa(std::move_only_function<void()> f) { f(); }
void bloqueante(std::move_only_function<void()> f) { f(); }
void parar() {}

}  // namespace qz::runtime
