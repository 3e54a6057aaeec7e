/*
 * Turns page calls for files, desktop opening and notifications into system work, with a table of
 * named operations behind each plug-in. A handler looks the operation up, moves the call onto the
 * blocking pool and returns at once; there the operation's result resolves the call's reply, or
 * its error text rejects it. File operations first pass their path through one resolver, which
 * reads the arguments, computes the scope afresh and returns a path only if it lies under a root
 * both as written and after links are followed. The tables are filled before the handlers exist
 * and only read afterwards, so calls on several threads can share them.
 */
#include "plataforma/plugins_do_app.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "plataforma/moldura.hpp"
#include "plataforma/runtime.hpp"
#include "plataforma/sistema.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::plataforma {

namespace {

namespace fs = std::filesystem;
using json::Json;

// Every rule in resolver_no_escopo that turns a path down answers with this same text, so the page
// is not told which one it broke.
Falha proibido(std::string_view caminho) {
  return falha("forbidden path: " + std::string(caminho) + " is outside the page's file-access scope");
}

// Compares whole path components, not characters: under root /a, the path /a/b gives "b" and /a
// itself gives ".", both inside, while /ab gives "../ab" and is outside. The result is empty when
// one path is absolute and the other relative, which also counts as outside. Nothing is read from
// disk, so links must be resolved beforehand.
bool dentro(const fs::path& p, const fs::path& raiz) {
  auto rel = p.lexically_relative(raiz);
  return !rel.empty() && *rel.begin() != "..";
}

std::string erro_do_sistema(const char* prefixo, int e) {
  return std::string(prefixo) + texto_do_errno(e);
}

// Opened without waiting (a FIFO with no reader refuses at once), and only a regular file is
// written to.
Resultado<void> acrescentar_sem_seguir_link(const fs::path& p, std::string_view dados) {
  // O_NOFOLLOW makes the open fail when the last component is a link, and O_APPEND puts each write
  // at the current end of the file even if another process has made it longer meanwhile.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0 && errno == ENXIO) return falha("write error: not a regular file");
  if (fd < 0) return falha(erro_do_sistema("write error: ", errno));
  struct stat st {};
  // The open can still succeed on a FIFO that has a reader, or on a device. Checking the
  // descriptor instead of the path ensures that what was checked is what gets written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return falha("write error: not a regular file");
  }
  // One write may take only part of the data, so the loop drops what was accepted and goes on: if
  // 4096 of 10000 bytes go in, the next round offers 5904. An interrupted write is repeated. On a
  // later error the bytes already appended stay in the file.
  while (!dados.empty()) {
    ssize_t n = ::write(fd, dados.data(), dados.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return falha(erro_do_sistema("write error: ", e));
    }
    dados.remove_prefix(std::size_t(n));
  }
  ::close(fd);
  return {};
}

// A plug-in whose operations run on the blocking pool (they touch the disk or start programs).
Plugin plugin_bloqueante(std::string nome, std::map<std::string, Operacao, std::less<>> operacoes) {
  // Held by shared_ptr so that copies of the handler share one table instead of duplicating it.
  auto ops = std::make_shared<std::map<std::string, Operacao, std::less<>>>(std::move(operacoes));
  return Plugin{std::move(nome), [ops](const std::string& op, plataforma::Chamada&& c) {
                  auto it = ops->find(op);
                  // An unknown name returns before the call is moved from, so the caller still
                  // holds it whole, with its reply unanswered.
                  if (it == ops->end()) return false;
                  // The task owns a copy of the operation and the call itself, since the handler
                  // has returned by the time it runs. It is mutable because the operation takes
                  // the call by non-const reference and answering uses its reply.
                  plataforma::bloqueante([f = it->second, c = std::move(c)]() mutable {
                    auto r = f(c);
                    if (r) c.resposta.resolver(std::move(*r));
                    else c.resposta.rejeitar(Json(std::move(r).error()));
                  });
                  return true;
                }};
}

