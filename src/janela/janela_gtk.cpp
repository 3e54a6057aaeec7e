// The window backend: GTK 3 windows with a WebKitGTK web view each, the embedded front-end
// served under the program's own scheme, and the page's calls over script messages.
#include "janela/janela_gtk.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "embutido/ativos.hpp"
#include "plataforma/caixa_da_pagina.hpp"
#include "plataforma/colocacao.hpp"
#include "plataforma/plugins_do_app.hpp"
#include "plataforma/ipc_da_pagina.hpp"
#include "plataforma/sistema.hpp"
#include "plataforma/texto_no_canal.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/pastas.hpp"

namespace qz::janela {

using namespace plataforma;

namespace {

using json::Json;

// How long the exit waits for the main thread, and then for the pages to take what they are owed.
constexpr auto ESPERA_PELA_SAIDA = std::chrono::seconds(5);
constexpr auto ESPERA_PELAS_ENTREGAS = std::chrono::seconds(2);

// Turns a configured page into a full address: "index.html" and "/index.html" both become ORIGEM +
// "/index.html". An "about:" address, or one that already has a scheme and "://", is left as it
// stands.
std::string endereco_da_pagina(const std::string& url) {
  if (url.starts_with("about:") || url.find("://") != std::string::npos) return url;
  return std::string(plataforma::ORIGEM) + "/" + (url.starts_with("/") ? url.substr(1) : url);
}

// Tells whether an address belongs to the program's own front-end; a null one does not. The "/"
// after ORIGEM matters: without it, a longer host name that merely begins with the same text would
// match too.
bool pagina_propria(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(std::string(plataforma::ORIGEM) + "/") || u == plataforma::ORIGEM || u.starts_with("about:");
}

GdkRGBA rgba(const plataforma::CorRgba& c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// What the toolkit calls back into runs here: no exception may unwind through its C code.
template <class R, class F>
R protegido(const char* onde, R se_falhar, F&& f) noexcept {
  try {
    return f();
  } catch (const std::exception& e) {
    diagnostico("[janela] {} falhou: {}", onde, e.what());
  } catch (...) {
    diagnostico("[janela] {} falhou", onde);
  }
  return se_falhar;
}
// The form for work without a result: it reuses the one above with a dummy value, so an exception
// is logged and dropped.
template <class F>
void protegido(const char* onde, F&& f) noexcept {
  protegido(onde, true, [&] {
    f();
    return true;
  });
}

}  // namespace

// One open window. Its address is the user data of the GTK and WebKit signals connected in
// criar_janela, so the record must neither move nor be freed while a handler may still run;
// janelas_ therefore holds it by unique_ptr. It is used on the main thread.
struct JanelaGtk::JanelaAberta {
  std::string label;
  GtkWindow* janela = nullptr;
  WebKitWebView* vista = nullptr;
  plataforma::PedidoDeJanela pedido;
  JanelaGtk* dono = nullptr;
  bool ferramentas_abertas = false;
  GdkWindowState estado = GdkWindowState(0);
};

// The constructing thread is taken as the main thread, so it has to be the one that runs the GTK
// loop. The key is made before the script that carries it; ler_mensagem checks calls against the
// same key, and esvaziar uses it to address the page's receiver.
JanelaGtk::JanelaGtk(Ganchos ganchos) : ganchos_(std::move(ganchos)), principal_(std::this_thread::get_id()) {
  chave_ = plataforma::nova_chave();
  script_ = plataforma::script(chave_);
}

JanelaGtk::~JanelaGtk() {
  // The signal sources carry `this`, so they must not outlive it.
  for (guint f : fontes_dos_sinais_) g_source_remove(f);
}

bool JanelaGtk::no_principal_agora() const { return std::this_thread::get_id() == principal_; }

// ---- running work on the main thread ----

namespace {
// Carries a closure through GLib's untyped pointer. It is move-only so that closures may own
// things that cannot be copied; GLib calls apagar_trabalho when the source goes, whether or not
// the work ran.
struct Trabalho {
  std::move_only_function<void()> f;
};
gboolean rodar_trabalho(gpointer p) {
  auto* t = static_cast<Trabalho*>(p);
  protegido("main-thread work", [&] { t->f(); });
  return G_SOURCE_REMOVE;
}
void apagar_trabalho(gpointer p) { delete static_cast<Trabalho*>(p); }
}  // namespace

// Queues work for the main loop from any thread and returns at once. Even on the main thread the
// work is not run inline, which destruida relies on to free a window later. The priority is that
// of ordinary events rather than the lower idle one, so a steady flow of events does not starve
// it.
void JanelaGtk::no_principal(std::move_only_function<void()> f) {
  g_idle_add_full(G_PRIORITY_DEFAULT, rodar_trabalho, new Trabalho{std::move(f)}, apagar_trabalho);
}

// Runs `f` on the main thread and hands its result back to the caller. On the main thread it runs
// directly, since waiting there for queued work would never end. From another thread it blocks
// until the loop gets to it, so the caller must not hold m_ or any other lock the main thread may
// need.
template <class F>
auto JanelaGtk::no_principal_e_esperar(F f) -> decltype(f()) {
  if (no_principal_agora()) return f();
  using R = decltype(f());
  auto promessa = std::make_shared<std::promise<R>>();
  auto futuro = promessa->get_future();
  no_principal([promessa, f = std::move(f)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        promessa->set_value();
      } else {
        promessa->set_value(f());
      }
    } catch (...) {
      // Caught here and thrown again by get() in the waiting thread; left to rodar_trabalho, it
      // would only be logged, and the caller would learn nothing of its own failure.
      promessa->set_exception(std::current_exception());
    }
  });
  return futuro.get();
}

// ---- delivering to the pages ----

// Each delivery is written as text on the thread that makes it, so that the main thread only
// joins the texts of a batch. It waits in the page's outbox (caixa_da_pagina.hpp), which nobody
// waits on; one batch at a time is handed to the page, the next once the page has run it, so that
// a busy page leaves the backlog to the outbox's bounds instead of the web view's queue.
void JanelaGtk::entregar(const std::string& label, const Json& item, std::optional<std::uint64_t> geracao) {
  entregar_texto(label, json::escrever(item), geracao);
}

// Called with m_ held. Tells the caller to schedule esvaziar only when none is pending and no
// batch is with the page. A hundred items put in before the main thread gets to run therefore cost
// one scheduled call and leave in one batch.
bool JanelaGtk::pedir_entrega(Pagina& p) {
  if (p.entrega_agendada || p.em_voo) return false;
  p.entrega_agendada = true;
  return true;
}

void JanelaGtk::entregar_texto(const std::string& label, std::string item, std::optional<std::uint64_t> geracao) {
  bool agendar = false;
  {
    std::lock_guard l(m_);
    auto it = paginas_.find(label);
    if (it == paginas_.end()) return;
    // Answers carry the generation of the page that asked. Events pass none and go to whatever
    // page is loaded now.
    if (geracao && *geracao != it->second.geracao) return;  // meant for a page that has gone
    it->second.saida->por(std::move(item));
    agendar = pedir_entrega(it->second);
  }
  // Scheduled after the lock is released, with the label rather than a pointer, so a window closed
  // in the meantime is simply not found.
  if (agendar) no_principal([this, label] { esvaziar(label); });
}

namespace {
struct EntregaEmVoo {
  JanelaGtk* casca;
  std::string label;
  std::uint64_t geracao;
};
}  // namespace

