/*
 * Keeps a map of texts in one sealed file and offers set, remove, load and clear on it. Each
 * change reads the file, derives the key from the wrapped seed, opens the map, alters it and seals
 * it whole again under a new nonce. The commands hold the process lock and then the lock between
 * processes while they work on the files. The queued forms at the end pass the same commands
 * through one queue, drained by a single pool job, which also spreads a protection failure to the
 * calls that arrived meanwhile.
 */
#include "casca/cofre_seguro.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>

#include "contrato/comando.hpp"
#include "plataforma/protecao.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/aleatorio.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/ausencia.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/pastas.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::casca {

namespace {

constexpr std::size_t TAMANHO_DA_SEMENTE = 32;
// 32 bytes are 256 bits; at 6 bits a character that takes 42.67, so 43 characters without padding.
constexpr std::size_t TEXTO_DA_SEMENTE_SIMPLES = 43;

// The seed in its old plain form: 43 characters of URL-safe base64 without padding.
std::optional<cripto::Bytes> semente_simples(std::string_view bytes) {
  if (!utf8::valido(bytes)) return std::nullopt;
  auto texto = utf8::aparar(bytes);
  if (texto.size() != TEXTO_DA_SEMENTE_SIMPLES) return std::nullopt;
  auto b = cripto::de_base64(texto, cripto::Base64::url_sem_preenchimento);
  if (!b || b->size() != TAMANHO_DA_SEMENTE) return std::nullopt;
  return b;
}

// Wraps first, so a failing protection returns before the file is touched and the bare seed is
// never written.
Resultado<void> gravar_semente(const fs::path& arquivo, cripto::Vista semente, plataforma::ProtecaoDeDados& p) {
  QZ_TENTAR(std::string embrulhada, p.embrulhar(semente));
  return arquivos::gravar_arquivo_com_temporario_proprio(arquivo, embrulhada, 0600);
}

// The seed that the file holds, or nothing when a new one must be made.
Resultado<std::optional<cripto::Bytes>> ler_semente(const fs::path& arquivo, plataforma::ProtecaoDeDados& p) {
  auto bytes = arquivos::ler_arquivo(arquivo, arquivos::LIMITE_DE_CHAVE);
  if (!bytes) {
    if (arquivos::nao_existe(arquivo)) return std::optional<cripto::Bytes>{};
    return falha(bytes.error());  // there but unreadable: never taken for missing
  }
  // An error ends here, and only an empty result or a wrong length goes on. Taking an error for
  // "no seed" would have the caller write a new one over a seed that still opens the store.
  QZ_TENTAR(auto aberta, p.desembrulhar(*bytes));
  if (aberta && aberta->size() == TAMANHO_DA_SEMENTE) return aberta;
  if (aberta) cripto::apagar(*aberta);

  if (auto simples = semente_simples(*bytes)) {
    // The plain form is how older installations kept it; once this user has wrapped a seed,
    // a plain one in its place is not ours and is not taken over.
    QZ_TENTAR(bool ja, p.ja_embrulhou());
    if (!ja) {
      (void)gravar_semente(arquivo, *simples, p);  // the seed serves even if the rewrite fails
      return simples;
    }
    cripto::apagar(*simples);
  }
  // The caller answers this by writing a new seed over the file. A store sealed under another seed
  // then fails to open and carregar_cofre moves it aside.
  return std::optional<cripto::Bytes>{};
}

// Moves an unreadable store aside under a name that keeps it; an earlier one of the same
// millisecond is never overwritten (the later one gets "-2", "-3", ...).
Resultado<void> por_de_lado(const fs::path& arquivo) {
  // At millisecond 1700000000000 the name ends in "corrompido-1700000000000", and the next in the
  // same millisecond in "corrompido-1700000000000-2".
  const std::string base = std::string(PREFIXO_DO_ILEGIVEL) + std::to_string(relogio().milissegundos_unix());
  for (int n = 1;; ++n) {
    fs::path destino = arquivo.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    // RENAME_NOREPLACE makes the test for an existing name and the move one step, so no file can
    // appear between them and be lost.
    if (::renameat2(AT_FDCWD, arquivo.c_str(), AT_FDCWD, destino.c_str(), RENAME_NOREPLACE) == 0) {
      diagnostico("[secure_store] arquivo ilegível movido para {}", destino.string());
      return {};
    }
    // Only a taken name is worth another try, and at most up to "-1000"; other errors would repeat
    // for every name.
    if (errno != EEXIST || n >= 1000) return falha("rename error: " + texto_do_errno(errno));
  }
}

// Text that is not JSON and JSON that does not read as a map both give nothing; carregar_cofre
// treats them like a box that did not open.
std::optional<Mapa> ler_mapa(std::string_view texto) {
  auto v = json::analisar(texto);
  if (!v) return std::nullopt;
  auto m = json::ler<Mapa>(*v);
  if (!m) return std::nullopt;
  return std::move(*m);
}

Resultado<plataforma::ProtecaoDeDados*> protecao_atual() { return plataforma::protecao_atual(); }

}  // namespace

