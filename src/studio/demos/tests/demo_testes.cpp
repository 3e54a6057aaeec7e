// The demo's pure parts: its folders, the checks of a ready-made request, the names it makes
// and the multitrack folders it reads.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "rede/pedido_http.hpp"
#include "plataforma/runtime.hpp"
#include "plataforma/sistema.hpp"
#include "qz-comum/cripto.hpp"
#include "tests/servidor_de_teste.hpp"
#include "qz-comum/json.hpp"
#include "studio/demos/demo_multipistas.hpp"
#include "studio/demos/demo_pastas.hpp"
#include "studio/demos/demo_prontas.hpp"

namespace qz::studio {
namespace {

namespace fs = std::filesystem;

// A new empty folder that lives exactly as long as the object: the constructor makes it and the
// destructor removes it with whatever the test left inside. Fixtures hold one as a member, so
// tests do not see each other's files.
class PastaTemporaria {
 public:
  PastaTemporaria() {
    // mkdtemp replaces the six X's inside the buffer it is given, so the template must be a
    // writable string, and the finished name is read from that call.
    std::string modelo = (fs::temp_directory_path() / "qz-demo-XXXXXX").string();
    caminho_ = mkdtemp(modelo.data());
  }
  ~PastaTemporaria() {
    // With an error code a failed removal is ignored; the throwing form would end the whole test
    // program, since destructors may not let exceptions out.
    std::error_code ec;
    fs::remove_all(caminho_, ec);
  }
  const fs::path& operator()() const { return caminho_; }

