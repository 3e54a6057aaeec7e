/*
 * Checks the server for a newer version, then downloads and verifies its package and leaves it in
 * Downloads; nothing is installed. A successful check stores the offer under a number, and a
 * download must present that number, so a check has to come first. The signature's own text is
 * verified before the transfer and the package's bytes after it. Bytes land in a temporary file
 * that gains its final name once verification passes, and is otherwise removed by its destructor.
 * The table of offers is shared between calls and guarded by a mutex.
 */
#include "casca/atualizador.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include "casca/arquitetura.hpp"
#include "embutido/configuracao.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "contrato/argumentos.hpp"
#include "rede/pedido_http.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/pastas.hpp"

namespace qz::casca {

namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr std::string_view PREFIXO_DE_BUSCA = "Não deu para procurar atualizações: ";
constexpr std::string_view PREFIXO_DE_DOWNLOAD = "Não deu para baixar a atualização: ";

// The lines of a text, without their line ends.
std::vector<std::string_view> linhas(std::string_view t) {
  std::vector<std::string_view> r;
  while (!t.empty()) {
    auto n = t.find('\n');
    auto l = t.substr(0, n);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    r.push_back(l);
    // A closing line end adds no empty line: "a\nb\n" gives two entries. Empty lines in the middle
    // are kept, so positions stay meaningful. The views point into the given text, which must
    // outlive them.
    if (n == std::string_view::npos) break;
    t.remove_prefix(n + 1);
  }
  return r;
}

// Trailing blanks and line ends are cut first, then the padded form is tried and after it the
// unpadded one, so either spelling is accepted.
std::optional<cripto::Bytes> base64_tolerante(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (auto b = cripto::de_base64(t, cripto::Base64::padrao)) return b;
  return cripto::de_base64(t, cripto::Base64::padrao_sem_preenchimento);
}

struct Atualizacao {
  std::string versao;
  std::string url;
  std::string assinatura;
};

// Guards the table and the counter below. Entries are not erased after a download, so the same
// number can be used again to retry.
std::mutex trava_das_buscas;
std::map<std::uint32_t, Atualizacao> buscas;
std::uint32_t proxima_busca = 1;

// "2.10.1-rc1" gives 2, 10, 1 and the suffix "-rc1", hyphen included. A part that does not begin
// with a number counts as 0. The suffix is a view into the caller's text.
std::vector<std::uint64_t> partes(std::string_view v, std::string_view& pre) {
  auto traco = v.find_first_of("-+");
  pre = traco == std::string_view::npos ? std::string_view() : v.substr(traco);
  if (!pre.empty() && pre[0] == '+') pre = {};  // build metadata does not order
  v = v.substr(0, traco);
  std::vector<std::uint64_t> r;
  while (true) {
    auto p = v.find('.');
    r.push_back(std::strtoull(std::string(v.substr(0, p)).c_str(), nullptr, 10));
    if (p == std::string_view::npos) break;
    v.remove_prefix(p + 1);
  }
  return r;
}

// Takes the last path segment without query or fragment: ".../app-2.1.tar.gz?x=1" gives
// "app-2.1.tar.gz". An empty segment, a leading dot or a character outside the accepted set, such
// as '%', leads to the name built from the version.
std::string nome_do_pacote(const std::string& url, const std::string& versao) {
  auto sem_consulta = url.substr(0, url.find_first_of("?#"));
  auto barra = sem_consulta.rfind('/');
  std::string nome = barra == std::string::npos ? std::string() : sem_consulta.substr(barra + 1);
  bool ok = !nome.empty() && nome[0] != '.';
  for (char c : nome)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) ok = false;
  return ok ? nome : "QZ-Control-" + versao + ".pacote";
}

// A signature file read, and checked as far as it goes without the data: the key it names, and
// the global signature over the data's signature and the trusted comment.
struct AssinaturaLida {
  bool prehash = false;
  cripto::Bytes sig;  // the 64 bytes over the data (or its BLAKE2b-512)
  std::string comentario;
};

