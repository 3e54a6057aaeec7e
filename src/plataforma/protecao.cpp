/*
 * Seals small byte strings with an AEAD cipher and opens them again, keeping the key out of the
 * resulting text. Wrapping asks the session bus whether the Secret Service runs, takes the key
 * from there or from a private file, and creates it if there is none. The choice is written into
 * the text as one letter, so unwrapping follows that letter rather than what happens to be running
 * now. Reading a key has three outcomes (key, nothing, error), and only "nothing" may lead to a
 * new key, because replacing a key makes earlier texts impossible to open. The virtual variant
 * shares the sealing helpers but derives its key from an identity string.
 */
#include "plataforma/protecao.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "embutido/configuracao.hpp"
#include "qz-comum/aleatorio.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/ausencia.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/pastas.hpp"

namespace qz::plataforma {

namespace fs = std::filesystem;

namespace {

// Layout of a wrapped text: magic, backend, nonce, sealed bytes (with tag).
constexpr std::string_view MAGICA = "QZP1";
// These letters are stored in wrapped texts and enter the associated data too, so changing one
// leaves earlier texts unreadable.
constexpr char POR_SERVICO = 'S';
constexpr char POR_ARQUIVO = 'K';
constexpr std::string_view MAGICA_VIRTUAL = "QZV1";
constexpr std::string_view NOME_DO_ARQUIVO_DA_CHAVE = ".chave-de-protecao";
// Lookup and store must pass this same pair. If they differed, the lookup would miss the stored
// key.
constexpr const char* ATRIBUTO = "uso";
constexpr const char* VALOR_DO_ATRIBUTO = "embrulho-do-ss_seed";

// Every wait on the session bus and the Secret Service has a limit (see definir_prazos_para_teste).
std::atomic<std::chrono::milliseconds::rep> prazo_do_barramento_ms{PRAZO_DO_BARRAMENTO.count()};
std::atomic<std::chrono::milliseconds::rep> prazo_do_servico_ms{PRAZO_DO_SERVICO_DE_SEGREDOS.count()};
std::chrono::milliseconds prazo_do_barramento() { return std::chrono::milliseconds(prazo_do_barramento_ms.load()); }
std::chrono::milliseconds prazo_do_servico() { return std::chrono::milliseconds(prazo_do_servico_ms.load()); }

// One limit for everything a protection call waits on (the bus, the name's owner, each question
// to the service): a service that owns its name and never replies costs that, not the sum of
// the library's own time-outs.
class Prazo {
 public:
  // The end is fixed at construction on the steady clock, so one object must be passed through all
  // steps of an operation; a fresh one per step would start the time again.
  Prazo() : fim_(std::chrono::steady_clock::now() + prazo_do_servico()) {}
  // What is left, and never more than `limite`.
  std::chrono::milliseconds ate(std::chrono::milliseconds limite) const {
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fim_ - std::chrono::steady_clock::now());
    // With 5000 ms in total and 4200 spent, a `limite` of 2000 gives 800; with 6000 spent the rest
    // is -1000 and gives 0. `limite` must not be negative, since clamp needs its bounds in order.
    return std::clamp(resta, std::chrono::milliseconds(0), limite);
  }