// Takes what waits in the outbox and runs it in the page as one script, a call of the receiver
// with an array of items. Runs on the main thread. The state is taken under m_, and the text is
// built after it, so other threads can go on putting items in while a large batch is joined.
void JanelaGtk::esvaziar(const std::string& label) {
  std::vector<CaixaDaPagina::Saida> lote;
  std::vector<std::uint64_t> indices;
  std::uint64_t geracao = 0;
  JanelaAberta* j = nullptr;
  {
    std::lock_guard l(m_);
    auto it = paginas_.find(label);
    if (it == paginas_.end()) return;
    Pagina& p = it->second;
    // Cleared before anything is taken out, so an item put in after this drain can ask for a new
    // one.
    p.entrega_agendada = false;
    if (p.em_voo) return;  // its end asks for the next batch
    j = achar(label);
    if (!j) return;
    // The view may show a document that is not the program's, or have no address yet. The items
    // are dropped then, rather than run there.
    if (!pagina_propria(webkit_web_view_get_uri(j->vista))) {
      p.saida->limpar();
      return;
    }
    lote = p.saida->tirar(std::numeric_limits<std::size_t>::max());
    if (lote.empty()) return;
    // The index is given as the message leaves, so the page's channel sees no gap where a message
    // gave way or was dropped.
    for (const auto& e : lote) indices.push_back(e.canal ? p.canais[*e.canal]++ : 0);
    p.em_voo = true;
    geracao = p.geracao;
  }
  std::size_t tamanho = 0;
  // Only an estimate for the reservation: the wrapper of a channel message with a one-digit
  // channel and index takes 27 characters, comma included. Longer numbers at worst make the string
  // grow.
  for (const auto& t : lote) tamanho += t.texto.size() + 40;
  std::string s = plataforma::receptor(chave_);
  s.reserve(s.size() + tamanho + 3);
  s += "([";
  for (std::size_t k = 0; k < lote.size(); ++k) {
    if (k) s += ',';
    // A channel message is {"t":"c","c":N,"i":INDEX,"m":MESSAGE}.
    if (lote[k].canal) s += fmt::format(R"({{"t":"c","c":{},"i":{},"m":)", *lote[k].canal, indices[k]);
    s += lote[k].texto;
    if (lote[k].canal) s += '}';
    lote[k].texto = std::string();  // a large one is not held twice
  }
  s += "])";
  // Counted until the page has run it, so that the exit can wait for what was already answered.
  entregas_em_voo_.fetch_add(1);
  // The callback owns the EntregaEmVoo and frees it when it ends. A script error is dropped and
  // the batch still counts as finished, as otherwise em_voo would stay set and nothing more would
  // reach the page.
  webkit_web_view_evaluate_javascript(
      j->vista, s.c_str(), gssize(s.size()), nullptr, nullptr, nullptr,
      [](GObject* vista, GAsyncResult* r, gpointer p) {
        GError* erro = nullptr;
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(vista), r, &erro))
          g_object_unref(v);
        if (erro) g_error_free(erro);
        std::unique_ptr<EntregaEmVoo> e(static_cast<EntregaEmVoo*>(p));
        protegido("page delivery", [&] { e->casca->entrega_feita(e->label, e->geracao); });
        // Subtracted after entrega_feita, which may already have sent and counted the next batch.
        // The count therefore does not touch 0 between two batches of one backlog, and the exit
        // does not take the gap for the end.
        e->casca->entregas_em_voo_.fetch_sub(1);
      },
      new EntregaEmVoo{this, label, geracao});
}

void JanelaGtk::entrega_feita(const std::string& label, std::uint64_t geracao) {
  bool seguir = false;
  {
    std::lock_guard l(m_);
    auto it = paginas_.find(label);
    // A batch sent to generation 3 may finish after a load has made it 4. carga has already reset
    // em_voo by then, and clearing it here could let two batches of the new page run at once.
    if (it == paginas_.end() || it->second.geracao != geracao) return;
    it->second.em_voo = false;
    // What came in while the batch was out did not schedule anything, as pedir_entrega refused it,
    // so the next drain has to start from here.
    seguir = !it->second.saida->vazia();
  }
  if (seguir) esvaziar(label);
}

void JanelaGtk::emitir(std::string_view evento, const Json& payload) {
  // The labels are gathered first because entregar takes m_ itself. The payload is written out
  // again for each listening page.
  std::vector<std::string> alvos;
  {
    std::lock_guard l(m_);
    for (const auto& [label, p] : paginas_)
      if (p.eventos.contains(std::string(evento))) alvos.push_back(label);
  }
  for (const auto& label : alvos) entregar(label, Json{{"t", "e"}, {"n", evento}, {"p", payload}}, std::nullopt);
}

void JanelaGtk::emitir_para(std::string_view janela, std::string_view evento, const Json& payload) {
  {
    std::lock_guard l(m_);
    auto it = paginas_.find(std::string(janela));
    if (it == paginas_.end() || !it->second.eventos.contains(std::string(evento))) return;
  }
  entregar(std::string(janela), Json{{"t", "e"}, {"n", evento}, {"p", payload}}, std::nullopt);
}

bool JanelaGtk::enviar_no_canal(std::string_view janela, std::uint32_t canal, const Json& mensagem) {
  // A message written as text already is put in as it stands.
  const auto texto = plataforma::texto_json_da_mensagem(mensagem);
  MensagemDoCanal m;
  m.partes.push_back({texto ? std::string(*texto) : json::escrever(mensagem), {}});
  return enviar_no_canal(janela, canal, std::move(m));
}

// True means the message was put into the page's outbox, not that the page has received it; false
// means the window has no page record. No generation is checked here, so a caller must not keep
// using a channel number from an earlier page.
bool JanelaGtk::enviar_no_canal(std::string_view janela, std::uint32_t canal, MensagemDoCanal mensagem) {
  const std::string label(janela);
  bool agendar = false;
  {
    std::lock_guard l(m_);
    auto it = paginas_.find(label);
    if (it == paginas_.end()) return false;
    it->second.saida->por_no_canal(canal, std::move(mensagem));
    agendar = pedir_entrega(it->second);
  }
  if (agendar) no_principal([this, label] { esvaziar(label); });
  return true;
}

// Gives the bytes still waiting, so a sender can hold back. An empty answer says the window is
// gone, which a plain 0 could not tell from a channel that has caught up.
std::optional<std::size_t> JanelaGtk::em_espera_no_canal(std::string_view janela, std::uint32_t canal) {
  std::lock_guard l(m_);
  auto it = paginas_.find(std::string(janela));
  if (it == paginas_.end()) return std::nullopt;
  return it->second.saida->bytes_no_canal(canal);
}

void JanelaGtk::assinar_evento(std::string_view janela, std::string_view evento, bool assinar) {
  std::lock_guard l(m_);
  auto it = paginas_.find(std::string(janela));
  if (it == paginas_.end()) return;
  if (assinar) it->second.eventos.insert(std::string(evento));
  else it->second.eventos.erase(std::string(evento));
}

// ---- the page's calls ----

