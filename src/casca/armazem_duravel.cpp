/*
 * Stores page texts as one file per key, where the key alone decides both folder and file name.
 * Short keys become reversible escaped names holding the bare value; long ones become a hash, with
 * the key kept inside the file beside the value. Page commands resolve the root, then run on the
 * blocking pool under the process lock; writes and removals also take a lock file shared between
 * processes. Loads take no such file lock. Reading back checks that a file's key would lead to
 * that same file, so stray files are not returned as values.
 */
#include "casca/armazem_duravel.hpp"

#include <exception>
#include <functional>

#include "contrato/comando.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/ausencia.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/pastas.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::casca {

namespace {

// Capital letters are left out on purpose of this set: they get escaped, so "A" and "a" yield
// names that differ even where a file system ignores case.
bool fica_como_esta(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool eh_digito(char c) { return c >= '0' && c <= '9'; }

// "u" followed by 1 to 20 ASCII digits.
bool eh_escopo_de_usuario(std::string_view s) {
  if (s.size() < 2 || s.size() > 21 || s[0] != 'u') return false;
  for (char c : s.substr(1))
    if (!eh_digito(c)) return false;
  return true;
}

bool eh_pasta_de_escopo(std::string_view nome) { return nome == ESCOPO_DO_APARELHO || eh_escopo_de_usuario(nome); }

// Capital hex digits are refused because the writer produces lower case; a byte thus has a single
// accepted escape.
int digito_hex_minusculo(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool termina_com(std::string_view s, std::string_view fim) {
  return s.size() >= fim.size() && s.substr(s.size() - fim.size()) == fim;
}

// The file's text when it reads whole as UTF-8; `faltando` tells a missing file apart.
std::optional<std::string> ler_texto(const fs::path& p, bool* faltando = nullptr) {
  auto bytes = arquivos::ler_arquivo(p, MAIOR_ARQUIVO_DA_CHAVE);
  if (!bytes) {
    if (faltando) *faltando = arquivos::nao_existe(p);
    return std::nullopt;
  }
  if (faltando) *faltando = false;
  if (!utf8::valido(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

bool tem_prefixo_adiado(std::string_view chave, const std::vector<std::string>& prefixos) {
  // An empty prefix would match every key and defer the whole store, so it is passed over.
  for (const auto& p : prefixos)
    if (!p.empty() && chave.starts_with(p)) return true;
  return false;
}

// The store's lock across processes, beside the root. With SeAPastaFaltar::dispensar and no
// folder to hold the root, nothing is taken and nothing created.
Resultado<arquivos::TravaEntreProcessos> travar_o_armazem(const fs::path& raiz, arquivos::SeAPastaFaltar se_faltar) {
  // The lock file sits next to the root, not in it, so the scan of the root never meets it.
  // Running out of time gets its own text; other failures keep theirs.
  auto t = arquivos::travar_entre_processos(raiz.parent_path() / (raiz.filename().string() + std::string(SUFIXO_DA_TRAVA)),
                                            se_faltar);
  if (!t) return falha(t.error().prazo_esgotado ? std::string(TEXTO_ARMAZEM_OCUPADO) : t.error().texto);
  return std::move(*t);
}

// Runs one store operation on the blocking pool under the store's lock and answers.
void no_armazem(plataforma::Respondedor r, std::function<Resultado<json::Json>(const fs::path&)> operacao) {
  auto raiz = raiz_do_armazem();
  if (!raiz) {
    r.rejeitar(json::Json(raiz.error()));
    return;
  }
  plataforma::bloqueante([r = std::move(r), raiz = std::move(*raiz), operacao = std::move(operacao)]() mutable {
    // The answer starts as a failure and is replaced by whichever branch completes. The guard
    // lives inside the try block, so the lock is already released when the reply goes out.
    Resultado<json::Json> resposta = falha("task failed");
    try {
      auto guarda = trava_do_armazem().travar();
      if (!guarda) resposta = falha("lock poisoned");
      else resposta = operacao(raiz);
    } catch (const std::exception& e) {
      resposta = falha(std::string("task failed: ") + e.what());
    } catch (...) {
      resposta = falha("task failed");
    }
    contrato::responder(r, std::move(resposta));
  });
}

}  // namespace

json::Json para_json(const CargaDoArmazem& c) {
  json::Json o = json::Json::object();
  json::Json valores = json::Json::object();
  for (const auto& [k, v] : c.valores) valores[k] = v;
  o["valores"] = std::move(valores);
  o["adiadas"] = c.adiadas;
  o["ilegiveis"] = c.ilegiveis;
  return o;
}

// The scope is the field right after the first colon, ended by ':' or '|'. "nota:u42|x" goes to
// "u42"; "nota:x:u42" goes to the device folder, because its first field is "x" and later fields
// are not looked at.
std::string escopo_da_chave(std::string_view chave) {
  auto dois_pontos = chave.find(':');
  if (dois_pontos == std::string_view::npos) return std::string(ESCOPO_DO_APARELHO);
  auto resto = chave.substr(dois_pontos + 1);
  auto fim = resto.find_first_of(":|");
  auto campo = resto.substr(0, fim);
  if (eh_escopo_de_usuario(campo)) return std::string(campo);
  return std::string(ESCOPO_DO_APARELHO);
}

// "tema:u7" becomes "tema~3au7.val", as ':' is byte 3a. The tilde is escaped as well, which keeps
// the form reversible. Changing this mapping would leave files already written out of reach.
std::string nome_de_arquivo_da_chave(std::string_view chave) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string escapado;
  escapado.reserve(chave.size());
  for (unsigned char c : chave) {
    if (fica_como_esta(c)) {
      escapado += static_cast<char>(c);
    } else {
      escapado += '~';
      escapado += hex[c >> 4];
      escapado += hex[c & 0xF];
    }
  }
  // The limit counts escaped bytes: 66 colons take 198 and already go to the hashed form, whose
  // name has a fixed 69 characters. A hash cannot be turned back into the key, hence the record
  // inside ".kv" files.
  if (escapado.size() <= MAIOR_NOME_ESCAPADO) return escapado + ".val";
  return "~h" + para_hex(cripto::sha256(cripto::vista(chave))) + ".kv";
}

std::optional<std::string> chave_do_nome_val(std::string_view nome) {
  if (!termina_com(nome, ".val")) return std::nullopt;
  auto base = nome.substr(0, nome.size() - 4);
  std::string chave;
  for (std::size_t i = 0; i < base.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(base[i]);
    if (fica_como_esta(c)) {
      chave += static_cast<char>(c);
      continue;
    }
    // Two characters must follow the tilde. In "a~3" the tilde is at 1, and 1 + 2 reaches the size
    // 3, so the name is refused.
    if (c != '~' || i + 2 >= base.size()) return std::nullopt;
    int a = digito_hex_minusculo(base[i + 1]);
    int b = digito_hex_minusculo(base[i + 2]);
    if (a < 0 || b < 0) return std::nullopt;
    auto byte = static_cast<unsigned char>(a * 16 + b);
    // "~61" would decode to "a", which is written plainly; accepting it would give one key two
    // file names.
    if (fica_como_esta(byte)) return std::nullopt;  // an escape of a plain character
    chave += static_cast<char>(byte);
    i += 2;
  }
  if (!utf8::valido(chave)) return std::nullopt;
  return chave;
}

// Builds the path without touching the disk. Empty keys, keys over 4096 bytes and keys with a NUL
// byte are refused before a name is derived.
Resultado<fs::path> caminho_da_chave(const fs::path& raiz, std::string_view chave) {
  if (chave.empty() || chave.size() > MAIOR_CHAVE || chave.find('\0') != std::string_view::npos)
    return falha("chave inválida");
  fs::path pasta = raiz / escopo_da_chave(chave);
  std::string nome = nome_de_arquivo_da_chave(chave);
  if (nome.find_first_of("/\\") != std::string::npos || nome.starts_with('.')) return falha("nome fora do armazém");
  fs::path caminho = pasta / nome;
  bool dentro = caminho.has_parent_path() && caminho.parent_path() == pasta;
  // Compares path components rather than text, since as text "/a/conta2/x" also begins with
  // "/a/conta".
  if (dentro) {
    auto r = raiz.begin();
    auto c = caminho.begin();
    for (; r != raiz.end(); ++r, ++c)
      if (c == caminho.end() || *r != *c) {
        dentro = false;
        break;
      }
  }
  if (!dentro) return falha("caminho fora do armazém");
  return caminho;
}

// Serialising and the size test come before the file lock, so a refused value neither waits for
// another program nor creates anything. For a ".kv" file the limit applies to the whole JSON
// record, so the value itself has somewhat less room.
Resultado<void> gravar_par(const fs::path& raiz, std::string_view chave, std::string_view valor) {
  QZ_TENTAR(fs::path caminho, caminho_da_chave(raiz, chave));
  std::string texto;
  const bool par_kv = caminho.extension() == ".kv";
  if (par_kv) {
    json::Json par = json::Json::object();
    par["k"] = std::string(chave);
    par["v"] = std::string(valor);
    try {
      // Strict handling throws on text that is not UTF-8 instead of replacing bytes, so a value is
      // stored unaltered or refused.
      texto = par.dump(-1, ' ', false, json::Json::error_handler_t::strict);
    } catch (const std::exception& e) {
      return falha(std::string("serialize error: ") + e.what());
    }
  }
  // This view borrows from texto or valor; texto is declared outside the branch so that it lives
  // until the write.
  const std::string_view bytes = par_kv ? std::string_view(texto) : valor;
  if (bytes.size() > MAIOR_ARQUIVO_DA_CHAVE) return falha(std::string(TEXTO_VALOR_GRANDE_DEMAIS));
  // Another program on the same home writes through temporaries of its own, one at a time.
  QZ_TENTAR(auto trava, travar_o_armazem(raiz, arquivos::SeAPastaFaltar::criar));
  return arquivos::gravar_arquivo_com_temporario_proprio(caminho, bytes);
}

Resultado<void> apagar_chave(const fs::path& raiz, std::string_view chave) {
  QZ_TENTAR(fs::path caminho, caminho_da_chave(raiz, chave));
  // The lock must be held before temporaries are cleared: a program that is writing holds it too,
  // and its unfinished file would otherwise be deleted under it.
  QZ_TENTAR(auto trava, travar_o_armazem(raiz, arquivos::SeAPastaFaltar::dispensar));
  arquivos::apagar_temporarios_de(caminho);  // what a write that stopped halfway left
  return arquivos::apagar_com_tentativas(caminho);
}

// Missing, unreadable and malformed files all give nothing; a caller that needs to tell a missing
// file apart must ask separately.
std::optional<Par> ler_par(const fs::path& caminho) {
  auto texto = ler_texto(caminho);
  if (!texto) return std::nullopt;
  auto v = json::analisar(*texto);
  if (!v) return std::nullopt;
  auto par = json::ler<Par>(*v);
  if (!par) return std::nullopt;
  return std::move(*par);
}

// A key with no file appears in neither list, which is how the page learns that it is absent. A
// key asked for twice gives one value, but two entries if it is unreadable.
CargaDoArmazem carregar_chaves(const fs::path& raiz, const std::vector<std::string>& chaves) {
  CargaDoArmazem c;
  for (const auto& chave : chaves) {
    auto caminho = caminho_da_chave(raiz, chave);
    if (!caminho) {
      c.ilegiveis.push_back(chave);
      continue;
    }
    if (caminho->extension() == ".kv") {
      if (auto par = ler_par(*caminho)) {
        // The file name is only a hash of the key, so the key in the record has to confirm whose
        // value this is.
        if (par->k == chave) c.valores.insert_or_assign(chave, std::move(par->v));
        else c.ilegiveis.push_back(chave);
      } else {
        if (!arquivos::nao_existe(*caminho)) c.ilegiveis.push_back(chave);
      }
      continue;
    }
    bool faltando = false;
    if (auto texto = ler_texto(*caminho, &faltando)) c.valores.insert_or_assign(chave, std::move(*texto));
    else if (!faltando) c.ilegiveis.push_back(chave);
  }
  return c;
}

Resultado<CargaDoArmazem> carregar_armazem(const fs::path& raiz, const std::vector<std::string>& prefixos) {
  CargaDoArmazem c;
  std::error_code ec;
  fs::directory_iterator it(raiz, ec);
  if (ec) {
    // A store that was never written to is an empty load, not an error.
    if (ec == std::errc::no_such_file_or_directory) return c;
    return falha("read dir error: " + texto_do_errno(ec));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // The entry itself is examined, not what it points to, so a symbolic link to a folder is
    // skipped.
    auto estado = it->symlink_status(e2);
    if (e2 || !fs::is_directory(estado)) continue;
    const std::string pasta = it->path().filename().string();
    if (!eh_pasta_de_escopo(pasta)) continue;

    std::error_code e3;
    fs::directory_iterator dentro(it->path(), e3);
    if (e3) {
      c.ilegiveis.push_back(pasta + "/");
      continue;
    }
    for (; dentro != fs::directory_iterator(); dentro.increment(e3)) {
      if (e3) break;
      const fs::path entrada = dentro->path();
      const std::string nome = entrada.filename().string();
      if (termina_com(nome, ".val")) {
        auto chave = chave_do_nome_val(nome);
        // The name must decode, belong to this folder and encode back to itself. A key of "u42"
        // lying under "u7" fails: a lookup by key would go to "u42" and never find this file.
        if (!chave || escopo_da_chave(*chave) != pasta || nome_de_arquivo_da_chave(*chave) != nome) continue;
        // Deferral is decided from the name, before the contents are read. A ".kv" file reveals
        // its key only once read, so those are loaded even when a prefix matches.
        if (tem_prefixo_adiado(*chave, prefixos)) {
          c.adiadas.push_back(std::move(*chave));
          continue;
        }
        if (auto texto = ler_texto(entrada)) c.valores.insert_or_assign(std::move(*chave), std::move(*texto));
        else c.ilegiveis.push_back(std::move(*chave));
      } else if (termina_com(nome, ".kv")) {
        auto par = ler_par(entrada);
        if (par && escopo_da_chave(par->k) == pasta && nome_de_arquivo_da_chave(par->k) == nome)
          c.valores.insert_or_assign(std::move(par->k), std::move(par->v));
        else
          c.ilegiveis.push_back(pasta + "/" + nome);
      }
    }
  }
  return c;
}

Resultado<fs::path> raiz_do_armazem() {
  auto local = pastas::pasta_local_do_app();
  if (!local) return falha("storage dir error: unknown path");
  return *local / PASTA_DO_ARMAZEM;
}

TravaEnvenenavel<std::monostate>& trava_do_armazem() {
  static TravaEnvenenavel<std::monostate> t;
  return t;
}

void durable_set(plataforma::Respondedor r, contrato::App, std::string chave, std::string valor) {
  no_armazem(std::move(r), [chave = std::move(chave), valor = std::move(valor)](const fs::path& raiz) -> Resultado<json::Json> {
    QZ_VERIFICAR(gravar_par(raiz, chave, valor));
    return json::Json(nullptr);
  });
}

void durable_remove(plataforma::Respondedor r, contrato::App, std::string chave) {
  no_armazem(std::move(r), [chave = std::move(chave)](const fs::path& raiz) -> Resultado<json::Json> {
    QZ_VERIFICAR(apagar_chave(raiz, chave));
    return json::Json(nullptr);
  });
}

void durable_load_keys(plataforma::Respondedor r, contrato::App, ListaDeChaves chaves) {
  if (chaves.demais) {
    r.rejeitar(json::Json(std::string(TEXTO_CHAVES_DEMAIS)));
    return;
  }
  no_armazem(std::move(r), [chaves = std::move(chaves.itens)](const fs::path& raiz) -> Resultado<json::Json> {
    return para_json(carregar_chaves(raiz, chaves));
  });
}

void durable_load_all(plataforma::Respondedor r, contrato::App, std::optional<ListaDePrefixos> adiar) {
  if (adiar && adiar->demais) {
    r.rejeitar(json::Json(std::string(TEXTO_PREFIXOS_DEMAIS)));
    return;
  }
  // With no list given, the prefixes are empty and nothing is deferred.
  no_armazem(std::move(r), [adiar = adiar ? std::move(adiar->itens) : std::vector<std::string>{}](
                               const fs::path& raiz) -> Resultado<json::Json> {
    QZ_TENTAR(auto carga, carregar_armazem(raiz, adiar));
    return para_json(carga);
  });
}

}  // namespace qz::casca
