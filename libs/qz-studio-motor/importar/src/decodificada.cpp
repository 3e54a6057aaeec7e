#include "decodificada.hpp"

#include <algorithm>
#include <string_view>

#include "qz-comum/utf8.hpp"

namespace qz::motor {

namespace {

FalhaDeES erro_de_decodificacao(const char* texto) {
  return FalhaDeES(ErroDeES::proprio(TipoDeErroDeES::outro, texto));
}

// The frames of silence that must come before the decoded frame in `d.quadro`: how far its
// time stamp lies past what was produced.
std::uint64_t lacuna_pelo_tempo(const OrigemDecodificada& d) {
  const std::int64_t pts = d.quadro->best_effort_timestamp;
  if (pts == AV_NOPTS_VALUE) return 0;
  const std::int64_t onde = av_rescale_q(pts - d.inicio, d.base, AVRational{1, static_cast<int>(d.taxa)});
  return onde > 0 && static_cast<std::uint64_t>(onde) > d.produzidos ? static_cast<std::uint64_t>(onde) - d.produzidos : 0;
}

// The same for a raw MP3 frame, by the bytes skipped since the last packet that decoded.
std::uint64_t lacuna_pelos_bytes(OrigemDecodificada& d) {
  std::uint64_t r = 0;
  if (d.fim_do_bom >= 0 && d.pos_do_pacote > d.fim_do_bom && d.bytes_do_bom > 0) {
    const auto pacotes = static_cast<std::uint64_t>((d.pos_do_pacote - d.fim_do_bom + d.bytes_do_bom / 2) / d.bytes_do_bom);
    r = pacotes * d.quadros_do_bom;
  }
  if (d.pos_do_pacote >= 0 && d.tam_do_pacote > 0) {
    d.fim_do_bom = d.pos_do_pacote + d.tam_do_pacote;
    d.bytes_do_bom = d.tam_do_pacote;
    // The packet's length, not the frame's: the first frame of a file may be cut by the
    // encoder's delay.
    d.quadros_do_bom = d.quadros_do_pacote > 0 ? d.quadros_do_pacote : static_cast<std::uint64_t>(std::max(0, d.quadro->nb_samples));
  }
  d.pos_do_pacote = -1;  // a second frame of the same packet follows without a gap
  return r;
}

// No silence reaches past the stream's length.
std::uint64_t lacuna_antes_do_quadro(OrigemDecodificada& d) {
  const std::uint64_t lacuna = d.mp3_cru ? lacuna_pelos_bytes(d) : d.flac ? lacuna_pelo_tempo(d) : 0;
  if (d.produzidos >= d.limite) return 0;
  return std::min(lacuna, d.limite - d.produzidos);
}

// Places the kept frame in the queue.
ResultadoDeES<void> acrescentar_quadro(OrigemDecodificada& d) {
  const auto antes = d.fila.size();
  const bool ok = ffmpeg::acrescentar_intercalado(d.quadro.get(), d.fila);
  av_frame_unref(d.quadro.get());
  d.guardado = false;
  if (!ok) return erro_de_decodificacao("decodificar");
  d.produzidos += (d.fila.size() - antes) / d.canais;
  return {};
}

// Takes every frame the decoder has ready into the queue; stops early at a frame that must
// wait behind silence.
ResultadoDeES<void> receber_quadros(OrigemDecodificada& d) {
  for (;;) {
    const int r = avcodec_receive_frame(d.decodificador.get(), d.quadro.get());
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
    if (r == AVERROR_INVALIDDATA) return {};  // this packet is lost; reading goes on
    if (r < 0) return erro_de_decodificacao("decodificar");
    const int canais = d.quadro->ch_layout.nb_channels;
    if (canais != d.canais) {
      av_frame_unref(d.quadro.get());
      return erro_de_decodificacao("canais");
    }
    d.guardado = true;
    if (const auto lacuna = lacuna_antes_do_quadro(d); lacuna > 0) {
      d.silencio = lacuna;
      d.perdidos += lacuna;
      return {};
    }
    if (auto e = acrescentar_quadro(d); !e) return e;
  }
}

}  // namespace

void FecharDecodificada::operator()(OrigemDecodificada* d) const { delete d; }

Resultado<Origem> abrir_decodificada(const fs::path& caminho, SistemaDeArquivos& sistema) {
  auto arquivo = sistema.abrir_para_ler(caminho);
  if (!arquivo) return falha(std::string(TEXTO_NAO_ABRIU_O_ARQUIVO));
  // A container that does not tell its length is guessed at 16000 bytes a second.
  std::uint64_t fator = 1;
  if (auto t = (*arquivo)->tamanho()) fator = std::max<std::uint64_t>(1, *t / 16000);
  std::optional<std::string> extensao;
  if (caminho.has_extension()) {
    const std::string e = caminho.extension().string().substr(1);
    if (!e.empty() && utf8::valido(e)) extensao = e;
  }
  auto entrada = ffmpeg::abrir_entrada(ffmpeg::fonte_do_arquivo(std::move(*arquivo)), ffmpeg::FORMATOS_DA_IMPORTACAO,
                                       ffmpeg::CODECS_DA_IMPORTACAO, extensao);
  const auto nao_le = [] { return falha(std::string(TEXTO_FORMATO_NAO_LIDO)); };
  if (!entrada) return nao_le();
  AVFormatContext* f = entrada->formato();
  int faixa = -1;
  for (unsigned i = 0; i < f->nb_streams; ++i) {
    const AVCodecParameters* p = f->streams[i]->codecpar;
    if (faixa < 0 && p->codec_type == AVMEDIA_TYPE_AUDIO && p->codec_id != AV_CODEC_ID_NONE) faixa = static_cast<int>(i);
    else f->streams[i]->discard = AVDISCARD_ALL;
  }
  if (faixa < 0) return nao_le();
  const AVStream* st = f->streams[faixa];
  const AVCodecParameters* par = st->codecpar;
  const int canais = par->ch_layout.nb_channels;
  // Each channel becomes a track file of its own: no more than the own reader takes.
  if (par->sample_rate <= 0 || canais <= 0 || canais > MAIS_CANAIS_DO_WAV) return nao_le();
  const auto taxa = static_cast<std::uint32_t>(par->sample_rate);
  if (taxa < MENOR_TAXA_DA_ORIGEM || taxa > MAIOR_TAXA_DA_ORIGEM) return nao_le();
  std::uint64_t quadros;
  // A length FFmpeg guessed from the bit rate counts as unknown, as for any container that
  // does not tell it.
  const bool duracao_exata =
      st->duration != AV_NOPTS_VALUE && st->duration > 0 && f->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE;
  if (duracao_exata)
    quadros = static_cast<std::uint64_t>(av_rescale_q(st->duration, st->time_base, AVRational{1, par->sample_rate}));
  // PCM in a container that counts its frames (CAF, whose length FFmpeg otherwise takes from
  // the bit rate): the count is exact, one frame per sample of each channel.
  else if (st->nb_frames > 0 && av_get_exact_bits_per_sample(par->codec_id) > 0)
    quadros = static_cast<std::uint64_t>(st->nb_frames);
  else
    quadros = fator * taxa;
  if (quadros == 0) quadros = 1;

  PonteiroDecodificada d(new OrigemDecodificada{std::move(*entrada), {}, {}, {}, {}, faixa,
                                                static_cast<std::uint16_t>(canais), false});
  d->decodificador = ffmpeg::criar_decodificador(par, ffmpeg::CODECS_DA_IMPORTACAO, true);
  d->pacote.reset(av_packet_alloc());
  d->quadro.reset(av_frame_alloc());
  if (!d->decodificador || !d->pacote || !d->quadro) return nao_le();
  d->taxa = taxa;
  d->base = st->time_base;
  d->inicio = st->start_time == AV_NOPTS_VALUE ? 0 : st->start_time;
  d->limite = quadros;
  d->mp3_cru = std::string_view(f->iformat->name) == "mp3" && par->codec_id == AV_CODEC_ID_MP3;
  d->flac = par->codec_id == AV_CODEC_ID_FLAC;
  return Origem(std::move(d), taxa, static_cast<std::uint16_t>(canais), quadros);
}

ResultadoDeES<std::uint64_t> ler_quadros_decodificados(OrigemDecodificada& d, std::uint64_t n, std::vector<float>& destino) {
  const std::size_t canais = d.canais;
  const std::size_t quer = static_cast<std::size_t>(n) * canais;
  AVFormatContext* f = d.entrada.formato();
  while (d.fila.size() < quer) {
    if (d.silencio > 0) {
      const std::uint64_t k = std::min<std::uint64_t>(d.silencio, (quer - d.fila.size() + canais - 1) / canais);
      d.fila.resize(d.fila.size() + static_cast<std::size_t>(k) * canais, 0.0f);
      d.silencio -= k;
      d.produzidos += k;
      continue;
    }
    if (d.guardado) {
      if (auto e = acrescentar_quadro(d); !e) return FalhaDeES(std::move(e).error());
      if (auto e = receber_quadros(d); !e) return FalhaDeES(std::move(e).error());
      continue;
    }
    if (d.terminou) break;
    const int r = av_read_frame(f, d.pacote.get());
    if (r == AVERROR_EOF) {
      // FFmpeg reports a failed read as an end too: only our own source knows the difference.
      if (d.entrada.fonte().erro()) return erro_de_decodificacao("pacote");
      d.terminou = true;
      if (avcodec_send_packet(d.decodificador.get(), nullptr) >= 0) {
        if (auto e = receber_quadros(d); !e) return FalhaDeES(std::move(e).error());
      }
      continue;
    }
    if (r < 0) return erro_de_decodificacao("pacote");
    if (d.pacote->stream_index != d.faixa) {
      av_packet_unref(d.pacote.get());
      continue;
    }
    d.pos_do_pacote = d.pacote->pos;
    d.tam_do_pacote = d.pacote->size;
    d.quadros_do_pacote = d.pacote->duration > 0 ? static_cast<std::uint64_t>(av_rescale_q(
                                                       d.pacote->duration, d.base, AVRational{1, static_cast<int>(d.taxa)}))
                                                 : 0;
    const int s = avcodec_send_packet(d.decodificador.get(), d.pacote.get());
    av_packet_unref(d.pacote.get());
    if (s == AVERROR_INVALIDDATA) continue;  // this packet is dropped
    if (s < 0 && s != AVERROR(EAGAIN)) return erro_de_decodificacao("decodificar");
    if (auto e = receber_quadros(d); !e) return FalhaDeES(std::move(e).error());
  }
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), d.fila.size() / canais);
  const auto fim = d.fila.begin() + static_cast<std::ptrdiff_t>(k * canais);
  destino.insert(destino.end(), d.fila.begin(), fim);
  d.fila.erase(d.fila.begin(), fim);
  return k;
}

}  // namespace qz::motor
