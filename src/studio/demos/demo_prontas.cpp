/*
 * Downloads the files of a ready-made song in a background task and reports on it through a
 * registry keyed by song id. baixar_pronta validates the request, records an entry and starts the
 * task, which fetches the files in order and writes its progress back. progresso_da_pronta reads
 * that entry, and cancelar_pronta raises a flag that the entry shares with the task. The
 * registry's lock guards the entries and is not held during network or disk work. Each file is
 * written under a temporary name and renamed once its checks pass.
 */
#include "studio/demos/demo_prontas.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "rede/pedido_http.hpp"
#include "plataforma/runtime.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/trava.hpp"
#include "qz-comum/utf8.hpp"
#include "studio/demos/demo_pastas.hpp"

namespace qz::studio {

namespace fs = std::filesystem;
using json::Json;
using Relogio = std::chrono::steady_clock;

namespace {

constexpr std::string_view INVALIDA = "Pronta inválida.";
// Longest silence tolerated between signs of life from the server; the limit below covers one
// file's whole request, however steadily data arrives.
constexpr auto PRAZO_DA_REDE = std::chrono::seconds(30);
constexpr auto PRAZO_DO_PEDIDO = std::chrono::seconds(900);

// What the registry knows of the latest download of one id. Entries are never erased, so a
// finished result stays readable until a new download of the same id replaces it.
struct Entrada {
  std::uint64_t feitos = 0;
  std::uint64_t total = 0;
  bool terminou = false;
  std::optional<std::string> erro;
  std::optional<std::string> pasta;
  // Shared with the task, so a cancel reaches it even though the task holds its own copy of
  // everything else. Set in every entry the registry holds.
  std::shared_ptr<std::atomic<bool>> cancelar;
  std::uint64_t numero = 0;
};

TravaEnvenenavel<std::map<std::string, Entrada, std::less<>>>& registro() {
  static TravaEnvenenavel<std::map<std::string, Entrada, std::less<>>> r;
  return r;
}

// Starts at 1, so the default 0 of an Entrada or Tarefa matches no real download.
std::atomic<std::uint64_t> PROXIMO_NUMERO{1};

Json em_json(std::string_view id, const Entrada& e) {
  Json j = Json::object();
  j["id"] = std::string(id);
  j["feitos"] = e.feitos;
  j["total"] = e.total;
  j["terminou"] = e.terminou;
  j["erro"] = e.erro ? Json(*e.erro) : Json(nullptr);
  j["pasta"] = e.pasta ? Json(*e.pasta) : Json(nullptr);
  return j;
}

// A full disk gets a fixed code in place of the system's message; other errors keep the system's
// text.
std::string erro_de_disco(const std::error_code& ec) {
  if (ec == std::errc::no_space_on_device) return "sem-espaco";
  return texto_do_errno(ec);
}
std::string erro_de_disco(int e) { return erro_de_disco(std::error_code(e, std::generic_category())); }

// Accepts a plain file name only, since it is joined to the song's folder: "Voz.MP3" passes, while
// ".voz.mp3", "a..b.mp3" and "x/voz.mp3" do not. The size must be from 1 byte up to the file
// limit.
bool nome_valido(const ArquivoDaPronta& a) {
  const auto& n = a.nome;
  if (n.empty() || n.size() > 128 || n.front() == '.') return false;
  if (n.find_first_of("/:\\") != std::string::npos || n.find("..") != std::string::npos) return false;
  const auto ponto = n.rfind('.');
  if (ponto == std::string::npos) return false;
  std::string ext = n.substr(ponto + 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return (ext == "mp3" || ext == "wav") && a.bytes >= 1 && a.bytes <= MAXIMO_POR_ARQUIVO;
}

// The registry's updates from a task touch only its own download.
template <class F>
void atualizar(const std::string& id, std::uint64_t numero, F&& f) {
  auto g = registro().travar();
  if (!g) return;
  auto it = (*g)->find(id);
  // After a cancel, a new download may take over the id while the old task is still winding down;
  // the number keeps the old task from writing into the new entry.
  if (it != (*g)->end() && it->second.numero == numero) f(it->second);
}

// The digest the server announces for the file, when it gives one: "Repr-Digest: sha-256=:B64:"
// or "Digest: SHA-256=B64".
std::optional<std::array<std::uint8_t, 32>> digest_anunciado(const std::vector<std::pair<std::string, std::string>>& cab) {
  for (const auto& [nome, valor] : cab) {
    if (nome != "repr-digest" && nome != "digest") continue;
    std::string_view v = valor;
    // Walks the comma-separated items. With "sha-512=:X:, sha-256=:Y:" the first is skipped for
    // its algorithm and Y is decoded. Splitting at the first "=" leaves base64 padding inside the
    // value.
    while (!v.empty()) {
      const auto virgula = v.find(',');
      std::string_view item = utf8::aparar(v.substr(0, virgula));
      v = virgula == std::string_view::npos ? std::string_view{} : v.substr(virgula + 1);
      const auto igual = item.find('=');
      if (igual == std::string_view::npos) continue;
      std::string alg(utf8::aparar(item.substr(0, igual)));
      for (auto& c : alg) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (alg != "sha-256") continue;
      std::string_view b64 = utf8::aparar(item.substr(igual + 1));
      if (b64.size() >= 2 && b64.front() == ':' && b64.back() == ':') b64 = b64.substr(1, b64.size() - 2);
      auto bytes = cripto::de_base64(b64, cripto::Base64::padrao);
      // A value that does not decode to exactly 32 bytes is passed over, and the search goes on.
      if (bytes && bytes->size() == 32) {
        std::array<std::uint8_t, 32> d{};
        std::copy(bytes->begin(), bytes->end(), d.begin());
        return d;
      }
    }
  }
  return std::nullopt;
}

struct Tarefa {
  fs::path pasta;
  std::string id;
  std::string base;
  std::vector<ArquivoDaPronta> arquivos;
  std::shared_ptr<std::atomic<bool>> cancelar;
  std::uint64_t numero = 0;
};

enum class Desfecho { pronto, errado, outra_vez };

// Fetches one file into its temporary name and moves it into place. `erro` holds the finish
// text when the result is `errado`; `outra_vez` means the file arrived whole but its digest did
// not match.
Desfecho baixar_um(const Tarefa& t, const ArquivoDaPronta& a, std::uint64_t feitos, std::string& erro) {
  auto cliente = rede::montar_pedido_http();
  if (!cliente) {
    erro = cliente.error();
    return Desfecho::errado;
  }
  const fs::path final_ = t.pasta / a.nome;
  // The download's number in the name keeps two tasks for the same song from writing to one
  // temporary file.
  const fs::path parcial = t.pasta / (".parcial-" + std::to_string(t.numero) + "-" + a.nome);
  int fd = -1;
  std::uint64_t recebidos = 0;
  long status = 0;
  std::optional<std::string> motivo;  // why the task stopped the request
  auto ultimo = Relogio::now();
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);

  rede::OpcoesDoPedido o;
  o.limite = PRAZO_DO_PEDIDO;
  // Returns false once motivo is set, whether here or by the receiving callback, so a stopped
  // request stays stopped.
  o.seguir = [&] {
    if (t.cancelar->load()) motivo = "cancelado";
    else if (Relogio::now() - ultimo > PRAZO_DA_REDE) motivo = "a rede parou";
    return !motivo;
  };
  o.ao_comecar = [&](long s, std::optional<std::uint64_t>) {
    status = s;
    ultimo = Relogio::now();
  };
  o.ao_receber = [&](std::string_view pedaco) {
    ultimo = Relogio::now();
    if (!o.seguir()) return false;
    // An error page's body must not reach the file; the status itself is reported after the
    // request ends.
    if (status >= 400 && status <= 599) return false;
    if (fd < 0) {
      fd = ::open(parcial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        motivo = erro_de_disco(errno);
        return false;
      }
    }
    // recebidos never exceeds a.bytes, so the subtraction cannot wrap. With 1000 bytes expected
    // and 900 received, a piece of 200 is refused before any of it is written.
    if (pedaco.size() > a.bytes - recebidos) {
      motivo = "arquivo maior que o esperado";
      return false;
    }
    // write may take only part of the piece, so the loop continues from where it stopped and
    // repeats a call interrupted by a signal.
    for (std::size_t feito = 0; feito < pedaco.size();) {
      const auto n = ::write(fd, pedaco.data() + feito, pedaco.size() - feito);
      if (n < 0) {
        if (errno == EINTR) continue;
        motivo = erro_de_disco(errno);
        return false;
      }
      feito += static_cast<std::size_t>(n);
    }
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(pedaco.data()), pedaco.size());
    recebidos += pedaco.size();
    // feitos counts the files before this one, so the entry shows progress over the whole song.
    atualizar(t.id, t.numero, [&](Entrada& e) { e.feitos = feitos + recebidos; });
    return true;
  };
  auto r = (*cliente)->obter(endereco_do_arquivo(t.base, t.id, a.nome), o);
  if (r && !motivo && status >= 200 && status < 400 && fd < 0) {
    // An empty body: the file is still made, so that the size check below speaks.
    fd = ::open(parcial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) motivo = erro_de_disco(errno);
  }
  auto falhar = [&](std::string texto) {
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    fs::remove(parcial, ec);
    erro = std::move(texto);
    return Desfecho::errado;
  };
  // The task's own reason goes first: a cancelled request then reads "cancelado" rather than
  // whatever error the client gives for being stopped.
  if (motivo) return falhar(*motivo);
  if (status >= 400 && status <= 599) return falhar("o servidor respondeu " + std::to_string(status));
  if (!r) return falhar(r.error());
  if (recebidos != a.bytes) return falhar("arquivo incompleto");
  // fd is open here, because a valid file has at least one byte and the sizes match. Flushing
  // before the rename keeps the final name from standing for data not yet on disk.
  if (::fsync(fd) != 0) return falhar(erro_de_disco(errno));
  ::close(fd);
  // Keeps falhar from closing the descriptor a second time if the digest differs.
  fd = -1;
  if (auto esperado = digest_anunciado(r->cabecalhos)) {
    std::array<std::uint8_t, 32> visto{};
    crypto_hash_sha256_final(&hash, visto.data());
    if (!cripto::iguais(visto, *esperado)) {
      // Called for its cleanup and for the text in erro, which the caller shows if the second
      // attempt fails the same way.
      falhar("arquivo não confere");
      return Desfecho::outra_vez;
    }
  }
  std::error_code ec;
  // Both names are in the same folder, so the rename replaces an older file of that name in one
  // step.
  fs::rename(parcial, final_, ec);
  if (ec) {
    erro = erro_de_disco(ec);
    return Desfecho::errado;
  }
  return Desfecho::pronto;
}

// Runs the whole download. Each way out passes through terminar, which marks the entry finished;
// the folder is published only on success.
void tarefa_de_download_da_pronta(const Tarefa& t) {
  auto terminar = [&](std::optional<std::string> erro) {
    atualizar(t.id, t.numero, [&](Entrada& e) {
      e.terminou = true;
      if (erro) {
        e.erro = std::move(erro);
      } else {
        e.feitos = e.total;
        e.pasta = utf8::decodificar_com_perdas(t.pasta.native());
      }
    });
  };
  std::error_code ec;
  fs::create_directories(t.pasta, ec);
  if (ec) return terminar(erro_de_disco(ec));
  std::uint64_t feitos = 0;
  for (const auto& a : t.arquivos) {
    if (t.cancelar->load()) return terminar("cancelado");
    std::error_code e2;
    const auto st = fs::status(t.pasta / a.nome, e2);
    // A file already there with the expected size is counted and not fetched again. This is how a
    // new request resumes after a cancel or failure.
    if (!e2 && fs::is_regular_file(st) && fs::file_size(t.pasta / a.nome, e2) == a.bytes && !e2) {
      feitos += a.bytes;
      atualizar(t.id, t.numero, [&](Entrada& e) { e.feitos = feitos; });
      continue;
    }
    std::string erro;
    auto d = baixar_um(t, a, feitos, erro);
    // A file whose digest does not match is fetched once more before the download gives up.
    if (d == Desfecho::outra_vez) {
      // Takes back the progress counted for the rejected copy before fetching it again.
      atualizar(t.id, t.numero, [&](Entrada& e) { e.feitos = feitos; });
      d = baixar_um(t, a, feitos, erro);
    }
    if (d != Desfecho::pronto) return terminar(erro);
    feitos += a.bytes;
    atualizar(t.id, t.numero, [&](Entrada& e) { e.feitos = feitos; });
  }
  terminar(std::nullopt);
}

}  // namespace

