/*
 * Fetches HTTPS resources with libcurl and follows redirects itself, so that each target is
 * checked against the configured server first. montar_pedido_http returns one client shared by the
 * process, built on first use from the configuration set by definir_configuracao or else from the
 * environment. Each call of obter uses its own easy handle, while cookies, names, TLS sessions and
 * connections live in the client's share. For every hop an Etapa collects what the header and body
 * callbacks see, and obter reads it afterwards to fail, go on to the next hop or return the
 * response.
 */
#include "rede/pedido_http.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "qz-comum/arquivos.hpp"
#include "qz-comum/relogio.hpp"

namespace qz::rede {

namespace {

std::string minusculas(std::string_view s) {
  std::string r(s);
  // The cast matters: tolower on a negative char is undefined.
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

bool host_valido(std::string_view h) {
  // A colon is not among the accepted characters, so a host with a port or an IPv6 literal is
  // refused.
  if (h.empty() || h.size() > 253) return false;
  for (char c : h)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) return false;
  return h.front() != '.' && h.back() != '.';
}

bool chave_valida(std::string_view k) {
  // Upper-case digits are refused, not converted.
  if (k.size() != 64) return false;
  for (char c : k)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Guards configuracao_definida. This lock and trava_da_vaga are never held together, so no order
// between them has to be kept.
std::mutex trava_da_configuracao;
std::optional<Configuracao> configuracao_definida;

std::mutex trava_da_vaga;
std::shared_ptr<ClienteHttp> vaga;

bool eh_redirecionamento(long status) {
  // Other 3xx codes, such as 304, count as ordinary responses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Resultado<Configuracao> configuracao_do_ambiente() {
  Configuracao c;
  // An empty variable is treated like an unset one and leaves the default in place.
  if (const char* s = std::getenv("QZ_SERVIDOR"); s && *s) {
    c.servidor = minusculas(s);
    if (!host_valido(c.servidor)) return falha("QZ_SERVIDOR is not a host name");
  }
  if (const char* k = std::getenv("QZ_CHAVE_DO_APP"); k && *k) {
    c.chave_do_app = k;
    if (!chave_valida(c.chave_do_app)) return falha("QZ_CHAVE_DO_APP must be 64 lower-case hexadecimal characters");
  }
  if (const char* ca = std::getenv("QZ_CA_EXTRA"); ca && *ca) c.ca_extra = std::filesystem::path(ca);
  return c;
}

void definir_configuracao(Configuracao c) {
  {
    // The configuration is stored before the shared client is dropped, so a build that starts
    // after the drop reads the new one. Callers still holding the old client keep it alive through
    // their shared_ptr.
    std::lock_guard l(trava_da_configuracao);
    configuracao_definida = std::move(c);
  }
  std::lock_guard l(trava_da_vaga);
  vaga.reset();
}

std::optional<std::filesystem::path> autoridades_extras() {
  {
    std::lock_guard l(trava_da_configuracao);
    // A configuration that was set wins even when it names no extra authority; the environment is
    // then not consulted.
    if (configuracao_definida) return configuracao_definida->ca_extra;
  }
  if (const char* ca = std::getenv("QZ_CA_EXTRA"); ca && *ca) return std::filesystem::path(ca);
  return std::nullopt;
}

bool url_permitida(std::string_view texto, std::string_view servidor) {
  auto r = boost::urls::parse_uri(texto);
  if (!r) return false;
  const boost::urls::url_view u = *r;
  if (u.has_userinfo() && !u.encoded_user().empty()) return false;
  if (u.has_password() && !u.encoded_password().empty()) return false;
  if (u.encoded_host().empty()) return false;
  if (minusculas(u.scheme()) != "https") return false;
  if (u.has_port() && !u.port().empty() && u.port() != "443") return false;
  // A literal IP address is refused even when servidor is that same text.
  if (u.host_type() != boost::urls::host_type::name) return false;
  const std::string host = minusculas(u.encoded_host());
  const std::string s = minusculas(servidor);
  return host == s || host == "www." + s;
}

std::optional<std::string> politica_de_redirecionamento(const std::vector<std::string>& visitados,
                                                        const std::string& proxima, std::string_view servidor) {
  // visitados already holds the first URL, so its size is one more than the redirects followed.
  // With a maximum of 3, the third redirect sees 3 entries and passes, and the fourth sees 4 and
  // is refused.
  if (visitados.size() > MAXIMO_DE_REDIRECIONAMENTOS) return std::string(TEXTO_REDIRECIONAMENTOS_DEMAIS);
  if (!url_permitida(proxima, servidor)) return std::string(TEXTO_FORA_DO_SERVIDOR);
  return std::nullopt;
}

// ---- the client ----

struct ClienteHttp::Estado {
  Configuracao c;
  CURLSH* partilha = nullptr;
  // One mutex for each kind of data libcurl may lock, indexed by curl_lock_data; a share used by
  // several threads depends on them.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> travas;
  curl_slist* cabecalhos = nullptr;
  curl_slist* conectar = nullptr;
  // Filled only when there is an extra authority file.
  std::string capath;

  ~Estado() {
    // The destructor's body runs before the members are destroyed, so the mutexes still exist if
    // the cleanup calls the lock callbacks.
    if (partilha) curl_share_cleanup(partilha);
    curl_slist_free_all(cabecalhos);
    curl_slist_free_all(conectar);
  }
};

namespace {

// The requested access, shared or single, is ignored: every lock is exclusive.
void travar(CURL*, curl_lock_data d, curl_lock_access, void* p) {
  static_cast<ClienteHttp::Estado*>(p)->travas[static_cast<std::size_t>(d)].lock();
}
void destravar(CURL*, curl_lock_data d, void* p) {
  static_cast<ClienteHttp::Estado*>(p)->travas[static_cast<std::size_t>(d)].unlock();
}

// What one response of the chain leaves behind.
struct Etapa {
  const OpcoesDoPedido* opcoes = nullptr;
  long status = 0;
  bool tem_local = false;
  // Keeps the decision, and with it the ao_comecar call, to once per response, since the header
  // callback, the body callback and obter can each ask for it.
  bool decidido = false;
  bool final_ = false;
  bool cancelado = false;
  bool grande = false;  // the final body is longer than the caller's bound
  std::uint64_t recebidos = 0;
  std::optional<std::uint64_t> tamanho;
  std::vector<std::pair<std::string, std::string>> cabecalhos;
  std::string corpo;

  // The headers of a response are over: is it the one the caller gets?
  void decidir() {
    if (decidido) return;
    decidido = true;
    // A redirect status without a Location header leads nowhere, so that response is final and
    // goes to the caller.
    final_ = !(eh_redirecionamento(status) && tem_local);
    if (final_ && opcoes->ao_comecar) opcoes->ao_comecar(status, tamanho);
  }
};

std::string_view aparar(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

std::size_t ao_cabecalho(char* dados, std::size_t, std::size_t n, void* p) {
  auto& e = *static_cast<Etapa*>(p);
  // libcurl passes one whole header line per call, without a terminating NUL. Returning anything
  // but n stops the transfer.
  std::string_view linha(dados, n);
  if (linha.starts_with("HTTP/")) {
    // A new response of the chain (or an interim one): start over.
    e.status = 0;
    e.tem_local = false;
    e.decidido = false;
    e.tamanho.reset();
    e.cabecalhos.clear();
    auto sp = linha.find(' ');
    // In "HTTP/1.1 302 Found" the first space is at index 8, so the three characters from index 9
    // give 302.
    if (sp != std::string_view::npos) e.status = std::strtol(std::string(linha.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return n;
  }
  if (aparar(linha).empty()) {
    // Interim 1xx responses end with a blank line too, but decide nothing; the next status line
    // starts over.
    if (e.status >= 200) e.decidir();
    // This catches an announced length; ao_corpo counts the bytes for responses that give none.
    if (e.final_ && e.tamanho && e.opcoes->maior_corpo && *e.tamanho > *e.opcoes->maior_corpo) {
      e.grande = true;
      return 0;  // stops the transfer before its body
    }
    return n;
  }
  auto dp = linha.find(':');
  // A line without a colon is skipped without stopping the transfer.
  if (dp == std::string_view::npos) return n;
  std::string nome = minusculas(aparar(linha.substr(0, dp)));
  std::string valor(aparar(linha.substr(dp + 1)));
  if (nome == "location") e.tem_local = true;
  if (nome == "content-length") {
    char* fim = nullptr;
    unsigned long long v = std::strtoull(valor.c_str(), &fim, 10);
    // The whole value must be a number: "12, 12" leaves the length unknown.
    if (fim && *fim == '\0' && !valor.empty()) e.tamanho = v;
  }
  // Names are stored in lower case, and repeated headers stay as separate entries in order of
  // arrival.
  e.cabecalhos.emplace_back(std::move(nome), std::move(valor));
  return n;
}

std::size_t ao_corpo(char* dados, std::size_t, std::size_t n, void* p) {
  auto& e = *static_cast<Etapa*>(p);
  e.decidir();
  if (!e.final_) return n;  // the body of a redirect is dropped
  e.recebidos += n;
  // With a bound of 1000 and two chunks of 600, the second brings the count to 1200 and stops the
  // transfer; ao_receber has then seen only the first.
  if (e.opcoes->maior_corpo && e.recebidos > *e.opcoes->maior_corpo) {
    e.grande = true;
    return CURL_WRITEFUNC_ERROR;
  }
  // With this callback set, the bytes go to it alone and corpo stays empty.
  if (e.opcoes->ao_receber) {
    if (!e.opcoes->ao_receber(std::string_view(dados, n))) {
      // libcurl reports only a write error for this; the flag lets obter tell a cancelled request
      // from a failed one.
      e.cancelado = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  e.corpo.append(dados, n);
  return n;
}

// Runs one transfer, waking at least every 100 ms to ask the caller whether to go on.
CURLcode executar(CURL* easy, const OpcoesDoPedido& opcoes) {
  // With nobody to ask, the plain blocking call is enough.
  if (!opcoes.seguir) return curl_easy_perform(easy);
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  struct Limpar {
    CURLM* m;
    CURL* e;
    ~Limpar() {
      // The easy handle has to leave the multi handle before either is cleaned up; obter reuses it
      // for the next hop.
      curl_multi_remove_handle(m, e);
      curl_multi_cleanup(m);
    }
  } limpar{multi, easy};
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  for (;;) {
    int correndo = 0;
    if (curl_multi_perform(multi, &correndo) != CURLM_OK) return CURLE_RECV_ERROR;
    int restam = 0;
    // Completed results are read before seguir is asked, so a transfer that has just finished is
    // returned even if the caller now wants to stop.
    while (CURLMsg* m = curl_multi_info_read(multi, &restam))
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) return m->data.result;
    if (!opcoes.seguir()) return CURLE_ABORTED_BY_CALLBACK;
    if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK) return CURLE_RECV_ERROR;
  }
}

}  // namespace

ClienteHttp::ClienteHttp(std::unique_ptr<Estado> e) : e_(std::move(e)) {}
ClienteHttp::~ClienteHttp() = default;
const Configuracao& ClienteHttp::configuracao() const { return e_->c; }

Resultado<std::shared_ptr<ClienteHttp>> ClienteHttp::criar(Configuracao c) {
  // Runs once per process and its result is kept, so a failed initialisation fails every later
  // call as well.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return falha(std::string("client build error: ") + curl_easy_strerror(global));
  // Checked here too because definir_configuracao stores what it is given without checking it.
  if (!host_valido(c.servidor)) return falha("client build error: the server host is not a host name");
  if (!chave_valida(c.chave_do_app)) return falha("client build error: the application key is malformed");
  if (c.ca_extra) {
    // Opened without waiting: a FIFO or a device named here is refused, never waited on.
    auto f = arquivos::abrir_arquivo_regular(*c.ca_extra);
    // The descriptor only proves that the file opens; libcurl is later given the path.
    if (f) ::close(*f);
    if (!f) return falha("client build error: the extra certificate authority file " + c.ca_extra->string() +
                         " cannot be read");
  }
  auto e = std::make_unique<Estado>();
  e->c = std::move(c);
  e->partilha = curl_share_init();
  if (!e->partilha) return falha("client build error: out of memory");
  // Cookies, names, TLS sessions and connections are shared by every request of the run. The
  // shared cookies switch the cookie engine on, in memory only (no cookie file is named).
  curl_share_setopt(e->partilha, CURLSHOPT_LOCKFUNC, travar);
  curl_share_setopt(e->partilha, CURLSHOPT_UNLOCKFUNC, destravar);
  // The callbacks get the address of the Estado itself, which does not change when its unique_ptr
  // moves into the client.
  curl_share_setopt(e->partilha, CURLSHOPT_USERDATA, e.get());
  for (auto d : {CURL_LOCK_DATA_COOKIE, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_CONNECT}) {
    // On an early return the unique_ptr destroys the Estado, which frees the share and the lists.
    if (auto r = curl_share_setopt(e->partilha, CURLSHOPT_SHARE, d); r != CURLSHE_OK)
      return falha(std::string("client build error: ") + curl_share_strerror(r));
  }
  // curl_slist_append copies the text, so the temporary string may go.
  e->cabecalhos = curl_slist_append(nullptr, (std::string(CABECALHO_DA_CHAVE) + ": " + e->c.chave_do_app).c_str());
  for (const auto& m : e->c.conectar_em) e->conectar = curl_slist_append(e->conectar, m.c_str());
  if (e->c.ca_extra) {
    // The extra authorities come on top of the system's, which stay in force.
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    // CAINFO takes the place of libcurl's default bundle, so the system's authorities have to come
    // in through a directory: the one libcurl was built with, or this fallback.
    e->capath = v && v->capath ? v->capath : "/etc/ssl/certs";
  }
  return std::shared_ptr<ClienteHttp>(new ClienteHttp(std::move(e)));
}

Resultado<Resposta> ClienteHttp::obter(const std::string& url, const OpcoesDoPedido& opcoes) {
  CURL* easy = curl_easy_init();
  if (!easy) return falha("request error: out of memory");
  struct Limpar {
    CURL* h;
    ~Limpar() { curl_easy_cleanup(h); }
  } limpar{easy};

  const auto limite = opcoes.limite.value_or(e_->c.tempo_do_pedido);
  // One deadline covers the whole chain: with a limit of 30 s and a first hop of 12 s, the second
  // has 18 s left.
  const auto fim = relogio().agora() + limite;
  std::vector<std::string> visitados{url};
  std::string atual = url;
  char erro[CURL_ERROR_SIZE];

  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  // Left off so that every redirect comes back to the loop below and passes
  // politica_de_redirecionamento.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SHARE, e_->partilha);
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, e_->cabecalhos);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(e_->c.tempo_de_conexao.count()));
  // Keeps libcurl from using signals for timeouts, which would be unsound with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, erro);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, ao_cabecalho);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, ao_corpo);
  if (e_->c.ca_extra) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, e_->c.ca_extra->c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, e_->capath.c_str());
  }
  if (e_->conectar) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, e_->conectar);

