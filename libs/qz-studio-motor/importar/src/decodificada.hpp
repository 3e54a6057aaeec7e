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

  // Keeping the timeline in place over damaged data, for the two codecs whose gaps can be
  // told: a FLAC frame carries its own position, so one whose time stamp lies past the frames
  // produced so far follows silence for the gap; MP3 below. Other codecs' time stamps may
  // start or move by a few frames in whole files (Vorbis, AAC), so they are taken as they
  // come. The frame waits in `quadro` (`guardado`) while the silence is handed out in
  // blocks, so a long gap costs no memory.
  bool flac = false;
  std::uint32_t taxa = 0;
  AVRational base{1, 1};          // the stream's time base
  std::int64_t inicio = 0;         // the stream's start time, in that base
  std::uint64_t limite = 0;        // no silence is placed past this many frames (the length)
  std::uint64_t produzidos = 0;    // frames placed in the queue so far, silence included
  std::uint64_t silencio = 0;      // silent frames still to place before the kept frame
  std::uint64_t perdidos = 0;      // frames of silence placed for lost data
  bool guardado = false;
  // A raw MP3 stream's time stamps only add up the packets read, damaged or not, so there the
  // gap is told by bytes instead: the bytes between the last packet that decoded and the next
  // one count as the whole frames of the last one's size that fit in them.
  bool mp3_cru = false;
  std::int64_t pos_do_pacote = -1;  // the packet last sent to the decoder
  std::int64_t tam_do_pacote = 0;
  std::uint64_t quadros_do_pacote = 0;
  std::int64_t fim_do_bom = -1;     // where the last packet that decoded ended
  std::int64_t bytes_do_bom = 0;
  std::uint64_t quadros_do_bom = 0;
};

ResultadoDeES<std::uint64_t> ler_quadros_decodificados(OrigemDecodificada& d, std::uint64_t n, std::vector<float>& destino);

}  // namespace qz::motor