// The id becomes both a folder name and a part of the address, so only lowercase ASCII letters,
// digits and "-" are allowed, up to 64 characters.
std::optional<std::uint64_t> validar_pedido_da_pronta(std::string_view id, const std::vector<ArquivoDaPronta>& arquivos) {
  if (id.empty() || id.size() > 64) return std::nullopt;
  for (char c : id)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return std::nullopt;
  if (arquivos.empty()) return std::nullopt;
  std::uint64_t total = 0;
  for (const auto& a : arquivos) {
    if (!nome_valido(a)) return std::nullopt;
    total += a.bytes;  // at most 32 MiB each: a sum past the limit is caught before it wraps
    if (total > MAXIMO_POR_PRONTA) return std::nullopt;
  }
  return total;
}

std::string base_dos_downloads_do_demo() {
  std::string servidor(rede::SERVIDOR_PADRAO);
  if (auto c = rede::montar_pedido_http()) servidor = (*c)->configuracao().servidor;
  else if (auto cfg = rede::configuracao_do_ambiente()) servidor = cfg->servidor;
  return "https://" + servidor + "/downloads/demo";
}

std::string endereco_do_arquivo(std::string_view base, std::string_view id, std::string_view nome) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/" + std::string(id) + "/" + codificar_por_cento(nome);
}

