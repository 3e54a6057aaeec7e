/*
 * Exercises the project library on real files in temporary folders: cleaning names, creating
 * project folders, opening, saving and backing up documents, and numbering and appending takes.
 * The first tests call the functions directly; those of BibliotecaProjeto start from a project
 * that the fixture has just created. Many cases compare the exact message of a refusal and then
 * read the file again to see that it did not change. The last ones cover files that are not
 * regular, a failing rename and several threads writing to one document.
 */
#include "qz-studio-projeto/biblioteca.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "ajuda.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/relogio.hpp"

namespace qz::projeto {
namespace {

using teste::PastaTemporaria;

constexpr const char* ID = "0b6f6c1e-8a8b-4c1f-9d53-2f1e4c3a5b7d";

using teste::json;

// A directory is listed in no fixed order, so the names are sorted to be comparable with a literal
// list.
std::vector<std::string> nomes_em(const fs::path& pasta) {
  std::vector<std::string> r;
  for (const auto& e : fs::directory_iterator(pasta)) r.push_back(e.path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

TEST(BibliotecaNomes, NomeSeguro) {
  struct Caso {
    std::string nome;
    std::string esperado;
  };
  const std::string cem(100, 'a');
  // The limit is 80 characters, not bytes: 79 b and "ção" keep the "ç", which makes 81 bytes.
  // Spaces and dots that the cut leaves at the end go too, so 77 b followed by ". ." shrink back
  // to 77. Reserved device names match in any case and up to the first dot, which is why
  // "com1.tar.gz" gets the suffix and "lpt10" does not.
  const std::vector<Caso> casos = {
      {"  Show: ao vivo  ", "Show ao vivo"},
      {"Ensaio", "Ensaio"},
      {"a\"b*c/d:e<f>g?h\\i|j", "a b c d e f g h i j"},
      {"tab\tnova\nlinha\x01x\x7f" "y", "tab nova linha x y"},
      {"c1\u0085c2\u009fc3", "c1 c2 c3"},
      {"espaço\u00a0duro\u3000ideográfico", "espaço duro ideográfico"},
      {"...", "Projeto"},
      {"     ", "Projeto"},
      {"", "Projeto"},
      {"::??", "Projeto"},
      {". .Meio. .", "Meio"},
      {"con", "con (canal)"},
      {"Aux.mix", "Aux.mix (canal)"},
      {"lpt9", "lpt9 (canal)"},
      {"NUL", "NUL (canal)"},
      {"com1.tar.gz", "com1.tar.gz (canal)"},
      {"com0", "com0"},
      {"CONSOLE", "CONSOLE"},
      {"lpt10", "lpt10"},
      {cem, std::string(80, 'a')},
      {std::string(79, 'b') + " c" + std::string(20, 'd'), std::string(79, 'b')},
      {std::string(77, 'b') + ". ." + std::string(20, 'd'), std::string(77, 'b')},
      {std::string(79, 'b') + "ção", std::string(79, 'b') + "ç"},
      {"inválido \xff\xfe fim", "inválido \xEF\xBF\xBD\xEF\xBF\xBD fim"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(nome_seguro(c.nome, "Projeto"), c.esperado) << c.nome;
    // The folder's name cleans the cleaned name again: that pass must change nothing.
    EXPECT_EQ(nome_seguro(c.esperado, "Projeto"), c.esperado) << c.nome;
  }
  // Only stability is checked here, with names where the length limit and the suffix meet: "aux."
  // and 78 x are 82 characters, and adding the suffix must not lead to a further change on the
  // next pass.
  for (const std::string& reservado : {std::string("aux.") + std::string(78, 'x'), std::string("con.") + std::string(74, 'x') + " .y",
                                       std::string("Aux. (canal)"), std::string("nul.a (canal) (canal)")}) {
    const std::string uma = nome_seguro(reservado, "Projeto");
    EXPECT_EQ(nome_seguro(uma, "Projeto"), uma) << reservado;
  }
  // The fallback is returned as given, so its colon stays; a caller must pass one that is already
  // a valid name.
  EXPECT_EQ(nome_seguro("...", "any thing: unchecked"), "any thing: unchecked");
  // Only digits and hyphens remain, so dots and slashes in a stamp never reach the name of a
  // backup.
  EXPECT_EQ(digitos_do_carimbo("2025-03-14T10:20:30.456Z"), "2025-03-14102030456");
  EXPECT_EQ(digitos_do_carimbo("../-1x/"), "-1");
}

TEST(BibliotecaPastas, PastaDosProjetosNaPastaMusica) {
  PastaTemporaria tmp;
  struct Ambiente {
    const char* nome;
    std::optional<std::string> antes;
  };
  // The variables belong to the whole process. The checks up to the restoring loop use EXPECT,
  // because a failed ASSERT would leave the test at once, with HOME still changed for the tests
  // after it.
  std::vector<Ambiente> guardado;
  for (const char* v : {"HOME", "XDG_CONFIG_HOME"}) {
    const char* a = std::getenv(v);
    guardado.push_back({v, a ? std::optional<std::string>(a) : std::nullopt});
  }
  ::setenv("HOME", tmp.caminho().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (tmp / "cfg").c_str(), 1);
  EXPECT_EQ(pasta_dos_projetos(), Resultado<fs::path>(tmp / "Music" / "QZ Control" / "Projetos"));
  // $HOME inside the value must be expanded, and the folder named here wins over the default
  // "Music".
  teste::escrever(tmp / "cfg" / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Música\"\n");
  EXPECT_EQ(pasta_dos_projetos(), Resultado<fs::path>(tmp / "Música" / "QZ Control" / "Projetos"));
  // Asking for the folder must not create it.
  EXPECT_FALSE(fs::exists(tmp / "Música"));
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(pasta_dos_projetos(), Resultado<fs::path>(falha("Não achei a pasta Música deste computador.")));
  for (const auto& a : guardado) {
    if (a.antes) ::setenv(a.nome, a.antes->c_str(), 1);
    else ::unsetenv(a.nome);
  }
}

TEST(BibliotecaCriar, PastasDocumentoEResumo) {
  PastaTemporaria tmp;
  const fs::path projetos = tmp / "Música" / "QZ Control" / "Projetos";
  // The same name and date three times: the folder takes the next free suffix, while the document
  // inside keeps the plain name.
  for (const char* sufixo : {"", " (2)", " (3)"}) {
    auto r = criar_projeto(projetos, "  Show: ao vivo  ", TipoDoProjeto::vs, "2025-05-01", ID);
    ASSERT_TRUE(r) << r.error();
    const fs::path pasta = projetos / (std::string("Show ao vivo 2025-05-01") + sufixo);
    EXPECT_EQ(nomes_em(pasta), (std::vector<std::string>{"Audio", "Backups", "Picos", "Show ao vivo.dorevera"}));
    EXPECT_EQ(r->arquivo, (pasta / "Show ao vivo.dorevera").string());
    EXPECT_EQ(r->nome, "Show ao vivo");
    EXPECT_EQ(r->id, ID);
    EXPECT_EQ(r->tipo, TipoDoProjeto::vs);
    EXPECT_EQ(r->criado_em, "2025-05-01");
    EXPECT_EQ(r->faixas, 0u);
    EXPECT_EQ(r->duracao_s, 0.0);
    EXPECT_TRUE(r->miniatura.empty());
    EXPECT_GT(r->salvo_em_ms, 0u);
    auto aberto = abrir_projeto(pasta / "Show ao vivo.dorevera");
    ASSERT_TRUE(aberto) << aberto.error();
    // A new project has no session yet, which reads as null and not as an empty object.
    EXPECT_TRUE(aberto->sessao.is_null());
  }
  // A reserved name: the folder and the document carry the suffix once.
  auto aux = criar_projeto(projetos, "Aux.mix", TipoDoProjeto::mesa, "2025-05-01", ID);
  ASSERT_TRUE(aux) << aux.error();
  EXPECT_EQ(aux->nome, "Aux.mix (canal)");
  EXPECT_EQ(aux->arquivo, (projetos / "Aux.mix (canal) 2025-05-01" / "Aux.mix (canal).dorevera").string());
  auto vazio = criar_projeto(projetos, "...", TipoDoProjeto::vazio, "2025-05-01", ID);
  ASSERT_TRUE(vazio);
  EXPECT_TRUE(fs::is_regular_file(projetos / "Projeto 2025-05-01" / "Projeto.dorevera"));
  // A dangling link holds its name: the next free one is taken.
  fs::create_symlink(tmp / "nada", projetos / "Solo 2025-05-01");
  // The link's target does not exist, so a check that follows links would take the name for free.
  EXPECT_EQ(pasta_livre_do_projeto(projetos, "Solo", "2025-05-01"), projetos / "Solo 2025-05-01 (2)");
  ASSERT_TRUE(criar_projeto(projetos, "Solo", TipoDoProjeto::mesa, "2025-05-01", ID));
}

TEST(BibliotecaCriar, DatasERecusas) {
  PastaTemporaria tmp;
  struct Caso {
    std::string data;
    bool aceita;
  };
  // Only the shape is checked, four, two and two ASCII digits with hyphens, and not the calendar:
  // month 13 passes, while full-width digits and a trailing newline do not.
  const std::vector<Caso> casos = {
      {"2025-13-45", true}, {"0000-00-00", true}, {"2025-3-14", false}, {"2025/03/14", false},
      {"2025-03-14 ", false}, {"2025-03-1", false}, {"２０２５-03-14", false}, {"2025-03-1a", false},
      {"2025-03-14\n", false}, {"", false},
  };
  for (const auto& c : casos) {
    auto r = criar_projeto(tmp.caminho(), "P", TipoDoProjeto::mesa, c.data, ID);
    if (c.aceita) EXPECT_TRUE(r) << c.data;
    else EXPECT_EQ(r.error(), "Data do projeto inválida.") << c.data;
  }
  // A plain file stands where a parent folder is needed, so creating the path fails for any user,
  // root included.
  teste::escrever(tmp / "arquivo", "x");
  EXPECT_EQ(criar_projeto(tmp / "arquivo" / "Projetos", "P", TipoDoProjeto::mesa, "2025-01-01", ID).error(),
            "Não deu para criar a pasta dos projetos.");
  fs::create_directories(tmp / "fechada");
  ::chmod((tmp / "fechada").c_str(), 0500);
  // Root may write to the folder despite its mode, so the refusal can be seen only as another
  // user.
  if (::geteuid() != 0) {
    EXPECT_EQ(criar_projeto(tmp / "fechada", "P", TipoDoProjeto::mesa, "2025-01-01", ID).error(),
              "Não deu para criar a pasta do projeto.");
  }
}

// Gives each test its own project "Ensaio" in a fresh temporary folder. If creating it fails, the
// ASSERT in SetUp keeps the test body from running.
class BibliotecaProjeto : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = criar_projeto(tmp_.caminho(), "Ensaio", TipoDoProjeto::mesa, "2025-03-14", ID);
    ASSERT_TRUE(r) << r.error();
    doc_ = r->arquivo;
  }
  fs::path pasta() const { return doc_.parent_path(); }
  fs::path backups() const { return pasta() / "Backups"; }
  // The same number always gives an equal take, so tests can compare what they read with a second
  // call: tomada(2) has 2000 frames and files in "Audio/Take 2".
  static Tomada tomada(std::uint32_t n) {
    return Tomada{n, "Mesa USB", 48000, 1000u * n,
                  {{0, "Voz", "Audio/Take " + std::to_string(n) + "/Voz.wav"},
                   {1, "Violão", "Audio/Take " + std::to_string(n) + "/Violão.wav"}}};
  }
  // Bypasses the library to write documents that it would not produce. resto goes before the
  // closing brace and so must begin with a comma; naming a member that is already there makes a
  // repeated one.
  void escrever_documento(std::string_view resto) {
    teste::escrever(doc_, std::string(R"({"formato": "qz-studio", "versao": 1, "id": "i", "nome": "Ensaio", )"
                                      R"("tipo": "mesa", "criado_em": "2025-03-14")") +
                              std::string(resto) + "}");
  }
  PastaTemporaria tmp_;
  fs::path doc_;
};

TEST_F(BibliotecaProjeto, AbrirDevolveOProjetoOuAMensagem) {
  ASSERT_TRUE(acrescentar_tomada(doc_, tomada(1)));
  ASSERT_TRUE(salvar_projeto(doc_, json(R"({"b": 1, "a": [1.5]})"), "1"));
  auto p = abrir_projeto(doc_);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->nome, "Ensaio");
  EXPECT_EQ(p->arquivo, doc_.string());
  EXPECT_EQ(p->pasta, pasta().string());
  EXPECT_EQ(p->tomadas, std::vector<Tomada>{tomada(1)});
  // Pins the exact text, order of the members included; the session was saved with "b" first and
  // comes out sorted.
  EXPECT_EQ(qz::json::escrever(projeto_aberto_em_valor(*p)),
            R"({"id":")" + std::string(ID) + R"(","nome":"Ensaio","tipo":"mesa","criado_em":"2025-03-14","arquivo":")" +
                doc_.string() + R"(","pasta":")" + pasta().string() +
                R"(","tomadas":[{"numero":1,"aparelho":"Mesa USB","taxa":48000,"quadros":1000,"faixas":[)"
                R"({"canal":0,"nome":"Voz","arquivo":"Audio/Take 1/Voz.wav"},)"
                R"({"canal":1,"nome":"Violão","arquivo":"Audio/Take 1/Violão.wav"}]}],"sessao":{"a":[1.5],"b":1}})");

  struct Caso {
    std::string conteudo;  // empty: no file
    std::string erro;
  };
  // Left without its closing brace, so that each case can add a member and close the object
  // itself.
  const std::string base = R"({"formato": "qz-studio", "versao": 1, "id": "i", "nome": "n", "tipo": "vs", "criado_em": "d")";
  // Two messages are told apart: a file that is missing or not valid UTF-8 could not be opened,
  // while readable text with bad JSON, absent or repeated members, a wrong type or version 0 is
  // not a project.
  const std::vector<Caso> casos = {
      {"", "Não deu para abrir o projeto."},
      {"{\"formato\": \"qz-studio\", \"versao\": 1, \"nome\": \"\xff\"}", "Não deu para abrir o projeto."},
      {"nem json", "Este arquivo não é um projeto do DO Revera."},
      {R"({"formato": "qz-studio", "versao": 1})", "Este arquivo não é um projeto do DO Revera."},
      {base + R"(, "nome": "n"})", "Este arquivo não é um projeto do DO Revera."},
      {base + R"(, "tomadas": null})", "Este arquivo não é um projeto do DO Revera."},
      {R"({"formato": "qz-studio", "versao": 0, "id": "i", "nome": "n", "tipo": "vs", "criado_em": "d"})",
       "Este arquivo não é um projeto do DO Revera."},
  };
  for (std::size_t i = 0; i < casos.size(); ++i) {
    const fs::path p = tmp_ / ("caso" + std::to_string(i) + ".dorevera");
    if (!casos[i].conteudo.empty()) teste::escrever(p, casos[i].conteudo);
    EXPECT_EQ(abrir_projeto(p).error(), casos[i].erro) << casos[i].conteudo;
  }
  // A higher version than 1 still opens when the members it needs are there.
  teste::escrever(tmp_ / "v2.dorevera", R"({"formato": "qz-studio", "versao": 2, "id": "i", "nome": "n", "tipo": "vs", "criado_em": "d"})");
  EXPECT_TRUE(abrir_projeto(tmp_ / "v2.dorevera"));
}

TEST_F(BibliotecaProjeto, SalvarGuardaBackupDaVersaoAnterior) {
  const std::string original = teste::ler(doc_);
  ASSERT_TRUE(salvar_projeto(doc_, json(R"({"taxa": 48000, "faixas": []})"), "2025-03-14T10:20:30.456Z"));
  EXPECT_EQ(nomes_em(backups()), std::vector<std::string>{"2025-03-14102030456.dorevera"});
  // The backup holds the document as it was before this save, byte for byte.
  EXPECT_EQ(teste::ler(backups() / "2025-03-14102030456.dorevera"), original);
  auto p = abrir_projeto(doc_);
  ASSERT_TRUE(p);
  EXPECT_EQ(qz::json::escrever(p->sessao), R"({"faixas":[],"taxa":48000})");

  // The same session with members in another order writes nothing at all.
  const std::string depois = teste::ler(doc_);
  const auto hora = fs::last_write_time(doc_);
  ASSERT_TRUE(salvar_projeto(doc_, json(R"({"faixas": [], "taxa": 48000})"), "9"));
  EXPECT_EQ(teste::ler(doc_), depois);
  // The unchanged time shows that the file was not even rewritten with equal content.
  EXPECT_EQ(fs::last_write_time(doc_), hora);
  EXPECT_EQ(nomes_em(backups()).size(), 1u);

  // 1 and 1.0 are different sessions.
  ASSERT_TRUE(salvar_projeto(doc_, json(R"({"faixas": [], "taxa": 48000.0})"), "2025-03-14T10:20:30.456Z"));
  // The stamp is the same as in the first save, so the backup of that name is replaced: still one
  // file, now with the later version.
  EXPECT_EQ(teste::ler(backups() / "2025-03-14102030456.dorevera"), depois);
  EXPECT_EQ(nomes_em(backups()).size(), 1u);
}

TEST_F(BibliotecaProjeto, BackupsFicamNosDezDeMaiorNome) {
  // Ten backups already exist, so the one made by the save below is the eleventh and "10", the
  // lowest name, has to go.
  for (int i = 10; i < 20; ++i) teste::escrever(backups() / (std::to_string(i) + ".dorevera"), "velho");
  teste::escrever(backups() / "00.txt", "outro");
  teste::escrever(backups() / "01.dorevera.tmp", "outro");
  ASSERT_TRUE(salvar_projeto(doc_, json(R"({"v": 1})"), "20"));
  // Files with other endings are neither counted nor removed: ten backups and two others make
  // twelve.
  auto nomes = nomes_em(backups());
  EXPECT_EQ(nomes, (std::vector<std::string>{"00.txt", "01.dorevera.tmp", "11.dorevera", "12.dorevera",
                                             "13.dorevera", "14.dorevera", "15.dorevera", "16.dorevera",
                                             "17.dorevera", "18.dorevera", "19.dorevera", "20.dorevera"}));
  // An older stamp sorts first and is pruned at once.
  ASSERT_TRUE(salvar_projeto(doc_, json(R"({"v": 2})"), "05"));
  EXPECT_FALSE(fs::exists(backups() / "05.dorevera"));
  EXPECT_EQ(nomes_em(backups()).size(), 12u);
}

TEST_F(BibliotecaProjeto, BackupsPorLinkParaForaDoProjetoNaoApagamNada) {
  // Backups a link to a folder of the user's own, with more of their documents than are kept.
  const fs::path do_usuario = tmp_ / "Meus documentos";
  // Fifteen documents are more than the ten that are kept, so pruning through the link would show
  // as missing files.
  for (int i = 10; i < 25; ++i) teste::escrever(do_usuario / (std::to_string(i) + ".dorevera"), "do usuário");
  fs::remove_all(backups());
  fs::create_symlink(do_usuario, backups());
  const auto antes = nomes_em(do_usuario);
  ASSERT_TRUE(salvar_projeto(doc_, json(R"({"v": 1})"), "30"));
  // Nothing was added and nothing removed, and yet the save itself went through, as the next check
  // shows.
  EXPECT_EQ(nomes_em(do_usuario), antes);
  EXPECT_EQ(qz::json::escrever(abrir_projeto(doc_)->sessao), R"({"v":1})");

  // A link to a folder inside the project keeps the backups there.
  fs::remove(backups());
  fs::create_directories(pasta() / "Antigos");
  // The link is relative and resolves from the project's folder, so its target lies inside the
  // project.
  fs::create_symlink("Antigos", backups());
  ASSERT_TRUE(salvar_projeto(doc_, json(R"({"v": 2})"), "31"));
  EXPECT_EQ(nomes_em(pasta() / "Antigos"), std::vector<std::string>{"31.dorevera"});
}

TEST_F(BibliotecaProjeto, SalvarMantemMembrosDesconhecidosERepeticoes) {
  // "nome" appears twice. abrir_projeto refuses such a document, but saving takes it, and after
  // the rewrite it opens with the last value. "futuro" stands for a member that this version does
  // not know and must carry over.
  escrever_documento(R"(, "nome": "Último", "futuro": {"z": 1, "a": [true]}, "tomadas": [])");
  ASSERT_TRUE(salvar_projeto(doc_, json(R"({"x": 1})"), "1"));
  const std::string texto = teste::ler(doc_);
  auto v = json(texto);
  EXPECT_EQ(qz::json::escrever(v["futuro"]), R"({"a":[true],"z":1})");
  auto p = abrir_projeto(doc_);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->nome, "Último");
  ASSERT_TRUE(acrescentar_tomada(doc_, tomada(1)));
  // Appending a take rewrites the document too, so the unknown member has to survive that path as
  // well.
  EXPECT_EQ(qz::json::escrever(json(teste::ler(doc_))["futuro"]), R"({"a":[true],"z":1})");
}

TEST_F(BibliotecaProjeto, SalvarRecusas) {
  const std::string antes = teste::ler(doc_);
  for (const char* sessao : {"[]", "null", "1", "\"s\""})
    EXPECT_EQ(salvar_projeto(doc_, json(sessao), "1").error(), "Não deu para salvar o projeto.") << sessao;
  // A session so deep that the document could not be read again is refused, nothing written.
  auto sessao_funda = [](int arrays) {
    // Starts with one array and wraps it arrays - 1 times; the object around it adds one more
    // level, so 126 arrays have depth 127.
    Json v = Json::array();
    for (int i = 1; i < arrays; ++i) v = Json::array({v});
    Json s = Json::object();
    s["a"] = v;
    return s;
  };
  const Json funda = sessao_funda(126);
  EXPECT_EQ(profundidade(funda), 127u);
  EXPECT_EQ(salvar_projeto(doc_, funda, "1").error(), "Não deu para salvar o projeto.");
  EXPECT_EQ(teste::ler(doc_), antes);
  EXPECT_TRUE(nomes_em(backups()).empty());
  // One array less is accepted. In the document the session lies one level further down, so this
  // one reaches 127 where the refused one would reach 128.
  ASSERT_TRUE(salvar_projeto(doc_, sessao_funda(125), "1"));
  EXPECT_TRUE(abrir_projeto(doc_));

  // A missing document gives the message of a failed save, while a readable file of another format
  // is named as such.
  EXPECT_EQ(salvar_projeto(tmp_ / "nao-existe.dorevera", json("{}"), "1").error(), "Não deu para salvar o projeto.");
  teste::escrever(tmp_ / "outro.dorevera", R"({"formato": "outro", "versao": 1})");
  EXPECT_EQ(salvar_projeto(tmp_ / "outro.dorevera", json("{}"), "1").error(), "Este arquivo não é um projeto do DO Revera.");
}

// Past TAMANHO_MAXIMO_DO_DOCUMENTO a document is refused with a sentence before it is read,
// and no rewrite makes one: a session that would pass the limit is not saved, no backup made.
TEST_F(BibliotecaProjeto, DocumentoAlemDoLimiteRecusadoComFrase) {
  const std::string grande = "Este projeto passa de 16 MB, o maior tamanho que esta versão abre.";
  const std::string ficaria = "O projeto passaria de 16 MB, o maior tamanho que esta versão abre; nada foi salvo.";
  const std::string antes = teste::ler(doc_);
  Json enorme = Json::object();
  // The text alone has the length of the limit, so the members around it push the document past
  // it.
  enorme["texto"] = std::string(TAMANHO_MAXIMO_DO_DOCUMENTO, 'a');
  EXPECT_EQ(salvar_projeto(doc_, enorme, "1").error(), ficaria);
  EXPECT_EQ(teste::ler(doc_), antes);
  EXPECT_TRUE(nomes_em(backups()).empty());
  // Appending a take is the other way for a document to grow, and it must stop at the same limit
  // with the file untouched.
  Tomada muitas = tomada(1);
  muitas.aparelho = std::string(TAMANHO_MAXIMO_DO_DOCUMENTO, 'm');
  EXPECT_EQ(acrescentar_tomada(doc_, muitas).error(), ficaria);
  EXPECT_EQ(teste::ler(doc_), antes);

  // Written directly, since the library itself refuses to make a document of this size. From here
  // on the existing file is what is too large, hence the other sentence.
  escrever_documento(R"(, "sessao": {"texto": ")" + std::string(TAMANHO_MAXIMO_DO_DOCUMENTO, 'b') + R"("})");
  EXPECT_EQ(abrir_projeto(doc_).error(), grande);
  EXPECT_EQ(numerar_tomada(doc_).error(), grande);
  EXPECT_EQ(salvar_projeto(doc_, json(R"({"a": 1})"), "2").error(), grande);
  EXPECT_EQ(acrescentar_tomada(doc_, tomada(2)).error(), grande);
  // The summary has no message to give: a document past the limit simply yields none.
  EXPECT_FALSE(resumo_do_projeto(doc_));
}

// A document that is a FIFO or a link to /dev/zero is answered at once, without blocking and
// without reading it into memory; so is a take journal that is one.
TEST_F(BibliotecaProjeto, DocumentoQueNaoEArquivoComumRespondeSemEsperar) {
  const fs::path fifo = tmp_ / "fifo.dorevera", zero = tmp_ / "zero.dorevera";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", zero);
  for (const auto& p : {fifo, zero}) {
    // The calls run in a thread of their own, so that one that blocks fails the test instead of
    // hanging it.
    std::atomic<bool> feito{false};
    std::thread t([&] {
      EXPECT_EQ(abrir_projeto(p).error(), "Não deu para abrir o projeto.") << p;
      EXPECT_EQ(salvar_projeto(p, json(R"({"a": 1})"), "1").error(), "Não deu para salvar o projeto.") << p;
      EXPECT_FALSE(acrescentar_tomada(p, tomada(1))) << p;
      feito = true;
    });
    // Waits at most 1000 × 10 ms, about ten seconds, and leaves as soon as the thread is done.
    for (int i = 0; i < 1000 && !feito; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool a_tempo = feito;
    // Opening the FIFO for writing wakes a blocked reader, and closing it again gives that reader
    // the end of the file. It is repeated because each of the three calls may block; without a
    // reader the open fails at once and is tried again.
    while (!feito) {  // reads that wait for a writer: release them one by one, and fail
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    t.join();
    EXPECT_TRUE(a_tempo) << p << " blocked its reader";
  }
}

TEST_F(BibliotecaProjeto, GravacaoQueFalhaDeixaODocumentoComoEstava) {
  RelogioVirtual relogio;
  // The clock is a local object, so it must be taken out again before the test returns.
  instalar_relogio(&relogio);
  const std::string antes = teste::ler(doc_);
  qz::arquivos::injetar_falhas([](qz::arquivos::Operacao o, const fs::path& p) -> std::optional<std::error_code> {
    // Fails only the rename of the document itself. The backup's rename passes, so the save gets
    // as far as its last step before it is refused.
    if (o == qz::arquivos::Operacao::renomear && p.extension() == ".dorevera" && p.parent_path().filename() != "Backups")
      return std::make_error_code(std::errc::io_error);
    return std::nullopt;
  });
  EXPECT_EQ(salvar_projeto(doc_, json(R"({"a": 1})"), "1").error(), "Não deu para salvar o projeto.");
  EXPECT_EQ(acrescentar_tomada(doc_, tomada(1)).error(), "Não deu para salvar o projeto.");
  // An empty function removes the injected failure, which would otherwise reach later tests.
  qz::arquivos::injetar_falhas({});
  instalar_relogio(nullptr);
  EXPECT_EQ(teste::ler(doc_), antes);
}

TEST_F(BibliotecaProjeto, NumerarTomadas) {
  auto n = numerar_tomada(doc_);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->numero, 1u);
  EXPECT_EQ(n->pasta, pasta() / "Audio" / "Take 1");
  // Numbering only proposes a folder. Until it is created or the take is appended, the same number
  // would be given again.
  EXPECT_FALSE(fs::exists(n->pasta));

  fs::create_directories(pasta() / "Audio" / "Take 1");
  // A folder on disk blocks its number even when the document has no such take.
  EXPECT_EQ(numerar_tomada(doc_)->numero, 2u);

  for (std::uint32_t t : {1u, 2u, 5u}) ASSERT_TRUE(acrescentar_tomada(doc_, tomada(t)));
  // The number follows the highest take, so after 1, 2 and 5 comes 6 and the gap at 3 is not
  // filled.
  EXPECT_EQ(numerar_tomada(doc_)->numero, 6u);
  fs::create_directories(pasta() / "Audio" / "Take 6");
  teste::escrever(pasta() / "Audio" / "Take 7", "um arquivo também ocupa o nome");
  EXPECT_EQ(numerar_tomada(doc_)->numero, 8u);

  // Numbers saturate: past the largest one there is nothing left to give.
  ASSERT_TRUE(acrescentar_tomada(doc_, tomada(4294967294u)));
  // This is the largest value of the 32-bit number. Adding one would wrap to 0, so once it is
  // taken, by a folder or by a take, an error is expected.
  EXPECT_EQ(numerar_tomada(doc_)->numero, 4294967295u);
  fs::create_directories(pasta() / "Audio" / "Take 4294967295");
  EXPECT_EQ(numerar_tomada(doc_).error(), "Não há mais números de tomada livres neste projeto.");
  ASSERT_TRUE(acrescentar_tomada(doc_, tomada(4294967295u)));
  EXPECT_EQ(numerar_tomada(doc_).error(), "Não há mais números de tomada livres neste projeto.");

  EXPECT_EQ(numerar_tomada(tmp_ / "nada.dorevera").error(), "Não deu para abrir o projeto.");
  // Repeats "tipo", which makes the document invalid for numbering as it does for opening.
  escrever_documento(R"(, "tipo": "vs")");
  EXPECT_EQ(numerar_tomada(doc_).error(), "Este arquivo não é um projeto do DO Revera.");
}

TEST_F(BibliotecaProjeto, AcrescentarTomada) {
  escrever_documento(R"(, "extra": 1)");
  ASSERT_TRUE(acrescentar_tomada(doc_, tomada(3)));
  ASSERT_TRUE(acrescentar_tomada(doc_, tomada(3)));  // the same number is not looked for
  auto v = json(teste::ler(doc_));
  EXPECT_EQ(v["extra"], 1);
  ASSERT_EQ(v["tomadas"].size(), 2u);
  auto p = abrir_projeto(doc_);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->tomadas, (std::vector<Tomada>{tomada(3), tomada(3)}));
  // Only saving a session makes backups; appending a take does not.
  EXPECT_TRUE(nomes_em(backups()).empty());

  for (const char* tomadas : {R"(, "tomadas": {})", R"(, "tomadas": null)", R"(, "tomadas": 1)"}) {
    // A "tomadas" that is not a list is refused rather than replaced, null included.
    escrever_documento(tomadas);
    EXPECT_EQ(acrescentar_tomada(doc_, tomada(1)).error(), "Não deu para salvar o projeto.") << tomadas;
  }
  teste::escrever(doc_, "\xEF\xBB\xBF" + std::string(R"({"formato": "qz-studio", "versao": 1})"));
  EXPECT_EQ(acrescentar_tomada(doc_, tomada(1)).error(), "Este arquivo não é um projeto do DO Revera.");
  EXPECT_EQ(acrescentar_tomada(tmp_ / "nada.dorevera", tomada(1)).error(), "Não deu para salvar o projeto.");
}

// Sessions saved while takes are appended, from several threads, many times over: every take
// and the last session must be in the document at the end.
TEST_F(BibliotecaProjeto, SalvarEAcrescentarAoMesmoTempoNaoPerdemNada) {
  constexpr int TOMADAS_POR_THREAD = 40;
  constexpr int THREADS_DE_TOMADAS = 2;
  constexpr int SALVAMENTOS = 60;
  // The threads only count their failures; the check comes once, after all have ended.
  std::atomic<int> falhas{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS_DE_TOMADAS; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own range, 1 to 40 and 1001 to 1040, so a lost take shows as a missing
      // number.
      for (int i = 0; i < TOMADAS_POR_THREAD; ++i)
        if (!acrescentar_tomada(doc_, tomada(static_cast<std::uint32_t>(1 + t * 1000 + i)))) ++falhas;
    });
  }
  // All sessions come from this single thread, in order, which is what makes the last one known:
  // 59. Each differs from the one before, so no save is skipped as unchanged.
  threads.emplace_back([&] {
    for (int i = 0; i < SALVAMENTOS; ++i) {
      Json s = Json::object();
      s["versao_da_tela"] = i;
      // Another spelling of the same document path goes through the same lock.
      const fs::path caminho = i % 2 ? doc_ : doc_.parent_path() / "Audio" / ".." / doc_.filename();
      if (!salvar_projeto(caminho, s, std::to_string(i))) ++falhas;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(falhas.load(), 0);
  auto p = abrir_projeto(doc_);
  ASSERT_TRUE(p) << p.error();
  std::set<std::uint32_t> numeros;
  for (const auto& t : p->tomadas) numeros.insert(t.numero);
  // Two threads of 40 takes must leave 80. The size of the set below shows that they are 80
  // different ones and that none was written twice in place of another.
  EXPECT_EQ(p->tomadas.size(), static_cast<std::size_t>(TOMADAS_POR_THREAD * THREADS_DE_TOMADAS));
  EXPECT_EQ(numeros.size(), static_cast<std::size_t>(TOMADAS_POR_THREAD * THREADS_DE_TOMADAS));
  EXPECT_EQ(p->sessao["versao_da_tela"], SALVAMENTOS - 1);
  // No temporary file may remain beside the document once all writers are done.
  EXPECT_FALSE(fs::exists(doc_.string() + ".tmp"));
}

}  // namespace
}  // namespace qz::projeto