// Each call is parsed on the reading thread (fila_de_leitura.hpp), in order, and answered or
// dispatched back on the main thread: a large call does not stop the page's window.
void JanelaGtk::ao_receber(JanelaAberta* j, std::string texto) {
  if (!pagina_propria(webkit_web_view_get_uri(j->vista))) return;
  std::uint64_t geracao;
  {
    std::lock_guard l(m_);
    auto it = paginas_.find(j->label);
    if (it == paginas_.end()) return;
    // Taken when the call arrives, not when it is read: if the page reloads while the text waits
    // in the queue, atender sees the difference and drops the call.
    geracao = it->second.geracao;
  }
  const std::size_t n = texto.size();
  // Shared, because a refusal by the queue comes after the closure has been moved away, and the
  // text is still needed below to answer the call with an error.
  auto t = std::make_shared<std::string>(std::move(texto));
  auto ler = [this, label = j->label, geracao, t] {
    auto m = plataforma::ler_mensagem(*t, chave_);
    // The raw text is released before the parsed call moves on, so a large one is not held in both
    // forms.
    t->clear();
    t->shrink_to_fit();
    if (!m) return;  // no key, a wrong key or no call in it: dropped, never answered
    no_principal([this, label, geracao, m = std::move(*m)]() mutable { atender(label, geracao, std::move(m)); });
  };
  if (leitura_.por(n, std::move(ler), false)) return;
  // More than the bound already waits to be read: this one is answered at once, and runs nothing.
  if (auto m = plataforma::mensagem_recusada(*t, chave_, texto_da_fila_cheia())) atender(j->label, geracao, std::move(*m));
}

// Turns a parsed message into a call and routes it to the hooks. The generation is compared twice:
// here, so that a call from a page that has gone does not run, and again in entregar_texto when
// the answer comes, which may be much later and from another thread.
void JanelaGtk::atender(const std::string& label, std::uint64_t geracao, plataforma::Mensagem m) {
  {
    std::lock_guard l(m_);
    auto it = paginas_.find(label);
    if (it == paginas_.end() || it->second.geracao != geracao) return;  // the page that called has gone
  }
  plataforma::Chamada c;
  c.nome = std::move(m.comando);
  c.argumentos = std::move(m.argumentos);
  c.janela = label;
  c.resposta = plataforma::Respondedor([this, label, id = std::move(m.id), geracao](bool ok, Json valor) {
    entregar_texto(label, plataforma::entrega_da_resposta(id, ok, valor), geracao);
  });
  // The message could be matched to a call but not fully read, so its promise is rejected with the
  // reason instead of being left waiting.
  if (m.ilegivel) {
    c.resposta.rejeitar(Json(std::move(*m.ilegivel)));
    return;
  }
  rotear_chamada(ganchos_, std::move(c));
}

// ---- windows ----

JanelaGtk::JanelaAberta* JanelaGtk::achar(std::string_view label) {
  for (auto& j : janelas_)
    if (j->label == label) return j.get();
  return nullptr;
}

std::vector<std::string> JanelaGtk::janelas() {
  std::lock_guard l(m_);
  return ordem_;
}

namespace {

gboolean ao_pedir_fechar(GtkWidget*, GdkEvent*, gpointer p) {
  auto* j = static_cast<JanelaGtk::JanelaAberta*>(p);
  // TRUE keeps the window open; FALSE lets GTK go on to destroy it. A hook that throws counts as
  // FALSE, so a failing hook cannot make the window impossible to close.
  return protegido("close request", FALSE, [&] { return j->dono->pedido_de_fechar(j->label) ? TRUE : FALSE; });
}

// A page that closes itself raises no delete-event, so the hook is asked here and the window
// destroyed by hand when it does not object.
void ao_fechar_vista(WebKitWebView*, gpointer p) {
  auto* j = static_cast<JanelaGtk::JanelaAberta*>(p);
  protegido("page close", [&] {
    if (!j->dono->pedido_de_fechar(j->label)) j->dono->destruir_janela(j->label);
  });
}

void ao_destruir(GtkWidget*, gpointer p) {
  auto* j = static_cast<JanelaGtk::JanelaAberta*>(p);
  protegido("window destroyed", [&] { j->dono->destruida(j->label); });
}

// GTK 3 has no getter for the minimised or full-screen state, so the last flags are kept for
// estado_da_janela. FALSE lets the other handlers see the event.
gboolean ao_mudar_estado(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  static_cast<JanelaGtk::JanelaAberta*>(p)->estado = e->new_window_state;
  return FALSE;
}

void ao_mudar_carga(WebKitWebView*, WebKitLoadEvent e, gpointer p) {
  auto* j = static_cast<JanelaGtk::JanelaAberta*>(p);
  protegido("page load", [&] {
    if (e == WEBKIT_LOAD_STARTED) j->dono->carga(j->label, FaseDaCarga::inicio);
    else if (e == WEBKIT_LOAD_FINISHED) j->dono->carga(j->label, FaseDaCarga::fim);
  });
}

void ao_receber_mensagem(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
  auto* j = static_cast<JanelaGtk::JanelaAberta*>(p);
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v)) return;
  gchar* s = jsc_value_to_string(v);
  std::string texto = s ? s : "";
  g_free(s);
  protegido("page call", [&] { j->dono->mensagem(j, std::move(texto)); });
}

// Answers a window-open from the page. The view returned is the one WebKit loads the new document
// into; null means that no window opens.
GtkWidget* ao_pedir_nova_janela(WebKitWebView*, WebKitNavigationAction* acao, gpointer p) {
  auto* j = static_cast<JanelaGtk::JanelaAberta*>(p);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(acao));
  return protegido("new-window request", static_cast<GtkWidget*>(nullptr),
                   [&] { return j->dono->nova_janela(j->label, uri ? uri : ""); });
}

// Returns FALSE to leave the decision to WebKit and TRUE once it is settled here. Own pages,
// "data:" and "blob:" go on as usual. A clicked link to elsewhere is opened on the desktop if
// endereco_abrivel accepts it, and is ignored in the view; a script's redirect to the same address
// is ignored and opens nothing. Other decision types, such as responses, are not touched.
gboolean decidir(WebKitPolicyDecision* d, WebKitPolicyDecisionType tipo) {
  if (tipo != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* acao = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(acao));
  std::string_view u = uri ? uri : "";
  if (pagina_propria(uri) || u.starts_with("data:") || u.starts_with("blob:")) return FALSE;
  // The program's windows never leave its own pages; a link the user follows opens outside.
  if (webkit_navigation_action_get_navigation_type(acao) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
      endereco_abrivel(u))
    plataforma::sistema_atual().abrir_no_desktop(std::string(u));
  webkit_policy_decision_ignore(d);
  return TRUE;
}

gboolean ao_decidir(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType tipo, gpointer) {
  return protegido("navigation policy", FALSE, [&] { return decidir(d, tipo); });
}

// Answers one request under the program's scheme from the embedded assets. An empty path or "/"
// gives index.html, and an unknown asset finishes the request with a not-found error.
void servir(WebKitURISchemeRequest* pedido, JanelaGtk* casca) {
  std::string caminho = webkit_uri_scheme_request_get_path(pedido) ?: "/";
  if (caminho.empty() || caminho == "/") caminho = "/index.html";
  auto corpo = casca->ativo(caminho);
  if (!corpo) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s not found", caminho.c_str());
    webkit_uri_scheme_request_finish_error(pedido, e);
    g_error_free(e);
    return;
  }
  // The bytes point straight into the cached string, without a copy. The shared_ptr made on the
  // heap keeps that string alive until the last reader lets the GBytes go, and is deleted then.
  GBytes* bytes = g_bytes_new_with_free_func(corpo->dados->data(), corpo->dados->size(),
                                             [](gpointer s) { delete static_cast<std::shared_ptr<const std::string>*>(s); },
                                             new std::shared_ptr<const std::string>(corpo->dados));
  GInputStream* fluxo = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference from here on; the same goes for the response and the stream
  // released at the end.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(fluxo, gint64(corpo->dados->size()));
  webkit_uri_scheme_response_set_content_type(r, corpo->tipo.c_str());
  if (corpo->tipo == "text/html") {
    // A page runs only the table's scripts (taken over by the response).
    SoupMessageHeaders* cabecalhos = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(cabecalhos, "Content-Security-Policy", casca->politica().c_str());
    webkit_uri_scheme_response_set_http_headers(r, cabecalhos);
  }
  webkit_uri_scheme_response_set_status(r, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(pedido, r);
  g_object_unref(r);
  g_object_unref(fluxo);
}

