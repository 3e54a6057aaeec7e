#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "qz-comum/arquivos.hpp"
#include "qz-comum/relogio.hpp"

using namespace qz;
using namespace qz::arquivos;
namespace fs = std::filesystem;

namespace {

class Arquivos : public ::testing::Test {
 protected:
  void SetUp() override {
    pasta_ = fs::temp_directory_path() / ("qz-arquivos-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(pasta_);
    fs::create_directories(pasta_);
    instalar_relogio(&relogio_);
  }
  void TearDown() override {
    injetar_falhas({});
    instalar_relogio(nullptr);
    fs::remove_all(pasta_);
  }
  static std::string ler(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path pasta_;
  RelogioVirtual relogio_{true};
};

TEST_F(Arquivos, GravaCriandoPastasEDeixaSoOAlvo) {
  auto alvo = pasta_ / "a" / "b" / "secure_store.bin";
  ASSERT_TRUE(gravar_arquivo(alvo, "conteudo"));
  EXPECT_EQ(ler(alvo), "conteudo");
  EXPECT_FALSE(fs::exists(pasta_ / "a" / "b" / "secure_store.bin.tmp"));
  ASSERT_TRUE(gravar_arquivo(alvo, ""));
  EXPECT_TRUE(fs::exists(alvo));
  EXPECT_EQ(fs::file_size(alvo), 0u);
}

// A failure at any step before the rename leaves the previous target whole.
TEST_F(Arquivos, FalhaInjetadaNuncaDeixaAlvoPelaMetade) {
  auto alvo = pasta_ / "x.json";
  ASSERT_TRUE(gravar_arquivo(alvo, "antigo"));
  struct Caso {
    Operacao op;
    const char* prefixo;
  };
  for (auto c : {Caso{Operacao::criar_pasta, "mkdir error: "}, Caso{Operacao::abrir, "write error: "},
                 Caso{Operacao::escrever, "write error: "}, Caso{Operacao::sincronizar, "sync error: "},
                 Caso{Operacao::renomear, "rename error: "}}) {
    injetar_falhas([op = c.op](Operacao o, const fs::path&) -> std::optional<std::error_code> {
      if (o == op) return std::make_error_code(std::errc::no_space_on_device);
      return std::nullopt;
    });
    auto r = gravar_arquivo(alvo, "novo conteudo");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.prefixo, 0), 0u) << r.error();
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos);
    EXPECT_EQ(ler(alvo), "antigo");
  }
  // After a refused rename the temporary holds the whole new content.
  EXPECT_EQ(ler(pasta_ / "x.json.tmp"), "novo conteudo");
}

