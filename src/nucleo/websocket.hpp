#pragma once
// The link over TCP port 8088 with a WebSocket on top: the gate, the connect and the upgrade
// with their time limits, the short wait for the console's first binary message, and a reader
// that splits each binary message into frames for the session.
#include <string>

#include "nucleo/sessao.hpp"

namespace qz::nucleo {

TransporteAberto abrir_websocket(const ConfiguracaoDaSessao& c, RemetenteDoTransporte entrada);

// "ws://{address}/": the address, a colon and the port, an IPv6 address in square brackets.
std::string url_do_websocket(const EnderecoDeSocket& e);

}  // namespace qz::nucleo