void servir_ativo(WebKitURISchemeRequest* pedido, gpointer p) {
  protegido("asset request", [&] { servir(pedido, static_cast<JanelaGtk*>(p)); });
}

}  // namespace

// Unpacks an asset the first time it is asked for and keeps it for the life of the shell. The
// copies returned share one string. A failed unpacking is logged and not remembered, so the next
// request tries again.
std::optional<JanelaGtk::Corpo> JanelaGtk::ativo(const std::string& caminho) {
  std::lock_guard l(m_);
  auto it = cache_.find(caminho);
  if (it != cache_.end()) return it->second;
  const ativos::Ativo* a = ativos::procurar(caminho);
  if (!a) return std::nullopt;
  auto dados = ativos::descomprimir(*a);
  if (!dados) {
    diagnostico("[janela] o ativo {} não pôde ser descomprimido: {}", caminho, dados.error());
    return std::nullopt;
  }
  Corpo c{std::make_shared<const std::string>(std::move(*dados)), std::string(a->tipo)};
  cache_.emplace(caminho, c);
  return c;
}

// Prepares the web context that windows without an opener are created in, so it must run before
// the first of them.
void JanelaGtk::iniciar_contexto() {
  // The web view keeps what it stores in the application data and what it may lose in the
  // user's cache folder; both private, as the rest of the program's folders.
  auto local = pastas::pasta_local_do_app();
  auto cache = pastas::pasta_de_cache_do_app();
  std::string base = local ? (*local / "webview").string() : std::string();
  std::string base_do_cache = cache ? (*cache / "webview").string() : std::string();
  if (!base.empty() && !base_do_cache.empty()) {
    // If either folder cannot be made, `base` is emptied and the context below becomes an
    // ephemeral one: the program still runs, but what the pages store is lost when it ends.
    if (!pastas::criar_pasta_privada(base) || !pastas::criar_pasta_privada(base_do_cache)) base.clear();
    // Where earlier builds kept the cache, beside the data: only a cache, so let go.
    std::error_code ec;
    std::filesystem::remove_all(*local / "webview-cache", ec);
  }
  WebKitWebsiteDataManager* dados =
      base.empty() || base_do_cache.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                            base_do_cache.c_str(), nullptr);
  contexto_ = webkit_web_context_new_with_website_data_manager(dados);
  g_object_unref(dados);
  // The handler gets `this` with no destroy notice, so the shell has to live as long as the
  // context does.
  webkit_web_context_register_uri_scheme(contexto_, std::string(plataforma::ESQUEMA).c_str(), servir_ativo, this, nullptr);
  auto* seguranca = webkit_web_context_get_security_manager(contexto_);
  webkit_security_manager_register_uri_scheme_as_secure(seguranca, std::string(plataforma::ESQUEMA).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(seguranca, std::string(plataforma::ESQUEMA).c_str());
}

// Builds the window, its web view and its page record in one piece of main-thread work. Called on
// the main thread it finishes before returning, and nova_janela counts on that to find the new
// window at once.
Resultado<void> JanelaGtk::criar_janela(plataforma::PedidoDeJanela pedido) {
  return no_principal_e_esperar([this, pedido = std::move(pedido)]() mutable -> Resultado<void> {
    // Labels are the key of the page records and of every lookup, so a second window with the same
    // one would share the first one's outbox.
    if (achar(pedido.label)) return falha("a window labelled " + pedido.label + " already exists");
    auto j = std::make_unique<JanelaAberta>();
    j->label = pedido.label;
    j->dono = this;

    WebKitUserContentManager* conteudo = webkit_user_content_manager_new();
    // Injected at document start, before the page's own scripts, so that these find the bridge
    // ready. It goes into the top frame only.
    WebKitUserScript* s = webkit_user_script_new(script_.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(conteudo, s);
    webkit_user_script_unref(s);
    webkit_user_content_manager_register_script_message_handler(conteudo,
                                                                std::string(plataforma::CANAL_DE_MENSAGENS).c_str());
    g_signal_connect(conteudo, ("script-message-received::" + std::string(plataforma::CANAL_DE_MENSAGENS)).c_str(),
                     G_CALLBACK(ao_receber_mensagem), j.get());

    // Set when this window answers a window-open. WebKit requires the view returned for that to be
    // related to the opener's. A label that is no longer found gives an ordinary view, which then
    // loads its own address.
    JanelaAberta* abridora = pedido.resposta_a.empty() ? nullptr : achar(pedido.resposta_a);
    GtkWidget* vista;
    if (abridora) {
      vista = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", abridora->vista, "user-content-manager",
                                      conteudo, nullptr));
    } else {
      WebKitSettings* ajustes = webkit_settings_new();
      webkit_settings_set_javascript_can_open_windows_automatically(ajustes, TRUE);
      if (std::getenv("QZ_CONSOLE_DA_PAGINA")) webkit_settings_set_enable_write_console_messages_to_stdout(ajustes, TRUE);
      vista = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", contexto_, "user-content-manager", conteudo,
                                      "settings", ajustes, nullptr));
      g_object_unref(ajustes);
    }
    // The view keeps its own reference to the manager, and through it the script and the message
    // handler.
    g_object_unref(conteudo);
    j->vista = WEBKIT_WEB_VIEW(vista);
    if (pedido.fundo) {
      GdkRGBA cor = rgba(*pedido.fundo);
      webkit_web_view_set_background_color(j->vista, &cor);
    }

    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    j->janela = GTK_WINDOW(w);
    if (pedido.fundo) {
      // The window's own colour behind the web view, for the moment before the page paints.
      const auto& c = *pedido.fundo;
      GtkCssProvider* css = gtk_css_provider_new();
      std::string regra = "window { background-color: rgba(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                          std::to_string(c.b) + "," + std::to_string(c.a / 255.0) + "); }";
      gtk_css_provider_load_from_data(css, regra.c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
    }
    gtk_window_set_title(j->janela, pedido.titulo.c_str());
    gtk_window_set_resizable(j->janela, pedido.redimensionavel);
    gtk_window_set_decorated(j->janela, pedido.decorada);
    int largura = int(std::lround(pedido.largura)), altura = int(std::lround(pedido.altura));
    if (pedido.minimo) {
      GdkGeometry g{};
      g.min_width = int(std::lround(pedido.minimo->first));
      g.min_height = int(std::lround(pedido.minimo->second));
      gtk_window_set_geometry_hints(j->janela, nullptr, &g, GDK_HINT_MIN_SIZE);
    }
    // -1 stands for no position given, which leaves the placing to the window manager.
    int x = -1, y = -1;
    if (pedido.posicao) {
      x = int(std::lround(pedido.posicao->first));
      y = int(std::lround(pedido.posicao->second));
    }
    if (const auto& a = pedido.manter_na_area_de) {
      // Kept inside the work area: shrunk to it, then moved into it.
      const double e = a->escala > 0 ? a->escala : 1;
      // The monitor's area is in physical pixels and GTK places in logical ones. At scale 2, an
      // area of 3840x2100 at (0, 60) becomes 1920x1050 at (0, 30); a 1600x1200 window without a
      // position is cut to 1600x1050 and put at (0, 30).
      int ax = int(std::lround(a->area_x / e)), ay = int(std::lround(a->area_y / e));
      int al = int(std::lround(a->area_largura / e)), aa = int(std::lround(a->area_altura / e));
      // The size is cut before the position is clamped: otherwise a window larger than the area
      // would give clamp an upper bound below its lower one, which is undefined.
      largura = std::min(largura, al);
      altura = std::min(altura, aa);
      x = std::clamp(x < 0 ? ax : x, ax, ax + al - largura);
      y = std::clamp(y < 0 ? ay : y, ay, ay + aa - altura);
    }
    // Set even for a maximized window, as it is the size it goes back to when restored.
    gtk_window_set_default_size(j->janela, largura, altura);
    if (x >= 0 && y >= 0) gtk_window_move(j->janela, x, y);
    if (pedido.maximizada) gtk_window_maximize(j->janela);
    gtk_container_add(GTK_CONTAINER(w), vista);

    g_signal_connect(w, "delete-event", G_CALLBACK(ao_pedir_fechar), j.get());
    g_signal_connect(w, "destroy", G_CALLBACK(ao_destruir), j.get());
    g_signal_connect(w, "window-state-event", G_CALLBACK(ao_mudar_estado), j.get());
    g_signal_connect(vista, "load-changed", G_CALLBACK(ao_mudar_carga), j.get());
    g_signal_connect(vista, "create", G_CALLBACK(ao_pedir_nova_janela), j.get());
    g_signal_connect(vista, "decide-policy", G_CALLBACK(ao_decidir), j.get());
    g_signal_connect(vista, "close", G_CALLBACK(ao_fechar_vista), j.get());

    std::string url = pedido.url;
    j->pedido = std::move(pedido);
    JanelaAberta* nova = j.get();
    {
      std::lock_guard l(m_);
      ordem_.push_back(nova->label);
      // The empty page record has to exist before the load begins, because carga and ao_receber
      // ignore a label they do not find.
      paginas_[nova->label];
    }
    janelas_.push_back(std::move(j));
    gtk_widget_show(vista);
    if (nova->pedido.visivel) gtk_widget_show(w);
    // A window answering a window-open gets its document from the opener.
    if (!abridora) webkit_web_view_load_uri(nova->vista, endereco_da_pagina(url).c_str());
    return {};
  });
}