std::optional<cripto::Bytes> selar_caixa(cripto::Vista chave, cripto::Vista nonce, cripto::Vista texto) {
  return cripto::selar_xchacha(chave, nonce, texto);
}

// Gives nothing when the key is wrong or a byte was altered, since the tag no longer matches.
std::optional<cripto::Bytes> abrir_caixa_selada(cripto::Vista chave, cripto::Vista nonce, cripto::Vista selado) {
  return cripto::abrir_xchacha(chave, nonce, selado);
}

Resultado<fs::path> pasta_do_cofre() {
  auto p = pastas::pasta_local_do_app();
  if (!p) return falha("storage dir error: unknown path");
  return *p;
}

Resultado<fs::path> caminho_do_cofre() {
  QZ_TENTAR(fs::path pasta, pasta_do_cofre());
  return pasta / ARQUIVO_DO_COFRE;
}

// Call it with the store's locks held: it may write the seed file, and two callers that both found
// none would each make one, leaving whatever was sealed under the overwritten seed unreadable.
Resultado<Chave> derivar_chave_do_cofre(const fs::path& pasta) {
  QZ_TENTAR(plataforma::ProtecaoDeDados * p, protecao_atual());
  const fs::path arquivo = pasta / ARQUIVO_DA_SEMENTE;
  QZ_TENTAR(auto semente, ler_semente(arquivo, *p));
  if (!semente) {
    QZ_TENTAR(auto nova, cripto::sortear(TAMANHO_DA_SEMENTE));
    // The seed must be on disk before its key is used; a store sealed from an unsaved seed could
    // not be opened again.
    if (auto r = gravar_semente(arquivo, nova, *p); !r) {
      cripto::apagar(nova);
      return falha(r.error());
    }
    semente = std::move(nova);
  }
  auto okm = cripto::hkdf_sha256(*semente, cripto::vista(SAL_DO_COFRE), cripto::vista(INFO_DO_COFRE), 32);
  cripto::apagar(*semente);
  if (!okm) return falha(okm.error());
  Chave chave{};
  std::copy(okm->begin(), okm->end(), chave.begin());
  cripto::apagar(*okm);
  return chave;
}

// A missing file gives an empty map, and so does one too short to hold a nonce. A file that does
// not open is renamed first, so even a load can change the folder and needs the locks.
Resultado<Mapa> carregar_cofre() {
  QZ_TENTAR(fs::path pasta, pasta_do_cofre());
  const fs::path arquivo = pasta / ARQUIVO_DO_COFRE;
  auto bytes = arquivos::ler_arquivo(arquivo, MAIOR_COFRE);
  if (!bytes) {
    if (arquivos::nao_existe(arquivo)) return Mapa{};
    return falha(bytes.error());  // unreadable is not missing: the next save must not replace it
  }
  if (bytes->size() < cripto::TAMANHO_DO_NONCE_AEAD) return Mapa{};

  // A failure to get the key returns before the file is judged, so a protection that is down does
  // not get a good store moved aside.
  QZ_TENTAR(Chave chave, derivar_chave_do_cofre(pasta));
  auto dados = cripto::vista(*bytes);
  auto aberto = abrir_caixa_selada(chave, dados.subspan(0, cripto::TAMANHO_DO_NONCE_AEAD),
                                   dados.subspan(cripto::TAMANHO_DO_NONCE_AEAD));
  cripto::apagar(chave);
  std::optional<Mapa> mapa;
  if (aberto) {
    mapa = ler_mapa(cripto::como_texto(*aberto));
    cripto::apagar(*aberto);
  }
  if (mapa) return std::move(*mapa);
  // If the move fails the load fails too; an empty map here would let the next save overwrite the
  // unreadable store.
  QZ_VERIFICAR(por_de_lado(arquivo));
  return Mapa{};
}

