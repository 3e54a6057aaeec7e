/*
 * Reads WAV files into interleaved float samples and writes 32-bit float ones. The reader walks
 * the chunks in file order, needs the format chunk before the data chunk, and stops once it has
 * the samples. The writer starts with a header that declares no samples, counts the bytes as they
 * are appended, and rewrites the header at the end. Its calls go in the order criar, escrever as
 * often as needed, then finalizar, or descartar to remove the file.
 */
#include "wav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "qz-comum/bytes.hpp"
#include "qz-comum/erros.hpp"

namespace qz::plugins {

namespace {

// The format chunk's fields this reader takes, the extensible format's sub-format included.
constexpr std::uint32_t CAMPOS_DO_FMT = 40;

// Closes the file on each of the many returns of ler_wav.
struct Arquivo {
  std::FILE* f = nullptr;
  ~Arquivo() {
    if (f) std::fclose(f);
  }
};

}  // namespace

Resultado<AudioDoWav> ler_wav(const std::filesystem::path& caminho) {
  Arquivo a;
  a.f = std::fopen(caminho.c_str(), "rbe");
  if (!a.f) return falha(texto_do_errno(errno));
  struct stat st {};
  if (::fstat(::fileno(a.f), &st) != 0) return falha(texto_do_errno(errno));
  // Kept for the check after skipping: fseek can move past the end without an error, so only the
  // position shows that a chunk claims more than the file holds.
  const long tamanho_do_arquivo = static_cast<long>(st.st_size);
  unsigned char cab[12];
  if (std::fread(cab, 1, 12, a.f) != 12 || std::memcmp(cab, "RIFF", 4) != 0 || std::memcmp(cab + 8, "WAVE", 4) != 0)
    return falha("não é um arquivo WAV");

  bool tem_fmt = false;
  std::uint16_t formato = 0, canais = 0, bits = 0;
  std::uint32_t taxa = 0;
  for (;;) {
    unsigned char c[8];
    if (std::fread(c, 1, 8, a.f) != 8) return falha(tem_fmt ? "falta o bloco data" : "falta o bloco fmt");
    const std::uint32_t tamanho = ler_u32_le(c + 4);
    if (std::memcmp(c, "fmt ", 4) == 0) {
      if (tamanho < 16) return falha("bloco fmt curto demais");
      // Only the fields read below are kept and the rest is skipped: the size the chunk
      // declares never sizes memory.
      unsigned char f[CAMPOS_DO_FMT] = {};
      const std::uint32_t lidos = std::min(tamanho, CAMPOS_DO_FMT);
      if (std::fread(f, 1, lidos, a.f) != lidos) return falha("bloco fmt incompleto");
      if (tamanho > lidos &&
          (std::fseek(a.f, static_cast<long>(tamanho - lidos), SEEK_CUR) != 0 || std::ftell(a.f) > tamanho_do_arquivo))
        return falha("bloco fmt incompleto");
      // Chunks start at even offsets, so an odd size is followed by one padding byte that the size
      // leaves out.
      if (tamanho % 2) std::fgetc(a.f);
      formato = ler_u16_le(f);
      canais = ler_u16_le(f + 2);
      taxa = ler_u32_le(f + 4);
      bits = ler_u16_le(f + 14);
      // 26 bytes is the least that includes the two at offset 24, where the sub-format begins with
      // the plain format code.
      if (formato == 0xFFFE && tamanho >= 26) formato = ler_u16_le(f + 24);  // the sub-format's code
      tem_fmt = true;
      continue;
    }
    if (std::memcmp(c, "data", 4) == 0) {
      if (!tem_fmt) return falha("falta o bloco fmt");
      // Callers divide by the channel count, so zero must not get through.
      if (canais == 0 || taxa == 0) return falha("formato inválido");
      // Together these checks leave a sample width of 1 to 4 bytes, so the division by largura
      // below cannot be by zero.
      if (formato == 3 && bits != 32) return falha("amostras float de " + std::to_string(bits) + " bits não são aceitas");
      if (formato == 1 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return falha(std::to_string(bits) + " bits por amostra não são aceitos");
      if (formato != 1 && formato != 3) return falha("formato de amostra não suportado");
      // What the file really holds after the chunk's start, at most the chunk's size.
      const long inicio = std::ftell(a.f);
      std::fseek(a.f, 0, SEEK_END);
      const long fim = std::ftell(a.f);
      std::fseek(a.f, inicio, SEEK_SET);
      const std::uint64_t disponivel = fim > inicio ? static_cast<std::uint64_t>(fim - inicio) : 0;
      // A data chunk that declares 1000 bytes in a file with only 600 left gives 600, which is 300
      // samples at 16 bits.
      const std::uint64_t bytes = std::min<std::uint64_t>(tamanho, disponivel);
      const unsigned largura = bits / 8u;
      std::vector<unsigned char> dados(static_cast<std::size_t>(bytes));
      const std::size_t lidos = std::fread(dados.data(), 1, dados.size(), a.f);
      AudioDoWav r;
      r.canais = canais;
      r.taxa = taxa;
      // Rounds down, so an incomplete last sample is dropped: 601 bytes at 16 bits still give 300.
      const std::size_t n = static_cast<std::size_t>(bytes / largura);
      r.amostras.resize(n, 0.0f);
      // If the read came up short, the samples it did not reach stay at zero.
      for (std::size_t i = 0; i < n && (i + 1) * largura <= lidos; ++i) {
        const unsigned char* p = dados.data() + i * largura;
        float v = 0;
        if (formato == 3) {
          v = std::bit_cast<float>(ler_u32_le(p));
        } else if (bits == 8) {
          // 8-bit samples are unsigned with silence at 128: 0 gives -1.0, 128 gives 0 and 255
          // about 0.992.
          v = static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;
        } else if (bits == 16) {
          // Dividing by 2^15 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
          v = static_cast<float>(static_cast<std::int16_t>(ler_u16_le(p))) / 32768.0f;
        } else if (bits == 24) {
          v = static_cast<float>(ler_i24_le(p)) / 8388608.0f;
        } else {
          v = static_cast<float>(static_cast<std::int32_t>(ler_u32_le(p))) / 2147483648.0f;
        }
        r.amostras[i] = v;
      }
      return r;
    }
    // Any other chunk is skipped (odd sizes are padded).
    if (std::fseek(a.f, static_cast<long>(tamanho) + (tamanho % 2), SEEK_CUR) != 0) return falha("falta o bloco data");
  }
}

namespace {
// WAVE_FORMAT_IEEE_FLOAT with the extended format chunk (cbSize 0) and the fact chunk that
// non-PCM files carry: 58 bytes before the samples.
constexpr std::size_t TAMANHO_DO_CABECALHO = 58;
// bytes counts sample data only. One second of stereo at 48000 Hz is 384000 bytes: the RIFF size
// is 384050, as it leaves out its own first 8 bytes, and the fact chunk says 48000 frames. canais
// must not be zero, since it divides here; criar refuses that.
void cabecalho(unsigned char* h, std::uint16_t canais, std::uint32_t taxa, std::uint32_t bytes) {
  std::memcpy(h, "RIFF", 4);
  escrever_u32_le(h + 4, static_cast<std::uint32_t>(TAMANHO_DO_CABECALHO - 8) + bytes);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  escrever_u32_le(h + 16, 18);
  escrever_u16_le(h + 20, 3);  // IEEE float
  escrever_u16_le(h + 22, canais);
  escrever_u32_le(h + 24, taxa);
  escrever_u32_le(h + 28, taxa * canais * 4u);
  escrever_u16_le(h + 32, static_cast<std::uint16_t>(canais * 4));
  escrever_u16_le(h + 34, 32);
  escrever_u16_le(h + 36, 0);  // cbSize
  std::memcpy(h + 38, "fact", 4);
  escrever_u32_le(h + 42, 4);
  escrever_u32_le(h + 46, bytes / (canais * 4u));  // sample frames
  std::memcpy(h + 50, "data", 4);
  escrever_u32_le(h + 54, bytes);
}
}  // namespace

Resultado<EscritorDeWav> EscritorDeWav::criar(const std::filesystem::path& caminho, std::uint16_t canais,
                                              std::uint32_t taxa) {
  if (canais == 0) return falha("nenhum canal");
  // O_EXCL makes the call fail if the path exists, so the removals on the error paths can only hit
  // a file created here.
  const int fd = ::open(caminho.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return falha(errno == EEXIST ? std::string("o arquivo já existe") : texto_do_errno(errno));
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    // Saved first, because close and unlink may overwrite errno.
    const int e = errno;
    ::close(fd);
    ::unlink(caminho.c_str());
    return falha(texto_do_errno(e));
  }
  EscritorDeWav w(f, caminho, canais, taxa);
  unsigned char h[TAMANHO_DO_CABECALHO];
  // Takes up the 58 bytes so that samples land at their final offset; finalizar fills in the real
  // sizes.
  cabecalho(h, canais, taxa, 0);
  if (std::fwrite(h, 1, sizeof h, f) != sizeof h) {
    w.descartar();
    return falha("não deu para escrever o cabeçalho");
  }
  return w;
}

// Takes the file handle out of the source, whose destructor would otherwise close it a second
// time.
EscritorDeWav::EscritorDeWav(EscritorDeWav&& o) noexcept
    : f_(std::exchange(o.f_, nullptr)), caminho_(std::move(o.caminho_)), canais_(o.canais_), taxa_(o.taxa_),
      bytes_(o.bytes_) {}

// Only closes: without finalizar the header left on disk still declares zero samples.
EscritorDeWav::~EscritorDeWav() {
  if (f_) std::fclose(f_);
}

// Expects whole frames, and a file not yet finalised. The limit keeps the RIFF size, 50 more than
// the sample bytes, within 32 bits: 4294967245 bytes is the most. The check comes before writing,
// and bytes_ grows only after a complete write.
Resultado<void> EscritorDeWav::escrever(std::span<const float> intercaladas) {
  if (bytes_ + intercaladas.size_bytes() > 0xFFFFFFFFull - (TAMANHO_DO_CABECALHO - 8)) return falha("o WAV passaria de 4 GiB");
  if (std::fwrite(intercaladas.data(), sizeof(float), intercaladas.size(), f_) != intercaladas.size())
    return falha(texto_do_errno(errno));
  bytes_ += intercaladas.size_bytes();
  return {};
}

Resultado<void> EscritorDeWav::finalizar() {
  unsigned char h[TAMANHO_DO_CABECALHO];
  cabecalho(h, canais_, taxa_, static_cast<std::uint32_t>(bytes_));
  // The flush comes first so that a failure to store pending samples is seen. If a step before
  // fclose fails, the file stays open for descartar; if fclose itself fails, f_ is already null
  // and is not closed again.
  if (std::fflush(f_) != 0 || std::fseek(f_, 0, SEEK_SET) != 0 || std::fwrite(h, 1, sizeof h, f_) != sizeof h ||
      std::fclose(std::exchange(f_, nullptr)) != 0)
    return falha(texto_do_errno(errno));
  return {};
}

// Also works after finalizar, when f_ is null and only the removal remains.
void EscritorDeWav::descartar() {
  if (f_) std::fclose(std::exchange(f_, nullptr));
  ::unlink(caminho_.c_str());
}

}  // namespace qz::plugins
