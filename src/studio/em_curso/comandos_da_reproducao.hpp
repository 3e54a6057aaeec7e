#pragma once
// The playback, live monitor and latency commands. Declared apart from the engine slots so
// that the command table compiles without the engine's headers.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"
#include "qz-studio-motor/plano/roteiro.hpp"

namespace qz::studio {

// Playback. tocar and parar_de_tocar wait for the device and the playback thread, so their
// rows run them on the blocking pool; the controls and the panel answer at once.
Resultado<json::Json> studio_pular(std::uint64_t posicao);
Resultado<json::Json> studio_repetir(std::optional<std::pair<std::uint64_t, std::uint64_t>> trecho);
Resultado<json::Json> studio_parar_em(std::optional<std::uint64_t> quadro);
Resultado<json::Json> studio_agendar_pulo(std::uint64_t em, std::uint64_t para);
Resultado<json::Json> studio_cancelar_pulo();
Resultado<json::Json> studio_agendar_cruzamento(std::uint64_t em, std::uint64_t para, std::uint64_t quadros);
Resultado<json::Json> studio_fade_da_banda(std::optional<plano::FadeDaBanda> fade);
Resultado<json::Json> studio_painel_reproducao();

// The bodies of studio_tocar and studio_parar_de_tocar; the second answers where the playback
// stopped (now, or automatically before), 0 when nothing played.
Resultado<json::Json> tocar(const std::string& pasta, const json::Json& plano,
                            const std::optional<std::string>& aparelho, std::uint64_t posicao,
                            std::optional<std::uint32_t> buffer);
Resultado<json::Json> parar_de_tocar();

// Live monitor: the bodies of studio_monitor_ligar and studio_monitor_desligar (blocking pool).
Resultado<json::Json> ligar_o_monitor(const json::Json& plano, const std::optional<std::string>& aparelho,
                                      const std::optional<std::string>& saida, std::optional<std::uint32_t> buffer);
Resultado<json::Json> desligar_o_monitor();
Resultado<json::Json> studio_painel_monitor(std::uint64_t medidores);

// Input and output latency of what runs, in milliseconds with one decimal.
json::Json studio_latencia();

}  // namespace qz::studio
