#include "linha_de_comando.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <thread>
#include <vector>

#include "bundles.hpp"
#include "modulo.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/utf8.hpp"
#include "servidor_x11.hpp"
#include "sondagem.hpp"

extern char** environ;

namespace qz::plugins {

namespace {

[[noreturn]] void parar_de_vez(std::string_view motivo) {
  const std::string s = "qz-plugins: " + std::string(motivo) + "\n";
  [[maybe_unused]] auto r = ::write(STDERR_FILENO, s.data(), s.size());
  std::_Exit(101);
}

// The program that started us, and the signal the kernel sends when our parent goes.
pid_t g_pai = 0;
constexpr int SINAL_DO_PAI = SIGHUP;

// The kernel sends it when the thread that started us ends, not only when the program does: the
// desktop starts the host from a thread that ends when it has been idle a while, and the host
// must live on. Only another parent (the program gone, its orphans handed to init or a
// subreaper) ends us, with the process group we lead: what our plug-ins started goes too.
void ao_perder_o_pai(int) {
  if (::getppid() == g_pai) return;
  if (::getpgrp() == ::getpid()) ::kill(0, SIGKILL);
  ::_exit(101);
}

void morrer_com_o_pai() {
  g_pai = ::getppid();
  if (g_pai == 1) std::_Exit(101);  // the parent went before we could ask
  struct sigaction acao{};
  acao.sa_handler = ao_perder_o_pai;
  sigemptyset(&acao.sa_mask);
  acao.sa_flags = SA_RESTART;
  ::sigaction(SINAL_DO_PAI, &acao, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SINAL_DO_PAI);
  if (::getppid() != g_pai) ao_perder_o_pai(SINAL_DO_PAI);  // it went before the request took hold
}

std::string proprio_executavel() {
  std::string caminho(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", caminho.data(), caminho.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= caminho.size())
    parar_de_vez(std::string("caminho do próprio executável: ") + texto_do_errno(errno));
  caminho.resize(static_cast<std::size_t>(n));
  return caminho;
}

// The most a catalogue probe's output may hold; beyond it the rest is read and dropped.
constexpr std::size_t MAIOR_SAIDA_DA_SONDA = 4u << 20;

enum class Desfecho { nao_abriu, terminou, travou };
struct Sonda {
  Desfecho desfecho = Desfecho::nao_abriu;
  int status = -1;
  std::string erro;
  std::string saida;
};

// One probe child: the program again with `subcomando` and the bundle, waited for at most the
// limit (checked every 20 ms, the first time right after the start).
Sonda rodar_sonda(const std::string& exe, const char* subcomando, const std::string& bundle, bool capturar) {
  Sonda s;
  int tubo[2] = {-1, -1};
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  if (capturar) {
    if (::pipe2(tubo, O_CLOEXEC) != 0) {
      s.erro = texto_do_errno(errno);
      posix_spawn_file_actions_destroy(&acoes);
      return s;
    }
    posix_spawn_file_actions_adddup2(&acoes, tubo[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&acoes, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args{const_cast<char*>(exe.c_str()), const_cast<char*>(subcomando),
                          const_cast<char*>(bundle.c_str()), nullptr};
  // A group of its own, so that what the plug-in starts goes with the probe.
  posix_spawnattr_t atributos;
  posix_spawnattr_init(&atributos);
  posix_spawnattr_setpgroup(&atributos, 0);
  posix_spawnattr_setflags(&atributos, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int e = ::posix_spawn(&pid, exe.c_str(), &acoes, &atributos, args.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  posix_spawnattr_destroy(&atributos);
  if (capturar) ::close(tubo[1]);
  if (e != 0) {
    s.erro = texto_do_errno(e);
    if (capturar) ::close(tubo[0]);
    return s;
  }

  const auto inicio = std::chrono::steady_clock::now();
  const auto limite = limite_da_sonda();
  bool tubo_aberto = capturar;
  for (;;) {
    int status = 0;
    // Not collected yet: while the probe is a zombie its group id cannot be reused, so the
    // group can be killed safely, with whatever the plug-in left running.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      s.desfecho = Desfecho::terminou;
      s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() - inicio > limite) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      s.desfecho = Desfecho::travou;
      s.saida.clear();
      break;
    }
    // While waiting, the output is read so that a large one can never block the child.
    if (tubo_aberto) {
      pollfd p{tubo[0], POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buf[65536];
        const ssize_t n = ::read(tubo[0], buf, sizeof buf);
        if (n > 0) {
          if (s.saida.size() < MAIOR_SAIDA_DA_SONDA)
            s.saida.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), MAIOR_SAIDA_DA_SONDA - s.saida.size()));
        } else if (n == 0 || errno != EINTR) {
          tubo_aberto = false;
        }
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (capturar) {
    if (s.desfecho == Desfecho::terminou) {
      // What is left after the exit; a child that left the pipe to a grandchild is not waited for.
      ::fcntl(tubo[0], F_SETFL, O_NONBLOCK);
      char buf[65536];
      for (ssize_t n; (n = ::read(tubo[0], buf, sizeof buf)) > 0;)
        if (s.saida.size() < MAIOR_SAIDA_DA_SONDA)
          s.saida.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), MAIOR_SAIDA_DA_SONDA - s.saida.size()));
    }
    ::close(tubo[0]);
  }
  return s;
}

std::string nome_do_limite() {
  const auto ms = limite_da_sonda().count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  return fmt::format("{}", static_cast<double>(ms) / 1000.0);
}

int listar() {
  const std::string exe = proprio_executavel();
  std::uint32_t funcionaram = 0, com_problema = 0;
  for (const auto& pasta : pastas_vst3()) {
    for (const auto& bundle : buscar_bundles(pasta)) {
      imprimir_linha(utf8::decodificar_com_perdas(bundle.filename().native()));
      const Sonda s = rodar_sonda(exe, "sondar", bundle.native(), false);
      switch (s.desfecho) {
        case Desfecho::nao_abriu:
          imprimir_erro("não abriu a sonda: " + s.erro);
          ++com_problema;
          break;
        case Desfecho::terminou:
          if (s.status == 0)
            ++funcionaram;
          else
            ++com_problema;
          break;
        case Desfecho::travou:
          imprimir_erro("travou por mais de " + nome_do_limite() + " s; a sonda foi encerrada");
          ++com_problema;
          break;
      }
    }
  }
  imprimir_linha("");
  imprimir_linha(fmt::format("{} funcionaram, {} com problema", funcionaram, com_problema));
  return com_problema > 0 ? 3 : 0;
}

int catalogo() {
  const std::string exe = proprio_executavel();
  for (const auto& pasta : pastas_vst3()) {
    for (const auto& bundle : buscar_bundles(pasta)) {
      const Sonda s = rodar_sonda(exe, "sondar-json", bundle.native(), true);
      if (s.desfecho != Desfecho::terminou || s.status != 0) continue;
      if (auto linha = linha_do_catalogo(s.saida)) imprimir_linha(*linha);
    }
  }
  return 0;
}

Resultado<void> sondar_json(std::string_view bundle) {
  QZ_TENTAR(ModuloCompartilhado modulo, carregar_modulo(bundle));
  const auto audio = classes_de_audio(listar_classes(*modulo));
  json::Json classes = json::Json::array();
  constexpr int BLOCO = 512;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    QZ_TENTAR(auto inst, criar_instancia(modulo, audio[i], 48000, BLOCO, false));
    std::vector<std::vector<float>> entradas(inst->canais_de_entrada, std::vector<float>(BLOCO, 0.0f));
    std::vector<std::vector<float>> saidas(inst->canais_de_saida, std::vector<float>(BLOCO, 0.0f));
    std::vector<float*> pe, ps;
    for (auto& e : entradas) pe.push_back(e.data());
    for (auto& s : saidas) ps.push_back(s.data());
    if (processar_bloco(*inst, pe, ps, BLOCO))
      classes.push_back(json::Json{{"classe", i},
                                   {"entradas", inst->canais_de_entrada},
                                   {"latencia", inst->latencia},
                                   {"nome", audio[i].nome},
                                   {"saidas", inst->canais_de_saida}});
  }
  if (classes.empty()) return falha("nenhuma classe de áudio processou");
  imprimir_linha(json::escrever(json::Json{{"bundle", std::string(bundle)}, {"classes", std::move(classes)}}));
  return {};
}

int relatar(const Resultado<void>& r) {
  if (r) return 0;
  imprimir_erro(r.error());
  return 2;
}

}  // namespace

std::chrono::milliseconds limite_da_sonda() {
  if (const char* v = std::getenv("QZ_PLUGINS_LIMITE_DA_SONDA_MS")) {
    if (auto ms = ler_decimal(v); ms && *ms > 0 && *ms < 86'400'000) return std::chrono::milliseconds(*ms);
  }
  return std::chrono::milliseconds(20000);
}

std::optional<std::uint64_t> ler_decimal(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [p, e] = std::from_chars(t.data(), t.data() + t.size(), v, 10);
  if (e != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::string> linha_do_catalogo(std::string_view saida) {
  if (!utf8::valido(saida)) return std::nullopt;
  constexpr std::string_view COMECO = "{\"bundle\"";
  while (!saida.empty()) {
    const auto nl = saida.find('\n');
    std::string_view linha = saida.substr(0, nl);
    if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
    if (linha.size() >= COMECO.size() && linha.starts_with(COMECO)) return std::string(linha);
    if (nl == std::string_view::npos) break;
    saida.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

int executar(int argc, char** argv) {
  std::vector<std::string_view> palavras;
  for (int i = 0; i < argc; ++i) {
    const std::string_view p(argv[i]);
    if (!utf8::valido(p)) parar_de_vez("argumento da linha de comando que não é Unicode válido");
    palavras.push_back(p);
  }
  auto uso = [] {
    imprimir_erro(USO);
    return 2;
  };
  if (palavras.size() < 2) return uso();
  const std::string_view sub = palavras[1];
  // Started by another program (the desktop, the catalogue): never outlive it.
  if (sub == "servir" || sub == "catalogo" || sub == "sondar-json") morrer_com_o_pai();

  if (sub == "listar") return listar();
  if (sub == "catalogo") return catalogo();
  if (sub == "sondar" || sub == "sondar-json") {
    if (palavras.size() < 3) return relatar(falha("falta o bundle"));
    return relatar(sub == "sondar" ? sondar_bundle(palavras[2]) : sondar_json(palavras[2]));
  }
  if (sub == "processar") {
    if (palavras.size() < 5) return relatar(falha("uso: processar <bundle> <entra.wav> <sai.wav> [n]"));
    const std::uint64_t n = palavras.size() > 5 ? ler_decimal(palavras[5]).value_or(0) : 0;
    return relatar(processar_wav(palavras[2], palavras[3], palavras[4], n));
  }
  if (sub == "servir") {
    const auto taxa = palavras.size() > 3 ? ler_decimal(palavras[3]) : std::nullopt;
    if (!taxa) return relatar(falha("uso: servir tcp <taxa>"));
    return relatar(servir_tcp(static_cast<double>(*taxa)));
  }
  return uso();
}

}  // namespace qz::plugins
