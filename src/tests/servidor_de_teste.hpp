#pragma once
// A local HTTPS server for tests: nginx on a free loopback port, with a certificate made by a
// test authority for a few names. The test gives the locations; requests are logged with the
// host, the path, the application key header and the cookies.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qz::teste {

namespace fs = std::filesystem;

inline std::uint16_t porta_livre() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool aceita_conexao(std::uint16_t porta) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(porta);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class ServidorHttpsDeTeste {
 public:
  // `nomes`: the names the certificate covers; `locais`: nginx location blocks.
  ServidorHttpsDeTeste(fs::path pasta, std::vector<std::string> nomes, std::string locais)
      : pasta_(std::move(pasta)) {
    fs::remove_all(pasta_);
    fs::create_directories(pasta_ / "tmp");
    std::string san;
    for (const auto& n : nomes) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    escrever("ext.cnf", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
    const std::string p = pasta_.string();
    const std::string cmd =
        "cd '" + p + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key "
        "-out ca.pem -days 2 -subj /CN=QZ-Teste-CA && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -keyout srv.key -out srv.csr -subj /CN=" + nomes.front() +
        " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile ext.cnf";
    pronto_ = std::system(("(" + cmd + ") >'" + p + "/openssl.log' 2>&1").c_str()) == 0;
    if (!pronto_) return;
    for (int tentativa = 0; tentativa < 5 && !iniciar(locais); ++tentativa) {
    }
  }
  ~ServidorHttpsDeTeste() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(pasta_, ec);
  }
  bool pronto() const { return pronto_ && pid_ > 0; }
  std::uint16_t porta() const { return porta_; }
  fs::path ca() const { return pasta_ / "ca.pem"; }
  fs::path pasta() const { return pasta_; }
  std::vector<std::string> registro() const {
    std::ifstream f(pasta_ / "access.log");
    std::vector<std::string> r;
    for (std::string l; std::getline(f, l);) r.push_back(l);
    return r;
  }
  // nginx logs a request after answering it: wait (bounded) for at least n lines.
  std::vector<std::string> registro_com(std::size_t n) const {
    auto r = registro();
    for (int i = 0; i < 500 && r.size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r = registro();
    }
    return r;
  }
  // nginx logs a request just after answering it, so the last request a test made may be logged
  // after the test has its answer. Its one worker takes requests in turn: once a plain request
  // sent now is logged, every one before it is, and the log is emptied after them.
  void limpar_registro() const {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(porta_);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string pedido = "GET /__limpar-registro__ HTTP/1.0\r\n\r\n";
      if (::send(s, pedido.data(), pedido.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(pedido.size())) {
        char resposta[512];
        while (::recv(s, resposta, sizeof resposta, 0) > 0) {}
        for (int i = 0; i < 3000; ++i) {
          bool logado = false;
          for (const auto& l : registro()) logado = logado || l.find("__limpar-registro__") != std::string::npos;
          if (logado) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
    ::close(s);
    std::ofstream(pasta_ / "access.log", std::ios::trunc);
  }

 private:
  void escrever(const std::string& nome, const std::string& texto) { std::ofstream(pasta_ / nome) << texto; }

  bool iniciar(const std::string& locais) {
    porta_ = porta_livre();
    const std::string p = pasta_.string();
    std::ostringstream c;
    c << "daemon off; master_process off; worker_processes 1; pid " << p << "/nginx.pid;\n"
      << "error_log " << p << "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
      << "  log_format qz '$host $request_uri key=$http_x_qz_app_key cookie=$http_cookie';\n"
      << "  access_log " << p << "/access.log qz;\n"
      << "  client_body_temp_path " << p << "/tmp/b; proxy_temp_path " << p << "/tmp/p; fastcgi_temp_path " << p
      << "/tmp/f; uwsgi_temp_path " << p << "/tmp/u; scgi_temp_path " << p << "/tmp/s;\n"
      << "  absolute_redirect off; default_type text/plain;\n"
      << "  server {\n    listen 127.0.0.1:" << porta_ << " ssl; server_name _;\n"
      << "    ssl_certificate " << p << "/srv.pem; ssl_certificate_key " << p << "/srv.key;\n"
      << locais << "\n  }\n}\n";
    escrever("nginx.conf", c.str());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/sbin/nginx", "nginx", "-p", p.c_str(), "-c", (p + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (aceita_conexao(porta_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
  }

  fs::path pasta_;
  bool pronto_ = false;
  pid_t pid_ = -1;
  std::uint16_t porta_ = 0;
};

}  // namespace qz::teste
