#pragma once
// Writing firmware into a console: for each part, its own TCP connection to the update port, a
// start handshake naming the part, the image in numbered 256-byte blocks each acknowledged,
// an end frame and the wait while the console writes. Blocking, on one thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "korva-updater/pacote.hpp"
#include "korva-updater/rede.hpp"

namespace qz::korva {

struct ConfigDeEnvio {
  std::chrono::milliseconds prazo_conexao{5000};
  std::chrono::milliseconds prazo_inicio{3000};
  std::chrono::milliseconds prazo_confirmacao{3000};
  std::chrono::milliseconds prazo_fim{90000};
  std::chrono::milliseconds prazo_fim_sp6{300000};
  std::chrono::milliseconds pausa_entre_pecas{3000};
  std::uint32_t tentativas_inicio = 3;
  std::uint32_t tentativas_bloco = 5;
  std::uint16_t porta = 9000;
};

// How long the console may take to confirm the end of a part of kind `sp`.
std::chrono::milliseconds prazo_do_fim(const ConfigDeEnvio& c, std::uint8_t sp);

struct AvisoDoEnvio {
  enum class Tipo { Conectando, Iniciado, Progresso, Reenvio, Gravando, Concluido };
  Tipo tipo;
  std::uint8_t sp = 0;
  std::uint64_t enviados = 0;  // Progresso
  std::uint64_t total = 0;     // Progresso
  std::uint32_t posicao = 0;   // Reenvio
};

struct ErroDeEnvio {
  enum class Tipo { NaoConectou, InicioRecusado, SemConfirmacao, FimNaoConfirmado, ConexaoCaiu };
  Tipo tipo;
  std::string detalhe;       // NaoConectou, ConexaoCaiu
  std::uint32_t posicao = 0;  // SemConfirmacao
  std::string texto() const;  // the text shown to the user
};

struct FalhaDoEnvio {
  std::uint8_t sp;
  ErroDeEnvio erro;
};

using AoAvisar = std::function<void(const AvisoDoEnvio&)>;

// The parts of kind `desde` or above, in order, with the pause between them; the first
// failure ends the transfer.
std::expected<void, FalhaDoEnvio> enviar_pecas(Ipv4 mesa, const std::vector<PecaDeFirmware>& pecas, std::uint8_t desde,
                                               const ConfigDeEnvio& c, const AoAvisar& avisar);
std::expected<void, ErroDeEnvio> enviar_peca(Ipv4 mesa, const PecaDeFirmware& peca, const ConfigDeEnvio& c,
                                             const AoAvisar& avisar);

inline std::uint64_t blocos_de(std::size_t bytes) { return (bytes + TAMANHO_DO_BLOCO - 1) / TAMANHO_DO_BLOCO; }

}  // namespace qz::korva
