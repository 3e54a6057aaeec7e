/*
 * Checks what happens to a command call from the page: the name is looked up in the table, the
 * JSON arguments are read, the body runs and one answer comes back. The fixture starts the
 * runtime, points the user folders at a temporary one and holds a fake window; calls go through
 * chamador_ and answers are compared, often by their exact text. The table tests look at the
 * registered commands without running them, and the final ones exercise the bounded waits and the
 * responder directly. Routes, identity cache and runtime outlive a single test, so a case that
 * poisons a lock or installs a fake system must undo it before it ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "comandos/despachante.hpp"
#include "comandos/lista_de_comandos.hpp"
#include "iem_host/rotas.hpp"
#include "mesas/quem.hpp"
#include "plataforma/runtime.hpp"
#include "plataforma/sistema.hpp"
#include "tests/janela_de_teste.hpp"
#include "tests/chamador_de_teste.hpp"

using namespace qz;
using namespace qz::comandos;
using namespace qz::contrato;
using json::Json;

namespace {

using teste::Chamador;
using teste::Resposta;

// casca_ registers itself as the window when the fixture is constructed, before SetUp, and
// unregisters when it is destroyed, after TearDown, so a window is in place for the whole body of
// a test.
class Despachante : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Nothing here stops the runtime again, which is
  // why the case that needs it not yet running uses a process of its own.
  static void SetUpTestSuite() { plataforma::iniciar(2); }
  // Commands that run for real (the stores among them) write into a folder of the test's own.
  void SetUp() override {
    // The process id keeps two copies of the program running at the same time out of each other's
    // folder.
    pasta_ = std::filesystem::temp_directory_path() / ("qz-despachante-" + std::to_string(::getpid()));
    for (const char* v : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const char* antigo = std::getenv(v);
      // The old value is copied into a string before setenv, which may invalidate the pointer
      // getenv gave. nullopt records that the variable was not set, which is different from set
      // but empty.
      antigos_.emplace_back(v, antigo ? std::optional<std::string>(antigo) : std::nullopt);
      ::setenv(v, (pasta_ / v).c_str(), 1);
    }
  }
  void TearDown() override {
    // A variable that did not exist before is removed rather than set to an empty text, so later
    // tests see the environment as it was.
    for (auto& [v, antigo] : antigos_) {
      if (antigo) ::setenv(v.c_str(), antigo->c_str(), 1);
      else ::unsetenv(v.c_str());
    }
    // With an error_code, remove_all reports a failure instead of throwing out of TearDown; a
    // folder that was never created is no error.
    std::error_code ec;
    std::filesystem::remove_all(pasta_, ec);
  }
  std::filesystem::path pasta_;
  std::vector<std::pair<std::string, std::optional<std::string>>> antigos_;
  teste::JanelaDeTeste casca_;
  Chamador chamador_;
};

// Pins the table as a whole: adding, removing or reclassifying a command means updating the totals
// below, where 85 + 99 + 5 gives the 189 entries.
TEST(TabelaDeComandos, FormasComprimentosENomesUnicos) {
  std::map<Forma, int> formas;
  std::set<std::size_t> comprimentos;
  std::set<std::string_view> nomes;
  for (const auto& c : tabela()) {
    ++formas[c.forma];
    comprimentos.insert(c.nome.size());
    // insert returns false in second when the name was already there, so a duplicate fails and is
    // printed. The lookup must then lead back to an entry of the same name.
    EXPECT_TRUE(nomes.insert(c.nome).second) << c.nome;
    ASSERT_NE(procurar_comando(c.nome), nullptr);
    EXPECT_EQ(procurar_comando(c.nome)->nome, c.nome);
  }
  EXPECT_EQ(tabela().size(), 189u);
  // mesa_escrever and what the page tells an in-ear-monitor session run in order on the main thread
  EXPECT_EQ(formas[Forma::S], 85);
  EXPECT_EQ(formas[Forma::T], 99);
  EXPECT_EQ(formas[Forma::D], 5);
  // The set is ordered, so its first and last elements are the shortest and longest name lengths.
  // Lengths 8 and 28 lie within that range but belong to no command.
  EXPECT_EQ(*comprimentos.begin(), 7u);
  EXPECT_EQ(*comprimentos.rbegin(), 31u);
  EXPECT_FALSE(comprimentos.contains(8));
  EXPECT_FALSE(comprimentos.contains(28));
}

TEST(TabelaDeComandos, SoNomesExatos) {
  // Near misses that must find nothing: another letter case, a trailing space, the empty text,
  // argument keys of iem_rotas, a bare prefix, and a real name one character short or one too
  // long. The lookup neither trims nor folds case nor matches prefixes.
  for (const char* n : {"Studio_disponivel", "studio_disponivel ", "", "conexao", "fones", "studio_",
                        "plugin:websocket|connect", "studio_disponive", "studio_disponivelx"})
    EXPECT_EQ(procurar_comando(n), nullptr) << n;
  EXPECT_NE(procurar_comando("studio_disponivel"), nullptr);
  EXPECT_NE(procurar_comando("studio_pedir_microfone"), nullptr);
  EXPECT_NE(procurar_comando("studio_microfone_estado"), nullptr);
}

TEST_F(Despachante, NomeDesconhecidoNaoEhTomado) {
  // The answer quotes the name exactly as the caller wrote it, capital letter included.
  auto r = chamador_.chamar("Studio_disponivel", Json::object());
  EXPECT_EQ(r.valor, "Command Studio_disponivel not found");
}

TEST_F(Despachante, TextosDaLeituraDeArgumentos) {
  struct Caso {
    const char* comando;
    const char* args;  // nullptr: a raw byte payload
    const char* erro;
  };
  // The texts are compared whole, so their wording is part of what is tested. The numbers sit just
  // outside a range or in the wrong form: 4294967296 is one more than u32 holds, 40000 exceeds
  // i16's 32767, 70000 exceeds u16's 65535, and 5.0 is refused for u32 although it is whole. Rows
  // that end in a plain Portuguese sentence got past the argument reading and were refused by the
  // body; the one with "extra" also shows that an anchor may be an array or an object.
  const Caso casos[] = {
      {"invalidate_mixer_identity_cache", "{}",
       "invalid args `ip` for command `invalidate_mixer_identity_cache`: command invalidate_mixer_identity_cache "
       "missing required key ip"},
      {"invalidate_mixer_identity_cache", R"({"ip":5})",
       "invalid args `ip` for command `invalidate_mixer_identity_cache`: invalid type: integer `5`, expected a string"},
      {"invalidate_mixer_identity_cache", nullptr,
       "invalid args `ip` for command `invalidate_mixer_identity_cache`: command invalidate_mixer_identity_cache "
       "expected a value for key ip but the IPC call used a bytes payload"},
      {"invalidate_mixer_identity_cache", R"({"ip":null})",
       "invalid args `ip` for command `invalidate_mixer_identity_cache`: invalid type: null, expected a string"},
      {"iem_rotas", R"({"conexao":-1,"fones":[]})",
       "invalid args `conexao` for command `iem_rotas`: invalid value: integer `-1`, expected u32"},
      {"iem_rotas", R"({"conexao":4294967296,"fones":[]})",
       "invalid args `conexao` for command `iem_rotas`: invalid value: integer `4294967296`, expected u32"},
      {"iem_rotas", R"({"conexao":5.0,"fones":[]})",
       "invalid args `conexao` for command `iem_rotas`: invalid type: floating point `5.0`, expected u32"},
      {"iem_rotas", R"({"conexao":1e3,"fones":[]})",
       "invalid args `conexao` for command `iem_rotas`: invalid type: floating point `1000.0`, expected u32"},
      {"iem_rotas", R"({"fones":[7]})",
       "invalid args `fones` for command `iem_rotas`: invalid type: integer `7`, expected struct FoneJs"},
      {"iem_rotas", R"({"conexao":1})", "invalid args `fones` for command `iem_rotas`: command iem_rotas missing required key fones"},
      {"nucleo_registrar_medicao", "{}",
       "invalid args `texto` for command `nucleo_registrar_medicao`: command nucleo_registrar_medicao missing "
       "required key texto"},
      {"studio_quantizar", R"({"pasta":"p","trecho":[["a"],1],"ancoras":[],"duracaoFinal":1,"nome":"n"})",
       "invalid args `trecho` for command `studio_quantizar`: invalid length 2, expected struct TrechoDaTela with 3 elements"},
      {"studio_quantizar", R"({"pasta":"p","trecho":[["a"],1,2,3],"ancoras":[],"duracaoFinal":1,"nome":"n"})",
       "invalid args `trecho` for command `studio_quantizar`: invalid length 4, expected fewer elements in array"},
      {"studio_quantizar", R"({"pasta":"p","trecho":[["a"],-1,2],"ancoras":[],"duracaoFinal":1,"nome":"n"})",
       "invalid args `trecho` for command `studio_quantizar`: invalid value: integer `-1`, expected u64"},
      {"studio_quantizar", R"({"pasta":"p","trecho":[["a"],1,2],"ancoras":[[5]],"duracaoFinal":1,"nome":"n"})",
       "invalid args `ancoras` for command `studio_quantizar`: invalid length 1, expected struct AncoraDaTela with 2 elements"},
      {"studio_quantizar", R"({"pasta":"p","trecho":[["a"],1,2],"ancoras":[[5,7,9]],"duracaoFinal":1,"nome":"n"})",
       "invalid args `ancoras` for command `studio_quantizar`: invalid length 3, expected fewer elements in array"},
      {"studio_quantizar", R"({"pasta":"p","trecho":[["a"],1,2],"ancoras":[[5,7],{"origem":5,"destino":7}],"duracaoFinal":1,"nome":"n","extra":1})",
       "O DO Revera ainda não está disponível neste sistema."},
      {"demo_som_repetir", R"({"trecho":[1]})",
       "invalid args `trecho` for command `demo_som_repetir`: invalid length 1, expected a tuple of size 2"},
      {"iem_push_meters", R"({"ch":[40000],"digi":[],"fx":[]})",
       "invalid args `ch` for command `iem_push_meters`: invalid value: integer `40000`, expected i16"},
      {"mesa_abrir", R"({"protocolo":"x","host":"h","onEvent":"canal:3"})",
       "invalid channel value `canal:3`, expected a string in the `__CHANNEL__:ID` format"},
      {"mesa_abrir", R"({"protocolo":"x","host":"h","onEvent":"__CHANNEL__:4294967296"})",
       "invalid channel value `__CHANNEL__:4294967296`, expected a string in the `__CHANNEL__:ID` format"},
      {"mesa_abrir", R"({"protocolo":"x","host":"h","onEvent":7})",
       "invalid args `onEvent` for command `mesa_abrir`: invalid type: integer `7`, expected a string"},
      {"mesa_abrir", R"({"protocolo":"x","host":"h","porta":70000,"onEvent":"__CHANNEL__:1"})",
       "invalid args `porta` for command `mesa_abrir`: invalid value: integer `70000`, expected u16"},
      {"studio_escolher_projeto", R"({"app":"ignored"})", "Toque numa gravação dos Recentes ou em Ver todos."},
      {"midi_abrir_bluetooth", "{}", "Bluetooth MIDI neste computador ainda não. Use o cabo USB."},
  };
  for (const auto& c : casos) {
    // Left empty for a row whose args is nullptr, which is how chamar is told to send bytes
    // instead of JSON. The other texts are dereferenced straight after parsing, so each row must
    // hold valid JSON.
    std::optional<Json> args;
    if (c.args) args = *json::analisar(c.args);
    auto r = chamador_.chamar(c.comando, std::move(args));
    // Without an answer there is nothing to compare, so the test stops here; a wrong text only
    // marks the row as failed and the remaining rows still run.
    ASSERT_TRUE(r.chegou) << c.comando;
    EXPECT_FALSE(r.ok) << c.comando << " " << (c.args ? c.args : "<bytes>");
    EXPECT_EQ(r.valor, c.erro) << c.comando << " " << (c.args ? c.args : "<bytes>");
  }
}

TEST_F(Despachante, OpcionaisNulosEChavesExtras) {
  // An optional argument given as null is accepted, and a key the command does not know is
  // ignored.
  EXPECT_TRUE(chamador_.chamar("iem_rotas", R"({"conexao":null,"fones":[],"outra":true})").ok);
  // A channel with a leading plus sign reads (the body runs and refuses the protocol word);
  // pending bodies answer after their arguments.
  auto r = chamador_.chamar("mesa_abrir", R"({"protocolo":"x","host":"h","porta":null,"onEvent":"__CHANNEL__:+5"})");
  EXPECT_EQ(r.valor, "protocolo de mesa desconhecido: x");
  auto travado = chamador_.chamar("iem_set_locked", R"({"locked":true})");  // the absent device: every member
  EXPECT_TRUE(travado.ok);
  EXPECT_EQ(travado.valor, Json(nullptr));
  // A required JSON argument takes null as its value (the body runs and cannot read it); a
  // missing one is refused by the table.
  EXPECT_EQ(chamador_.chamar("studio_trocar_plano", R"({"plano":null})").valor,
            "O projeto está com um formato que esta versão não toca.");
  EXPECT_NE(chamador_.chamar("studio_trocar_plano", "{}").valor,
            "O projeto está com um formato que esta versão não toca.");
  // The application handle is never read from the page.
  EXPECT_EQ(chamador_.chamar("firmware_baixado", R"({"appHandle":5,"sku":"a","canal":"b","versao":"c"})").valor,
            "índice de firmware não carregado");
}

// A raw byte payload fails every command at its first page value; commands without page
// values read nothing and run.
TEST_F(Despachante, CargaDeBytesFalhaNaPrimeiraChaveDeCadaComando) {
  for (const auto& c : tabela()) {
    // Reads nothing from the page and would ask the maker's server: not from this test.
    if (c.nome == "firmware_indice") continue;
    // The empty optional stands for the byte payload. Bodies without page values really run here,
    // which is one reason the fixture redirects the user folders.
    auto r = chamador_.chamar(std::string(c.nome), std::optional<Json>());
    ASSERT_TRUE(r.chegou) << c.nome;
    // Only an argument refusal is examined, and it must blame the byte payload. Other answers
    // pass, because a command that reads nothing from the page may succeed or fail for reasons of
    // its own.
    if (r.valor.is_string()) {
      const auto& t = r.valor.get_ref<const std::string&>();
      if (t.starts_with("invalid args `")) {
        EXPECT_NE(t.find("but the IPC call used a bytes payload"), std::string::npos) << c.nome << ": " << t;
      }
    }
  }
}

TEST_F(Despachante, PendentesDaoOTextoComum) {
  // A command still waiting for its body answers the common text with its name.
  EXPECT_EQ(texto_pendente("studio_tocar"), "Não deu para executar studio_tocar: ainda não está disponível nesta versão.");
  // Keeps two lists in step: each entry of CONTRATO must be found in the table, and the table's
  // pendente flag must agree with the entry's corpo. Giving a command its body means changing
  // both.
  for (const auto& e : CONTRATO) {
    auto* c = procurar_comando(e.nome);
    ASSERT_NE(c, nullptr) << e.nome;
    EXPECT_EQ(c->pendente, e.corpo == Corpo::pendente) << e.nome;
  }
}

TEST_F(Despachante, RotasPeloDespachanteETravaEnvenenada) {
  // The repeated 5 is dropped on the way in: master [5,5,9] is stored as {5, 9}, under the
  // aux_index 2. The guard lives in its own block, so the lock is free again before it is
  // poisoned.
  ASSERT_TRUE(chamador_.chamar("iem_rotas", R"({"conexao":3,"fones":[{"aux_index":2,"master":[5,5,9]}]})").ok);
  {
    auto g = iem::rotas_dos_fones().travar();
    ASSERT_TRUE(g);
    EXPECT_EQ((*g)->conexao, 3u);
    EXPECT_EQ((*g)->rotas.at(2).master, (std::vector<std::uint16_t>{5, 9}));
  }
  iem::rotas_dos_fones().envenenar_para_teste();
  // Had this call been carried out, its empty list would have changed the routes. After the lock
  // is healed the single route and connection 3 are still there, so the refusal left the state
  // untouched.
  auto r = chamador_.chamar("iem_rotas", R"({"fones":[]})");
  EXPECT_EQ(r.valor, "poisoned lock: another task failed inside");
  // The routes belong to the whole process; without this, later users of the lock would meet the
  // poison too.
  iem::rotas_dos_fones().curar_para_teste();
  auto g = iem::rotas_dos_fones().travar();
  EXPECT_EQ((*g)->rotas.size(), 1u);
  EXPECT_EQ((*g)->conexao, 3u);
}

TEST_F(Despachante, InvalidacaoEsqueceOEndereco) {
  // Two addresses share one identity key, so the test can tell what is forgotten for an address
  // from what is forgotten for the key.
  mesas::guardar_identidade("10.0.0.5", mesas::IdentidadeGuardada{.nome_do_aparelho = {}, .versao_do_firmware = {}, .codigo_de_identidade = {}, .uid_do_chip = {}, .mac = {}, .canais = 16}, "uid:abc");
  mesas::guardar_identidade("10.0.0.6", mesas::IdentidadeGuardada{.nome_do_aparelho = {}, .versao_do_firmware = {}, .codigo_de_identidade = {}, .uid_do_chip = {}, .mac = {}, .canais = 16}, "uid:abc");
  ASSERT_TRUE(mesas::identidade_por_ip("10.0.0.5"));
  EXPECT_FALSE(chamador_.chamar("invalidate_mixer_identity_cache", "{}").ok);
  EXPECT_TRUE(mesas::identidade_por_ip("10.0.0.5"));  // a refused call forgets nothing
  EXPECT_TRUE(chamador_.chamar("invalidate_mixer_identity_cache", R"({"ip":"10.0.0.5"})").ok);
  EXPECT_FALSE(mesas::identidade_por_ip("10.0.0.5"));
  auto g = mesas::cache_de_identidade().travar();
  EXPECT_FALSE((*g)->por_chave.contains("uid:abc"));
  EXPECT_TRUE((*g)->chave_do_ip.contains("10.0.0.6"));
}

TEST_F(Despachante, SegundaTelaEMicrofone) {
  casca_.abertas = {"main", "detalhe-1", "detalhe-2"};
  EXPECT_TRUE(chamador_.chamar("second_screen_close", "{}").ok);
  EXPECT_EQ(casca_.abertas, std::vector<std::string>{"main"});
  // Closing again with no detail window left is still a success.
  EXPECT_TRUE(chamador_.chamar("second_screen_close", "{}").ok);

  plataforma::SistemaGravado gravado;
  // The pointer refers to a local object, so it has to be taken out before the test returns. The
  // checks in between are EXPECT, which do not leave early, so the reset below is reached after a
  // failed check too.
  plataforma::instalar_sistema(&gravado);
  EXPECT_TRUE(chamador_.chamar("studio_abrir_ajustes_microfone", "{}").ok);
  gravado.responde = false;
  EXPECT_EQ(chamador_.chamar("studio_abrir_ajustes_microfone", "{}").valor,
            "Não deu para abrir as Configurações do sistema.");
  plataforma::instalar_sistema(nullptr);
  // The refused attempt is recorded as well, hence two calls.
  EXPECT_EQ(gravado.chamadas.size(), 2u);
}

TEST(DespachanteAssincrono, ArgumentoFaltandoEhRecusadoDepoisDoRetorno) {
  // The runtime must not be running yet, and other tests of this program start it and never
  // stop it: the case runs in a fresh copy of the program, whatever ran before it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The parent sees only the exit code and stderr, so the child gathers its findings in one flag
  // and prints them if it is false. The call is dispatched before the runtime starts: it must be
  // accepted yet unanswered, and the refusal must arrive after iniciar. The child polls for up to
  // 2000 times 5 ms, about 10 s.
  EXPECT_EXIT(
      {
        std::atomic<bool> respondido{false};
        Json valor;
        plataforma::Chamada c;
        c.nome = "durable_set";
        c.argumentos = Json::object();
        c.resposta = plataforma::Respondedor([&](bool, Json v) {
          valor = std::move(v);
          // Set after valor is stored: the polling thread reads valor in the comparison only once
          // it has seen this flag, so it gets the complete value.
          respondido = true;
        });
        // The task must wait for the runtime, and the dispatcher has returned.
        bool aceito = despachar_comando(std::move(c));
        bool cedo = respondido.load();
        plataforma::iniciar(1);
        for (int i = 0; i < 2000 && !respondido; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const Json esperado =
            "invalid args `chave` for command `durable_set`: command durable_set missing required key chave";
        bool certo = aceito && !cedo && respondido.load() && valor == esperado;
        if (!certo) std::fprintf(stderr, "aceito=%d cedo=%d respondido=%d valor=%s\n", aceito, cedo,
                                 respondido.load(), valor.dump().c_str());
        plataforma::parar();
        std::_Exit(certo ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Waits never queue behind one another: as many as the bound run at once, the next is refused at
// once, and a wait that ended (or threw) frees its place.
TEST(Esperas, TodasAoMesmoTempoEAsDemaisRecusadas) {
  using namespace std::chrono_literals;
  // Polls every 5 ms for about 10 s at most, then evaluates the condition one last time for the
  // result.
  auto ate = [](auto condicao) {
    for (int i = 0; i < 2000 && !condicao(); ++i) std::this_thread::sleep_for(5ms);
    return condicao();
  };
  // The count covers the whole process, so waits left by earlier tests must end first; otherwise
  // the loop below would be refused before reaching the bound.
  ASSERT_TRUE(ate([] { return plataforma::esperas_em_curso() == 0; }));
  std::mutex m;
  std::condition_variable cv;
  std::size_t rodando = 0;
  bool soltar = false;
  for (std::size_t i = 0; i < plataforma::LIMITE_DE_ESPERAS; ++i)
    ASSERT_TRUE(plataforma::espera([&] {
      // The wait holds its place until soltar is set. It refers to locals of this test, which
      // therefore must not return before the running count is back to zero.
      std::unique_lock l(m);
      ++rodando;
      cv.notify_all();
      cv.wait(l, [&] { return soltar; });
    }));
  {
    std::unique_lock l(m);
    // No wait can finish before soltar, so the counter reaches the bound only if all of them are
    // running together. Queued ones would leave it short and the 10 s would run out.
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return rodando == plataforma::LIMITE_DE_ESPERAS; })) << rodando;
  }
  bool rodou = false;
  // Refused means dropped, not postponed: rodou is looked at again after all waits have ended,
  // when a queued one would have had its chance.
  EXPECT_FALSE(plataforma::espera([&] { rodou = true; }));
  std::optional<Json> recusa;
  // The variant for calls turns the refusal into an answer. recusa is read on the next line, so
  // the rejection has to arrive before this returns.
  plataforma::espera_da_chamada(plataforma::Respondedor([&](bool ok, Json v) { recusa = ok ? Json("ok") : v; }),
                             [&](plataforma::Respondedor& r) { r.resolver(nullptr); });
  EXPECT_EQ(recusa, Json(std::string(plataforma::TEXTO_ESPERAS_DEMAIS)));
  {
    // Changing the flag under the mutex keeps a wait from testing it, missing the notification and
    // then sleeping for good.
    std::lock_guard l(m);
    soltar = true;
  }
  cv.notify_all();
  EXPECT_TRUE(ate([] { return plataforma::esperas_em_curso() == 0; }));
  EXPECT_FALSE(rodou);
  std::atomic<bool> depois{false};
  // The exception must not escape from the wait's thread, and the count must still fall to zero
  // afterwards.
  EXPECT_TRUE(plataforma::espera([] { throw std::runtime_error("falhou"); }));
  EXPECT_TRUE(plataforma::espera([&] { depois = true; }));
  EXPECT_TRUE(ate([&] { return depois.load() && plataforma::esperas_em_curso() == 0; }));
}

TEST(Respondedor, RespondeUmaVezEPerdidoRejeita) {
  int vezes = 0;
  Json ultimo;
  {
    plataforma::Respondedor r([&](bool ok, Json v) {
      ++vezes;
      ultimo = ok ? v : Json("rejeitado");
    });
    // The first answer wins. The rejection after it and the destruction at the end of the block
    // add nothing, so vezes stays 1 and the value stays 1.
    r.resolver(1);
    r.rejeitar("x");
  }
  EXPECT_EQ(vezes, 1);
  EXPECT_EQ(ultimo, 1);
  // A responder destroyed without an answer rejects from its destructor, so the caller is not left
  // waiting.
  bool rejeitado = false;
  { plataforma::Respondedor r([&](bool ok, Json) { rejeitado = !ok; }); }
  EXPECT_TRUE(rejeitado);
}

}  // namespace
