/*
 * Checks the durable key store from its naming rules up to its commands. A key yields a scope
 * folder and a file name; its value is written through a temporary file and a rename, and is read
 * back either by key or by walking the whole tree. Each fixture test has its own folder, while the
 * clock and the injected file faults are shared by the process and must be put back at the end.
 * The command tests build on that fixture, point the data folder at the test's own and add two
 * locks: one inside the process, which can be poisoned, and a file lock shared with other
 * programs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "casca/armazem_duravel.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/relogio.hpp"
#include "tests/janela_de_teste.hpp"
#include "tests/apoio_de_teste.hpp"
#include "tests/chamador_de_teste.hpp"

using namespace qz;
using namespace qz::casca;
namespace fs = std::filesystem;
using json::Json;

namespace {

using teste::escrever;
using teste::ler;

// Gives each test an empty folder named after the process and the test, so parallel runs do not
// meet.
class Armazem : public ::testing::Test {
 protected:
  void SetUp() override {
    pasta_ = fs::temp_directory_path() /
             ("qz-armazem-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(pasta_);
    // Only named here, not created: the first write makes it, and the test of an absent root
    // relies on that.
    raiz_ = pasta_ / "conta";
    instalar_relogio(&relogio_);
  }
  void TearDown() override {
    // The faults go first so that they cannot reach later work, and the clock is uninstalled while
    // relogio_ still exists, since only a pointer to it was handed over.
    arquivos::injetar_falhas({});
    instalar_relogio(nullptr);
    fs::remove_all(pasta_);
  }
  fs::path pasta_, raiz_;
  RelogioVirtual relogio_{true};
};

// The scope is read right after the first colon: "u" and 1 to 20 digits, ended by the end of the
// key, ":" or "|". Anything else belongs to "_aparelho". So "x:u1:u2" gives u1, "x::u1" fails
// because a colon follows the first one, and "x:u007" keeps its zeros.
TEST(ArmazemNomes, EscopoDaChave) {
  // Twenty digits are the longest accepted; the case with one more falls back to the device's
  // scope.
  const std::string vinte(20, '7');
  struct Caso {
    std::string chave, escopo;
  } casos[] = {
      {"perfil:u42:tema", "u42"}, {"perfil:u42|x", "u42"}, {":u7", "u7"},     {"tema", "_aparelho"},
      {"a:b:c", "_aparelho"},     {"x:U42", "_aparelho"},  {"x:u", "_aparelho"}, {"x:u" + vinte, "u" + vinte},
      {"x:u" + vinte + "1", "_aparelho"}, {"x:u007", "u007"}, {"x::u1", "_aparelho"}, {"x:u1a", "_aparelho"},
      {"x:u1:u2", "u1"},          {"x|u1", "_aparelho"},
  };
  for (const auto& c : casos) EXPECT_EQ(escopo_da_chave(c.chave), c.escopo) << c.chave;
}

// Lowercase letters, digits, "-" and "_" stand as they are, and every other byte becomes "~" and
// two lowercase hex digits. The limit of 196 applies to the escaped name without its suffix: 65
// colons take 195 characters and fit, 66 take 198 and turn into a hash. Escaping capitals gives
// "Tema" and "tema" names that differ even where case is ignored.
TEST(ArmazemNomes, NomeDeArquivoEOLimiteDe196) {
  // The "h" after "~" is not a hex digit, so a hashed name cannot be mistaken for an escaped one.
  // The key cannot be recovered from it, which is why a ".kv" file stores the key beside the
  // value.
  auto hash = [](std::string_view k) { return "~h" + para_hex(cripto::sha256(cripto::vista(k))) + ".kv"; };
  struct Caso {
    std::string chave, nome;
  } casos[] = {
      {"tema", "tema.val"},
      {"Tema", "~54ema.val"},
      {"a.b", "a~2eb.val"},
      {"é", "~c3~a9.val"},
      {"perfil:u42:tema", "perfil~3au42~3atema.val"},
      {"a-b_c 1", "a-b_c~201.val"},
      {std::string("\x01\x7f", 2), "~01~7f.val"},
      {std::string(196, 'a'), std::string(196, 'a') + ".val"},
      {std::string(197, 'a'), hash(std::string(197, 'a'))},
      {std::string(65, ':'), [] {
         std::string s;
         for (int i = 0; i < 65; ++i) s += "~3a";
         return s + ".val";
       }()},
      {std::string(66, ':'), hash(std::string(66, ':'))},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(nome_de_arquivo_da_chave(c.chave), c.nome) << c.chave;
    // Every ".val" name reads back to its key.
    if (c.nome.ends_with(".val")) {
      EXPECT_EQ(chave_do_nome_val(c.nome), c.chave) << c.nome;
    }
  }
  // 2 for "~h", 64 hex digits of the SHA-256 and 3 for ".kv".
  EXPECT_EQ(hash("x").size(), 69u);
}

// A name is accepted only in the exact form the encoder writes, so one key cannot have two files.
// That rules out uppercase hex, an escape for a letter that needs none, cut escapes and bare
// capitals or dots, as well as bytes that are not UTF-8, such as "~c3" without its second half.
TEST(ArmazemNomes, NomesValQueNaoDecodificam) {
  for (const char* nome : {"a~3A.val", "~61.val", "a~3.val", "a~.val", "A.val", "a.b.val", "a~zz.val", "~ff.val",
                           "~c3.val", "tema.VAL", "tema"})
    EXPECT_FALSE(chave_do_nome_val(nome)) << nome;
  // The empty key decodes, although it can be neither written nor asked for.
  EXPECT_EQ(chave_do_nome_val(".val"), "");
}

TEST(ArmazemNomes, CaminhoDaChaveRecusaChavesInvalidas) {
  const fs::path raiz = "/r/conta";
  // Empty, one byte over the limit of 4096, and with a NUL inside; the explicit length keeps the
  // string from ending at that NUL.
  for (const std::string& chave : {std::string(), std::string(4097, 'a'), std::string("a\0b", 3)}) {
    auto r = caminho_da_chave(raiz, chave);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "chave inválida");
  }
  EXPECT_EQ(*caminho_da_chave(raiz, "perfil:u42:tema"), raiz / "u42" / "perfil~3au42~3atema.val");
  // The longest key allowed still gets a path, because its name becomes a hash of fixed length.
  EXPECT_TRUE(caminho_da_chave(raiz, std::string(4096, 'a')));
}

TEST_F(Armazem, GravaOsBytesExatosELeDeVolta) {
  ASSERT_TRUE(gravar_par(raiz_, "tema", "claro"));
  EXPECT_EQ(ler(raiz_ / "_aparelho" / "tema.val"), "claro");
  auto c = carregar_chaves(raiz_, {"tema"});
  // Compared as parsed JSON, so spacing does not matter.
  EXPECT_EQ(para_json(c), *json::analisar(R"({"valores":{"tema":"claro"},"adiadas":[],"ilegiveis":[]})"));

  ASSERT_TRUE(gravar_par(raiz_, "Tema", "escuro"));
  EXPECT_TRUE(fs::exists(raiz_ / "_aparelho" / "~54ema.val"));
  ASSERT_TRUE(gravar_par(raiz_, "perfil:u42:tema", "x"));
  EXPECT_EQ(ler(raiz_ / "u42" / "perfil~3au42~3atema.val"), "x");
  // A new value replaces the old one whole.
  ASSERT_TRUE(gravar_par(raiz_, "tema", "c"));
  EXPECT_EQ(ler(raiz_ / "_aparelho" / "tema.val"), "c");
  // The temporary file was renamed into place, so none is left beside the value.
  EXPECT_FALSE(fs::exists(raiz_ / "_aparelho" / "tema.val.tmp"));
}

// Values come back unchanged from both kinds of file, through both loads.
TEST_F(Armazem, ValoresDificeisVoltamIguaisDosDoisTiposDeArquivo) {
  const std::vector<std::string> valores = {"", "aspas \" e \\ barra / fim", "linha\r\nnova\ttab\b\f\x01\x1f\x7f",
                                            "ação ✓ 𝄞", std::string(100000, 'z')};
  // Each capital takes three characters once escaped, 600 in all, so this key goes to a ".kv" file
  // while "curta" gets a ".val".
  const std::string longa = "perfil:u9:" + std::string(200, 'L');
  for (const auto& v : valores) {
    for (const auto& chave : {std::string("curta"), longa}) {
      ASSERT_TRUE(gravar_par(raiz_, chave, v));
      auto c = carregar_chaves(raiz_, {chave});
      // Checked first because the index below would insert an empty value for a missing key, which
      // would pass for the first value of the list.
      ASSERT_EQ(c.valores.count(chave), 1u);
      EXPECT_EQ(c.valores[chave], v);
      auto tudo = carregar_armazem(raiz_, {});
      ASSERT_TRUE(tudo);
      EXPECT_EQ(tudo->valores[chave], v);
      EXPECT_TRUE(tudo->ilegiveis.empty());
    }
  }
  // The ".kv" record: compact, "k" then "v", short escapes, slash and non-ASCII as bytes.
  ASSERT_TRUE(gravar_par(raiz_, longa, "a\"\\/\n\x01é"));
  const fs::path kv = raiz_ / "u9" / nome_de_arquivo_da_chave(longa);
  EXPECT_EQ(ler(kv), "{\"k\":\"" + longa + "\",\"v\":\"a\\\"\\\\/\\n\\u0001é\"}");
}

// A pair is an object with one "k" and one "v" in either order, other members being ignored, or an
// array of exactly two strings. A repeated "k", a value that is not a string, text after the end,
// a byte order mark and invalid UTF-8 each make the whole file unreadable.
TEST_F(Armazem, LeituraDeParesKv) {
  struct Caso {
    const char* texto;
    bool le;
  } casos[] = {
      {R"({"k":"a","v":"b"})", true},
      {R"( { "v" : "b" , "x": [1, {"y": null}], "k" : "a" } )", true},
      {R"(["a","b"])", true},
      {R"(["a"])", false},
      {R"(["a","b","c"])", false},
      {R"({"k":"a"})", false},
      {R"({"k":"a","v":"b","k":"a"})", false},
      {R"({"k":"a","v":1})", false},
      {R"({"k":"a","v":"b"} x)", false},
      {R"({"k":"a","v":"b"}{})", false},
      {"\xef\xbb\xbf{\"k\":\"a\",\"v\":\"b\"}", false},
      {"{\"k\":\"a\",\"v\":\"\xff\"}", false},
      {"", false},
  };
  for (const auto& c : casos) {
    escrever(pasta_ / "x.kv", c.texto);
    auto par = ler_par(pasta_ / "x.kv");
    EXPECT_EQ(par.has_value(), c.le) << c.texto;
    if (par) {
      EXPECT_EQ(par->k, "a");
      EXPECT_EQ(par->v, "b");
    }
  }
  EXPECT_FALSE(ler_par(pasta_ / "nao-existe.kv"));
}

// Every requested key ends in one of three ways: its value is returned, its file does not exist
// and nothing is said of it, or it is listed as unreadable.
TEST_F(Armazem, CarregarChavesComFaltantesIlegiveisERepetidas) {
  const std::string longa(197, 'q');
  const fs::path ap = raiz_ / "_aparelho";
  escrever(ap / "binario.val", "\xff\xfe");
  // The file has the right hashed name but holds another key. It must count as unreadable, not
  // hand over the other key's value.
  escrever(ap / nome_de_arquivo_da_chave(longa), R"({"k":"outra","v":"x"})");
  fs::create_directories(ap / "pasta.val");
  ASSERT_TRUE(gravar_par(raiz_, "bom", "1"));
  escrever(ap / "negado.val", "segredo");
  // Refuses the read of this one path only. Changing the file's permissions would not stop a run
  // as root.
  arquivos::injetar_falhas([alvo = ap / "negado.val"](arquivos::Operacao op, const fs::path& p) -> std::optional<std::error_code> {
    if (op == arquivos::Operacao::ler && p == alvo) return std::make_error_code(std::errc::permission_denied);
    return std::nullopt;
  });

  auto c = carregar_chaves(raiz_, {"bom", "bom", "sumida", std::string(70, 's'), "binario", "binario", longa, "pasta",
                                   "negado", "", std::string(4097, '.')});
  EXPECT_EQ(c.valores, (std::map<std::string, std::string>{{"bom", "1"}}));
  EXPECT_TRUE(c.adiadas.empty());
  // In the order asked and with repeats kept, so "binario" appears twice. Keys that break the key
  // rules are listed here too instead of failing the whole call.
  EXPECT_EQ(c.ilegiveis,
            (std::vector<std::string>{"binario", "binario", longa, "pasta", "negado", "", std::string(4097, '.')}));
}

// The walk starts from file names, not from keys: a file is taken only if its name decodes and its
// folder is the scope of that key.
TEST_F(Armazem, PercursoIgnoraOQueNaoEDoArmazemEListaOIlegivel) {
  ASSERT_TRUE(gravar_par(raiz_, "tema", "claro"));
  ASSERT_TRUE(gravar_par(raiz_, "img:capa", "grande"));
  ASSERT_TRUE(gravar_par(raiz_, "x:u5:img:foto", "f"));
  // Too long for a ".val" name, so it is kept in a ".kv" file. It is loaded below although it
  // starts with the deferred prefix "img:", while "img:capa", a ".val", is deferred.
  const std::string longa = "img:" + std::string(250, 'k');
  ASSERT_TRUE(gravar_par(raiz_, longa, "kv"));
  const fs::path ap = raiz_ / "_aparelho";
  // Ignored without report.
  escrever(ap / "a~3A.val", "maiuscula");
  escrever(ap / "~61.val", "letra escapada");
  // The name is well formed, but "tema2" has the scope "_aparelho" and so does not belong in u5.
  escrever(raiz_ / "u5" / "tema2.val", "escopo errado");
  escrever(ap / "tema.val.tmp", "meio escrito");
  escrever(ap / "leia-me.txt", "outro");
  escrever(raiz_ / "solto.val", "na raiz");
  escrever(raiz_ / "U42" / "a.val", "pasta maiuscula");
  escrever(raiz_ / "u" / "a.val", "pasta u");
  escrever(raiz_ / "x" / "a.val", "pasta x");
  escrever(raiz_ / ("u" + std::string(21, '1')) / "a.val", "digitos demais");
  escrever(pasta_ / "fora" / "a.val", "por um link");
  // The name u77 is a valid scope, yet the walk does not follow a link out of the store.
  fs::create_symlink(pasta_ / "fora", raiz_ / "u77");
  // Listed as unreadable.
  escrever(ap / "quebrado.kv", "{");
  // A readable pair in the wrong folder: its key belongs to "_aparelho". Unlike a misplaced
  // ".val", it is reported.
  escrever(raiz_ / "u5" / nome_de_arquivo_da_chave(longa), json::escrever(Json{{"k", longa}, {"v", "alheio"}}));
  escrever(ap / "binario.val", "\xc3");
  // Loaded although the key rules refuse it: the walk only applies the name rules.
  escrever(ap / ".val", "vazia");

  // Were the empty prefix taken literally, it would match every key and defer all values.
  auto c = carregar_armazem(raiz_, {"img:", ""});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->valores, (std::map<std::string, std::string>{
                            {"tema", "claro"}, {longa, "kv"}, {"", "vazia"}, {"x:u5:img:foto", "f"}}));
  EXPECT_EQ(c->adiadas, (std::vector<std::string>{"img:capa"}));
  // Directory order is not fixed, so the list is sorted before it is compared.
  std::sort(c->ilegiveis.begin(), c->ilegiveis.end());
  // A ".val" is reported by the key its name gives, a ".kv" by its path under the root, as its
  // name does not tell the key.
  EXPECT_EQ(c->ilegiveis, (std::vector<std::string>{"_aparelho/quebrado.kv", "binario",
                                                     "u5/" + nome_de_arquivo_da_chave(longa)}));

  // An empty prefix defers nothing.
  auto sem = carregar_armazem(raiz_, {""});
  ASSERT_TRUE(sem);
  EXPECT_TRUE(sem->adiadas.empty());
  EXPECT_EQ(sem->valores.count("img:capa"), 1u);
}

// An absent root is simply an empty store, as on a first start; a root that exists but cannot be
// listed is an error, so that it is not taken for a store without data.
TEST_F(Armazem, RaizAusenteOuQueNaoSeLista) {
  auto vazio = carregar_armazem(raiz_, {"x"});
  ASSERT_TRUE(vazio);
  EXPECT_EQ(para_json(*vazio), *json::analisar(R"({"valores":{},"adiadas":[],"ilegiveis":[]})"));
  escrever(raiz_, "um arquivo no lugar da pasta");
  auto r = carregar_armazem(raiz_, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("read dir error: ")) << r.error();
}

TEST_F(Armazem, ApagarLevaOTemporarioEAceitaOQueNaoExiste) {
  ASSERT_TRUE(gravar_par(raiz_, "tema", "claro"));
  escrever(raiz_ / "_aparelho" / "tema.val.tmp", "resto");
  ASSERT_TRUE(apagar_chave(raiz_, "tema"));
  EXPECT_FALSE(fs::exists(raiz_ / "_aparelho" / "tema.val"));
  EXPECT_FALSE(fs::exists(raiz_ / "_aparelho" / "tema.val.tmp"));
  // Removing a key that was never written succeeds, so a removal can be repeated.
  EXPECT_TRUE(apagar_chave(raiz_, "nunca-gravada"));
  EXPECT_TRUE(fs::is_directory(raiz_ / "_aparelho"));  // folders stay

  ASSERT_TRUE(gravar_par(raiz_, "fica", "1"));
  // Every removal fails from here to the end of the test, and the file must survive with its
  // value.
  arquivos::injetar_falhas([](arquivos::Operacao op, const fs::path&) -> std::optional<std::error_code> {
    if (op == arquivos::Operacao::apagar) return std::make_error_code(std::errc::device_or_resource_busy);
    return std::nullopt;
  });
  auto r = apagar_chave(raiz_, "fica");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("remove error: ")) << r.error();
  EXPECT_EQ(ler(raiz_ / "_aparelho" / "fica.val"), "1");
  // These are refused for the key itself, so the message is not the injected removal error.
  for (const auto& k : {std::string(), std::string(4097, 'a')}) EXPECT_EQ(apagar_chave(raiz_, k).error(), "chave inválida");
}

// The rename is the step that replaces the old value. A failure there comes after the new bytes
// were written elsewhere, so the old file is still whole.
TEST_F(Armazem, FalhaDeEscritaMantemOValorAnterior) {
  ASSERT_TRUE(gravar_par(raiz_, "tema", "claro"));
  arquivos::injetar_falhas([](arquivos::Operacao op, const fs::path&) -> std::optional<std::error_code> {
    if (op == arquivos::Operacao::renomear) return std::make_error_code(std::errc::permission_denied);
    return std::nullopt;
  });
  auto r = gravar_par(raiz_, "tema", "escuro");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("rename error: ")) << r.error();
  arquivos::injetar_falhas({});
  EXPECT_EQ(carregar_chaves(raiz_, {"tema"}).valores["tema"], "claro");
  EXPECT_EQ(carregar_armazem(raiz_, {})->valores["tema"], "claro");
}

// What a set accepts reads back exactly, from both kinds of file; a set whose file would pass the
// bound (the value, or the ".kv" record with its escapes) is refused and leaves the file as it was.
TEST_F(Armazem, ValorNoLimiteVoltaInteiroEAlemDeleERecusado) {
  const std::string longa(200, 'k');  // a ".kv" key: {"k":"<200>","v":"..."}
  // The empty record has 15 characters and the key adds 200, so a value without escapes may be at
  // most the bound less 215 bytes.
  const std::size_t moldura = std::string(R"({"k":"","v":""})").size() + longa.size();
  struct Caso {
    const char* o_que;
    std::string chave;
    std::string valor;
    bool aceito;
  };
  // The order counts: each refused case follows an accepted one on the same key, so there is a
  // file that must stay unchanged. The fillers "v" and "w" differ so that a wrong overwrite would
  // show. In the last case each quote takes two bytes in the record, and with the frame the
  // half-bound value passes the limit.
  const Caso casos[] = {
      {"value of exactly the bound", "grande", std::string(MAIOR_ARQUIVO_DA_CHAVE, 'v'), true},
      {"one byte past it", "grande", std::string(MAIOR_ARQUIVO_DA_CHAVE + 1, 'w'), false},
      {"record of exactly the bound", longa, std::string(MAIOR_ARQUIVO_DA_CHAVE - moldura, 'v'), true},
      {"record one byte past it", longa, std::string(MAIOR_ARQUIVO_DA_CHAVE - moldura + 1, 'w'), false},
      {"escapes that double a value under the bound", longa, std::string(MAIOR_ARQUIVO_DA_CHAVE / 2, '"'), false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.o_que);
    const fs::path arquivo = *caminho_da_chave(raiz_, c.chave);
    const std::string antes = fs::exists(arquivo) ? ler(arquivo) : std::string();
    auto r = gravar_par(raiz_, c.chave, c.valor);
    if (c.aceito) {
      ASSERT_TRUE(r) << r.error();
      auto carga = carregar_chaves(raiz_, {c.chave});
      EXPECT_TRUE(carga.ilegiveis.empty());
      // A plain truth check, so a failure does not print two values as large as the bound.
      EXPECT_TRUE(carga.valores[c.chave] == c.valor);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), TEXTO_VALOR_GRANDE_DEMAIS);
      EXPECT_TRUE(ler(arquivo) == antes);
    }
  }
  // The walk reads both files at the bound whole as well.
  auto tudo = carregar_armazem(raiz_, {});
  ASSERT_TRUE(tudo);
  EXPECT_TRUE(tudo->ilegiveis.empty());
  EXPECT_EQ(tudo->valores["grande"].size(), MAIOR_ARQUIVO_DA_CHAVE);
  EXPECT_EQ(tudo->valores[longa].size(), MAIOR_ARQUIVO_DA_CHAVE - moldura);
}

// A write that stopped halfway, in this program or another, leaves a temporary of its own name;
// the key's removal takes those with it and leaves other keys' files alone.
TEST_F(Armazem, ApagarLevaOsTemporariosDeOutrosProgramas) {
  ASSERT_TRUE(gravar_par(raiz_, "tema", "claro"));
  ASSERT_TRUE(gravar_par(raiz_, "tema2", "x"));
  // Begins with the key's full file name, "tema.val", and is removed with it; "tema2.val" does not
  // begin that way, so its temporary stays.
  escrever(raiz_ / "_aparelho" / "tema.val.tmp-4242-00000000deadbeef", "meio");
  escrever(raiz_ / "_aparelho" / "tema2.val.tmp-4242-0000000000000001", "meio");
  ASSERT_TRUE(apagar_chave(raiz_, "tema"));
  std::vector<std::string> nomes;
  for (const auto& e : fs::directory_iterator(raiz_ / "_aparelho")) nomes.push_back(e.path().filename());
  std::sort(nomes.begin(), nomes.end());
  // Compares the whole folder, which shows both what was removed and that nothing else was
  // touched.
  EXPECT_EQ(nomes, (std::vector<std::string>{"tema2.val", "tema2.val.tmp-4242-0000000000000001"}));
}

// The four commands, through the dispatcher, on the blocking pool.
class ArmazemComandos : public Armazem {
 protected:
  // Once for the suite, before any command is sent, because the commands run on the pool this
  // starts.
  static void SetUpTestSuite() { plataforma::iniciar(2); }
  void SetUp() override {
    // The base comes first, since it sets the folder that the variable is pointed at.
    Armazem::SetUp();
    guardar("XDG_DATA_HOME", pasta_.string());
  }
  // Undoes the setup in reverse. The lock belongs to the process, so it is healed here even when a
  // test stopped early and left it poisoned; otherwise the following tests would fail.
  void TearDown() override {
    ambiente_.restaurar();
    trava_do_armazem().curar_para_teste();
    Armazem::TearDown();
  }
  void guardar(const std::string& nome, std::optional<std::string> valor) { ambiente_.definir(nome, std::move(valor)); }
  teste::Resposta chamar(const std::string& nome, const char* args) { return chamador_.chamar(nome, args); }
  teste::JanelaDeTeste casca_;
  teste::Chamador chamador_;
  teste::AmbienteDeTeste ambiente_;
};

TEST_F(ArmazemComandos, GravarCarregarEApagar) {
  // Where the commands place the store under XDG_DATA_HOME; the tests of the functions pass the
  // root themselves.
  const fs::path raiz = pasta_ / "com.dunmere.velmo16controller" / "conta";
  auto r = chamar("durable_set", R"({"chave":"tema","valor":"claro","extra":1})");
  ASSERT_TRUE(r.ok) << r.valor;
  EXPECT_TRUE(r.valor.is_null());
  EXPECT_EQ(ler(raiz / "_aparelho" / "tema.val"), "claro");

  r = chamar("durable_load_keys", R"({"chaves":["tema","nada"]})");
  ASSERT_TRUE(r.ok);
  // Compared as text, which also fixes the order of the three members in the reply.
  EXPECT_EQ(json::escrever(r.valor), R"({"valores":{"tema":"claro"},"adiadas":[],"ilegiveis":[]})");
  // Null means that nothing is deferred, the same as leaving the argument out.
  r = chamar("durable_load_all", R"({"adiar":null})");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.valor["valores"]["tema"], "claro");
  r = chamar("durable_load_all", R"({"adiar":["te"]})");
  EXPECT_EQ(json::escrever(r.valor), R"({"valores":{},"adiadas":["tema"],"ilegiveis":[]})");

  // The arguments have the right types here, so the refusal comes from the store with its own
  // text, unlike the argument errors further down.
  r = chamar("durable_set", R"({"chave":"","valor":"x"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, "chave inválida");
  r = chamar("durable_remove", R"({"chave":"tema"})");
  ASSERT_TRUE(r.ok);
  EXPECT_FALSE(fs::exists(raiz / "_aparelho" / "tema.val"));

  r = chamar("durable_load_keys", R"({})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, "invalid args `chaves` for command `durable_load_keys`: command durable_load_keys missing "
                     "required key chaves");
  r = chamar("durable_load_all", R"({"adiar":"x"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, "invalid args `adiar` for command `durable_load_all`: invalid type: string \"x\", expected a "
                     "sequence");
}

TEST_F(ArmazemComandos, TravaEnvenenadaEPastaDesconhecida) {
  trava_do_armazem().envenenar_para_teste();
  for (const char* args : {R"({"chave":"a","valor":"b"})"}) {
    EXPECT_EQ(chamar("durable_set", args).valor, "lock poisoned");
  }
  EXPECT_EQ(chamar("durable_remove", R"({"chave":"a"})").valor, "lock poisoned");
  EXPECT_EQ(chamar("durable_load_keys", R"({"chaves":["a"]})").valor, "lock poisoned");
  EXPECT_EQ(chamar("durable_load_all", R"({})").valor, "lock poisoned");
  // All four commands gave up at the lock, before even the program's folder was created.
  EXPECT_FALSE(fs::exists(pasta_ / "com.dunmere.velmo16controller"));
  trava_do_armazem().curar_para_teste();

  // With neither variable set there is no base from which to build the data folder.
  guardar("XDG_DATA_HOME", std::nullopt);
  guardar("HOME", std::nullopt);
  auto r = chamar("durable_load_all", R"({})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, "storage dir error: unknown path");
}

// Another program on the same home holding the store's lock: a set or a removal waits out its
// limit and says so, changing nothing; the loads read on.
TEST_F(ArmazemComandos, TravaDeOutroProgramaEsgotaOPrazoSemMudarNada) {
  const fs::path app = pasta_ / "com.dunmere.velmo16controller";
  // Besides the value, this leaves conta.lock behind, which the open below needs because it does
  // not create the file.
  ASSERT_TRUE(chamar("durable_set", R"({"chave":"tema","valor":"claro"})").ok);
  const int outro = ::open((app / "conta.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(outro, 0);
  // flock belongs to the open file, not to the process, so this second descriptor keeps the store
  // out just as another program would.
  ASSERT_EQ(::flock(outro, LOCK_EX | LOCK_NB), 0);
  const auto antes = relogio_.decorrido();
  auto r = chamar("durable_set", R"({"chave":"tema","valor":"escuro"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, Json(std::string(TEXTO_ARMAZEM_OCUPADO)));
  // The ten seconds are measured on the fixture's virtual clock, which the store's wait also goes
  // by.
  EXPECT_GE(relogio_.decorrido() - antes, std::chrono::seconds(10));
  r = chamar("durable_remove", R"({"chave":"tema"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, Json(std::string(TEXTO_ARMAZEM_OCUPADO)));
  // Reading succeeds while the file lock is held elsewhere and still gives the old value, which
  // also shows that the refused set and removal changed nothing.
  r = chamar("durable_load_keys", R"({"chaves":["tema"]})");
  ASSERT_TRUE(r.ok) << r.valor;
  EXPECT_EQ(r.valor, *json::analisar(R"({"valores":{"tema":"claro"},"adiadas":[],"ilegiveis":[]})"));
  ::close(outro);
  // Closing the descriptor let the lock go, so the same set now goes through.
  EXPECT_TRUE(chamar("durable_set", R"({"chave":"tema","valor":"escuro"})").ok);
  EXPECT_EQ(ler(app / "conta" / "_aparelho" / "tema.val"), "escuro");
}

}  // namespace