Resultado<void> salvar_cofre(const Mapa& mapa) {
  QZ_TENTAR(fs::path pasta, pasta_do_cofre());
  json::Json o = json::Json::object();
  for (const auto& [k, v] : mapa) o[k] = v;
  // The file adds a 24-byte nonce and a 16-byte tag to this text, so the longest text accepted is
  // 16777216 - 40 = 16777176 bytes.
  std::string texto = json::escrever(o);
  // Checked before the key is derived, so that a refused change creates no seed either.
  if (texto.size() > MAIOR_COFRE - cripto::TAMANHO_DO_NONCE_AEAD - cripto::TAMANHO_DA_ETIQUETA_AEAD) {
    cripto::apagar(std::span(reinterpret_cast<std::uint8_t*>(texto.data()), texto.size()));
    return falha(std::string(TEXTO_COFRE_GRANDE_DEMAIS));
  }
  auto chave_ou_erro = derivar_chave_do_cofre(pasta);
  if (!chave_ou_erro) {
    cripto::apagar(std::span(reinterpret_cast<std::uint8_t*>(texto.data()), texto.size()));
    return falha(chave_ou_erro.error());
  }
  Chave chave = *chave_ou_erro;
  cripto::apagar(*chave_ou_erro);
  // The key stays the same as long as the seed does, so each save needs a fresh nonce: two texts
  // sealed under one key and nonce would reveal each other.
  auto nonce = cripto::sortear(cripto::TAMANHO_DO_NONCE_AEAD);
  if (!nonce) {
    cripto::apagar(chave);
    return falha(nonce.error());
  }
  auto selado = selar_caixa(chave, *nonce, cripto::vista(texto));
  // Key and plain text are wiped before the result is looked at, so the failing path leaves
  // neither behind.
  cripto::apagar(chave);
  cripto::apagar(std::span(reinterpret_cast<std::uint8_t*>(texto.data()), texto.size()));
  if (!selado) return falha("encrypt error");
  // The nonce goes first and unsealed, where carregar_cofre cuts it off to open the rest.
  std::string arquivo(cripto::como_texto(*nonce));
  arquivo.append(cripto::como_texto(*selado));
  QZ_VERIFICAR(arquivos::gravar_arquivo_com_temporario_proprio(pasta / ARQUIVO_DO_COFRE, arquivo, 0600));
  arquivos::apagar_temporarios_de(pasta / ARQUIVO_DO_COFRE);  // what a program stopped mid-write left
  return {};
}

TravaEnvenenavel<std::monostate>& trava_do_cofre() {
  static TravaEnvenenavel<std::monostate> t;
  return t;
}

namespace {

// The store's lock across processes, taken after the process's own. With `so_se_houver_cofre`
// and no store file, nothing is taken (a load then has nothing to read and creates nothing).
Resultado<arquivos::TravaEntreProcessos> travar_o_cofre(bool so_se_houver_cofre) {
  QZ_TENTAR(fs::path pasta, pasta_do_cofre());
  if (so_se_houver_cofre && arquivos::nao_existe(pasta / ARQUIVO_DO_COFRE)) return arquivos::TravaEntreProcessos{};
  auto t = arquivos::travar_entre_processos(pasta / ARQUIVO_DA_TRAVA);
  if (!t) return falha(t.error().prazo_esgotado ? std::string(TEXTO_COFRE_OCUPADO) : t.error().texto);
  return std::move(*t);
}

}  // namespace

