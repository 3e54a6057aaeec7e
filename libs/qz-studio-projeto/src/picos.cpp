/*
 * Reduces a WAV file to one pair of signed bytes, lowest and highest sample, per bucket of 256
 * frames, and keeps the result in a cache file in the project's "Picos" folder. obter_picos checks
 * the path, takes the audio's size and time, returns the cached bytes if their header matches, and
 * otherwise has calcular_picos parse the WAV and read its samples block by block. LeitorDePicos
 * opens the same cache to read chosen buckets without loading it whole. montar_arquivo_de_picos,
 * picos_validos and LeitorDePicos::abrir share one header layout, so a change to it must reach all
 * three.
 */
#include "qz-studio-projeto/picos.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "qz-comum/arquivos.hpp"
#include "qz-comum/bytes.hpp"

namespace qz::projeto {

namespace {

constexpr const char* NAO_ABRIU = "Não deu para abrir o áudio.";
constexpr const char* NAO_LEU = "Não deu para ler o áudio.";
constexpr const char* NAO_E_WAV = "Este arquivo não é um WAV.";
constexpr const char* NAO_SUPORTADO = "Formato de áudio não suportado.";

// Owns a descriptor for one scope, so that each early return of a caller closes it. A negative
// value means that nothing was opened and is not closed; copying is off because two owners would
// close the same number twice.
class Descritor {
 public:
  explicit Descritor(int fd) : fd_(fd) {}
  Descritor(const Descritor&) = delete;
  Descritor& operator=(const Descritor&) = delete;
  ~Descritor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Without waiting on a FIFO or a device in the project's folder; -1 for what is not a regular file.
int abrir_para_ler(const fs::path& caminho) { return qz::arquivos::abrir_arquivo_regular(caminho).value_or(-1); }

// Reads up to n bytes at a position (positions past what the system can address read
// nothing); answers how many arrived (fewer at the end of the file),
// or -1 on an error.
long long ler_em(int fd, std::uint64_t posicao, void* destino, std::size_t n) {
  auto* p = static_cast<unsigned char*>(destino);
  std::size_t feito = 0;
  while (feito < n) {
    // Compares by subtraction, since posicao + feito could wrap; stopping here makes the read come
    // out short instead of handing pread a negative offset.
    if (posicao > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - feito) break;
    ssize_t r = ::pread(fd, p + feito, n - feito, static_cast<off_t>(posicao + feito));
    if (r < 0) {
      // A signal that arrives before any byte is not a failure: the same piece is asked for again.
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    feito += static_cast<std::size_t>(r);
  }
  return static_cast<long long>(feito);
}

// Turns a short read into a failure. Asking for zero bytes succeeds without reading.
bool ler_exato(int fd, std::uint64_t posicao, void* destino, std::size_t n) {
  return ler_em(fd, posicao, destino, n) == static_cast<long long>(n);
}

// Times before 1970 become 0, as the result is unsigned. Fractions of a millisecond are cut: 5 s
// and 250999999 ns give 5250. The cache header stores this value, so another rounding would make
// existing caches stop matching.
std::uint64_t milissegundos_desde_1970(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

// x in full scale to a signed 8-bit value: x × 127 rounded, halves away from zero, clamped.
std::int8_t em_oito_bits(float x) {
  // 0.5 gives 63.5 and so 64, and -0.5 gives -64. The result never goes below -127, which keeps
  // the scale symmetric.
  float y = std::round(x * 127.0f);
  // Written as a negation so that a NaN lands here too. The clamping must come before the cast,
  // because converting a float outside the range of int8_t is undefined.
  if (!(y >= -127.0f)) y = -127.0f;  // also -inf
  if (y > 127.0f) y = 127.0f;
  return static_cast<std::int8_t>(y);
}

// Lowest and highest sample of a bucket of interleaved little-endian samples.
template <unsigned Bytes>
std::pair<std::int32_t, std::int32_t> extremos_inteiros(const unsigned char* p, std::size_t amostras) {
  // Starting from the opposite ends of the range lets the first sample replace both values; the
  // caller passes at least one sample.
  std::int32_t mn = std::numeric_limits<std::int32_t>::max();
  std::int32_t mx = std::numeric_limits<std::int32_t>::min();
  for (std::size_t i = 0; i < amostras; ++i, p += Bytes) {
    std::int32_t v;
    if constexpr (Bytes == 2) {
      v = static_cast<std::int16_t>(ler_u16_le(p));
    } else if constexpr (Bytes == 3) {
      v = ler_i24_le(p);
    } else {
      v = static_cast<std::int32_t>(ler_u32_le(p));
    }
    mn = std::min(mn, v);
    mx = std::max(mx, v);
  }
  return {mn, mx};
}

// Eight running extremes side by side let the compiler use vector min/max; the order of the
// comparisons cannot change the result (a NaN fails both tests and never becomes an extreme,
// and -0 and +0 give the same 8-bit value).
std::pair<float, float> extremos_flutuantes(const unsigned char* p, std::size_t amostras) {
  constexpr std::size_t L = 8;
  constexpr float inf = std::numeric_limits<float>::infinity();
  float mn[L], mx[L];
  for (std::size_t k = 0; k < L; ++k) mn[k] = inf, mx[k] = -inf;
  std::size_t i = 0;
  for (; i + L <= amostras; i += L) {
    float v[L];
    std::memcpy(v, p + 4 * i, sizeof v);
    for (std::size_t k = 0; k < L; ++k) {
      mn[k] = v[k] < mn[k] ? v[k] : mn[k];
      mx[k] = v[k] > mx[k] ? v[k] : mx[k];
    }
  }
  // The last one to seven samples that do not fill a group of eight go into the first lane, before
  // the lanes are merged.
  for (; i < amostras; ++i) {
    float v;
    std::memcpy(&v, p + 4 * i, 4);
    mn[0] = v < mn[0] ? v : mn[0];
    mx[0] = v > mx[0] ? v : mx[0];
  }
  for (std::size_t k = 1; k < L; ++k) {
    mn[0] = mn[k] < mn[0] ? mn[k] : mn[0];
    mx[0] = mx[k] > mx[0] ? mx[k] : mx[0];
  }
  return {mn[0], mx[0]};
}

// Writes two bytes per bucket and moves saida past them, so that the next block continues where
// this one ended. A bucket cannot span two calls: each block but the last must hold a multiple of
// QUADROS_POR_BALDE frames, or more pairs would be written than calcular_picos made room for.
void picos_do_bloco(const InfoDoWav& info, const unsigned char* dados, std::uint64_t quadros,
                    std::int8_t*& saida) {
  const std::size_t por_quadro = static_cast<std::size_t>(info.bits / 8) * info.canais;
  for (std::uint64_t q = 0; q < quadros; q += QUADROS_POR_BALDE) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(QUADROS_POR_BALDE, quadros - q));
    const unsigned char* p = dados + q * por_quadro;
    // Channels are not kept apart: a full stereo bucket of 256 frames is searched as 512 samples
    // and yields one pair.
    std::size_t amostras = n * info.canais;
    float mn, mx;
    if (info.flutuante) {
      std::tie(mn, mx) = extremos_flutuantes(p, amostras);
    } else if (info.bits == 16) {
      auto [a, b] = extremos_inteiros<2>(p, amostras);
      // Scales to -1..1 by the width of the sample: -32768 becomes -1.0 and then -127, and 16384
      // becomes 0.5 and then 64.
      mn = static_cast<float>(a) * 0x1p-15f;
      mx = static_cast<float>(b) * 0x1p-15f;
    } else if (info.bits == 24) {
      auto [a, b] = extremos_inteiros<3>(p, amostras);
      mn = static_cast<float>(a) * 0x1p-23f;
      mx = static_cast<float>(b) * 0x1p-23f;
    } else {
      auto [a, b] = extremos_inteiros<4>(p, amostras);
      mn = static_cast<float>(a) * 0x1p-31f;
      mx = static_cast<float>(b) * 0x1p-31f;
    }
    *saida++ = em_oito_bits(mn);
    *saida++ = em_oito_bits(mx);
  }
}

// Decides whether a whole cache file belongs to this audio. The size test comes first because the
// fields are read at fixed offsets; the last comparison refuses a file that was cut short or has
// extra bytes.
bool picos_validos(const std::string& arquivo, const TamanhoEHora& audio) {
  if (arquivo.size() < CABECALHO_DOS_PICOS) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(arquivo.data());
  if (arquivo.compare(0, MAGICA_DOS_PICOS.size(), MAGICA_DOS_PICOS) != 0) return false;
  return ler_u64_le(p + 8) == audio.tamanho && ler_u64_le(p + 16) == audio.hora_ms &&
         ler_u32_le(p + 24) == QUADROS_POR_BALDE && ler_u64_le(p + 28) == arquivo.size() - CABECALHO_DOS_PICOS;
}

}  // namespace

// Walks the chunks from byte 12 until "data" and answers the format, where the samples start and
// how many whole frames the file really holds. Chunks it does not know are skipped. It reads by
// position, so the descriptor's own offset is neither used nor moved.
Resultado<InfoDoWav> ler_formato_do_wav(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return falha(NAO_LEU);
  const std::uint64_t comprimento = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);

