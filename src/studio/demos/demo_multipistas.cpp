/*
 * Reads multitrack folders into records for the page and carries out the commands that import,
 * save, rename and delete them. A folder is described by its "multipista.json" when that parses,
 * else by the WAV files found in it. An import starts in a numbered folder under ".importando",
 * and saving moves it beside the user's other multitracks before its description is written.
 * Rename and delete first pass the page's path through resolver_multipista, which accepts only
 * direct children of the user's folder. Moves share one helper that avoids replacing an existing
 * destination, and the file system itself is the only state kept between calls.
 */
#include "studio/demos/demo_multipistas.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <system_error>

#include "plataforma/seletor_de_arquivos.hpp"
#include "plataforma/sistema.hpp"
#include "qz-comum/arquivos.hpp"
#include "qz-comum/erros.hpp"
#include "qz-comum/hex.hpp"
#include "qz-comum/utf8.hpp"
#include "qz-studio-motor/disco/leitor.hpp"
#include "studio/demos/demo_pastas.hpp"
#include "studio/demos/demo_prontas.hpp"

namespace qz::studio {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::string_view NAO_ACHEI = "Não achei essa multipista.";
constexpr std::string_view NAO_E_SUA = "Essa multipista não é sua.";
constexpr std::string_view IMPORTACAO_LIMPA = "A importação já foi limpa. Abra os arquivos de novo.";

// File names here are raw bytes that need not be UTF-8, while the page's JSON must be, hence the
// lossy decoding. The result is for display and may not lead back to the same file when bytes were
// replaced.
std::string texto(const fs::path& p) { return utf8::decodificar_com_perdas(p.native()); }

// ASCII letters only: 'A' (0x41) becomes 'a' (0x61). Bytes of multi-byte UTF-8 characters lie
// outside that range and pass unchanged.
std::string minusculas(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return r;
}

// Only the name is lowered, so `fim` must already be in lower case or it can never match.
bool termina_com(std::string_view nome, std::string_view fim) { return minusculas(nome).ends_with(fim); }

// The link itself is examined, not its target, so a dangling symbolic link still counts as a taken
// name. An entry whose status cannot be read is reported as absent.
bool existe(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The folder's sorted entries of one kind (links followed); unreadable entries are left out.
Resultado<std::vector<fs::path>> entradas(const fs::path& pasta, bool pastas) {
  std::error_code ec;
  fs::directory_iterator it(pasta, ec), fim;
  if (ec) return falha(texto_do_errno(ec));
  std::vector<fs::path> r;
  for (; it != fim; it.increment(ec)) {
    if (ec) break;
    // A separate error code keeps one unreadable entry from ending the loop, which watches `ec`.
    std::error_code e2;
    const auto st = fs::status(it->path(), e2);
    if (e2) continue;
    if (pastas ? fs::is_directory(st) : fs::is_regular_file(st)) r.push_back(it->path());
  }
  // Directory iteration has no defined order; sorting gives the tracks and multitracks a stable
  // one.
  std::sort(r.begin(), r.end());
  return r;
}

// Moves without ever replacing what is at the destination.
std::error_code mover_sem_substituir(const fs::path& de, const fs::path& para) {
  // The kernel checks and renames in one step, so no other writer can create the destination in
  // between.
  if (::renameat2(AT_FDCWD, de.c_str(), AT_FDCWD, para.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Saved at once, because the calls below may overwrite errno.
  const int e = errno;
  if (e != EINVAL && e != ENOSYS) return {e, std::generic_category()};
  // A file system without the no-replace flag: check, then move.
  if (existe(para)) return std::make_error_code(std::errc::file_exists);
  // A plain rename refuses a non-empty directory at the destination with its own error, which
  // mover_para_nome_livre also treats as a taken name.
  if (::rename(de.c_str(), para.c_str()) == 0) return {};
  return {errno, std::generic_category()};
}

// Moves `de` to the first free name for `nome` in `pai`, trying again when another writer
// takes the chosen name in between.
Resultado<fs::path> mover_para_nome_livre(const fs::path& de, const fs::path& pai, std::string_view nome) {
  std::error_code ec;
  for (int tentativa = 0; tentativa < 64; ++tentativa) {
    // The free name is looked up again on each turn, so a name taken since the last try is seen as
    // occupied and the next number is chosen.
    const auto destino = nome_de_pasta_livre(pai, nome);
    ec = mover_sem_substituir(de, destino);
    if (!ec) return destino;
    // Only a taken name is worth another try. Any other error, such as a denied permission, would
    // come back each time, so it ends the loop and is reported.
    if (ec != std::errc::file_exists && ec != std::errc::directory_not_empty) break;
  }
  return falha(texto_do_errno(ec));
}

// The optional keys are left out rather than written as null or empty: "arquivos" and "canal"
// appear for tracks that came from a description, not for those found by scanning a folder.
Json faixa_em_json(const FaixaDaMultipista& f) {
  Json j = Json::object();
  j["arquivo"] = f.arquivo;
  j["nome"] = f.nome;
  j["quadros"] = f.quadros;
  if (!f.arquivos.empty()) j["arquivos"] = f.arquivos;
  if (f.canal) j["canal"] = *f.canal;
  return j;
}

// ---- the trash ----

std::optional<fs::path> dados_do_usuario() {
  // A relative value is skipped, as the XDG rules ask, and the default under HOME is tried next.
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return fs::path(d);
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h) / ".local/share";
  return std::nullopt;
}

// Creates the folder if needed, then checks it with lstat, so a symbolic link in its place is
// refused, as is a folder owned by another user. An existing folder that passes is reused.
bool pasta_privada(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  struct stat st{};
  return !ec && ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

// The top of the file system that holds `p`.
fs::path topo_do_volume(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return {};
  fs::path atual = p;
  // Climbs while the parent is on the same device. With a disk mounted at /mnt/disco,
  // /mnt/disco/a/b climbs to /mnt/disco and stops, since /mnt has another device number. At "/"
  // the parent equals the path itself, which ends the loop.
  while (atual.has_parent_path() && atual.parent_path() != atual) {
    struct stat pai{};
    if (::stat(atual.parent_path().c_str(), &pai) != 0 || pai.st_dev != st.st_dev) break;
    atual = atual.parent_path();
  }
  return atual;
}

// The trash for a folder: the home trash when it is on the same file system, else
// $topdir/.Trash/$uid (a sticky, real folder) or $topdir/.Trash-$uid. Empty when none fits.
struct Lixeira {
  fs::path raiz;
  fs::path base_dos_caminhos;  // empty: absolute paths in the info files
};

std::optional<Lixeira> lixeira_para(const fs::path& pasta) {
  struct stat alvo{};
  if (::stat(pasta.c_str(), &alvo) != 0) return std::nullopt;
  if (auto dados = dados_do_usuario()) {
    const fs::path casa = *dados / "Trash";
    std::error_code ec;
    // Made before the stat below, which needs an existing folder to tell which device it is on.
    fs::create_directories(*dados, ec);
    struct stat st{};
    // A rename cannot cross file systems, so the home trash serves only folders on its own device.
    // The empty base makes the info file record an absolute path.
    if (!ec && ::stat(dados->c_str(), &st) == 0 && st.st_dev == alvo.st_dev) return Lixeira{casa, {}};
  }
  const fs::path topo = topo_do_volume(pasta);
  if (topo.empty()) return std::nullopt;
  const std::string uid = std::to_string(::getuid());
  struct stat t{};
  // lstat keeps a link named ".Trash" from being followed. The sticky bit matters in a shared
  // folder: it stops users from removing each other's entries.
  if (::lstat((topo / ".Trash").c_str(), &t) == 0 && S_ISDIR(t.st_mode) && (t.st_mode & S_ISVTX))
    return Lixeira{topo / ".Trash" / uid, topo};
  return Lixeira{topo / (".Trash-" + uid), topo};
}

std::string agora_local() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char b[32];
  // The format yields 19 characters for a four-digit year, well within the buffer, and carries no
  // time zone, as the trash layout expects local time.
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
  return b;
}

}  // namespace

// Writes the info file first and moves the folder second, so that a folder in "files" has its
// record of origin. A false answer covers having no usable trash as well as a failed write or
// move; the caller decides what comes next.
bool mandar_para_lixeira(const fs::path& pasta) {
  auto l = lixeira_para(pasta);
  if (!l || !pasta_privada(l->raiz / "files") || !pasta_privada(l->raiz / "info")) return false;
  std::string caminho = pasta.string();
  // With the volume top at /mnt/disco, /mnt/disco/demos/Rock is recorded as demos/Rock, which
  // stays right if the disk is mounted elsewhere later.
  if (!l->base_dos_caminhos.empty()) caminho = pasta.lexically_relative(l->base_dos_caminhos).string();
  const std::string base = pasta.filename().string();
  for (int n = 1; n < 1000; ++n) {
    // The first try keeps the folder's name; later ones add a number: "Rock", "Rock.2", "Rock.3",
    // up to "Rock.999".
    const std::string nome = n == 1 ? base : base + "." + std::to_string(n);
    const fs::path info = l->raiz / "info" / (nome + ".trashinfo");
    // The info file is made first and exclusively: it reserves the name.
    const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Something trashed earlier holds this name, so the next number is tried. Other failures to
      // create the file would not be cured by another name.
      if (errno == EEXIST) continue;
      return false;
    }
    // Percent-encoding keeps a line break or other special byte in the path from breaking this
    // line-based format.
    const std::string corpo = "[Trash Info]\nPath=" + codificar_por_cento(caminho, true) + "\nDeletionDate=" + agora_local() + "\n";
    // A short write counts as a failure, and the record must reach the disk before the folder is
    // moved.
    const bool escrito = ::write(fd, corpo.data(), corpo.size()) == static_cast<ssize_t>(corpo.size()) && ::fsync(fd) == 0;
    ::close(fd);
    std::error_code ec;
    if (escrito) ec = mover_sem_substituir(pasta, l->raiz / "files" / nome);
    if (escrito && !ec) return true;
    fs::remove(info, ec);
    if (escrito && (ec == std::errc::file_exists)) continue;
    return false;
  }
  return false;
}

Json em_json(const MultipistaDoDemo& m) {
  Json faixas = Json::array();
  for (const auto& f : m.faixas) faixas.push_back(faixa_em_json(f));
  Json j = Json::object();
  j["nome"] = m.nome;
  j["pasta"] = m.pasta;
  j["faixas"] = std::move(faixas);
  j["ignorados"] = m.ignorados;
  j["pronta"] = m.pronta;
  j["soFones"] = m.soFones;
  return j;
}

// Control characters are dropped and characters that some file systems forbid become '-'. Then the
// ends are trimmed: " ..a/b. " becomes " ..a-b. ", then "..a-b.", then "a-b". Since '/' is
// replaced and outer dots go, the result is one path component and never "." or "..".
std::string limpar_nome_da_multipista(std::string_view nome) {
  const std::string entrada = utf8::decodificar_com_perdas(nome);
  std::string r;
  std::size_t pos = 0;
  while (pos < entrada.size()) {
    const char32_t c = utf8::proximo(entrada, pos);
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) continue;
    if (std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) {
      r.push_back('-');
      continue;
    }
    utf8::acrescentar(r, c);
  }
  std::string_view v = utf8::aparar(r);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  // Removing the dots can expose new blanks at the ends, so it is trimmed again.
  v = utf8::aparar(v);
  // The limit counts characters rather than bytes, so an accented name is not cut inside a
  // character.
  std::string fim = utf8::primeiros_caracteres(v, 80);
  return fim.empty() ? "Multipista" : fim;
}

