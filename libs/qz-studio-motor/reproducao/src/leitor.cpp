/*
 * Opens mono WAV and RF64 files and reads their samples as floats from any frame. Opening walks
 * the chunks up to `data` and settles the format, the start of the samples and the frame count;
 * every later read computes its byte offset from these. The reader owns the descriptor and
 * remembers where the last read ended, so consecutive blocks need no seek. That offset and the
 * byte buffer change on each read, so one reader must not be used by two threads at once.
 */
#include "qz-studio-motor/reproducao/leitor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace qz::motor {

namespace {

constexpr const char* NAO_E_WAV = "não é um WAV";
constexpr const char* SEM_DADOS = "WAV sem dados";

// Assembled byte by byte because WAV fields are little-endian, whatever the host's order or the
// pointer's alignment.
std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint64_t u64(const std::uint8_t* p) { return std::uint64_t{u32(p)} | std::uint64_t{u32(p + 4)} << 32; }

// Reads exactly n bytes at an offset, retrying interrupted reads; false on any shortfall.
bool ler_exato(int fd, std::uint64_t onde, std::uint8_t* destino, std::size_t n) {
  std::size_t feitos = 0;
  while (feitos < n) {
    // pread leaves the descriptor's own offset alone, so parsing the header does not disturb the
    // sequential reads.
    const ssize_t r = ::pread(fd, destino + feitos, n - feitos, static_cast<off_t>(onde + feitos));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    feitos += static_cast<std::size_t>(r);
  }
  return true;
}

// Reads from the descriptor's current offset and moves it. After a failure part of the bytes may
// have been consumed, so the caller must forget the position it had noted.
bool ler_exato(int fd, std::uint8_t* destino, std::size_t n) {
  std::size_t feitos = 0;
  while (feitos < n) {
    const ssize_t r = ::read(fd, destino + feitos, n - feitos);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    feitos += static_cast<std::size_t>(r);
  }
  return true;
}

// Relies on the enumerators being numbered 0, 1, 2 for pcm16, pcm24 and float32, giving the 2, 3
// and 4 bytes the decoding loops step by.
std::size_t bytes_do_formato(FormatoDaFaixa f) { return static_cast<std::size_t>(f) + 2; }

struct Fmt {
  std::uint16_t codigo = 0;
  std::uint16_t canais = 0;
  std::uint32_t taxa = 0;
  std::uint16_t bits = 0;
};

}  // namespace

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
LeitorDeFaixa::LeitorDeFaixa(LeitorDeFaixa&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), inicio_(o.inicio_), quadros_(o.quadros_), taxa_(o.taxa_), formato_(o.formato_),
      posicao_(o.posicao_), bytes_(std::move(o.bytes_)) {}

LeitorDeFaixa& LeitorDeFaixa::operator=(LeitorDeFaixa&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    inicio_ = o.inicio_;
    quadros_ = o.quadros_;
    taxa_ = o.taxa_;
    formato_ = o.formato_;
    posicao_ = o.posicao_;
    bytes_ = std::move(o.bytes_);
  }
  return *this;
}

LeitorDeFaixa::~LeitorDeFaixa() {
  if (fd_ >= 0) ::close(fd_);
}