// Reads one member of the call's "options" object. No options, options that are not an object, an
// absent member and a null one all give `padrao`; only a present value that cannot be read as T is
// an error. So {"append": null} means the default, the same as leaving it out.
template <class T>
Resultado<T> opcao(const plataforma::Chamada& c, std::string_view chave, T padrao) {
  QZ_TENTAR(auto opcoes, argumento<std::optional<Json>>(c, "options"));
  if (!opcoes || !opcoes->is_object()) return padrao;
  auto it = opcoes->find(chave);
  if (it == opcoes->end() || it->is_null()) return padrao;
  auto r = json::ler<T>(*it);
  if (!r) return falha("invalid option `" + std::string(chave) + "`: " + r.error());
  return r;
}

}  // namespace

Resultado<fs::path> resolver_no_escopo(const EscopoDeArquivos& escopo, std::string_view caminho, const fs::path& base) {
  // System calls stop at the first NUL, so a path containing one would be opened as something
  // shorter than what was checked.
  if (caminho.empty() || caminho.find('\0') != std::string_view::npos) return proibido(caminho);
  fs::path p{std::string(caminho)};
  if (p.is_relative()) {
    if (base.empty()) return proibido(caminho);
    p = base / p;
  }
  // Must come before lexically_normal, which would fold /a/x/../b into /a/b and hide the "..". If
  // x were a link, the system would also go somewhere other than the folded path says.
  for (const auto& parte : p)
    if (parte == "..") return proibido(caminho);
  p = p.lexically_normal();
  // Drops a trailing slash, so /a/b/ becomes /a/b. With the slash, the system would follow a final
  // link that the operations mean to see as a link. The root path has no filename either and is
  // left alone.
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  // The first root that contains the path as written decides: if the link check then fails, the
  // path is refused without trying later roots.
  for (const auto& r : escopo.raizes) {
    fs::path raiz = r.lexically_normal();
    if (!dentro(p, raiz)) continue;
    // Links are followed as the system would, and must not lead out of the folder.
    std::error_code ec;
    // weakly_canonical resolves the part that exists and keeps the rest as written, so a file
    // about to be created can be checked too. The root is resolved as well; otherwise a root
    // reached through a link would never match its own contents.
    fs::path raiz_real = fs::weakly_canonical(raiz, ec);
    if (ec) return proibido(caminho);
    fs::path real = fs::weakly_canonical(p, ec);
    if (ec || !dentro(real, raiz_real)) return proibido(caminho);
    // Returns the path as written, not the resolved one, so that a final link is still visible to
    // the operation: remove deletes the link itself and read_dir refuses it.
    return p;
  }
  return proibido(caminho);
}