  unsigned char inicio[12];
  if (!ler_exato(fd, 0, inicio, sizeof inicio)) return falha(NAO_E_WAV);
  const bool rf64 = std::memcmp(inicio, "RF64", 4) == 0;
  if ((std::memcmp(inicio, "RIFF", 4) != 0 && !rf64) || std::memcmp(inicio + 8, "WAVE", 4) != 0)
    return falha(NAO_E_WAV);

  bool tem_formato = false;
  InfoDoWav info;
  // RF64 keeps the true data length in its "ds64" chunk; the data chunk then says 0xFFFFFFFF.
  std::optional<std::uint64_t> dados_do_ds64;
  std::uint64_t posicao = 12;
  for (;;) {
    unsigned char h[8];
    // A file without a "data" chunk ends the loop here: the position grows by at least 8 each turn
    // until no full chunk header is left to read.
    if (!ler_exato(fd, posicao, h, sizeof h)) return falha(NAO_E_WAV);
    const std::uint32_t tamanho = ler_u32_le(h + 4);
    if (std::memcmp(h, "fmt ", 4) == 0) {
      if (tamanho < 16) return falha(NAO_E_WAV);
      unsigned char f[40] = {};
      const std::size_t n = std::min<std::uint32_t>(tamanho, 40);
      if (!ler_exato(fd, posicao + 8, f, n)) return falha(NAO_E_WAV);
      std::uint16_t etiqueta = ler_u16_le(f);
      // The extensible format keeps the real tag in the first two bytes of its subformat, at
      // offset 24, hence the minimum of 26 bytes.
      if (etiqueta == 0xFFFE && tamanho >= 26) etiqueta = ler_u16_le(f + 24);
      const std::uint16_t canais = ler_u16_le(f + 2);
      const std::uint32_t taxa = ler_u32_le(f + 4);
      const std::uint16_t bits = ler_u16_le(f + 14);
      const bool inteiro = etiqueta == 1 && (bits == 16 || bits == 24 || bits == 32);
      const bool flutuante = etiqueta == 3 && bits == 32;
      if (!inteiro && !flutuante) return falha(NAO_SUPORTADO);
      if (canais < 1 || canais > 2 || taxa == 0) return falha(NAO_SUPORTADO);
      info.canais = canais;
      info.taxa = taxa;
      info.bits = bits;
      info.flutuante = flutuante;
      tem_formato = true;
    } else if (rf64 && std::memcmp(h, "ds64", 4) == 0) {
      unsigned char d[24];
      if (tamanho < 24 || !ler_exato(fd, posicao + 8, d, sizeof d)) return falha(NAO_E_WAV);
      dados_do_ds64 = ler_u64_le(d + 8);
    } else if (std::memcmp(h, "data", 4) == 0) {
      // The frame size comes from "fmt ", so samples that appear before it cannot be counted.
      if (!tem_formato) return falha(NAO_E_WAV);
      std::uint64_t declarado = tamanho;
      if (rf64 && tamanho == 0xFFFFFFFFu) {
        if (!dados_do_ds64) return falha(NAO_E_WAV);
        declarado = *dados_do_ds64;
      }
      info.inicio_dos_dados = posicao + 8;
      const std::uint64_t restante =
          comprimento > info.inicio_dos_dados ? comprimento - info.inicio_dos_dados : 0;
      // The declared length is cut to what the file holds, so a header that promises too much
      // neither enlarges the buffers nor causes reads past the end.
      const std::uint64_t uteis = std::min(declarado, restante);
      // An incomplete last frame is dropped: 1003 bytes of 16-bit stereo, at 4 bytes a frame, give
      // 250 frames.
      info.quadros = uteis / (static_cast<std::uint64_t>(info.bits / 8) * info.canais);
      return info;
    }
    // Chunks start at even offsets, so an odd length has a pad byte that it does not count: a
    // length of 5 advances 8 + 5 + 1 = 14. The sum is done in 64 bits because a length near 4 GiB
    // would wrap in 32.
    posicao += 8 + static_cast<std::uint64_t>(tamanho) + (tamanho & 1u);
  }
}

Resultado<FormatoDoWav> abrir_wav_para_picos(const fs::path& caminho) {
  Descritor d(abrir_para_ler(caminho));
  if (d.fd() < 0) return falha(NAO_ABRIU);
  QZ_TENTAR(InfoDoWav info, ler_formato_do_wav(d.fd()));
  return FormatoDoWav{info.quadros, info.taxa, info.canais, info.bits, info.flutuante};
}

// Memory for samples stays at one read block however long the audio is; only the peaks grow with
// it. Audio without frames gives an empty vector, not an error.
Resultado<std::vector<std::int8_t>> calcular_picos(const fs::path& caminho) {
  Descritor d(abrir_para_ler(caminho));
  if (d.fd() < 0) return falha(NAO_ABRIU);
  QZ_TENTAR(InfoDoWav info, ler_formato_do_wav(d.fd()));

  // Rounds up so that a partial last bucket counts: 600 frames make 3 buckets, the last with 88
  // frames, and 6 bytes of peaks.
  const std::uint64_t baldes = (info.quadros + QUADROS_POR_BALDE - 1) / QUADROS_POR_BALDE;
  std::vector<std::int8_t> picos(static_cast<std::size_t>(2 * baldes));
  const std::size_t por_quadro = static_cast<std::size_t>(info.bits / 8) * info.canais;
  std::vector<unsigned char> bloco(
      static_cast<std::size_t>(std::min(info.quadros, QUADROS_POR_BLOCO_DE_LEITURA)) * por_quadro);

  std::int8_t* saida = picos.data();
  std::uint64_t posicao = info.inicio_dos_dados;
  for (std::uint64_t feitos = 0; feitos < info.quadros;) {
    const std::uint64_t quadros = std::min(info.quadros - feitos, QUADROS_POR_BLOCO_DE_LEITURA);
    const std::size_t bytes = static_cast<std::size_t>(quadros) * por_quadro;
    // A file that shrank after its header was read fails here rather than giving peaks for samples
    // that never arrived.
    if (!ler_exato(d.fd(), posicao, bloco.data(), bytes)) return falha(NAO_LEU);
    picos_do_bloco(info, bloco.data(), quadros, saida);
    posicao += bytes;
    feitos += quadros;
  }
  return picos;
}

// Accepts a path only if it stays below the folder it is joined to. Both slashes count as
// separators whatever the system, so "Audio\..\x" is refused like "Audio/../x", while a name such
// as "a..b" passes because only a whole piece equal to ".." is refused.
bool caminho_relativo_seguro(std::string_view arquivo) {
  if (arquivo.empty()) return false;
  if (arquivo.front() == '/' || arquivo.front() == '\\') return false;
  if (arquivo.find(':') != std::string_view::npos) return false;
  // A NUL byte would cut the path short when it reaches the system.
  if (arquivo.find('\0') != std::string_view::npos) return false;
  std::size_t inicio = 0;
  for (;;) {
    std::size_t fim = arquivo.find_first_of("/\\", inicio);
    std::string_view pedaco = arquivo.substr(inicio, fim == std::string_view::npos ? fim : fim - inicio);
    if (pedaco == "..") return false;
    if (fim == std::string_view::npos) break;
    inicio = fim + 1;
  }
  fs::path p{std::string(arquivo)};
  if (p.has_root_path()) return false;
  for (const auto& c : p)
    if (c == "..") return false;
  return true;
}

// Flattens the path into one file name, so that no subfolders are needed: "Audio/Take 1/Voz.wav"
// becomes "Picos/Audio - Take 1 - Voz.wav.picos".
fs::path caminho_dos_picos(const fs::path& pasta, std::string_view arquivo) {
  std::string nome;
  nome.reserve(arquivo.size() + 8);
  for (char c : arquivo) {
    if (c == '/' || c == '\\') nome += " - ";
    else nome += c;
  }
  nome += ".picos";
  return pasta / "Picos" / nome;
}

Resultado<TamanhoEHora> tamanho_e_hora_do_audio(const fs::path& caminho) {
  struct stat st {};
  if (::stat(caminho.c_str(), &st) != 0) return falha(NAO_ABRIU);
  return TamanhoEHora{st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size),
                      milissegundos_desde_1970(st)};
}

