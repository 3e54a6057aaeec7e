/*
 * Checks the mono 24-bit PCM WAV track code from single header bytes up to a whole take. The first
 * tests pin the 80-byte header and the float-to-24-bit conversion as pure functions. The next ones
 * drive a writer through create, append, header rewrite and close, then read the file back from
 * disk. Fault-injecting file systems stand in for the real one to force short, interrupted, failed
 * or hanging operations. The last tests damage files by hand and check that repair derives the
 * frame count from the file size, or refuses and leaves the bytes alone.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "apoio_de_teste.hpp"
#include "qz-studio-motor/disco/falhas.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"

namespace qz::motor {
namespace {

using teste::amostras_24;
using teste::ler_bytes;
using teste::PastaTemporaria;
using teste::tag;
using teste::u16;
using teste::u32;
using teste::u64;

// Copies the fixed-size header into a vector so the byte readers can index it and it compares
// directly with bytes read from a file.
std::vector<std::uint8_t> como_vetor(const CabecalhoDeFaixa& h) { return {h.begin(), h.end()}; }

// Expected header fields for one frame count. With rf64 set, both 32-bit sizes hold 0xFFFFFFFF and
// the real sizes sit in the 64-bit fields; otherwise the 64-bit fields are zero, because that
// chunk is only filler.
struct CasoDeCabecalho {
  std::uint64_t quadros;
  bool rf64;
  std::uint32_t riff32;
  std::uint32_t dados32;
  std::uint64_t riff64;
  std::uint64_t dados64;
  std::uint64_t amostras64;
};

// Pins the byte offset of each header field and the exact frame count where RIFF gives way to
// RF64. The RIFF size is the data size plus 72, the 80-byte header less its first 8 bytes.
TEST(CabecalhoDeFaixa, CamposNaFronteiraDosQuatroGiB) {
  // The third and fourth rows are the two sides of the limit. 1'431'655'741 frames * 3 =
  // 4'294'967'223 data bytes, and adding 72 gives exactly 0xFFFFFFFF, which still fits. One more
  // frame gives 4'294'967'298, which does not, so the header becomes RF64.
  const CasoDeCabecalho casos[] = {
      {0, false, 72, 0, 0, 0, 0},
      {48000, false, 144072, 144000, 0, 0, 0},
      {1'431'655'741, false, 0xFFFFFFFFu, 4'294'967'223u, 0, 0, 0},
      {1'431'655'742, true, 0xFFFFFFFFu, 0xFFFFFFFFu, 4'294'967'298ull, 4'294'967'226ull, 1'431'655'742ull},
      {10'000'000'000ull, true, 0xFFFFFFFFu, 0xFFFFFFFFu, 30'000'000'072ull, 30'000'000'000ull, 10'000'000'000ull},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.quadros);
    const auto h = como_vetor(montar_cabecalho_de_faixa(48000, c.quadros));
    EXPECT_EQ(tag(h, 0), c.rf64 ? "RF64" : "RIFF");
    EXPECT_EQ(u32(h, 4), c.riff32);
    EXPECT_EQ(tag(h, 8), "WAVE");
    // The filler chunk and "ds64" share the same place and the same 28-byte size, so a header can
    // turn from RIFF into RF64 in place without moving the samples after it.
    EXPECT_EQ(tag(h, 12), c.rf64 ? "ds64" : "JUNK");
    EXPECT_EQ(u32(h, 16), 28u);
    EXPECT_EQ(u64(h, 20), c.riff64);
    EXPECT_EQ(u64(h, 28), c.dados64);
    EXPECT_EQ(u64(h, 36), c.amostras64);
    EXPECT_EQ(u32(h, 44), 0u);
    EXPECT_EQ(tag(h, 48), "fmt ");
    EXPECT_EQ(u32(h, 52), 16u);
    EXPECT_EQ(u16(h, 56), 1u);
    EXPECT_EQ(u16(h, 58), 1u);
    EXPECT_EQ(u32(h, 60), 48000u);
    EXPECT_EQ(u32(h, 64), 144000u);
    EXPECT_EQ(u16(h, 68), 3u);
    EXPECT_EQ(u16(h, 70), 24u);
    EXPECT_EQ(tag(h, 72), "data");
    EXPECT_EQ(u32(h, 76), c.dados32);
    // Round trip: the parser must recover the frame count and rate from what was just built,
    // including counts whose data size exists only in the 64-bit field.
    auto conferido = conferir_cabecalho_wav(montar_cabecalho_de_faixa(48000, c.quadros));
    ASSERT_TRUE(conferido);
    EXPECT_EQ(*conferido, (CabecalhoConferido{c.quadros, 48000}));
  }
  // The byte rate is rate * 3 kept to 32 bits, so the largest rate wraps: 0xFFFFFFFF * 3 modulo
  // 2^32 is 0xFFFFFFFD.
  EXPECT_EQ(u32(como_vetor(montar_cabecalho_de_faixa(0xFFFFFFFFu, 0)), 64), 0xFFFFFFFDu) << "byte rate in 32 bits";
}

// Builds a header by editing bytes of the one we write.
CabecalhoDeFaixa editado(std::uint64_t quadros, const std::function<void(std::uint8_t*)>& f) {
  CabecalhoDeFaixa h = montar_cabecalho_de_faixa(44100, quadros);
  // The callback gets a bare pointer with no length, so the offsets it edits must stay below 80.
  f(h.data());
  return h;
}

// The other accepted layout: "fmt " at 12, the placeholder or "ds64" at 36.
CabecalhoDeFaixa espelhado(bool rf64, std::uint64_t dados) {
  CabecalhoDeFaixa h{};
  auto* p = h.data();
  const CabecalhoDeFaixa nosso = montar_cabecalho_de_faixa(44100, 0);
  // The RIFF size at offset 4 stays zero in this layout. That is acceptable here because the
  // parser does not look at it, as the "tamanho_riff_ignorado" case shows.
  std::memcpy(p, rf64 ? "RF64" : "RIFF", 4);
  std::memcpy(p + 8, "WAVE", 4);
  std::memcpy(p + 12, nosso.data() + 48, 24);  // the whole "fmt " chunk
  std::memcpy(p + 36, rf64 ? "ds64" : "JUNK", 4);
  // The chunk's size field. The 8-byte chunk header at 36 plus 28 bytes of content ends at 72,
  // where "data" has to start.
  p[40] = 28;
  // The 64-bit data size goes in little-endian order at 52: 8 bytes of chunk header and 8 bytes of
  // RIFF size come before it. For a plain RIFF header these bytes are only filler content.
  for (int i = 0; i < 8; ++i) p[52 + i] = static_cast<std::uint8_t>(dados >> (8 * i));
  std::memcpy(p + 72, "data", 4);
  // RF64 marks the 32-bit size with all ones, which sends the reader to the 64-bit field; plain
  // RIFF carries the real size here.
  const std::uint32_t d32 = rf64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(dados);
  std::memcpy(p + 76, &d32, 4);
  return h;
}

TEST(CabecalhoDeFaixa, ConferenciaAceitaOsDoisArranjosERecusaOResto) {
  struct Caso {
    const char* nome;
    CabecalhoDeFaixa cabecalho;
    std::optional<CabecalhoConferido> esperado;
  };
  // Six billion data bytes do not fit in 32 bits, so getting 2'000'000'000 frames back proves the
  // size came from the "ds64" chunk.
  const std::uint64_t grande = 3ull * 2'000'000'000ull;
  // Each refused case changes one field of an otherwise valid header, so a failure points at one
  // check. "dados_parciais" declares 7 data bytes, and 7 / 3 gives 2 whole frames with the
  // remainder dropped. "rf64_sem_ds64" changes only the first tag, so the filler chunk is still
  // where "ds64" would be.
  const Caso casos[] = {
      {"o_nosso", montar_cabecalho_de_faixa(44100, 10), CabecalhoConferido{10, 44100}},
      {"espelhado_rf64", espelhado(true, grande), CabecalhoConferido{2'000'000'000ull, 44100}},
      {"espelhado_riff", espelhado(false, 30), CabecalhoConferido{10, 44100}},
      {"qualquer_byte_rate", editado(10, [](auto* p) { p[64] = 1; p[65] = 2; }), CabecalhoConferido{10, 44100}},
      {"tamanho_riff_ignorado", editado(10, [](auto* p) { std::memset(p + 4, 0, 4); }), CabecalhoConferido{10, 44100}},
      {"dados_parciais", editado(0, [](auto* p) { p[76] = 7; }), CabecalhoConferido{2, 44100}},
      {"sem_riff", editado(10, [](auto* p) { std::memcpy(p, "RIFX", 4); }), std::nullopt},
      {"sem_wave", editado(10, [](auto* p) { std::memcpy(p + 8, "AVI ", 4); }), std::nullopt},
      {"sem_data", editado(10, [](auto* p) { std::memcpy(p + 72, "LIST", 4); }), std::nullopt},
      {"fmt_de_tamanho_18", editado(10, [](auto* p) { p[52] = 18; }), std::nullopt},
      {"estereo", editado(10, [](auto* p) { p[58] = 2; }), std::nullopt},
      {"16_bits", editado(10, [](auto* p) { p[70] = 16; }), std::nullopt},
      {"alinhamento_2", editado(10, [](auto* p) { p[68] = 2; }), std::nullopt},
      {"ponto_flutuante", editado(10, [](auto* p) { p[56] = 3; }), std::nullopt},
      {"taxa_zero", editado(10, [](auto* p) { std::memset(p + 60, 0, 4); }), std::nullopt},
      {"rf64_sem_ds64", editado(10, [](auto* p) { std::memcpy(p, "RF64", 4); }), std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(conferir_cabecalho_wav(c.cabecalho), c.esperado);
  }
  // The result is the offset of the chunk itself, 12 in our layout and 36 in the mirrored one, and
  // empty for a plain RIFF header.
  EXPECT_EQ(achar_ds64(montar_cabecalho_de_faixa(1, PRIMEIRO_QUADRO_RF64)), 12u);
  EXPECT_EQ(achar_ds64(espelhado(true, 3)), 36u);
  EXPECT_EQ(achar_ds64(montar_cabecalho_de_faixa(1, 5)), std::nullopt);
}

// Full scale is 2^23, so 1.0 would map to 8388608, one past the largest 24-bit value, and is
// limited to 0x7FFFFF, while -1.0 fits exactly as -0x800000. NaN becomes silence and infinities go
// to the limits.
TEST(AmostraEm24Bits, ArredondaMetadesParaLongeDoZeroELimita) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float lsb = 1.0f / 8388608.0f;
  struct Caso {
    float x;
    std::int32_t v;
  };
  // The 0.49999997 case catches rounding done by adding 0.5 and truncating: in float that sum
  // rounds up to 1.0 and would give 1 instead of 0. The 8388607.5 case rounds up to 8388608 first
  // and must then be limited.
  const Caso casos[] = {
      {1.0f, 0x7FFFFF},      {-1.0f, -0x800000},  {0.5f, 0x400000},           {nan, 0},
      {2.0f, 0x7FFFFF},      {-7.0f, -0x800000},  {inf, 0x7FFFFF},            {-inf, -0x800000},
      {0.5f * lsb, 1},       {-0.5f * lsb, -1},   {1.5f * lsb, 2},            {2.5f * lsb, 3},
      {-2.5f * lsb, -3},     {0.0f, 0},           {-0.0f, 0},                 {0.49999997f * lsb, 0},
      {8388607.5f * lsb, 0x7FFFFF},               {-8388607.5f * lsb, -0x800000},
  };
  for (const auto& c : casos) EXPECT_EQ(amostra_em_24_bits(c.x), c.v) << c.x;

  // The fixed seed makes a failure repeatable. The range goes past 1.0 on both sides so limiting
  // is exercised too, and the reference works in double, where scaling by 2^23 is exact.
  std::mt19937 g(5);
  std::uniform_real_distribution<float> d(-1.2f, 1.2f);
  for (int i = 0; i < 200000; ++i) {
    const float x = d(g);
    const double ref = std::clamp(std::round(static_cast<double>(x) * 8388608.0), -8388608.0, 8388607.0);
    ASSERT_EQ(amostra_em_24_bits(x), static_cast<std::int32_t>(ref)) << x;
  }
  std::uint8_t b[3];
  // The minimum, -0x800000, has distinct end bytes, so this shows that the low byte is written
  // first.
  escrever_24_bits(b, -1.0f);
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x00);
  EXPECT_EQ(b[2], 0x80);
}

TEST(TrilhaDeFaixa, CriadaJaEstaNoDiscoComOCabecalhoVazio) {
  PastaTemporaria pasta;
  auto e = criar_wav_de_faixa(pasta / "a.wav", 48000);
  ASSERT_TRUE(e) << e.error().descrever();
  // Read while the writer is still open: the header must already be on disk.
  const auto b = ler_bytes(pasta / "a.wav");
  ASSERT_EQ(b.size(), 80u);
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), como_vetor(montar_cabecalho_de_faixa(48000, 0)));
  EXPECT_EQ(e->quadros_escritos(), 0u);
  EXPECT_EQ(e->quadros_confirmados(), 0u);
}

// Creation must fail rather than truncate: an existing file may hold an earlier recording, and its
// content has to survive the attempt.
TEST(TrilhaDeFaixa, NaoCriaPorCimaDeUmArquivoExistente) {
  PastaTemporaria pasta;
  teste::escrever_texto(pasta / "a.wav", "conteúdo antigo");
  auto e = criar_wav_de_faixa(pasta / "a.wav", 48000);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().tipo, TipoDeErroDeES::ja_existe);
  EXPECT_EQ(teste::ler_texto(pasta / "a.wav"), "conteúdo antigo");
}

// Writes n frames whose samples count 0, 1, 2, ...
void acrescentar_contagem(EscritorDeFaixa& e, std::uint64_t inicio, std::uint64_t n) {
  std::vector<std::uint8_t> b(n * 3);
  // Dividing by 2^23 makes the stored sample equal its own index, so a lost, repeated or reordered
  // frame shows up on reading. This holds for indices up to 0x7FFFFF; above that the conversion
  // limits the value.
  for (std::uint64_t i = 0; i < n; ++i) escrever_24_bits(b.data() + 3 * i, static_cast<float>(inicio + i) / 8388608.0f);
  ASSERT_TRUE(e.acrescentar(b, n));
}

TEST(TrilhaDeFaixa, EscreveReescreveEFecha) {
  PastaTemporaria pasta;
  auto e = criar_wav_de_faixa(pasta / "a.wav", 44100);
  ASSERT_TRUE(e);
  acrescentar_contagem(*e, 0, 1000);
  EXPECT_EQ(ler_bytes(pasta / "a.wav").size(), 80u) << "small writes wait in the buffer";
  // The rewrite first flushes the 3000 buffered bytes and then updates the header, returning the
  // frames now covered. The appends that follow must continue at the end of the file, not just
  // after the header, or they would overwrite samples.
  ASSERT_EQ(reescrever_cabecalho_da_faixa(*e), 1000u);
  auto b = ler_bytes(pasta / "a.wav");
  EXPECT_EQ(b.size(), 80u + 3000u);
  EXPECT_EQ(u32(b, 76), 3000u);
  // A write as large as the buffer goes straight to the file, after what was buffered.
  acrescentar_contagem(*e, 1000, 5);
  // One frame more than the buffer size divided by 3 takes at least one byte more than the buffer
  // holds, whatever the remainder of that division.
  acrescentar_contagem(*e, 1005, BYTES_DO_BUFFER_DA_FAIXA / 3 + 1);
  EXPECT_EQ(e->bytes_no_buffer(), 0u);
  auto q = fechar_wav_de_faixa(std::move(*e));
  ASSERT_TRUE(q);
  const std::uint64_t total = 1005 + BYTES_DO_BUFFER_DA_FAIXA / 3 + 1;
  EXPECT_EQ(*q, total);
  const auto amostras = amostras_24(pasta / "a.wav");
  ASSERT_EQ(amostras.size(), total);
  for (std::uint64_t i = 0; i < total; ++i) ASSERT_EQ(amostras[i], static_cast<std::int32_t>(i)) << i;
  // False means the header agrees with the file size; an error result would not compare equal to
  // it either.
  EXPECT_EQ(conferir_faixa_gravada(pasta / "a.wav"), false);
}

// Each write may accept only part of its bytes or stop with EINTR, so the writer must loop on what
// is left and retry. The resulting samples and header must not show any of it.
TEST(TrilhaDeFaixa, EscritasCurtasEInterrompidasDaoOMesmoArquivo) {
  PastaTemporaria pasta;
  SistemaDeArquivosComFalhas sa;
  sa.escritas_curtas(7);
  sa.acrescentar({OperacaoDeArquivo::escrever, 2, 3, EINTR});
  auto e = criar_wav_de_faixa(pasta / "a.wav", 48000, sa);
  ASSERT_TRUE(e);
  acrescentar_contagem(*e, 0, 300);
  ASSERT_TRUE(reescrever_cabecalho_da_faixa(*e));
  acrescentar_contagem(*e, 300, 50);
  ASSERT_TRUE(fechar_wav_de_faixa(std::move(*e)));
  // Proves the short writes really happened: 350 frames are 1050 bytes, which at 7 bytes a call
  // already need 150 calls, before counting any header.
  EXPECT_GT(sa.chamadas(OperacaoDeArquivo::escrever), 150u);
  const auto a = amostras_24(pasta / "a.wav");
  ASSERT_EQ(a.size(), 350u);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], static_cast<std::int32_t>(i));
  EXPECT_EQ(conferir_faixa_gravada(pasta / "a.wav"), false);
}

TEST(TrilhaDeFaixa, FalhasDeEscritaSaoDevolvidas) {
  struct Caso {
    const char* nome;
    GatilhoDeFalha gatilho;
    std::string texto;
  };
  // The trigger lets one write through, the header written at creation, so the failure lands on
  // the buffered samples. An error code of 0 stands for a write that accepts no bytes, which must
  // be reported instead of retried forever.
  const Caso casos[] = {
      {"escrita_de_zero_bytes", {OperacaoDeArquivo::escrever, 1, 1, 0}, "failed to write the buffered data"},
      {"disco_com_erro", {OperacaoDeArquivo::escrever, 1, 1, EIO}, std::strerror(EIO)},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    PastaTemporaria pasta;
    SistemaDeArquivosComFalhas sa;
    sa.acrescentar(c.gatilho);
    auto e = criar_wav_de_faixa(pasta / "a.wav", 48000, sa);
    ASSERT_TRUE(e);
    acrescentar_contagem(*e, 0, 10);
    auto r = reescrever_cabecalho_da_faixa(*e);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().descrever(), c.texto);
    EXPECT_EQ(e->bytes_no_buffer(), 30u) << "what was not written stays buffered";
    // The failure was once: the next rewrite writes the buffer and the header.
    ASSERT_EQ(reescrever_cabecalho_da_faixa(*e), 10u);
  }
  // The header's own loop: a write of 0 bytes there.
  PastaTemporaria pasta;
  SistemaDeArquivosComFalhas sa;
  auto e = criar_wav_de_faixa(pasta / "a.wav", 48000, sa);
  ASSERT_TRUE(e);
  // Added after creation with nothing buffered, so the next write is the header's own. Its message
  // differs from the one for buffered data, which tells the two loops apart.
  sa.acrescentar({OperacaoDeArquivo::escrever, 0, 1, 0});
  auto r = reescrever_cabecalho_da_faixa(*e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErroDeES::escrita_zero);
  EXPECT_EQ(r.error().descrever(), "failed to write whole buffer");
}

// A track counts as created only once its header is synced, so a failed sync fails the creation
// and passes on the system's error code.
TEST(TrilhaDeFaixa, CriacaoFalhaQuandoOSincronismoFalha) {
  PastaTemporaria pasta;
  SistemaDeArquivosComFalhas sa;
  sa.acrescentar({OperacaoDeArquivo::sincronizar, 0, 1, EIO});
  auto e = criar_wav_de_faixa(pasta / "a.wav", 48000, sa);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().codigo, EIO);
}

struct CasoDeReparo {
  const char* nome;
  std::uint64_t quadros_no_cabecalho;
  std::size_t bytes_de_dados;
  std::uint64_t quadros_reparados;
};

// A disk whose sync of one file hangs until the test lets it go.
class DiscoQuePrende final : public SistemaDeArquivos {
 public:
  // Must be called before the file is created and synced; the path is compared when the sync runs.
  // Until the first call nothing is held, since solto_ starts true.
  void prender(fs::path p) {
    std::lock_guard l(m_);
    preso_ = std::move(p);
    solto_ = false;
  }
  void soltar() {
    {
      std::lock_guard l(m_);
      solto_ = true;
    }
    cv_.notify_all();
  }
  ResultadoDeES<std::unique_ptr<Arquivo>> criar_novo(const fs::path& c) override {
    auto a = base().criar_novo(c);
    if (!a) return a;
    // Only files made through criar_novo are wrapped, so only their syncs can hang. The wrapper
    // keeps a reference to this disk, which therefore has to outlive each such file.
    return std::unique_ptr<Arquivo>(new Preso(*this, std::move(*a), c));
  }
  ResultadoDeES<std::unique_ptr<Arquivo>> criar_ou_truncar(const fs::path& c) override { return base().criar_ou_truncar(c); }
  ResultadoDeES<std::unique_ptr<Arquivo>> abrir_para_ler(const fs::path& c) override { return base().abrir_para_ler(c); }
  ResultadoDeES<std::unique_ptr<Arquivo>> abrir_para_ler_e_escrever(const fs::path& c) override {
    return base().abrir_para_ler_e_escrever(c);
  }
  ResultadoDeES<void> renomear(const fs::path& de, const fs::path& para) override { return base().renomear(de, para); }
  ResultadoDeES<void> apagar(const fs::path& c) override { return base().apagar(c); }
  ResultadoDeES<void> sincronizar_pasta(const fs::path& p) override { return base().sincronizar_pasta(p); }

 private:
  static SistemaDeArquivos& base() { return sistema_de_arquivos_real(); }
  struct Preso final : Arquivo {
    Preso(DiscoQuePrende& d, std::unique_ptr<Arquivo> a, fs::path c) : d_(d), a_(std::move(a)), c_(std::move(c)) {}
    ResultadoDeES<std::size_t> escrever(std::span<const std::uint8_t> b) override { return a_->escrever(b); }
    ResultadoDeES<std::size_t> ler(std::span<std::uint8_t> b) override { return a_->ler(b); }
    ResultadoDeES<void> posicionar(std::uint64_t p) override { return a_->posicionar(p); }
    ResultadoDeES<std::uint64_t> posicionar_no_fim() override { return a_->posicionar_no_fim(); }
    ResultadoDeES<std::uint64_t> tamanho() override { return a_->tamanho(); }
    ResultadoDeES<void> definir_tamanho(std::uint64_t t) override { return a_->definir_tamanho(t); }
    ResultadoDeES<void> reservar_espaco(std::uint64_t b) override { return a_->reservar_espaco(b); }
    ResultadoDeES<void> sincronizar() override {
      std::unique_lock l(d_.m_);
      // Syncs of other paths pass at once. The predicate is checked under the mutex that guards
      // both fields, so a release just before the wait is not missed.
      d_.cv_.wait(l, [&] { return d_.solto_ || c_ != d_.preso_; });
      // Unlocked before the real sync, so that syncs of different files can run at the same time
      // and soltar is not blocked behind them.
      l.unlock();
      return a_->sincronizar();
    }
    DiscoQuePrende& d_;
    std::unique_ptr<Arquivo> a_;
    fs::path c_;
  };
  std::mutex m_;
  std::condition_variable cv_;
  fs::path preso_;
  bool solto_ = true;
};

// The track files of a take come back in order, each with its empty header; a disk that holds
// one of them past the limit makes the call fail, and that file goes once the disk lets go.
TEST(FaixasDaTomada, CriadasEmParaleloOuNenhuma) {
  PastaTemporaria pasta;
  std::vector<fs::path> caminhos;
  for (int i = 0; i < 64; ++i) caminhos.push_back(*pasta / ("faixa " + std::to_string(i) + ".wav"));
  {
    auto r = criar_wavs_de_faixas(*pasta, caminhos, 44100, sistema_de_arquivos_real());
    ASSERT_TRUE(r) << r.error().descrever();
    ASSERT_EQ(r->size(), caminhos.size());
    for (std::size_t i = 0; i < caminhos.size(); ++i) {
      EXPECT_EQ((*r)[i].caminho(), caminhos[i]);
      EXPECT_EQ(ler_bytes(caminhos[i]), como_vetor(montar_cabecalho_de_faixa(44100, 0)));
    }
  }
  // Needed before the second call: creation refuses paths that already exist. The block above has
  // ended, so the writers are already destroyed.
  for (const auto& c : caminhos) fs::remove(c);

  // Lives to the end of the process: the thread that the disk holds uses it after the call.
  static DiscoQuePrende disco;
  disco.prender(caminhos[40]);
  auto r = criar_wavs_de_faixas(*pasta, caminhos, 44100, disco, std::chrono::milliseconds(100), 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().descrever(), TEXTO_CRIACAO_DEMOROU);
  disco.soltar();
  // The held file is removed in the background after the call has returned, so the test polls for
  // an empty folder. The 30-second limit turns a missing removal into a failure instead of a hang.
  const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::is_empty(*pasta) && std::chrono::steady_clock::now() < fim)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(fs::is_empty(*pasta)) << "every file the call made is gone";
}

TEST(ReparoDaFaixa, ReescreveOCabecalhoPeloTamanho) {
  // The frame count comes from the file size, not from the header. In "cauda_parcial", 302 data
  // bytes give 100 frames and the last 2 bytes are cut, leaving 380 bytes in the file. A single
  // data byte makes no frame, so only the header remains.
  const CasoDeReparo casos[] = {
      {"cauda_parcial", 0, 3 * 100 + 2, 100},
      {"cabecalho_maior_que_o_arquivo", 1000, 3 * 10, 10},
      {"exato", 7, 21, 7},
      {"sem_amostras", 5, 0, 0},
      {"um_byte_de_amostra", 0, 1, 0},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    PastaTemporaria pasta;
    auto b = como_vetor(montar_cabecalho_de_faixa(96000, c.quadros_no_cabecalho));
    for (std::size_t i = 0; i < c.bytes_de_dados; ++i) b.push_back(static_cast<std::uint8_t>(i));
    teste::escrever_bytes(pasta / "t.wav", b);
    // The check compares exact byte counts, so even a partial frame at the end counts as a
    // mismatch.
    const bool diverge = c.bytes_de_dados != c.quadros_no_cabecalho * 3;
    EXPECT_EQ(conferir_faixa_gravada(pasta / "t.wav"), diverge);
    ASSERT_EQ(reparar_cabecalho_da_faixa(pasta / "t.wav"), c.quadros_reparados);
    const auto depois = ler_bytes(pasta / "t.wav");
    EXPECT_EQ(depois.size(), 80 + 3 * c.quadros_reparados);
    // The sample rate must survive the repair: it is taken from the damaged file's header, here
    // 96000.
    EXPECT_EQ(std::vector<std::uint8_t>(depois.begin(), depois.begin() + 80),
              como_vetor(montar_cabecalho_de_faixa(96000, c.quadros_reparados)));
    EXPECT_EQ(conferir_faixa_gravada(pasta / "t.wav"), false);
  }
}

TEST(ReparoDaFaixa, RecusaSemMudarNada) {
  struct Caso {
    const char* nome;
    std::vector<std::uint8_t> bytes;
    std::string texto;
  };
  auto curto = como_vetor(montar_cabecalho_de_faixa(48000, 0));
  curto.resize(79);
  auto estereo = como_vetor(montar_cabecalho_de_faixa(48000, 0));
  estereo[58] = 2;
  // The 120 bytes after the header would make 40 frames while the header declares none, so a
  // repair that skipped the format check would visibly change this file.
  estereo.resize(200, 1);
  const Caso casos[] = {
      {"menor_que_o_cabecalho", curto, "failed to fill whole buffer"},
      {"nao_e_faixa", estereo, TEXTO_NAO_E_FAIXA},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    PastaTemporaria pasta;
    teste::escrever_bytes(pasta / "t.wav", c.bytes);
    auto r = reparar_cabecalho_da_faixa(pasta / "t.wav");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().descrever(), c.texto);
    // Compares the whole file, so a refusal that had already truncated it or rewritten its header
    // would be caught.
    EXPECT_EQ(ler_bytes(pasta / "t.wav"), c.bytes);
    auto conf = conferir_faixa_gravada(pasta / "t.wav");
    ASSERT_FALSE(conf);
    EXPECT_EQ(conf.error().descrever(), c.texto);
  }
  PastaTemporaria pasta;
  auto r = reparar_cabecalho_da_faixa(pasta / "nao-existe.wav");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErroDeES::nao_encontrado);
  EXPECT_FALSE(fs::exists(pasta / "nao-existe.wav")) << "the repair never creates a file";
}

}  // namespace
}  // namespace qz::motor