// Both locks stay held until the return, across load and save; released in between, another
// writer's change would be lost. A key already present gets the new value.
Resultado<json::Json> secure_store_set(contrato::App, std::string chave, std::string valor) {
  auto g = trava_do_cofre().travar();
  if (!g) return falha("lock poisoned");
  QZ_TENTAR(auto entre_processos, travar_o_cofre(false));
  QZ_TENTAR(Mapa mapa, carregar_cofre());
  mapa.insert_or_assign(std::move(chave), std::move(valor));
  QZ_VERIFICAR(salvar_cofre(mapa));
  return json::Json(nullptr);
}

// A key that is not there is no error, and the store is still rewritten; with no store yet, this
// creates an empty one along with its seed.
Resultado<json::Json> secure_store_remove(contrato::App, std::string chave) {
  auto g = trava_do_cofre().travar();
  if (!g) return falha("lock poisoned");
  QZ_TENTAR(auto entre_processos, travar_o_cofre(false));
  QZ_TENTAR(Mapa mapa, carregar_cofre());
  mapa.erase(chave);
  QZ_VERIFICAR(salvar_cofre(mapa));
  return json::Json(nullptr);
}

Resultado<json::Json> secure_store_load_all(contrato::App) {
  // Only a starting value: the map must outlive the block below, which frees both locks before the
  // JSON is built.
  Resultado<Mapa> mapa = falha("lock poisoned");
  {
    auto g = trava_do_cofre().travar();
    if (!g) return falha("lock poisoned");
    auto entre_processos = travar_o_cofre(true);
    if (!entre_processos) return falha(entre_processos.error());
    mapa = carregar_cofre();
  }
  if (!mapa) return falha(mapa.error());
  json::Json o = json::Json::object();
  for (auto& [k, v] : *mapa) o[k] = std::move(v);
  return o;
}

// Removes the store file without opening it, so it also works when the store is unreadable or the
// protection is down. The seed stays, and the next save derives its key from it.
Resultado<json::Json> secure_store_clear(contrato::App) {
  auto g = trava_do_cofre().travar();
  if (!g) return falha("lock poisoned");
  QZ_TENTAR(fs::path arquivo, caminho_do_cofre());
  QZ_TENTAR(auto entre_processos, travar_o_cofre(true));
  std::error_code ec;
  fs::remove(arquivo, ec);
  // A store already gone counts as cleared.
  if (ec && ec != std::errc::no_such_file_or_directory) return falha("remove error: " + texto_do_errno(ec));
  return json::Json(nullptr);
}

// ---- the commands' queue ----