Resultado<Json> baixar_pronta(contrato::App app, std::string id, std::string, std::vector<ArquivoDaPronta> arquivos) {
  const auto total = validar_pedido_da_pronta(id, arquivos);
  if (!total) return falha(std::string(INVALIDA));
  QZ_TENTAR(auto prontas, pasta_das_prontas(app));
  Tarefa t{prontas / id, id, base_dos_downloads_do_demo(), std::move(arquivos), nullptr, 0};
  {
    auto g = registro().travar();
    if (!g) return falha("O Demo travou.");
    auto it = (*g)->find(id);
    // A download still running is left alone and the call succeeds. One cancelled but not yet
    // finished does not block a new start, which gets its own flag and number.
    if (it != (*g)->end() && !it->second.terminou && !it->second.cancelar->load()) return Json(nullptr);
    t.cancelar = std::make_shared<std::atomic<bool>>(false);
    t.numero = PROXIMO_NUMERO.fetch_add(1);
    (**g)[id] = Entrada{0, *total, false, std::nullopt, std::nullopt, t.cancelar, t.numero};
  }
  // The task waits on the network for minutes and writes files: it runs as a wait of the
  // runtime. Refused there, the download ends at once with that text.
  const std::string chave = t.id;
  // Copied, like the id above, before t is moved into the task, because the refusal path still
  // needs them.
  const auto numero = t.numero;
  if (!plataforma::espera([t = std::move(t)] { tarefa_de_download_da_pronta(t); })) {
    atualizar(chave, numero, [](Entrada& e) {
      e.terminou = true;
      e.erro = std::string(plataforma::TEXTO_ESPERAS_DEMAIS);
    });
    return falha(std::string(plataforma::TEXTO_ESPERAS_DEMAIS));
  }
  return Json(nullptr);
}

