/*
 * Tests the package file names, the pacing of progress reports, the check of a package on disk and
 * the whole download command. The check runs on zips built in memory and written to a temporary
 * folder. The download tests run against a local HTTPS server shared by the suite, with a fresh
 * configuration folder for each test. They set the current index directly, so neither signatures
 * nor the index's domain check take part.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "apoio_de_firmware.hpp"
#include "apoio_de_pacotes.hpp"
#include "atualizar_mesa/download.hpp"
#include "rede/pedido_http.hpp"
#include "tests/janela_de_teste.hpp"
#include "tests/servidor_de_teste.hpp"

using namespace qz;
using namespace qz::atualizar_mesa;
using korva::teste::Membro;
using korva::teste::imagem_de;
using korva::teste::sp_imagem;
using korva::teste::zip_de;
using qz::teste::sha;

namespace {

// The two images must differ: one case below puts the second under the first one's name and
// expects the digest to tell.
const std::string SP1 = sp_imagem(imagem_de(600, 1), 1);
const std::string SP6 = sp_imagem(imagem_de(300, 6), 6);

// Builds an entry that matches the given zip, with the digests of SP1 and SP6 as its parts. Tests
// then spoil one field, or pass text that is not the served file to get a digest that cannot
// match.
ItemIndice item_de(const std::string& zip, const std::string& versao = "2", const std::string& url = "https://www.qz.test/f/p.zip") {
  ItemIndice i;
  i.sku = "QZ16E";
  i.canal = "oficial";
  i.versao = versao;
  i.url = url;
  i.sha256_zip = sha(zip);
  i.bytes_zip = zip.size();
  i.pecas = {{1, "QZ16E.SP1", sha(SP1), 0}, {6, "QZ16E.SP6", sha(SP6), 0}};
  return i;
}

TEST(NomeDoPacote, VersaoLimpaESkuMinusculo) {
  ItemIndice i;
  i.sku = "QZ16E";
  i.canal = "oficial";
  i.versao = "2.1 rc/1";
  EXPECT_EQ(nome_do_pacote(i), "qz16e-oficial-2.1_rc_1.zip");
  EXPECT_EQ(prefixo_do_modelo(i), "qz16e-oficial-");
  EXPECT_EQ(limpar_versao("1.2 beta/3"), "1.2_beta_3");
  // The accented letter takes two bytes in UTF-8 but becomes a single underscore.
  EXPECT_EQ(limpar_versao("versão"), "vers_o");
  EXPECT_EQ(limpar_versao("a-b.C_9"), "a-b.C_9");
}

// Feeds pieces of 32768 bytes. The first leaves too little to report, the second reaches 65536 and
// is reported, and so on every second piece. The final 200000 is only 3392 past the previous
// report and is due because it is the total.
TEST(RelatarDownload, CadaSessentaEQuatroKiBENoFim) {
  std::vector<std::uint64_t> relatos;
  std::uint64_t recebidos = 0, ultimo = 0;
  const std::uint64_t total = 200'000;
  while (recebidos < total) {
    recebidos = std::min<std::uint64_t>(recebidos + 32'768, total);
    // The assignment inside the call moves ultimo only when a report is made, so the next distance
    // is measured from the last report and not from the last piece.
    if (relatar_download(recebidos, ultimo, total)) relatos.push_back(ultimo = recebidos);
  }
  EXPECT_EQ(relatos, (std::vector<std::uint64_t>{65'536, 131'072, 196'608, 200'000}));
}

class PacoteBaixado : public ::testing::Test {
 protected:
  // The process id keeps test runs at the same time out of each other's folder; SetUp also clears
  // what an aborted run left.
  fs::path pasta = fs::temp_directory_path() / ("qz-baixado-" + std::to_string(::getpid()));
  void SetUp() override { fs::remove_all(pasta); }
  void TearDown() override { fs::remove_all(pasta); }
  // Recomputes the zip's digest on its own copy of the entry, so the whole-file check passes and a
  // failure must come from the contents.
  Resultado<korva::PacoteDeFirmware> conferir(const std::string& zip, ItemIndice item) {
    teste::escrever(pasta / "p.zip", zip);
    item.sha256_zip = sha(zip);
    return conferir_pacote_baixado(pasta / "p.zip", item);
  }
};

TEST_F(PacoteBaixado, ConfereCadaImagemComOIndice) {
  // Covers what a valid package may carry: a macOS metadata member named like an image, an image
  // inside a folder with a lower-case extension, and an unrelated text file. Just the two real
  // images may come out as parts.
  const auto bom = zip_de({{"__MACOSX/._QZ16E.SP1", "x"}, {"firmware/QZ16E.sp1", SP1}, {"QZ16E.SP6", SP6}, {"leia.txt", "oi"}});
  auto item = item_de(bom);
  auto ok = conferir(bom, item);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->pecas.size(), 2u);

  struct Caso {
    const char* nome;
    std::string zip;
    std::string erro;  // ending in ": " only checks the start
  } casos[] = {
      {"extra image", zip_de({{"QZ16E.SP1", SP1}, {"QZ16E.SP6", SP6}, {"x/QZ16E.SP5", SP1}}), "QZ16E.SP5 não está no índice"},
      {"listed image absent", zip_de({{"QZ16E.SP1", SP1}}), "falta QZ16E.SP6 no pacote"},
      {"image differs", zip_de({{"QZ16E.SP1", SP6}, {"QZ16E.SP6", SP6}}), "QZ16E.SP1 não confere com o índice"},
      {"not a zip", "nada disto", "o pacote não é um .zip válido"},
  };
  // Every case is checked against the same entry, the one listing QZ16E.SP1 and QZ16E.SP6. The
  // error names the bare file: "x/QZ16E.SP5" is reported as "QZ16E.SP5".
  for (const auto& c : casos) {
    auto r = conferir(c.zip, item);
    ASSERT_FALSE(r) << c.nome;
    EXPECT_EQ(r.error(), c.erro) << c.nome;
  }
  // An encrypted member fails with the reader's own text, whatever it is.
  auto cifrado = conferir(zip_de({{"QZ16E.SP1", SP1}, {"QZ16E.SP6", SP6}, {"leia.txt", "x", true}}), item);
  ASSERT_FALSE(cifrado);
  EXPECT_FALSE(cifrado.error().empty());
  // The entry names another model than the files.
  auto outro = item;
  // Only the entry's sku changes, so the zip and its digests still agree and the model is the one
  // thing left to refuse.
  outro.sku = "qz16s";
  EXPECT_EQ(conferir(bom, outro).error(), "o pacote é de outro modelo");
  // The whole file's digest first.
  teste::escrever(pasta / "p.zip", bom);
  // Calls the check directly, because the helper would overwrite this wrong digest with the right
  // one.
  item.sha256_zip = sha("outra coisa");
  EXPECT_EQ(conferir_pacote_baixado(pasta / "p.zip", item).error(), "o pacote baixado não confere (corrompido ou trocado)");
  EXPECT_TRUE(conferir_pacote_baixado(pasta / "nada.zip", item).error().starts_with("não leu o pacote: "));
}

// ---- the download against a local HTTPS server ----

class Download : public ::testing::Test {
 protected:
  // The server is started once for the suite. nginx appends the request path to the root, so
  // "/f/p.zip" is read from site/f/p.zip, and the three locations differ only in how they send the
  // file.
  static void SetUpTestSuite() {
    pasta_ = fs::temp_directory_path() / ("qz-firmware-download-" + std::to_string(::getpid()));
    fs::remove_all(pasta_);
    // /g/ is sent compressed in chunks: no declared length.
    std::string locais = "location /f/ { root " + (pasta_ / "site").string() + "; }\n"
                         "location /g/ { root " + (pasta_ / "site").string() +
                         "; gzip on; gzip_types *; gzip_min_length 0; }\n"
                         // /lento/ trickles: a download from it stays in progress for seconds.
                         "location /lento/ { root " + (pasta_ / "site").string() + "; limit_rate 512; }\n";
    servidor_ = new teste::ServidorHttpsDeTeste(pasta_ / "nginx", {"qz.test", "www.qz.test"}, locais);
  }
  static void TearDownTestSuite() {
    delete servidor_;
    fs::remove_all(pasta_);
  }
  // Points the application's configuration folder into the test's own tree and empties it, so no
  // package or index carries over between tests.
  void SetUp() override {
    ASSERT_TRUE(servidor_->pronto());
    fs::remove_all(pasta_ / "casa");
    ::setenv("XDG_CONFIG_HOME", (pasta_ / "casa").c_str(), 1);
    rede::Configuracao c;
    c.servidor = "qz.test";
    c.ca_extra = servidor_->ca();
    // Addresses keep their usual form without a port, while connections to 443 go to the local
    // server's port.
    c.conectar_em = {":443:127.0.0.1:" + std::to_string(servidor_->porta())};
    rede::definir_configuracao(c);
  }
  // Where the program is expected to keep its firmware once XDG_CONFIG_HOME is set as above; the
  // tests look at the files there directly.
  fs::path firmware() { return pasta_ / "casa" / "com.dunmere.velmo16controller" / "firmware"; }
  void publicar(const std::string& nome, const std::string& bytes) { teste::escrever(pasta_ / "site" / "f" / nome, bytes); }
  void indice_com(std::vector<ItemIndice> itens) { definir_indice_atual(Indice{"hoje", std::move(itens)}); }
  // Keeps only the download's events, in the order the test window recorded them.
  std::vector<Json> eventos() {
    std::vector<Json> r;
    for (const auto& s : casca_.saidas())
      if (s.nome == EVENTO_DO_DOWNLOAD) r.push_back(s.valor);
    return r;
  }
  contrato::App app() { return contrato::App{&casca_}; }

  static inline fs::path pasta_;
  static inline teste::ServidorHttpsDeTeste* servidor_ = nullptr;
  teste::JanelaDeTeste casca_;
};

TEST_F(Download, BaixaConfereGuardaEApagaOsAntigos) {
  const std::string zip = zip_de({{"QZ16E.SP1", SP1}, {"QZ16E.SP6", SP6}});
  publicar("p.zip", zip);
  indice_com({item_de(zip)});
  // The first two share the model and channel of the new package and must go, the partial file
  // included. Another model, another channel and the index files must stay.
  for (const char* velho : {"qz16e-oficial-1.zip", "qz16e-oficial-0.zip.part", "qz16s-oficial-1.zip", "qz16e-rd-1.zip",
                            "indice.json", "indice.json.sig"})
    teste::escrever(firmware() / velho, "velho");

  // Before the download the size already comes from the index entry, although no file exists.
  EXPECT_EQ(firmware_baixado(app(), "qz16e", "oficial", "2").value(), (Json{{"baixado", false}, {"bytes_zip", zip.size()}}));
  auto r = firmware_baixar(app(), "qz16e", "oficial", "2");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(teste::ler(firmware() / "qz16e-oficial-2.zip"), zip);
  std::set<std::string> ficaram;
  for (const auto& e : fs::directory_iterator(firmware())) ficaram.insert(e.path().filename().string());
  EXPECT_EQ(ficaram, (std::set<std::string>{"qz16e-oficial-2.zip", "qz16s-oficial-1.zip", "qz16e-rd-1.zip", "indice.json",
                                            "indice.json.sig"}));
  auto ev = eventos();
  ASSERT_FALSE(ev.empty());
  // The last event has to carry the full size on both sides, so the page ends at 100 percent.
  EXPECT_EQ(ev.back(), (Json{{"recebidos", zip.size()}, {"total", zip.size()}}));
  EXPECT_EQ(firmware_baixado(app(), "QZ16E", "oficial", "2").value()["baixado"], true);

  // The answer follows the file on disk: once the package is removed it is no longer reported as
  // downloaded.
  fs::remove(firmware() / "qz16e-oficial-2.zip");
  EXPECT_EQ(firmware_baixado(app(), "qz16e", "oficial", "2").value()["baixado"], false);
}

TEST_F(Download, DigestErradoApagaOParcialENaoTocaNoFinal) {
  const std::string zip = zip_de({{"QZ16E.SP1", SP1}, {"QZ16E.SP6", SP6}});
  publicar("p.zip", zip);
  auto item = item_de(zip);
  item.sha256_zip = sha("outro");
  indice_com({item});
  // A file already under the final name shows that a failed download leaves it untouched, and the
  // partial one must be gone.
  teste::escrever(firmware() / "qz16e-oficial-2.zip", "o que ja estava");
  auto r = firmware_baixar(app(), "qz16e", "oficial", "2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "o pacote baixado não confere (corrompido ou trocado)");
  EXPECT_FALSE(fs::exists(firmware() / "qz16e-oficial-2.zip.part"));
  EXPECT_EQ(teste::ler(firmware() / "qz16e-oficial-2.zip"), "o que ja estava");
}

TEST_F(Download, LimiteDeTamanhoStatusEIndice) {
  // Exactly the limit passes the size check (and then fails the digest); one byte more is
  // refused before the body.
  for (auto [tamanho, erro] : {std::pair<std::uint64_t, const char*>{PACOTE_MAXIMO, "o pacote baixado não confere (corrompido ou trocado)"},
                               {PACOTE_MAXIMO + 1, "pacote grande demais"}}) {
    const auto site = pasta_ / "site" / "f" / "grande.zip";
    fs::create_directories(site.parent_path());
    { std::ofstream(site, std::ios::binary | std::ios::trunc); }
    // Growing an empty file gives the 40 MiB body without writing it out. The entry says 1 byte,
    // the size of "x", so the refusal cannot come from the index's size.
    fs::resize_file(site, tamanho);
    indice_com({item_de("x", "3", "https://qz.test/f/grande.zip")});
    auto r = firmware_baixar(app(), "qz16e", "oficial", "3");
    ASSERT_FALSE(r) << tamanho;
    EXPECT_EQ(r.error(), erro) << tamanho;
    EXPECT_FALSE(fs::exists(firmware() / "qz16e-oficial-3.zip.part"));
  }
  // No declared length: the body is cut at the first piece past the limit.
  const auto sem_tamanho = pasta_ / "site" / "g" / "grande.zip";
  fs::create_directories(sem_tamanho.parent_path());
  { std::ofstream(sem_tamanho, std::ios::binary | std::ios::trunc); }
  fs::resize_file(sem_tamanho, PACOTE_MAXIMO + 1);
  auto sem = item_de("x", "5", "https://qz.test/g/grande.zip");
  // With no length from the server and none in the entry, only counting the received bytes can
  // reveal the excess.
  sem.bytes_zip = 0;
  indice_com({sem});
  auto cortado = firmware_baixar(app(), "qz16e", "oficial", "5");
  ASSERT_FALSE(cortado);
  EXPECT_EQ(cortado.error(), "pacote grande demais");

  indice_com({item_de("x", "4", "https://qz.test/f/nao-ha.zip")});
  auto r = firmware_baixar(app(), "qz16e", "oficial", "4");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("404"), std::string::npos) << r.error();
  EXPECT_EQ(firmware_baixar(app(), "qz16e", "oficial", "9").error(), "esta versão não está no índice");
}

// Downloads hold their package in memory: beyond MAXIMO_DE_DOWNLOADS at once, one more is
// refused before it touches the network, and once one ends the next goes through.
TEST_F(Download, DownloadsSimultaneosLimitados) {
  const std::string zip = zip_de({{"QZ16E.SP1", SP1}, {"QZ16E.SP6", SP6}});
  publicar("p.zip", zip);
  std::vector<ItemIndice> itens{item_de(zip)};
  // The slow ones: distinct versions, so that none touches another's files; they end on the
  // digest check, which is all this test needs of them.
  teste::escrever(pasta_ / "site" / "lento" / "p.zip", std::string(3000, 'x'));
  // With a limit of 3 these are versions "10", "11" and "12". The served file is 3000 bytes at 512
  // bytes per second, near six seconds each, which leaves time to observe the limit.
  for (std::size_t i = 0; i < MAXIMO_DE_DOWNLOADS; ++i)
    itens.push_back(item_de("y", "1" + std::to_string(i), "https://qz.test/lento/p.zip"));
  indice_com(itens);

  std::vector<std::future<Resultado<void>>> lentos;
  // Each future runs on its own thread. If an assertion leaves the test early, the destructors of
  // these futures wait for the downloads, so the captured fixture is still alive while they run.
  for (std::size_t i = 0; i < MAXIMO_DE_DOWNLOADS; ++i)
    lentos.push_back(std::async(std::launch::async, [this, i] {
      // (A probe below may hold a place for an instant as this one starts: it tries again.)
      for (;;) {
        auto r = firmware_baixar(app(), "qz16e", "oficial", "1" + std::to_string(i));
        if (r || r.error() != TEXTO_DOWNLOADS_DEMAIS) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }));
  // A call that needs no network (a version the index lacks) answers with the index's error
  // until every slow download holds its place; from then on it is refused first, at once.
  const std::string fora_do_indice = "esta versão não está no índice";
  for (;;) {
    // A wait of zero only polls. A slow download that has already ended would free its place, and
    // the loop could then run forever without seeing the refusal.
    const bool algum_acabou = std::any_of(lentos.begin(), lentos.end(), [](auto& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    ASSERT_FALSE(algum_acabou) << "the slow downloads ended before the bound was seen";
    const auto erro = firmware_baixar(app(), "qz16e", "oficial", "9").error();
    if (erro == TEXTO_DOWNLOADS_DEMAIS) break;
    ASSERT_EQ(erro, fora_do_indice);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // This version is in the index and its file is published, so the limit is the only reason left
  // to refuse it.
  EXPECT_EQ(firmware_baixar(app(), "qz16e", "oficial", "2").error(), TEXTO_DOWNLOADS_DEMAIS);
  for (auto& f : lentos) {
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "o pacote baixado não confere (corrompido ou trocado)");
  }
  // Every place is free again.
  EXPECT_EQ(firmware_baixar(app(), "qz16e", "oficial", "9").error(), fora_do_indice);
  // Runs one more download than the limit, one after another: if a successful download kept its
  // place, the last one would be refused.
  for (std::size_t i = 0; i <= MAXIMO_DE_DOWNLOADS; ++i) {
    auto r = firmware_baixar(app(), "qz16e", "oficial", "2");
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_EQ(teste::ler(firmware() / "qz16e-oficial-2.zip"), zip);
}

}  // namespace
