/*
 * Checks the startup log and the black-box files on a real file system, under a temporary folder
 * and with a virtual clock that fixes the stamps. The fixture points the app's folders at that
 * tree through environment variables; the tests then call registrar_abertura or save_black_box and
 * read back what is on disk. The log tests cover the line format, the size limit, the fallback
 * folder and paths that are not plain files. The black-box tests cover the cut at the size limit,
 * the choice of name and which ten files stay.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "casca/abertura.hpp"
#include "qz-comum/relogio.hpp"

using namespace qz;
namespace fs = std::filesystem;

namespace {

// Environment variables and the installed clock belong to the whole process, so two of these tests
// cannot run at once within one process. Separate processes can, because the root folder carries
// the process id and the test's name.
class Abertura : public ::testing::Test {
 protected:
  void SetUp() override {
    raiz_ = fs::temp_directory_path() /
            ("qz-abertura-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(raiz_);
    setenv("LOCALAPPDATA", (raiz_ / "local").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (raiz_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (raiz_ / "data").c_str(), 1);
    // Second 100 of the epoch is the "100" that the expected log lines begin with.
    relogio_.definir_parede(std::chrono::system_clock::time_point{} + std::chrono::seconds(100));
    instalar_relogio(&relogio_);
  }
  void TearDown() override {
    // The clock is a member of the fixture, so the installed pointer has to be cleared before the
    // fixture is destroyed.
    instalar_relogio(nullptr);
    fs::remove_all(raiz_);
  }
  fs::path registro() { return raiz_ / "local" / "com.dunmere.velmo16controller" / "abertura.log"; }
  fs::path caixas() { return raiz_ / "config" / "com.dunmere.velmo16controller" / "caixa-preta"; }
  // A missing file reads as an empty string, so a comparison fails with a message instead of
  // throwing.
  static std::string ler(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path raiz_;
  RelogioVirtual relogio_;
};

TEST_F(Abertura, LinhasDoRegistroDeAbertura) {
  casca::registrar_abertura("1 inicio");
  casca::registrar_abertura("");
  std::string pid = std::to_string(::getpid());
  // An empty step is still logged: its line ends with the space that follows the process id.
  EXPECT_EQ(ler(registro()), "100 pid=" + pid + " 1 inicio\n100 pid=" + pid + " \n");
}

// The size is judged before the new line is added, so a file of 65536 bytes may grow past the
// limit and is restarted by a later step.
TEST_F(Abertura, RegistroGrandeDemaisRecomeca) {
  fs::create_directories(registro().parent_path());
  std::ofstream(registro(), std::ios::binary) << std::string(65536, 'x');
  casca::registrar_abertura("2 plugins prontos");
  EXPECT_GT(fs::file_size(registro()), 65536u);  // exactly at the limit it is kept
  // One byte over the limit: the old content is dropped and the new line stands alone.
  std::ofstream(registro(), std::ios::binary | std::ios::trunc) << std::string(65537, 'x');
  casca::registrar_abertura("3 setup");
  EXPECT_EQ(ler(registro()), "100 pid=" + std::to_string(::getpid()) + " 3 setup\n");
}

TEST_F(Abertura, SemLocalAppDataUsaAPastaLocal) {
  // SetUp set XDG_DATA_HOME to raiz_/data, which is where the log must land once this variable is
  // missing.
  unsetenv("LOCALAPPDATA");
  casca::registrar_abertura("1 inicio");
  EXPECT_TRUE(fs::exists(raiz_ / "data" / "com.dunmere.velmo16controller" / "abertura.log"));
}

TEST_F(Abertura, CaixaPretaCortaNaFronteiraDeCaractere) {
  // The limit is 2097152 bytes. A plain cut there would keep three of the last character's four
  // bytes, so the whole character is left out and 2097149 bytes remain.
  std::string texto(2097149, 'a');
  texto += "\xF0\x9F\x8E\xB8";  // 4 bytes starting at byte 2097149: 2097153 in all
  relogio_.definir_parede(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1767225600123));
  auto r = casca::save_black_box({}, texto);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->get<std::string>(), (caixas() / "caixa-preta-1767225600123.txt").string());
  EXPECT_EQ(fs::file_size(caixas() / "caixa-preta-1767225600123.txt"), 2097149u);

  // Exactly at the limit nothing is cut. The clock has not moved since the first save, so these
  // boxes get other names, and their paths are taken from the answers.
  std::string exato(2097152, 'b');
  auto r2 = casca::save_black_box({}, exato);
  ASSERT_TRUE(r2);
  EXPECT_EQ(fs::file_size(r2->get<std::string>()), 2097152u);
  auto r3 = casca::save_black_box({}, "");
  ASSERT_TRUE(r3);
  EXPECT_EQ(fs::file_size(r3->get<std::string>()), 0u);
}

TEST_F(Abertura, CaixaPretaGuardaAsDezMaiores) {
  fs::create_directories(caixas());
  // Eleven boxes stamped 1700000000010 to 1700000000020, and the new one makes twelve, so the two
  // lowest must go.
  for (int i = 0; i < 11; ++i)
    std::ofstream(caixas() / ("caixa-preta-17000000000" + std::to_string(10 + i) + ".txt")) << i;
  // These two miss the prefix or the extension: they neither count towards the ten nor get
  // deleted.
  std::ofstream(caixas() / "outra-coisa.txt") << "x";
  std::ofstream(caixas() / "caixa-preta-1.log") << "x";
  relogio_.definir_parede(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1800000000000));
  auto r = casca::save_black_box({}, "novo");
  ASSERT_TRUE(r);
  int contadas = 0;
  for (auto& e : fs::directory_iterator(caixas())) {
    auto n = e.path().filename().string();
    if (n.starts_with("caixa-preta-") && n.ends_with(".txt")) ++contadas;
  }
  EXPECT_EQ(contadas, 10);
  EXPECT_FALSE(fs::exists(caixas() / "caixa-preta-1700000000010.txt"));
  EXPECT_FALSE(fs::exists(caixas() / "caixa-preta-1700000000011.txt"));
  EXPECT_TRUE(fs::exists(caixas() / "caixa-preta-1800000000000.txt"));
  EXPECT_TRUE(fs::exists(caixas() / "outra-coisa.txt"));
  EXPECT_TRUE(fs::exists(caixas() / "caixa-preta-1.log"));
}

TEST_F(Abertura, NomesNaoNumericosEPastasContam) {
  fs::create_directories(caixas());
  // Nine stamped boxes, the note, the folder and the new box make twelve, two too many. The folder
  // has the lowest stamp and takes one of the two places without being deleted, so 1600000000010
  // is the one file that goes and 1600000000011 stays.
  for (int i = 0; i < 9; ++i) std::ofstream(caixas() / ("caixa-preta-16000000000" + std::to_string(10 + i) + ".txt"));
  std::ofstream(caixas() / "caixa-preta-nota.txt") << "fica";
  fs::create_directories(caixas() / "caixa-preta-1000000000000.txt");  // a folder: counted, not deleted
  relogio_.definir_parede(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1800000000000));
  auto r = casca::save_black_box({}, "x");
  ASSERT_TRUE(r);
  EXPECT_TRUE(fs::exists(caixas() / "caixa-preta-nota.txt"));
  EXPECT_TRUE(fs::is_directory(caixas() / "caixa-preta-1000000000000.txt"));
  EXPECT_FALSE(fs::exists(caixas() / "caixa-preta-1600000000010.txt"));
  EXPECT_TRUE(fs::exists(caixas() / "caixa-preta-1600000000011.txt"));
}

// Saves in one millisecond never replace each other: each takes the next free name, and the ten
// newest stay. A file already there under the name is kept as it was.
TEST_F(Abertura, CaixasDoMesmoMilissegundoNaoSeSobrepoem) {
  relogio_.definir_parede(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1767225600000));
  fs::create_directories(caixas());
  // Occupies the name the clock would give, so the first save moves on to ...001 and the twelfth
  // ends at ...012.
  std::ofstream(caixas() / "caixa-preta-1767225600000.txt") << "de antes";
  std::vector<std::string> caminhos;
  for (int i = 0; i < 12; ++i) {
    auto r = casca::save_black_box({}, "caixa " + std::to_string(i));
    ASSERT_TRUE(r) << r.error();
    caminhos.push_back(r->get<std::string>());
  }
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(caminhos[i], (caixas() / ("caixa-preta-" + std::to_string(1767225600001 + i) + ".txt")).string());
  std::vector<std::string> ficaram;
  for (auto& e : fs::directory_iterator(caixas())) ficaram.push_back(ler(e.path()));
  std::sort(ficaram.begin(), ficaram.end());
  std::vector<std::string> esperadas;
  // Thirteen files were written in all. The earlier one and boxes 0 and 1 hold the three lowest
  // stamps, which leaves boxes 2 to 11.
  for (int i = 2; i < 12; ++i) esperadas.push_back("caixa " + std::to_string(i));
  // Directory order is unspecified and "caixa 10" sorts before "caixa 2" as text, so both lists
  // are sorted the same way before they are compared.
  std::sort(esperadas.begin(), esperadas.end());
  EXPECT_EQ(ficaram, esperadas);
}

// The order of saving is the stamp's number: with a stamp of 13 nines among ten others the new
// box is stamped one past it, 14 digits, and stays, while the oldest go. Boxes whose names hold no
// stamp count as newer than any stamp; even ten of them never push out the box just written.
TEST_F(Abertura, CaixaNovaFicaQuandoOCarimboGanhaUmDigito) {
  struct Caso {
    const char* o_que;
    std::vector<std::string> antes;
    std::string nova;
    std::vector<std::string> somem;
  };
  std::vector<std::string> dez_numeros, dez_notas;
  for (int i = 0; i < 10; ++i) dez_numeros.push_back("caixa-preta-17672256000" + std::to_string(10 + i) + ".txt");
  for (int i = 0; i < 10; ++i) dez_notas.push_back("caixa-preta-nota-" + std::to_string(i) + ".txt");
  auto com = [](std::vector<std::string> v, std::string n) {
    v.push_back(std::move(n));
    return v;
  };
  // In the first case twelve boxes leave two to delete. Compared as text, the new 14-digit name
  // would come before the "17..." ones and be deleted itself. In the second case eleven boxes
  // leave one to delete, and the first note by name goes, although the new box is the only one
  // with a stamp.
  const Caso casos[] = {
      {"thirteen nines among ten", com(dez_numeros, "caixa-preta-9999999999999.txt"),
       "caixa-preta-10000000000000.txt", {"caixa-preta-1767225600010.txt", "caixa-preta-1767225600011.txt"}},
      {"ten without a stamp", dez_notas, "caixa-preta-1767225600123.txt", {"caixa-preta-nota-0.txt"}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.o_que);
    fs::remove_all(caixas());
    fs::create_directories(caixas());
    for (const auto& n : c.antes) std::ofstream(caixas() / n) << n;
    relogio_.definir_parede(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1767225600123));
    auto r = casca::save_black_box({}, "a nova");
    ASSERT_TRUE(r) << r.error();
    const fs::path caminho = r->get<std::string>();
    EXPECT_EQ(caminho, caixas() / c.nova);
    EXPECT_EQ(ler(caminho), "a nova");
    std::size_t ficaram = 0;
    // Adds one for each name with the prefix, as true counts as 1.
    for (auto& e : fs::directory_iterator(caixas())) ficaram += e.path().filename().string().starts_with("caixa-preta-");
    EXPECT_EQ(ficaram, 10u);
    for (const auto& n : c.somem) EXPECT_FALSE(fs::exists(caixas() / n)) << n;
  }
}

// A FIFO (with or without a reader), /dev/zero behind a link or a folder in the log's place: the
// step returns at once, writes nowhere, and the next step after the file is mended is logged.
TEST_F(Abertura, RegistroQueNaoEArquivoComumNaoPrendeNemEscreve) {
  fs::create_directories(registro().parent_path());
  struct Caso {
    const char* o_que;
    std::function<void()> preparar;
  };
  // Shared with the FIFO case that opens a reader; -1 means there is none to check or close.
  int leitor = -1;
  const Caso casos[] = {
      {"FIFO without a reader", [&] { ASSERT_EQ(::mkfifo(registro().c_str(), 0600), 0); }},
      {"FIFO with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(registro().c_str(), 0600), 0);
         // With O_NONBLOCK, opening a FIFO for reading returns at once even though nobody writes
         // to it yet.
         leitor = ::open(registro().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(leitor, 0);
       }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", registro()); }},
      {"folder", [&] { fs::create_directories(registro()); }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.o_que);
    // Removes the link itself, not /dev/zero, and clears the FIFO or folder of the case before.
    fs::remove_all(registro());
    c.preparar();
    std::atomic<bool> feito{false};
    // Runs on its own thread because opening a FIFO for writing can block until a reader comes,
    // which would hang the test.
    std::thread t([&] {
      casca::registrar_abertura("1 inicio");
      feito = true;
    });
    // Waits at most 500 times 10 ms, about five seconds.
    for (int i = 0; i < 500 && !feito; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool a_tempo = feito.load();
    if (!a_tempo) {  // release it, so that the failure is reported rather than a hang
      // Opening the reading end wakes a writer blocked in its open, so that join can return.
      int fd = ::open(registro().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (fd >= 0) ::close(fd);
    }
    t.join();
    EXPECT_TRUE(a_tempo);
    if (leitor >= 0) {
      char b[64];
      // Zero means no writer is left and -1 that nothing is waiting; a positive count would be
      // logged text.
      EXPECT_LE(::read(leitor, b, sizeof b), 0);  // nothing went down the FIFO
      ::close(leitor);
      leitor = -1;
    }
  }
  // Back to a plain path within the same process: the refusals before must not have switched
  // logging off.
  fs::remove_all(registro());
  casca::registrar_abertura("2 plugins prontos");
  EXPECT_EQ(ler(registro()), "100 pid=" + std::to_string(::getpid()) + " 2 plugins prontos\n");
}

}  // namespace
