#include "servidor_x11.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "audio.hpp"
#include "barra_x11.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/erros.hpp"
#include "servidor.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/threads.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::plugins {

bool CanalDePedidos::enviar(std::optional<json::Json> mensagem) {
  {
    std::unique_lock l(m_);
    espaco_.wait(l, [&] { return !receptor_vivo_ || fila_.size() < MAXIMO; });
    if (!receptor_vivo_) return false;
    fila_.push_back(std::move(mensagem));
  }
  despertar_fio_principal();
  return true;
}

bool CanalDePedidos::tirar(std::optional<json::Json>& mensagem) {
  std::lock_guard l(m_);
  if (fila_.empty()) return false;
  mensagem = std::move(fila_.front());
  fila_.pop_front();
  espaco_.notify_one();
  return true;
}

void CanalDePedidos::fechar_receptor() {
  std::lock_guard l(m_);
  receptor_vivo_ = false;
  fila_.clear();
  espaco_.notify_all();
}

void ler_stdin(CanalDePedidos& canal, int fd) {
  std::string linha;
  bool longa_demais = false;
  // One line: false when the reader must stop (a line that is not UTF-8, or nobody listens).
  auto tratar = [&](std::string& l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!utf8::valido(l)) return false;
    if (auto v = json::analisar(l)) return canal.enviar(std::move(*v));
    return true;
  };
  std::string bloco(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, bloco.data(), bloco.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view resto(bloco.data(), static_cast<std::size_t>(n));
    while (!resto.empty()) {
      const auto nl = resto.find('\n');
      const std::string_view parte = resto.substr(0, nl);
      if (!longa_demais) {
        if (linha.size() + parte.size() > MAIOR_LINHA) {
          longa_demais = true;
          linha.clear();
          linha.shrink_to_fit();
        } else {
          linha.append(parte);
        }
      }
      if (nl == std::string_view::npos) break;
      resto.remove_prefix(nl + 1);
      if (!longa_demais && !tratar(linha)) {
        canal.enviar(std::nullopt);
        return;
      }
      longa_demais = false;
      linha.clear();
    }
  }
  if (!longa_demais && !linha.empty()) tratar(linha);
  canal.enviar(std::nullopt);
}

namespace {

std::chrono::milliseconds prazo_do_token() {
  // For tests, which cannot wait the real two seconds of a silent client.
  if (const char* v = std::getenv("QZ_PLUGINS_PRAZO_DO_TOKEN_MS")) {
    char* fim = nullptr;
    const long ms = std::strtol(v, &fim, 10);
    if (fim != v && *fim == 0 && ms > 0) return std::chrono::milliseconds(ms);
  }
  return std::chrono::milliseconds(2000);
}

void laco_principal(EstadoDoServidor& estado, CanalDePedidos& canal) {
  const int despertar = descritor_de_despertar();
  for (;;) {
    std::optional<json::Json> mensagem;
    bool fim = false;
    while (canal.tirar(mensagem)) {
      if (!mensagem) {
        fim = true;
        break;
      }
      escrever_linha(tratar_pedido(estado, *mensagem));
    }
    if (fim) return;

    bombear_mensagens();
    for (const auto& evento : tirar_eventos_da_barra()) escrever_linha(evento);
    for (const std::string& id : janelas_fechadas(estado.janelas)) {
      auto it = estado.janelas.find(id);
      JanelaAberta janela = std::move(it->second);
      estado.janelas.erase(it);
      fechar_editor(std::move(janela));
      escrever_linha(json::Json{{"evento", "fechou"}, {"inst", id}});
    }
    tique_ocioso(estado);
    despachar_temporizadores(relogio().agora());
    descartar_pendentes();

    EsperaDoLaco espera;
    if (despertar >= 0) espera.descritores.push_back({despertar, POLLIN, 0});
    if (const int x = descritor_da_tela(); x >= 0) espera.descritores.push_back({x, POLLIN, 0});
    acrescentar_descritores_do_laco(espera);
    auto espera_ms = std::chrono::milliseconds(10);
    if (auto t = proximo_temporizador()) {
      const auto falta = std::chrono::ceil<std::chrono::milliseconds>(*t - relogio().agora());
      espera_ms = std::clamp(falta, std::chrono::milliseconds(0), espera_ms);
    }
    ::poll(espera.descritores.data(), espera.descritores.size(), static_cast<int>(espera_ms.count()));
    limpar_despertar();
    despachar_descritores_do_laco(espera);
  }
}

}  // namespace

Resultado<void> servir_tcp(double taxa) {
  // Out of the environment, and out of the process's own copy of it, before any plug-in loads:
  // nothing a plug-in starts inherits it, and /proc/PID/environ no longer shows it.
  auto valor = cripto::tirar_segredo_do_ambiente("QZ_PLUGINS_TOKEN");
  if (!valor || !utf8::valido(*valor) || valor->size() < 16) return falha("falta o token do app (QZ_PLUGINS_TOKEN)");
  ConfigDoAudio config{std::move(*valor), prazo_do_token()};

  // Before any other thread exists: editors may use Xlib from threads of their own.
  preparar_x11();

  QZ_TENTAR(OuvinteDeAudio ouvinte, abrir_ouvinte());
  EstadoDoServidor estado = estado_do_servidor(taxa);
  marcar_fio_principal();
  if (!iniciar_thread_solta("qz-plugins-audio", [fd = ouvinte.fd, config, mapa = estado.compartilhadas] {
        aceitar_conexoes(fd, config, mapa);
      })) {
    desmarcar_fio_principal();
    ::close(ouvinte.fd);
    return falha(texto_do_errno(EAGAIN));
  }

  // Start-up cannot fail from here on (its failures are printed on standard output). The
  // control channel moves to descriptors of its own that no child inherits. Plug-ins
  // that print on standard output then reach standard error instead of the desktop's
  // reader, and none can read the desktop's requests.
  const int entrada = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int saida = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (entrada >= 0 && saida >= 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    if (const int nulo = ::open("/dev/null", O_RDONLY | O_CLOEXEC); nulo >= 0) {
      ::dup2(nulo, STDIN_FILENO);
      ::close(nulo);
    }
    definir_saida_de_controle(saida);
  }
  const int fd_de_entrada = entrada >= 0 && saida >= 0 ? entrada : STDIN_FILENO;

  auto canal = std::make_shared<CanalDePedidos>();
  // Joined below: the main loop ends only on the end marker, which is the reader's last act.
  std::thread leitor;
  try {
    leitor = std::thread([canal, fd_de_entrada] {
      try {
        ler_stdin(*canal, fd_de_entrada);
      } catch (...) {
        canal->enviar(std::nullopt);  // the main loop ends as at the end of input
      }
    });
  } catch (...) {
    std::abort();  // the serve mode cannot go on without its input
  }

  escrever_linha(json::Json{{"evento", "pronto"}, {"porta", ouvinte.porta}});
  laco_principal(estado, *canal);

  std::vector<std::string> ids;
  for (const auto& [id, entrada] : estado.instancias) ids.push_back(id);
  for (const auto& id : ids) remover_instancia(estado, id);
  canal->fechar_receptor();
  leitor.join();
  descartar_pendentes();
  estado = EstadoDoServidor{};
  descartar_pendentes();
  encerrar_tela();
  // Instances that an audio connection still holds stay queued for the main thread, which is
  // gone: they are left to the end of the process rather than torn down on an audio thread.
  return {};
}

}  // namespace qz::plugins