// The layout is magic, audio size at byte 8, time at 16, frames per bucket at 24, length of the
// peaks at 28, then the peaks. These offsets hold only while the magic is eight bytes long.
std::string montar_arquivo_de_picos(const TamanhoEHora& audio, const std::vector<std::int8_t>& dados) {
  std::string s;
  s.reserve(CABECALHO_DOS_PICOS + dados.size());
  s.append(MAGICA_DOS_PICOS);
  acrescentar_u64_le(s, audio.tamanho);
  acrescentar_u64_le(s, audio.hora_ms);
  acrescentar_u32_le(s, QUADROS_POR_BALDE);
  acrescentar_u64_le(s, dados.size());
  s.append(reinterpret_cast<const char*>(dados.data()), dados.size());
  return s;
}

// Answers nothing for a missing, foreign or outdated cache and never computes one; that is the
// work of obter_picos.
std::optional<LeitorDePicos> LeitorDePicos::abrir(const fs::path& pasta, std::string_view arquivo) {
  if (!caminho_relativo_seguro(arquivo)) return std::nullopt;
  auto audio = tamanho_e_hora_do_audio(pasta / fs::path(std::string(arquivo)));
  if (!audio) return std::nullopt;
  const int fd = abrir_para_ler(caminho_dos_picos(pasta, arquivo));
  if (fd < 0) return std::nullopt;
  // Takes ownership before the checks, so that each return below closes the descriptor.
  LeitorDePicos leitor(fd, 0);
  unsigned char h[CABECALHO_DOS_PICOS];
  if (!ler_exato(fd, 0, h, sizeof h)) return std::nullopt;
  if (std::memcmp(h, MAGICA_DOS_PICOS.data(), MAGICA_DOS_PICOS.size()) != 0) return std::nullopt;
  if (ler_u64_le(h + 8) != audio->tamanho || ler_u64_le(h + 16) != audio->hora_ms ||
      ler_u32_le(h + 24) != QUADROS_POR_BALDE)
    return std::nullopt;
  leitor.baldes_ = ler_u64_le(h + 28) / 2;
  return leitor;
}