std::string nome_da_faixa_do_arquivo(std::string_view arquivo) {
  const auto ponto = arquivo.rfind('.');
  // A dot in first place does not start an extension, so ".wav" is kept whole.
  std::string_view tronco = (ponto == std::string_view::npos || ponto == 0) ? arquivo : arquivo.substr(0, ponto);
  if (!utf8::valido(tronco)) tronco = arquivo;
  std::size_t i = 0;
  while (i < tronco.size() && tronco[i] >= '0' && tronco[i] <= '9') ++i;
  while (i < tronco.size() && (tronco[i] == ' ' || tronco[i] == '-' || tronco[i] == '.' || tronco[i] == '_')) ++i;
  // When digits and separators make up the whole stem, it is kept: "01.wav" gives "01" instead of
  // an empty name. In "01 - Bass" the two loops skip 2 and then 3 characters, leaving "Bass".
  std::string r(i < tronco.size() ? tronco.substr(i) : tronco);
  std::replace(r.begin(), r.end(), '_', ' ');
  return std::string(utf8::aparar(utf8::decodificar_com_perdas(r)));
}

bool eh_nome_absoluto(std::string_view n) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (!n.empty() && n[0] == '/') return true;  // this system's root
  if (n.size() >= 2 && sep(n[0]) && sep(n[1])) return true;  // UNC, \\?\ and \\.\ prefixes
  // A drive needs all three characters: "C:\a" is absolute, while "C:a" is not.
  const bool letra = n.size() >= 3 && ((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= 'a' && n[0] <= 'z'));
  return letra && n[1] == ':' && sep(n[2]);
}

