// The framework's side of a page call: plug-in routing, the page's permissions and the
// framework's own plug-ins.
#include "plataforma/moldura.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "embutido/configuracao.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/pastas.hpp"

namespace qz::plataforma {

namespace {

using json::Json;
namespace fs = std::filesystem;

// Stands for the whole plug-in in a permission set; operacao_permitida looks for it before the
// command's own name.
constexpr std::string_view TODAS = "*";
constexpr std::string_view JANELA_PRINCIPAL = "main";

// The framework commands the page of the main window may use; other windows' pages hold none.
const std::map<std::string_view, std::set<std::string_view>, std::less<>>& permissoes() {
  // Built once, on first use. A command has to be listed here and also be known to its plug-in
  // before a page can use it: the table opens the way, it implements nothing. The entries from
  // "fs" to "notification" have no counterpart in plugins_da_moldura, so they take effect only
  // through plug-ins that come in with Ganchos.
  static const std::map<std::string_view, std::set<std::string_view>, std::less<>> p = {
      {"app", {"name", "version", "identifier", "bundle_type", "framework_version", "supports_multiple_windows",
               "register_listener", "remove_listener"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_help_menu_for_nsapp",
                "text", "set_text", "is_enabled", "set_enabled", "set_accelerator", "set_icon", "is_checked",
                "set_checked"}},
      {"path", {"basename", "dirname", "extname", "join", "normalize", "resolve", "resolve_directory",
                "is_absolute"}},
      {"resources", {"close"}},
      {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_title", "set_tooltip", "set_visible", "set_temp_dir_path"}},
      {"webview", {"get_all_webviews", "toggle_devtools", "set_zoom", "position", "size"}},
      {"window", {"get_all_windows", "available_monitors", "current_monitor", "primary_monitor",
                  "monitor_from_point", "cursor_position", "scale_factor", "title", "theme", "inner_position",
                  "outer_position", "inner_size", "outer_size", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "activity_name",
                  "scene_identifier", "destroy", "maximize", "unmaximize", "toggle_maximize", "set_fullscreen",
                  "start_dragging"}},
      {"fs", {"exists", "mkdir", "read_dir", "read_text_file", "remove", "write_text_file"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"process", {"exit", "restart"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"websocket", {"connect", "force_disconnect", "send"}},
      {"notification", {TODAS}},
  };
  return p;
}

// Names plug-in and command the way the page wrote them: "tray|new is not available on this
// system".
Falha indisponivel(std::string_view plugin, std::string_view op) {
  return falha(fmt::format("{}|{} is not available on this system", plugin, op));
}

Json posicao(std::int32_t x, std::int32_t y) { return Json{{"x", x}, {"y", y}}; }
Json tamanho(std::uint32_t l, std::uint32_t a) { return Json{{"width", l}, {"height", a}}; }

// Null while there is no current shell, so callers test the result before using it.
plataforma::Janela* casca_atual() { return plataforma::atual(); }

// The shared first step of the window reads: picks the target window, then asks the shell for its
// state. A missing shell and an unknown label both end as an error the page receives, not as an
// empty state.
Resultado<plataforma::EstadoDaJanela> estado(const plataforma::Chamada& c) {
  auto* s = casca_atual();
  auto label = janela_alvo(c);
  if (!s) return falha("window not found");
  auto e = s->estado_da_janela(label);
  if (!e) return falha("window " + label + " not found");
  return *e;
}

// A read of one window state field.
template <class F>
Operacao ler_estado(F f) {
  // The operation outlives this call, so f is captured by value. It runs only once a state was
  // obtained; otherwise the error from estado is the answer.
  return [f](plataforma::Chamada& c) -> Resultado<Json> {
    QZ_TENTAR(auto e, estado(c));
    return f(e);
  };
}

// Wraps a change to the target window: a success answers null, an error from f goes to the page as
// it is. The existence of the window is not checked here, so an f whose shell call cannot report a
// missing window has to look for itself, as "destroy" does.
Operacao acao_na_janela(std::function<Resultado<void>(plataforma::Janela&, const std::string&, const plataforma::Chamada&)> f) {
  return [f](plataforma::Chamada& c) -> Resultado<Json> {
    auto* s = casca_atual();
    if (!s) return falha("window not found");
    QZ_VERIFICAR(f(*s, janela_alvo(c), c));
    return Json(nullptr);
  };
}

// Answers from build constants and fixed values, without asking the shell or reading arguments, so
// these commands work even when no shell is current.
Plugin plugin_app() {
  return plugin_de_operacoes(
      "app", {
                 {"name", [](plataforma::Chamada&) -> Resultado<Json> { return Json(configuracao::NOME_DO_PRODUTO); }},
                 {"version", [](plataforma::Chamada&) -> Resultado<Json> { return Json(configuracao::VERSAO); }},
                 {"identifier", [](plataforma::Chamada&) -> Resultado<Json> { return Json(configuracao::IDENTIFICADOR); }},
                 // Built from source, not installed from a package.
                 {"bundle_type", [](plataforma::Chamada&) -> Resultado<Json> { return Json(nullptr); }},
                 // The window layer is part of the program and carries its version.
                 {"framework_version", [](plataforma::Chamada&) -> Resultado<Json> { return Json(configuracao::VERSAO); }},
                 {"supports_multiple_windows", [](plataforma::Chamada&) -> Resultado<Json> { return Json(true); }},
                 // Application-level listeners (the phones' back button) never fire on a desktop.
                 {"register_listener", [](plataforma::Chamada&) -> Resultado<Json> { return Json(nullptr); }},
                 {"remove_listener", [](plataforma::Chamada&) -> Resultado<Json> { return Json(nullptr); }},
             });
}

// Sending and subscribing take different routes: "emit" and "emit_to" go through the platform's
// functions, while "listen" and "unlisten" go to the current shell under the label of the calling
// window. A page therefore subscribes itself and cannot subscribe another window.
Plugin plugin_event() {
  return plugin_de_operacoes(
      "event", {
                   {"emit",
                    [](plataforma::Chamada& c) -> Resultado<Json> {
                      QZ_TENTAR(auto nome, argumento<std::string>(c, "event"));
                      QZ_TENTAR(auto payload, argumento<std::optional<Json>>(c, "payload"));
                      // An event sent without a payload carries null, so listeners get a value
                      // either way.
                      plataforma::emitir(nome, payload.value_or(Json(nullptr)));
                      return Json(nullptr);
                    }},
                   {"emit_to",
                    [](plataforma::Chamada& c) -> Resultado<Json> {
                      QZ_TENTAR(auto alvo, argumento<std::string>(c, "target"));
                      QZ_TENTAR(auto nome, argumento<std::string>(c, "event"));
                      QZ_TENTAR(auto payload, argumento<std::optional<Json>>(c, "payload"));
                      plataforma::emitir_para(alvo, nome, payload.value_or(Json(nullptr)));
                      return Json(nullptr);
                    }},
                   {"listen",
                    [](plataforma::Chamada& c) -> Resultado<Json> {
                      QZ_TENTAR(auto nome, argumento<std::string>(c, "event"));
                      // Without a shell there is nobody to subscribe with, and the page still gets
                      // null instead of an error.
                      if (auto* s = casca_atual()) s->assinar_evento(c.janela, nome, true);
                      return Json(nullptr);
                    }},
                   {"unlisten",
                    [](plataforma::Chamada& c) -> Resultado<Json> {
                      QZ_TENTAR(auto nome, argumento<std::string>(c, "event"));
                      if (auto* s = casca_atual()) s->assinar_evento(c.janela, nome, false);
                      return Json(nullptr);
                    }},
               });
}

// Works on the text of the paths: no command here looks a path up on disk, so files need not exist
// and symbolic links are not followed. Outside state enters in two places, the working directory
// in "resolve" and the known folders in "resolve_directory".
Plugin plugin_path() {
  auto caminho = [](plataforma::Chamada& c) { return argumento<std::string>(c, "path"); };
  return plugin_de_operacoes(
      "path",
      {
          {"basename",
           [caminho](plataforma::Chamada& c) -> Resultado<Json> {
             QZ_TENTAR(auto p, caminho(c));
             QZ_TENTAR(auto ext, argumento<std::optional<std::string>>(c, "ext"));
             std::string nome = fs::path(p).filename().string();
             // The suffix is compared literally, dot included: "song.wav" with ".wav" gives
             // "song", but with "wav" it gives "song.". A name equal to the suffix is kept whole,
             // so the answer does not become empty.
             if (ext && nome.ends_with(*ext) && nome.size() > ext->size()) nome.resize(nome.size() - ext->size());
             return Json(nome);
           }},
          {"dirname",
           [caminho](plataforma::Chamada& c) -> Resultado<Json> {
             QZ_TENTAR(auto p, caminho(c));
             auto pai = fs::path(p).parent_path();
             // A bare name such as "song.wav" has no parent and is an error, while "/" is its own
             // parent and answers "/".
             if (pai.empty()) return falha("path has no parent");
             return Json(pai.string());
           }},
          {"extname",
           [caminho](plataforma::Chamada& c) -> Resultado<Json> {
             QZ_TENTAR(auto p, caminho(c));
             auto e = fs::path(p).extension().string();
             // Catches names without a dot and also dot files: std::filesystem sees ".profile" as
             // a name with no extension.
             if (e.empty()) return falha("path has no extension");
             // Drops the leading dot, which is there because e is not empty: "a.tar.gz" answers
             // "gz".
             return Json(e.substr(1));
           }},
          {"join",
           [](plataforma::Chamada& c) -> Resultado<Json> {
             QZ_TENTAR(auto partes, argumento<std::vector<std::string>>(c, "paths"));
             fs::path p;
             // The operator starts over at an absolute part: "a", "b" give "a/b", but "a", "/b"
             // give "/b".
             for (const auto& s : partes) p /= s;
             return Json(p.lexically_normal().string());
           }},
          {"normalize",
           [caminho](plataforma::Chamada& c) -> Resultado<Json> {
             QZ_TENTAR(auto p, caminho(c));
             // Folds "." and ".." by text alone: "a/../b" becomes "b", even where "a" is a link to
             // somewhere else.
             return Json(fs::path(p).lexically_normal().string());
           }},
          {"resolve",
           [](plataforma::Chamada& c) -> Resultado<Json> {
             QZ_TENTAR(auto partes, argumento<std::vector<std::string>>(c, "paths"));
             std::error_code ec;
             // With the error code, a working directory that cannot be read gives an empty path
             // instead of an exception, and the result is then made of the parts alone. Normally
             // "a" and "../b" under /home/u give /home/u/b; an absolute part replaces what came
             // before it.
             fs::path p = fs::current_path(ec);
             for (const auto& s : partes) p /= s;
             return Json(p.lexically_normal().string());
           }},
          {"resolve_directory",
           [](plataforma::Chamada& c) -> Resultado<Json> {
             QZ_TENTAR(auto nome, argumento<std::string>(c, "directory"));
             QZ_TENTAR(auto resto, argumento<std::optional<std::string>>(c, "path"));
             // An unknown folder name ends the call here with the error from pasta_conhecida.
             QZ_TENTAR(auto base, pasta_conhecida(nome));
             if (resto) base /= *resto;
             return Json(base.lexically_normal().string());
           }},
          {"is_absolute",
           [caminho](plataforma::Chamada& c) -> Resultado<Json> {
             QZ_TENTAR(auto p, caminho(c));
             return Json(fs::path(p).is_absolute());
           }},
      });
}

// Maps the window commands onto the shell in three shapes: reads of one state field through
// ler_estado, fixed answers through sempre, and changes through acao_na_janela. Commands about
// monitors, the cursor or the list of windows ask the shell directly. Maximizable and resizable
// answer from the same field, so the two cannot differ.
Plugin plugin_window() {
  using E = plataforma::EstadoDaJanela;
  // Takes a pointer to the member, so each yes-or-no command is one table entry; the field is read
  // when the call comes, not when the table is built.
  auto estado_bool = [](bool E::*campo) { return ler_estado([campo](const E& e) { return Json(e.*campo); }); };
  // The value is fixed, but the window is still looked up, so that a wrong label gets an error and
  // not an answer about a window that does not exist.
  auto sempre = [](Json v) { return [v](plataforma::Chamada& c) -> Resultado<Json> {
                                QZ_VERIFICAR(estado(c));
                                return v;
                              }; };
  std::map<std::string, Operacao, std::less<>> ops = {
      {"get_all_windows",
       [](plataforma::Chamada&) -> Resultado<Json> {
         Json v = Json::array();
         if (auto* s = casca_atual())
           for (const auto& l : s->janelas()) v.push_back(l);
         return v;
       }},
      {"available_monitors",
       [](plataforma::Chamada&) -> Resultado<Json> {
         auto* s = casca_atual();
         auto lista = s ? s->listar_monitores() : std::nullopt;
         // An unreadable list is an error; a readable one without monitors answers an empty array.
         if (!lista) return falha("the monitor list is not available");
         Json v = Json::array();
         for (const auto& m : *lista) v.push_back(monitor_em_json(m));
         return v;
       }},
      {"current_monitor",
       [](plataforma::Chamada& c) -> Resultado<Json> {
         auto* s = casca_atual();
         auto m = s ? s->monitor_da_janela(janela_alvo(c)) : std::nullopt;
         // Null covers a missing shell, an unknown window and a window on no monitor; the page
         // cannot tell them apart.
         return m ? monitor_em_json(*m) : Json(nullptr);
       }},
      {"primary_monitor",
       [](plataforma::Chamada&) -> Resultado<Json> {
         auto* s = casca_atual();
         auto m = s ? s->monitor_primario() : std::nullopt;
         return m ? monitor_em_json(*m) : Json(nullptr);
       }},
      {"monitor_from_point",
       [](plataforma::Chamada& c) -> Resultado<Json> {
         QZ_TENTAR(double x, argumento<double>(c, "x"));
         QZ_TENTAR(double y, argumento<double>(c, "y"));
         auto* s = casca_atual();
         auto m = s ? s->monitor_no_ponto({x, y}) : std::nullopt;
         return m ? monitor_em_json(*m) : Json(nullptr);
       }},
      {"cursor_position",
       [](plataforma::Chamada&) -> Resultado<Json> {
         auto* s = casca_atual();
         auto p = s ? s->posicao_do_cursor() : std::nullopt;
         // Unlike the monitor queries, an unknown position is an error, since the page expects two
         // numbers.
         if (!p) return falha("the cursor position is not available");
         return Json{{"x", p->x}, {"y", p->y}};
       }},
      {"scale_factor", ler_estado([](const E& e) { return Json(e.escala); })},
      {"title", ler_estado([](const E& e) { return Json(e.titulo); })},
      {"theme", ler_estado([](const E& e) { return Json(e.tema_escuro ? "dark" : "light"); })},
      {"inner_position", ler_estado([](const E& e) { return posicao(e.x_interno, e.y_interno); })},
      {"outer_position", ler_estado([](const E& e) { return posicao(e.x, e.y); })},
      {"inner_size", ler_estado([](const E& e) { return tamanho(e.largura, e.altura); })},
      {"outer_size", ler_estado([](const E& e) { return tamanho(e.largura_externa, e.altura_externa); })},
      {"is_always_on_top", sempre(false)},
      {"is_closable", sempre(true)},
      {"is_decorated", estado_bool(&E::decorada)},
      {"is_enabled", sempre(true)},
      {"is_focused", estado_bool(&E::focada)},
      {"is_fullscreen", estado_bool(&E::tela_cheia)},
      {"is_maximizable", estado_bool(&E::redimensionavel)},
      {"is_maximized", estado_bool(&E::maximizada)},
      {"is_minimizable", sempre(true)},
      {"is_minimized", estado_bool(&E::minimizada)},
      {"is_resizable", estado_bool(&E::redimensionavel)},
      {"is_visible", estado_bool(&E::visivel)},
      // Names of phone platforms' activities and scenes: a desktop window has none.
      {"activity_name", sempre(Json(nullptr))},
      {"scene_identifier", sempre(Json(nullptr))},
      {"destroy", acao_na_janela([](plataforma::Janela& s, const std::string& l, const plataforma::Chamada&) -> Resultado<void> {
         // destruir_janela returns nothing, so an unknown label has to be found out before the
         // call or the page would be told it worked.
         if (!s.estado_da_janela(l)) return falha("window " + l + " not found");
         s.destruir_janela(l);
         return {};
       })},
      {"maximize", acao_na_janela([](plataforma::Janela& s, const std::string& l, const plataforma::Chamada&) {
         return s.maximizar_janela(l, true);
       })},
      {"unmaximize", acao_na_janela([](plataforma::Janela& s, const std::string& l, const plataforma::Chamada&) {
         return s.maximizar_janela(l, false);
       })},
      {"toggle_maximize",
       acao_na_janela([](plataforma::Janela& s, const std::string& l, const plataforma::Chamada&) -> Resultado<void> {
         // The shell only takes a wanted state, so the current one is read first and its opposite
         // requested.
         auto e = s.estado_da_janela(l);
         if (!e) return falha("window " + l + " not found");
         return s.maximizar_janela(l, !e->maximizada);
       })},
      {"set_fullscreen",
       acao_na_janela([](plataforma::Janela& s, const std::string& l, const plataforma::Chamada& c) -> Resultado<void> {
         // A missing or unusable "value" fails here, before the window is touched.
         QZ_TENTAR(bool sim, argumento<bool>(c, "value"));
         return s.tela_cheia(l, sim);
       })},
      {"start_dragging", acao_na_janela([](plataforma::Janela& s, const std::string& l, const plataforma::Chamada&) {
         return s.arrastar_janela(l);
       })},
  };
  return plugin_de_operacoes("window", std::move(ops));
}

// Treats each window as holding one web view under the same label. The view fills the window's
// inner area, which is why its position is always 0, 0 and its size is the inner size.
Plugin plugin_webview() {
  return plugin_de_operacoes(
      "webview",
      {
          {"get_all_webviews",
           [](plataforma::Chamada&) -> Resultado<Json> {
             Json v = Json::array();
             if (auto* s = casca_atual())
               for (const auto& l : s->janelas()) v.push_back(Json{{"label", l}, {"windowLabel", l}});
             return v;
           }},
          {"toggle_devtools", acao_na_janela([](plataforma::Janela& s, const std::string& l, const plataforma::Chamada&) {
             return s.alternar_ferramentas(l);
           })},
          {"set_zoom", acao_na_janela([](plataforma::Janela& s, const std::string& l, const plataforma::Chamada& c)
                                          -> Resultado<void> {
             QZ_TENTAR(double z, argumento<double>(c, "value"));
             // Accepts factors above 0 up to and including 10. Written as a negated range so that
             // NaN, for which both comparisons are false, is refused as well.
             if (!(z > 0 && z <= 10)) return falha("invalid zoom factor");
             return s.definir_zoom(l, z);
           })},
          {"position", ler_estado([](const plataforma::EstadoDaJanela&) { return posicao(0, 0); })},
          {"size", ler_estado([](const plataforma::EstadoDaJanela& e) { return tamanho(e.largura, e.altura); })},
      });
}

// Framework facilities that a GTK window here does not offer.
Plugin plugin_indisponivel(std::string nome) {
  // The handler needs the name for its messages, and nome itself is moved into the Plugin below.
  std::string n = nome;
  return Plugin{std::move(nome), [n](const std::string& op, plataforma::Chamada&& c) {
                  // Rejects and still returns true, which counts as answered; with false, rotear
                  // would go on to report the command as not found.
                  c.resposta.rejeitar(Json(indisponivel(n, op).error()));
                  return true;
                }};
}

}  // namespace

// Turns a folder name from the page into a path. The application's own folders, music and
// downloads come from pastas, the rest from the environment. Names are matched exactly, and an
// unknown one is an error.
Resultado<fs::path> pasta_conhecida(std::string_view nome) {
  // A variable that is set but empty counts as unset. With XDG_CONFIG_HOME unset and HOME=/home/u,
  // "config" gives /home/u/.config; without HOME as well there is nothing to build on, and the
  // name is reported as unknown.
  auto de_env = [](const char* v, const char* padrao) -> Resultado<fs::path> {
    const char* e = std::getenv(v);
    if (e && *e) return fs::path(e);
    const char* home = std::getenv("HOME");
    if (!home || !*home) return falha("unknown path");
    return fs::path(home) / padrao;
  };
  if (nome == "appLocalData") return pastas::pasta_local_do_app();
  if (nome == "appData" || nome == "appConfig") return pastas::pasta_roaming_do_app();
  if (nome == "audio") return pastas::pasta_de_musica();
  if (nome == "download") return pastas::pasta_de_downloads();
  // The fallback part is never used: when HOME is missing as the variable, it is missing as the
  // base too, and the error follows.
  if (nome == "home") return de_env("HOME", "");
  if (nome == "data") return de_env("XDG_DATA_HOME", ".local/share");
  if (nome == "config") return de_env("XDG_CONFIG_HOME", ".config");
  if (nome == "cache") return de_env("XDG_CACHE_HOME", ".cache");
  // Throws when the temporary folder is unusable; on a page call, rotear_chamada turns that into a
  // rejection.
  if (nome == "temp") return fs::temp_directory_path();
  return falha("unknown path");
}

// The "label" argument names the window to act on. When it is absent, null or unreadable the
// calling window is meant, so a bad label type is not reported as an error.
std::string janela_alvo(const plataforma::Chamada& c) {
  auto l = argumento<std::optional<std::string>>(c, "label");
  return l && *l ? **l : c.janela;
}

// The one place that fixes the shape of a monitor for the page; the four monitor commands share
// it, so a renamed key changes them together.
Json monitor_em_json(const plataforma::Monitor& m) {
  return Json{{"name", m.nome},
              {"position", posicao(m.x, m.y)},
              {"size", tamanho(m.largura, m.altura)},
              {"workArea", Json{{"position", posicao(m.area_x, m.area_y)},
                                {"size", tamanho(m.area_largura, m.area_altura)}}},
              {"scaleFactor", m.escala}};
}

// Builds a plug-in from a table of operations that return a result instead of answering the call
// themselves. The answer is given here, once, after the operation returns, so an operation must
// not settle c.resposta on its own.
Plugin plugin_de_operacoes(std::string nome, std::map<std::string, Operacao, std::less<>> operacoes) {
  // Shared, so that copies of the std::function in Plugin use the same table instead of
  // duplicating it.
  auto ops = std::make_shared<std::map<std::string, Operacao, std::less<>>>(std::move(operacoes));
  return Plugin{std::move(nome), [ops](const std::string& op, plataforma::Chamada&& c) {
                  auto it = ops->find(op);
                  // Returns before the call is touched, leaving it to the router to reject.
                  if (it == ops->end()) return false;
                  auto r = it->second(c);
                  if (r) c.resposta.resolver(std::move(*r));
                  else c.resposta.rejeitar(Json(std::move(r).error()));
                  return true;
                }};
}

// Denies unless everything matches: the main window's label, a plug-in in the table, and the
// command or the wildcard in its set. For "main", "window" with "destroy" passes and "window" with
// "set_title" does not, as it is not listed.
bool operacao_permitida(std::string_view janela, std::string_view plugin, std::string_view comando) {
  if (janela != JANELA_PRINCIPAL) return false;
  auto it = permissoes().find(plugin);
  if (it == permissoes().end()) return false;
  return it->second.contains(TODAS) || it->second.contains(comando);
}

const std::vector<Plugin>& plugins_da_moldura() {
  // Built once and never changed, so rotear can keep a pointer to an element while the call runs.
  static const std::vector<Plugin> p = {plugin_app(),    plugin_event(), plugin_path(),
                                        plugin_window(), plugin_webview(),
                                        Plugin{"resources", [](const std::string& op, plataforma::Chamada&& c) {
                                                 if (op != "close") return false;
                                                 // The program hands the page no native resources.
                                                 c.resposta.resolver(nullptr);
                                                 return true;
                                               }},
                                        plugin_indisponivel("image"), plugin_indisponivel("menu"),
                                        plugin_indisponivel("tray")};
  return p;
}

namespace {

// Takes the call by reference, not by value, so that rotear_chamada still has it at hand to answer
// when something below throws.
void rotear(const Ganchos& ganchos, plataforma::Chamada& c) {
  constexpr std::string_view prefixo = "plugin:";
  if (c.nome.starts_with(prefixo)) {
    std::string resto = c.nome.substr(prefixo.size());
    // For "plugin:window|title", resto is "window|title" and the bar is at 6, giving "window" and
    // "title". Without a bar, substr up to npos takes all of it as the plug-in name and the
    // command is empty.
    auto barra = resto.find('|');
    std::string nome = resto.substr(0, barra);
    std::string comando = barra == std::string::npos ? std::string() : resto.substr(barra + 1);
    const Plugin* achado = nullptr;
    // The program's plug-ins are searched first and the first match is kept, so one that shares a
    // name with a framework plug-in takes its place.
    for (const auto* lista : {&ganchos.plugins, &plugins_da_moldura()})
      for (const auto& p : *lista)
        if (!achado && p.nome == nome) achado = &p;
    if (!achado) {
      c.resposta.rejeitar(Json("plugin " + nome + " not found"));
      return;
    }
    // Checked before the plug-in sees the call, for the program's plug-ins as much as for the
    // framework's. A plug-in missing from the permission table is therefore refused even though it
    // was found.
    if (!operacao_permitida(c.janela, nome, comando)) {
      c.resposta.rejeitar(Json(fmt::format("{}.{} not allowed on window {}", nome, comando, c.janela)));
      return;
    }
    // Testing the function first matters: calling an empty std::function would throw. A plug-in
    // that returns false has not answered, and the rejection below does it.
    if (achado->comando && achado->comando(comando, std::move(c))) return;
    c.resposta.rejeitar(Json(comando + " not found in plugin " + nome));
    return;
  }
  // The dispatcher takes the call only when the name is in the table (and leaves it untouched
  // otherwise); the framework answers the unknown ones.
  bool tomada = ganchos.comando && ganchos.comando(std::move(c));
  // A missing command handler counts as not taken, so the page gets an answer in that case too.
  if (!tomada) c.resposta.rejeitar(Json("Command " + c.nome + " not found"));
}

}  // namespace

void rotear_chamada(const Ganchos& ganchos, plataforma::Chamada&& c) {
  // A body that runs here (synchronous, inline, a plug-in's) and throws is answered like one that
  // lost its answer; the exception goes no further (behind the window it would unwind through
  // the toolkit's C code).
  try {
    rotear(ganchos, c);
  } catch (const std::exception& e) {
    diagnostico("[comandos] {} falhou: {}", c.nome, e.what());
    c.resposta.rejeitar(Json(plataforma::TEXTO_DA_RESPOSTA_PERDIDA));
  } catch (...) {
    // Something other than a std::exception was thrown, so there is no text to log, only the
    // command's name.
    diagnostico("[comandos] {} falhou", c.nome);
    c.resposta.rejeitar(Json(plataforma::TEXTO_DA_RESPOSTA_PERDIDA));
  }
}

}  // namespace qz::plataforma