TEST_F(Arquivos, RenomeacaoTentaQuatroVezesEm600ms) {
  auto alvo = pasta_ / "r.bin";
  int tentativas = 0;
  injetar_falhas([&](Operacao o, const fs::path&) -> std::optional<std::error_code> {
    if (o == Operacao::renomear) {
      ++tentativas;
      return std::make_error_code(std::errc::permission_denied);
    }
    return std::nullopt;
  });
  auto antes = relogio_.decorrido();
  auto r = gravar_arquivo(alvo, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(tentativas, 4);
  EXPECT_EQ(relogio_.decorrido() - antes, std::chrono::milliseconds(600));

  // Succeeds at the third try after 50 + 150 ms.
  tentativas = 0;
  injetar_falhas([&](Operacao o, const fs::path&) -> std::optional<std::error_code> {
    if (o == Operacao::renomear && ++tentativas < 3) return std::make_error_code(std::errc::device_or_resource_busy);
    return std::nullopt;
  });
  antes = relogio_.decorrido();
  ASSERT_TRUE(gravar_arquivo(alvo, "y"));
  EXPECT_EQ(relogio_.decorrido() - antes, std::chrono::milliseconds(200));
  EXPECT_EQ(ler(alvo), "y");
}

TEST_F(Arquivos, ApagarComTentativas) {
  auto antes = relogio_.decorrido();
  EXPECT_TRUE(apagar_com_tentativas(pasta_ / "nao-existe"));
  EXPECT_TRUE(apagar_com_tentativas(pasta_ / "sem-pasta" / "f"));
  EXPECT_EQ(relogio_.decorrido(), antes);  // no pause for a missing file

  auto f = pasta_ / "f";
  std::ofstream(f) << "x";
  int n = 0;
  injetar_falhas([&](Operacao o, const fs::path&) -> std::optional<std::error_code> {
    if (o == Operacao::apagar) { ++n; return std::make_error_code(std::errc::permission_denied); }
    return std::nullopt;
  });
  auto r = apagar_com_tentativas(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("remove error: ", 0), 0u);
  EXPECT_EQ(n, 4);
  injetar_falhas({});
  EXPECT_TRUE(apagar_com_tentativas(f));
  EXPECT_FALSE(fs::exists(f));
}

TEST_F(Arquivos, LerTextoAparado) {
  auto f = pasta_ / "s";
  std::ofstream(f) << "  abc\n";
  EXPECT_EQ(ler_texto_aparado(f), "abc");
  std::ofstream(f, std::ios::trunc) << " \n \r\n";
  EXPECT_EQ(ler_texto_aparado(f), std::nullopt);
  std::ofstream(f, std::ios::trunc) << "a\xFF";
  EXPECT_EQ(ler_texto_aparado(f), std::nullopt);
  EXPECT_EQ(ler_texto_aparado(pasta_ / "nada"), std::nullopt);
  std::ofstream(f, std::ios::trunc) << "\xEF\xBB\xBFx";
  EXPECT_EQ(ler_texto_aparado(f), "\xEF\xBB\xBFx");
}

// Two writers of one target share the temporary name; the helper serialises them, so every
// result on disk is one whole write.
TEST_F(Arquivos, EscritoresDoMesmoAlvoNaoSeMisturam) {
  instalar_relogio(nullptr);
  auto alvo = pasta_ / "indice.json";
  std::atomic<int> falhas{0};
  auto escritor = [&](char c) {
    std::string conteudo(200000, c);
    for (int i = 0; i < 20; ++i)
      if (!gravar_arquivo(alvo, conteudo)) ++falhas;
  };
  std::thread a(escritor, 'a'), b(escritor, 'b');
  a.join();
  b.join();
  EXPECT_EQ(falhas.load(), 0);
  auto s = ler(alvo);
  ASSERT_EQ(s.size(), 200000u);
  EXPECT_TRUE(s == std::string(200000, 'a') || s == std::string(200000, 'b'));
}

}  // namespace

namespace {

// Runs a read that must not wait on `fifo`; if it is still running after a generous bound, a
// writer opens and closes the FIFO to release it and the test fails.
template <class F>
bool le_sem_esperar_pela_fifo(const fs::path& fifo, F&& ler) {
  std::atomic<bool> feito{false};
  std::thread t([&] {
    ler();
    feito = true;
  });
  for (int i = 0; i < 1000 && !feito; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool a_tempo = feito.load();
  if (!a_tempo) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  t.join();
  return a_tempo;
}

}  // namespace

// What is not a regular file is refused without waiting and without reading: a FIFO with no
// writer, /dev/zero behind a link, a folder; a file past the caller's limit fails with the limit
// in the sentence, and one of exactly the limit is read whole.
TEST_F(Arquivos, LeiturasLimitadasENaoBloqueantes) {
  const auto fifo = pasta_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", pasta_ / "zero");
  fs::create_directories(pasta_ / "pasta");
  std::ofstream(pasta_ / "onze") << "0123456789A";

  struct Caso {
    fs::path caminho;
    std::size_t limite;
    std::string erro;  // empty: the read succeeds
  };
  const Caso casos[] = {
      {fifo, LIMITE_DE_DOCUMENTO, "read error: not a regular file"},
      {pasta_ / "zero", LIMITE_DE_DOCUMENTO, "read error: not a regular file"},
      {pasta_ / "pasta", LIMITE_DE_DOCUMENTO, "read error: Is a directory"},
      {pasta_ / "onze", 10, "read error: the file is larger than 10 bytes"},
      {pasta_ / "onze", 11, ""},
  };
  for (const auto& c : casos) {
    Resultado<std::string> r = falha("not run");
    ASSERT_TRUE(le_sem_esperar_pela_fifo(fifo, [&] { r = ler_arquivo(c.caminho, c.limite); })) << c.caminho;
    if (c.erro.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "0123456789A");
    } else {
      ASSERT_FALSE(r) << c.caminho;
      EXPECT_EQ(r.error(), c.erro);
    }
  }
  std::optional<std::string> t = "not run";
  EXPECT_TRUE(le_sem_esperar_pela_fifo(fifo, [&] { t = ler_texto_aparado(fifo); }));
  EXPECT_EQ(t, std::nullopt);
  EXPECT_EQ(ler_texto_aparado(pasta_ / "onze", 10), std::nullopt);

