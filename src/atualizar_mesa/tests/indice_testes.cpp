/*
 * Checks how a firmware index becomes usable: conferir_indice verifies the signature over the raw
 * bytes before it parses them and applies the entry rules, and firmware_indice adds fetching,
 * saving and falling back to the saved copy. The first tests feed it hand-built JSON signed with a
 * test key; the later ones run the command against a local HTTPS server. An accepted index is kept
 * on disk with its signature and in memory for achar_no_indice. The fixture shares one server but
 * clears the published and saved files before each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "apoio_de_firmware.hpp"
#include "atualizar_mesa/indice.hpp"
#include "rede/pedido_http.hpp"
#include "tests/servidor_de_teste.hpp"

using namespace qz;
using namespace qz::atualizar_mesa;
using qz::teste::ChaveDeTeste;

namespace {

constexpr const char* DOMINIO = "qz.test";
const std::string H64(64, 'a');

// Builds a valid entry that the cases below damage by position: the sku value starts at offset 8
// with 5 characters, and the first H64 found is the zip's digest. Extra fields in campos go last,
// so they must begin with a comma.
std::string item(const std::string& campos) {
  return "{\"sku\":\"qz16e\",\"canal\":\"oficial\",\"versao\":\"2.1\",\"url\":\"https://www.qz.test/f/qz16e.zip\","
         "\"sha256_zip\":\"" + H64 + "\",\"pecas\":[{\"sp\":1,\"arquivo\":\"QZ16E.SP1\",\"sha256\":\"" + H64 + "\"}]" +
         campos + "}";
}
std::string indice(const std::string& itens) { return "{\"gerado\":\"hoje\",\"pacotes\":[" + itens + "]}"; }

ChaveDoIndice chave(const ChaveDeTeste& k) { return *ler_chave_do_indice(k.publica()); }

TEST(ConferirIndice, AssinaturaAntesDoJson) {
  const ChaveDeTeste k, outra(9);
  const std::string bom = indice(item(""));
  const std::string sig = k.assinar(bom);
  // An empty erro means the case must pass. A 64-byte signature takes 88 base64 characters, so
  // cutting at 86 removes just the two padding signs. One space added to the JSON changes the
  // signed bytes, and the malformed text reports the signature rather than the syntax, because
  // parsing comes after verification.
  struct Caso {
    const char* nome;
    std::string bytes, assinatura, erro;
  } casos[] = {
      {"trailing line break and spaces", bom, "  " + sig + "\r\n", ""},
      {"no padding", bom, sig.substr(0, 86), "assinatura do índice ilegível"},
      {"space inside", bom, sig.substr(0, 10) + " " + sig.substr(10), "assinatura do índice ilegível"},
      {"63 bytes", bom, cripto::para_base64(std::vector<std::uint8_t>(63, 1), cripto::Base64::padrao),
       "assinatura do índice com tamanho errado"},
      {"65 bytes", bom, cripto::para_base64(std::vector<std::uint8_t>(65, 1), cripto::Base64::padrao),
       "assinatura do índice com tamanho errado"},
      {"re-indented", indice(" " + item("")), sig, "assinatura do índice não confere"},
      {"another key", bom, outra.assinar(bom), "assinatura do índice não confere"},
      {"malformed and unsigned", "{nao", sig, "assinatura do índice não confere"},
  };
  for (const auto& c : casos) {
    auto r = conferir_indice(chave(k), c.bytes, c.assinatura, DOMINIO);
    if (c.erro.empty()) {
      EXPECT_TRUE(r) << c.nome << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.nome;
      EXPECT_EQ(r.error(), c.erro) << c.nome;
    }
  }
}

TEST(ConferirIndice, RegrasDasEntradas) {
  const ChaveDeTeste k;
  // Of these addresses only https with the bare domain or its www form passes; a port, capitals or
  // a longer host name are refused. The sku ignores case, the channel does not. sp 256 is one more
  // than 8 bits can hold. A repeated key makes the whole index unreadable, while an unknown one is
  // tolerated.
  struct Caso {
    const char* nome;
    std::string bytes, erro;  // erro ending in ": " only checks the start
  } casos[] = {
      {"upper-case sku", indice(item("").replace(8, 5, "QZ16E")), ""},
      {"empty list", indice(""), ""},
      {"unknown key kept out", indice(item(",\"extra\":1")), ""},
      {"bare domain", indice(item("").replace(item("").find("https://www.qz.test/f/qz16e.zip"), 31, "https://qz.test")), ""},
      {"unknown model", indice(item("").replace(8, 5, "qz99x")), "modelo desconhecido no índice: qz99x"},
      {"Oficial", indice(item("").replace(item("").find("oficial"), 7, "Oficial")), "canal desconhecido no índice: Oficial"},
      {"port", indice(item("").replace(item("").find("qz.test/"), 7, "qz.test:443")), "endereço de download fora do servidor do QZ Control"},
      {"upper-case host", indice(item("").replace(item("").find("qz.test/"), 7, "QZ.test")), "endereço de download fora do servidor do QZ Control"},
      {"http", indice(item("").replace(0 + item("").find("https"), 5, "http")), "endereço de download fora do servidor do QZ Control"},
      {"other host", indice(item("").replace(item("").find("www.qz.test"), 11, "qz.test.evil")), "endereço de download fora do servidor do QZ Control"},
      {"no pieces", indice(item("").replace(item("").find("[{"), item("").find("}]") + 2 - item("").find("[{"), "[]")),
       "índice sem as somas de conferência"},
      {"short zip digest", indice(item("").replace(item("").find(H64), 64, "ab")), "índice sem as somas de conferência"},
      {"notas null", indice(item(",\"notas\":null")), "índice ilegível: "},
      {"sp 256", indice(item("").replace(item("").find("\"sp\":1"), 6, "\"sp\":256")), "índice ilegível: "},
      {"duplicate key", indice(item(",\"canal\":\"rd\"")), "índice ilegível: "},
      {"trailing text", indice(item("")) + "x", "índice ilegível: "},
      {"first failing entry decides",
       indice(item("").replace(item("").find("oficial"), 7, "beta") + "," + item("").replace(8, 5, "qz99x")),
       "canal desconhecido no índice: beta"},
  };
  for (const auto& c : casos) {
    // Each case is signed over its own damaged bytes, so the signature passes and the error comes
    // from parsing or from the entry rules.
    auto r = conferir_indice(chave(k), c.bytes, k.assinar(c.bytes), DOMINIO);
    if (c.erro.empty()) {
      EXPECT_TRUE(r) << c.nome << ": " << r.error() << "\n" << c.bytes;
    } else if (c.erro.ends_with(": ")) {
      ASSERT_FALSE(r) << c.nome;
      EXPECT_TRUE(r.error().starts_with(c.erro) && r.error().size() > c.erro.size()) << c.nome << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.nome;
      EXPECT_EQ(r.error(), c.erro) << c.nome;
    }
  }
}

TEST(ConferirIndice, EscritoComTodasAsChavesNaOrdem) {
  const ChaveDeTeste k;
  // The entry leaves out bytes_zip, bytes and notas and adds an unknown object. The written form
  // fills the gaps with 0, 0 and an empty text, and drops "extra".
  const auto b = indice(item(",\"extra\":{\"a\":1}"));
  auto r = conferir_indice(chave(k), b, k.assinar(b), DOMINIO);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::escrever(para_json(*r)),
            "{\"gerado\":\"hoje\",\"pacotes\":[{\"sku\":\"qz16e\",\"canal\":\"oficial\",\"versao\":\"2.1\",\"url\":"
            "\"https://www.qz.test/f/qz16e.zip\",\"sha256_zip\":\"" + H64 + "\",\"bytes_zip\":0,\"pecas\":[{\"sp\":1,"
            "\"arquivo\":\"QZ16E.SP1\",\"sha256\":\"" + H64 + "\",\"bytes\":0}],\"notas\":\"\"}]}");
}

// A key in the environment takes the place of the built-in one, and an unusable value there is an
// error, not a return to the built-in key.
TEST(ChaveDoIndice, ConfiguradaOuEmbutida) {
  ::unsetenv("QZ_CHAVE_DO_INDICE");
  EXPECT_TRUE(chave_do_indice());  // the built-in key is a usable point
  const ChaveDeTeste k;
  ::setenv("QZ_CHAVE_DO_INDICE", k.publica().c_str(), 1);
  EXPECT_EQ(chave_do_indice(), chave(k));
  ::setenv("QZ_CHAVE_DO_INDICE", "AAAA", 1);
  // Valid base64, but it gives 3 bytes where a key needs 32.
  EXPECT_FALSE(chave_do_indice());
  // 32 bytes that are no curve point.
  ::setenv("QZ_CHAVE_DO_INDICE", cripto::para_base64(std::vector<std::uint8_t>(32, 0xFF), cripto::Base64::padrao).c_str(), 1);
  EXPECT_FALSE(chave_do_indice());
  ::unsetenv("QZ_CHAVE_DO_INDICE");
}

// ---- the command against a local HTTPS server ----

class IndiceNoServidor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pasta_ = fs::temp_directory_path() / ("qz-firmware-indice-" + std::to_string(::getpid()));
    fs::remove_all(pasta_);
    // nginx appends the request path to root, so /firmware/indice.json is read from
    // site/firmware/indice.json, where publicar writes it.
    std::string locais = "location /firmware/ { root " + (pasta_ / "site").string() + "; }\n";
    servidor_ = new teste::ServidorHttpsDeTeste(pasta_ / "nginx", {"qz.test", "www.qz.test"}, locais);
  }
  static void TearDownTestSuite() {
    // The server goes first, since its own folder lies inside the one removed next.
    delete servidor_;
    fs::remove_all(pasta_);
  }
  void SetUp() override {
    ASSERT_TRUE(servidor_->pronto());
    fs::remove_all(pasta_ / "site");
    fs::remove_all(pasta_ / "casa");
    ::setenv("XDG_CONFIG_HOME", (pasta_ / "casa").c_str(), 1);
    ::setenv("QZ_CHAVE_DO_INDICE", chave_.publica().c_str(), 1);
    // Repeated for each test because some of them point the configuration at a port where no
    // server answers.
    ligar(servidor_->porta());
  }
  void TearDown() override { ::unsetenv("QZ_CHAVE_DO_INDICE"); }
  static void ligar(std::uint16_t porta) {
    rede::Configuracao c;
    c.servidor = DOMINIO;
    c.ca_extra = servidor_->ca();
    // Sends connections meant for port 443 to the local server, so addresses and the certificate
    // check keep using the real host name.
    c.conectar_em = {":443:127.0.0.1:" + std::to_string(porta)};
    c.tempo_de_conexao = std::chrono::milliseconds(3000);
    rede::definir_configuracao(c);
  }
  void publicar(const std::string& bytes, const std::optional<std::string>& assinatura) {
    teste::escrever(pasta_ / "site" / "firmware" / "indice.json", bytes);
    // The old signature is removed first, so publishing without one gives a 404 instead of serving
    // the previous file.
    fs::remove(pasta_ / "site" / "firmware" / "indice.json.sig");
    if (assinatura) teste::escrever(pasta_ / "site" / "firmware" / "indice.json.sig", *assinatura);
  }
  fs::path salvo(const char* nome) { return pasta_ / "casa" / "com.dunmere.velmo16controller" / "firmware" / nome; }

  static inline fs::path pasta_;
  static inline teste::ServidorHttpsDeTeste* servidor_ = nullptr;
  ChaveDeTeste chave_;
};

TEST_F(IndiceNoServidor, OkDepoisSalvoDepoisSemIndice) {
  const std::string bytes = indice(item(""));
  publicar(bytes, chave_.assinar(bytes) + "\n");
  auto r = firmware_indice({});
  EXPECT_EQ(r["origem"], "ok") << r;
  EXPECT_TRUE(r["erro"].is_null());
  EXPECT_EQ(r["indice"]["pacotes"][0]["sku"], "qz16e");
  EXPECT_EQ(teste::ler(salvo("indice.json")), bytes);
  EXPECT_EQ(teste::ler(salvo("indice.json.sig")), chave_.assinar(bytes) + "\n");  // kept as received
  EXPECT_TRUE(achar_no_indice("QZ16E", "oficial", "2.1"));
  EXPECT_EQ(achar_no_indice("qz16e", "rd", "2.1").error(), "esta versão não está no índice");

  // The server is gone: the saved pair answers, with the network failure.
  ligar(teste::porta_livre());
  r = firmware_indice({});
  EXPECT_EQ(r["origem"], "salvo") << r;
  EXPECT_TRUE(r["erro"].is_string() && !r["erro"].get<std::string>().empty());
  EXPECT_EQ(r["indice"]["pacotes"][0]["versao"], "2.1");

  // One byte of the saved index changed: nothing usable, and the current index stays.
  auto b = bytes;
  // 2.1 becomes 3.1, which is still well-formed and within the entry rules, so it is the signature
  // that refuses it.
  b[b.find("2.1")] = '3';
  teste::escrever(salvo("indice.json"), b);
  r = firmware_indice({});
  EXPECT_EQ(r["origem"], "sem_indice") << r;
  EXPECT_TRUE(r["indice"].is_null());
  // The index in memory comes from the first call and outlives the failure, so the lookup works
  // although the answer carries null.
  EXPECT_TRUE(achar_no_indice("qz16e", "oficial", "2.1"));
  // Position 1 is right after the opening brace, which pins the key order: origem, indice, erro.
  EXPECT_EQ(json::escrever(r).find("\"origem\":\"sem_indice\",\"indice\":null,\"erro\":"), 1u);
}

TEST_F(IndiceNoServidor, AssinaturaAusenteOuDeOutraChaveNaoSubstituiOSalvo) {
  const std::string v1 = indice(item(""));
  publicar(v1, chave_.assinar(v1));
  ASSERT_EQ(firmware_indice({})["origem"], "ok");

  const std::string v2 = indice(item(",\"notas\":\"nova\""));
  publicar(v2, std::nullopt);  // 404 for the signature
  auto r = firmware_indice({});
  EXPECT_EQ(r["origem"], "salvo") << r;
  EXPECT_NE(r["erro"].get<std::string>().find("404"), std::string::npos) << r;
  // Index and signature are replaced together or not at all; saving v2 without a valid signature
  // would leave a copy that fails its own check later.
  EXPECT_EQ(teste::ler(salvo("indice.json")), v1);

  publicar(v2, ChaveDeTeste(9).assinar(v2));
  r = firmware_indice({});
  EXPECT_EQ(r["origem"], "salvo");
  EXPECT_EQ(r["erro"], "assinatura do índice não confere");
  // v1 has no notas and v2 has "nova", so the empty text shows that the answer came from the saved
  // v1.
  EXPECT_EQ(r["indice"]["pacotes"][0]["notas"], "");
}

TEST_F(IndiceNoServidor, SemChaveNaoTentaNada) {
  const std::string bytes = indice(item(""));
  publicar(bytes, chave_.assinar(bytes));
  ::setenv("QZ_CHAVE_DO_INDICE", "nao e chave", 1);
  // The suite shares one request log, so earlier entries are cleared before checking that this
  // call adds none.
  servidor_->limpar_registro();
  // An unusable key stops the command before network and disk, even with a good index published,
  // and erro stays null because the origin already tells the reason.
  EXPECT_EQ(json::escrever(firmware_indice({})), "{\"origem\":\"sem_chave\",\"indice\":null,\"erro\":null}");
  EXPECT_TRUE(servidor_->registro().empty());
  EXPECT_FALSE(fs::exists(salvo("indice.json")));
}

// With neither network nor saved copy the origin is sem_indice and erro holds a text, unlike
// sem_chave, where it is null.
TEST_F(IndiceNoServidor, PrimeiraVezSemRede) {
  ligar(teste::porta_livre());
  auto r = firmware_indice({});
  EXPECT_EQ(r["origem"], "sem_indice") << r;
  EXPECT_TRUE(r["erro"].is_string());
}

}  // namespace