// Channels count from 1, and a track needs at least one file. The ".." test is on the text, not on
// path components, so a name such as "a..b.wav" is refused too.
bool faixa_valida(const FaixaSalva& f) {
  if (f.canal == 0 || f.arquivos.empty()) return false;
  return std::none_of(f.arquivos.begin(), f.arquivos.end(), [](const std::string& a) {
    return a.find("..") != std::string::npos || eh_nome_absoluto(a);
  });
}

Resultado<DescricaoDaSalva> ler_descricao_da_salva(std::string_view texto) {
  QZ_TENTAR(auto j, json::analisar(texto));
  return json::ler<DescricaoDaSalva>(j);
}

std::string escrever_descricao_da_salva(const DescricaoDaSalva& d) {
  Json faixas = Json::array();
  for (const auto& f : d.faixas) {
    Json j = Json::object();
    j["nome"] = f.nome;
    j["arquivos"] = f.arquivos;
    j["canal"] = f.canal;
    j["quadros"] = f.quadros;
    faixas.push_back(std::move(j));
  }
  Json j = Json::object();
  j["faixas"] = std::move(faixas);
  j["soFones"] = d.soFones;
  // Bytes that are not UTF-8 are written as the replacement character; the default handler would
  // throw instead.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

// A description that parses decides the result by itself, even if none of its tracks is valid; the
// folder is scanned only when it is missing or refused. In a scan, files that cannot be used go to
// `ignorados`, which multipista_pronta searches again for MP3s.
Resultado<MultipistaDoDemo> ler_multipista(const fs::path& pasta) {
  MultipistaDoDemo m;
  const std::string proprio = pasta.filename().string();
  // A path such as "/" has no file name, and a name that is not UTF-8 cannot be shown as it is;
  // both get the generic name.
  m.nome = !proprio.empty() && utf8::valido(proprio) ? proprio : "Multipista";
  m.pasta = texto(pasta);
  if (auto bruto = arquivos::ler_arquivo(pasta / "multipista.json")) {
    if (auto d = ler_descricao_da_salva(*bruto)) {
      for (auto& f : d->faixas) {
        if (!faixa_valida(f)) continue;
        // The first file stands for the track in `arquivo`, while the full list goes along.
        // faixa_valida has ensured that front() exists.
        m.faixas.push_back({f.arquivos.front(), f.nome, f.quadros, f.arquivos, f.canal});
      }
      m.soFones = std::move(d->soFones);
      return m;
    }
  }
  auto lista = entradas(pasta, false);
  if (!lista) return falha("Não deu para abrir a pasta: " + lista.error());
  for (const auto& arquivo : *lista) {
    const std::string nome = texto(arquivo.filename());
    if (nome.starts_with('.')) continue;
    if (termina_com(nome, ".wav")) {
      auto wav = motor::abrir_faixa_wav(arquivo);
      // Only 48 kHz files become tracks. A WAV at another rate, or one that does not open, falls
      // through to the ignored list.
      if (wav && wav->taxa() == 48000) {
        m.faixas.push_back({nome, nome_da_faixa_do_arquivo(nome), wav->quadros(), {}, std::nullopt});
        continue;
      }
    }
    m.ignorados.push_back(nome);
  }
  return m;
}

Resultado<std::vector<MultipistaDoDemo>> listar_multipistas(const fs::path& pasta) {
  QZ_TENTAR(auto subpastas, entradas(pasta, true));
  std::vector<MultipistaDoDemo> r;
  for (const auto& sub : subpastas) {
    // Hidden folders are skipped, which also keeps the pending imports in ".importando" out of the
    // list.
    if (sub.filename().string().starts_with('.')) continue;
    auto m = ler_multipista(sub);
    // One unreadable multitrack is left out instead of failing the whole listing.
    if (!m) continue;
    // With no track at the top, the "Audio/Importados" sub-folder is tried.
    if (m->faixas.empty()) {
      if (auto importados = ler_multipista(sub / "Audio" / "Importados")) {
        for (auto& f : importados->faixas) {
          // Names must be relative to the multitrack's own folder, because `pasta` still points
          // there: "Bass.wav" becomes "Audio/Importados/Bass.wav".
          f.arquivo = "Audio/Importados/" + f.arquivo;
          m->faixas.push_back(std::move(f));
        }
        m->soFones.clear();
      }
    }
    if (!m->faixas.empty()) r.push_back(std::move(*m));
  }
  return r;
}

std::optional<MultipistaDoDemo> multipista_pronta(const fs::path& base, const EntradaDaLista& e) {
  auto m = ler_multipista(base / e.pasta);
  if (!m) return std::nullopt;
  // MP3s were ignored by the scan, so their length comes from the list entry. They are used only
  // when no other track was found and that length is positive.
  if (m->faixas.empty() && e.segundos && *e.segundos > 0) {
    const double q = std::round(*e.segundos * 48000.0);
    // Seconds become frames at 48 kHz: 2.5 gives 120000. The bound is 2 to the power 64;
    // converting a double that large to a 64-bit integer is undefined, so it is clamped first.
    const std::uint64_t quadros = q >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                               : static_cast<std::uint64_t>(q);
    std::vector<std::string> resto;
    for (auto& nome : m->ignorados) {
      if (termina_com(nome, ".mp3")) m->faixas.push_back({nome, nome_da_faixa_do_arquivo(nome), quadros, {}, std::nullopt});
      else resto.push_back(std::move(nome));
    }
    m->ignorados = std::move(resto);
  }
  // The list entry has the last word: without the field, the value read from the folder is
  // cleared.
  m->soFones = e.soFones.value_or(std::vector<std::string>{});
  if (e.nome) {
    // A blank name in the list leaves the folder's name in place.
    if (auto n = utf8::aparar(*e.nome); !n.empty()) m->nome = std::string(n);
  }
  m->pronta = true;
  if (m->faixas.empty()) return std::nullopt;
  return std::move(*m);
}

std::vector<MultipistaDoDemo> ler_lista_das_prontas(const fs::path& base) {
  auto bruto = arquivos::ler_arquivo(base / "lista.json");
  if (!bruto) return {};
  auto j = json::analisar(*bruto);
  if (!j) return {};
  auto lista = json::ler<ListaDasProntas>(*j);
  if (!lista) return {};
  std::vector<MultipistaDoDemo> r;
  for (const auto& e : lista->multipistas) {
    // Joining an absolute path to `base` would discard `base`, and ".." could climb out of it, so
    // such entries are skipped and the rest of the list still loads.
    if (e.pasta.empty() || e.pasta.find("..") != std::string::npos || eh_nome_absoluto(e.pasta)) continue;
    if (auto m = multipista_pronta(base, e)) r.push_back(std::move(*m));
  }
  return r;
}

// The answer reserves nothing: another writer may take the name before it is used, so callers must
// move without replacing and be ready to try again, as mover_para_nome_livre does.
fs::path nome_de_pasta_livre(const fs::path& pai, std::string_view nome) {
  const std::string limpo = limpar_nome_da_multipista(nome);
  fs::path candidato = pai / limpo;
  for (std::uint64_t n = 2; existe(candidato); ++n) candidato = pai / (limpo + " " + std::to_string(n));
  return candidato;
}

// Both sides are made canonical before comparing, so links and ".." are resolved first. A link
// inside the user's folder that points elsewhere is therefore judged by its target.
Resultado<fs::path> resolver_multipista(contrato::App app, std::string_view pasta) {
  QZ_TENTAR(auto raiz, pasta_das_multipistas(app));
  std::error_code ec;
  const auto raiz_canonica = fs::canonical(raiz, ec);
  if (ec) return falha(texto_do_errno(ec));
  const auto alvo = fs::canonical(fs::path(pasta), ec);
  if (ec || pasta.empty()) return falha(std::string(NAO_ACHEI));
  // Requiring the exact parent rules out the root itself and anything deeper; the hidden-name test
  // rules out ".importando".
  if (!alvo.has_parent_path() || alvo.parent_path() != raiz_canonica || alvo.filename().string().starts_with('.'))
    return falha(std::string(NAO_E_SUA));
  return alvo;
}

Resultado<Json> demo_multipistas(contrato::App app) {
  std::vector<MultipistaDoDemo> todas;
  // Ready-made multitracks are optional, so a missing base only leaves them out, while a failure
  // to read the user's folder fails the command. They come first in the answer.
  if (auto base = base_das_prontas()) todas = ler_lista_das_prontas(*base);
  QZ_TENTAR(auto pasta, pasta_das_multipistas(app));
  QZ_TENTAR(auto minhas, listar_multipistas(pasta));
  Json r = Json::array();
  for (const auto& m : todas) r.push_back(em_json(m));
  for (const auto& m : minhas) r.push_back(em_json(m));
  return r;
}

Resultado<Json> demo_renomear(contrato::App app, std::string pasta, std::string nome) {
  QZ_TENTAR(auto atual, resolver_multipista(app, pasta));
  if (!atual.has_parent_path()) return falha(std::string(NAO_ACHEI));
  // An unchanged name must stop here: the folder would find its own name taken and become "Rock
  // 2".
  if (limpar_nome_da_multipista(nome) == atual.filename().string()) return Json(texto(atual));
  auto destino = mover_para_nome_livre(atual, atual.parent_path(), nome);
  if (!destino) return falha("Não deu para renomear: " + destino.error());
  return Json(texto(*destino));
}

Resultado<Json> demo_apagar(contrato::App app, std::string pasta, std::optional<bool> definitivo) {
  QZ_TENTAR(auto alvo, resolver_multipista(app, pasta));
  // Success is reported only once the folder is really gone from its old place.
  if (mandar_para_lixeira(alvo) && !existe(alvo)) return Json("lixeira");
  // Nothing is deleted for good unless the page asked for it.
  if (!definitivo.value_or(false)) return falha("Não deu para mandar para a lixeira; nada foi apagado.");
  std::error_code ec;
  fs::remove_all(alvo, ec);
  if (ec) return falha("Não deu para apagar: " + texto_do_errno(ec));
  return Json("apagada");
}

Resultado<Json> demo_mostrar_pasta(contrato::App app) {
  QZ_TENTAR(auto pasta, pasta_das_multipistas(app));
  if (!plataforma::sistema_atual().abrir_no_desktop(pasta.string())) return falha("Não deu para abrir o gerenciador de arquivos.");
  return Json(nullptr);
}

Resultado<Json> demo_escolher_arquivos() {
  plataforma::PedidoDeArquivos p;
  p.titulo = "Escolha os arquivos da sua multipista (um por canal)";
  p.nome_do_filtro = "Áudio";
  p.extensoes = {"wav", "wave", "bwf", "aif", "aiff", "aifc", "mp3", "m4a", "mp4", "aac", "flac", "ogg", "oga", "caf"};
  auto r = plataforma::escolher_arquivos(p);
  if (!r) return falha("Não deu para abrir a janela de arquivos: " + r.error());
  Json lista = Json::array();
  // Only absolute paths are passed on; anything else the dialog returns is dropped.
  for (const auto& a : *r)
    if (a.starts_with('/')) lista.push_back(a);
  return lista;
}

Resultado<Json> demo_nova_importacao(contrato::App app) {
  const auto agora = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which would wrap to a huge unsigned
  // number; it is clamped to 0.
  auto ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(agora).count()));
  QZ_TENTAR(auto pasta, pasta_das_multipistas(app));
  const auto area = pasta / ".importando";
  std::error_code ec;
  fs::create_directories(area, ec);
  // Each import gets a folder of its own: two in the same millisecond take the next number.
  for (int tentativa = 0; !ec && tentativa < 1000; ++tentativa, ++ms) {
    const auto nova = area / std::to_string(ms);
    // For a folder that already exists, create_directory answers false without an error, so the
    // loop goes on with the next number. A real error sets `ec` and ends it.
    if (fs::create_directory(nova, ec)) return Json(texto(nova));
  }
  // All the numbers tried were taken and no call failed, so an error is supplied for the message.
  if (!ec) ec = std::make_error_code(std::errc::file_exists);
  return falha("Não deu para preparar a importação: " + texto_do_errno(ec));
}

