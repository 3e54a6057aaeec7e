/*
 * Opens a mono WAV file and hands out its samples as floats from any frame position. Opening walks
 * the file's blocks, checks the format and stores in the reader the descriptor, the data offset,
 * the frame count, the rate and the sample format; each later read works from those fields alone.
 * Reads go through pread with an explicit offset, so no file position carries over between calls.
 * The reader owns its descriptor and can be moved.
 */
#include "qz-studio-motor/disco/leitor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "qz-comum/arquivos.hpp"
#include "qz-comum/bytes.hpp"
#include "qz-comum/erros.hpp"
#include "qz-studio-motor/disco/blocos_wav.hpp"

namespace qz::motor {

namespace {

constexpr const char* NAO_E_WAV = "não é um WAV";
constexpr const char* SEM_DADOS = "WAV sem dados";

// Reads exactly n bytes at an offset, retrying interrupted reads; false on any shortfall.
bool ler_exato(int fd, std::uint64_t onde, std::uint8_t* destino, std::size_t n) {
  std::size_t feitos = 0;
  while (feitos < n) {
    const ssize_t r = ::pread(fd, destino + feitos, n - feitos, static_cast<off_t>(onde + feitos));
    if (r < 0 && errno == EINTR) continue;
    // Zero means end of file, so a file that became shorter after it was opened ends in false here
    // instead of looping forever.
    if (r <= 0) return false;
    feitos += static_cast<std::size_t>(r);
  }
  return true;
}

// Relies on the enumerator values: pcm16, pcm24 and float32 must be 0, 1 and 2 to give the 2, 3
// and 4 bytes that the decoding loops step by.
std::size_t bytes_do_formato(FormatoDaFaixa f) { return static_cast<std::size_t>(f) + 2; }

struct Fmt {
  std::uint16_t codigo = 0;
  std::uint16_t canais = 0;
  std::uint32_t taxa = 0;
  std::uint16_t bits = 0;
};

}  // namespace

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
LeitorDeFaixa::LeitorDeFaixa(LeitorDeFaixa&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), inicio_(o.inicio_), quadros_(o.quadros_), taxa_(o.taxa_), formato_(o.formato_) {}

LeitorDeFaixa& LeitorDeFaixa::operator=(LeitorDeFaixa&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    inicio_ = o.inicio_;
    quadros_ = o.quadros_;
    taxa_ = o.taxa_;
    formato_ = o.formato_;
  }
  return *this;
}

LeitorDeFaixa::~LeitorDeFaixa() {
  if (fd_ >= 0) ::close(fd_);
}

Resultado<LeitorDeFaixa> abrir_faixa_wav(const std::filesystem::path& caminho) {
  LeitorDeFaixa l;
  // Without waiting: a FIFO or a device named as a take never holds the caller.
  auto aberto = arquivos::abrir_arquivo_regular(caminho);
  if (!aberto) return falha("não abriu: " + texto_do_errno(aberto.error()));
  // From here the reader owns the descriptor, so every early return below closes it through the
  // destructor.
  l.fd_ = *aberto;
  struct stat st {};
  if (::fstat(l.fd_, &st) != 0) return falha("não abriu: " + texto_do_errno(errno));
  const int fd = l.fd_;
  auto blocos = percorrer_blocos_wav(
      [fd](std::uint64_t onde, std::span<std::uint8_t> d) { return ler_exato(fd, onde, d.data(), d.size()); },
      static_cast<std::uint64_t>(st.st_size));
  if (!blocos) return falha(blocos.error() == FalhaDosBlocos::nao_e_wav ? NAO_E_WAV : SEM_DADOS);
  if (!blocos->fmt) return falha("WAV sem o bloco fmt");
  const std::uint8_t* corpo = blocos->fmt->data();
  Fmt f;
  f.codigo = ler_u16_le(corpo);
  // 0xFFFE marks the extensible header, where the real code is the first two bytes of the
  // subformat at offset 24; hence the block must have at least 26 bytes.
  if (f.codigo == 0xFFFE && blocos->tamanho_do_fmt >= 26) f.codigo = ler_u16_le(corpo + 24);
  f.canais = ler_u16_le(corpo + 2);
  f.taxa = ler_u32_le(corpo + 4);
  f.bits = ler_u16_le(corpo + 14);
  const bool pcm16 = f.codigo == 1 && f.bits == 16, pcm24 = f.codigo == 1 && f.bits == 24,
             flt = f.codigo == 3 && f.bits == 32;
  if (!pcm16 && !pcm24 && !flt)
    return falha("formato não suportado (código " + std::to_string(f.codigo) + ", " + std::to_string(f.bits) +
                 " bits)");
  if (f.canais != 1) return falha("o arquivo tem " + std::to_string(f.canais) + " canais; só mono é aceito");
  if (f.taxa == 0) return falha(NAO_E_WAV);
  l.formato_ = pcm16 ? FormatoDaFaixa::pcm16 : pcm24 ? FormatoDaFaixa::pcm24 : FormatoDaFaixa::float32;
  l.inicio_ = blocos->inicio_dos_dados;
  // The division drops an incomplete last sample: 3001 bytes of pcm24 give 1000 frames.
  l.quadros_ = blocos->bytes_presentes / bytes_do_formato(l.formato_);
  l.taxa_ = f.taxa;
  return l;
}

