#pragma once
// What the import and the MP3 block reader use of FFmpeg: a container opened over a byte source
// of our own (a file of the file layer, or bytes in memory) through a 64 KiB buffer, limited to
// the demuxers and decoders the studio reads, and nothing else. Nested opens (external
// references, playlists) are refused, so a file can only ever read itself.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qz-studio-motor/disco/arquivo.hpp"

namespace qz::motor::ffmpeg {

// The audio containers of the import: WAV, AIFF, CAF, MP3, MP4/M4A, FLAC and Ogg.
inline constexpr const char* FORMATOS_DA_IMPORTACAO = "wav,aiff,caf,mp3,mov,flac,ogg";
// Their audio codecs: PCM in its usual forms, MP3, AAC, ALAC, FLAC and Vorbis.
inline constexpr const char* CODECS_DA_IMPORTACAO =
    "pcm_s16le,pcm_s16be,pcm_s24le,pcm_s24be,pcm_s32le,pcm_s32be,pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be,"
    "pcm_u8,pcm_s8,pcm_alaw,pcm_mulaw,mp3float,mp3,aac,alac,flac,vorbis";
inline constexpr const char* FORMATOS_MP3 = "mp3";
inline constexpr const char* CODECS_MP3 = "mp3float,mp3";

inline constexpr int BYTES_DO_BUFFER_DE_LEITURA = 65536;

// A byte source behind an AVIOContext.
class FonteDeBytes {
 public:
  virtual ~FonteDeBytes() = default;
  // Bytes read (> 0), AVERROR_EOF at the end, or another AVERROR.
  virtual int ler(std::uint8_t* destino, int n) = 0;
  // As AVIOContext's seek: SEEK_SET/CUR/END, or AVSEEK_SIZE; a negative AVERROR on failure.
  virtual std::int64_t buscar(std::int64_t deslocamento, int de_onde) = 0;
  // The first system error met, if any.
  virtual const std::optional<ErroDeES>& erro() const = 0;
};

std::unique_ptr<FonteDeBytes> fonte_do_arquivo(std::unique_ptr<Arquivo> arquivo);
std::unique_ptr<FonteDeBytes> fonte_da_memoria(std::span<const std::uint8_t> bytes);

struct LiberarFormato {
  void operator()(AVFormatContext* f) const;
};
struct LiberarCodec {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct LiberarPacote {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct LiberarQuadro {
  void operator()(AVFrame* q) const { av_frame_free(&q); }
};

// An opened container with its byte source and I/O context.
class Entrada {
 public:
  Entrada() = default;
  Entrada(Entrada&& o) noexcept
      : fonte_(std::move(o.fonte_)), io_(std::exchange(o.io_, nullptr)), formato_(std::move(o.formato_)) {}
  Entrada& operator=(Entrada&&) = delete;
  ~Entrada();
  AVFormatContext* formato() const { return formato_.get(); }
  FonteDeBytes& fonte() const { return *fonte_; }

 private:
  friend std::optional<Entrada> abrir_entrada(std::unique_ptr<FonteDeBytes>, const char*, const char*,
                                              const std::optional<std::string>&);
  std::unique_ptr<FonteDeBytes> fonte_;
  AVIOContext* io_ = nullptr;
  std::unique_ptr<AVFormatContext, LiberarFormato> formato_;
};

// Probes and opens the container with the default options and the extension as a hint, then
// reads enough of it to know every stream's parameters (FFmpeg's MP3 demuxer, for one, leaves
// the rate to this step). Nothing when the probe fails or the container is not one of
// `formatos`.
std::optional<Entrada> abrir_entrada(std::unique_ptr<FonteDeBytes> fonte, const char* formatos, const char* codecs,
                                     const std::optional<std::string>& extensao);

// A decoder for the stream's parameters, when it is one of `codecs` and opens.
std::unique_ptr<AVCodecContext, LiberarCodec> criar_decodificador(const AVCodecParameters* parametros,
                                                                   const char* codecs, bool verificar);

// Appends a decoded frame as interleaved f32, whatever its sample format; NaN and infinities
// become 0. False for a sample format that is not audio PCM.
bool acrescentar_intercalado(const AVFrame* quadro, std::vector<float>& destino);

// FFmpeg prints nothing of its own: decoding trouble is handled, never shown.
void silenciar_registro();

}  // namespace qz::motor::ffmpeg
