#include "nucleo/websocket.hpp"

namespace qz::nucleo {

TransporteAberto abrir_websocket(const ConfiguracaoDaSessao&, RemetenteDoTransporte) {
  return MotivoDoFechamento::erro("WebSocket ainda não disponível");
}

}  // namespace qz::nucleo
