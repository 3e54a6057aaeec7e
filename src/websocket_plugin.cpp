#include "websocket_plugin.hpp"

namespace qz {

// The bridge's connections arrive with the device-bridges work; until then the plug-in is
// registered without commands.
janelas::Plugin criar_plugin_websocket() { return janelas::Plugin{"websocket", {}}; }

}  // namespace qz