Plugin criar_plugin_de_arquivos(std::function<Resultado<EscopoDeArquivos>()> escopo) {
  // Shared by all the operations below. `baseDir` is a folder name for pasta_conhecida, and only
  // helps build the path: the result must still fall under a root. Without it a relative path is
  // refused.
  auto resolver = [escopo](const plataforma::Chamada& c) -> Resultado<fs::path> {
    QZ_TENTAR(auto caminho, argumento<std::string>(c, "path"));
    QZ_TENTAR(auto nome_da_base, opcao<std::string>(c, "baseDir", ""));
    fs::path base;
    if (!nome_da_base.empty()) {
      QZ_TENTAR(base, pasta_conhecida(nome_da_base));
    }
    QZ_TENTAR(auto e, escopo());
    return resolver_no_escopo(e, caminho, base);
  };
  std::map<std::string, Operacao, std::less<>> ops = {
      {"exists",
       [resolver](plataforma::Chamada& c) -> Resultado<Json> {
         QZ_TENTAR(auto p, resolver(c));
         std::error_code ec;
         // Looks at the entry itself, so a link whose target is gone still counts as existing.
         return Json(fs::exists(fs::symlink_status(p, ec)));
       }},
      {"mkdir",
       [resolver](plataforma::Chamada& c) -> Resultado<Json> {
         QZ_TENTAR(auto p, resolver(c));
         QZ_TENTAR(bool recursivo, opcao<bool>(c, "recursive", false));
         std::error_code ec;
         // The recursive form creates missing parents and accepts a folder that is already there.
         // The plain form needs the parent to exist; for an existing folder create_directory
         // returns false with no error code, which is reported here as a failure.
         if (recursivo) fs::create_directories(p, ec);
         else if (!fs::create_directory(p, ec) && !ec) return falha("mkdir error: File exists");
         if (ec) return falha("mkdir error: " + texto_do_errno(ec));
         return Json(nullptr);
       }},
      {"read_dir",
       [resolver](plataforma::Chamada& c) -> Resultado<Json> {
         QZ_TENTAR(auto p, resolver(c));
         std::error_code ec;
         // The iterator would follow a link to a folder, so it is refused beforehand.
         if (fs::is_symlink(p, ec)) return falha("read dir error: not a folder");
         fs::directory_iterator it(p, ec), fim;
         if (ec) return falha("read dir error: " + texto_do_errno(ec));
         std::vector<Json> entradas;
         for (; it != fim; it.increment(ec)) {
           if (ec) return falha("read dir error: " + texto_do_errno(ec));
           // The type is the entry's own: a link to a folder reports isSymlink true and
           // isDirectory false.
           auto st = it->symlink_status(ec);
           entradas.push_back(Json{{"name", utf8::decodificar_com_perdas(it->path().filename().string())},
                                   {"isDirectory", fs::is_directory(st)},
                                   {"isFile", fs::is_regular_file(st)},
                                   {"isSymlink", fs::is_symlink(st)}});
         }
         // Directory order is unspecified, so sorting gives the page a stable list. The comparison
         // is by bytes: "Zebra" comes before "apple".
         std::sort(entradas.begin(), entradas.end(),
                   [](const Json& a, const Json& b) { return a["name"].get<std::string>() < b["name"].get<std::string>(); });
         return Json(std::move(entradas));
       }},
      {"read_text_file",
       [resolver](plataforma::Chamada& c) -> Resultado<Json> {
         QZ_TENTAR(auto p, resolver(c));
         QZ_TENTAR(auto dados, arquivos::ler_arquivo(p, LIMITE_DA_LEITURA_DA_PAGINA, O_NOFOLLOW));
         return Json(utf8::decodificar_com_perdas(dados));
       }},
      {"remove",
       [resolver](plataforma::Chamada& c) -> Resultado<Json> {
         QZ_TENTAR(auto p, resolver(c));
         // With recursive, a path that does not exist is a success, since remove_all just counts
         // zero removals. Without it, the same path is an error, and so is a folder that is not
         // empty.
         QZ_TENTAR(bool recursivo, opcao<bool>(c, "recursive", false));
         std::error_code ec;
         // Neither form follows links: a link is removed, never what it points to.
         if (recursivo) fs::remove_all(p, ec);
         else if (!fs::remove(p, ec) && !ec) return falha("remove error: No such file or directory");
         if (ec) return falha("remove error: " + texto_do_errno(ec));
         return Json(nullptr);
       }},
      {"write_text_file",
       [resolver](plataforma::Chamada& c) -> Resultado<Json> {
         QZ_TENTAR(auto p, resolver(c));
         // Both arguments are read before the disk is touched, so a call without `data` leaves the
         // file as it was.
         QZ_TENTAR(auto dados, argumento<std::string>(c, "data"));
         QZ_TENTAR(bool acrescentar, opcao<bool>(c, "append", false));
         if (acrescentar) {
           QZ_VERIFICAR(acrescentar_sem_seguir_link(p, dados));
         } else {
           QZ_VERIFICAR(arquivos::gravar_arquivo(p, dados));
         }
         return Json(nullptr);
       }},
  };
  return plugin_bloqueante("fs", std::move(ops));
}

