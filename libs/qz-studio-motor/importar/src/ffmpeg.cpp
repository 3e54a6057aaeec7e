/*
 * Feeds FFmpeg with bytes from an open file or a memory block and turns what it decodes into
 * interleaved f32. abrir_entrada wires a byte source to an AVIOContext and opens a demuxer over
 * it; FFmpeg then pulls data through ler_da_fonte and buscar_na_fonte, which forward to the
 * source. criar_decodificador builds a decoder from a stream's parameters, and
 * acrescentar_intercalado appends each decoded frame to a float vector. The Entrada owns source,
 * I/O context and format context, which must be released in the reverse of the order they depend
 * on each other.
 */
#include "ffmpeg.hpp"

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace qz::motor::ffmpeg {

namespace {

class FonteDoArquivo final : public FonteDeBytes {
 public:
  explicit FonteDoArquivo(std::unique_ptr<Arquivo> a) : arquivo_(std::move(a)) {}

  // An interrupted read is tried again. Any other failure is remembered in erro_ before FFmpeg
  // gets EIO, because FFmpeg may later report it as a plain end of stream and the caller has to
  // ask the source which one it was.
  int ler(std::uint8_t* destino, int n) override {
    for (;;) {
      auto r = arquivo_->ler(std::span<std::uint8_t>(destino, static_cast<std::size_t>(n)));
      if (!r) {
        if (r.error().tipo == TipoDeErroDeES::interrompido) continue;
        if (!erro_) erro_ = r.error();
        return AVERROR(EIO);
      }
      // A read of 0 bytes is the end of the file, which FFmpeg's read callback must signal as
      // AVERROR_EOF, not as 0.
      if (*r == 0) return AVERROR_EOF;
      posicao_ += *r;
      return static_cast<int>(*r);
    }
  }

  std::int64_t buscar(std::int64_t deslocamento, int de_onde) override {
    // AVSEEK_FORCE is a hint bit that FFmpeg may add to the origin; left in, it would make the
    // comparisons below miss.
    de_onde &= ~AVSEEK_FORCE;
    // A size query, not a seek: the position stays where it was.
    if (de_onde == AVSEEK_SIZE) {
      auto t = arquivo_->tamanho();
      if (!t) return AVERROR(EIO);
      return static_cast<std::int64_t>(*t);
    }
    std::int64_t alvo;
    if (de_onde == SEEK_SET) {
      alvo = deslocamento;
    } else if (de_onde == SEEK_CUR) {
      alvo = static_cast<std::int64_t>(posicao_) + deslocamento;
    } else if (de_onde == SEEK_END) {
      auto t = arquivo_->tamanho();
      if (!t) return AVERROR(EIO);
      alvo = static_cast<std::int64_t>(*t) + deslocamento;
    } else {
      return AVERROR(EINVAL);
    }
    if (alvo < 0) return AVERROR(EINVAL);
    if (auto r = arquivo_->posicionar(static_cast<std::uint64_t>(alvo)); !r) {
      if (!erro_) erro_ = r.error();
      return AVERROR(EIO);
    }
    // Updated only once the file has really moved, so that a failed seek leaves the base for
    // SEEK_CUR unchanged.
    posicao_ = static_cast<std::uint64_t>(alvo);
    return alvo;
  }

  const std::optional<ErroDeES>& erro() const override { return erro_; }

 private:
  std::unique_ptr<Arquivo> arquivo_;
  std::uint64_t posicao_ = 0;
  std::optional<ErroDeES> erro_;
};

// Reads from a block it does not copy: the bytes must outlive this source and whatever reads
// through it.
class FonteDaMemoria final : public FonteDeBytes {
 public:
  explicit FonteDaMemoria(std::span<const std::uint8_t> b) : bytes_(b) {}

  int ler(std::uint8_t* destino, int n) override {
    if (posicao_ >= bytes_.size()) return AVERROR_EOF;
    const std::size_t k = std::min(static_cast<std::size_t>(n), bytes_.size() - posicao_);
    std::memcpy(destino, bytes_.data() + posicao_, k);
    posicao_ += k;
    return static_cast<int>(k);
  }

  std::int64_t buscar(std::int64_t deslocamento, int de_onde) override {
    de_onde &= ~AVSEEK_FORCE;
    const auto tamanho = static_cast<std::int64_t>(bytes_.size());
    if (de_onde == AVSEEK_SIZE) return tamanho;
    std::int64_t alvo;
    if (de_onde == SEEK_SET) alvo = deslocamento;
    else if (de_onde == SEEK_CUR) alvo = static_cast<std::int64_t>(posicao_) + deslocamento;
    else if (de_onde == SEEK_END) alvo = tamanho + deslocamento;
    else return AVERROR(EINVAL);
    if (alvo < 0) return AVERROR(EINVAL);
    // A target past the end is stored as the end, where ler answers AVERROR_EOF: with 100 bytes, a
    // seek to 150 leaves posicao_ at 100.
    posicao_ = static_cast<std::size_t>(std::min(alvo, tamanho));
    return alvo;
  }

  const std::optional<ErroDeES>& erro() const override { return erro_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t posicao_ = 0;
  std::optional<ErroDeES> erro_;
};

int ler_da_fonte(void* opaco, std::uint8_t* destino, int n) { return static_cast<FonteDeBytes*>(opaco)->ler(destino, n); }
std::int64_t buscar_na_fonte(void* opaco, std::int64_t deslocamento, int de_onde) {
  return static_cast<FonteDeBytes*>(opaco)->buscar(deslocamento, de_onde);
}

// A demuxer that wants to open another resource (an external reference, a playlist entry) is
// refused: an imported file reads itself only.
int recusar_abertura(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// Frees io->buffer, not the pointer first allocated, since FFmpeg may have replaced the buffer
// meanwhile; avio_context_free does not free it.
void liberar_io(AVIOContext*& io) {
  if (!io) return;
  av_freep(&io->buffer);
  avio_context_free(&io);
}

// One sample as f32: integers scaled (never beyond the float range), floats as they are with
// NaN and infinities (a double beyond the float range among them) as 0.
template <class T>
inline float amostra_em_float(T v, float escala, float deslocamento) {
  if constexpr (std::is_floating_point_v<T>) {
    const float x = static_cast<float>(v);
    return std::isfinite(x) ? x : 0.0f;
  } else {
    return (static_cast<float>(v) - deslocamento) * escala;
  }
}

// Appends nb_samples x canais values after what d already holds. T must be the frame's real sample
// type, as the planes are reinterpreted without a check.
template <class T>
void copiar(const AVFrame* q, int canais, float escala, float deslocamento, bool planar, std::vector<float>& d) {
  const int n = q->nb_samples;
  const std::size_t antes = d.size();
  d.resize(antes + static_cast<std::size_t>(n) * static_cast<std::size_t>(canais));
  float* saida = d.data() + antes;
  if (!planar) {
    // Already interleaved: one run, sample for sample, in vector lanes.
    const T* e = reinterpret_cast<const T*>(q->extended_data[0]);
    const std::size_t amostras = static_cast<std::size_t>(n) * static_cast<std::size_t>(canais);
    for (std::size_t i = 0; i < amostras; ++i) saida[i] = amostra_em_float(e[i], escala, deslocamento);
    return;
  }
  if (canais == 2) {
    // The usual case, in one pass that the compiler interleaves in vector lanes.
    const T* e = reinterpret_cast<const T*>(q->extended_data[0]);
    const T* r = reinterpret_cast<const T*>(q->extended_data[1]);
    for (int i = 0; i < n; ++i) {
      saida[2 * i] = amostra_em_float(e[i], escala, deslocamento);
      saida[2 * i + 1] = amostra_em_float(r[i], escala, deslocamento);
    }
    return;
  }
  // Planar with one channel or more than two: sample i of channel c lands at i x canais + c, so
  // with 3 channels sample 2 of channel 1 goes to index 7. extended_data is used because AVFrame's
  // data array has room for only eight planes.
  for (int c = 0; c < canais; ++c) {
    const T* plano = reinterpret_cast<const T*>(q->extended_data[c]);
    for (int i = 0; i < n; ++i)
      saida[static_cast<std::size_t>(i) * canais + c] = amostra_em_float(plano[i], escala, deslocamento);
  }
}

}  // namespace

std::unique_ptr<FonteDeBytes> fonte_do_arquivo(std::unique_ptr<Arquivo> arquivo) {
  return std::make_unique<FonteDoArquivo>(std::move(arquivo));
}
std::unique_ptr<FonteDeBytes> fonte_da_memoria(std::span<const std::uint8_t> bytes) {
  return std::make_unique<FonteDaMemoria>(bytes);
}

// Closes the demuxer but leaves its pb alone, because abrir_entrada sets AVFMT_FLAG_CUSTOM_IO; the
// Entrada frees that itself.
void LiberarFormato::operator()(AVFormatContext* f) const { avformat_close_input(&f); }

// The format context goes first because it still points at io_. The source outlasts both, as
// members are destroyed after this body.
Entrada::~Entrada() {
  formato_.reset();
  liberar_io(io_);
}

// The log level is global to the process, so this quiets every use of FFmpeg in it; call_once lets
// several threads open inputs at the same time.
void silenciar_registro() {
  static std::once_flag uma_vez;
  std::call_once(uma_vez, [] { av_log_set_level(AV_LOG_QUIET); });
}

// Gives nothing on any failure; what was built by then is released by the destructor of e.
std::optional<Entrada> abrir_entrada(std::unique_ptr<FonteDeBytes> fonte, const char* formatos, const char* codecs,
                                     const std::optional<std::string>& extensao) {
  silenciar_registro();
  Entrada e;
  e.fonte_ = std::move(fonte);
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(BYTES_DO_BUFFER_DE_LEITURA));
  if (!buffer) return std::nullopt;
  // Read-only, hence the 0 and the null write callback. The raw source pointer stays valid when
  // the Entrada is moved out, as the source itself lives on the heap.
  e.io_ = avio_alloc_context(buffer, BYTES_DO_BUFFER_DE_LEITURA, 0, e.fonte_.get(), ler_da_fonte, nullptr,
                             buscar_na_fonte);
  if (!e.io_) {
    // Until the I/O context exists nothing else owns the buffer.
    av_free(buffer);
    return std::nullopt;
  }
  AVFormatContext* f = avformat_alloc_context();
  if (!f) return std::nullopt;
  f->pb = e.io_;
  f->flags |= AVFMT_FLAG_CUSTOM_IO;
  f->io_open = recusar_abertura;
  AVDictionary* opcoes = nullptr;
  av_dict_set(&opcoes, "format_whitelist", formatos, 0);
  av_dict_set(&opcoes, "codec_whitelist", codecs, 0);
  // The name only carries the extension, which the probe weighs; nothing is opened by name.
  const std::string nome = extensao ? "entrada." + *extensao : "entrada";
  const int r = avformat_open_input(&f, nome.c_str(), nullptr, &opcoes);
  // The open leaves in the dictionary the options it did not use, so it is freed on success and
  // failure alike.
  av_dict_free(&opcoes);
  if (r < 0) return std::nullopt;  // the context is freed by the failed open
  // Ownership passes only after a successful open; taken earlier, a failed open would lead to a
  // second free.
  e.formato_.reset(f);
  // Reads some packets ahead to fill in parameters that the header alone may not give, such as
  // rate and channels.
  if (avformat_find_stream_info(f, nullptr) < 0) return std::nullopt;
  return e;
}

// Gives null when the codec has no decoder, is not in the comma-separated list, or fails to open.
std::unique_ptr<AVCodecContext, LiberarCodec> criar_decodificador(const AVCodecParameters* parametros,
                                                                   const char* codecs, bool verificar) {
  const AVCodec* codec = avcodec_find_decoder(parametros->codec_id);
  if (!codec || av_match_list(codec->name, codecs, ',') <= 0) return nullptr;
  std::unique_ptr<AVCodecContext, LiberarCodec> c(avcodec_alloc_context3(codec));
  if (!c || avcodec_parameters_to_context(c.get(), parametros) < 0) return nullptr;
  // Decoding stays on the calling thread.
  c->thread_count = 1;
  // With verificar false, the decoder's error detection flags are cleared; with true they keep
  // FFmpeg's defaults.
  if (!verificar) c->err_recognition = 0;
  AVDictionary* opcoes = nullptr;
  av_dict_set(&opcoes, "codec_whitelist", codecs, 0);
  const int r = avcodec_open2(c.get(), codec, &opcoes);
  av_dict_free(&opcoes);
  if (r < 0) return nullptr;
  return c;
}

// False only for a sample format outside the switch, with d untouched. An empty frame is a success
// that adds nothing.
bool acrescentar_intercalado(const AVFrame* q, std::vector<float>& d) {
  const int canais = q->ch_layout.nb_channels;
  if (canais <= 0 || q->nb_samples <= 0) return true;
  const auto formato = static_cast<AVSampleFormat>(q->format);
  const bool planar = av_sample_fmt_is_planar(formato) != 0;
  // Maps each planar format to its packed twin, so one case serves both layouts and `planar` picks
  // the copy.
  switch (av_get_packed_sample_fmt(formato)) {
    // Unsigned bytes are centred on 128: 0 gives -1.0, 128 gives 0.0 and 255 gives 0.9921875.
    case AV_SAMPLE_FMT_U8: copiar<std::uint8_t>(q, canais, 1.0f / 128.0f, 128.0f, planar, d); return true;
    case AV_SAMPLE_FMT_S16: copiar<std::int16_t>(q, canais, 1.0f / 32768.0f, 0.0f, planar, d); return true;
    // The largest value, 2147483647, rounds up to 2147483648 as a float and so gives exactly 1.0,
    // still in range.
    case AV_SAMPLE_FMT_S32: copiar<std::int32_t>(q, canais, 1.0f / 2147483648.0f, 0.0f, planar, d); return true;
    case AV_SAMPLE_FMT_S64:
      copiar<std::int64_t>(q, canais, 1.0f / 9223372036854775808.0f, 0.0f, planar, d);
      return true;
    case AV_SAMPLE_FMT_FLT: copiar<float>(q, canais, 1.0f, 0.0f, planar, d); return true;
    case AV_SAMPLE_FMT_DBL: copiar<double>(q, canais, 1.0f, 0.0f, planar, d); return true;
    default: return false;
  }
}

}  // namespace qz::motor::ffmpeg