 private:
  fs::path caminho_;
};

// Checks where each folder comes from, and which calls create it. The environment is set before
// the first call because the expected paths all derive from it.
TEST(DemoPastas, SeguemAsPastasDoUsuario) {
  PastaTemporaria t;
  setenv("XDG_DATA_HOME", (t() / "dados").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (t() / "config").c_str(), 1);
  setenv("HOME", t().c_str(), 1);
  fs::create_directories(t() / "config");
  // The stream is a temporary, so it is closed and flushed at the end of this statement, before
  // anything reads the file.
  std::ofstream(t() / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Som\"\n";
  setenv("QZ_RECURSOS", t().c_str(), 1);
  EXPECT_EQ(*pasta_das_prontas(), t() / "dados" / "com.dunmere.velmo16controller" / "Demo" / "Prontas");
  // Asking for the ready-made folder gives its path without creating it.
  EXPECT_FALSE(fs::exists(t() / "dados"));
  EXPECT_EQ(*caminho_das_multipistas(), t() / "Som" / "QZ Control" / "Multipistas do Demo");
  // caminho_das_multipistas computes the path and leaves the disk alone, while
  // pasta_das_multipistas gives the same path and creates the folder. The order of these checks
  // matters, as the second call would hide a creation by the first.
  EXPECT_FALSE(fs::exists(t() / "Som"));
  EXPECT_EQ(*pasta_das_multipistas(), t() / "Som" / "QZ Control" / "Multipistas do Demo");
  EXPECT_TRUE(fs::is_directory(t() / "Som" / "QZ Control" / "Multipistas do Demo"));
  EXPECT_EQ(*base_das_prontas(), t() / "multipistas-demo");

  // A Music folder that cannot be made gives the reason.
  std::ofstream(t() / "arquivo") << "x";
  // The Music folder now names a regular file, so no folder can be made below it. Unlike a
  // permission bit, this also fails for root.
  std::ofstream(t() / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/arquivo\"\n";
  auto r = pasta_das_multipistas();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Não deu para criar a pasta das multipistas: ")) << r.error();

  // Without a resource override the program's own folder is used.
  unsetenv("QZ_RECURSOS");
  ASSERT_TRUE(pasta_de_recursos());
  // /proc/self/exe links to the running test binary, so the fallback is the folder beside that
  // binary.
  EXPECT_EQ(*base_das_prontas(), fs::read_symlink("/proc/self/exe").parent_path() / "multipistas-demo");
}

// Creates the missing parent folders and replaces an existing file. The bytes are on disk when it
// returns, because the temporary stream closes at the end of the statement.
void escrever(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A 16-bit PCM WAV of `quadros` silent frames.
void escrever_wav(const fs::path& p, std::uint32_t taxa, std::uint16_t canais, std::uint32_t quadros) {
  // The file is built in memory as a 44-byte header followed by the samples. 100 mono frames give
  // 200 data bytes, a RIFF size of 236 (all that follows its first 8 bytes) and a file of 244
  // bytes.
  std::string b;
  // Numbers go out low byte first, as WAV requires, whatever the machine's own byte order.
  auto u16 = [&](std::uint32_t v) { b.push_back(char(v & 0xff)); b.push_back(char((v >> 8) & 0xff)); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xffff); u16(v >> 16); };
  // Two bytes per sample and one sample per channel in each frame: 10 stereo frames take 40 bytes.
  const std::uint32_t dados = quadros * 2 * canais;
  // The fmt chunk holds 16 bytes: format 1 (PCM), channels, rate, bytes per second, bytes per
  // frame and bits per sample. For 48000 Hz mono the two derived values are 96000 and 2.
  b += "RIFF"; u32(36 + dados); b += "WAVEfmt "; u32(16); u16(1); u16(canais); u32(taxa);
  u32(taxa * 2 * canais); u16(2 * canais); u16(16); b += "data"; u32(dados);
  // The zero bytes survive the call to escrever because a string_view carries its length and does
  // not stop at the first zero.
  b.append(dados, '\0');
  escrever(p, b);
}

// Each row changes one thing in a request that would otherwise pass, so a wrong verdict points at
// a single rule. Ids are tested at 64 and 65 characters, and file sizes at 0, at
// MAXIMO_POR_ARQUIVO and one byte above it.
TEST(DemoPedido, RegrasDaPronta) {
  const std::vector<ArquivoDaPronta> um{{"a.mp3", 10}};
  struct Caso {
    std::string id;
    std::vector<ArquivoDaPronta> arquivos;
    bool valido;
  } casos[] = {
      {"show-1", um, true},
      {std::string(64, 'a'), um, true},
      {std::string(65, 'a'), um, false},
      {"", um, false},
      {"Show", um, false},
      {"a_b", um, false},
      {"a.b", um, false},
      {"a", {}, false},
      {"a", {{"Baixo.MP3", 1}, {"x.WaV", MAXIMO_POR_ARQUIVO}}, true},
      {"a", {{".a.mp3", 1}}, false},
      {"a", {{"a..b.mp3", 1}}, false},
      {"a", {{"a/b.mp3", 1}}, false},
      {"a", {{"a:b.mp3", 1}}, false},
      {"a", {{"a\\b.mp3", 1}}, false},
      {"a", {{"a.ogg", 1}}, false},
      {"a", {{"mp3", 1}}, false},
      {"a", {{std::string(125, 'x') + ".mp3", 1}}, false},
      {"a", {{"a.mp3", 0}}, false},
      {"a", {{"a.mp3", MAXIMO_POR_ARQUIVO + 1}}, false},
  };
  for (const auto& c : casos) EXPECT_EQ(validar_pedido_da_pronta(c.id, c.arquivos).has_value(), c.valido) << c.id;
  // 300 MiB pass, one byte more does not.
  std::vector<ArquivoDaPronta> muitos;
  // Nine files of the largest allowed size plus one that takes the remainder, so the sum lands
  // exactly on MAXIMO_POR_PRONTA and follows the constants if they change.
  for (int i = 0; i < 9; ++i) muitos.push_back({fmt::format("f{}.wav", i), MAXIMO_POR_ARQUIVO});
  muitos.push_back({"fim.wav", MAXIMO_POR_PRONTA - 9 * MAXIMO_POR_ARQUIVO});
  // On success the validator returns the total number of bytes, not just a yes.
  EXPECT_EQ(validar_pedido_da_pronta("a", muitos), MAXIMO_POR_PRONTA);
  muitos.back().bytes += 1;
  EXPECT_FALSE(validar_pedido_da_pronta("a", muitos));
  // The record also comes as a pair; a negative size or a fraction is refused.
  EXPECT_EQ(json::ler<ArquivoDaPronta>(json::Json::parse(R"(["x.wav", 3])"))->bytes, 3u);
  EXPECT_FALSE(json::ler<ArquivoDaPronta>(json::Json::parse(R"({"nome":"x.wav","bytes":-1})")));
  EXPECT_FALSE(json::ler<ArquivoDaPronta>(json::Json::parse(R"({"nome":"x.wav","bytes":1.5})")));
}

// Covers the three text conversions: a typed title to a folder name, a file name to a track name,
// and a file name to a download address.
TEST(DemoNomes, LimparFaixaEEndereco) {
  // Separators and reserved characters become "-", control characters vanish, and spaces and dots
  // are trimmed from both ends. "a: b?c" gives "a- b-c", while " . . " trims to nothing and falls
  // back to "Multipista".
  const std::pair<const char*, const char*> nomes[] = {
      {"a: b?c", "a- b-c"},    {" . . ", "Multipista"}, {"", "Multipista"}, {"..Show..", "Show"},
      {"x\x01y\x7f", "xy"}, {"a/b\\c|d", "a-b-c-d"}, {"  Acústico  ", "Acústico"},
  };
  for (const auto& [entrada, saida] : nomes) EXPECT_EQ(limpar_nome_da_multipista(entrada), saida) << entrada;
  EXPECT_EQ(limpar_nome_da_multipista(std::string(100, 'z')), std::string(80, 'z'));

  // A leading number with its separator is dropped and "_" becomes a space, but a name is not
  // emptied by this: "07_kick.wav" gives "kick", while "2024.wav" keeps "2024" and ".wav" gives
  // "wav".
  const std::pair<const char*, const char*> faixas[] = {
      {"01 - Bass.wav", "Bass"}, {"07_kick.wav", "kick"}, {"Intro_Guitar.wav", "Intro Guitar"},
      {"2024.wav", "2024"},      {"Take.WAV", "Take"},    {".wav", "wav"},
      {"-_Voz.mp3", "Voz"},      {"12", "12"},
  };
  for (const auto& [entrada, saida] : faixas) EXPECT_EQ(nome_da_faixa_do_arquivo(entrada), saida) << entrada;

  // The base's trailing slashes collapse into one. The file name is encoded byte by byte in UTF-8,
  // so "é" becomes %C3%A9 and the space %20, while "~", "_" and "." stay as they are.
  EXPECT_EQ(endereco_do_arquivo("https://qz.test/downloads/demo//", "show", "Baixo Elétrico~_.mp3"),
            "https://qz.test/downloads/demo/show/Baixo%20El%C3%A9trico~_.mp3");
}

// A saved track needs at least one file and a channel from 1 up, and its paths must stay relative.
// One bad path refuses the whole track, as the row with "ok.wav" and "C:\\x.wav" shows.
TEST(DemoFaixas, RegraDaFaixaValida) {
  // The fields are filled by position: name, files, channel and frames.
  struct Caso {
    FaixaSalva f;
    bool valida;
  } casos[] = {
      {{"v", {"Audio/Importados/v.wav"}, 1, 0}, true},
      {{"v", {"\\v.wav"}, 1, 0}, true},
      {{"v", {"C:v.wav"}, 1, 0}, true},
      {{"v", {"v.wav"}, 0, 0}, false},
      {{"v", {}, 1, 0}, false},
      {{"v", {"a..b.wav"}, 1, 0}, false},
      {{"v", {"ok.wav", "C:\\x.wav"}, 2, 0}, false},
      {{"v", {"c:/x.wav"}, 2, 0}, false},
      {{"v", {"\\\\srv\\x.wav"}, 2, 0}, false},
      {{"v", {"//srv/x.wav"}, 2, 0}, false},
      {{"v", {"/etc/passwd"}, 2, 0}, false},
  };
  for (const auto& c : casos) EXPECT_EQ(faixa_valida(c.f), c.valida) << c.f.arquivos.size();
  // "quadros" may be left out; a fifth value is refused; a repeated key in the file is refused.
  auto f = json::ler<FaixaSalva>(json::Json::parse(R"(["v", ["v.wav"], 3])"));
  // Stops the test here on a failed read, since the next line looks inside the result.
  ASSERT_TRUE(f);
  EXPECT_EQ(f->quadros, 0u);
  EXPECT_FALSE(json::ler<FaixaSalva>(json::Json::parse(R"(["v", ["v.wav"], 3, 1, 2])")));
  EXPECT_FALSE(ler_descricao_da_salva(R"({"faixas":[],"faixas":[]})"));
  // Text after the closing brace makes the description invalid, while blanks around it are
  // accepted, and so is an object without any keys.
  EXPECT_FALSE(ler_descricao_da_salva(R"({"faixas":[]} x)"));
  EXPECT_TRUE(ler_descricao_da_salva(" {} \n"));
}

// Gives each test a home, data and configuration folder of its own inside one temporary folder.
// googletest builds a new fixture object per test, so the multitrack library starts out empty each
// time.
class DemoNoDisco : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", t_().c_str(), 1);
    setenv("XDG_DATA_HOME", (t_() / "dados").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (t_() / "config").c_str(), 1);
    // The environment belongs to the process and outlives a test, so an override left by
    // ProntasVemPrimeiro has to be cleared here.
    unsetenv("QZ_RECURSOS");
    escrever(t_() / "config" / "user-dirs.dirs", "XDG_MUSIC_DIR=\"$HOME/Som\"\n");
    // Must come after the variables and user-dirs.dirs are in place, because the path is worked
    // out from them. The call also creates the folder.
    raiz_ = *pasta_das_multipistas();
  }
  fs::path t() const { return t_(); }
  PastaTemporaria t_;
  fs::path raiz_;
};

TEST_F(DemoNoDisco, LerEListarMultipistas) {
  // Loose files: sorted, 48 kHz mono WAV files are tracks, the rest is ignored.
  escrever_wav(raiz_ / "Show" / "07_kick.wav", 48000, 1, 100);
  // Written after 07_kick.wav but expected before it, so the result shows sorting by name rather
  // than the order of creation.
  escrever_wav(raiz_ / "Show" / "01 - Bass.wav", 48000, 1, 250);
  escrever_wav(raiz_ / "Show" / "estereo.wav", 48000, 2, 10);
  escrever_wav(raiz_ / "Show" / "lento.WAV", 44100, 1, 10);
  escrever(raiz_ / "Show" / "notas.txt", "x");
  // A hidden file is left out altogether: it shows up neither among the tracks nor in "ignorados".
  escrever(raiz_ / "Show" / ".oculto", "x");
  // A description that cannot be parsed does not fail the read. The loose files are used instead,
  // and the description itself is reported among the ignored files.
  escrever(raiz_ / "Show" / "multipista.json", "{nao e json");
  auto m = ler_multipista(raiz_ / "Show");
  ASSERT_TRUE(m) << m.error();
  // Both sides are compared as written text. The frame counts come back from the WAV data: 500
  // data bytes of 16-bit mono are the 250 frames of Bass.
  EXPECT_EQ(json::escrever(em_json(*m)),
            json::escrever(json::Json::parse(R"({"nome":"Show","pasta":")" + (raiz_ / "Show").string() +
                                             R"(","faixas":[{"arquivo":"01 - Bass.wav","nome":"Bass","quadros":250},)"
                                             R"({"arquivo":"07_kick.wav","nome":"kick","quadros":100}],)"
                                             R"("ignorados":["estereo.wav","lento.WAV","multipista.json","notas.txt"],)"
                                             R"("pronta":false,"soFones":[]})")));

