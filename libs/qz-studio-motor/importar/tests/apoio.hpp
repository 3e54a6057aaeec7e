#pragma once
// Helpers of the import and export tests: external tools (sox, ffmpeg, lame, mpg123), WAV files
// written byte by byte, raw float files, and a file system whose creations can be held.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apoio_de_teste.hpp"
#include "ferramentas.hpp"
#include "qz-studio-motor/disco/arquivo.hpp"

namespace qz::motor::teste {

using ferramentas::executar;
using ferramentas::palavras;
using ferramentas::Saida;

// Runs a tool that must make `arquivo` (which must not exist yet).
inline void gerar(const fs::path& arquivo, const std::vector<std::string>& argv) {
  const auto erro = ferramentas::gerar_arquivo(arquivo, argv);
  ASSERT_FALSE(erro) << *erro;
}

// What a tool prints on its standard output alone.
inline Saida so_a_saida(const std::vector<std::string>& argv) {
  ferramentas::OpcoesDaFerramenta o;
  o.com_erros = false;
  return executar(argv, o);
}

inline std::vector<float> como_f32(const std::string& bytes) {
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), v.size() * 4);
  return v;
}

// FFmpeg's own decode of a file: interleaved f32 in the file's channel order.
inline std::vector<float> decodificar_com_ffmpeg(const fs::path& c) {
  const Saida s = so_a_saida({"ffmpeg", "-v", "error", "-nostdin", "-i", c.string(), "-f", "f32le", "-c:a", "pcm_f32le", "-"});
  EXPECT_EQ(s.codigo, 0) << c;
  return como_f32(s.texto);
}

// A tone per channel, 6 dB below full scale, band-limited far below any Nyquist used here.
// sox's arguments that make a silent-free test file of `canais` channels: sox -n <saida> ...
inline std::vector<std::string> tons_do_sox(const fs::path& saida, std::uint32_t taxa, unsigned canais, unsigned bits,
                                            double segundos) {
  static const char* tons[] = {"440", "1000", "2500", "5000", "7300", "11000"};
  std::vector<std::string> a = {"sox", "-D", "-n", "-r", std::to_string(taxa), "-c", std::to_string(canais),
                                "-b", std::to_string(bits), saida.string(), "synth", std::to_string(segundos)};
  for (unsigned k = 0; k < canais; ++k) a.insert(a.end(), {"sine", tons[k % 6]});
  a.insert(a.end(), {"gain", "-6"});
  return a;
}

// ---- WAV files byte by byte ----
struct Pedaco {
  std::string id;
  std::vector<std::uint8_t> corpo;
  std::optional<std::uint32_t> tamanho{};  // declared size, when it differs from the body
};

inline void le16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void le32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void le64(std::vector<std::uint8_t>& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline std::vector<std::uint8_t> corpo_fmt(std::uint16_t codigo, std::uint16_t canais, std::uint32_t taxa,
                                           std::uint16_t bits, std::optional<std::uint16_t> alinhamento = {}) {
  std::vector<std::uint8_t> b;
  const auto bloco = alinhamento.value_or(static_cast<std::uint16_t>(canais * bits / 8));
  le16(b, codigo);
  le16(b, canais);
  le32(b, taxa);
  le32(b, taxa * bloco);
  le16(b, bloco);
  le16(b, bits);
  return b;
}

inline std::vector<std::uint8_t> montar_wav(const std::vector<Pedaco>& pedacos, const char* riff = "RIFF") {
  std::vector<std::uint8_t> b(riff, riff + 4);
  le32(b, 0);
  b.insert(b.end(), {'W', 'A', 'V', 'E'});
  for (const auto& p : pedacos) {
    b.insert(b.end(), p.id.begin(), p.id.end());
    le32(b, p.tamanho.value_or(static_cast<std::uint32_t>(p.corpo.size())));
    b.insert(b.end(), p.corpo.begin(), p.corpo.end());
    if (p.corpo.size() % 2 == 1) b.push_back(0);
  }
  const auto total = static_cast<std::uint32_t>(b.size() - 8);
  std::memcpy(b.data() + 4, &total, 4);
  return b;
}

// A plain WAV of float samples through the own reader's format.
inline std::vector<std::uint8_t> wav_f32(const std::vector<float>& intercalado, std::uint16_t canais, std::uint32_t taxa) {
  std::vector<std::uint8_t> dados(intercalado.size() * 4);
  std::memcpy(dados.data(), intercalado.data(), dados.size());
  return montar_wav({{"fmt ", corpo_fmt(3, canais, taxa, 32)}, {"data", dados}});
}

// ---- a file system whose new files can be held until the test lets them through ----
class SistemaComPortao final : public SistemaDeArquivos {
 public:
  explicit SistemaComPortao(SistemaDeArquivos& base, std::string trecho) : base_(base), trecho_(std::move(trecho)) {}

  // Creations of paths whose name holds the text wait here until abrir() (at most 30 s).
  void abrir() {
    std::lock_guard l(m_);
    aberto_ = true;
    cv_.notify_all();
  }
  bool alguem_esperando(std::chrono::milliseconds prazo) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, prazo, [this] { return esperando_ > 0; });
  }

  ResultadoDeES<std::unique_ptr<Arquivo>> criar_novo(const fs::path& c) override {
    esperar(c);
    return base_.criar_novo(c);
  }
  ResultadoDeES<std::unique_ptr<Arquivo>> criar_ou_truncar(const fs::path& c) override {
    esperar(c);
    return base_.criar_ou_truncar(c);
  }
  ResultadoDeES<std::unique_ptr<Arquivo>> abrir_para_ler(const fs::path& c) override { return base_.abrir_para_ler(c); }
  ResultadoDeES<std::unique_ptr<Arquivo>> abrir_para_ler_e_escrever(const fs::path& c) override {
    return base_.abrir_para_ler_e_escrever(c);
  }
  ResultadoDeES<void> renomear(const fs::path& de, const fs::path& para) override { return base_.renomear(de, para); }
  ResultadoDeES<void> apagar(const fs::path& c) override { return base_.apagar(c); }
  ResultadoDeES<void> sincronizar_pasta(const fs::path& p) override { return base_.sincronizar_pasta(p); }

 private:
  void esperar(const fs::path& c) {
    if (c.filename().string().find(trecho_) == std::string::npos) return;
    std::unique_lock l(m_);
    ++esperando_;
    cv_.notify_all();
    cv_.wait_for(l, std::chrono::seconds(30), [this] { return aberto_; });
    --esperando_;
  }
  SistemaDeArquivos& base_;
  std::string trecho_;
  std::mutex m_;
  std::condition_variable cv_;
  bool aberto_ = false;
  int esperando_ = 0;
};

