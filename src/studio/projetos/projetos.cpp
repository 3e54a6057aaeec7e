#include "studio/projetos/projetos.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gio/gio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "plataforma/barramento.hpp"
#include "plataforma/runtime.hpp"
#include "plataforma/runtime_asio.hpp"
#include "qz-comum/aleatorio.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/threads.hpp"
#include "qz-comum/processos.hpp"
#include "qz-comum/utf8.hpp"
#include "qz-studio-motor/conversao/resampler.hpp"
#include "qz-studio-projeto/biblioteca.hpp"
#include "studio/projetos/arquivos.hpp"
#include "studio/plugins/plugins.hpp"

namespace qz::studio {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NAO_ABRIU_O_GERENCIADOR = "Não deu para abrir o gerenciador de arquivos.";
constexpr std::size_t LIMITE_RECENTES = 4;
// How long xdg-open may take to say whether it found a file manager; past it, it counts as started.
constexpr std::chrono::milliseconds PRAZO_DO_XDG_OPEN{5000};
// Folders remembered as opened by the user in one run (the oldest goes first).
constexpr std::size_t PASTAS_LEMBRADAS = 256;

std::mutex trava_das_pastas;
std::deque<fs::path> pastas_abertas;

fs::path resolver(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
  if (ec) return {};
  r = r.lexically_normal();
  // "/a/b/" and "/a/b" are one folder.
  if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
  return r;
}

// Whether `p` is `base` or lies below it (both resolved).
bool dentro_ou_igual(const fs::path& p, const fs::path& base) {
  if (base.empty() || p.empty()) return false;
  return std::mismatch(base.begin(), base.end(), p.begin(), p.end()).first == base.end();
}

std::string novo_identificador() {
  std::array<std::uint8_t, 16> b{};
  aleatorio().preencher(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = para_hex(std::span<const std::uint8_t>(b));
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// org.freedesktop.FileManager1 ShowItems with the file's URI; false when no file manager answers.
bool mostrar_pelo_barramento(const std::string& uri) {
  auto bus = plataforma::conectar(G_BUS_TYPE_SESSION, plataforma::PRAZO);
  if (!bus || !*bus) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(*bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems",
                                            g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            int(plataforma::PRAZO.count()), nullptr, &e);
  const bool ok = r != nullptr;
  if (r) g_variant_unref(r);
  if (e) g_error_free(e);
  g_object_unref(*bus);
  return ok;
}

// xdg-open on a URI, started as every helper is (lancar_programa: no shell, nothing of
// ours but standard error). Waits a while for its verdict: a non-zero exit is a failure; still
// running at the limit counts as started, and its exit is collected later.
bool abrir_com_xdg_open(const std::string& uri) {
  const auto lancado = lancar_programa({"xdg-open", uri});
  if (!lancado) return false;
  const pid_t pid = *lancado;
  const auto fim = std::chrono::steady_clock::now() + PRAZO_DO_XDG_OPEN;
  while (std::chrono::steady_clock::now() < fim) {
    int estado = 0;
    const pid_t w = ::waitpid(pid, &estado, WNOHANG);
    if (w == pid) return WIFEXITED(estado) && WEXITSTATUS(estado) == 0;
    if (w < 0 && errno != EINTR) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  iniciar_thread_solta("qz-espera-xdg", [pid] {
    int estado = 0;
    while (::waitpid(pid, &estado, 0) < 0 && errno == EINTR) {
    }
  });
  return true;
}

// Reads of the user's folders for the project list, one per folder: each runs on the page's
// reads, and a folder already being read is not read again while that read lasts, so a folder on
// a share that stopped answering holds one thread however many lists ask for it. Whoever asks is
// told when the read is done (on the reading thread, or at once); a read past the limit of a page
// read counts as not answering, and whoever asks for it then is told at once that nothing came.
template <class T>
class LeiturasDasPastas {
 public:
  using Aviso = std::function<void(const T&)>;

  void pedir(const fs::path& pasta, std::function<T()> ler, Aviso aviso) {
    const auto agora = std::chrono::steady_clock::now();
    std::shared_ptr<Leitura> nova;
    {
      std::unique_lock g(m_);
      if (auto it = em_curso_.find(pasta); it != em_curso_.end()) {
        if (agora < it->second->inicio + plataforma::prazo_da_leitura()) {
          std::lock_guard gl(it->second->m);
          it->second->avisos.push_back(std::move(aviso));
          return;
        }
        g.unlock();
        return aviso(T{});
      }
      nova = std::make_shared<Leitura>();
      nova->inicio = agora;
      nova->avisos.push_back(std::move(aviso));
      em_curso_.emplace(pasta, nova);
    }
    const bool admitida = plataforma::leitura([this, pasta, nova, ler = std::move(ler)] {
      T valor{};
      try {
        valor = ler();
      } catch (...) {
        valor = T{};  // a read that fails is a folder left out
      }
      terminar(pasta, nova, valor);
    });
    if (!admitida) terminar(pasta, nova, T{});
  }

 private:
  struct Leitura {
    std::mutex m;
    std::vector<Aviso> avisos;
    std::chrono::steady_clock::time_point inicio;
  };

  void terminar(const fs::path& pasta, const std::shared_ptr<Leitura>& l, const T& valor) {
    {
      std::lock_guard g(m_);
      if (auto it = em_curso_.find(pasta); it != em_curso_.end() && it->second == l) em_curso_.erase(it);
    }
    std::vector<Aviso> avisos;
    {
      std::lock_guard gl(l->m);
      avisos.swap(l->avisos);
    }
    for (auto& a : avisos) a(valor);
  }

  std::mutex m_;
  std::map<fs::path, std::shared_ptr<Leitura>> em_curso_;
};

// Never destroyed: a read that never returns may end after static destruction.
LeiturasDasPastas<std::vector<fs::path>>& listagens() {
  static auto* l = new LeiturasDasPastas<std::vector<fs::path>>;
  return *l;
}
LeiturasDasPastas<std::optional<projeto::ResumoDoProjeto>>& resumos() {
  static auto* l = new LeiturasDasPastas<std::optional<projeto::ResumoDoProjeto>>;
  return *l;
}

// One list in the making: answered when every folder it asked for has been read, or at its limit
// with those read by then, whichever comes first.
class ListaDeProjetos {
 public:
  ListaDeProjetos(plataforma::Respondedor r, std::optional<std::size_t> limite) : r_(std::move(r)), limite_(limite) {}

  // `n` more folders to wait for (before they are asked for).
  void esperar(std::size_t n) {
    std::lock_guard g(m_);
    faltam_ += n;
  }
  void chegou(const std::optional<projeto::ResumoDoProjeto>& resumo) {
    std::lock_guard g(m_);
    if (resumo && !respondida_) lidos_.push_back(*resumo);
    if (faltam_ > 0 && --faltam_ == 0) responder();
  }
  void no_prazo() {
    std::lock_guard g(m_);
    responder();
  }

 private:
  void responder() {
    if (respondida_) return;
    respondida_ = true;
    projeto::ordenar_e_limitar(lidos_, limite_);
    json::Json lista = json::Json::array();
    for (const auto& r : lidos_) lista.push_back(projeto::resumo_em_valor(r));
    lidos_.clear();
    r_.resolver(std::move(lista));
  }

  std::mutex m_;
  plataforma::Respondedor r_;
  std::optional<std::size_t> limite_;
  std::vector<projeto::ResumoDoProjeto> lidos_;
  std::size_t faltam_ = 1;  // the projects folder's own listing
  bool respondida_ = false;
};

}  // namespace

Resultado<json::Json> studio_escolher_projeto(contrato::App) {
  return falha("Toque numa gravação dos Recentes ou em Ver todos.");
}

Resultado<json::Json> studio_criar_projeto(contrato::App, std::string nome, projeto::TipoDoProjeto tipo,
                                           std::string data) {
  QZ_TENTAR(fs::path pasta, projeto::pasta_dos_projetos());
  QZ_TENTAR(auto resumo, projeto::criar_projeto(pasta, nome, tipo, data, novo_identificador()));
  return projeto::resumo_em_valor(resumo);
}

Resultado<json::Json> studio_abrir_projeto(std::string arquivo) {
  QZ_TENTAR(auto aberto, projeto::abrir_projeto(fs::path(arquivo)));
  aberto.arquivo = arquivo;
  admitir_pasta_de_projeto(fs::path(arquivo).parent_path());
  // The project's rate is that of its takes: the plug-in host follows it, never to a rate the
  // studio refuses to play.
  for (auto t = aberto.tomadas.rbegin(); t != aberto.tomadas.rend(); ++t)
    if (motor::taxa_do_studio(t->taxa)) {
      anotar_taxa_do_projeto(t->taxa);
      break;
    }
  return projeto::projeto_aberto_em_valor(aberto);
}

void studio_recentes(plataforma::Respondedor&& r, contrato::App, std::optional<bool> todos) {
  auto pasta = projeto::pasta_dos_projetos();
  if (!pasta) return r.rejeitar(json::Json(std::move(pasta).error()));
  std::optional<std::size_t> limite;
  if (!todos.value_or(false)) limite = LIMITE_RECENTES;
  auto lista = std::make_shared<ListaDeProjetos>(std::move(r), limite);
  // The limit: a timer of the executor, which answers with what has been read by then.
  auto relogio = std::make_shared<boost::asio::steady_timer>(plataforma::contexto(), plataforma::prazo_da_leitura());
  relogio->async_wait([lista, relogio](const boost::system::error_code&) { lista->no_prazo(); });
  // A projects folder that does not answer is one that cannot be listed.
  listagens().pedir(
      *pasta, [p = *pasta] { return projeto::entradas_da_pasta_dos_projetos(p); },
      [lista](const std::vector<fs::path>& entradas) {
        lista->esperar(entradas.size());
        for (const auto& e : entradas)
          resumos().pedir(
              e, [e] { return projeto::resumo_da_pasta_do_projeto(e); },
              [lista](const std::optional<projeto::ResumoDoProjeto>& r) { lista->chegou(r); });
        lista->chegou(std::nullopt);
      });
}

Resultado<void> studio_salvar(std::string arquivo, json::Json sessao, std::string carimbo) {
  const fs::path documento(arquivo);
  // A save writes a backup into the project's Backups folder and prunes the older ones there:
  // that folder keeps to the folder rule as the peaks' and the exports' do, so that a link in
  // its place never leads the pruning to the user's own files.
  QZ_VERIFICAR(subpasta_de_projeto_admitida(documento.parent_path().string(), "Backups"));
  return projeto::salvar_projeto(documento, sessao, carimbo);
}

Resultado<json::Json> studio_pasta_projetos(contrato::App) {
  QZ_TENTAR(fs::path pasta, projeto::pasta_dos_projetos());
  return json::Json(utf8::decodificar_com_perdas(pasta.string()));
}

std::string uri_do_arquivo(const fs::path& caminho) {
  if (caminho.empty()) return {};
  std::error_code ec;
  const fs::path absoluto = fs::absolute(caminho, ec).lexically_normal();
  if (ec) return {};
  gchar* uri = g_filename_to_uri(absoluto.c_str(), nullptr, nullptr);
  if (!uri) return {};
  std::string texto(uri);
  g_free(uri);
  return texto;
}

Resultado<void> studio_mostrar_no_finder(std::string caminho) {
  const fs::path alvo(caminho);
  const std::string uri = uri_do_arquivo(alvo);
  if (uri.empty()) return falha(std::string(NAO_ABRIU_O_GERENCIADOR));
  if (mostrar_pelo_barramento(uri)) return {};
  // Without a file manager on the bus: open the folder that holds it (or the folder itself).
  std::error_code ec;
  const fs::path pasta = fs::is_directory(alvo, ec) ? alvo : fs::absolute(alvo, ec).lexically_normal().parent_path();
  const std::string uri_da_pasta = uri_do_arquivo(pasta);
  if (uri_da_pasta.empty() || !abrir_com_xdg_open(uri_da_pasta)) return falha(std::string(NAO_ABRIU_O_GERENCIADOR));
  return {};
}

void admitir_pasta_de_projeto(const fs::path& pasta) {
  if (pasta.empty()) return;
  fs::path r = resolver(pasta);
  if (r.empty()) return;
  std::lock_guard g(trava_das_pastas);
  std::erase(pastas_abertas, r);
  pastas_abertas.push_back(std::move(r));
  while (pastas_abertas.size() > PASTAS_LEMBRADAS) pastas_abertas.pop_front();
}

Resultado<fs::path> pasta_de_projeto_admitida(std::string_view pasta) { return PastasAdmitidas::agora().admitir(pasta); }

PastasAdmitidas PastasAdmitidas::agora() {
  PastasAdmitidas p;
  if (auto projetos = projeto::pasta_dos_projetos()) p.projetos_ = resolver(*projetos);
  std::lock_guard g(trava_das_pastas);
  p.abertas_.assign(pastas_abertas.begin(), pastas_abertas.end());
  return p;
}

Resultado<fs::path> PastasAdmitidas::admitir(std::string_view pasta) const {
  if (pasta.empty()) return falha(std::string(TEXTO_PASTA_FORA_DOS_PROJETOS));
  const fs::path recebida{std::string(pasta)};
  const fs::path r = resolver(recebida);
  if (r.empty()) return falha(std::string(TEXTO_PASTA_FORA_DOS_PROJETOS));
  // Inside a project of the projects folder, not the projects folder itself.
  if (dentro_ou_igual(r, projetos_) && r != projetos_) return r;
  for (const auto& aberta : abertas_)
    if (dentro_ou_igual(r, aberta)) return r;
  return falha(std::string(TEXTO_PASTA_FORA_DOS_PROJETOS));
}

}  // namespace qz::studio