GtkWidget* JanelaGtk::nova_janela(const std::string& abridora, const std::string& url) {
  JanelaAberta* j = achar(abridora);
  if (!j || !j->pedido.nova_janela) return nullptr;
  // A copy, so the handler stays valid while it runs even if the opener's record goes away
  // meanwhile.
  plataforma::TratadorDeNovaJanela tratador = j->pedido.nova_janela;
  auto label = tratador(plataforma::PedidoDeNovaJanela{url, abridora, std::nullopt, std::nullopt});
  if (!label) return nullptr;
  JanelaAberta* nova = achar(*label);
  // The handler gives back only a label, so the view is looked up; a handler that named a window
  // without creating it gets the request refused.
  return nova ? GTK_WIDGET(nova->vista) : nullptr;
}

bool JanelaGtk::pedido_de_fechar(const std::string& label) {
  return ganchos_.janela && ganchos_.janela(label, EventoDeJanela::pedido_de_fechar);
}

// Reached from GTK's "destroy" signal, however the window came to be closed. The page record goes
// first, so other threads' deliveries stop finding it, then the window record, and only then is
// the hook told, so it already sees the shell without this window.
void JanelaGtk::destruida(const std::string& label) {
  {
    std::lock_guard l(m_);
    std::erase(ordem_, label);
    paginas_.erase(label);
  }
  // `label` refers to the record's own string when ao_destruir calls, so the record is moved here
  // instead of being erased, and stays alive through the hook below.
  std::unique_ptr<JanelaAberta> fim;
  for (auto it = janelas_.begin(); it != janelas_.end(); ++it)
    if ((*it)->label == label) {
      fim = std::move(*it);
      janelas_.erase(it);
      break;
    }
  if (ganchos_.janela) ganchos_.janela(label, EventoDeJanela::destruida);
  // The framework keeps the record until the main loop is idle again: signal handlers of this
  // window may still be on the stack.
  if (fim) no_principal([f = std::shared_ptr<JanelaAberta>(std::move(fim))] {});
  // The last window's end is an exit request. A true from the hook keeps the program running
  // without a window, and an exit already under way is not asked for twice.
  if (janelas().empty() && !saindo_) {
    if (ganchos_.execucao && ganchos_.execucao(EventoDeExecucao::pedido_de_saida, std::nullopt)) return;
    sair(0);
  }
}

void JanelaGtk::carga(const std::string& label, FaseDaCarga fase) {
  if (fase == FaseDaCarga::inicio) {
    // A new page: what was meant for the old one is dropped, and it listens to nothing yet.
    std::lock_guard l(m_);
    auto it = paginas_.find(label);
    if (it != paginas_.end()) {
      // This one step makes the old page's unread calls, late answers and running batch stale, as
      // each carries the earlier number. entrega_agendada is left alone: the call already
      // scheduled will still run and clear it.
      it->second.geracao++;
      it->second.eventos.clear();
      it->second.canais.clear();
      it->second.saida->limpar();
      it->second.em_voo = false;
    }
  }
  if (ganchos_.carregar) ganchos_.carregar(label, fase);
}

void JanelaGtk::mensagem(JanelaAberta* j, std::string texto) { ao_receber(j, std::move(texto)); }

// Destroys without asking the close hook. From another thread it only queues the work, so the
// window may still exist on return; an unknown label does nothing.
void JanelaGtk::destruir_janela(std::string_view janela) {
  std::string label(janela);
  auto f = [this, label] {
    if (auto* j = achar(label)) gtk_widget_destroy(GTK_WIDGET(j->janela));
  };
  if (no_principal_agora()) f();
  else no_principal(f);
}

// ---- monitors ----

namespace {

// Converts GDK's logical units to the physical pixels used by the rest of the program: 1920x1080
// at scale 2 is reported as 3840x2160. Negative sizes become 0 before the cast to unsigned, which
// would otherwise make them huge.
plataforma::Monitor monitor_gdk(GdkMonitor* m) {
  plataforma::Monitor r;
  const char* modelo = gdk_monitor_get_model(m);
  r.nome = modelo ? modelo : "";
  int e = gdk_monitor_get_scale_factor(m);
  if (e < 1) e = 1;
  r.escala = e;
  GdkRectangle g, a;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &a);
  r.x = g.x * e;
  r.y = g.y * e;
  r.largura = std::uint32_t(std::max(0, g.width)) * std::uint32_t(e);
  r.altura = std::uint32_t(std::max(0, g.height)) * std::uint32_t(e);
  r.area_x = a.x * e;
  r.area_y = a.y * e;
  r.area_largura = std::uint32_t(std::max(0, a.width)) * std::uint32_t(e);
  r.area_altura = std::uint32_t(std::max(0, a.height)) * std::uint32_t(e);
  return r;
}

