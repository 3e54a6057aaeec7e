/*
 * Turns MP3 bytes into mono float samples that can be read from any position, decoding frames only
 * when they are asked for. Opening demuxes the whole file once: the frames are copied into one
 * buffer beside tables of byte offsets and sample positions, and the container is then closed. A
 * read either continues from the samples still buffered or restarts the decoder a few frames
 * early, because an MP3 frame can borrow bytes from earlier ones. Buffer, next frame and codec
 * state live in the reader and must advance together, so reads change it and cannot overlap.
 */
#include "qz-studio-motor/importar/mp3_em_blocos.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ffmpeg.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/bytes.hpp"

namespace qz::motor {

// Codec state persists from packet to packet, so frames have to be fed in file order unless the
// codec is flushed first. The packet and frame are reused for each decode.
struct DecodificadorDeMp3 {
  std::unique_ptr<AVCodecContext, ffmpeg::LiberarCodec> codec;
  std::unique_ptr<AVPacket, ffmpeg::LiberarPacote> pacote;
  std::unique_ptr<AVFrame, ffmpeg::LiberarQuadro> quadro;
  std::vector<float> intercalado;  // one packet's output, reused
};

// Defined where the struct is complete, since delete has to run the members' destructors to
// release the codec, packet and frame.
void FecharDecodificadorDeMp3::operator()(DecodificadorDeMp3* d) const { delete d; }

namespace {

// The subtraction stops at 0 because unsigned values would wrap: 3 minus 5 gives 0, not a huge
// count.
std::uint64_t menos_saturado(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The skip-samples side data FFmpeg's demuxer puts on a packet: samples to drop at its start
// and at its end (the encoder delay and padding the LAME header states).
std::pair<std::uint64_t, std::uint64_t> descartes_do_pacote(const AVPacket* p) {
  std::size_t tamanho = 0;
  const std::uint8_t* d = av_packet_get_side_data(p, AV_PKT_DATA_SKIP_SAMPLES, &tamanho);
  if (!d || tamanho < 8) return {0, 0};
  return {ler_u32_le(d), ler_u32_le(d + 4)};
}

// Decodes one packet into `intercalado`; the channel count, or 0 when nothing came out.
int decodificar_pacote(DecodificadorDeMp3& d) {
  // One packet may yield several frames or none, so the loop receives until the decoder reports a
  // negative code, which includes simply wanting more input. A channel count that changes within
  // the packet makes the whole result 0, as the interleaved samples could no longer be split
  // evenly.
  d.intercalado.clear();
  if (avcodec_send_packet(d.codec.get(), d.pacote.get()) < 0) return 0;
  int canais = 0;
  for (;;) {
    const int r = avcodec_receive_frame(d.codec.get(), d.quadro.get());
    if (r < 0) break;
    const int c = d.quadro->ch_layout.nb_channels;
    if (canais == 0) canais = c;
    const bool ok = c == canais && ffmpeg::acrescentar_intercalado(d.quadro.get(), d.intercalado);
    av_frame_unref(d.quadro.get());
    if (!ok) return 0;
  }
  // At least 1 for non-empty output, because the caller divides by this count.
  return d.intercalado.empty() ? 0 : std::max(canais, 1);
}

}  // namespace

// Accepts only Layer III headers with a valid sync and version. The data size is what remains
// after the 4-byte header, the optional 2-byte CRC and the side information: a 417-byte MPEG-1
// stereo frame without CRC leaves 417 - 4 - 32 = 381 bytes.
std::optional<CabecalhoDoQuadro> ler_cabecalho_de_bytes(std::span<const std::uint8_t> b) {
  const std::size_t l = b.size();
  if (l < 4 || b[0] != 0xFF || b[1] < 0xE0) return std::nullopt;
  const unsigned versao = (b[1] >> 3) & 3u;
  if (versao == 1 || ((b[1] >> 1) & 3u) != 1) return std::nullopt;
  const std::size_t crc = (b[1] & 1u) == 0 ? 2 : 0;
  const bool mono = b[3] >= 0xC0;
  const std::size_t lateral = versao == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  if (l < 4 + crc + lateral) return std::nullopt;
  const std::size_t q = 4 + crc;
  CabecalhoDoQuadro h;
  h.tamanho_dos_dados = l - 4 - crc - lateral;
  // How far back the frame's main data begins, in bytes: nine bits in MPEG-1, eight in the
  // lower-rate versions. Bytes 0x01 0x80 give 1 * 2 + 1 = 3 in MPEG-1. The length check above
  // guarantees that both bytes exist.
  h.inicio_dos_dados = versao == 3 ? std::uint64_t{b[q]} * 2 + (b[q + 1] >> 7) : std::uint64_t{b[q]};
  return h;
}

std::optional<CabecalhoDoQuadro> ler_cabecalho_do_quadro(const LeitorDeMp3EmBlocos& l, std::uint64_t k) {
  if (k >= l.quadros_mp3()) return std::nullopt;
  // Relies on the extra last entry of `inicios`, which closes the final frame.
  return ler_cabecalho_de_bytes(std::span<const std::uint8_t>(l.dados).subspan(l.inicios[k], l.inicios[k + 1] - l.inicios[k]));
}

// Picks the frame where decoding must start for frame g to come out right. Frame g - 1 has to be
// decoded properly too, since consecutive MP3 frames overlap in the output. The walk goes back
// from g - 2, adding up data sizes until they cover the borrowed bytes, then steps back one more
// frame. If 200 bytes are needed and earlier frames hold 120 each, g - 2 and g - 3 cover them and
// the result is g - 4. An unreadable header falls back to a fixed distance.
std::uint64_t quadro_inicial_do_pre_rolo(
    std::uint64_t g, const std::function<std::optional<CabecalhoDoQuadro>(std::uint64_t)>& cabecalho) {
  if (g == 0) return 0;
  const auto sem_cabecalho = menos_saturado(g, PRE_ROLO_SEM_CABECALHO);
  const auto anterior = cabecalho(g - 1);
  const auto alvo = cabecalho(g);
  if (!anterior || !alvo) return sem_cabecalho;
  // Reservoir bytes that frames g - 1 and g take from frames before g - 1.
  const std::uint64_t r =
      std::max(menos_saturado(alvo->inicio_dos_dados, anterior->tamanho_dos_dados), anterior->inicio_dos_dados);
  // Must come before the lines below, where g - 2 would wrap.
  if (g == 1) return 0;
  if (r == 0) return g - 2;
  std::uint64_t soma = 0;
  std::uint64_t k = g - 2;
  for (;;) {
    const auto h = cabecalho(k);
    if (!h) return sem_cabecalho;
    soma += h->tamanho_dos_dados;
    // Stops at the first frame, when the bytes are covered, or at the longest pre-roll allowed;
    // the sum on the left avoids subtracting below zero.
    if (k == 0 || soma >= r || k + MAIOR_PRE_ROLO <= g) break;
    --k;
  }
  return menos_saturado(k, 1);
}

// Builds the index and the decoder from bytes that need to live only during this call, as the
// frames are copied. The limit applies to the frame bytes, not to the file size, and must keep
// offsets within the 32 bits of `inicios`.
Resultado<LeitorDeMp3EmBlocos> montar_leitor_de_mp3(std::span<const std::uint8_t> bytes, std::uint64_t limite_de_dados) {
  const auto nao_e = [] { return falha(std::string(TEXTO_NAO_E_MP3)); };
  auto entrada = ffmpeg::abrir_entrada(ffmpeg::fonte_da_memoria(bytes), ffmpeg::FORMATOS_MP3, ffmpeg::CODECS_MP3,
                                       std::string("mp3"));
  if (!entrada) return nao_e();
  AVFormatContext* f = entrada->formato();
  int faixa = -1;
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    // Only the first audio stream is kept; others, such as embedded cover art, are marked for
    // discard and skipped again in the read loop.
    if (faixa < 0 && f->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) faixa = static_cast<int>(i);
    else f->streams[i]->discard = AVDISCARD_ALL;
  }
  if (faixa < 0) return nao_e();
  const AVStream* st = f->streams[faixa];
  const int taxa = st->codecpar->sample_rate;
  if (taxa <= 0) return nao_e();
  const AVRational em_amostras{1, taxa};
  // The frame count a Xing, Info or VBRI header states. Without one FFmpeg estimates the
  // length from the bit rate, which the file does not state and which misses the frames by a
  // few samples or more: the frames themselves then give the length.
  std::optional<std::uint64_t> declarados;
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && f->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
    declarados = static_cast<std::uint64_t>(av_rescale_q(st->duration, st->time_base, em_amostras));

