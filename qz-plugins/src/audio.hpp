#pragma once
// The audio channel: token-guarded TCP connections on 127.0.0.1 that carry stereo blocks to
// the plug-in instances and their output back.
//
// After the token (its bytes, nothing else), every request frame is
//   u16 L | L bytes of id (UTF-8) | u32 n (at most 4096) | n f32 left | n f32 right
// and every reply
//   u8 status (1 processed, 0 not) | n f32 left | n f32 right
// all little-endian.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "servidor.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::plugins {

inline constexpr std::uint32_t MAIOR_BLOCO = 4096;
// Connections that have not yet sent the token; more are closed at once.
inline constexpr int CONEXOES_PENDENTES_MAXIMAS = 8;

struct OuvinteDeAudio {
  int fd = -1;
  std::uint16_t porta = 0;
};

// 127.0.0.1, a port the system chooses. Errors: "porta local: " and the system's text, or the
// system's text alone when the local address cannot be read.
Resultado<OuvinteDeAudio> abrir_ouvinte();

struct ConfigDoAudio {
  std::string token;
  std::chrono::milliseconds prazo_do_token{2000};  // per receive
};

// The body of "qz-plugins-audio": accepts connections for ever.
void aceitar_conexoes(int ouvinte, ConfigDoAudio config, std::shared_ptr<MapaCompartilhado> mapa);

// One connection, from the token on; returns when the connection ends. For tests too.
// `token_aceito` runs once the token has matched.
void atender_conexao(int fd, const ConfigDoAudio& config, const std::shared_ptr<MapaCompartilhado>& mapa,
                     const std::function<void()>& token_aceito = {});

// Processes one block of a live instance; false when the plug-in's process call failed.
// The buffers are the per-connection working memory.
struct MemoriaDaConexao {
  std::vector<float> esquerda, direita;
  std::vector<float> entrada0, entrada1, saida0, saida1;
};
bool processar_estereo(InstanciaCompartilhada& c, MemoriaDaConexao& m, std::uint32_t n);

// The instances the audio connections are inside the process call of now, each with how long it
// has been there: [{"inst", "ms"}, ...]. The desktop asks for it when a block did not
// come back in time (the request "processando"), to tell a plug-in that hangs from a host that
// stalled as a whole.
Json em_processo();

}  // namespace qz::plugins
