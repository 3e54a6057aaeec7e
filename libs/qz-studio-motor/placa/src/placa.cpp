#include "qz-studio-motor/placa/placa.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "qz-comum/threads.hpp"

namespace qz::motor {

std::string mostrar_erro_da_placa(const ErroDaPlaca& erro) {
  switch (erro.tipo) {
    case ErroDaPlaca::Tipo::NaoEncontrado: return "aparelho de áudio não encontrado";
    case ErroDaPlaca::Tipo::ConfiguracaoRecusada: return "o aparelho recusou a configuração: " + erro.detalhe;
    case ErroDaPlaca::Tipo::SemPermissao: return "sem permissão para usar a entrada de áudio";
    case ErroDaPlaca::Tipo::EmUso: return "o aparelho está em uso por outro programa";
    case ErroDaPlaca::Tipo::Outro: break;
  }
  return erro.detalhe;
}

bool elevar_prioridade_de_audio(bool so_acima_do_normal) {
  if (!so_acima_do_normal) return pedir_prioridade_de_audio();
  // On Linux the nice value belongs to the thread when addressed by its id. A small step up
  // keeps the recorder's threads ahead of ordinary work without competing with the device.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  const int atual = ::getpriority(PRIO_PROCESS, tid);
  if (atual <= -5) return true;
  return ::setpriority(PRIO_PROCESS, tid, -5) == 0;
}

}  // namespace qz::motor