// Leaves -1 behind so that only the new object closes the descriptor.
LeitorDePicos::LeitorDePicos(LeitorDePicos&& o) noexcept : fd_(std::exchange(o.fd_, -1)), baldes_(o.baldes_) {}

LeitorDePicos::~LeitorDePicos() {
  if (fd_ >= 0) ::close(fd_);
}

bool LeitorDePicos::ler_baldes(std::uint64_t primeiro, std::size_t n, std::int8_t* destino) const {
  // Keeps the offset below from wrapping round to the start of the file. Buckets past the end make
  // the read come out short, which also answers false.
  if (primeiro > (std::numeric_limits<std::uint64_t>::max() - CABECALHO_DOS_PICOS) / 2) return false;
  return ler_exato(fd_, CABECALHO_DOS_PICOS + 2 * primeiro, destino, 2 * n);
}

Resultado<std::vector<std::int8_t>> obter_picos(const fs::path& pasta, std::string_view arquivo) {
  if (!caminho_relativo_seguro(arquivo)) return falha("Caminho do áudio inválido.");
  const fs::path audio = pasta / fs::path(std::string(arquivo));
  // Size and time are taken before the samples are read. If the audio changes during the
  // computation, the cache is stored with the old values and does not match next time.
  QZ_TENTAR(TamanhoEHora atual, tamanho_e_hora_do_audio(audio));
  const fs::path destino = caminho_dos_picos(pasta, arquivo);

  // A valid cache holds two bytes per bucket of 256 frames of one byte or more: the header and
  // a 128th of the audio's size at most (a 64th leaves room).
  const std::size_t limite = CABECALHO_DOS_PICOS + static_cast<std::size_t>(std::min<std::uint64_t>(atual.tamanho / 64, SIZE_MAX / 2));
  if (auto guardado = qz::arquivos::ler_arquivo(destino, limite); guardado && picos_validos(*guardado, atual)) {
    const auto* p = reinterpret_cast<const std::int8_t*>(guardado->data());
    return std::vector<std::int8_t>(p + CABECALHO_DOS_PICOS, p + guardado->size());
  }

  QZ_TENTAR(auto picos, calcular_picos(audio));
  // The cache is only a shortcut: a failed store costs a recomputation next time. A
  // temporary left by a failed store is removed so that it takes no room.
  if (!qz::arquivos::gravar_arquivo(destino, montar_arquivo_de_picos(atual, picos))) {
    std::error_code ec;
    fs::remove(fs::path(destino.string() + ".tmp"), ec);
  }
  return picos;
}

}  // namespace qz::projeto