bool contem(const plataforma::Monitor& m, plataforma::Ponto p) {
  // The right and bottom edges are left out, so a point on the border of two neighbours belongs to
  // one. With a monitor from 0 and 1920 wide, x = 1919 is inside and x = 1920 falls to the next.
  return p.x >= m.x && p.y >= m.y && p.x < double(m.x) + m.largura && p.y < double(m.y) + m.altura;
}

int escala_da_janela(GtkWindow* w) {
  int e = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  return e < 1 ? 1 : e;
}

}  // namespace

std::vector<plataforma::Monitor> JanelaGtk::monitores() { return listar_monitores().value_or(std::vector<plataforma::Monitor>{}); }

// While a list is set, the monitor queries and the cursor position answer from it instead of GDK;
// an empty optional brings the real ones back.
void JanelaGtk::definir_monitores_de_teste(std::optional<std::vector<plataforma::Monitor>> monitores, plataforma::Ponto cursor) {
  std::lock_guard l(m_);
  monitores_de_teste_ = std::move(monitores);
  cursor_de_teste_ = cursor;
}

// An empty optional means there is no display to ask, while an empty list means a display without
// monitors.
std::optional<std::vector<plataforma::Monitor>> JanelaGtk::listar_monitores() {
  {
    std::lock_guard l(m_);
    if (monitores_de_teste_) return monitores_de_teste_;
  }
  return no_principal_e_esperar([]() -> std::optional<std::vector<plataforma::Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return std::nullopt;
    std::vector<plataforma::Monitor> v;
    int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(d, i)) v.push_back(monitor_gdk(m));
    return v;
  });
}

std::optional<plataforma::Ponto> JanelaGtk::posicao_do_cursor() {
  {
    std::lock_guard l(m_);
    if (monitores_de_teste_) return cursor_de_teste_;
  }
  return no_principal_e_esperar([]() -> std::optional<plataforma::Ponto> {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* ponteiro = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!ponteiro) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(ponteiro, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, x, y);
    // Scaled by the monitor under the pointer so that it can be compared with monitor_gdk's
    // values: (800, 450) at scale 2 becomes (1600, 900).
    int e = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
    return plataforma::Ponto{double(x) * e, double(y) * e};
  });
}

std::optional<plataforma::Monitor> JanelaGtk::monitor_no_ponto(plataforma::Ponto p) {
  auto lista = listar_monitores();
  if (lista)
    for (const auto& m : *lista)
      if (contem(m, p)) return m;
  return std::nullopt;
}

std::optional<plataforma::Monitor> JanelaGtk::monitor_primario() {
  {
    std::lock_guard l(m_);
    if (monitores_de_teste_) {
      if (monitores_de_teste_->empty()) return std::nullopt;
      return monitores_de_teste_->front();
    }
  }
  return no_principal_e_esperar([]() -> std::optional<plataforma::Monitor> {
    GdkDisplay* d = gdk_display_get_default();
    GdkMonitor* m = d ? gdk_display_get_primary_monitor(d) : nullptr;
    if (!m) return std::nullopt;
    return monitor_gdk(m);
  });
}

std::optional<plataforma::Monitor> JanelaGtk::monitor_da_janela(std::string_view janela) {
  std::string label(janela);
  std::optional<std::vector<plataforma::Monitor>> de_teste;
  {
    std::lock_guard l(m_);
    de_teste = monitores_de_teste_;
  }
  // With test monitors, the one sharing the largest area with the window's outer frame is chosen.
  // A window 300 high from x = 1800 to 2200, fully within the height of two monitors that meet at
  // 1920, covers 120x300 = 36000 of the first and 280x300 = 84000 of the second, so the second
  // wins.
  if (de_teste) {
    auto e = estado_da_janela(label);
    if (!e) return std::nullopt;
    const plataforma::Monitor* melhor = nullptr;
    double maior = 0;
    for (const auto& m : *de_teste) {
      double l = std::min(double(m.x) + m.largura, double(e->x) + e->largura_externa) - std::max<double>(m.x, e->x);
      double a = std::min(double(m.y) + m.altura, double(e->y) + e->altura_externa) - std::max<double>(m.y, e->y);
      // Both sides must be positive, as two negative ones would multiply to a false overlap. On a
      // tie the earlier monitor stays.
      if (l > 0 && a > 0 && l * a > maior) {
        maior = l * a;
        melhor = &m;
      }
    }
    if (!melhor) return std::nullopt;
    return *melhor;
  }
  return no_principal_e_esperar([this, label]() -> std::optional<plataforma::Monitor> {
    auto* j = achar(label);
    if (!j) return std::nullopt;
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(j->janela));
    // A window not yet realised has no GdkWindow, so no monitor can be named for it.
    if (!w) return std::nullopt;
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_display_get_default(), w);
    if (!m) return std::nullopt;
    return monitor_gdk(m);
  });
}

// Shared by the window operations: it finds the window on the main thread and runs `f` there with
// it. The lookup and the work are one step, so the window cannot be closed between them; the
// caller waits for the result.
template <class F>
Resultado<void> JanelaGtk::na_janela(std::string_view janela, F f) {
  std::string label(janela);
  return no_principal_e_esperar([this, label, f]() -> Resultado<void> {
    auto* j = achar(label);
    if (!j) return falha("window " + label + " not found");
    return f(*j);
  });
}

Resultado<void> JanelaGtk::mover_janela(std::string_view janela, std::int32_t x, std::int32_t y) {
  return na_janela(janela, [x, y](JanelaAberta& j) -> Resultado<void> {
    int e = escala_da_janela(j.janela);
    // Takes physical pixels and drops the remainder: x = 101 at scale 2 moves to 50.
    gtk_window_move(j.janela, x / e, y / e);
    return {};
  });
}

Resultado<void> JanelaGtk::redimensionar_janela(std::string_view janela, std::uint32_t l, std::uint32_t a) {
  return na_janela(janela, [l, a](JanelaAberta& j) -> Resultado<void> {
    int e = escala_da_janela(j.janela);
    // The cap of 1048576 keeps the value within int. A size smaller than the scale, such as 1 at
    // scale 2, comes out as 0 and is refused below.
    int largura = int(std::min<std::uint32_t>(l / std::uint32_t(e), 1u << 20));
    int altura = int(std::min<std::uint32_t>(a / std::uint32_t(e), 1u << 20));
    if (largura < 1 || altura < 1) return falha("invalid window size");
    gtk_window_resize(j.janela, largura, altura);
    return {};
  });
}

Resultado<void> JanelaGtk::maximizar_janela(std::string_view janela, bool sim) {
  return na_janela(janela, [sim](JanelaAberta& j) -> Resultado<void> {
    // May be called while the window is still hidden, as the start-up does; GTK then applies it
    // when the window appears.
    if (sim) gtk_window_maximize(j.janela);
    else gtk_window_unmaximize(j.janela);
    return {};
  });
}

Resultado<void> JanelaGtk::tela_cheia(std::string_view janela, bool sim) {
  return na_janela(janela, [sim](JanelaAberta& j) -> Resultado<void> {
    if (sim) gtk_window_fullscreen(j.janela);
    else gtk_window_unfullscreen(j.janela);
    return {};
  });
}

Resultado<void> JanelaGtk::mostrar_janela(std::string_view janela) {
  return na_janela(janela, [](JanelaAberta& j) -> Resultado<void> {
    gtk_widget_show(GTK_WIDGET(j.janela));
    return {};
  });
}