  // A description wins over the files; its invalid tracks are dropped; with none left the
  // imported audio is read instead.
  escrever_wav(raiz_ / "alpha" / "Audio" / "Importados" / "voz.wav", 48000, 1, 7);
  // A valid loose file beside the imported one, to show that Audio/Importados wins when both
  // exist.
  escrever_wav(raiz_ / "alpha" / "solto.wav", 48000, 1, 7);
  // Channel 0 makes the only track invalid, which leaves the description without tracks and sends
  // the reader to the imported audio.
  escrever(raiz_ / "alpha" / "multipista.json",
           R"({"faixas":[{"nome":"x","arquivos":["solto.wav"],"canal":0}],"soFones":["a"]})");
  escrever_wav(raiz_ / "Zeta" / "estereo.wav", 48000, 2, 10);  // no usable track: not listed
  // The staging folder for imports starts with a dot and must not be listed as a multitrack, even
  // with usable audio inside.
  escrever_wav(raiz_ / ".importando" / "1" / "a.wav", 48000, 1, 10);
  // The first track uses the positional form: name, files, channel 3, 9 frames. Its files do not
  // exist, which shows that listing trusts the description's own data. The second is dropped for
  // the ".." in its path.
  escrever(raiz_ / "Beta" / "multipista.json",
           R"({"faixas":[["Voz",["Audio/Importados/v.wav","b.wav"],3,9],{"nome":"y","arquivos":["../f.wav"],"canal":2}]})");
  auto lista = listar_multipistas(raiz_);
  ASSERT_TRUE(lista) << lista.error();
  std::vector<std::string> nomes;
  for (const auto& x : *lista) nomes.push_back(x.nome);
  // The order is by byte value, so capitals come before small letters and "alpha" is last.
  EXPECT_EQ(nomes, (std::vector<std::string>{"Beta", "Show", "alpha"}));
  // With a description, "arquivo" repeats the first entry of "arquivos", and the keys "arquivos"
  // and "canal" appear, which loose files do not have.
  EXPECT_EQ(json::escrever(em_json((*lista)[0])["faixas"]),
            R"([{"arquivo":"Audio/Importados/v.wav","nome":"Voz","quadros":9,"arquivos":["Audio/Importados/v.wav","b.wav"],"canal":3}])");
  EXPECT_EQ((*lista)[2].faixas.at(0).arquivo, "Audio/Importados/voz.wav");
  // The "soFones" of the rejected description is dropped along with its tracks.
  EXPECT_TRUE((*lista)[2].soFones.empty());