// Removes the whole import area, so every import not yet saved goes with it. An area that does not
// exist counts as success.
Resultado<Json> demo_limpar_importacoes(contrato::App app) {
  QZ_TENTAR(auto pasta, pasta_das_multipistas(app));
  const auto area = pasta / ".importando";
  if (!existe(area)) return Json(nullptr);
  std::error_code ec;
  fs::remove_all(area, ec);
  if (ec) return falha("Não deu para limpar as importadas: " + texto_do_errno(ec));
  return Json(nullptr);
}

Resultado<Json> demo_salvar(contrato::App app, std::string pasta, std::string nome, std::vector<FaixaSalva> faixas,
                            std::optional<std::vector<std::string>> soFones) {
  QZ_TENTAR(auto raiz, pasta_das_multipistas(app));
  std::error_code ec;
  // canonical fails on a missing path, so a cleaned import area is noticed here and the user is
  // asked to open the files again.
  const auto area = fs::canonical(raiz / ".importando", ec);
  if (ec) return falha(std::string(IMPORTACAO_LIMPA));
  const auto origem = fs::canonical(fs::path(pasta), ec);
  if (ec || pasta.empty()) return falha(std::string(IMPORTACAO_LIMPA));
  // Only a direct child of the import area may be saved, so this command cannot move some other
  // folder of the user's.
  if (!origem.has_parent_path() || origem.parent_path() != area)
    return falha("Só dá para salvar uma multipista importada agora.");
  // Checked before the move, so a bad track list leaves the import where it was.
  if (!std::all_of(faixas.begin(), faixas.end(), faixa_valida)) return falha("As faixas chegaram erradas.");
  auto destino = mover_para_nome_livre(origem, raiz, nome);
  if (!destino) return falha("Não deu para salvar: " + destino.error());
  DescricaoDaSalva d{std::move(faixas), soFones.value_or(std::vector<std::string>{})};
  // Through a temporary file: a crash mid-write leaves no half description behind.
  if (auto g = arquivos::gravar_arquivo(*destino / "multipista.json", escrever_descricao_da_salva(d)); !g) {
    auto t = g.error();
    // Drops the error's own lead-in up to the first ": ", since the message below brings its own:
    // "x: y" leaves "y".
    if (auto dois = t.find(": "); dois != std::string::npos) t.erase(0, dois + 2);
    return falha("Não deu para salvar: " + t);
  }
  // Read back from disk, so the page gets the record that ler_multipista builds from the saved
  // description.
  QZ_TENTAR(auto m, ler_multipista(*destino));
  return em_json(m);
}

}  // namespace qz::studio