Resultado<void> JanelaGtk::arrastar_janela(std::string_view janela) {
  return na_janela(janela, [](JanelaAberta& j) -> Resultado<void> {
    GdkDisplay* d = gdk_display_get_default();
    GdkDevice* ponteiro = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    int x = 0, y = 0;
    gdk_device_get_position(ponteiro, nullptr, &x, &y);
    // Starts the move as if mouse button 1 were held at the pointer's present place, so it is
    // meant to be called while the page handles a press.
    gtk_window_begin_move_drag(j.janela, 1, x, y, GDK_CURRENT_TIME);
    return {};
  });
}

Resultado<void> JanelaGtk::alternar_ferramentas(std::string_view janela) {
  return na_janela(janela, [](JanelaAberta& j) -> Resultado<void> {
    WebKitSettings* s = webkit_web_view_get_settings(j.vista);
    // The inspector is not available until the developer extras are on, so they are switched on
    // first.
    webkit_settings_set_enable_developer_extras(s, TRUE);
    WebKitWebInspector* i = webkit_web_view_get_inspector(j.vista);
    if (j.ferramentas_abertas) webkit_web_inspector_close(i);
    else webkit_web_inspector_show(i);
    j.ferramentas_abertas = !j.ferramentas_abertas;
    return {};
  });
}

Resultado<void> JanelaGtk::definir_zoom(std::string_view janela, double zoom) {
  return na_janela(janela, [zoom](JanelaAberta& j) -> Resultado<void> {
    webkit_web_view_set_zoom_level(j.vista, zoom);
    return {};
  });
}

// Takes a snapshot in physical pixels. Positions and outer sizes start from what GTK knows, and
// are replaced once the window has a GdkWindow: the outer ones by the frame with its decorations,
// the inner position by the content's origin.
std::optional<plataforma::EstadoDaJanela> JanelaGtk::estado_da_janela(std::string_view janela) {
  std::string label(janela);
  return no_principal_e_esperar([this, label]() -> std::optional<plataforma::EstadoDaJanela> {
    auto* j = achar(label);
    if (!j) return std::nullopt;
    plataforma::EstadoDaJanela e;
    int esc = escala_da_janela(j->janela);
    e.escala = esc;
    e.titulo = gtk_window_get_title(j->janela) ?: "";
    int x = 0, y = 0, l = 0, a = 0;
    gtk_window_get_position(j->janela, &x, &y);
    gtk_window_get_size(j->janela, &l, &a);
    e.x = x * esc;
    e.y = y * esc;
    e.largura = std::uint32_t(std::max(0, l * esc));
    e.altura = std::uint32_t(std::max(0, a * esc));
    e.x_interno = e.x;
    e.y_interno = e.y;
    e.largura_externa = e.largura;
    e.altura_externa = e.altura;
    if (GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(j->janela))) {
      GdkRectangle moldura;
      gdk_window_get_frame_extents(w, &moldura);
      int ox = 0, oy = 0;
      gdk_window_get_origin(w, &ox, &oy);
      e.x = moldura.x * esc;
      e.y = moldura.y * esc;
      e.x_interno = ox * esc;
      e.y_interno = oy * esc;
      e.largura_externa = std::uint32_t(std::max(0, moldura.width * esc));
      e.altura_externa = std::uint32_t(std::max(0, moldura.height * esc));
    }
    e.maximizada = gtk_window_is_maximized(j->janela);
    // These two come from the flags ao_mudar_estado saved, so they follow the window manager's
    // last report and not the last request.
    e.minimizada = (j->estado & GDK_WINDOW_STATE_ICONIFIED) != 0;
    e.tela_cheia = (j->estado & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    e.visivel = gtk_widget_get_visible(GTK_WIDGET(j->janela));
    e.focada = gtk_window_is_active(j->janela);
    e.decorada = gtk_window_get_decorated(j->janela);
    e.redimensionavel = gtk_window_get_resizable(j->janela);
    e.tema_escuro = j->pedido.tema_escuro;
    return e;
  });
}

// The program ends on the main thread, once what was already answered has reached its page:
// `studio_pode_sair` wakes the exit from inside its own body, before its answer is delivered.
// Every caller goes on harmlessly if this returns.
void JanelaGtk::sair(int codigo) {
  if (!no_principal_agora()) {
    // Read before the work is queued, so an end that comes at once is still seen as a change.
    const std::uint64_t antes = fins_.load();
    no_principal([this, codigo] { sair(codigo); });
    // A main thread that stays busy does not hold the exit for ever.
    std::unique_lock l(m_fim_);
    // Waits up to 5 + 2 = 7 seconds, enough for the main thread to get to the exit and for its own
    // wait for the pages. In the program itself the process ends during this wait.
    if (cv_fim_.wait_for(l, ESPERA_PELA_SAIDA + ESPERA_PELAS_ENTREGAS, [&] { return fins_.load() != antes; }))
      return;  // a test's end
    l.unlock();
    terminar(codigo);
    return;
  }
  if (saindo_) return;  // already on its way
  saindo_ = true;
  std::vector<std::string> com_saida;
  {
    std::lock_guard l(m_);
    for (const auto& [label, p] : paginas_)
      if (!p.saida->vazia()) com_saida.push_back(label);
  }
  // Starts the pages off now instead of waiting for their scheduled calls. A page with a batch
  // still out is skipped here, and sends the rest when that batch ends.
  for (const auto& label : com_saida) esvaziar(label);
  struct Fim {
    JanelaGtk* casca;
    int codigo;
    std::chrono::steady_clock::time_point limite;
  };
  // Checks every 5 ms from a timer instead of blocking, because the deliveries it waits for finish
  // on this same loop. After two seconds the exit goes on with whatever is still out.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 5,
      [](gpointer p) -> gboolean {
        auto* f = static_cast<Fim*>(p);
        if (f->casca->entregas_em_voo_.load() > 0 && std::chrono::steady_clock::now() < f->limite)
          return G_SOURCE_CONTINUE;
        f->casca->terminar(f->codigo);
        return G_SOURCE_REMOVE;
      },
      new Fim{this, codigo, std::chrono::steady_clock::now() + ESPERA_PELAS_ENTREGAS},
      [](gpointer p) { delete static_cast<Fim*>(p); });
}

void JanelaGtk::terminar(int codigo) {
  if (fim_de_teste_) {
    fim_de_teste_(codigo);
    // A test's process lives on, so a further exit must be possible.
    saindo_ = false;
    {
      // Changed under the mutex, so that sair on another thread cannot miss the wake-up between
      // testing the count and going to sleep.
      std::lock_guard l(m_fim_);
      fins_++;
    }
    cv_fim_.notify_all();
    return;
  }
  // _exit runs neither the destructors of static objects nor the flushing of stdio, so buffered
  // output is written out here.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(codigo);
}

void JanelaGtk::definir_fim_para_teste(std::function<void(int)> fim) { fim_de_teste_ = std::move(fim); }

// ---- for tests ----