  EXPECT_TRUE(ler_multipista(raiz_ / "nao-existe").error().starts_with("Não deu para abrir a pasta: "));
}

// Ready-made multitracks come first, in the order of lista.json, followed by the user's own.
TEST_F(DemoNoDisco, ProntasVemPrimeiro) {
  const fs::path base = t() / "recursos" / "multipistas-demo";
  // SetUp cleared this variable, so the override is put in place here, before the first listing.
  setenv("QZ_RECURSOS", (t() / "recursos").c_str(), 1);
  // The content is not real MP3 audio, so the length has to come from the list: 10 seconds at
  // 48000 frames per second give the 480000 expected below.
  escrever(base / "so-mp3" / "01 Voz.mp3", "x");
  escrever(base / "so-mp3" / "capa.jpg", "x");
  escrever_wav(base / "wav" / "Baixo.wav", 48000, 1, 5);
  escrever(base / "sem-segundos" / "a.mp3", "x");
  // Entries may be objects or positional arrays. Of the six, the first two survive: an MP3 without
  // "segundos" has no known length, and a path that climbs out, is absolute or is empty is
  // refused. The WAV entry passes with null seconds.
  escrever(base / "lista.json", R"({"multipistas":[
      {"pasta":"so-mp3","nome":"  Minha Pronta ","segundos":10,"soFones":["Voz"]},
      ["wav", null, null, null],
      {"pasta":"sem-segundos"},
      {"pasta":"../fora","segundos":1},
      {"pasta":"/etc","segundos":1},
      {"pasta":""}]})");
  escrever_wav(raiz_ / "Minha" / "a.wav", 48000, 1, 5);
  auto r = demo_multipistas({});
  ASSERT_TRUE(r) << r.error();
  // Two ready-made entries and one of the user's. The test must stop on any other size, because
  // the lines below index the array.
  ASSERT_EQ(r->size(), 3u) << r->dump();
  EXPECT_EQ((*r)[0]["nome"], "Minha Pronta");
  EXPECT_EQ((*r)[0]["pronta"], true);
  EXPECT_EQ(json::escrever((*r)[0]["faixas"]), R"([{"arquivo":"01 Voz.mp3","nome":"Voz","quadros":480000}])");
  EXPECT_EQ(json::escrever((*r)[0]["ignorados"]), R"(["capa.jpg"])");
  EXPECT_EQ(json::escrever((*r)[0]["soFones"]), R"(["Voz"])");
  EXPECT_EQ((*r)[1]["nome"], "wav");
  EXPECT_EQ((*r)[2]["nome"], "Minha");
  EXPECT_EQ((*r)[2]["pronta"], false);

  // One bad entry empties the ready-made list; a missing list is no error.
  escrever(base / "lista.json", R"({"multipistas":[{"pasta":"wav"},{"nome":"sem pasta"}]})");
  // The "wav" entry is good on its own, but the one without "pasta" invalidates the whole list.
  EXPECT_TRUE(ler_lista_das_prontas(base).empty());
  fs::remove(base / "lista.json");
  EXPECT_EQ(demo_multipistas({})->size(), 1u);
}