  LeitorDeMp3EmBlocos l;
  // The frames never outweigh the file: one allocation, so that building the reader holds at
  // most the file and its frames (the demo's readers budget by that), never a grown copy beside.
  l.dados.reserve(bytes.size());
  std::unique_ptr<AVPacket, ffmpeg::LiberarPacote> pacote(av_packet_alloc());
  if (!pacote) return nao_e();
  std::uint64_t fim = 0;
  std::uint64_t atraso = 0;
  std::uint64_t enchimento = 0;
  bool primeiro = true;
  // Up to the end or the first error, which both end the index quietly.
  while (av_read_frame(f, pacote.get()) >= 0) {
    if (pacote->stream_index != faixa) {
      av_packet_unref(pacote.get());
      continue;
    }
    const auto tamanho = static_cast<std::uint64_t>(std::max(pacote->size, 0));
    if (l.dados.size() + tamanho > limite_de_dados) return falha(std::string(TEXTO_MP3_GRANDE_DEMAIS));
    // A packet without a usable timestamp is placed right where the previous one ended.
    const std::uint64_t inicio = pacote->pts == AV_NOPTS_VALUE || pacote->pts < 0
                                     ? fim
                                     : static_cast<std::uint64_t>(av_rescale_q(pacote->pts, st->time_base, em_amostras));
    const std::uint64_t duracao =
        pacote->duration > 0 ? static_cast<std::uint64_t>(av_rescale_q(pacote->duration, st->time_base, em_amostras)) : 0;
    const auto [no_inicio, no_fim] = descartes_do_pacote(pacote.get());
    // The start trim counts only on the first packet, while end trims add up over all packets.
    if (primeiro) atraso = no_inicio;
    primeiro = false;
    enchimento += no_fim;
    l.inicios.push_back(static_cast<std::uint32_t>(l.dados.size()));
    l.posicoes.push_back(inicio);
    l.dados.insert(l.dados.end(), pacote->data, pacote->data + tamanho);
    fim = inicio + duracao;
    av_packet_unref(pacote.get());
  }
  if (l.inicios.empty()) return nao_e();
  // One closing entry in each table, so frame k spans entries k to k + 1 even for the last frame.
  l.inicios.push_back(static_cast<std::uint32_t>(l.dados.size()));
  l.posicoes.push_back(fim);
  // The stated length wins only if it does not exceed the frames found and falls short by no more
  // than the slack. With frames ending at 115200, a stated 115300 is ignored. The trims then come
  // off: 115200 less 1105 and 700 leaves 113395 audible samples.
  const std::uint64_t t =
      declarados && *declarados + FOLGA_DO_MP3 >= fim && *declarados <= fim ? *declarados : fim;
  l.total = menos_saturado(t, atraso + enchimento);
  l.atraso = atraso;