namespace {

// trabalhar_na_fila knows a protection failure by this start of the text, so the functions in
// between must pass such errors on unchanged, with nothing put before them.
constexpr std::string_view PREFIXO_DA_PROTECAO = "data protection error: ";
constexpr std::size_t CUSTO_DE_UM_PEDIDO = 256;  // what a waiting call costs besides its texts

// One waiting call. `bytes` keeps the amount charged to the queue on entry, so that exactly this
// amount is given back when the call is taken out.
struct PedidoDoCofre {
  std::uint64_t chegada = 0;
  bool usa_protecao = false;
  std::size_t bytes = 0;
  std::move_only_function<Resultado<json::Json>()> corpo;
  plataforma::Respondedor resposta;
};

// `m` guards every field. `bytes` is the sum over the waiting calls, and `trabalhando` stays true
// from the first push until the worker finds the queue empty.
struct FilaDoCofre {
  std::mutex m;
  std::deque<PedidoDoCofre> pedidos;
  std::size_t bytes = 0;
  std::uint64_t chegadas = 0;
  bool trabalhando = false;
  // The protection's last failure, and the arrivals before it came back (they share it).
  std::string falha_da_protecao;
  // Exclusive bound on `chegada`; at 0 it covers no call.
  std::uint64_t falha_cobre_ate = 0;
};

FilaDoCofre& fila_do_cofre() {
  static auto* f = new FilaDoCofre;  // pool jobs may still run during static destruction
  return *f;
}

// Runs the calls one at a time in arrival order. The mutex is free while a body runs and while it
// is answered, so new calls can join meanwhile.
void trabalhar_na_fila() {
  auto& f = fila_do_cofre();
  for (;;) {
    std::optional<PedidoDoCofre> p;
    std::string compartilhada;
    {
      std::lock_guard l(f.m);
      if (f.pedidos.empty()) {
        // Cleared under the same lock as the empty test: a call pushed later sees false and starts
        // a new job, so none is left waiting without a worker.
        f.trabalhando = false;
        return;
      }
      p.emplace(std::move(f.pedidos.front()));
      f.pedidos.pop_front();
      f.bytes -= p->bytes;
      // If call 5 fails while 6 and 7 arrive, `chegadas` is 8 and so is the bound: 6 and 7 get its
      // error without running, and 8 tries the protection itself.
      if (p->usa_protecao && p->chegada < f.falha_cobre_ate) compartilhada = f.falha_da_protecao;
    }
    if (!compartilhada.empty()) {
      p->resposta.rejeitar(json::Json(std::move(compartilhada)));
      continue;
    }
    // Stays the answer when the body throws, so the caller still hears back and the loop goes on
    // to the next call.
    Resultado<json::Json> r = falha("lock poisoned");
    try {
      r = p->corpo();
    } catch (const std::exception& e) {
      diagnostico("[secure_store] o comando falhou: {}", e.what());  // the lock is poisoned by now
    }
    if (!r && p->usa_protecao && r.error().starts_with(PREFIXO_DA_PROTECAO)) {
      std::lock_guard l(f.m);
      f.falha_da_protecao = r.error();
      f.falha_cobre_ate = f.chegadas;
    }
    contrato::responder(p->resposta, std::move(r));
  }
}

void na_fila(plataforma::Respondedor&& r, bool usa_protecao, std::size_t bytes_dos_textos,
             std::move_only_function<Resultado<json::Json>()> corpo) {
  auto& f = fila_do_cofre();
  const std::size_t bytes = bytes_dos_textos + CUSTO_DE_UM_PEDIDO;
  bool iniciar = false;
  {
    std::unique_lock l(f.m);
    // The sum never passes the limit, so this subtraction cannot wrap, as adding to the sum could.
    // Calls without texts cost 256 bytes too, so at most 67108864 / 256 = 262144 can wait.
    if (bytes > MAIOR_FILA_DO_COFRE - f.bytes) {
      l.unlock();
      // Answered with the mutex released, as whatever the answer sets off might queue another
      // call.
      r.rejeitar(json::Json(std::string(TEXTO_FILA_DO_COFRE_CHEIA)));
      return;
    }
    // Numbered and pushed under one lock, so arrival numbers rise along the queue, which the
    // shared failure's bound relies on.
    f.pedidos.push_back(PedidoDoCofre{f.chegadas++, usa_protecao, bytes, std::move(corpo), std::move(r)});
    f.bytes += bytes;
    // Only the call that finds the flag false starts a job; the others leave their work to the one
    // running.
    iniciar = !std::exchange(f.trabalhando, true);
  }
  if (iniciar) plataforma::bloqueante(trabalhar_na_fila);
}

}  // namespace

void secure_store_set_na_fila(plataforma::Respondedor&& r, contrato::App app, std::string chave, std::string valor) {
  // Measured before the capture moves the texts away.
  const std::size_t bytes = chave.size() + valor.size();
  na_fila(std::move(r), true, bytes, [app, chave = std::move(chave), valor = std::move(valor)]() mutable {
    return secure_store_set(app, std::move(chave), std::move(valor));
  });
}

void secure_store_remove_na_fila(plataforma::Respondedor&& r, contrato::App app, std::string chave) {
  const std::size_t bytes = chave.size();
  na_fila(std::move(r), true, bytes,
          [app, chave = std::move(chave)]() mutable { return secure_store_remove(app, std::move(chave)); });
}

void secure_store_load_all_na_fila(plataforma::Respondedor&& r, contrato::App app) {
  // Counts as using the protection, since opening an existing store needs the seed unwrapped.
  na_fila(std::move(r), true, 0, [app] { return secure_store_load_all(app); });
}

// The delete derives no key: it never shares the protection's failure.
void secure_store_clear_na_fila(plataforma::Respondedor&& r, contrato::App app) {
  na_fila(std::move(r), false, 0, [app] { return secure_store_clear(app); });
}

}  // namespace qz::casca
