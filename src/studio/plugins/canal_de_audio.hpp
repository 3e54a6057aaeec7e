#pragma once
// The token-guarded audio connection to the host on 127.0.0.1, and the processor through which
// the mixer's plug-in stages reach it.
#include <cstdint>
#include <memory>
#include <string>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"
#include "studio/plugins/plugins.hpp"

namespace qz::studio::plugins {

// Connects to the host's audio port and sends the token first.
Resultado<std::unique_ptr<CanalDeAudio>> conectar_audio(std::uint16_t porta, const std::string& token);
// The same at the port of the host's "pronto" line.
Resultado<std::unique_ptr<CanalDeAudio>> conectar_audio_dos_plugins(const json::Json& pronto, const std::string& token);
// Installs the mixer's plug-in client, which finds the current host at each call.
void registrar_processador_de_plugins();

}  // namespace qz::studio::plugins
