/*
 * Tests the updater from its version and signature helpers up to the plug-in's commands, which run
 * against a local HTTPS server. Packages, keys, the server's configuration and environment
 * variables are laid out once for the server tests. Each of those picks the server's answer
 * through a cookie, calls check to get an rid and, where a package is involved, hands that rid to
 * download. The results are judged by the answer, the files in Downloads, the channel's events,
 * the server's log and, for endless answers, the peak memory.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "casca/atualizador.hpp"
#include "rede/pedido_http.hpp"
#include "plataforma/runtime.hpp"
#include "tests/apoio_de_teste.hpp"
#include "tests/janela_de_teste.hpp"
#include "tests/servidor_de_teste.hpp"

using namespace qz;
using namespace qz::casca;
namespace fs = std::filesystem;
using json::Json;

namespace {

// Keeps the output text alone, so a failing script shows up later, for example in the
// 152-character check on the public key.
std::string executar(const std::string& cmd) { return teste::executar(cmd).texto; }

// Keys and signatures made by an independent implementation (Node's crypto).
struct Assinador {
  // The script gets the folder for its key pair and prints the public key. assinar passes the same
  // folder, so each object signs with its own key.
  explicit Assinador(fs::path pasta) : pasta_(std::move(pasta)) {
    fs::create_directories(pasta_);
    publica = executar(node() + " chaves '" + pasta_.string() + "'");
  }
  // The single quotes carry spaces in paths and comments through the shell; a value that itself
  // held a single quote would break the command.
  std::string assinar(const fs::path& arquivo, const std::string& alg, const std::string& comentario) const {
    return executar(node() + " assinar '" + pasta_.string() + "' '" + arquivo.string() + "' " + alg + " '" +
                    comentario + "'");
  }
  // The command changes directory before running the script, so the paths given to it must be
  // absolute. Without QZ_RAIZ the tests have to start in the source root.
  static std::string node() {
    const char* raiz = std::getenv("QZ_RAIZ");
    return std::string("cd '") + (raiz ? raiz : ".") + "/tests/cripto' && /usr/bin/node minisign.mjs";
  }
  fs::path pasta_;
  std::string publica;
};

// The machine's architecture as uname names it, in the update server's names.
std::string maquina() {
  struct utsname u {};
  ::uname(&u);
  std::string m = u.machine;
  // The older 32-bit x86 names fold into one and "armv7l" loses its suffix; a name such as x86_64
  // passes through unchanged.
  if (m == "i386" || m == "i486" || m == "i586") return "i686";
  if (m.starts_with("armv7")) return "armv7";
  if (m == "ppc64le") return "powerpc64le";
  return m;
}

TEST(Atualizador, VersoesEEndereco) {
  // Parts compare as numbers, so 2.10.0 beats 2.9.9, and missing parts count as zero, so 2.5
  // equals 2.5.0. A pre-release ranks below its release, and what follows a "+" does not count.
  struct Caso {
    const char *nova, *atual;
    bool mais_nova;
  } casos[] = {{"2.6.0", "2.5.0", true},  {"2.5.1", "2.5.0", true},       {"2.10.0", "2.9.9", true},
               {"3", "2.5.0", true},      {"2.5.0", "2.5.0", false},      {"2.4.9", "2.5.0", false},
               {"2.5.0-beta", "2.5.0", false}, {"2.5.0", "2.5.0-beta", true}, {"2.5.0+7", "2.5.0", false},
               {"2.5", "2.5.0", false}};
  for (const auto& c : casos) EXPECT_EQ(versao_mais_nova(c.nova, c.atual), c.mais_nova) << c.nova << " " << c.atual;
  // The architecture is the build's; on a native build, the machine's (arquitetura_teste.py
  // checks the other targets).
  EXPECT_EQ(endereco_de_busca("qz.test"),
            "https://qz.test/api/app/updater.php?target=linux&arch=" + maquina() + "&current_version=2.5.0");
  EXPECT_EQ(CHAVE_PUBLICA_PADRAO.size(), 152u);
  EXPECT_TRUE(ler_chave_publica(CHAVE_PUBLICA_PADRAO));
  EXPECT_FALSE(ler_chave_publica("bm90IGEga2V5"));

  // The version a signed trusted comment names.
  struct Comentario {
    const char *comentario, *versao;
    bool nomeia;
  } comentarios[] = {
      {"timestamp:1 file:QZ-Control-2.6.0.tar.gz", "2.6.0", true},
      {"timestamp:1\tfile:QZ-Control-2.6.0.tar.gz\thashed", "2.6.0", true},
      {"file:qz-control_v2.6.0_amd64.deb", "2.6.0", true},
      {"2.6.0", "2.6.0", true},
      {"version:2.6.0", "2.6.0", true},
      {"timestamp:1 file:QZ-Control-2.4.0.tar.gz", "9.9.9", false},
      {"timestamp:1 file:QZ-Control-2.4.0.tar.gz", "2.4", false},
      {"file:QZ-Control-2.6.0.1.tar.gz", "2.6.0", false},
      {"file:QZ-Control-12.6.0.tar.gz", "2.6.0", false},
      {"file:QZ-Control-1.2.6.0.tar.gz", "2.6.0", false},
      {"file:QZ-Control-2.6.01.tar.gz", "2.6.0", false},
      {"file:QZ-Control-2.6.0x.tar.gz", "2.6.0", false},
      {"c", "2.6.0", false},
      {"", "2.6.0", false},
      {"file:x-2.6.0", "", false},
  };
  for (const auto& c : comentarios)
    EXPECT_EQ(comentario_nomeia_versao(c.comentario, c.versao), c.nomeia) << c.comentario << " / " << c.versao;
}

TEST(Atualizador, AssinaturasMinisign) {
  const fs::path pasta = fs::temp_directory_path() / ("qz-minisign-" + std::to_string(::getpid()));
  fs::remove_all(pasta);
  // Two key pairs in separate folders: the second makes a valid signature that the first key must
  // still refuse.
  Assinador dono(pasta / "dono"), outro(pasta / "outro");
  ASSERT_EQ(dono.publica.size(), 152u) << dono.publica;
  auto chave = ler_chave_publica(dono.publica);
  ASSERT_TRUE(chave) << chave.error();
  const std::string dados = "o pacote da versão nova\n";
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // script signs the file.
  std::ofstream(pasta / "pacote") << dados;

  const std::string pre = dono.assinar(pasta / "pacote", "ED", "timestamp:1 file:pacote");
  // The legacy form signs the whole package: it needs it whole to be checked.
  const std::string legado = dono.assinar(pasta / "pacote", "Ed", "x");
  const std::string alheia = outro.assinar(pasta / "pacote", "ED", "x");
  std::string comentario_trocado = pre;
  // Swaps in text of the same length, so the signature file keeps its shape and differs in a
  // single character of the signed comment.
  comentario_trocado.replace(comentario_trocado.find("timestamp:1"), 11, "timestamp:2");
  // A signature by another key has its own message; a changed package, a changed comment, garbage
  // and empty text share the other one.
  struct Caso {
    const char* o_que;
    std::string dados, assinatura;
    const char* erro;  // nullptr: accepted
  } casos[] = {
      {"pre-hashed", dados, pre, nullptr},
      {"pre-hashed as base64", dados, cripto::para_base64(cripto::vista(pre), cripto::Base64::padrao), nullptr},
      {"legacy", dados, legado, nullptr},
      {"changed package", dados + "!", pre, "a assinatura não confere."},
      {"changed trusted comment", dados, comentario_trocado, "a assinatura não confere."},
      {"another key", dados, alheia, "a assinatura é de outra chave."},
      {"garbage", dados, "untrusted comment: x\nAAAA\n", "a assinatura não confere."},
      {"empty", dados, "", "a assinatura não confere."},
  };
  for (const auto& c : casos) {
    auto r = verificar_assinatura(c.dados, c.assinatura, *chave);
    if (!c.erro) {
      EXPECT_TRUE(r) << c.o_que << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.o_que;
      EXPECT_EQ(r.error(), c.erro) << c.o_que;
    }
  }
  fs::remove_all(pasta);
}

// The process's peak resident memory (kB) since the last `zerar_pico`.
std::uint64_t pico_de_memoria_kb() {
  std::ifstream f("/proc/self/status");
  for (std::string l; std::getline(f, l);)
    if (l.starts_with("VmHWM:")) return std::stoull(l.substr(6));
  // Reached when the status file has no such line.
  return 0;
}
// On Linux, writing 5 here resets the peak to the current resident size. Without it, a higher peak
// from an earlier test would hide any growth.
void zerar_pico() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The plug-in against the maker's server (nginx with a test authority).
class AtualizadorNoServidor : public ::testing::Test {
 protected:
  // The order matters: the keys exist before anything is signed, the packages before their
  // signatures, and the server runs before its authority and port go into the network
  // configuration. HOME points into the same tree, so downloads never reach the user's own folder.
  static void SetUpTestSuite() {
    plataforma::iniciar(2);
    pasta_ = fs::temp_directory_path() / ("qz-atualizador-" + std::to_string(::getpid()));
    fs::remove_all(pasta_);
    assinador_ = new Assinador(pasta_ / "chaves");
    fs::create_directories(pasta_ / "site" / "pacotes");
    std::string pacote;
    // Multiplying by 7 runs through all 256 byte values, zero included, so a step that treated the
    // package as text would damage it.
    for (int i = 0; i < 200000; ++i) pacote += static_cast<char>(i * 7);
    std::ofstream(pasta_ / "site" / "pacotes" / "QZ-Control-2.6.0.tar.gz", std::ios::binary) << pacote;
    // The good package with one byte more. It is offered with the good package's signature, which
    // must then fail.
    std::ofstream(pasta_ / "site" / "pacotes" / "ruim.tar.gz", std::ios::binary) << pacote << "x";
    // Differs in content and gets a valid signature of its own, whose comment names 2.4.0.
    std::ofstream(pasta_ / "site" / "pacotes" / "QZ-Control-2.4.0.tar.gz", std::ios::binary) << pacote << "velho";
    // Twice the package bound of zeros, taking no room on disk: served gzipped (chunked, no
    // length, tiny on the wire) or with its length announced.
    fs::create_directories(pasta_ / "site" / "zeros");
    for (const char* n : {"QZ-Control-2.6.0.tar.gz", "busca"}) {
      // resize_file needs an existing file, so each is first created empty.
      std::ofstream(pasta_ / "site" / "zeros" / n).close();
      fs::resize_file(pasta_ / "site" / "zeros" / n, 2 * MAIOR_PACOTE_DE_ATUALIZACAO);
    }
    // The signature file has several lines; as base64 it fits into a JSON string without escapes.
    auto assinar = [&](const char* arquivo, const std::string& comentario) {
      return cripto::para_base64(cripto::vista(assinador_->assinar(pasta_ / "site" / "pacotes" / arquivo, "ED", comentario)),
                                 cripto::Base64::padrao);
    };
    // The trusted comment names the signed file, as minisign writes it.
    const std::string assinatura = assinar("QZ-Control-2.6.0.tar.gz", "timestamp:1 file:QZ-Control-2.6.0.tar.gz");
    const std::string antiga = assinar("QZ-Control-2.4.0.tar.gz", "timestamp:1 file:QZ-Control-2.4.0.tar.gz");
    // The outer single quotes belong to nginx's return directive, so no value passed in may
    // contain a single quote or a dollar sign.
    auto resposta = [&](const std::string& versao, const std::string& url, const std::string& sig) {
      return "'{\"version\":\"" + versao + "\",\"notes\":\"Notas\",\"pub_date\":\"2025-01-02T03:04:05Z\",\"url\":\"" +
             url + "\",\"signature\":\"" + sig + "\"}'";
    };
    // The first checks answer 400 or 403 when the target, architecture, version or app key is
    // wrong, so a badly formed search fails the tests that follow from it. A cookie value that
    // matches no case falls through to the last return, which offers v2.6.0.
    std::string locais =
        "location = /api/app/updater.php {\n"
        "  if ($arg_target != linux) { return 400; }\n"
        "  if ($arg_arch != " + maquina() + ") { return 400; }\n"
        "  if ($arg_current_version != 2.5.0) { return 400; }\n"
        "  if ($http_x_qz_app_key = '') { return 403; }\n"
        // The test picks the server's answer with a cookie, which the shared client keeps.
        "  if ($cookie_modo = ruim) { return 200 " + resposta("2.6.0", "https://qz.test/pacotes/ruim.tar.gz", assinatura) +
        "; }\n"
        "  if ($cookie_modo = fora) { return 200 " +
        resposta("2.6.0", "https://outro.test/pacotes/QZ-Control-2.6.0.tar.gz", assinatura) + "; }\n"
        "  if ($cookie_modo = velha) { return 200 " + resposta("2.5.0", "https://qz.test/pacotes/x", assinatura) + "; }\n"
        // An older package, validly signed, offered as a newer version.
        "  if ($cookie_modo = rebaixada) { return 200 " +
        resposta("9.9.9", "https://qz.test/pacotes/QZ-Control-2.4.0.tar.gz", antiga) + "; }\n"
        "  if ($cookie_modo = sem-fim) { return 200 " +
        resposta("2.6.0", "https://qz.test/zeros/QZ-Control-2.6.0.tar.gz", assinatura) + "; }\n"
        "  if ($cookie_modo = anunciado) { return 200 " +
        resposta("2.6.0", "https://qz.test/anunciado/QZ-Control-2.6.0.tar.gz", assinatura) + "; }\n"
        "  if ($cookie_modo = enorme) { rewrite ^ /zeros/busca last; }\n"
        "  if ($cookie_modo = nenhuma) { return 204; }\n"
        "  if ($cookie_modo = quebrada) { return 200 '{\"version\":\"3.0.0\"}'; }\n"
        "  return 200 " + resposta("v2.6.0", "https://qz.test/pacotes/QZ-Control-2.6.0.tar.gz", assinatura) + ";\n}\n"
        "location = /modo { add_header Set-Cookie \"modo=$arg_m; Path=/; Secure\"; return 200 ok; }\n"
        "location /pacotes/ { root " + (pasta_ / "site").string() + "; }\n"
        "location /zeros/ { root " + (pasta_ / "site").string() +
        "; gzip on; gzip_types *; gzip_min_length 0; gzip_comp_level 1; }\n"
        "location /anunciado/ { alias " + (pasta_ / "site" / "zeros").string() + "/; }\n";
    // Both names are really served here, so the refusal of outro.test comes from the updater's own
    // check and not from a failed connection.
    servidor_ = new teste::ServidorHttpsDeTeste(pasta_ / "nginx", {"qz.test", "outro.test"}, locais);
    rede::Configuracao c;
    c.servidor = "qz.test";
    c.ca_extra = servidor_->ca();
    // Sends connections for port 443 to the local server whatever their host, so the test names
    // need no DNS.
    c.conectar_em = {":443:127.0.0.1:" + std::to_string(servidor_->porta())};
    rede::definir_configuracao(c);
    ::setenv("QZ_CHAVE_DO_ATUALIZADOR", assinador_->publica.c_str(), 1);
    ::setenv("HOME", (pasta_ / "casa").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (pasta_ / "casa" / ".config").c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The server goes first, as it works from a folder inside the tree removed below.
    delete servidor_;
    delete assinador_;
    fs::remove_all(pasta_);
  }
  void SetUp() override {
    ASSERT_TRUE(servidor_->pronto());
    modo("padrao");  // the server's usual answers, whatever a test before chose
  }

  struct Resposta {
    bool ok;
    Json valor;
  };
  // Turns the plug-in's asynchronous command into a plain call: the responder fulfils a promise
  // and this thread waits for it.
  Resposta chamar(const std::string& op, Json args) {
    // Shared with the responder, because an answer may still arrive after the wait has timed out
    // and this function has returned.
    auto promessa = std::make_shared<std::promise<Resposta>>();
    auto futuro = promessa->get_future();
    plataforma::Chamada c;
    c.nome = "plugin:updater|" + op;
    c.argumentos = std::move(args);
    c.resposta = plataforma::Respondedor([promessa](bool ok, Json v) { promessa->set_value({ok, std::move(v)}); });
    EXPECT_TRUE(plugin_.comando(op, std::move(c))) << op;
    // A command that never answers becomes a failed result after 30 seconds, instead of a test
    // that hangs.
    if (futuro.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "no answer"};
    return futuro.get();
  }
  // Has to come before check: the cookie steers the search answer alone, and the package is then
  // picked by the address in that answer.
  void modo(const std::string& m) { ASSERT_TRUE((*rede::montar_pedido_http())->obter("https://qz.test/modo?m=" + m)); }

  static inline fs::path pasta_;
  static inline Assinador* assinador_ = nullptr;
  static inline teste::ServidorHttpsDeTeste* servidor_ = nullptr;
  // Made anew for each test, so the recorded channel events do not mix. Declared before the
  // plug-in, it also outlives it.
  teste::JanelaDeTeste casca_;
  plataforma::Plugin plugin_ = criar_plugin_atualizador();
};

TEST_F(AtualizadorNoServidor, ProcuraBaixaVerificaESalvaSemInstalar) {
  auto r = chamar("check", Json::object());
  ASSERT_TRUE(r.ok) << r.valor;
  // The server said "v2.6.0"; the leading v is dropped.
  EXPECT_EQ(r.valor["version"], "2.6.0");
  EXPECT_EQ(r.valor["currentVersion"], "2.5.0");
  EXPECT_EQ(r.valor["available"], true);
  EXPECT_EQ(r.valor["body"], "Notas");
  const auto rid = r.valor["rid"].get<std::uint32_t>();

  auto d = chamar("download", Json{{"rid", rid}, {"onEvent", "__CHANNEL__:9"}});
  ASSERT_TRUE(d.ok) << d.valor;
  // The file keeps the last part of its address as its name, under the HOME set for the suite.
  const fs::path salvo = pasta_ / "casa" / "Downloads" / "QZ-Control-2.6.0.tar.gz";
  EXPECT_EQ(d.valor["caminho"], salvo.string());
  EXPECT_EQ(fs::file_size(salvo), 200000u);
  // The channel: Started with the length, the pieces, then Finished.
  std::uint64_t soma = 0;
  std::vector<std::string> eventos;
  for (const auto& s : casca_.saidas()) {
    // Other output is recorded too; 9 is the channel number given to download above.
    if (s.tipo != "canal" || s.canal != 9) continue;
    eventos.push_back(s.valor["event"]);
    if (s.valor["event"] == "Progress") soma += s.valor["data"]["chunkLength"].get<std::uint64_t>();
  }
  ASSERT_GE(eventos.size(), 3u);
  EXPECT_EQ(eventos.front(), "Started");
  EXPECT_EQ(eventos.back(), "Finished");
  // The pieces must add up to the whole package, however it was split on the way.
  EXPECT_EQ(soma, 200000u);

  auto i = chamar("install", Json::object());
  EXPECT_FALSE(i.ok);
  EXPECT_EQ(i.valor, std::string(TEXTO_SEM_INSTALADOR));
  // Downloads and verifies like download, but still answers as a failure, with the path of the
  // saved package in the text.
  auto di = chamar("download_and_install", Json{{"rid", rid}, {"onEvent", "__CHANNEL__:10"}});
  EXPECT_FALSE(di.ok);
  EXPECT_EQ(di.valor, std::string(TEXTO_SEM_INSTALADOR) + " O pacote verificado está em " + salvo.string() + ".");

  // An rid that no check handed out is refused with a message for the user; a missing one fails
  // while the arguments are read.
  auto sem = chamar("download", Json{{"rid", 9999}, {"onEvent", "__CHANNEL__:11"}});
  EXPECT_EQ(sem.valor, "Não deu para baixar a atualização: nenhuma atualização foi encontrada antes.");
  auto mal = chamar("download", Json{{"onEvent", "__CHANNEL__:11"}});
  EXPECT_FALSE(mal.ok);
  EXPECT_NE(mal.valor.get<std::string>().find("missing required key rid"), std::string::npos) << mal.valor;
  plataforma::Chamada c;
  // An unknown command makes comando return false.
  EXPECT_FALSE(plugin_.comando("nada", std::move(c)));
}

TEST_F(AtualizadorNoServidor, PacoteAlheioOuForaDoServidorNaoESalvo) {
  struct Caso {
    const char* modo;
    const char* erro;
  } casos[] = {
      {"ruim", "Não deu para baixar a atualização: a assinatura não confere."},
      {"fora", "Não deu para baixar a atualização: o endereço fica fora do servidor do QZ Control."},
      // An older package, validly signed, offered as a newer version: refused before a byte of
      // it is fetched.
      {"rebaixada", "Não deu para baixar a atualização: a assinatura não é da versão 9.9.9."},
  };
  // Here check succeeds in each case, as it does not judge the package; the refusal comes from
  // download.
  for (const auto& c : casos) {
    modo(c.modo);
    auto r = chamar("check", Json::object());
    ASSERT_TRUE(r.ok) << c.modo << r.valor;
    auto d = chamar("download", Json{{"rid", r.valor["rid"]}, {"onEvent", "__CHANNEL__:3"}});
    EXPECT_FALSE(d.ok) << c.modo;
    EXPECT_EQ(d.valor, c.erro) << c.modo;
  }
  EXPECT_FALSE(fs::exists(pasta_ / "casa" / "Downloads" / "ruim.tar.gz"));
  EXPECT_FALSE(fs::exists(pasta_ / "casa" / "Downloads" / "QZ-Control-2.4.0.tar.gz"));
  // The missing file alone would also fit a package fetched and then dropped; the server's log
  // shows that it was never requested.
  for (const auto& l : servidor_->registro()) EXPECT_EQ(l.find("/pacotes/QZ-Control-2.4.0"), std::string::npos) << l;
  // An offer equal to the current version and an empty 204 answer both mean "no update", given as
  // a successful null rather than an error.
  for (const char* m : {"velha", "nenhuma"}) {
    modo(m);
    auto r = chamar("check", Json::object());
    ASSERT_TRUE(r.ok) << m << r.valor;
    EXPECT_TRUE(r.valor.is_null()) << m;
  }
  // This answer names a newer version but has no address or signature, so it is an error and not
  // "no update".
  modo("quebrada");
  auto r = chamar("check", Json::object());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.valor, "Não deu para procurar atualizações: resposta inválida do servidor.");
}

// Answers that never end, or announce more than they can be, are refused at their bound with
// memory near its start; nothing of the package is left in Downloads.
TEST_F(AtualizadorNoServidor, RespostasSemFimSaoRecusadasNoLimite) {
  const fs::path downloads = pasta_ / "casa" / "Downloads";
  // The first case exceeds the bound on the search answer, the other two that on the package. In
  // "sem-fim" no length is announced, so just counting the unpacked bytes can stop it; "anunciado"
  // gives its length at the start.
  struct Caso {
    const char* modo;
    const char* comando;
    const char* erro;
  } casos[] = {
      {"enorme", "check", "Não deu para procurar atualizações: resposta grande demais"},
      {"sem-fim", "download", "Não deu para baixar a atualização: pacote grande demais."},
      {"anunciado", "download", "Não deu para baixar a atualização: pacote grande demais."},
  };
  for (const auto& c : casos) {
    std::error_code ec;
    fs::remove_all(downloads, ec);
    modo(c.modo);
    Json rid;
    if (std::string_view(c.comando) == "download") {
      // Done before the peak is reset, so that this search is not part of what is measured.
      auto r = chamar("check", Json::object());
      ASSERT_TRUE(r.ok) << c.modo << r.valor;
      rid = r.valor["rid"];
    }
    zerar_pico();
    const auto antes = pico_de_memoria_kb();
    auto r = std::string_view(c.comando) == "check" ? chamar("check", Json::object())
                                                   : chamar("download", Json{{"rid", rid}, {"onEvent", "__CHANNEL__:5"}});
    const auto depois = pico_de_memoria_kb();
    EXPECT_FALSE(r.ok) << c.modo;
    EXPECT_EQ(r.valor, c.erro) << c.modo;
    // The figures are in kB, so the allowance is 64 MiB. A peak does not fall between resets,
    // which keeps the unsigned difference from wrapping.
    EXPECT_LT(depois - antes, 64u * 1024) << c.modo << ": the peak grew by " << (depois - antes) / 1024 << " MiB";
    // A Downloads folder that was never created sets ec and ends the loop at once, which counts as
    // nothing left behind.
    for (fs::directory_iterator it(downloads, ec), fim; !ec && it != fim; it.increment(ec))
      ADD_FAILURE() << c.modo << " left " << it->path();
  }
}

}  // namespace
