#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plataforma/janelas.hpp"
#include "ponte_websocket/mensagens.hpp"

namespace qz {

// The WebSocket bridge's framework plug-in ("websocket"): connect, send, force_disconnect.
plataforma::Plugin criar_plugin_websocket();

// The bridge's page hook: a page that starts loading again loses its connections, and a
// connect still in flight for it fails.
void fechar_pagina_websocket(const std::string& janela, plataforma::FaseDaCarga fase);

namespace ponte_ws {

// "prazoMs" held to 500..15000 ms; none without a value.
std::optional<std::chrono::milliseconds> prazo_de_conexao(std::optional<std::uint64_t> prazo_ms);
// The page's handshake headers, checked and merged: a later name replaces an earlier one
// (names compared without case).
Resultado<std::vector<std::pair<std::string, std::string>>> conferir_cabecalhos(
    const std::vector<std::pair<std::string, std::string>>& pares);
std::uint64_t epoca_da_pagina(const std::string& rotulo);
std::uint64_t avancar_epoca(const std::string& rotulo);

// The page's buffer sizes held to this range, so that neither 0 nor 2^64-1 reaches the client.
inline constexpr std::uint64_t MENOR_BUFFER = 1024;
inline constexpr std::uint64_t MAIOR_BUFFER = 16u << 20;
// The largest incoming message a page may ask for.
inline constexpr std::uint64_t TETO_DA_MENSAGEM = 256u << 20;
// Sends waiting for room in a full queue, beyond which a send is refused at once.
inline constexpr std::size_t MAIS_ESPERANDO_VAGA = 1024;

}  // namespace ponte_ws

}  // namespace qz
