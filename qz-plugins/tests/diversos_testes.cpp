// The command line's small rules, the probe's signal and report line, WAV files and the
// control channel's input reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "linha_de_comando.hpp"
#include "servidor_x11.hpp"
#include "sondagem.hpp"
#include "wav.hpp"

namespace qz::plugins {
namespace {

// Plug-ins may print to the same output, so the first line that begins with {"bundle" is taken and
// the rest ignored. The line ending, CR included, is not part of the result.
TEST(LinhaDeComando, LinhaDoCatalogo) {
  EXPECT_EQ(linha_do_catalogo("carregando...\n{\"bundle\":\"a\"}\r\n{\"bundle\":\"b\"}\n"), "{\"bundle\":\"a\"}");
  // Just the beginning of the line is tested: this text is not valid JSON and is still returned.
  EXPECT_EQ(linha_do_catalogo("\n\n{\"bundle\"}"), "{\"bundle\"}");
  // The first line lacks the letter e and the second starts with a space, so neither matches.
  EXPECT_EQ(linha_do_catalogo("{\"bundl\":1}\n {\"bundle\":1}\n"), std::nullopt);
  EXPECT_EQ(linha_do_catalogo(""), std::nullopt);
  EXPECT_EQ(linha_do_catalogo("{\"bundle\":\"\xff\"}\n"), std::nullopt);  // not UTF-8: counts as empty
}

TEST(LinhaDeComando, Decimais) {
  EXPECT_EQ(ler_decimal("48000"), 48000u);
  EXPECT_EQ(ler_decimal("+48000"), 48000u);
  // This is 2^64 - 1, the largest value that fits; one more, in the list below, gives no value and
  // does not wrap round to 0. A single leading plus is accepted.
  EXPECT_EQ(ler_decimal("18446744073709551615"), 18446744073709551615u);
  for (const char* mau : {"", "+", "-", "-1", "48000x", "18446744073709551616", " 1", "++1", "1.0"})
    EXPECT_EQ(ler_decimal(mau), std::nullopt) << mau;
}

// The generator steps as state * 1664525 + 1013904223 modulo 2^32: from 7, 11651675 + 1013904223 =
// 1025555898. Fixed states make the test signal the same on each run.
TEST(Sonda, SinalDeTesteELinhaDoRelatorio) {
  std::uint32_t estado = 7;
  const float a = amostra_de_teste(estado);
  EXPECT_EQ(estado, 1025555898u);
  const float b = amostra_de_teste(estado);
  EXPECT_EQ(estado, 3923423697u);
  const float c = amostra_de_teste(estado);
  EXPECT_EQ(estado, 2630631676u);
  // A sample is (state / 2^32 - 0.5) * 0.2, which stays within ±0.1: 1025555898 / 2^32 is about
  // 0.23878, and -0.26122 * 0.2 is about -0.05224.
  EXPECT_NEAR(a, -0.0522438, 1e-6);
  EXPECT_NEAR(b, 0.0826986, 1e-6);
  EXPECT_NEAR(c, 0.0224983, 1e-6);

  // 0.125 lies exactly between two printed values and comes out as 0.12. In the second line a name
  // longer than its column is kept whole, followed by one space, and an infinite peak prints as
  // "inf".
  EXPECT_EQ(linha_da_sonda("Ação", 1, 2, 64, 0.125f, true, 12),
            "  ✓ Ação                               1→2 canais  latência 64 quadros  pico 0.12  processou  (12 ms)");
  EXPECT_EQ(linha_da_sonda(std::string(40, 'x'), 0, 2, 0, INFINITY, false, 0),
            "  ✓ " + std::string(40, 'x') + " 0→2 canais  latência 0 quadros  pico inf  process() recusou  (0 ms)");
}

// Builds a WAV file in memory. The default of tamanho_declarado means "the real size of dados";
// another value lets the header claim a length the file does not have.
std::string wav(std::uint16_t formato, std::uint16_t canais, std::uint16_t bits, const std::string& dados,
                std::uint32_t tamanho_declarado = 0xFFFFFFFF) {
  // Bytes are written low first, as RIFF wants, whatever the machine's own order.
  auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; };
  auto u32 = [&](std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)) + u16(static_cast<std::uint16_t>(v >> 16)); };
  const std::uint32_t tam = tamanho_declarado == 0xFFFFFFFF ? static_cast<std::uint32_t>(dados.size()) : tamanho_declarado;
  // The LIST chunk before "fmt " has an odd length of 3, so a pad byte follows "abc". A reader
  // that expects "fmt " right after the RIFF header, or forgets the pad byte, fails every case
  // built here.
  return "RIFF" + u32(36 + tam) + "WAVE" + "LIST" + u32(3) + "abc" + std::string(1, '\0') + "fmt " + u32(16) +
         u16(formato) + u16(canais) + u32(44100) + u32(44100u * canais * bits / 8) + u16(static_cast<std::uint16_t>(canais * bits / 8)) +
         u16(bits) + "data" + u32(tam) + dados;
}

