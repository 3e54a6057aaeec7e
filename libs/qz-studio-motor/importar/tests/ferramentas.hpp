#pragma once
// External tools of the import and export tests and benchmark (sox, ffmpeg, lame, mpg123,
// ffprobe, sndfile-info, python3), run without a shell: the program is looked up in the system's
// own folders only, its arguments go as a vector, it gets a time limit, its standard output is
// read up to a bound, and every file it writes is capped in size. A tool that makes a file is
// only run when that file does not exist yet.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qz::motor::ferramentas {

struct Saida {
  int codigo = -1;          // exit status; -1 when the tool did not end by itself
  std::string texto;        // standard output (and error, when asked)
  bool estourou_o_prazo = false;
  bool saida_grande_demais = false;
  rusage uso{};             // the tool's own processor time and peak memory, once it ended
};

struct OpcoesDaFerramenta {
  std::chrono::milliseconds prazo{std::chrono::minutes(2)};
  std::size_t limite_da_saida = std::size_t{512} << 20;     // bytes read from standard output
  std::uint64_t limite_dos_arquivos = std::uint64_t{2} << 30;  // largest file the tool may write
  bool com_erros = true;  // standard error joins the output; else it goes to /dev/null
};

// The tool's absolute path in the system's program folders, or nothing. An absolute path (the
// build's configured interpreter) is taken as it is.
inline std::optional<std::string> achar_ferramenta(std::string_view nome) {
  if (nome.starts_with('/')) {
    const std::string c(nome);
    if (::access(c.c_str(), X_OK) == 0) return c;
    return std::nullopt;
  }
  if (nome.empty() || nome.find('/') != std::string_view::npos) return std::nullopt;
  for (const char* pasta : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::string c = std::string(pasta) + "/" + std::string(nome);
    if (::access(c.c_str(), X_OK) == 0) return c;
  }
  return std::nullopt;
}

// Splits a fixed option text of the tests on spaces ("-b 24 -e floating-point").
inline std::vector<std::string> palavras(std::string_view texto) {
  std::vector<std::string> r;
  std::istringstream in{std::string(texto)};
  for (std::string p; in >> p;) r.push_back(p);
  return r;
}

// Runs argv[0] (a bare tool name) with the rest as its arguments and standard input closed.
inline Saida executar(const std::vector<std::string>& argv, const OpcoesDaFerramenta& o = {}) {
  Saida s;
  if (argv.empty()) return s;
  const auto programa = achar_ferramenta(argv[0]);
  if (!programa) {
    s.texto = "ferramenta não encontrada: " + argv[0];
    return s;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int tubo[2];
  if (::pipe2(tubo, O_CLOEXEC) != 0) return s;
  const rlim_t limite = o.limite_dos_arquivos;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(tubo[0]);
    ::close(tubo[1]);
    return s;
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int nulo = ::open("/dev/null", O_RDWR);
    ::dup2(nulo, 0);
    ::dup2(tubo[1], 1);
    ::dup2(o.com_erros ? tubo[1] : nulo, 2);
    const rlimit r{limite, limite};
    ::setrlimit(RLIMIT_FSIZE, &r);
    ::execv(programa->c_str(), args.data());
    ::_exit(127);
  }
  ::close(tubo[1]);
  const auto fim = std::chrono::steady_clock::now() + o.prazo;
  char buf[65536];
  for (;;) {
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - std::chrono::steady_clock::now());
    if (resta.count() <= 0) {
      s.estourou_o_prazo = true;
      break;
    }
    pollfd p{tubo[0], POLLIN, 0};
    const int pr = ::poll(&p, 1, static_cast<int>(std::min<long long>(resta.count(), 1000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    if (pr == 0) continue;
    const ssize_t n = ::read(tubo[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (s.texto.size() + static_cast<std::size_t>(n) > o.limite_da_saida) {
      s.saida_grande_demais = true;
      break;
    }
    s.texto.append(buf, static_cast<std::size_t>(n));
  }
  ::close(tubo[0]);
  if (s.estourou_o_prazo || s.saida_grande_demais) ::kill(pid, SIGKILL);
  // A tool that closed its output may still be running: it too ends by the time limit.
  int st = 0;
  for (;;) {
    const pid_t w = ::wait4(pid, &st, WNOHANG, &s.uso);
    if (w == pid || (w < 0 && errno != EINTR)) break;
    if (w == 0 && std::chrono::steady_clock::now() >= fim && !s.estourou_o_prazo) {
      s.estourou_o_prazo = true;
      ::kill(pid, SIGKILL);
    }
    if (w == 0) ::usleep(2000);
  }
  if (!s.estourou_o_prazo && !s.saida_grande_demais && WIFEXITED(st)) s.codigo = WEXITSTATUS(st);
  return s;
}

// Why a tool that must make `arquivo` did not, or nothing when it did. The file must not exist
// before: a test never writes over a file it did not make.
inline std::optional<std::string> gerar_arquivo(const std::filesystem::path& arquivo, const std::vector<std::string>& argv,
                                                const OpcoesDaFerramenta& o = {}) {
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(arquivo, ec))) return "já existe: " + arquivo.string();
  const Saida s = executar(argv, o);
  std::string comando;
  for (const auto& a : argv) comando += a + " ";
  if (s.estourou_o_prazo) return "passou do prazo: " + comando;
  if (s.saida_grande_demais) return "saída grande demais: " + comando;
  if (s.codigo != 0) return comando + "\n" + s.texto;
  if (!std::filesystem::is_regular_file(arquivo, ec)) return "não fez o arquivo: " + comando;
  return std::nullopt;
}

}  // namespace qz::motor::ferramentas