  auto d = std::unique_ptr<DecodificadorDeMp3, FecharDecodificadorDeMp3>(new DecodificadorDeMp3{});
  d->codec = ffmpeg::criar_decodificador(st->codecpar, ffmpeg::CODECS_MP3, false);
  d->pacote.reset(av_packet_alloc());
  d->quadro.reset(av_frame_alloc());
  if (!d->codec || !d->pacote || !d->quadro) return nao_e();
  l.decodificador = std::move(d);
  l.taxa = static_cast<std::uint32_t>(taxa);
  return l;
}

Resultado<LeitorDeMp3EmBlocos> abrir_mp3_da_multipista(const std::filesystem::path& caminho) {
  const auto nao_abriu = [] { return falha(std::string(TEXTO_NAO_ABRIU_A_MULTIPISTA)); };
  const auto aberto = arquivos::abrir_arquivo_regular(caminho);  // a FIFO never holds the caller
  if (!aberto) return nao_abriu();
  const int fd = *aberto;
  // Closes the descriptor on every way out of the function.
  struct Fechar {
    int fd;
    ~Fechar() { ::close(fd); }
  } fechar{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nao_abriu();
  if (static_cast<std::uint64_t>(st.st_size) > MAIOR_MP3_DA_MULTIPISTA)
    return falha(std::string(TEXTO_MP3_DA_MULTIPISTA_GRANDE_DEMAIS));
  // Read in bounded steps: a file that grows past the cap meanwhile is refused as well.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t lidos = 0;
  for (;;) {
    // A full buffer must grow before reading, as a zero-length read returns 0 and would pass for
    // the end of the file. Growth stops one byte past the cap, which is enough to prove the file
    // too large.
    if (lidos == bytes.size()) {
      if (bytes.size() >= MAIOR_MP3_DA_MULTIPISTA + 1) return falha(std::string(TEXTO_MP3_DA_MULTIPISTA_GRANDE_DEMAIS));
      bytes.resize(std::min<std::size_t>(bytes.size() + 65536, MAIOR_MP3_DA_MULTIPISTA + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + lidos, bytes.size() - lidos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nao_abriu();
    if (n == 0) break;
    lidos += static_cast<std::size_t>(n);
  }
  if (lidos > MAIOR_MP3_DA_MULTIPISTA) return falha(std::string(TEXTO_MP3_DA_MULTIPISTA_GRANDE_DEMAIS));
  bytes.resize(lidos);
  auto leitor = montar_leitor_de_mp3(bytes);
  if (!leitor) return leitor;
  if (leitor->taxa != 48000) return falha(std::string(TEXTO_MULTIPISTA_SEM_48K));
  return leitor;
}

// Appends one frame, mixed to mono, after the samples already buffered. False means only that no
// frames remain; a frame that fails still returns true and is not retried, because the index moves
// on first.
bool decodificar_proximo_quadro(LeitorDeMp3EmBlocos& l) {
  if (l.proximo_quadro >= l.quadros_mp3()) return false;
  const std::uint64_t k = l.proximo_quadro++;
  DecodificadorDeMp3& d = *l.decodificador;
  const std::uint32_t de = l.inicios[k], ate = l.inicios[k + 1];
  const std::uint64_t duracao = menos_saturado(l.posicoes[k + 1], l.posicoes[k]);
  const std::uint64_t b = l.disponiveis;
  int canais = 0;
  av_packet_unref(d.pacote.get());
  // The copy gives the decoder the zeroed padding it may read past the data, which a frame inside
  // `dados` lacks.
  if (av_new_packet(d.pacote.get(), static_cast<int>(ate - de)) == 0) {
    std::memcpy(d.pacote->data, l.dados.data() + de, ate - de);
    d.pacote->pts = static_cast<std::int64_t>(l.posicoes[k]);
    d.pacote->duration = static_cast<std::int64_t>(duracao);
    canais = decodificar_pacote(d);
  }
  if (canais == 0) {
    // A frame that does not decode is silence of its nominal length, which the file's own
    // timestamps give: never more than two Layer III frames.
    const std::uint64_t silencio = std::min(duracao, FOLGA_DO_MP3);
    l.amostras.resize(b + silencio, 0.0f);
    l.disponiveis = b + silencio;
    return true;
  }
  const std::size_t f = d.intercalado.size() / static_cast<std::size_t>(canais);
  l.amostras.resize(b + f);
  // The mix below accumulates, so the new region has to start at zero.
  std::fill(l.amostras.begin() + static_cast<std::ptrdiff_t>(b), l.amostras.end(), 0.0f);
  const float peso = 1.0f / static_cast<float>(canais);
  float* m = l.amostras.data() + b;
  for (int c = 0; c < canais; ++c)
    for (std::size_t i = 0; i < f; ++i) m[i] += d.intercalado[i * canais + c] * peso;
  l.disponiveis = b + f;
  return true;
}

// Position p counts from the first audible sample, and adding the delay gives the position among
// decoded samples. Whatever lies past the total or cannot be reached stays silent.
void ler_mp3_em_blocos(LeitorDeMp3EmBlocos& l, std::uint64_t p, std::span<float> saida) {
  std::uint64_t n = saida.size();
  if (n == 0) return;
  std::fill(saida.begin(), saida.end(), 0.0f);
  if (p >= l.total) return;
  n = std::min(n, l.total - p);
  const std::uint64_t e = p + l.atraso;
  const auto descartar_frente = [&l](std::uint64_t k) {
    k = std::min(k, l.disponiveis);
    l.amostras.erase(l.amostras.begin(), l.amostras.begin() + static_cast<std::ptrdiff_t>(k));
    l.disponiveis -= k;
    l.inicio_do_buffer += k;
  };
  // Restarts for a step back before the buffer, a jump ahead beyond the slack, or a reader that
  // has decoded nothing. Shorter gaps ahead are decoded through.
  if (e < l.inicio_do_buffer || e > l.inicio_do_buffer + l.disponiveis + FOLGA_DO_MP3 || l.proximo_quadro == 0) {
    const std::uint64_t quadros = l.quadros_mp3();
    const auto fim_da_busca = l.posicoes.begin() + static_cast<std::ptrdiff_t>(quadros);
    const auto depois = std::upper_bound(l.posicoes.begin(), fim_da_busca, e);
    // The last frame starting at or before e: with starts 0, 1152 and 2304, e = 1500 gives g = 1.
    const std::uint64_t g = depois == l.posicoes.begin() ? 0 : static_cast<std::uint64_t>(depois - l.posicoes.begin()) - 1;
    ++l.reinicios;
    // Drops the borrowed bytes and overlap of the old position, which would otherwise leak into
    // the new one.
    avcodec_flush_buffers(l.decodificador->codec.get());
    l.amostras.clear();
    l.disponiveis = 0;
    l.proximo_quadro = quadro_inicial_do_pre_rolo(g, [&l](std::uint64_t k) { return ler_cabecalho_do_quadro(l, k); });
    while (l.proximo_quadro < g && decodificar_proximo_quadro(l)) {
    }
    // The pre-roll served only to prime the codec, so its samples go and the buffer begins exactly
    // at frame g.
    l.amostras.clear();
    l.disponiveis = 0;
    l.inicio_do_buffer = l.posicoes[g];
  }
  while (e > l.inicio_do_buffer + l.disponiveis) {
    l.inicio_do_buffer += l.disponiveis;
    l.amostras.clear();
    l.disponiveis = 0;
    if (!decodificar_proximo_quadro(l)) return;
  }
  descartar_frente(e - l.inicio_do_buffer);
  while (l.disponiveis < n && decodificar_proximo_quadro(l)) {
  }
  const std::uint64_t c = std::min(l.disponiveis, n);
  std::copy_n(l.amostras.begin(), c, saida.begin());
  // Keeps the last delivered samples in front of the undelivered ones, so that a next read
  // starting slightly earlier needs no restart.
  if (c >= RETIDAS_DO_MP3) descartar_frente(c - RETIDAS_DO_MP3);
}

}  // namespace qz::motor