TEST(Wav, LeituraDasAmostras) {
  // The process id in the name keeps test runs going on at the same time from sharing a file.
  const auto arquivo = std::filesystem::temp_directory_path() / ("qz-plugins-wav-" + std::to_string(::getpid()) + ".wav");
  auto ler = [&](const std::string& conteudo) {
    // The temporary stream truncates the previous case's file and closes at the end of the
    // statement, so ler_wav sees all the bytes.
    std::ofstream(arquivo, std::ios::binary) << conteudo;
    return ler_wav(arquivo);
  };
  // The explicit length is needed because the data holds zero bytes. 00 00 40 is 0x400000 =
  // 4194304, and divided by 2^23 it gives 0.5; 00 00 c0 has the sign bit set and gives -0.5.
  auto r = ler(wav(1, 1, 24, std::string("\x00\x00\x40\x00\x00\xc0", 6)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->amostras, (std::vector<float>{0.5f, -0.5f}));
  // 8-bit samples are centred on 128: 0xc0 is 192, and (192 - 128) / 128 = 0.5; 0x80 is silence
  // and 0x00 is -1.
  r = ler(wav(1, 2, 8, std::string("\xc0\x80\x00\x40", 4)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->canais, 2);
  EXPECT_EQ(r->amostras, (std::vector<float>{0.5f, 0.0f, -1.0f, -0.5f}));
  // The two ends of the 16-bit range: -32768 reaches -1 exactly, while 32767 stays one step below
  // 1.
  r = ler(wav(1, 1, 16, std::string("\x00\x80\xff\x7f", 4)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->amostras, (std::vector<float>{-1.0f, 32767.0f / 32768.0f}));
  float um = 1.0f;
  r = ler(wav(3, 1, 32, std::string(reinterpret_cast<const char*>(&um), 4)));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->amostras, std::vector<float>{1.0f});
  // A data chunk that claims more than the file has: only what is there.
  r = ler(wav(1, 1, 16, std::string("\x00\x40", 2), 1000000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->amostras, std::vector<float>{0.5f});

  // Unsupported 64-bit floats, a wrong opening tag and zero channels each fail with a message of
  // their own.
  EXPECT_EQ(ler(wav(3, 1, 64, std::string(8, '\0'))).error(), "amostras float de 64 bits não são aceitas");
  EXPECT_EQ(ler("RIFX....WAVE").error(), "não é um arquivo WAV");
  EXPECT_EQ(ler(wav(1, 0, 16, "")).error(), "formato inválido");
  std::filesystem::remove(arquivo);
  // With the file gone, the error is the system's own text for ENOENT.
  EXPECT_EQ(ler_wav(arquivo).error(), std::strerror(ENOENT));
}

TEST(Wav, EscritorNaoSobrescreve) {
  const auto arquivo = std::filesystem::temp_directory_path() / ("qz-plugins-saida-" + std::to_string(::getpid()) + ".wav");
  // A leftover file under this name would make criar refuse.
  std::filesystem::remove(arquivo);
  {
    // The inner block destroys the writer before the file is read back. finalizar has to come
    // first, since until then the header does not hold its final sizes.
    auto w = EscritorDeWav::criar(arquivo, 2, 48000);
    ASSERT_TRUE(w);
    const float q[4] = {0.5f, -0.5f, 0.25f, 1.0f};
    ASSERT_TRUE(w->escrever(q));
    ASSERT_TRUE(w->finalizar());
  }
  auto r = ler_wav(arquivo);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->canais, 2);
  EXPECT_EQ(r->taxa, 48000u);
  EXPECT_EQ(r->amostras, (std::vector<float>{0.5f, -0.5f, 0.25f, 1.0f}));
  EXPECT_EQ(EscritorDeWav::criar(arquivo, 2, 48000).error(), "o arquivo já existe");
  // 12 bytes of RIFF and WAVE, 26 of fmt with cbSize, 12 of fact and 8 of data header make 58;
  // four floats add 16. The refused criar just before left the file at this size.
  EXPECT_EQ(std::filesystem::file_size(arquivo), 58u + 16u);  // header with cbSize and fact
  std::filesystem::remove(arquivo);
}

// A pipe takes the place of standard input, with the reader on its own thread as the channel's
// sender.
TEST(Entrada, LinhasDoCanalDeControle) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  CanalDePedidos canal;
  std::thread leitor([&] { ler_stdin(canal, p[0]); });
  // In order: a CRLF ending, a line that is not JSON, an empty line, surrounding spaces, and a
  // last line without a newline. The garbage and the empty line are skipped and do not end the
  // reading.
  const std::string texto = "{\"n\":1}\r\nlixo\n\n  [2]  \n{\"n\":3}";
  ASSERT_EQ(::write(p[1], texto.data(), texto.size()), static_cast<ssize_t>(texto.size()));
  ::close(p[1]);
  // The reader finishes when the write end is closed; joining before that close would wait for
  // ever.
  leitor.join();
  ::close(p[0]);
  std::vector<std::string> recebidas;
  // An empty optional taken from the channel marks the end of input, recorded below as "fim";
  // after it tirar returns false and the loop stops.
  std::optional<json::Json> m;
  while (canal.tirar(m)) recebidas.push_back(m ? json::escrever(*m) : "fim");
  EXPECT_EQ(recebidas, (std::vector<std::string>{"{\"n\":1}", "[2]", "{\"n\":3}", "fim"}));
}

TEST(Entrada, LinhaQueNaoEUtf8EncerraALeitura) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  CanalDePedidos canal;
  const std::string texto = "{\"n\":1}\n{\"n\":\"\xff\"}\n{\"n\":2}\n";
  // The few bytes fit in the pipe's buffer, so this write returns although nobody is reading yet.
  ASSERT_EQ(::write(p[1], texto.data(), texto.size()), static_cast<ssize_t>(texto.size()));
  std::thread leitor([&] { ler_stdin(canal, p[0]); });
  leitor.join();  // ends without waiting for the end of input
  ::close(p[1]);
  ::close(p[0]);
  std::vector<std::string> recebidas;
  std::optional<json::Json> m;
  while (canal.tirar(m)) recebidas.push_back(m ? json::escrever(*m) : "fim");
  // The bad line ends the stream: the valid message after it is not delivered, but the end marker
  // still is.
  EXPECT_EQ(recebidas, (std::vector<std::string>{"{\"n\":1}", "fim"}));
}

TEST(Entrada, FilaCheiaEsperaEFechadaSolta) {
  CanalDePedidos canal;
  // Nobody takes from the channel, so this fills it exactly to its limit; the next send has to
  // wait.
  for (std::size_t i = 0; i < CanalDePedidos::MAXIMO; ++i) ASSERT_TRUE(canal.enviar(json::Json(i)));
  // resultado starts as true so that the false checked at the end can have come from enviar alone.
  std::atomic<bool> voltou{false}, resultado{true};
  std::thread t([&] {
    resultado = canal.enviar(json::Json("mais"));
    voltou = true;
  });
  // Gives the thread time to reach enviar. A thread that starts late cannot make the check below
  // fail, it just makes the check weaker.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(voltou.load());  // waits for room: nothing is dropped
  // Closing the receiver wakes the waiting sender, which then reports failure; otherwise the join
  // would hang.
  canal.fechar_receptor();
  t.join();
  EXPECT_FALSE(resultado.load());
}

}  // namespace
}  // namespace qz::plugins
