#include "studio/projetos/projetos.hpp"

#include <gio/gio.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "plataforma/barramento.hpp"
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

Resultado<json::Json> studio_recentes(contrato::App, std::optional<bool> todos) {
  QZ_TENTAR(fs::path pasta, projeto::pasta_dos_projetos());
  std::optional<std::size_t> limite;
  if (!todos.value_or(false)) limite = LIMITE_RECENTES;
  json::Json lista = json::Json::array();
  for (const auto& r : projeto::listar_projetos(pasta, limite)) lista.push_back(projeto::resumo_em_valor(r));
  return lista;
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