// Follows one import through its life: staged, saved, renamed, sent to the trash and finally
// deleted for good. Later steps depend on the folders left by earlier ones, so their order
// matters.
TEST_F(DemoNoDisco, SalvarRenomearEApagar) {
  auto nova = demo_nova_importacao({});
  ASSERT_TRUE(nova) << nova.error();
  const fs::path pasta = nova->get<std::string>();
  EXPECT_EQ(pasta.parent_path(), raiz_ / ".importando");
  // Thirteen characters is the length of a present-day Unix time in milliseconds.
  EXPECT_EQ(pasta.filename().string().size(), 13u);
  // Imports started in the same millisecond never share a folder.
  std::set<std::string> vistas{pasta.string()};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(vistas.insert(demo_nova_importacao({})->get<std::string>()).second);
  escrever_wav(pasta / "Audio" / "Importados" / "voz.wav", 48000, 1, 10);

  const std::vector<FaixaSalva> boas{{"Voz", {"Audio/Importados/voz.wav"}, 1, 10}};
  // The first three rows vary the folder: the staging root itself, a folder outside it, and a
  // staged name that no longer exists, which gets its own message. The last three keep a good
  // folder and send a bad channel or a non-relative path.
  struct Recusa {
    std::string pasta;
    std::vector<FaixaSalva> faixas;
    const char* erro;
  } recusas[] = {
      {(raiz_ / ".importando").string(), boas, "Só dá para salvar uma multipista importada agora."},
      {t().string(), boas, "Só dá para salvar uma multipista importada agora."},
      {(raiz_ / ".importando" / "9").string(), boas, "A importação já foi limpa. Abra os arquivos de novo."},
      {pasta.string(), {{"Voz", {"voz.wav"}, 0, 0}}, "As faixas chegaram erradas."},
      {pasta.string(), {{"Voz", {"/etc/passwd"}, 1, 0}}, "As faixas chegaram erradas."},
      {pasta.string(), {{"Voz", {"C:\\x.wav"}, 1, 0}}, "As faixas chegaram erradas."},
  };
  for (const auto& r : recusas) {
    auto s = demo_salvar({}, r.pasta, "Show", r.faixas, std::nullopt);
    ASSERT_FALSE(s) << r.pasta;
    EXPECT_EQ(s.error(), r.erro);
  }
  // A refused save leaves the staged import in place, so the user can try again, as the test does
  // next.
  EXPECT_TRUE(fs::is_directory(pasta));

  // Takes the name that the cleaned title would get, which forces the save to number its folder:
  // "a: b?c" becomes "a- b-c" and then "a- b-c 2".
  fs::create_directories(raiz_ / "a- b-c");
  auto s = demo_salvar({}, pasta.string(), "a: b?c", boas, std::nullopt);
  ASSERT_TRUE(s) << s.error();
  const fs::path salva = raiz_ / "a- b-c 2";
  EXPECT_EQ((*s)["pasta"], salva.string());
  EXPECT_EQ((*s)["nome"], "a- b-c 2");
  EXPECT_EQ((*s)["faixas"][0]["arquivo"], "Audio/Importados/voz.wav");
  // Saving uses up the staged folder; no second copy of the audio remains there.
  EXPECT_FALSE(fs::exists(pasta));
  std::ifstream f(salva / "multipista.json");
  const std::string descricao((std::istreambuf_iterator<char>(f)), {});
  // The file is compared byte for byte: two-space indent, fixed key order, no final newline, and
  // an empty "soFones" for the omitted argument.
  EXPECT_EQ(descricao, "{\n  \"faixas\": [\n    {\n      \"nome\": \"Voz\",\n      \"arquivos\": [\n"
                       "        \"Audio/Importados/voz.wav\"\n      ],\n      \"canal\": 1,\n      \"quadros\": 10\n"
                       "    }\n  ],\n  \"soFones\": []\n}");
  EXPECT_FALSE(fs::exists(salva / "multipista.json.tmp"));

  // Renaming: the same cleaned name changes nothing; a taken name gets the next number.
  EXPECT_EQ(*demo_renomear({}, salva.string(), "  a- b-c 2 "), json::Json(salva.string()));
  // "a- b-c" is taken by the folder made earlier, and "a- b-c 2" still exists as the folder being
  // renamed, so the first free number is 3.
  auto r = demo_renomear({}, salva.string(), "a- b-c");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::Json((raiz_ / "a- b-c 3").string()));

  // Only direct, visible sub-folders of the library; links are followed before the check.
  fs::create_directories(t() / "fora");
  // The link sits directly inside the library but leads out of it, so a check on the unresolved
  // path would accept it.
  fs::create_symlink(t() / "fora", raiz_ / "atalho");
  fs::create_directories(raiz_ / "a- b-c" / "funda");
  // A folder that exists in the wrong place and a folder that does not exist give different
  // messages; an empty path counts as not found.
  const std::pair<std::string, const char*> alheias[] = {
      {(raiz_ / ".importando").string(), "Essa multipista não é sua."},
      {raiz_.string(), "Essa multipista não é sua."},
      {(raiz_ / "a- b-c" / "funda").string(), "Essa multipista não é sua."},
      {(raiz_ / "atalho").string(), "Essa multipista não é sua."},
      {(t() / "fora").string(), "Essa multipista não é sua."},
      {(raiz_ / "sumiu").string(), "Não achei essa multipista."},
      {"", "Não achei essa multipista."},
  };
  for (const auto& [alvo, erro] : alheias) {
    // Permanent deletion is allowed in this call, so the refusal has to come from the check of the
    // folder's place. The file system check after the loop confirms that the link's target
    // survived.
    EXPECT_EQ(demo_apagar({}, alvo, true).error(), erro) << alvo;
    EXPECT_EQ(demo_renomear({}, alvo, "x").error(), erro) << alvo;
  }
  EXPECT_TRUE(fs::is_directory(t() / "fora"));

  // Delete: to the trash, with its info file.
  auto a = demo_apagar({}, (raiz_ / "a- b-c 3").string(), std::nullopt);
  ASSERT_TRUE(a) << a.error();
  // The reply tells the page what happened: "lixeira" for a move to the trash, "apagada" for a
  // permanent deletion.
  EXPECT_EQ(*a, json::Json("lixeira"));
  // The home trash lies under XDG_DATA_HOME, which the fixture points into the temporary folder,
  // so the real trash of whoever runs the tests is not touched.
  const fs::path lixo = t() / "dados" / "Trash";
  EXPECT_TRUE(fs::exists(lixo / "files" / "a- b-c 3" / "multipista.json"));
  std::ifstream info(lixo / "info" / "a- b-c 3.trashinfo");
  std::string l1, l2, l3;
  std::getline(info, l1);
  std::getline(info, l2);
  std::getline(info, l3);
  EXPECT_EQ(l1, "[Trash Info]");
  std::string codificado = (raiz_ / "a- b-c 3").string();
  // Encodes the blanks of the expected path, so "a- b-c 3" becomes "a-%20b-c%203". The loop ends
  // because the inserted text has no blank in it.
  for (std::size_t i; (i = codificado.find(' ')) != std::string::npos;) codificado.replace(i, 1, "%20");
  EXPECT_EQ(l2, "Path=" + codificado);
  // The time of deletion varies from run to run, so just the key and the century are compared.
  EXPECT_TRUE(l3.starts_with("DeletionDate=20")) << l3;
  // A second folder of the same name gets its own entry.
  fs::create_directories(raiz_ / "a- b-c 3");
  EXPECT_EQ(*demo_apagar({}, (raiz_ / "a- b-c 3").string(), std::nullopt), json::Json("lixeira"));
  EXPECT_TRUE(fs::exists(lixo / "info" / "a- b-c 3.2.trashinfo"));

  // A trash that cannot take the folder: nothing is deleted unless asked for.
  fs::remove_all(lixo);
  // A regular file where the trash folder should be keeps its sub-folders from being made,
  // whatever the user's rights.
  escrever(lixo, "nao e pasta");
  auto n = demo_apagar({}, (raiz_ / "a- b-c").string(), std::nullopt);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "Não deu para mandar para a lixeira; nada foi apagado.");
  EXPECT_TRUE(fs::is_directory(raiz_ / "a- b-c" / "funda"));
  // The same folder with the last argument true: now that the trash has failed, the permanent
  // deletion is allowed.
  EXPECT_EQ(*demo_apagar({}, (raiz_ / "a- b-c").string(), true), json::Json("apagada"));
  EXPECT_FALSE(fs::exists(raiz_ / "a- b-c"));

  // Clearing the staging area, then saving from it.
  auto outra = demo_nova_importacao({});
  EXPECT_EQ(*demo_limpar_importacoes({}), json::Json(nullptr));
  EXPECT_FALSE(fs::exists(raiz_ / ".importando"));
  // Clearing again with no staging folder left is a success, not an error.
  EXPECT_EQ(*demo_limpar_importacoes({}), json::Json(nullptr));
  // The track list is empty as well, yet the message is about the cleared import, so the folder is
  // checked before the tracks.
  EXPECT_EQ(demo_salvar({}, outra->get<std::string>(), "x", {}, std::nullopt).error(),
            "A importação já foi limpa. Abra os arquivos de novo.");
}

// Returns the file's lines without their newlines. A file that cannot be opened gives an empty
// list, so callers check the size before they index it.
std::vector<std::string> linhas(const fs::path& p) {
  std::ifstream f(p);
  std::vector<std::string> r;
  for (std::string l; std::getline(f, l);) r.push_back(l);
  return r;
}