  // One handle for the whole chain; each hop changes only the address, the time left and
  // where its response goes.
  for (;;) {
    Etapa etapa;
    etapa.opcoes = &opcoes;
    // libcurl does not write a message for every error, so text from an earlier hop must not
    // remain.
    erro[0] = '\0';
    auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim - relogio().agora());
    // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no timeout. Less than a millisecond
    // left rounds down to zero and counts as expired.
    if (resta.count() <= 0) return falha("operation timed out");
    curl_easy_setopt(easy, CURLOPT_URL, atual.c_str());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(resta.count()));
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &etapa);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &etapa);

    CURLcode r = executar(easy, opcoes);
    // The flags are read before r, because a stop made by the callbacks also shows up there as a
    // transfer error.
    if (etapa.grande) return falha(std::string(TEXTO_RESPOSTA_GRANDE_DEMAIS));
    if (r == CURLE_ABORTED_BY_CALLBACK) etapa.cancelado = true;
    if (etapa.cancelado) return falha("request cancelled");
    if (r != CURLE_OK) return falha(erro[0] ? std::string(erro) : std::string(curl_easy_strerror(r)));

    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* local = nullptr;
    // libcurl resolves a relative Location against the current URL. The string belongs to the
    // handle, so it is copied before the next hop.
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &local);
    if (eh_redirecionamento(status) && local) {
      std::string proxima(local);
      if (auto parar = politica_de_redirecionamento(visitados, proxima, e_->c.servidor)) return falha(*parar);
      visitados.push_back(proxima);
      atual = std::move(proxima);
      continue;
    }
    // Changes nothing if a callback has already decided.
    etapa.decidir();
    Resposta resposta;
    // An HTTP error such as 404 is still a Resposta; only transfer, policy, size and cancellation
    // problems are failures.
    resposta.status = status;
    resposta.corpo = std::move(etapa.corpo);
    resposta.url_final = atual;
    resposta.cabecalhos = std::move(etapa.cabecalhos);
    return resposta;
  }
}

Resultado<std::shared_ptr<ClienteHttp>> montar_pedido_http() {
  {
    std::lock_guard l(trava_da_vaga);
    if (vaga) return vaga;
  }
  Configuracao c;
  {
    std::lock_guard l(trava_da_configuracao);
    if (configuracao_definida) {
      c = *configuracao_definida;
    } else {
      auto doa = configuracao_do_ambiente();
      if (!doa) return falha("client build error: " + doa.error());
      c = std::move(*doa);
    }
  }
  // Built with no lock held, so other threads are not kept waiting while the authority file is
  // opened.
  QZ_TENTAR(auto novo, ClienteHttp::criar(std::move(c)));
  std::lock_guard l(trava_da_vaga);
  if (!vaga) vaga = std::move(novo);  // a client built meanwhile by another thread wins
  return vaga;
}

}  // namespace qz::rede