bool endereco_abrivel(std::string_view url) {
  auto dois = url.find(':');
  if (dois == std::string_view::npos) return false;
  std::string esquema(url.substr(0, dois));
  // The scheme compares without regard to case, so HTTPS: passes. Taking unsigned char matters:
  // tolower is undefined for negative values, and below a signed byte of UTF-8 text would look
  // smaller than 0x20.
  std::transform(esquema.begin(), esquema.end(), esquema.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (esquema != "http" && esquema != "https" && esquema != "mailto") return false;
  // One argument for the handler: no control characters, nothing after the address.
  return std::none_of(url.begin(), url.end(), [](unsigned char ch) { return ch < 0x20 || ch == 0x7f; });
}

Plugin criar_plugin_abridor() {
  return plugin_bloqueante(
      "opener", {
                    {"open_url",
                     [](plataforma::Chamada& c) -> Resultado<Json> {
                       QZ_TENTAR(auto url, argumento<std::string>(c, "url"));
                       if (!endereco_abrivel(url))
                         return falha("the URL opener opens only http, https and mailto addresses");
                       if (!plataforma::sistema_atual().abrir_no_desktop(url)) return falha("no program could open " + url);
                       return Json(nullptr);
                     }},
                    {"reveal_item_in_dir",
                     [](plataforma::Chamada& c) -> Resultado<Json> {
                       QZ_TENTAR(auto caminho, argumento<std::string>(c, "path"));
                       fs::path p{caminho};
                       std::error_code ec;
                       // A relative path would depend on the program's working directory, so it is
                       // refused. exists follows links, so a link with no target is reported as
                       // not found.
                       if (!p.is_absolute() || !fs::exists(p, ec)) return falha("path not found: " + caminho);
                       // The desktop is given a folder, never the file: /a/b.txt opens /a, while a
                       // folder opens itself.
                       fs::path pasta = fs::is_directory(p, ec) ? p : p.parent_path();
                       if (!plataforma::sistema_atual().abrir_no_desktop(pasta.string()))
                         return falha("no program could open " + pasta.string());
                       return Json(nullptr);
                     }},
                });
}

Plugin criar_plugin_de_notificacoes() {
  // There is no permission to ask for: the answer depends only on whether notify-send is found,
  // and requesting permission gives the same answer as querying it.
  auto estado = [](plataforma::Chamada&) -> Resultado<Json> {
    return Json(plataforma::programa_existe("notify-send") ? "granted" : "denied");
  };
  auto ops = std::make_shared<std::map<std::string, Operacao, std::less<>>>(std::map<std::string, Operacao, std::less<>>{
      {"is_permission_granted",
       [](plataforma::Chamada&) -> Resultado<Json> { return Json(plataforma::programa_existe("notify-send")); }},
      {"permission_state", estado},
      {"request_permission", estado},
      {"notify",
       [](plataforma::Chamada& c) -> Resultado<Json> {
         // Title and body are members of `options` and default to empty text, so a call without
         // them still reaches the notifier.
         QZ_TENTAR(auto titulo, opcao<std::string>(c, "title", ""));
         QZ_TENTAR(auto texto, opcao<std::string>(c, "body", ""));
         if (!plataforma::sistema_atual().notificar(titulo, texto)) return falha("no notifier is available on this system");
         return Json(nullptr);
       }},
      {"show",
       [](plataforma::Chamada& c) -> Resultado<Json> {
         QZ_TENTAR(auto titulo, opcao<std::string>(c, "title", ""));
         QZ_TENTAR(auto texto, opcao<std::string>(c, "body", ""));
         if (!plataforma::sistema_atual().notificar(titulo, texto)) return falha("no notifier is available on this system");
         return Json(nullptr);
       }},
      // Nothing is kept after a notification is shown: no pending or active lists.
      {"get_pending", [](plataforma::Chamada&) -> Resultado<Json> { return Json::array(); }},
      {"get_active", [](plataforma::Chamada&) -> Resultado<Json> { return Json::array(); }},
  });
  return Plugin{"notification", [ops](const std::string& op, plataforma::Chamada&& c) {
                  auto it = ops->find(op);
                  // Unlike plugin_bloqueante, an unknown operation is taken and rejected here with
                  // a text naming it, so the handler returns true in every case.
                  if (it == ops->end()) {
                    c.resposta.rejeitar(Json("notification|" + op + " is not available on this system"));
                    return true;
                  }
                  plataforma::bloqueante([f = it->second, c = std::move(c)]() mutable {
                    auto r = f(c);
                    if (r) c.resposta.resolver(std::move(*r));
                    else c.resposta.rejeitar(Json(std::move(r).error()));
                  });
                  return true;
                }};
}

}  // namespace qz::plataforma
