// Stand-in for the asynchronous runtime, which the fuzz build leaves out (it is Asio's): work
// runs at once on the caller's thread, so that a harness sees every answer before it returns.
#include "plataforma/runtime.hpp"

#include "plataforma/janela.hpp"

namespace qz::plataforma {

void iniciar(std::size_t) {}
void tarefa(std::move_only_function<void()> f) { f(); }
void bloqueante(std::move_only_function<void()> f) { f(); }
bool espera(std::move_only_function<void()> f) {
  f();
  return true;
}
void espera_da_chamada(plataforma::Respondedor&& resposta, std::move_only_function<void(plataforma::Respondedor&)> f) {
  plataforma::Respondedor r = std::move(resposta);
  f(r);
}
std::size_t esperas_em_curso() { return 0; }
void parar() {}

}  // namespace qz::plataforma
