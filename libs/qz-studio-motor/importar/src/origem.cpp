/*
 * Opens an audio file as a stream of interleaved float frames, and turns free text into usable
 * audio names. abrir_origem tries the built-in WAV reader first and the decoder second; either
 * gives an Origem whose variant tells later calls which reader to use. For WAV, abrir_wav_proprio
 * checks the header and leaves the file positioned on the first sample, so that
 * ler_quadros_da_origem can read forward without seeking, count the frames and pass the raw bytes
 * to converter.
 */
#include "qz-studio-motor/importar/origem.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "decodificada.hpp"
#include "qz-comum/bytes.hpp"
#include "qz-comum/utf8.hpp"
#include "qz-studio-motor/disco/blocos_wav.hpp"

namespace qz::motor {

namespace {

std::size_t bytes_por_amostra(FormatoDaAmostra f) {
  switch (f) {
    case FormatoDaAmostra::inteiro16: return 2;
    case FormatoDaAmostra::inteiro24: return 3;
    case FormatoDaAmostra::inteiro32:
    case FormatoDaAmostra::real32: return 4;
    case FormatoDaAmostra::real64: return 8;
  }
  return 2;
}

// Appends to d and keeps what it holds, so successive reads build one stream. Integers are scaled
// by their negative full scale: in 16 bits, -32768 gives -1.0 and 16384 gives 0.5.
void converter(FormatoDaAmostra f, const std::uint8_t* p, std::size_t amostras, std::vector<float>& d) {
  const std::size_t antes = d.size();
  d.resize(antes + amostras);
  float* s = d.data() + antes;
  switch (f) {
    case FormatoDaAmostra::inteiro16:
      for (std::size_t i = 0; i < amostras; ++i)
        s[i] = static_cast<float>(static_cast<std::int16_t>(ler_u16_le(p + 2 * i))) * (1.0f / 32768.0f);
      break;
    case FormatoDaAmostra::inteiro24:
      for (std::size_t i = 0; i < amostras; ++i) {
        s[i] = static_cast<float>(ler_i24_le(p + 3 * i)) * (1.0f / 8388608.0f);
      }
      break;
    case FormatoDaAmostra::inteiro32:
      // 2147483647 has no exact float and rounds up to 2147483648, so the highest 32-bit sample
      // gives exactly 1.0.
      for (std::size_t i = 0; i < amostras; ++i)
        s[i] = static_cast<float>(static_cast<std::int32_t>(ler_u32_le(p + 4 * i))) * (1.0f / 2147483648.0f);
      break;
    case FormatoDaAmostra::real32:
      for (std::size_t i = 0; i < amostras; ++i) {
        const float x = std::bit_cast<float>(ler_u32_le(p + 4 * i));
        // NaN and the infinities become silence; finite values beyond 1.0 pass through unclamped.
        s[i] = std::isfinite(x) ? x : 0.0f;
      }
      break;
    case FormatoDaAmostra::real64:
      for (std::size_t i = 0; i < amostras; ++i) {
        const double x = std::bit_cast<double>(ler_u64_le(p + 8 * i));
        // Beyond the f32 range the rounded value is infinite, and becomes 0 as well.
        const float y = std::isfinite(x) && std::fabs(x) <= std::numeric_limits<float>::max() ? static_cast<float>(x)
                                                                                                 : 0.0f;
        s[i] = std::isfinite(y) ? y : 0.0f;
      }
      break;
  }
}

bool extensao_de_wav(const fs::path& caminho) {
  if (!caminho.has_extension()) return false;
  // The extension is not empty here, so cutting its first character, the dot, is in range. A name
  // ending in a bare dot leaves an empty text, which matches nothing below.
  std::string e = caminho.extension().string().substr(1);
  if (!utf8::valido(e)) return false;
  for (char& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return e == "wav" || e == "wave" || e == "bwf" || e == "rf64";
}

bool proibido_no_nome(char32_t c) {
  return c == U'/' || c == U'\\' || c == U':' || c == U'*' || c == U'?' || c == U'"' || c == U'<' || c == U'>' ||
         c == U'|';
}

}  // namespace

// The three numbers are copied from w before the body moves it into leitor_.
Origem::Origem(OrigemWav w) : taxa_(w.taxa), canais_(w.canais), quadros_(w.quadros_totais) {
  leitor_ = std::move(w);
}

Origem::Origem(PonteiroDecodificada d, std::uint32_t taxa, std::uint16_t canais, std::uint64_t quadros)
    : leitor_(std::move(d)), taxa_(taxa), canais_(canais), quadros_(quadros) {}

std::uint64_t Origem::quadros_perdidos() const {
  if (const auto* d = std::get_if<PonteiroDecodificada>(&leitor_)) return (*d)->perdidos;
  return 0;
}

// A file that cannot be opened or measured gets one error text; any later failure, read errors
// included, gets the other.
Resultado<Origem> abrir_wav_proprio(const fs::path& caminho, SistemaDeArquivos& sistema) {
  auto aberto = sistema.abrir_para_ler(caminho);
  if (!aberto) return falha(std::string(TEXTO_NAO_ABRIU_O_ARQUIVO));
  auto tamanho = (*aberto)->tamanho();
  if (!tamanho) return falha(std::string(TEXTO_NAO_ABRIU_O_ARQUIVO));
  const auto nao_e_wav = [] { return falha(std::string(TEXTO_NAO_E_WAV_LIDO)); };
  Arquivo& a = **aberto;
  auto blocos = percorrer_blocos_wav(
      [&a](std::uint64_t onde, std::span<std::uint8_t> d) { return a.posicionar(onde) && ler_exato(a, d); }, *tamanho);
  if (!blocos || !blocos->fmt) return nao_e_wav();
  const std::uint8_t* fmt = blocos->fmt->data();
  std::uint16_t codigo = ler_u16_le(fmt);
  const std::uint16_t canais = ler_u16_le(fmt + 2);
  const std::uint32_t taxa = ler_u32_le(fmt + 4);
  const std::uint16_t alinhamento = ler_u16_le(fmt + 12);
  const std::uint16_t bits = ler_u16_le(fmt + 14);
  // In the extensible format the real code is the first two bytes of the SubFormat GUID, at offset
  // 24, so the chunk must reach 26 bytes.
  if (codigo == 0xFFFE) {
    if (blocos->tamanho_do_fmt < 26) return nao_e_wav();
    codigo = ler_u16_le(fmt + 24);
  }
  FormatoDaAmostra formato;
  if (codigo == 1 && bits == 16) formato = FormatoDaAmostra::inteiro16;
  else if (codigo == 1 && bits == 24) formato = FormatoDaAmostra::inteiro24;
  else if (codigo == 1 && bits == 32) formato = FormatoDaAmostra::inteiro32;
  else if (codigo == 3 && bits == 32) formato = FormatoDaAmostra::real32;
  else if (codigo == 3 && bits == 64) formato = FormatoDaAmostra::real64;
  else return nao_e_wav();
  if (taxa < MENOR_TAXA_DA_ORIGEM || taxa > MAIOR_TAXA_DA_ORIGEM) return nao_e_wav();
  if (canais < 1 || canais > MAIS_CANAIS_DO_WAV) return nao_e_wav();
  // 24-bit samples in 4-byte containers, for one, are left to FFmpeg.
  if (alinhamento != canais * bytes_por_amostra(formato)) return nao_e_wav();
  // Walking the chunks moved the file position; the frame reads start from wherever this leaves
  // it.
  if (!a.posicionar(blocos->inicio_dos_dados)) return nao_e_wav();
  OrigemWav w;
  w.arquivo = std::move(*aberto);
  // alinhamento cannot be zero here: it equals at least one channel times the sample size. The
  // division drops a partial last frame: 1003 bytes of 16-bit stereo, 4 per frame, make 250
  // frames.
  w.quadros_totais = blocos->bytes_presentes / alinhamento;
  w.taxa = taxa;
  w.canais = canais;
  w.formato = formato;
  return Origem(std::move(w));
}

Resultado<Origem> abrir_origem(const fs::path& caminho, SistemaDeArquivos& sistema) {
  auto proprio = abrir_wav_proprio(caminho, sistema);
  if (proprio) return proprio;
  auto decodificada = abrir_decodificada(caminho, sistema);
  if (decodificada) return decodificada;
  // Both readers failed, so the extension picks the message: the WAV reader's for a WAV name, the
  // decoder's for other names.
  return falha(extensao_de_wav(caminho) ? std::move(proprio).error() : std::move(decodificada).error());
}

ResultadoDeES<std::uint64_t> ler_quadros_da_origem(Origem& origem, std::uint64_t n, std::vector<float>& destino) {
  if (auto* d = std::get_if<PonteiroDecodificada>(&origem.leitor_)) return ler_quadros_decodificados(**d, n, destino);
  auto& w = std::get<OrigemWav>(origem.leitor_);
  // Capping k here keeps quadros_lidos from passing quadros_totais, so the unsigned subtraction
  // does not wrap. With 1000 frames in all and 900 read, a request for 256 gives 100, and the next
  // one gives 0.
  const std::uint64_t k = std::min(n, w.quadros_totais - w.quadros_lidos);
  if (k == 0) return std::uint64_t{0};
  const std::size_t amostras = static_cast<std::size_t>(k) * w.canais;
  w.bytes.resize(amostras * bytes_por_amostra(w.formato));
  // A failed read returns before the frame count or destino changes.
  if (auto r = ler_exato(*w.arquivo, w.bytes); !r) return FalhaDeES(std::move(r).error());
  w.quadros_lidos += k;
  converter(w.formato, w.bytes.data(), amostras, destino);
  return k;
}

Resultado<CabecalhoDeAudio> cabecalho_da_origem(const fs::path& caminho, SistemaDeArquivos& sistema) {
  QZ_TENTAR(const Origem o, abrir_origem(caminho, sistema));
  return CabecalhoDeAudio{o.taxa(), o.canais(), o.quadros()};
}

// Control characters are dropped, and those Windows forbids in file names become '-': "a/b:c"
// gives "a-b-c". Spaces and dots at the ends stay.
std::string filtrar_nome_do_audio(std::string_view texto) {
  const std::string valido = utf8::decodificar_com_perdas(texto);
  std::string r;
  r.reserve(valido.size());
  for (std::size_t pos = 0; pos < valido.size();) {
    const char32_t c = utf8::proximo(valido, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    if (proibido_no_nome(c)) r += '-';
    else utf8::acrescentar(r, c);
  }
  return r;
}

// Trims twice because removing the final dots can uncover a space: "Take 3 ..." becomes "Take 3 "
// and then "Take 3". The views point into filtrado, so the result is copied out before it goes.
std::string limpar_nome_do_audio(std::string_view texto) {
  const std::string filtrado = filtrar_nome_do_audio(texto);
  std::string_view v = utf8::aparar(filtrado);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return std::string(utf8::aparar(v));
}

}  // namespace qz::motor
