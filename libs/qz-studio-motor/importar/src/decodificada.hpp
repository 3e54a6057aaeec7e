#pragma once
// The FFmpeg side of an import source.
#include <cstdint>
#include <vector>

#include "ffmpeg.hpp"
#include "qz-studio-motor/importar/origem.hpp"

namespace qz::motor {

struct OrigemDecodificada {
  ffmpeg::Entrada entrada;
  std::unique_ptr<AVCodecContext, ffmpeg::LiberarCodec> decodificador;
  std::unique_ptr<AVPacket, ffmpeg::LiberarPacote> pacote;
  std::unique_ptr<AVFrame, ffmpeg::LiberarQuadro> quadro;
  std::vector<float> fila;  // decoded interleaved samples not yet handed out
  int faixa = 0;
  std::uint16_t canais = 0;
  bool terminou = false;
};

ResultadoDeES<std::uint64_t> ler_quadros_decodificados(OrigemDecodificada& d, std::uint64_t n, std::vector<float>& destino);

}  // namespace qz::motor