Resultado<LeitorDeFaixa> abrir_faixa_wav(const std::filesystem::path& caminho) {
  // Owns the descriptor from the open onwards, so each early return below closes it.
  LeitorDeFaixa l;
  l.fd_ = ::open(caminho.c_str(), O_RDONLY | O_CLOEXEC);
  if (l.fd_ < 0) return falha(std::string("não abriu: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(l.fd_, &st) != 0) return falha(std::string("não abriu: ") + std::strerror(errno));
  const auto tamanho = static_cast<std::uint64_t>(st.st_size);

  std::uint8_t cabeca[12];
  if (!ler_exato(l.fd_, 0, cabeca, sizeof cabeca)) return falha(NAO_E_WAV);
  const bool rf64 = std::memcmp(cabeca, "RF64", 4) == 0;
  if ((!rf64 && std::memcmp(cabeca, "RIFF", 4) != 0) || std::memcmp(cabeca + 8, "WAVE", 4) != 0) return falha(NAO_E_WAV);

  std::optional<Fmt> fmt;
  std::optional<std::uint64_t> tamanho_ds64;
  std::uint64_t p = 12;
  std::uint8_t corpo[1024];
  for (;;) {
    std::uint8_t h[8];
    if (!ler_exato(l.fd_, p, h, sizeof h)) return falha(SEM_DADOS);
    p += 8;
    const std::uint32_t s = u32(h + 4);
    if (std::memcmp(h, "data", 4) == 0) {
      // The walk ends at `data`, so a `fmt ` chunk placed after it is not found.
      if (!fmt) return falha("WAV sem o bloco fmt");
      const bool pcm16 = fmt->codigo == 1 && fmt->bits == 16, pcm24 = fmt->codigo == 1 && fmt->bits == 24,
                 flt = fmt->codigo == 3 && fmt->bits == 32;
      if (!pcm16 && !pcm24 && !flt)
        return falha("formato não suportado (código " + std::to_string(fmt->codigo) + ", " + std::to_string(fmt->bits) +
                     " bits)");
      if (fmt->canais != 1) return falha("o arquivo tem " + std::to_string(fmt->canais) + " canais; só mono é aceito");
      if (fmt->taxa == 0) return falha(NAO_E_WAV);
      l.formato_ = pcm16 ? FormatoDaFaixa::pcm16 : pcm24 ? FormatoDaFaixa::pcm24 : FormatoDaFaixa::float32;
      std::uint64_t declarado = s;
      // RF64 marks a size too large for 32 bits with all ones and keeps the real one in `ds64`.
      // Without that chunk the maximum stands in, and the file's length becomes the limit.
      if (rf64 && s == 0xFFFFFFFFu) declarado = tamanho_ds64.value_or(std::numeric_limits<std::uint64_t>::max());
      const std::uint64_t presente = p < tamanho ? tamanho - p : 0;
      l.inicio_ = p;
      // A truncated file counts only the bytes present, and a partial last sample is dropped: 100
      // bytes of pcm24 give 33 frames.
      l.quadros_ = std::min(declarado, presente) / bytes_do_formato(l.formato_);
      l.taxa_ = fmt->taxa;
      return l;
    }
    const bool conhecido = std::memcmp(h, "fmt ", 4) == 0 || std::memcmp(h, "ds64", 4) == 0;
    // 16 bytes cover the fixed fields read below and 1024 is the size of `corpo`; a chunk outside
    // this range is skipped like an unknown one.
    if (conhecido && s >= 16 && s <= 1024) {
      if (!ler_exato(l.fd_, p, corpo, s)) return falha(NAO_E_WAV);
      if (h[0] == 'f') {
        Fmt f;
        f.codigo = u16(corpo);
        // The extensible format keeps the actual code in the first two bytes of its sub-format, at
        // offset 24, hence the 26 bytes required.
        if (f.codigo == 0xFFFE && s >= 26) f.codigo = u16(corpo + 24);
        f.canais = u16(corpo + 2);
        f.taxa = u32(corpo + 4);
        f.bits = u16(corpo + 14);
        fmt = f;
      } else {
        tamanho_ds64 = u64(corpo + 8);
      }
    }
    // Chunks are padded to an even size.
    p += std::uint64_t{s} + (s & 1u);
    if (p >= tamanho) return falha(SEM_DADOS);
  }
}

void ler_amostras_da_faixa(LeitorDeFaixa& l, std::uint64_t q, std::span<float> destino) {
  // Silence first, so frames past the end and failed reads need no further handling.
  std::fill(destino.begin(), destino.end(), 0.0f);
  if (q >= l.quadros_) return;
  const std::size_t b = bytes_do_formato(l.formato_);
  const auto c = static_cast<std::size_t>(std::min<std::uint64_t>(destino.size(), l.quadros_ - q));
  const std::size_t n = c * b;
  const std::uint64_t o = l.inicio_ + q * b;
  if (l.posicao_ != o) {
    if (::lseek(l.fd_, static_cast<off_t>(o), SEEK_SET) < 0) {
      l.posicao_.reset();
      return;
    }
  }
  l.bytes_.resize(n);
  if (!ler_exato(l.fd_, l.bytes_.data(), n)) {
    // The offset is now uncertain; forgetting it forces a seek on the next read.
    l.posicao_.reset();
    return;
  }
  l.posicao_ = o + n;
  const std::uint8_t* p = l.bytes_.data();
  switch (l.formato_) {
    case FormatoDaFaixa::pcm16:
      for (std::size_t i = 0; i < c; ++i)
        destino[i] = static_cast<float>(static_cast<std::int16_t>(u16(p + 2 * i))) * (1.0f / 32768.0f);
      break;
    case FormatoDaFaixa::pcm24:
      for (std::size_t i = 0; i < c; ++i) {
        const std::uint8_t* s = p + 3 * i;
        // The sign comes from the top bit of the third byte.
        const auto v = static_cast<std::int32_t>(std::uint32_t{s[0]} << 8 | std::uint32_t{s[1]} << 16 |
                                                 std::uint32_t{s[2]} << 24) >> 8;
        // The bytes 00 00 80 become 0x80000000, then -8388608 after the shift, and so -1.0.
        destino[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
      }
      break;
    case FormatoDaFaixa::float32:
      for (std::size_t i = 0; i < c; ++i) {
        const float x = std::bit_cast<float>(u32(p + 4 * i));
        // NaN and infinities become silence; finite values beyond ±1 pass unclamped.
        destino[i] = std::isfinite(x) ? x : 0.0f;
      }
      break;
  }
}

}  // namespace qz::motor
