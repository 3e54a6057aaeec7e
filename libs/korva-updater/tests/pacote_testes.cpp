/*
 * Checks how a firmware package is read from a zip in memory, a zip on disk, a folder or a single
 * image. The helpers build valid images, digests and manifests, and each test packs them,
 * sometimes damaged, and compares either the exact error text or the parts, model and version that
 * come out. A table covers the rules on content, while the later tests cover damaged archives,
 * size limits and the file system. The error texts are compared literally, so rewording a message
 * means changing the expectation here too.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "apoio_de_pacotes.hpp"
#include "qz-comum/cripto.hpp"
#include "korva-updater/pacote.hpp"

using namespace qz::korva;
using namespace qz::korva::teste;
namespace fs = std::filesystem;

namespace {

// Each image gets its own size and its own fill, so a digest or content taken from the wrong part
// shows up as a mismatch. They are built once and shared by the tests, which must not change them.
const std::string SP1 = sp_imagem(imagem_de(600, 1), 1);
const std::string SP5 = sp_imagem(imagem_de(256, 5), 5);
const std::string SP6 = sp_imagem(imagem_de(300, 6), 6);
std::string h(const std::string& s) { return sha256_hex(qz::cripto::vista(s)); }

// `extra` is raw JSON placed before the artefact list, and the comma is added just when it is not
// empty. With "fw_ver":"1" and one pair A, d the result is
// {"fw_ver":"1","artefatos":{"A":{"sha256":"d"}}}. Nothing is escaped, so names and digests must
// not contain quotes. Doubled braces in the format string print as single ones.
std::string manifesto(const std::string& extra, std::vector<std::pair<std::string, std::string>> artefatos) {
  std::string a;
  for (const auto& [n, d] : artefatos) a += fmt::format("{}\"{}\":{{\"sha256\":\"{}\"}}", a.empty() ? "" : ",", n, d);
  return "{" + extra + (extra.empty() ? "" : ",") + "\"artefatos\":{" + a + "}}";
}

// One row of the table. The two defaults let a row that expects an error stop after `erro`.
struct Caso {
  const char* nome;
  std::vector<Membro> membros;
  std::string erro;  // empty: read; then `sps` and `versao`
  std::vector<int> sps = {};
  // Left empty, the version is not compared, so a row can concern itself with the parts alone.
  std::string versao = {};
};

std::string tudo_maiusculo(std::string s) {
  // std::toupper is undefined for negative values, hence the cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each row is a complete archive. Together they fix which file supplies the version, which members
// are ignored, and which message wins when metadata, names and contents disagree.
TEST(LerPacote, TabelaDeArquivos) {
  // The three lines use different shapes on purpose: two spaces, a star with a folder and a CRLF
  // ending, and a tab. The reader has to take each of them and compare by file name without the
  // folder.
  const std::string somas = h(SP1) + "  QZ32.SP1\n" + h(SP5) + " *pasta/QZ32.SP5\r\n" + h(SP6) + "\tQZ32.SP6\n";
  // Two rows set a boundary for the digest list: an entry for outro.bin, which is not in the
  // archive, is accepted, while an entry for a missing QZ32.SP5 is an error. In the last row the
  // version marks differ just in case and count as equal, and the spelling comes from the SP6
  // name.
  const Caso casos[] = {
      {"all three, manifest and list agree, any archive order",
       {{"QZ32.SP6", SP6}, {"fw/QZ32.SP1", SP1}, {"QZ32.SP5", SP5},
        {"MANIFEST.json", manifesto("\"fw_ver\":\"3.0\",\"sku\":\"qz32\"", {{"QZ32.SP1", h(SP1)}, {"QZ32.SP5", h(SP5)}, {"QZ32.SP6", h(SP6)}})},
        {"sha256sums.txt", somas}},
       "", {1, 5, 6}, "3.0"},
      {"no metadata: version from the SP6 name", {{"QZ32_2.1.SP6", SP6}, {"QZ32_2.1.SP1", SP1}}, "", {1, 6}, "QZ32_2.1"},
      {"no SP6: version from the first part", {{"qz12-b.SP1", SP1}}, "", {1}, "qz12-b"},
      {"skipped members",
       {{"__MACOSX/QZ32.SP5", SP5}, {"x/._QZ32.SP1", "lixo"}, {"leia.txt", "oi"}, {"pasta/", ""}, {"QZ32.SP1", SP1}},
       "", {1}, "QZ32"},
      {"upper-case list with stars", {{"QZ32.SP1", SP1}, {"sha256sums.txt", tudo_maiusculo(h(SP1)) + " *QZ32.SP1\n" + h("x") + " outro.bin\n"}}, "", {1}},
      {"manifest without sku", {{"qz12.SP1", SP1}, {"MANIFEST.json", manifesto("", {{"QZ12.sp1", h(SP1)}})}}, "", {1}, "qz12"},
      {"unreadable manifest", {{"QZ32.SP1", SP1}, {"MANIFEST.json", "{nao"}}, "MANIFEST.json ilegível"},
      {"manifest without artefatos", {{"QZ32.SP6", SP6}, {"QZ32.SP1", SP1}, {"MANIFEST.json", "{\"fw_ver\":\"1\"}"}},
       "QZ32.SP6 não consta no MANIFEST: o pacote foi alterado"},
      {"manifest of another model", {{"QZ32.SP1", SP1}, {"MANIFEST.json", manifesto("\"sku\":\"QZ12\"", {{"QZ32.SP1", h(SP1)}})}},
       "o MANIFEST diz QZ12, mas os arquivos são da VELMO 32"},
      {"digest differs", {{"QZ32.SP1", SP1}, {"MANIFEST.json", manifesto("", {{"QZ32.SP1", h(SP6)}})}},
       "QZ32.SP1 não confere com o MANIFEST: arquivo corrompido ou de outra versão"},
      {"list names an absent image", {{"QZ32.SP1", SP1}, {"sha256sums.txt", h(SP1) + " QZ32.SP1\n" + h(SP5) + " QZ32.SP5\n"}},
       "falta QZ32.SP5 no pacote (o SHA256SUMS lista esse arquivo)"},
      {"list checked after a good manifest",
       {{"QZ32.SP1", SP1}, {"MANIFEST.json", manifesto("", {{"QZ32.SP1", h(SP1)}})}, {"sha256sums.txt", "semespaco\n"}},
       "QZ32.SP1 não consta no SHA256SUMS: o pacote foi alterado"},
      {"SP5 of a model without it", {{"qz12.SP5", SP5}}, "qz12.SP5: a VELMO 12 não tem SP5"},
      {"SP5 of the 32s", {{"dr32.SP5", SP5}}, "", {5}},
      {"two SP1", {{"a/QZ32.SP1", SP1}, {"b/QZ32.SP1", SP1}}, "o pacote tem mais de um arquivo SP1"},
      {"two models", {{"qz16e.SP1", SP1}, {"qz16s.SP6", SP6}}, "o pacote mistura modelos (VELMO 16E e VELMO 16S)"},
      {"unknown model", {{"qz16.SP1", SP1}}, "qz16.SP1: modelo não reconhecido pelo nome do arquivo"},
      {"content of another kind", {{"QZ32.SP6", SP1}}, "QZ32.SP6: o conteúdo é de SP1, não de SP6"},
      {"undecodable", {{"QZ32.SP1", "curto"}}, "QZ32.SP1: arquivo .SP com tamanho inválido"},
      {"no image", {{"MANIFEST.json", "{}"}, {"leia.txt", "x"}}, "o pacote não tem nenhum arquivo .SP1, .SP5 ou .SP6"},
      {"marked and unmarked parts", {{"QZ32-KVFIRMWARE-2.SP1", SP1}, {"QZ32.SP6", SP6}}, "o pacote mistura peças de firmwares diferentes"},
      {"marked parts of two versions", {{"qz32-kvfirmware-2.SP1", SP1}, {"QZ32-KVFIRMWARE-3.SP6", SP6}},
       "o pacote mistura versões (qz32-kvfirmware-2 e QZ32-KVFIRMWARE-3)"},
      {"marked parts of one version", {{"qz32-kvfirmware-2.SP1", SP1}, {"QZ32-KVFIRMWARE-2.SP6", SP6}}, "", {1, 6}, "QZ32-KVFIRMWARE-2"},
  };
  for (const auto& c : casos) {
    // The zip is built inside the call, so the temporary string stays alive until the reader has
    // returned.
    auto r = ler_pacote_em_memoria(qz::cripto::vista(zip_de(c.membros)));
    if (!c.erro.empty()) {
      ASSERT_FALSE(r) << c.nome;
      EXPECT_EQ(r.error(), c.erro) << c.nome;
      // A failed read has no parts to look at; going on would use a result that holds an error.
      continue;
    }
    // A fatal assertion leaves the whole test, so the rows after a failing one are not run.
    ASSERT_TRUE(r) << c.nome << ": " << r.error();
    std::vector<int> sps;
    for (const auto& p : r->pecas) sps.push_back(p.sp);
    // Compared as a sequence: the parts come out in ascending kind, whatever order the archive
    // had.
    EXPECT_EQ(sps, c.sps) << c.nome;
    if (!c.versao.empty()) {
      EXPECT_EQ(r->versao, c.versao) << c.nome;
    }
  }
}

// The archive holds SP6 before SP1, yet the result has SP1 first. The contents equal the raw
// images, so the reader has undone the wrapping added by sp_imagem, and the fw/ folder is gone
// from the name.
TEST(LerPacote, ImagensDecodificadasENomesSemPastas) {
  auto r = ler_pacote_em_memoria(qz::cripto::vista(zip_de({{"fw/QZ32.SP6", SP6}, {"fw/QZ32.SP1", SP1}})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->modelo->sku, "qz32");
  ASSERT_EQ(r->pecas.size(), 2u);
  EXPECT_EQ(r->pecas[0].nome, "QZ32.SP1");
  EXPECT_EQ(r->pecas[0].dados, imagem_de(600, 1));
  EXPECT_EQ(r->pecas[1].dados, imagem_de(300, 6));
}

TEST(LerPacote, ZipQueNaoServe) {
  // An encrypted member fails even when it is not an image.
  auto r = ler_pacote_em_memoria(qz::cripto::vista(zip_de({{"QZ32.SP1", SP1}, {"leia.txt", "x", true}})));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("zip corrompido: ")) << r.error();
  // The signature at the start is not enough: without a readable archive behind it the text is
  // refused as no zip at all, a different message from a corrupt member.
  EXPECT_EQ(ler_pacote_em_memoria(qz::cripto::vista(std::string("PK\x03\x04 nada"))).error(), "o arquivo não é um .zip válido");
  // A damaged stored image: the CRC-32 check of the archive catches it.
  auto z = zip_de({{"QZ32.SP1", SP1, false, true}});
  // Finding 40 bytes of the image inside the archive works because this member is stored
  // uncompressed. With compression the search would fail and the next assertion would stop the
  // test.
  auto pos = z.find(SP1.substr(300, 40));
  ASSERT_NE(pos, std::string::npos);
  // One flipped bit in the image data leaves the archive's structure intact.
  z[pos] ^= 1;
  auto d = ler_pacote_em_memoria(qz::cripto::vista(z));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().starts_with("zip corrompido: ")) << d.error();
}

TEST(LerPacote, MembroGrandeDemaisPeloTamanhoDeclarado) {
  // One byte over the limit. The content is no valid image either, but the size message is the one
  // reported.
  const std::string enorme(MEMBRO_MAXIMO + 1, '0');
  auto r = ler_pacote_em_memoria(qz::cripto::vista(zip_de({{"QZ32.SP1", SP1}, {"x/QZ32.SP6", enorme}})));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "QZ32.SP6 grande demais");
}

class LerPacoteDoDisco : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  fs::path pasta = fs::temp_directory_path() / ("qz-pacote-" + std::to_string(::getpid()));
  // Clears what an interrupted run with the same process id may have left. The folder is not
  // created here; the tests start by writing files into it.
  void SetUp() override { fs::remove_all(pasta); }
  void TearDown() override { fs::remove_all(pasta); }
};

// One entry point takes all three forms of package. A path that does not exist gives the opening
// error in both the zip and the single-image form.
TEST_F(LerPacoteDoDisco, ZipPastaOuUmaImagem) {
  gravar(pasta / "p.zip", zip_de({{"QZ32.SP1", SP1}}));
  EXPECT_TRUE(ler_pacote(pasta / "p.zip"));
  EXPECT_TRUE(ler_pacote(pasta / "nao-ha.zip").error().starts_with("não abriu o arquivo: "));
  gravar(pasta / "lixo.zip", "isto nao e zip");
  EXPECT_EQ(ler_pacote(pasta / "lixo.zip").error(), "o arquivo não é um .zip válido");

  // A single image: its file name without the extension is the version.
  gravar(pasta / "um" / "dr20s-1.4.sp1", SP1);
  auto um = ler_pacote(pasta / "um" / "dr20s-1.4.sp1");
  ASSERT_TRUE(um) << um.error();
  EXPECT_EQ(um->versao, "dr20s-1.4");
  EXPECT_EQ(um->pecas.size(), 1u);
  EXPECT_TRUE(ler_pacote(pasta / "um" / "QZ12.SP1").error().starts_with("não abriu o arquivo: "));

  // A folder: sub-folders are not entered, "._" files and other files are skipped.
  gravar(pasta / "f" / "QZ24S.SP6", SP6);
  gravar(pasta / "f" / "QZ24S.SP1", SP1);
  gravar(pasta / "f" / "._QZ24S.SP1", "x");
  gravar(pasta / "f" / "sub" / "QZ24S.SP1", SP1);
  gravar(pasta / "f" / "notas.txt", "x");
  auto f = ler_pacote(pasta / "f");
  ASSERT_TRUE(f) << f.error();
  // Entering "sub" would have met a second SP1, which is an error, so two parts show that it was
  // left alone.
  EXPECT_EQ(f->pecas.size(), 2u);
  EXPECT_EQ(f->modelo->nome, "VELMO 24S");
}

// Needs a `zip` command on the machine that runs the tests, since the archive comes from outside
// the helpers.
TEST_F(LerPacoteDoDisco, ZipFeitoPorOutraFerramenta) {
  // The zip tool's archive of a folder, with its folder entries and a Mac resource fork.
  gravar(pasta / "src" / "pkg" / "QZ32.SP1", SP1);
  gravar(pasta / "src" / "pkg" / "QZ32.SP6", SP6);
  gravar(pasta / "src" / "__MACOSX" / "pkg" / "._QZ32.SP1", "fork");
  gravar(pasta / "src" / "pkg" / "sha256sums.txt", h(SP1) + "  QZ32.SP1\n" + h(SP6) + "  QZ32.SP6\n");
  // Changing into the folder first makes the member names relative, such as pkg/QZ32.SP1. The
  // archive lands one level up, outside the tree being packed.
  const std::string cmd = "cd '" + (pasta / "src").string() + "' && zip -qr ../p.zip pkg __MACOSX";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = ler_pacote(pasta / "p.zip");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->pecas.size(), 2u);
  EXPECT_EQ(r->versao, "QZ32");
}

TEST(Marcador, DezBytesDeTexto) {
  EXPECT_EQ(marcador_de_firmware().size(), 10u);
  const std::uint8_t invalido[] = {0x5A ^ 0xC3};
  // Input that yields no marker gives an empty string rather than an exception.
  EXPECT_EQ(montar_marcador(invalido), "");
  // Metadata files are known by name alone: folders with either slash are cut and case is ignored,
  // but the .txt ending is required.
  EXPECT_TRUE(eh_metadado("a\\b/manifest.JSON"));
  EXPECT_TRUE(eh_metadado("SHA256SUMS.TXT"));
  EXPECT_FALSE(eh_metadado("sha256sums"));
}

}  // namespace