Resultado<AssinaturaLida> ler_assinatura(std::string_view assinatura, const ChavePublica& chave) {
  std::string texto(assinatura);
  // The signature may come as the plain four-line text or as that whole text wrapped once more in
  // base64; the first words tell which.
  if (!texto.starts_with("untrusted comment:")) {
    auto b = base64_tolerante(assinatura);
    if (!b) return falha("a assinatura não confere.");
    texto = std::string(cripto::como_texto(*b));
  }
  auto ls = linhas(texto);
  constexpr std::string_view CONFIAVEL = "trusted comment: ";
  if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with(CONFIAVEL))
    return falha("a assinatura não confere.");
  auto sig = base64_tolerante(ls[1]);
  auto global = base64_tolerante(ls[3]);
  // The 74 bytes are a 2-byte algorithm mark, an 8-byte key id and the 64-byte signature. The
  // global signature is 64 bare bytes with no header.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return falha("a assinatura não confere.");
  // "ED" means the signature covers the BLAKE2b-512 digest of the data, "Ed" the data themselves.
  // The case of the second letter is the whole difference.
  const bool prehash = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legado = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehash && !legado) return falha("a assinatura não confere.");
  // The id is no proof of anything; comparing it first merely allows a clearer message than a
  // failed verification would give.
  if (!std::equal(sig->begin() + 2, sig->begin() + 10, chave.id.begin()))
    return falha("a assinatura é de outra chave.");
  AssinaturaLida a;
  a.prehash = prehash;
  a.sig.assign(sig->begin() + 10, sig->end());
  a.comentario = std::string(ls[2].substr(CONFIAVEL.size()));
  // The global signature covers the data's signature followed directly by the comment. Until it
  // verifies, the comment is just text from the server, so callers receive it after this check
  // alone.
  std::string coberto(cripto::como_texto(a.sig));
  coberto.append(a.comentario);
  if (!cripto::verificar_ed25519(*global, cripto::vista(coberto), chave.chave)) return falha("a assinatura não confere.");
  return a;
}

// The data's part: `dados` for the legacy form, `resumo` (their BLAKE2b-512) for the pre-hashed.
Resultado<void> conferir_dados(const AssinaturaLida& a, const ChavePublica& chave, std::string_view dados,
                               const std::array<std::uint8_t, 64>& resumo) {
  const bool ok = a.prehash ? cripto::verificar_ed25519(a.sig, resumo, chave.chave)
                            : cripto::verificar_ed25519(a.sig, cripto::vista(dados), chave.chave);
  if (!ok) return falha("a assinatura não confere.");
  return {};
}