// Frames past the end come back as silence with true; false means a failed read, and then the
// whole destination is zeroed.
bool ler_amostras_da_faixa(LeitorDeFaixa& l, std::uint64_t q, std::span<float> destino) {
  if (q >= l.quadros_) {
    std::fill(destino.begin(), destino.end(), 0.0f);
    return true;
  }
  const std::size_t b = bytes_do_formato(l.formato_);
  // With 1000 frames, q = 900 and room for 256, c is 100 and the other 156 floats become zero.
  const auto c = static_cast<std::size_t>(std::min<std::uint64_t>(destino.size(), l.quadros_ - q));
  std::fill(destino.begin() + static_cast<std::ptrdiff_t>(c), destino.end(), 0.0f);
  const std::size_t n = c * b;
  const std::uint64_t o = l.inicio_ + q * b;
  auto falhou = [&] {
    std::fill(destino.begin(), destino.end(), 0.0f);
    return false;
  };
  // The file's bytes land at the end of the samples' own storage and widen front to back: the
  // bytes of sample i start at or after float i's slot, so no sample is overwritten before it
  // is read, and no buffer of the reader's own grows with the block.
  auto* base = reinterpret_cast<std::uint8_t*>(destino.data());
  // For 4 samples of pcm24, n is 12 and p is base + 4: sample 1 is read from bytes 7 to 9 before
  // float 1 fills bytes 4 to 7, and sample 2 starts at byte 10.
  const std::uint8_t* p = base + (c * sizeof(float) - n);
  if (!ler_exato(l.fd_, o, base + (c * sizeof(float) - n), n)) return falhou();
  auto por = [base](std::size_t i, float v) { std::memcpy(base + i * sizeof(float), &v, sizeof v); };
  switch (l.formato_) {
    case FormatoDaFaixa::pcm16:
      // The cast to a signed type restores the sign: 0x8000 becomes -32768 and so -1.0.
      for (std::size_t i = 0; i < c; ++i)
        por(i, static_cast<float>(static_cast<std::int16_t>(ler_u16_le(p + 2 * i))) * (1.0f / 32768.0f));
      break;
    case FormatoDaFaixa::pcm24:
      for (std::size_t i = 0; i < c; ++i) {
        // The sign comes from the top bit of the third byte.
        por(i, static_cast<float>(ler_i24_le(p + 3 * i)) * (1.0f / 8388608.0f));
      }
      break;
    case FormatoDaFaixa::float32:
      for (std::size_t i = 0; i < c; ++i) {
        // NaN and infinity become silence; finite values beyond 1.0 pass unchanged.
        const float x = std::bit_cast<float>(ler_u32_le(p + 4 * i));
        por(i, std::isfinite(x) ? x : 0.0f);
      }
      break;
  }
  return true;
}

}  // namespace qz::motor