Resultado<std::string> JanelaGtk::avaliar(std::string_view janela, std::string_view corpo) {
  std::string label(janela), codigo(corpo);
  struct Espera {
    std::optional<Resultado<std::string>> r;
  };
  // Shared with the callback, which may come after the time limit has passed and this call has
  // returned; it then still writes into live memory.
  auto espera = std::make_shared<Espera>();
  auto iniciado = no_principal_e_esperar([this, label, codigo, espera]() -> bool {
    auto* j = achar(label);
    if (!j) return false;
    auto* dados = new std::shared_ptr<Espera>(espera);
    // The text is run as the body of an async function, so a test gets its value with `return`,
    // and a promise is awaited. The result comes back as JSON, with "null" where there is none.
    webkit_web_view_call_async_javascript_function(
        j->vista, codigo.c_str(), gssize(codigo.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* o, GAsyncResult* r, gpointer p) {
          auto* e = static_cast<std::shared_ptr<Espera>*>(p);
          GError* erro = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), r, &erro);
          if (!v) {
            (*e)->r = falha(erro ? erro->message : "script failed");
            if (erro) g_error_free(erro);
          } else {
            gchar* s = jsc_value_to_json(v, 0);
            (*e)->r = std::string(s ? s : "null");
            g_free(s);
            g_object_unref(v);
          }
          delete e;
        },
        dados);
    return true;
  });
  if (!iniciado) return falha("window " + label + " not found");
  if (!iterar_ate([&] { return espera->r.has_value(); }, std::chrono::seconds(30)))
    return falha("the script did not finish");
  return *espera->r;
}

// Turns the main loop by hand until the condition holds, so it must run on the main thread. It
// returns false once the limit has passed.
bool JanelaGtk::iterar_ate(const std::function<bool()>& pronto, std::chrono::milliseconds limite) {
  auto fim = std::chrono::steady_clock::now() + limite;
  while (!pronto()) {
    if (std::chrono::steady_clock::now() > fim) return false;
    // Does not block in the loop, since the condition may change without an event; it sleeps 2 ms
    // only when there was nothing to dispatch.
    g_main_context_iteration(nullptr, FALSE) || (std::this_thread::sleep_for(std::chrono::milliseconds(2)), true);
  }
  return true;
}

// The first exit signal is the exit request, as the last window's close is; a later one ends the
// program at once, once the studio is silenced and the take finished.
void JanelaGtk::sinal_de_saida() {
  if (sinais_++ == 0) {
    diagnostico("[janela] sinal de saída: o programa termina");
    if (ganchos_.execucao && ganchos_.execucao(EventoDeExecucao::pedido_de_saida, std::nullopt)) return;
    sair(0);
    return;
  }
  diagnostico("[janela] sinal de saída enquanto o programa termina: ele termina agora");
  if (ganchos_.execucao) ganchos_.execucao(EventoDeExecucao::saindo, 0);
  terminar(0);
}

// The order matters: the web context must exist before windows are made, and the shell must be
// registered before the hook, as preparar_app looks it up through atual(). GLib calls the signal
// handlers from the main loop, not in signal context, so they may lock and allocate.
Resultado<void> JanelaGtk::iniciar() {
  iniciar_contexto();
  plataforma::definir(this);
  for (int s : plataforma::SINAIS_DE_SAIDA)
    fontes_dos_sinais_.push_back(g_unix_signal_add(
        s,
        [](gpointer p) -> gboolean {
          protegido("exit signal", [&] { static_cast<JanelaGtk*>(p)->sinal_de_saida(); });
          // Kept installed, so that a second signal reaches sinal_de_saida too.
          return G_SOURCE_CONTINUE;
        },
        this));
  if (ganchos_.preparar) {
    auto r = ganchos_.preparar();
    if (!r) return falha("Failed to setup app: " + r.error());
  }
  if (ganchos_.execucao) ganchos_.execucao(EventoDeExecucao::pronto, std::nullopt);
  return {};
}

// ---- the program's entry ----

// The plug-in editors are X11 windows of qz-plugins whatever backend this window takes.
namespace {

#include "icone_do_app.inc"

// The program's icon at the sizes panels, docks and window switchers ask for, drawn from its SVG
// (empty when GdkPixbuf has no SVG loader: the icon theme's, if installed, stays).
GList* icones_do_app() {
  GList* icones = nullptr;
  for (int lado : {16, 24, 32, 48, 64, 128, 256}) {
    GError* erro = nullptr;
    GdkPixbufLoader* leitor = gdk_pixbuf_loader_new_with_type("svg", &erro);
    if (!leitor) {
      diagnostico("[janela] o ícone do programa não pôde ser desenhado: {}", erro ? erro->message : "sem leitor de SVG");
      g_clear_error(&erro);
      // Without an SVG loader the other sizes would fail in the same way, so one message is
      // enough.
      break;
    }
    gdk_pixbuf_loader_set_size(leitor, lado, lado);
    const bool escrito = gdk_pixbuf_loader_write(leitor, ICONE_DO_APP_SVG, sizeof ICONE_DO_APP_SVG, &erro);
    // A loader has to be closed before it is released, even after a failed write. The error is not
    // passed then, as `erro` already holds the write's and must not be overwritten.
    const bool fechado = gdk_pixbuf_loader_close(leitor, escrito ? &erro : nullptr);
    if (escrito && fechado) {
      // The picture belongs to the loader, so a reference is taken for the list; dar_o_icone gives
      // it back once GTK has its own.
      if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(leitor)) icones = g_list_append(icones, g_object_ref(p));
    } else {
      diagnostico("[janela] o ícone do programa não pôde ser desenhado em {} px: {}", lado, erro ? erro->message : "?");
    }
    g_clear_error(&erro);
    g_object_unref(leitor);
  }
  return icones;
}

// Who the windows say they are, before GTK's initialisation: the application id (Wayland's app_id,
// the name half of X11's WM_CLASS) is the desktop entry's name, so a compositor or panel finds the
// entry and its icon.
void nomear_o_programa() {
  g_set_prgname(std::string(pastas::IDENTIFICADOR).c_str());
  g_set_application_name("QZ Control");
}

// After it (which makes the class half of WM_CLASS the name with a capital first letter): the
// class, and the icon on every window (X11's _NET_WM_ICON) from the program's own SVG, by name
// too for a theme that holds it.
void dar_o_icone() {
  const std::string id(pastas::IDENTIFICADOR);
  gdk_set_program_class(id.c_str());
  gtk_window_set_default_icon_name(id.c_str());
  if (GList* icones = icones_do_app()) {
    gtk_window_set_default_icon_list(icones);
    g_list_free_full(icones, g_object_unref);
  }
}

}  // namespace

bool ha_tela() {
  // Tried once and remembered, so a display that appears later is not noticed. The backend and the
  // program's name are set before gtk_init_check, which reads them, and the icon after it, since
  // it needs an initialised GTK.
  static const bool aberta = [] {
    switch (tela_do_ambiente(std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"))) {
      case TelaDoAmbiente::nenhuma: return false;
      case TelaDoAmbiente::x11: gdk_set_allowed_backends("x11"); break;
      case TelaDoAmbiente::escolha_do_gdk: break;
    }
    nomear_o_programa();
    if (gtk_init_check(nullptr, nullptr) == FALSE) return false;
    dar_o_icone();
    return true;
  }();
  return aberta;
}

int executar_com_janela(Ganchos ganchos) {
  if (!ha_tela()) {
    std::fprintf(stderr, "QZ Control: a tela não pôde ser aberta; seguindo sem janela (--sem-janela).\n");
    return executar_sem_janela(std::move(ganchos));
  }
  // Queued work, signal handlers and answers still to come hold the bare pointer, so it is not
  // deleted.
  auto* c = new JanelaGtk(std::move(ganchos));  // lives until the process ends
  if (auto r = c->iniciar(); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    std::fflush(stderr);
    ::_exit(1);
  }
  // The loop runs until the process is ended from within it: a normal exit leaves through terminar
  // and does not come back here.
  gtk_main();
  return 0;
}

}  // namespace qz::janela
