#pragma once
// The link over TCP port 8088 with a WebSocket on top: the gate, the connect and the upgrade
// with their time limits, the short wait for the console's first binary message, and a reader
// that splits each binary message into frames for the session.
#include <string>

#include "nucleo/sessao.hpp"

namespace qz::nucleo {

// A console that stops reading leaves a send hanging: past this time the send gives up and
// the link ends with ErroTransporte("envio parado"). A console on the local network takes a
// message within milliseconds; a few seconds ride out a congested wireless hop, and stay well
// inside the 6 s after which a silent console is given up anyway.
inline constexpr Duracao PRAZO_DO_ENVIO = std::chrono::seconds(3);
inline constexpr const char* TEXTO_DO_ENVIO_PARADO = "envio parado";

TransporteAberto abrir_websocket(const ConfiguracaoDaSessao& c, RemetenteDoTransporte entrada);

// "ws://{address}/": the address, a colon and the port, an IPv6 address in square brackets.
std::string url_do_websocket(const rede::EnderecoDeSocket& e);

}  // namespace qz::nucleo