 private:
  std::chrono::steady_clock::time_point fim_;
};

// False and error lead to different ends: false makes embrulhar use the key file, while an error
// stops it, so a bus that is merely slow does not switch the backend.
Resultado<bool> servico_rodando(const Prazo& prazo) {
  auto bus = plataforma::conectar(G_BUS_TYPE_SESSION, prazo.ate(prazo_do_barramento()));
  if (!bus) return falha("data protection error: " + bus.error());
  if (!*bus) return false;  // no session bus: no Secret Service
  auto roda = plataforma::nome_tem_dono(*bus, "org.freedesktop.secrets", prazo.ate(prazo_do_barramento()));
  // Released before the answer is checked, so that the error path lets go of the connection too.
  g_object_unref(*bus);
  if (!roda) return falha("data protection error: " + roda.error());
  return *roda;
}

const SecretSchema* esquema() {
  // The schema holds only the pointer from c_str(), so this string must be static as well and
  // built before it.
  static const std::string nome = std::string(configuracao::IDENTIFICADOR) + ".Protecao";
  static const SecretSchema s = {
      nome.c_str(),
      SECRET_SCHEMA_NONE,
      {{ATRIBUTO, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of `e` and frees it. A null `e` is accepted and gives the context alone, which
// the store needs when it reports failure without an error.
std::string erro_glib(GError* e, std::string_view contexto) {
  std::string t = "data protection error: " + std::string(contexto);
  if (e) {
    t += ": ";
    t += e->message;
    g_error_free(e);
  }
  return t;
}

std::string id_da_maquina() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
    if (auto t = arquivos::ler_texto_aparado(p)) return *t;
  return {};
}

// Binds a wrapped text to its backend, this machine and this user.
std::string associados(char backend) {
  // For the file backend, machine id "ab12" and uid 1000 this gives "qz-protecao|K|ab12|1000". It
  // is not stored but rebuilt at unwrapping, so a change in any part makes the tag check fail.
  return "qz-protecao|" + std::string(1, backend) + "|" + id_da_maquina() + "|" + std::to_string(::getuid());
}

// A `backend` of 0 writes no letter. Nonce and sealed bytes are appended raw, so the result may
// contain zero bytes and must be handled by its size, not as a C string.
std::string embrulhar_com(std::string_view magica, char backend, cripto::Vista chave, cripto::Vista nonce,
                          cripto::Vista dados, std::string_view aad) {
  auto selado = cripto::selar_xchacha(chave, nonce, dados, cripto::vista(aad));
  std::string r(magica);
  if (backend) r += backend;
  r.append(cripto::como_texto(nonce));
  r.append(cripto::como_texto(*selado));
  return r;
}

std::optional<cripto::Bytes> abrir_com(std::string_view corpo, cripto::Vista chave, std::string_view aad) {
  // `corpo` starts at the nonce, after magic and letter. Without this check, substr would throw on
  // a text shorter than the nonce; a text of exactly this size holds an empty payload and passes.
  if (corpo.size() < cripto::TAMANHO_DO_NONCE_AEAD + cripto::TAMANHO_DA_ETIQUETA_AEAD) return std::nullopt;
  auto nonce = cripto::vista(corpo.substr(0, cripto::TAMANHO_DO_NONCE_AEAD));
  auto selado = cripto::vista(corpo.substr(cripto::TAMANHO_DO_NONCE_AEAD));
  return cripto::abrir_xchacha(chave, nonce, selado, cripto::vista(aad));
}

// ---- the wrapping key in the Secret Service ----

// The key, nothing when the service holds none for us, or an error.
Resultado<std::optional<cripto::Bytes>> chave_no_servico(const Prazo& prazo) {
  auto r = plataforma::esperar(
      [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_lookup(esquema(), c, cb, d, ATRIBUTO, VALOR_DO_ATRIBUTO, nullptr);
      },
      prazo.ate(prazo_do_servico()), "the Secret Service");
  if (!r) return falha("data protection error: " + r.error());
  GError* e = nullptr;
  gchar* texto = secret_password_lookup_finish(*r, &e);
  g_object_unref(*r);
  // The error must be tested before the null text: the lookup returns null both on failure and
  // when nothing is found. Taken as "not found", a failure would make embrulhar store a new key
  // over the existing one.
  if (e) return falha(erro_glib(e, "Secret Service lookup failed"));
  if (!texto) return std::optional<cripto::Bytes>{};
  auto chave = cripto::de_base64(texto, cripto::Base64::padrao);
  secret_password_free(texto);
  // A damaged key is an error rather than "nothing", again so that embrulhar does not replace it.
  if (!chave || chave->size() != cripto::TAMANHO_DA_CHAVE_AEAD)
    return falha("data protection error: the Secret Service holds a damaged key");
  return std::optional<cripto::Bytes>(std::move(*chave));
}

Resultado<cripto::Bytes> criar_chave_no_servico(const Prazo& prazo) {
  QZ_TENTAR(auto chave, cripto::sortear(cripto::TAMANHO_DA_CHAVE_AEAD));
  std::string texto = cripto::para_base64(chave, cripto::Base64::padrao);
  static const std::string rotulo = std::string(configuracao::NOME_DO_PRODUTO) + ": protecao do cofre";
  auto r = plataforma::esperar(
      [&texto](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
        secret_password_store(esquema(), SECRET_COLLECTION_DEFAULT, rotulo.c_str(), texto.c_str(), c, cb, d, ATRIBUTO,
                              VALOR_DO_ATRIBUTO, nullptr);
      },
      prazo.ate(prazo_do_servico()), "the Secret Service");
  // The base64 copy is equivalent to the key, so it is wiped before the result is checked, on
  // failure as well.
  cripto::apagar(std::span(reinterpret_cast<std::uint8_t*>(texto.data()), texto.size()));
  if (!r) return falha("data protection error: " + r.error());
  GError* e = nullptr;
  gboolean ok = secret_password_store_finish(*r, &e);
  g_object_unref(*r);
  if (e || !ok) return falha(erro_glib(e, "Secret Service store failed"));
  return chave;
}

// ---- the wrapping key in a file only the user may read ----

Resultado<std::optional<cripto::Bytes>> chave_no_arquivo(const fs::path& p) {
  // Only a missing file counts as "no key"; the later problems are errors, because "nothing" makes
  // embrulhar write a new key at this path.
  if (arquivos::nao_existe(p)) return std::optional<cripto::Bytes>{};
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return falha("data protection error: key file: " + texto_do_errno(errno));
  // lstat does not follow links, so a symbolic link fails the regular-file test. The mask refuses
  // any group or other permission: 0600 passes, 0640 leaves 040 and is refused.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return falha("data protection error: the key file " + p.string() + " is not a private file of this user");
  auto bytes = arquivos::ler_arquivo(p, arquivos::LIMITE_DE_CHAVE);
  if (!bytes) return falha("data protection error: key file: " + bytes.error());
  if (bytes->size() != cripto::TAMANHO_DA_CHAVE_AEAD) return falha("data protection error: the key file is damaged");
  return std::optional<cripto::Bytes>(cripto::Bytes(bytes->begin(), bytes->end()));
}

Resultado<cripto::Bytes> criar_chave_no_arquivo(const fs::path& p) {
  QZ_TENTAR(auto chave, cripto::sortear(cripto::TAMANHO_DA_CHAVE_AEAD));
  // The file holds the raw key bytes, not base64. The mode has to satisfy the check in
  // chave_no_arquivo, or the next read would refuse the file.
  QZ_VERIFICAR(arquivos::gravar_arquivo_com_temporario_proprio(p, cripto::como_texto(chave), 0600));
  return chave;
}

// Not owned: whoever installs an object keeps it alive while it is installed or in use. Null
// selects the system's protection.
std::atomic<ProtecaoDeDados*> instalada{nullptr};

}  // namespace

ProtecaoDoSistema::ProtecaoDoSistema(fs::path pasta) : pasta_(std::move(pasta)) {}

fs::path ProtecaoDoSistema::arquivo_da_chave() const { return pasta_ / NOME_DO_ARQUIVO_DA_CHAVE; }

Resultado<bool> ProtecaoDoSistema::servico_de_segredos_rodando() { return servico_rodando(Prazo{}); }

Resultado<std::string> ProtecaoDoSistema::embrulhar(cripto::Vista dados) {
  char backend = POR_ARQUIVO;
  std::optional<cripto::Bytes> chave;
  const Prazo prazo;
  // An error returns here, before either backend is chosen, so no key is created while the state
  // of the service is unknown.
  QZ_TENTAR(bool servico, servico_rodando(prazo));
  if (servico) {
    backend = POR_SERVICO;
    QZ_TENTAR(chave, chave_no_servico(prazo));
    if (!chave) {
      QZ_TENTAR(auto nova, criar_chave_no_servico(prazo));
      chave = std::move(nova);
    }
  } else {
    QZ_TENTAR(chave, chave_no_arquivo(arquivo_da_chave()));
    if (!chave) {
      QZ_TENTAR(auto nova, criar_chave_no_arquivo(arquivo_da_chave()));
      chave = std::move(nova);
    }
  }
  auto nonce = cripto::sortear(cripto::TAMANHO_DO_NONCE_AEAD);
  // Checked by hand instead of with QZ_TENTAR, because the key must be wiped before returning.
  if (!nonce) {
    cripto::apagar(*chave);
    return falha(nonce.error());
  }
  auto r = embrulhar_com(MAGICA, backend, *chave, *nonce, dados, associados(backend));
  cripto::apagar(*chave);
  return r;
}

Resultado<std::optional<cripto::Bytes>> ProtecaoDoSistema::desembrulhar(std::string_view t) {
  // The text needs at least 5 characters, the 4 of the magic and the letter; this also keeps the
  // index below in range.
  if (!t.starts_with(MAGICA) || t.size() < MAGICA.size() + 1) return std::optional<cripto::Bytes>{};
  const char backend = t[MAGICA.size()];
  std::optional<cripto::Bytes> chave;
  if (backend == POR_SERVICO) {
    // Wrapped through the Secret Service: without it, nothing can be said about the text.
    const Prazo prazo;
    QZ_TENTAR(bool servico, servico_rodando(prazo));
    if (!servico) return falha("data protection error: the Secret Service is not running");
    QZ_TENTAR(chave, chave_no_servico(prazo));
  } else if (backend == POR_ARQUIVO) {
    // The bus is not consulted here, so texts wrapped with the file key still open after a Secret
    // Service starts running. A missing key is not created, since a new one could not open the
    // text.
    QZ_TENTAR(chave, chave_no_arquivo(arquivo_da_chave()));
  } else {
    return std::optional<cripto::Bytes>{};
  }
  if (!chave) return std::optional<cripto::Bytes>{};  // another user's or machine's, or a key that is gone
  // The letter is also authenticated: if 'K' were changed to 'S' in the text, the associated data
  // would differ and opening would give nothing.
  auto r = abrir_com(t.substr(MAGICA.size() + 1), *chave, associados(backend));
  cripto::apagar(*chave);
  return r;
}

Resultado<bool> ProtecaoDoSistema::ja_embrulhou() {
  // The file is tested first, which avoids waiting on the bus. Its presence is enough; owner, mode
  // and size are not checked here.
  if (!arquivos::nao_existe(arquivo_da_chave())) return true;
  const Prazo prazo;
  QZ_TENTAR(bool servico, servico_rodando(prazo));
  if (!servico) return false;
  QZ_TENTAR(auto chave, chave_no_servico(prazo));
  // The key was fetched only to learn that it exists, so it is wiped at once.
  if (chave) cripto::apagar(*chave);
  return chave.has_value();
}

namespace {
// The same identity gives the same key each time, so a test can switch `identidade` away and back
// and open its earlier texts again.
cripto::Bytes chave_virtual(const std::string& identidade) {
  auto h = cripto::sha256(cripto::vista("qz-protecao-virtual|" + identidade));
  return cripto::Bytes(h.begin(), h.end());
}
}  // namespace

Resultado<std::string> ProtecaoVirtual::embrulhar(cripto::Vista dados) {
  if (!disponivel) return falha("data protection error: unavailable");
  QZ_TENTAR(auto nonce, cripto::sortear(cripto::TAMANHO_DO_NONCE_AEAD));
  // Recorded only once a nonce has been drawn, so a wrap that fails earlier leaves ja_embrulhou
  // unchanged.
  identidades_que_embrulharam.insert(identidade);
  return embrulhar_com(MAGICA_VIRTUAL, 0, chave_virtual(identidade), nonce, dados, identidade);
}

Resultado<std::optional<cripto::Bytes>> ProtecaoVirtual::desembrulhar(std::string_view t) {
  // Availability comes before the magic, so even a foreign text gives an error while the
  // protection is unavailable.
  if (!disponivel) return falha("data protection error: unavailable");
  if (!t.starts_with(MAGICA_VIRTUAL)) return std::optional<cripto::Bytes>{};
  return abrir_com(t.substr(MAGICA_VIRTUAL.size()), chave_virtual(identidade), identidade);
}

Resultado<bool> ProtecaoVirtual::ja_embrulhou() {
  if (!disponivel) return falha("data protection error: unavailable");
  return identidades_que_embrulharam.contains(identidade);
}

Resultado<ProtecaoDeDados*> protecao_atual() {
  // An installed object wins before the folder is looked up, so it works even where no folder can
  // be found.
  if (auto* p = instalada.load()) return p;
  auto pasta = pastas::pasta_local_do_app();
  if (!pasta) return falha("storage dir error: unknown path");
  // One per folder: the environment of tests may move the folder between calls.
  static std::mutex m;
  // Entries are not removed, and unique_ptr keeps each object at a fixed address while the map
  // grows, so pointers handed out earlier stay valid.
  static std::map<fs::path, std::unique_ptr<ProtecaoDoSistema>> por_pasta;
  std::lock_guard l(m);
  auto& p = por_pasta[*pasta];
  if (!p) p = std::make_unique<ProtecaoDoSistema>(*pasta);
  return p.get();
}

void instalar_protecao(ProtecaoDeDados* p) { instalada.store(p); }

void definir_prazos_para_teste(std::chrono::milliseconds barramento, std::chrono::milliseconds servico) {
  // The bus limit is read at each use, so a Prazo already running sees the new value; the service
  // limit below affects its overall end only for a Prazo built afterwards.
  prazo_do_barramento_ms = barramento.count();
  prazo_do_servico_ms = servico.count();
}

}  // namespace qz::plataforma