// GLib's own trash writes the same layout: its entry for a folder of the same path says the
// same, and the two entries do not collide.
TEST_F(DemoNoDisco, LixeiraComoADoGio) {
  if (!plataforma::programa_existe("gio")) GTEST_SKIP() << "gio is missing";
  // The blank and the accent make both programs percent-encode the path, which is where two
  // encoders could differ.
  const fs::path pasta = raiz_ / "Ao vivo é";
  fs::create_directories(pasta);
  ASSERT_TRUE(mandar_para_lixeira(pasta));
  // The same path is made again, so gio finds the plain entry name taken and has to choose another
  // one.
  fs::create_directories(pasta);
  // gio inherits this process's environment and so uses the fixture's trash. The time limit keeps
  // a stuck gio from blocking the tests, and the quotes protect the blank in the path.
  const std::string cmd = "timeout 20 gio trash '" + pasta.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const fs::path info = t() / "dados" / "Trash" / "info";
  std::vector<fs::path> entradas;
  for (const auto& e : fs::directory_iterator(info)) entradas.push_back(e.path());
  ASSERT_EQ(entradas.size(), 2u);
  const auto nossa = linhas(info / "Ao vivo é.trashinfo");
  // A directory is listed in no fixed order, so the other program's entry is whichever of the two
  // is not ours.
  const auto dele = linhas(entradas[0].filename() == "Ao vivo é.trashinfo" ? entradas[1] : entradas[0]);
  ASSERT_EQ(nossa.size(), 3u);
  ASSERT_EQ(dele.size(), 3u);
  EXPECT_EQ(nossa[0], dele[0]);
  EXPECT_EQ(nossa[1], dele[1]);
  // The two deletions may fall in different seconds, so equal length stands for an equal date
  // format.
  EXPECT_EQ(nossa[2].size(), dele[2].size()) << nossa[2] << " / " << dele[2];
}

// A folder on another file system goes to the trash at the top of that file system.
TEST_F(DemoNoDisco, LixeiraDeOutroVolume) {
  // The case needs /dev/shm to be the top of a file system of its own, apart from the home
  // folder's; in a container or a chroot it is often a plain folder, or one inside /dev.
  struct stat a{}, b{}, c{};
  // The device numbers are read after all three calls have succeeded, since || stops at the first
  // true condition.
  if (::stat("/dev/shm", &b) != 0 || ::stat(t().c_str(), &a) != 0 || ::stat("/dev", &c) != 0 ||
      a.st_dev == b.st_dev || c.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is not a file system of its own beside the home folder: no second file system to try";
  std::string modelo = "/dev/shm/qz-demo-XXXXXX";
  if (mkdtemp(modelo.data()) == nullptr) GTEST_SKIP() << "/dev/shm cannot be written here: no second file system to try";
  const fs::path outro = modelo;
  const fs::path lixo = "/dev/shm/.Trash-" + std::to_string(::getuid());
  // A name of this run's own: other runs may share that trash.
  const std::string nome = "Show-" + outro.filename().string();
  fs::create_directories(outro / nome);
  // Results are collected first, then everything is cleaned up, and the assertions come last: a
  // failed ASSERT returns at once and would otherwise leave files behind in /dev/shm.
  const bool foi = mandar_para_lixeira(outro / nome);
  const auto info = linhas(lixo / "info" / (nome + ".trashinfo"));
  const bool movida = fs::is_directory(lixo / "files" / nome);
  std::error_code ec;
  fs::remove_all(lixo / "files" / nome, ec);
  fs::remove(lixo / "info" / (nome + ".trashinfo"), ec);
  fs::remove_all(outro, ec);
  // fs::remove does not delete a folder with content, so entries of other runs stay. The two
  // sub-folders come before their parent, which can be removed once they are gone.
  for (const auto& vazia : {lixo / "files", lixo / "info", lixo}) fs::remove(vazia, ec);  // only when empty
  ASSERT_TRUE(foi);
  EXPECT_TRUE(movida);
  ASSERT_GE(info.size(), 2u);
  EXPECT_EQ(info[1], "Path=" + outro.filename().string() + "/" + nome);  // relative to the top of its file system
}

TEST_F(DemoNoDisco, MostrarPastaPeloDesktop) {
  plataforma::SistemaGravado gravado;
  // From here on, requests to the desktop are recorded in this local object and no file manager
  // opens.
  plataforma::instalar_sistema(&gravado);
  // Removes the folder that SetUp made, to show that the command creates it again before showing
  // it.
  fs::remove_all(raiz_);
  EXPECT_EQ(*demo_mostrar_pasta({}), json::Json(nullptr));
  EXPECT_TRUE(fs::is_directory(raiz_));
  gravado.responde = false;
  EXPECT_FALSE(demo_mostrar_pasta({}));
  // The installed pointer refers to a local variable, so it must be withdrawn before the test
  // returns. The checks before this point are EXPECTs, which do not leave early; the first ASSERT
  // comes after it.
  plataforma::instalar_sistema(nullptr);
  ASSERT_FALSE(gravado.chamadas.empty());
  EXPECT_NE(gravado.chamadas.front().find(raiz_.string()), std::string::npos) << gravado.chamadas.front();
}

// Downloads from a local HTTPS server standing in for the maker's.
class DemoDownloads : public ::testing::Test {
 protected:
  // Runs once for the whole suite, since the HTTPS server is shared by its tests. The folder is
  // made first because the server's files and its configuration live in it, and the network
  // settings come last because they need the server's port and CA.
  static void SetUpTestSuite() {
    plataforma::iniciar(2);
    www_ = new PastaTemporaria;
    const auto w = (*www_)();
    const std::string raiz = (w / "www").string();
    auto b64 = [](std::string_view d) {
      return cripto::para_base64(cripto::sha256(cripto::vista(d)), cripto::Base64::padrao);
    };
    // nginx prefers an exact location, then the longest prefix, so the special cases override the
    // first rule. At 2 kB/s the 1 MiB file under "lenta" would take over eight minutes.
    // "certo.mp3" is sent with its true hash in Repr-Digest, and "torto.mp3" with the hash of
    // other content in the older Digest header.
    const std::string locais =
        "location /downloads/demo/ { root " + raiz + "; }\n"
        "location /downloads/demo/lenta/ { root " + raiz + "; limit_rate 2k; }\n"
        "location = /downloads/demo/digest/certo.mp3 { root " + raiz + "; add_header Repr-Digest \"sha-256=:" +
        b64("conteudo") + ":\"; }\n"
        "location = /downloads/demo/digest/torto.mp3 { root " + raiz + "; add_header Digest \"SHA-256=" +
        b64("outro") + "\"; }\n";
    servidor_ = new teste::ServidorHttpsDeTeste(w / "nginx", {"qz.test"}, locais);
    const fs::path d = w / "www" / "downloads" / "demo";
    // Eleven bytes, so that a request for 10 finds the file too long and one for 12 finds it too
    // short.
    escrever(d / "maior" / "a.mp3", "12345678901");
    escrever(d / "retoma" / "a.mp3", "aaaa");
    escrever(d / "retoma" / "b c.mp3", "bbbbbb");
    escrever(d / "retoma" / "Voz É.wav", "vv");
    escrever(d / "lenta" / "grande.mp3", std::string(1 << 20, 'x'));
    escrever(d / "digest" / "certo.mp3", "conteudo");
    // Same 8 bytes as certo.mp3: the size check passes and only the announced hash can reject the
    // file.
    escrever(d / "digest" / "torto.mp3", "conteudo");
    rede::Configuracao c;
    c.servidor = "qz.test";
    c.ca_extra = servidor_->ca();
    // Connections meant for port 443 go to the local server's port, while addresses and the
    // certificate check keep the name qz.test.
    c.conectar_em = {":443:127.0.0.1:" + std::to_string(servidor_->porta())};
    rede::definir_configuracao(c);
  }
  static void TearDownTestSuite() {
    // The server goes first, because it works from files inside the folder deleted next.
    delete servidor_;
    delete www_;
  }
  void SetUp() override {
    // Checked here and not in the suite's set-up: a fatal failure in SetUp makes googletest skip
    // the test's body, so no test runs against a missing server.
    ASSERT_TRUE(servidor_->pronto()) << "nginx or openssl did not start";
    setenv("XDG_DATA_HOME", (t_() / "dados").c_str(), 1);
    prontas_ = *pasta_das_prontas();
    // The server is shared, so its log is emptied to let each test count its own requests.
    servidor_->limpar_registro();
  }
  // Polls every 10 ms until the download reports its end, success or not. After 120 seconds it
  // returns the last progress, still unfinished, so a stuck download cannot hang the run. An id
  // that was never requested reports itself as finished and returns at once.
  static json::Json esperar_fim(const std::string& id) {
    const auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto p = progresso_da_pronta(id);
    while (!p["terminou"].get<bool>() && std::chrono::steady_clock::now() < fim) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      p = progresso_da_pronta(id);
    }
    return p;
  }
  // Lists the partial files left in a download folder. The error code turns a folder that was
  // never made into an empty list, which is a valid outcome for a failed download.
  static std::vector<fs::path> temporarios(const fs::path& pasta) {
    std::vector<fs::path> r;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(pasta, ec))
      if (e.path().filename().string().starts_with(".parcial-")) r.push_back(e.path());
    return r;
  }
  // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite, so tests use
  // them without freeing them.
  static inline PastaTemporaria* www_ = nullptr;
  static inline teste::ServidorHttpsDeTeste* servidor_ = nullptr;
  PastaTemporaria t_;
  fs::path prontas_;
};

