#pragma once
#include "plataforma/janelas.hpp"

namespace qz {

// The WebSocket bridge's framework plug-in ("websocket"): connect, send, force_disconnect.
janelas::Plugin criar_plugin_websocket();

}  // namespace qz