// An id with no entry, or a lock that cannot be taken, reads as finished with "sem-pedido", so a
// caller polling for the end does not wait forever.
Json progresso_da_pronta(std::string id) {
  if (auto g = registro().travar()) {
    if (auto it = (*g)->find(id); it != (*g)->end()) return em_json(id, it->second);
  }
  Entrada nenhuma;
  nenhuma.terminou = true;
  nenhuma.erro = "sem-pedido";
  return em_json(id, nenhuma);
}

// Only raises the flag; the entry turns finished when the task notices it. Files already completed
// stay on disk.
void cancelar_pronta(std::string id) {
  auto g = registro().travar();
  if (!g) return;
  if (auto it = (*g)->find(id); it != (*g)->end()) it->second.cancelar->store(true);
}

// Gives the song's folder only when every listed file has its exact size, and null as soon as one
// is missing or differs. Contents are not read.
Resultado<Json> pronta_no_aparelho(contrato::App app, std::string id, std::vector<ArquivoDaPronta> arquivos) {
  if (!validar_pedido_da_pronta(id, arquivos)) return falha(std::string(INVALIDA));
  QZ_TENTAR(auto prontas, pasta_das_prontas(app));
  const auto pasta = prontas / id;
  for (const auto& a : arquivos) {
    std::error_code ec;
    const auto tamanho = fs::file_size(pasta / a.nome, ec);
    if (ec || tamanho != a.bytes) return Json(nullptr);
  }
  return Json(utf8::decodificar_com_perdas(pasta.native()));
}

}  // namespace qz::studio
