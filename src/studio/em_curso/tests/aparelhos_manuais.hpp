#pragma once
// Virtual devices whose every packet or render request the test runs itself.
#include <cstdint>
#include <string>

#include "qz-studio-motor/placa/placa_virtual.hpp"

namespace qz::studio::teste {

// 256-frame buffers of a 440 Hz sine; `latencia` frames on top of the buffer.
inline motor::AparelhoVirtual aparelho_manual(std::string id, motor::Sentido sentido, std::uint16_t canais = 2,
                                              std::uint64_t latencia = 0, bool padrao = false) {
  motor::AparelhoVirtual a;
  a.id = id;
  a.nome = id;
  a.canais = canais;
  a.sentido = sentido;
  a.latencia = latencia;
  a.padrao = padrao;
  a.gerador = motor::gerador_seno(440, 0.1f, 48000);
  a.frames_do_buffer = 256;
  if (sentido == motor::Sentido::saida)
    a.roteiro_de_saida = {{motor::PedidoDeSaida{256}}, true, motor::RitmoDaCaptura::manual};
  else
    a.roteiro = {{motor::PacoteDeCaptura{256}}, true, motor::RitmoDaCaptura::manual};
  return a;
}

}  // namespace qz::studio::teste