  // The start of a longer file, for callers with a sentence of their own past the limit.
  auto inicio = ler_inicio(pasta_ / "onze", 4);
  ASSERT_TRUE(inicio);
  EXPECT_EQ(*inicio, "0123");
}

// Without a limit of the caller's own, reads stop at the document limit (a sparse file costs
// nothing to make): memory never follows the file.
TEST_F(Arquivos, ArquivoGrandeParaNoLimite) {
  const auto f = pasta_ / "esparso";
  { std::ofstream(f) << ""; }
  fs::resize_file(f, LIMITE_DE_DOCUMENTO + 1);
  auto r = ler_arquivo(f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read error: the file is larger than 16777216 bytes");
}

// Writers with temporaries of their own need no lock between them to leave one whole write: two
// threads and no stripe lock, and every write succeeds. A FIFO or a link left at the shared
// temporary name is never opened; a failure at any step leaves the target and no temporary.
TEST_F(Arquivos, TemporarioProprioNuncaEDividido) {
  instalar_relogio(nullptr);
  auto alvo = pasta_ / "cofre.bin";
  ASSERT_EQ(::mkfifo((pasta_ / "cofre.bin.tmp").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", pasta_ / "cofre.bin.tmp-1-0");
  std::atomic<int> falhas{0};
  auto escritor = [&](char c) {
    std::string conteudo(200000, c);
    for (int i = 0; i < 20; ++i)
      if (!gravar_arquivo_com_temporario_proprio(alvo, conteudo, 0600)) ++falhas;
  };
  std::thread a(escritor, 'a'), b(escritor, 'b');
  a.join();
  b.join();
  EXPECT_EQ(falhas.load(), 0);
  auto s = ler(alvo);
  ASSERT_EQ(s.size(), 200000u);
  EXPECT_TRUE(s == std::string(200000, 'a') || s == std::string(200000, 'b'));
  EXPECT_EQ(fs::status(alvo).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  instalar_relogio(&relogio_);
  for (auto op : {Operacao::abrir, Operacao::escrever, Operacao::sincronizar, Operacao::renomear}) {
    injetar_falhas([op](Operacao o, const fs::path&) -> std::optional<std::error_code> {
      if (o == op) return std::make_error_code(std::errc::no_space_on_device);
      return std::nullopt;
    });
    auto r = gravar_arquivo_com_temporario_proprio(alvo, "novo");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
    EXPECT_EQ(ler(alvo), s);
  }
  injetar_falhas({});
  std::vector<std::string> nomes;
  for (const auto& e : fs::directory_iterator(pasta_)) nomes.push_back(e.path().filename());
  std::sort(nomes.begin(), nomes.end());
  EXPECT_EQ(nomes, (std::vector<std::string>{"cofre.bin", "cofre.bin.tmp", "cofre.bin.tmp-1-0"}));

  // What stopped writes left goes; neighbours whose names only look alike stay.
  for (const char* n : {"cofre.bin.tmpx", "cofre.bin.tmp~", "outro.bin.tmp-1-2", "cofre.bin.tmp-9-abc"})
    std::ofstream(pasta_ / n) << "x";
  apagar_temporarios_de(alvo);
  nomes.clear();
  for (const auto& e : fs::directory_iterator(pasta_)) nomes.push_back(e.path().filename());
  std::sort(nomes.begin(), nomes.end());
  EXPECT_EQ(nomes, (std::vector<std::string>{"cofre.bin", "cofre.bin.tmpx", "cofre.bin.tmp~", "outro.bin.tmp-1-2"}));
}

// The lock across processes: flock is per open file, so a second open in this process stands for
// another program. While that one holds it, a taker waits out its limit on the process clock and
// says so; once it lets go the lock is taken at once. What is not a regular file is refused
// without waiting, and without a folder "dispensar" creates nothing.
TEST_F(Arquivos, TravaEntreProcessosEsperaAteOPrazo) {
  const auto arquivo = pasta_ / "loja" / "loja.lock";
  auto primeira = travar_entre_processos(arquivo);
  ASSERT_TRUE(primeira) << primeira.error().texto;
  EXPECT_TRUE(primeira->segura());
  EXPECT_EQ(fs::status(arquivo).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const auto antes = relogio_.decorrido();
  auto segunda = travar_entre_processos(arquivo, SeAPastaFaltar::criar, std::chrono::milliseconds(10000));
  ASSERT_FALSE(segunda);
  EXPECT_TRUE(segunda.error().prazo_esgotado);
  const auto esperou = relogio_.decorrido() - antes;
  EXPECT_GE(esperou, std::chrono::milliseconds(10000));
  EXPECT_LT(esperou, std::chrono::milliseconds(10100));

  // The holder in another process: a child takes it and keeps it until told to end.
  *primeira = TravaEntreProcessos{};
  int canal[2];
  ASSERT_EQ(::pipe(canal), 0);
  const pid_t filho = ::fork();
  ASSERT_GE(filho, 0);
  if (filho == 0) {
    int fd = ::open(arquivo.c_str(), O_RDWR | O_CLOEXEC);
    char c = ::flock(fd, LOCK_EX) == 0 ? 's' : 'n';
    (void)!::write(canal[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(canal[0], &c, 1), 1);
  EXPECT_EQ(c, 's');
  auto com_o_filho = travar_entre_processos(arquivo, SeAPastaFaltar::criar, std::chrono::milliseconds(500));
  ASSERT_FALSE(com_o_filho);
  EXPECT_TRUE(com_o_filho.error().prazo_esgotado);
  ::kill(filho, SIGKILL);
  ::waitpid(filho, nullptr, 0);
  ::close(canal[0]);
  ::close(canal[1]);
  const auto livre = relogio_.decorrido();
  auto depois = travar_entre_processos(arquivo);
  ASSERT_TRUE(depois) << depois.error().texto;
  EXPECT_EQ(relogio_.decorrido(), livre);

  ASSERT_EQ(::mkfifo((pasta_ / "fifo.lock").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", pasta_ / "zero.lock");
  fs::create_directories(pasta_ / "pasta.lock");
  for (const char* n : {"fifo.lock", "zero.lock", "pasta.lock"}) {
    auto r = travar_entre_processos(pasta_ / n);
    ASSERT_FALSE(r) << n;
    EXPECT_FALSE(r.error().prazo_esgotado);
    EXPECT_TRUE(r.error().texto.starts_with("lock error: ")) << r.error().texto;
  }

  auto nada = travar_entre_processos(pasta_ / "sem-pasta" / "x.lock", SeAPastaFaltar::dispensar);
  ASSERT_TRUE(nada);
  EXPECT_FALSE(nada->segura());
  EXPECT_FALSE(fs::exists(pasta_ / "sem-pasta"));
}
