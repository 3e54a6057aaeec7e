#pragma once
// Neutral writes to an X32 or X-Air session: what a path and a value mean on the console,
// turned into OSC messages in the X32 form and queued for the session thread.
#include <optional>
#include <string>
#include <string_view>

#include "mesas/caminho.hpp"
#include "mesas/x32/x32.hpp"
#include "mesas/x32/x32_tabela.hpp"

namespace qz::mesas {

// The one message of a strip parameter, without console state (hand-written mappings, then
// the parameter table); nothing when it has no translation.
std::optional<EscritaOsc> traduzir_parametro_x32(std::string_view caminho, const ValorDaMesa& valor);

// The driver's neutral write (translates on the caller's thread, only queues).
CodigoDeEscrita escrever_x32(SessaoX32& sessao, const std::string& caminho, const ValorDaMesa& valor);
// Queues one command; a write to an address the console does not have is refused.
CodigoDeEscrita enfileirar_x32(SessaoX32& sessao, const ModeloXair* linha, ComandoX32 comando);

}  // namespace qz::mesas