TEST_F(DemoDownloads, TamanhoErradoOuRecusaNaoDeixaTemporario) {
  struct Caso {
    const char* id;
    std::vector<ArquivoDaPronta> arquivos;
    const char* erro;
  } casos[] = {
      {"maior", {{"a.mp3", 10}}, "arquivo maior que o esperado"},
      {"maior", {{"a.mp3", 12}}, "arquivo incompleto"},
      {"nao-ha", {{"a.mp3", 3}}, "o servidor respondeu 404"},
  };
  for (const auto& c : casos) {
    // The id "maior" is started twice. That works because esperar_fim saw the first download end,
    // and a finished one can be replaced.
    ASSERT_TRUE(baixar_pronta({}, c.id, "qualquer", c.arquivos));
    const auto p = esperar_fim(c.id);
    EXPECT_EQ(p["erro"], c.erro) << p.dump();
    EXPECT_EQ(p["pasta"], nullptr);
    // A failure must leave neither a partial file nor one under the final name, or a later check
    // could take the pack for complete.
    EXPECT_TRUE(temporarios(prontas_ / c.id).empty());
    EXPECT_FALSE(fs::exists(prontas_ / c.id / "a.mp3"));
  }
  EXPECT_EQ(progresso_da_pronta("nunca"),
            json::Json::parse(R"({"id":"nunca","feitos":0,"total":0,"terminou":true,"erro":"sem-pedido","pasta":null})"));
  // The capital letter alone makes this id invalid, and the refusal comes from the call itself,
  // without a download to wait for.
  EXPECT_EQ(baixar_pronta({}, "Maior", "", {{"a.mp3", 1}}).error(), "Pronta inválida.");
  EXPECT_EQ(pronta_no_aparelho({}, "a", {{"a.ogg", 1}}).error(), "Pronta inválida.");
}

TEST_F(DemoDownloads, RetomaSoOQueFaltaComNomesCodificados) {
  const std::vector<ArquivoDaPronta> arquivos{{"a.mp3", 4}, {"b c.mp3", 6}, {"Voz É.wav", 2}};
  escrever(prontas_ / "retoma" / "a.mp3", "AAAA");  // already there with its size
  EXPECT_EQ(*pronta_no_aparelho({}, "retoma", arquivos), json::Json(nullptr));
  ASSERT_TRUE(baixar_pronta({}, "retoma", "", arquivos));
  const auto p = esperar_fim("retoma");
  // The 12 bytes done are 4 + 6 + 2, so the file that was already there counts as progress too.
  EXPECT_EQ(p, json::Json::parse(R"({"id":"retoma","feitos":12,"total":12,"terminou":true,"erro":null,"pasta":")" +
                                 (prontas_ / "retoma").string() + "\"}"));
  auto log = servidor_->registro_com(2);
  // Two requests for three files: the one already present was not asked for. The lines below also
  // fix the order, which is that of the list.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].starts_with("qz.test /downloads/demo/retoma/b%20c.mp3 ")) << log[0];
  EXPECT_TRUE(log[1].starts_with("qz.test /downloads/demo/retoma/Voz%20%C3%89.wav ")) << log[1];
  std::ifstream f(prontas_ / "retoma" / "a.mp3");
  // The server's copy is "aaaa" in small letters, so the capitals prove that the local file was
  // kept.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "AAAA");
  EXPECT_EQ(*pronta_no_aparelho({}, "retoma", arquivos), json::Json((prontas_ / "retoma").string()));
  // Cuts the file from 6 bytes to 5. The pack no longer counts as present, because sizes are
  // compared and not just names.
  fs::resize_file(prontas_ / "retoma" / "b c.mp3", 5);
  EXPECT_EQ(*pronta_no_aparelho({}, "retoma", arquivos), json::Json(nullptr));
}

