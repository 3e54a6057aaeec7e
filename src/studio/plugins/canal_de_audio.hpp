#pragma once
// The token-guarded audio connection to the host on 127.0.0.1, and the processor through which
// the mixer's plug-in stages reach it.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"
#include "studio/plugins/plugins.hpp"

namespace qz::studio::plugins {

// Connects to the host's audio port and sends the token first.
Resultado<std::unique_ptr<CanalDeAudio>> conectar_audio(std::uint16_t porta, const std::string& token);
// The same at the port of the host's "pronto" line.
Resultado<std::unique_ptr<CanalDeAudio>> conectar_audio_dos_plugins(const json::Json& pronto, const std::string& token);
// Every block of a buffer over `c`, in frames of at most 4096: `processado` when the host
// processed them all, `nao_processado` when one came back unprocessed, `falhou` when the exchange
// broke (the connection is out of step then and must go).
enum class Troca { processado, nao_processado, falhou };
Troca trocar_blocos(CanalDeAudio& c, std::string_view inst, std::span<float> esquerdo, std::span<float> direito);
// Installs the mixer's plug-in client, which finds the current host at each call.
void registrar_processador_de_plugins();

}  // namespace qz::studio::plugins