// The package as it arrives: a file of its own beside its place in Downloads ("." + name +
// ".parcial-" + pid + "-" + n, made with O_EXCL), its BLAKE2b-512 computed on the way, removed
// unless it is moved into place.
class PacoteParcial {
 public:
  static Resultado<std::unique_ptr<PacoteParcial>> criar(const fs::path& destino) {
    static std::atomic<std::uint64_t> numero{0};
    std::error_code ec;
    fs::create_directories(destino.parent_path(), ec);
    if (ec) return falha("mkdir error: " + texto_do_errno(ec));
    auto p = std::unique_ptr<PacoteParcial>(new PacoteParcial);
    p->destino_ = destino;
    // The process id separates programs and the counter separates downloads within one, as in
    // ".app.pacote.parcial-812-1". Staying in the destination's folder lets the final rename
    // happen within one file system.
    p->caminho_ = destino.parent_path() / fmt::format(".{}.parcial-{}-{}", destino.filename().string(), ::getpid(), ++numero);
    p->fd_ = ::open(p->caminho_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (p->fd_ < 0) return falha("write error: " + texto_do_errno(errno));
    // The same length, 64, must be given here and when the digest is finished, since BLAKE2b mixes
    // the output length into its result.
    crypto_generichash_init(&p->resumo_, nullptr, 0, 64);
    return p;
  }
  PacoteParcial(const PacoteParcial&) = delete;
  PacoteParcial& operator=(const PacoteParcial&) = delete;
  ~PacoteParcial() {
    if (fd_ >= 0) ::close(fd_);
    if (!movido_) {
      std::error_code ec;
      fs::remove(caminho_, ec);
    }
  }

  Resultado<void> escrever(std::string_view pedaco) {
    // A write may take fewer bytes than offered, so the loop continues from what was accepted, and
    // an interrupted call is repeated. The digest and size advance after the whole piece is
    // written; a piece that fails is not counted, so the package must then be abandoned.
    for (std::size_t feito = 0; feito < pedaco.size();) {
      const auto n = ::write(fd_, pedaco.data() + feito, pedaco.size() - feito);
      if (n < 0) {
        if (errno == EINTR) continue;
        return falha("write error: " + texto_do_errno(errno));
      }
      if (n == 0) return falha("write error: failed to write whole buffer");
      feito += static_cast<std::size_t>(n);
    }
    crypto_generichash_update(&resumo_, reinterpret_cast<const unsigned char*>(pedaco.data()), pedaco.size());
    tamanho_ += pedaco.size();
    return {};
  }

  // Checks the whole file against the signature; the legacy form reads it back through a
  // mapping (bounded by the package's limit), the pre-hashed one uses the digest made on the way.
  Resultado<void> conferir(const AssinaturaLida& a, const ChavePublica& chave) {
    std::array<std::uint8_t, 64> resumo{};
    // Finishing the digest consumes its state, so this method can be called once, after the last
    // piece.
    crypto_generichash_final(&resumo_, resumo.data(), resumo.size());
    // An empty file cannot be mapped, as mmap refuses length zero; the legacy form then verifies
    // an empty view, which is equal to the file's contents.
    if (a.prehash || tamanho_ == 0) return conferir_dados(a, chave, {}, resumo);
    void* m = ::mmap(nullptr, static_cast<std::size_t>(tamanho_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (m == MAP_FAILED) return falha("read error: " + texto_do_errno(errno));
    auto r = conferir_dados(a, chave, std::string_view(static_cast<const char*>(m), static_cast<std::size_t>(tamanho_)),
                            resumo);
    ::munmap(m, static_cast<std::size_t>(tamanho_));
    return r;
  }

  // Flushed to the device and moved onto its place.
  Resultado<void> guardar() {
    // The data are flushed before the rename, so that after a crash the final name does not stand
    // for contents that never reached the disk. The rename replaces a file already of that name.
    if (::fsync(fd_) != 0) return falha("sync error: " + texto_do_errno(errno));
    ::close(fd_);
    // Keeps the destructor from closing the descriptor again, by when its number might belong to
    // another file. If the rename fails, movido_ is still false and the temporary is removed.
    fd_ = -1;
    std::error_code ec;
    fs::rename(caminho_, destino_, ec);
    if (ec) return falha("rename error: " + texto_do_errno(ec));
    movido_ = true;
    return {};
  }

 private:
  PacoteParcial() = default;
  fs::path destino_, caminho_;
  int fd_ = -1;
  bool movido_ = false;
  std::uint64_t tamanho_ = 0;
  crypto_generichash_state resumo_{};
};

// The environment variable replaces the built-in key when set; an empty value counts as unset.
Resultado<ChavePublica> chave_configurada() {
  const char* v = std::getenv("QZ_CHAVE_DO_ATUALIZADOR");
  return ler_chave_publica(v && *v ? std::string_view(v) : CHAVE_PUBLICA_PADRAO);
}

void buscar(plataforma::Respondedor r) {
  auto cliente = rede::montar_pedido_http();
  if (!cliente) return r.rejeitar(Json(cliente.error()));
  rede::OpcoesDoPedido op;
  op.maior_corpo = MAIOR_RESPOSTA_DA_BUSCA;
  auto resposta = (*cliente)->obter(endereco_de_busca((*cliente)->configuracao().servidor), op);
  if (!resposta) return r.rejeitar(Json(std::string(PREFIXO_DE_BUSCA) + resposta.error()));
  // Status 204 is the server's way of saying that there is no update; the page gets null, as it
  // does for a version that is not newer.
  if (resposta->status == 204) return r.resolver(nullptr);
  if (resposta->status != 200)
    return r.rejeitar(Json(std::string(PREFIXO_DE_BUSCA) + "o servidor respondeu " + std::to_string(resposta->status) + "."));
  auto v = json::analisar(resposta->corpo);
  // Gives nothing for a body that is not an object, a missing field or a value that is not a
  // string. The required fields turn that into an error, while date and notes become null.
  auto texto = [&](const char* chave) -> std::optional<std::string> {
    if (!v || !v->is_object()) return std::nullopt;
    auto it = v->find(chave);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto versao = texto("version"), url = texto("url"), assinatura = texto("signature");
  if (!versao || !url || !assinatura) return r.rejeitar(Json(std::string(PREFIXO_DE_BUSCA) + "resposta inválida do servidor."));
  // The comparison reads numbers, and "v2" would read as 0, making the offer look old.
  if (versao->starts_with('v')) versao->erase(0, 1);
  if (!versao_mais_nova(*versao, configuracao::VERSAO)) return r.resolver(nullptr);
  std::uint32_t rid;
  {
    // An offer is recorded only after the version test, so a number handed to the page stands for
    // something newer than the running program.
    std::lock_guard l(trava_das_buscas);
    rid = proxima_busca++;
    buscas[rid] = Atualizacao{*versao, *url, *assinatura};
  }
  Json o = Json::object();
  o["rid"] = rid;
  o["available"] = true;
  o["currentVersion"] = std::string(configuracao::VERSAO);
  o["version"] = *versao;
  auto data = texto("pub_date"), notas = texto("notes");
  o["date"] = data ? Json(*data) : Json(nullptr);
  o["body"] = notas ? Json(*notas) : Json(nullptr);
  r.resolver(std::move(o));
}

// Downloads, checks and saves; the path of the verified package.
Resultado<std::string> baixar(std::uint32_t rid, const plataforma::Canal& canal) {
  Atualizacao a;
  {
    std::lock_guard l(trava_das_buscas);
    auto it = buscas.find(rid);
    if (it == buscas.end()) return falha(std::string(PREFIXO_DE_DOWNLOAD) + "nenhuma atualização foi encontrada antes.");
    // Copied so that the lock is released before the transfer, which may last up to 30 minutes.
    a = it->second;
  }
  QZ_TENTAR(auto cliente, rede::montar_pedido_http());
  // The client carries the application key: it goes only to the maker's server.
  if (!rede::url_permitida(a.url, cliente->configuracao().servidor))
    return falha(std::string(PREFIXO_DE_DOWNLOAD) + "o endereço fica fora do servidor do QZ Control.");
  auto chave = chave_configurada();
  if (!chave) return falha(std::string(PREFIXO_DE_DOWNLOAD) + chave.error());
  auto erro = [](std::string t) { return falha(std::string(PREFIXO_DE_DOWNLOAD) + t); };
  // What is saved is what was signed: the signed trusted comment must name the version the
  // check offered (which is newer than the running one), so that no older package, however
  // well signed, passes for a newer one. Known before a byte is downloaded.
  auto assinatura = ler_assinatura(a.assinatura, *chave);
  if (!assinatura) return erro(assinatura.error());
  if (!comentario_nomeia_versao(assinatura->comentario, a.versao))
    return erro("a assinatura não é da versão " + a.versao + ".");

  auto pasta = pastas::pasta_de_downloads();
  if (!pasta) return erro(pasta.error());
  const auto destino = *pasta / nome_do_pacote(a.url, a.versao);
  // Created before the request, so a folder that cannot be written to is reported without any
  // download. Each return from here on that comes before a successful guardar deletes the
  // temporary through the destructor.
  auto pacote = PacoteParcial::criar(destino);
  if (!pacote) return erro(pacote.error());

  rede::OpcoesDoPedido op;
  op.limite = std::chrono::minutes(30);
  op.maior_corpo = MAIOR_PACOTE_DE_ATUALIZACAO;
  long status = 0;
  std::optional<std::string> falha_no_disco;
  op.ao_comecar = [&](long s, std::optional<std::uint64_t> tamanho) {
    status = s;
    if (s != 200) return;
    canal.enviar(Json{{"event", "Started"}, {"data", Json{{"contentLength", tamanho ? Json(*tamanho) : Json(nullptr)}}}});
  };
  op.ao_receber = [&](std::string_view p) {
    // The body of an error answer is let through without being stored, so the request ends
    // normally and its status is reported below.
    if (status != 200) return true;
    if (auto e = (*pacote)->escrever(p); !e) {
      falha_no_disco = e.error();
      return false;
    }
    canal.enviar(Json{{"event", "Progress"}, {"data", Json{{"chunkLength", p.size()}}}});
    return true;
  };
  auto r = cliente->obter(a.url, op);
  // Looked at before the request's own result: stopping the transfer from the callback hides the
  // cause, and the disk error is what the user can act on.
  if (falha_no_disco) return erro(*falha_no_disco);
  if (!r && r.error() == rede::TEXTO_RESPOSTA_GRANDE_DEMAIS) return erro(std::string(TEXTO_PACOTE_GRANDE_DEMAIS) + ".");
  if (!r) return erro(r.error());
  if (r->status != 200) return erro("o servidor respondeu " + std::to_string(r->status) + ".");
  if (auto v = (*pacote)->conferir(*assinatura, *chave); !v) return erro(v.error());
  // Sent after verification but before the file has its final name; the page should rely on the
  // returned path, not on this event, to find the package.
  canal.enviar(Json{{"event", "Finished"}});
  if (auto g = (*pacote)->guardar(); !g) return erro(g.error());
  return destino.string();
}

// False tells the caller that the command is unknown here; in that case the call has not been
// answered or moved from.
bool tratar(const std::string& comando, plataforma::Chamada&& c) {
  if (comando == "check") {
    // The check and the download wait on the maker's server: waits of the runtime.
    plataforma::espera_da_chamada(std::move(c.resposta), [](plataforma::Respondedor& r) { buscar(std::move(r)); });
    return true;
  }
  if (comando == "install") {
    c.resposta.rejeitar(Json(std::string(TEXTO_SEM_INSTALADOR)));
    return true;
  }
  if (comando != "download" && comando != "download_and_install") return false;
  // The responder is taken out first because the call is moved into the lambda on the next line,
  // and the order in which those two arguments are evaluated is not fixed.
  auto resposta = std::move(c.resposta);
  plataforma::espera_da_chamada(std::move(resposta), [c = std::move(c), instalar = comando == "download_and_install"](
                                                      plataforma::Respondedor& r) mutable {
    std::string erro;
    auto args = contrato::ler_argumentos<contrato::arg::Req<std::uint32_t, "rid">, contrato::arg::Canal<"onEvent">>(c, erro);
    if (!args) return r.rejeitar(Json(erro));
    auto caminho = baixar(std::get<0>(*args), std::get<1>(*args));
    if (!caminho) return r.rejeitar(Json(caminho.error()));
    // The package was downloaded and verified all the same, so this refusal carries its path and
    // the user can install it by hand.
    if (instalar)
      return r.rejeitar(Json(std::string(TEXTO_SEM_INSTALADOR) + " O pacote verificado está em " + *caminho + "."));
    r.resolver(Json{{"caminho", *caminho}});
  });
  return true;
}

}  // namespace

// The key is base64 twice over: the outer layer gives a two-line text, whose second line decodes
// to 42 bytes, being 2 for the mark, 8 for the id and 32 for the Ed25519 key. The mark is "Ed"
// here even when the signatures use the pre-hashed "ED" form.
Resultado<ChavePublica> ler_chave_publica(std::string_view base64) {
  auto arquivo = base64_tolerante(base64);
  if (!arquivo) return falha("the updater key is not base64");
  auto ls = linhas(cripto::como_texto(*arquivo));
  if (ls.size() < 2 || !ls[0].starts_with("untrusted comment:")) return falha("the updater key is not a minisign public key");
  auto b = base64_tolerante(ls[1]);
  if (!b || b->size() != 42 || (*b)[0] != 'E' || (*b)[1] != 'd') return falha("the updater key is not a minisign public key");
  ChavePublica k;
  std::copy(b->begin() + 2, b->begin() + 10, k.id.begin());
  std::copy(b->begin() + 10, b->end(), k.chave.begin());
  return k;
}

Resultado<void> verificar_assinatura(std::string_view dados, std::string_view assinatura, const ChavePublica& chave) {
  QZ_TENTAR(auto a, ler_assinatura(assinatura, chave));
  // The digest is computed just for the pre-hashed form; the legacy check ignores the zeros passed
  // in its place.
  const auto resumo = a.prehash ? cripto::blake2b_512(cripto::vista(dados)) : std::array<std::uint8_t, 64>{};
  return conferir_dados(a, chave, dados, resumo);
}

bool comentario_nomeia_versao(std::string_view comentario, std::string_view versao) {
  if (versao.empty()) return false;
  const auto alnum = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  const auto digito = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  // A rejected place does not end the search: in "11.2.0 1.2.0" the hit at 1 fails and the one at
  // 7 succeeds.
  for (auto p = comentario.find(versao); p != std::string_view::npos; p = comentario.find(versao, p + 1)) {
    std::size_t antes = p;
    // One "v" before the number is stepped over and the character before it is tested instead, so
    // "rev1.2.0" fails on its "e".
    if (antes > 0 && (comentario[antes - 1] == 'v' || comentario[antes - 1] == 'V')) --antes;
    if (antes > 0 && (alnum(comentario[antes - 1]) || comentario[antes - 1] == '.')) continue;
    const std::size_t depois = p + versao.size();
    if (depois < comentario.size()) {
      const char c = comentario[depois];
      if (alnum(c)) continue;
      // A dot followed by a digit continues the version; a dot before a letter or at the end is an
      // extension or a full stop.
      if (c == '.' && depois + 1 < comentario.size() && digito(comentario[depois + 1])) continue;
    }
    return true;
  }
  return false;
}

std::string endereco_de_busca(std::string_view servidor) {
  std::string e = "https://" + std::string(servidor) + std::string(configuracao::CAMINHO_DO_ATUALIZADOR);
  // Replaces the first occurrence of a placeholder and leaves the address as it is when there is
  // none.
  auto trocar = [&](std::string_view de, std::string_view para) {
    auto p = e.find(de);
    if (p != std::string::npos) e.replace(p, de.size(), para);
  };
  trocar("{{target}}", "linux");
  trocar("{{arch}}", ARQUITETURA);
  trocar("{{current_version}}", configuracao::VERSAO);
  return e;
}

bool versao_mais_nova(std::string_view nova, std::string_view atual) {
  std::string_view pre_n, pre_a;
  auto n = partes(nova, pre_n), a = partes(atual, pre_a);
  // The shorter list is filled with zeros, so "1.2" equals "1.2.0". Parts compare as numbers from
  // the left, which puts 1.10 above 1.9.
  n.resize(std::max(n.size(), a.size()), 0);
  a.resize(n.size(), 0);
  if (n != a) return n > a;
  // With equal numbers, a release is newer than its own pre-release: "2.0.0" beats "2.0.0-rc1",
  // and not the other way round. Two suffixes are compared as text.
  if (pre_n.empty() != pre_a.empty()) return pre_n.empty();
  return pre_n > pre_a;
}

plataforma::Plugin criar_plugin_atualizador() { return plataforma::Plugin{"updater", tratar}; }

}  // namespace qz::casca