TEST_F(DemoDownloads, ConfereODigestQuandoOServidorDa) {
  ASSERT_TRUE(baixar_pronta({}, "digest", "", {{"certo.mp3", 8}}));
  EXPECT_EQ(esperar_fim("digest")["erro"], nullptr);
  EXPECT_TRUE(fs::exists(prontas_ / "digest" / "certo.mp3"));

  // A file that does not match is fetched once more, then the download gives up.
  servidor_->limpar_registro();
  ASSERT_TRUE(baixar_pronta({}, "digest", "", {{"torto.mp3", 8}}));
  EXPECT_EQ(esperar_fim("digest")["erro"], "arquivo não confere");
  // One request for the first attempt and one for the single retry.
  EXPECT_EQ(servidor_->registro_com(2).size(), 2u);
  EXPECT_FALSE(fs::exists(prontas_ / "digest" / "torto.mp3"));
  EXPECT_TRUE(temporarios(prontas_ / "digest").empty());
}

TEST_F(DemoDownloads, CancelarParaLogo) {
  const std::vector<ArquivoDaPronta> arquivos{{"grande.mp3", 1 << 20}};
  ASSERT_TRUE(baixar_pronta({}, "lenta", "", arquivos));
  // Wait until bytes flow, then a second start leaves the running download alone.
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (progresso_da_pronta("lenta")["feitos"].get<std::uint64_t>() == 0 && std::chrono::steady_clock::now() < limite)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(progresso_da_pronta("lenta")["feitos"].get<std::uint64_t>(), 0u);
  // Starting an id that is still running succeeds without a new download; the count of bytes done
  // stays above zero, where a restart would begin again from nothing.
  ASSERT_TRUE(baixar_pronta({}, "lenta", "", arquivos));
  EXPECT_GT(progresso_da_pronta("lenta")["feitos"].get<std::uint64_t>(), 0u);

  const auto antes = std::chrono::steady_clock::now();
  cancelar_pronta("lenta");
  const auto p = esperar_fim("lenta");
  const auto demora = std::chrono::steady_clock::now() - antes;
  EXPECT_EQ(p["erro"], "cancelado");
  // About 100 ms on an idle machine; the whole file at the server's 2 kB/s would take minutes.
  EXPECT_LT(demora, std::chrono::seconds(30));
  EXPECT_TRUE(temporarios(prontas_ / "lenta").empty());

  // After a cancel a new start is a fresh download.
  ASSERT_TRUE(baixar_pronta({}, "lenta", "", arquivos));
  // The cancelled state of the first run must not show through: the new start has replaced it by
  // the time baixar_pronta returns.
  EXPECT_FALSE(progresso_da_pronta("lenta")["terminou"].get<bool>());
  cancelar_pronta("lenta");
  // The second download is cancelled and waited for as well, so that nothing is still writing when
  // the fixture removes its folder.
  EXPECT_EQ(esperar_fim("lenta")["erro"], "cancelado");
}

// A server that takes the connection and never says a word: the cancel is still seen while the
// download waits for it.
TEST_F(DemoDownloads, CancelarEnquantoOServidorCala) {
  // A plain socket takes the place of nginx, because the test needs a peer that accepts the
  // connection and then stays silent.
  const int escuta = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the system picks a free one; getsockname reads it back for the
  // client's settings.
  ASSERT_EQ(::bind(escuta, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(escuta, 4), 0);
  socklen_t n = sizeof a;
  ::getsockname(escuta, reinterpret_cast<sockaddr*>(&a), &n);
  rede::Configuracao c;
  c.servidor = "qz.test";
  c.ca_extra = servidor_->ca();
  c.conectar_em = {":443:127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
  // Made long on purpose: if the download ends within the 30 seconds allowed below, the cancel
  // ended it and not this limit.
  c.tempo_de_conexao = std::chrono::seconds(60);
  rede::definir_configuracao(c);

  ASSERT_TRUE(baixar_pronta({}, "calada", "", {{"a.mp3", 5}}));
  // The download has connected and sent its first bytes: it now waits for the server's answer.
  pollfd espera{escuta, POLLIN, 0};
  // A listening socket becomes readable when a connection is waiting, so this blocks until the
  // download has connected, for 60 seconds at most.
  ASSERT_EQ(::poll(&espera, 1, 60000), 1) << "the download never connected";
  const int conexao = ::accept4(escuta, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conexao, 0);
  espera = {conexao, POLLIN, 0};
  // Readable now means that the client's opening TLS bytes have arrived. Nothing is sent back, so
  // the download is held inside the handshake when the cancel comes.
  ASSERT_EQ(::poll(&espera, 1, 60000), 1) << "the download sent nothing";
  EXPECT_FALSE(progresso_da_pronta("calada")["terminou"].get<bool>());
  const auto antes = std::chrono::steady_clock::now();
  cancelar_pronta("calada");
  EXPECT_EQ(esperar_fim("calada")["erro"], "cancelado");
  // Well before the 60 s the connection would wait for the silent server.
  EXPECT_LT(std::chrono::steady_clock::now() - antes, std::chrono::seconds(30));
  ::close(conexao);
  ::close(escuta);
  // The network settings are shared by the whole process, so the address of the nginx server and a
  // shorter time limit are put back for the tests that follow.
  c.conectar_em = {":443:127.0.0.1:" + std::to_string(servidor_->porta())};
  c.tempo_de_conexao = std::chrono::seconds(8);
  rede::definir_configuracao(c);
}

}  // namespace
}  // namespace qz::studio