// ---- MP3 files without their encoder tag ----
// The first MPEG audio frame, when it is an encoder's tag (a Xing, Info or VBRI header in a
// frame that carries no audio), is cut out of the file; an ID3v2 tag in front stays. Read from
// the MPEG audio frame header (ISO/IEC 11172-3 and 13818-3): Layer III only. True when a tag
// was there.
inline bool tirar_etiqueta_do_codificador(std::vector<std::uint8_t>& b) {
  std::size_t p = 0;
  if (b.size() >= 10 && std::memcmp(b.data(), "ID3", 3) == 0)
    p = 10 + (std::size_t{b[6]} << 21 | std::size_t{b[7]} << 14 | std::size_t{b[8]} << 7 | b[9]) + ((b[5] & 0x10) ? 10 : 0);
  while (p + 4 <= b.size() && !(b[p] == 0xFF && (b[p + 1] & 0xE0) == 0xE0)) ++p;
  if (p + 4 > b.size()) return false;
  const unsigned id = (b[p + 1] >> 3) & 3u, camada = (b[p + 1] >> 1) & 3u;
  const unsigned ib = b[p + 2] >> 4, it = (b[p + 2] >> 2) & 3u, enchimento = (b[p + 2] >> 1) & 1u;
  if (camada != 1 || id == 1 || ib == 0 || ib == 15 || it == 3) return false;
  static constexpr unsigned KBPS_1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static constexpr unsigned KBPS_2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
  static constexpr unsigned TAXAS[3] = {44100, 48000, 32000};
  const bool mpeg1 = id == 3;
  const unsigned taxa = TAXAS[it] / (mpeg1 ? 1 : id == 2 ? 2 : 4);
  const std::size_t tamanho = (mpeg1 ? 144000u * KBPS_1[ib] : 72000u * KBPS_2[ib]) / taxa + enchimento;
  const bool mono = (b[p + 3] >> 6) == 3;
  const std::size_t lateral = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  const std::size_t xing = p + 4 + ((b[p + 1] & 1u) ? 0 : 2) + lateral, vbri = p + 4 + 32;
  const auto tem = [&](std::size_t i, const char* nome) { return i + 4 <= b.size() && std::memcmp(b.data() + i, nome, 4) == 0; };
  if (!tem(xing, "Xing") && !tem(xing, "Info") && !tem(vbri, "VBRI")) return false;
  if (p + tamanho > b.size()) return false;
  b.erase(b.begin() + static_cast<std::ptrdiff_t>(p), b.begin() + static_cast<std::ptrdiff_t>(p + tamanho));
  return true;
}

inline std::vector<std::string> nomes_na_pasta(const fs::path& p) {
  std::vector<std::string> r;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(p, ec)) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

}  // namespace qz::motor::teste
