/*
 * Keeps studio projects on disk: a folder per project, holding one JSON document next to its
 * audio, peak and backup folders. Reading starts with a shared step that limits the size, checks
 * the text, parses it and checks the header; opening, summaries and rewrites build on it. Saving a
 * session and appending a take hold the document's lock from the read to the write, so neither
 * works on stale content. Listing turns project folders into summaries, whose length and thumbnail
 * come from the session's regions or, failing that, from the longest take.
 */
#include "qz-studio-projeto/biblioteca.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

#include "qz-comum/arquivos.hpp"
#include "qz-comum/pastas.hpp"
#include "qz-comum/utf8.hpp"
#include "qz-studio-projeto/picos.hpp"

namespace qz::projeto {

namespace {

constexpr const char* NAO_SALVOU = "Não deu para salvar o projeto.";
constexpr const char* NAO_ABRIU = "Não deu para abrir o projeto.";
constexpr const char* NAO_E_PROJETO = "Este arquivo não é um projeto do DO Revera.";
// Added by nome_seguro to a reserved name and recognised there again, so changing this text also
// changes which names count as already cleaned.
constexpr std::string_view SUFIXO_DE_NOME_RESERVADO = " (canal)";
constexpr const char* GRANDE_DEMAIS = "Este projeto passa de 16 MB, o maior tamanho que esta versão abre.";
constexpr const char* FICARIA_GRANDE_DEMAIS =
    "O projeto passaria de 16 MB, o maior tamanho que esta versão abre; nada foi salvo.";
constexpr const char* SEM_NUMERO_DE_TOMADA = "Não há mais números de tomada livres neste projeto.";

// Rewrites of one document are read-modify-write: one lock per document (a stripe of locks
// keyed by the resolved path) keeps a save and an appended take from losing each other.
std::array<std::mutex, 64> travas_dos_documentos;

// Resolving links first gives two spellings of one path the same lock. Two different documents may
// also hash to the same mutex, which merely makes one wait; but the mutex is not recursive, so a
// thread must not ask for a second document's lock while holding one. The locks work within this
// process alone.
std::mutex& trava_do_documento(const fs::path& documento) {
  std::error_code ec;
  fs::path resolvido = fs::weakly_canonical(documento, ec);
  if (ec) resolvido = fs::absolute(documento, ec).lexically_normal();
  return travas_dos_documentos[std::hash<std::string>{}(resolvido.string()) % travas_dos_documentos.size()];
}

std::string texto_do_caminho(const fs::path& p) { return qz::utf8::decodificar_com_perdas(p.string()); }

// The folder that holds a path; none for an empty path or a bare root.
std::optional<fs::path> pasta_que_contem(const fs::path& p) {
  // A bare file name passes and yields an empty folder path, which then stands for the current
  // directory.
  if (p.empty() || !p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

// The limit itself is still accepted; one byte more is not.
bool grande_demais(std::size_t bytes) { return bytes > TAMANHO_MAXIMO_DO_DOCUMENTO; }

// A document that states a size past the limit is refused before its bytes are read.
bool arquivo_grande_demais(const fs::path& p) {
  std::error_code ec;
  const auto tamanho = fs::file_size(p, ec);
  // When the size cannot be had the answer is false, and the read that follows decides what to
  // report.
  return !ec && tamanho > TAMANHO_MAXIMO_DO_DOCUMENTO;
}

// A stored document read for a rewrite or for opening: its text, and its value parsed once
// with the header checked on it. `nao_leu` answers a document that cannot be read.
struct DocumentoConferido {
  std::string texto;
  Json valor;
};

// The order picks the message: size first, then unreadable or badly encoded text with the caller's
// own message, then bad JSON or a wrong header as not being a project. The parsed value may still
// hold repeated keys; callers that rewrite it normalise it first.
Resultado<DocumentoConferido> ler_documento_conferido(const fs::path& arquivo, const char* nao_leu) {
  if (arquivo_grande_demais(arquivo)) return falha(GRANDE_DEMAIS);
  // One byte past the limit, so that a file that grows or lies about its size still reads as too
  // large rather than as whatever it streams; a FIFO or a device is refused unread.
  auto texto = qz::arquivos::ler_inicio(arquivo, TAMANHO_MAXIMO_DO_DOCUMENTO + 1);
  if (!texto) return falha(nao_leu);
  if (grande_demais(texto->size())) return falha(GRANDE_DEMAIS);
  if (!qz::utf8::valido(*texto)) return falha(nao_leu);
  auto valor = analisar_texto_do_documento(*texto);
  if (!valor || !conferir_cabecalho_do_valor(*valor)) return falha(NAO_E_PROJETO);
  return DocumentoConferido{std::move(*texto), std::move(*valor)};
}

// lstat looks at the entry itself and does not follow a link. Any failure reads as absent, so a
// later mkdir still has the last word.
bool existe(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Unlike create_directories, mkdir fails when the name is already there, so a new project cannot
// take over a folder that appeared after the free name was chosen.
bool criar_uma_pasta(const fs::path& p) { return ::mkdir(p.c_str(), 0755) == 0; }

// Compared as text (an extension is one component): GCC 12 at -O3 warns of an overlong copy
// inside `"." + std::string(...)`, which there is not (-Wstringop-overflow).
bool tem_extensao_do_documento(const fs::path& p) {
  // A file whose whole name is a dot and the extension has no extension for the library and does
  // not match. Letter case counts.
  const fs::path e = p.extension();
  const std::string_view t = e.native();
  return t.size() == EXTENSAO_DO_DOCUMENTO.size() + 1 && t.front() == '.' && t.substr(1) == EXTENSAO_DO_DOCUMENTO;
}

// Compares before adding so the sum cannot wrap: with b = 5 and a one below the maximum, a exceeds
// the maximum minus 5 and the maximum is returned.
std::uint64_t somar_saturando(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A time that cannot be had becomes 0, which sorts the project after those with a known time.
std::uint64_t hora_de_escrita_ms(const fs::path& p) {
  auto t = tamanho_e_hora_do_audio(p);
  return t ? t->hora_ms : 0;
}

// The end is trimmed in both modes; the start only on request, since a name cut to length has had
// its start trimmed already.
void aparar_pontos_e_espacos(std::string& s, bool inicio) {
  auto eh = [](char c) { return c == '.' || c == ' '; };
  while (!s.empty() && eh(s.back())) s.pop_back();
  if (inicio) {
    std::size_t i = 0;
    while (i < s.size() && eh(s[i])) ++i;
    s.erase(0, i);
  }
}

// Matches the device names that Windows reserves, in either letter case: "com1" matches, "com0"
// and "com10" do not. The caller passes the part before the first dot, because a reserved name
// stays reserved with an extension.
bool nome_reservado(std::string_view parte) {
  std::string m(parte);
  for (char& c : m)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (m == "CON" || m == "PRN" || m == "AUX" || m == "NUL") return true;
  return m.size() == 4 && (m.starts_with("COM") || m.starts_with("LPT")) && m[3] >= '1' && m[3] <= '9';
}

// Checks the shape, four digits, two and two with dashes between, and not the calendar. The text
// becomes part of a folder name, so this also keeps path separators out of it.
bool data_valida(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i = 0; i < d.size(); ++i)
    if (i != 4 && i != 7 && (d[i] < '0' || d[i] > '9')) return false;
  return true;
}

// The document's text checked and parsed as a free value (last of repeated keys kept).
Resultado<Json> valor_do_documento(const fs::path& arquivo) {
  QZ_TENTAR(DocumentoConferido lido, ler_documento_conferido(arquivo, NAO_SALVOU));
  return qz::json::normalizar(lido.valor);
}

// A rewritten document must stay openable.
Resultado<void> gravar_documento_que_abre(const fs::path& arquivo, std::string_view bytes) {
  // Refused before anything is written, so the stored document stays as it was.
  if (grande_demais(bytes.size())) return falha(FICARIA_GRANDE_DEMAIS);
  return gravar_documento(arquivo, bytes);
}

struct DocumentoLido {
  Documento documento;
  fs::path pasta;
};

Resultado<DocumentoLido> abrir_documento(const fs::path& arquivo) {
  QZ_TENTAR(DocumentoConferido lido, ler_documento_conferido(arquivo, NAO_ABRIU));
  auto documento = ler_documento_do_valor(std::move(lido.valor));
  // A good header does not promise a good record: another field may still be missing or of the
  // wrong type.
  if (!documento) return falha(NAO_E_PROJETO);
  auto pasta = pasta_que_contem(arquivo);
  if (!pasta) return falha(NAO_ABRIU);
  return DocumentoLido{std::move(*documento), std::move(*pasta)};
}

// The project's Backups folder with its links resolved, when it lies below the project folder
// itself; none when a link in its place leads out of the project.
std::optional<fs::path> backups_do_projeto(const fs::path& pasta) {
  std::error_code ec;
  const fs::path projeto = fs::weakly_canonical(fs::absolute(pasta, ec), ec);
  if (ec) return std::nullopt;
  const fs::path backups = fs::weakly_canonical(projeto / "Backups", ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not characters, so /m/Show is not taken for a parent of
  // /m/Show2. For the project /m/P, /m/P/Backups uses up the project's components and passes,
  // while a link to /m/Outro differs at the last one and is refused.
  const bool abaixo = std::mismatch(projeto.begin(), projeto.end(), backups.begin(), backups.end()).first == projeto.end();
  // A link back to the project folder itself would also pass the test above, and pruning there
  // could delete the live document.
  if (!abaixo || backups == projeto) return std::nullopt;
  return backups;
}

// Best effort: each failure ends the backup quietly and the save goes on. The file is named after
// the stamp, so a second save with the same stamp replaces the first one's backup.
void guardar_backup(const fs::path& arquivo, std::string_view anterior, std::string_view carimbo) {
  auto pasta = pasta_que_contem(arquivo);
  if (!pasta) return;
  // Written and pruned only inside the project: never in a folder of the user's own.
  const auto backups_resolvido = backups_do_projeto(*pasta);
  if (!backups_resolvido) return;
  const fs::path& backups = *backups_resolvido;
  std::error_code ec;
  fs::create_directories(backups, ec);
  if (ec) return;
  (void)qz::arquivos::gravar_arquivo(
      backups / (digitos_do_carimbo(carimbo) + "." + std::string(EXTENSAO_DO_DOCUMENTO)), anterior);

  std::vector<fs::path> guardados;
  for (fs::directory_iterator it(backups, ec), fim; !ec && it != fim; it.increment(ec))
    if (tem_extensao_do_documento(it->path())) guardados.push_back(it->path());
  // After a listing error the list may be partial, so nothing is pruned.
  if (ec) return;
  // The names come from the stamps, so oldest first holds as long as the stamps sort by time as
  // text.
  std::sort(guardados.begin(), guardados.end());
  if (guardados.size() <= BACKUPS_MANTIDOS) return;
  // Removes from the front until the limit is left: with a limit of 3 and 5 files, indexes 0 and 1
  // go. Adding on the left avoids an unsigned subtraction that could wrap.
  for (std::size_t i = 0; i + BACKUPS_MANTIDOS < guardados.size(); ++i) ::unlink(guardados[i].c_str());
}

// Regions and rate of a project: the stored session's, else the longest take's.
void regioes_e_taxa(const Documento& d, std::vector<RegiaoDaSessao>& regioes, std::uint32_t& taxa) {
  regioes.clear();
  taxa = 0;
  if (d.sessao && d.sessao->is_object()) {
    auto faixas = d.sessao->find("faixas");
    if (faixas != d.sessao->end() && faixas->is_array()) {
      regioes = regioes_da_sessao(*faixas);
      auto t = d.sessao->find("taxa");
      if (t != d.sessao->end()) {
        // Keeps the low 32 bits, so 4294967297 gives 1. A missing, negative or fractional rate
        // leaves 0, which the summary turns into a duration of 0.
        if (t->is_number_unsigned())
          taxa = static_cast<std::uint32_t>(t->get<std::uint64_t>() & 0xFFFFFFFFu);
        else if (t->is_number_integer() && t->get<std::int64_t>() >= 0)
          taxa = static_cast<std::uint32_t>(static_cast<std::uint64_t>(t->get<std::int64_t>()) & 0xFFFFFFFFu);
      }
      return;
    }
  }
  const Tomada* maior = nullptr;
  // With >=, the later of two equally long takes wins.
  for (const auto& t : d.tomadas)
    if (!maior || t.quadros >= maior->quadros) maior = &t;
  if (!maior) return;
  // Each track of the take becomes one region that starts at zero and runs for the whole take.
  for (const auto& f : maior->faixas) regioes.push_back(RegiaoDaSessao{f.arquivo, 0, 0, maior->quadros});
  taxa = maior->taxa;
}

std::uint64_t fim_das_regioes(const std::vector<RegiaoDaSessao>& regioes) {
  std::uint64_t fim = 0;
  for (const auto& r : regioes) fim = std::max(fim, somar_saturando(r.inicio, r.duracao));
  return fim;
}

// Takes the larger of two counts, not their sum: 3 session tracks with regions and takes of 2 and
// 8 tracks give 8. Tracks marked "fone" count here, although regioes_da_sessao leaves them out.
std::uint64_t contar_faixas(const Documento& d) {
  std::uint64_t da_sessao = 0;
  if (d.sessao && d.sessao->is_object()) {
    auto faixas = d.sessao->find("faixas");
    if (faixas != d.sessao->end() && faixas->is_array()) {
      for (const auto& f : *faixas) {
        if (!f.is_object()) continue;
        auto r = f.find("regioes");
        if (r != f.end() && r->is_array() && !r->empty()) ++da_sessao;
      }
    }
  }
  std::uint64_t das_tomadas = 0;
  for (const auto& t : d.tomadas) das_tomadas = std::max<std::uint64_t>(das_tomadas, t.faixas.size());
  return std::max(da_sessao, das_tomadas);
}

// Adds one region's column values to the accumulators.
void somar_regiao(const fs::path& pasta, const RegiaoDaSessao& r, std::uint64_t fim, std::size_t colunas,
                  std::vector<float>& acumulados) {
  // A region whose peaks cannot be opened adds nothing, and the others still draw.
  auto picos = LeitorDePicos::abrir(pasta, r.arquivo);
  if (!picos) return;
  const std::uint64_t baldes = picos->baldes();

  const std::uint64_t fim_da_regiao = somar_saturando(r.inicio, r.duracao);
  // The end of one column and the start of the next use the same formula, so the columns cover the
  // timeline without gaps or overlap. An end of 1000 in 3 columns gives 0 to 333, 333 to 666 and
  // 666 to 1000.
  for (std::size_t i = 0; i < colunas; ++i) {
    // 128-bit products: a timeline end near the u64 limit must not wrap.
    const auto inicio_col = static_cast<std::uint64_t>(static_cast<unsigned __int128>(fim) * i / colunas);
    const auto fim_col = static_cast<std::uint64_t>(static_cast<unsigned __int128>(fim) * (i + 1) / colunas);
    const std::uint64_t de = std::max(inicio_col, r.inicio);
    const std::uint64_t ate = std::min(fim_col, fim_da_regiao);
    if (de >= ate) continue;
    // Moves from timeline to file positions: a region starting at 1000 with offset 200 has
    // timeline frame 1500 at file frame 700.
    const std::uint64_t a = somar_saturando(de - r.inicio, r.offset);
    const std::uint64_t b = somar_saturando(ate - r.inicio, r.offset);
    const std::uint64_t primeiro = a / QUADROS_POR_BALDE;
    // Rounds up so that a partly covered bucket counts, then stops at the buckets the file has.
    // With 100 frames per bucket, b = 250 would give 3.
    const std::uint64_t ultimo = std::min(b / QUADROS_POR_BALDE + (b % QUADROS_POR_BALDE != 0), baldes);
    if (ultimo <= primeiro) continue;
    const std::uint64_t c = std::min<std::uint64_t>(ultimo - primeiro, 32);
    // Reads at most 32 buckets from the middle of the column's span, which bounds the work for
    // long projects. For buckets 100 to 200, c is 32 and the start is (100 + 168) / 2 = 134,
    // leaving 34 unread on each side.
    const std::uint64_t desde = (primeiro + (ultimo - c)) / 2;
    // Two signed bytes per bucket, so the 64 here is tied to the cap of 32 above; raise them
    // together.
    std::array<std::int8_t, 64> bytes;
    if (!picos->ler_baldes(desde, static_cast<std::size_t>(c), bytes.data())) continue;
    int maior = 0;
    for (std::size_t k = 0; k < 2 * c; ++k) maior = std::max(maior, std::abs(static_cast<int>(bytes[k])));
    // Widened to int, -128 has the absolute value 128; the cap at 127 keeps one region's share of
    // a column within 1.0. Regions that overlap add up.
    acumulados[i] += static_cast<float>(std::min(maior, 127)) / 127.0f;
  }
}

}  // namespace

// Builds the path without creating it; criar_projeto makes the folder when it is first needed.
Resultado<fs::path> pasta_dos_projetos() {
  auto musica = qz::pastas::pasta_de_musica();
  if (!musica) return falha("Não achei a pasta Música deste computador.");
  return *musica / "QZ Control" / "Projetos";
}

// Cuts the text into pieces at forbidden characters and white space, joins them with single
// spaces, then trims. "Show: ao/vivo ." becomes "Show ao vivo ." and then "Show ao vivo".
std::string nome_seguro(std::string_view nome, std::string_view padrao) {
  const std::string valido = qz::utf8::decodificar_com_perdas(nome);
  // Characters that no folder name may hold become spaces, then runs of white space become one.
  std::string limpo;
  std::string pedaco;
  auto fechar_pedaco = [&] {
    if (pedaco.empty()) return;
    if (!limpo.empty()) limpo += ' ';
    limpo += pedaco;
    pedaco.clear();
  };
  for (std::size_t pos = 0; pos < valido.size();) {
    char32_t c = qz::utf8::proximo(valido, pos);
    const bool proibido = c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' ||
                          c == U'?' || c == U'\\' || c == U'|' || c < 0x20 || (c >= 0x7F && c <= 0x9F);
    if (proibido || qz::utf8::eh_espaco_unicode(c)) fechar_pedaco();
    else qz::utf8::acrescentar(pedaco, c);
  }
  fechar_pedaco();
  aparar_pontos_e_espacos(limpo, true);
  // A name this cleaning already marked (a reserved cleaned name and the suffix) stays as it
  // is, so that cleaning a cleaned name again changes nothing, also past the length limit.
  if (limpo.ends_with(SUFIXO_DE_NOME_RESERVADO)) {
    const std::string_view antes =
        std::string_view(limpo).substr(0, limpo.size() - SUFIXO_DE_NOME_RESERVADO.size());
    // Accepts just what this function could have marked itself. Without it "CON.x (canal)" would
    // still look reserved before its dot and gain a second suffix on the next cleaning.
    if (!antes.empty() && antes.back() != '.' && antes.back() != ' ' &&
        qz::utf8::contar_caracteres(antes) <= LIMITE_DO_NOME && nome_reservado(antes.substr(0, antes.find('.'))))
      return limpo;
  }
  if (qz::utf8::contar_caracteres(limpo) > LIMITE_DO_NOME) {
    limpo = qz::utf8::primeiros_caracteres(limpo, LIMITE_DO_NOME);
    // The cut may fall right after a space or a dot, so the end is trimmed again.
    aparar_pontos_e_espacos(limpo, false);
  }
  // Reached when nothing usable was left; the default is returned without being cleaned.
  if (limpo.empty()) return std::string(padrao);
  // The suffix comes after the length cut, so a marked name may be longer than the limit.
  // "con.mix" becomes "con.mix (canal)".
  if (nome_reservado(std::string_view(limpo).substr(0, limpo.find('.')))) return limpo + std::string(SUFIXO_DE_NOME_RESERVADO);
  return limpo;
}

fs::path pasta_livre_do_projeto(const fs::path& pasta_dos_projetos, std::string_view nome, std::string_view data) {
  const std::string base = nome_seguro(nome, NOME_PADRAO_DO_PROJETO) + " " + std::string(data);
  // A dangling link counts as taken: a folder could not be made under its name.
  if (!existe(pasta_dos_projetos / base)) return pasta_dos_projetos / base;
  // Numbering starts at 2, the unnumbered folder being the first: "Ensaio 2024-05-01", then
  // "Ensaio 2024-05-01 (2)". The name is free at the moment of the check and is not reserved.
  for (std::uint64_t n = 2;; ++n) {
    fs::path candidato = pasta_dos_projetos / (base + " (" + std::to_string(n) + ")");
    if (!existe(candidato)) return candidato;
  }
}

// Dropping the rest keeps separators and dots out of the backup's file name: "2024-05-01T10:20:30"
// becomes "2024-05-01102030".
std::string digitos_do_carimbo(std::string_view carimbo) {
  std::string r;
  for (char c : carimbo)
    if ((c >= '0' && c <= '9') || c == '-') r += c;
  return r;
}

// Takes no lock and checks no size; callers that rewrite a document do both before coming here.
Resultado<void> gravar_documento(const fs::path& caminho, std::string_view bytes) {
  if (!qz::arquivos::gravar_arquivo(caminho, bytes)) return falha(NAO_SALVOU);
  return {};
}

Resultado<ResumoDoProjeto> criar_projeto(const fs::path& pasta_dos_projetos, std::string_view nome,
                                         TipoDoProjeto tipo, std::string_view data, std::string_view id) {
  // Checked before anything is created, because the date goes into the folder name.
  if (!data_valida(data)) return falha("Data do projeto inválida.");
  std::error_code ec;
  fs::create_directories(pasta_dos_projetos, ec);
  if (ec) return falha("Não deu para criar a pasta dos projetos.");
  const std::string limpo = nome_seguro(nome, NOME_PADRAO_DO_PROJETO);
  // The name is cleaned again inside, which changes nothing because nome_seguro leaves its own
  // results alone. The folder and the document therefore share the same cleaned name.
  const fs::path pasta = pasta_livre_do_projeto(pasta_dos_projetos, limpo, data);
  if (!criar_uma_pasta(pasta)) return falha("Não deu para criar a pasta do projeto.");
  for (const char* sub : {"Audio", "Picos", "Backups"})
    if (!criar_uma_pasta(pasta / sub)) return falha("Não deu para criar a pasta do projeto.");

  Documento d;
  d.formato = std::string(FORMATO_DO_DOCUMENTO);
  d.versao = VERSAO_DO_DOCUMENTO;
  d.id = std::string(id);
  d.nome = limpo;
  d.tipo = tipo;
  d.criado_em = std::string(data);
  const fs::path arquivo = pasta / (limpo + "." + std::string(EXTENSAO_DO_DOCUMENTO));
  QZ_VERIFICAR(gravar_documento(arquivo, documento_em_json(d)));
  // Reading the new file back proves that it opens and returns the same kind of summary as the
  // list.
  auto resumo = resumo_do_projeto(arquivo);
  if (!resumo) return falha("O projeto foi criado, mas não deu para lê-lo.");
  return std::move(*resumo);
}

Resultado<ProjetoAberto> abrir_projeto(const fs::path& arquivo) {
  QZ_TENTAR(DocumentoLido lido, abrir_documento(arquivo));
  ProjetoAberto p;
  p.id = std::move(lido.documento.id);
  p.nome = std::move(lido.documento.nome);
  p.tipo = lido.documento.tipo;
  p.criado_em = std::move(lido.documento.criado_em);
  p.arquivo = texto_do_caminho(arquivo);
  p.pasta = texto_do_caminho(lido.pasta);
  p.tomadas = std::move(lido.documento.tomadas);
  // A project without a session carries JSON null here.
  p.sessao = lido.documento.sessao ? std::move(*lido.documento.sessao) : Json(nullptr);
  return p;
}

Resultado<void> salvar_projeto(const fs::path& arquivo, const Json& sessao, std::string_view carimbo) {
  if (!sessao.is_object()) return falha(NAO_SALVOU);
  // The document must stay readable: the session sits one level below the root.
  if (profundidade(sessao) + 1 > PROFUNDIDADE_MAXIMA) return falha(NAO_SALVOU);
  // Done before the lock is taken, so that a large session does not hold up other writers.
  const Json nova = qz::json::normalizar(sessao);

  std::lock_guard serie(trava_do_documento(arquivo));
  QZ_TENTAR(DocumentoConferido lido, ler_documento_conferido(arquivo, NAO_SALVOU));
  Json valor = qz::json::normalizar(lido.valor);

  if (valor.is_object()) {
    auto guardada = valor.find("sessao");
    // An unchanged session succeeds without a write or a backup, so the file keeps its time and
    // the project its place in the list.
    if (guardada != valor.end() && guardada->is_object() && valores_iguais(*guardada, nova)) return {};
  }
  if (!valor.is_object()) {
    guardar_backup(arquivo, lido.texto, carimbo);
    return falha(NAO_SALVOU);
  }
  // Replaces this one member; the takes and keys this code does not know stay in the document.
  valor["sessao"] = nova;
  const std::string novo = valor_em_json(valor);
  // A document that could not be opened again is not written, and needs no backup.
  if (grande_demais(novo.size())) return falha(FICARIA_GRANDE_DEMAIS);
  // Stores the text exactly as it was read, and before the overwrite; the save does not depend on
  // its success.
  guardar_backup(arquivo, lido.texto, carimbo);
  return gravar_documento(arquivo, novo);
}

// Starts after the highest number in the document, then skips folders already on disk: takes 1, 2
// and 5 give 6, or 7 when "Take 6" exists. It takes no lock and creates no folder, so the number
// is a proposal and not a reservation.
Resultado<NumeroDaTomada> numerar_tomada(const fs::path& arquivo) {
  QZ_TENTAR(DocumentoLido lido, abrir_documento(arquivo));
  std::uint32_t numero = 1;
  if (!lido.documento.tomadas.empty()) {
    std::uint32_t maior = 0;
    for (const auto& t : lido.documento.tomadas) maior = std::max(maior, t.numero);
    // Numbers stop at the largest u32: past it there is no number left to give.
    if (maior == std::numeric_limits<std::uint32_t>::max()) return falha(SEM_NUMERO_DE_TOMADA);
    numero = maior + 1;
  }
  const fs::path audio = lido.pasta / "Audio";
  for (;;) {
    fs::path pasta = audio / ("Take " + std::to_string(numero));
    if (!existe(pasta)) return NumeroDaTomada{numero, std::move(pasta)};
    // Tested before the increment, which would otherwise wrap to 0.
    if (numero == std::numeric_limits<std::uint32_t>::max()) return falha(SEM_NUMERO_DE_TOMADA);
    ++numero;
  }
}

Resultado<void> acrescentar_tomada(const fs::path& arquivo, const Tomada& tomada) {
  std::lock_guard serie(trava_do_documento(arquivo));
  QZ_TENTAR(Json valor, valor_do_documento(arquivo));
  if (!valor.is_object()) return falha(NAO_SALVOU);
  // A document without the key gets an empty list; one that holds something other than an array is
  // refused below and left unwritten.
  if (!valor.contains("tomadas")) valor["tomadas"] = Json::array();
  Json& tomadas = valor["tomadas"];
  if (!tomadas.is_array()) return falha(NAO_SALVOU);
  tomadas.push_back(tomada_em_valor(tomada));
  return gravar_documento_que_abre(arquivo, valor_em_json(valor));
}

// ---- list and summaries ----

std::optional<fs::path> achar_documento_da_pasta(const fs::path& pasta) {
  std::error_code ec;
  std::vector<fs::path> documentos;
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
    // A separate error code, so that an entry whose type cannot be read is skipped without ending
    // the loop.
    std::error_code ec_tipo;
    if (tem_extensao_do_documento(it->path()) && fs::is_regular_file(it->path(), ec_tipo))
      documentos.push_back(it->path());
  }
  if (documentos.empty()) return std::nullopt;
  // The smallest file name in byte order wins, so the choice does not depend on the order in which
  // the system lists the folder.
  return *std::min_element(documentos.begin(), documentos.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
}

// Any failure gives no summary, and listing then skips the project.
std::optional<ResumoDoProjeto> resumo_do_projeto(const fs::path& arquivo) {
  auto lido = ler_documento_conferido(arquivo, NAO_ABRIU);
  if (!lido) return std::nullopt;
  auto documento = ler_documento_do_valor(std::move(lido->valor));
  if (!documento) return std::nullopt;
  const std::uint64_t salvo = hora_de_escrita_ms(arquivo);

  std::vector<RegiaoDaSessao> regioes;
  std::uint32_t taxa = 0;
  // Needs the session and the takes, which the moves below leave in place for contar_faixas as
  // well.
  regioes_e_taxa(*documento, regioes, taxa);
  auto pasta = pasta_que_contem(arquivo);
  if (!pasta) return std::nullopt;

  ResumoDoProjeto r;
  r.id = std::move(documento->id);
  r.nome = std::move(documento->nome);
  r.tipo = documento->tipo;
  r.criado_em = std::move(documento->criado_em);
  r.faixas = contar_faixas(*documento);
  r.arquivo = texto_do_caminho(arquivo);
  r.salvo_em_ms = salvo;
  const std::uint64_t fim = fim_das_regioes(regioes);
  // 96000 frames at a rate of 48000 give 2.0 seconds; an unknown rate gives 0 rather than a
  // division by zero.
  r.duracao_s = taxa == 0 ? 0.0 : static_cast<double>(fim) / static_cast<double>(taxa);
  r.miniatura = miniatura_do_projeto(*pasta, regioes, COLUNAS_DA_MINIATURA);
  return r;
}

std::vector<float> miniatura_do_projeto(const fs::path& pasta, const std::vector<RegiaoDaSessao>& regioes,
                                        std::size_t colunas) {
  // Measured over the whole list, so the time scale stays right even when regions past the drawing
  // limit are left out.
  const std::uint64_t fim = fim_das_regioes(regioes);
  if (regioes.empty() || colunas == 0 || fim == 0) return {};
  std::vector<float> acumulados(colunas, 0.0f);
  std::size_t vistas = 0;
  for (const auto& r : regioes) {
    if (vistas == REGIOES_DA_MINIATURA) break;
    // Empty regions do not use up the limit on drawn regions.
    if (r.duracao == 0) continue;
    ++vistas;
    somar_regiao(pasta, r, fim, colunas, acumulados);
  }
  const float maior = *std::max_element(acumulados.begin(), acumulados.end());
  if (!(maior > 0.0f)) return {};
  // Scales the loudest column to 1 and rounds to two decimals: 0.5 against a peak of 1.5 gives
  // 0.33. A silent project has already returned an empty thumbnail.
  for (float& v : acumulados) v = std::round(v / maior * 100.0f) / 100.0f;
  return acumulados;
}

// Entries come in the system's order, and a listing error ends the loop with what was found so
// far.
std::vector<fs::path> entradas_da_pasta_dos_projetos(const fs::path& pasta_dos_projetos) {
  std::vector<fs::path> entradas;
  std::error_code ec;
  for (fs::directory_iterator it(pasta_dos_projetos, ec), fim; !ec && it != fim; it.increment(ec))
    entradas.push_back(it->path());
  return entradas;
}

std::optional<ResumoDoProjeto> resumo_da_pasta_do_projeto(const fs::path& entrada) {
  std::error_code ec_tipo;
  if (!fs::is_directory(entrada, ec_tipo)) return std::nullopt;
  auto documento = achar_documento_da_pasta(entrada);
  if (!documento) return std::nullopt;
  return resumo_do_projeto(*documento);
}

void ordenar_e_limitar(std::vector<ResumoDoProjeto>& resumos, std::optional<std::size_t> limite) {
  // Newest first, then by name; equal pairs keep their incoming order.
  std::stable_sort(resumos.begin(), resumos.end(), [](const ResumoDoProjeto& a, const ResumoDoProjeto& b) {
    if (a.salvo_em_ms != b.salvo_em_ms) return a.salvo_em_ms > b.salvo_em_ms;
    return a.nome < b.nome;
  });
  if (limite && resumos.size() > *limite) resumos.resize(*limite);
}

std::vector<ResumoDoProjeto> listar_projetos(const fs::path& pasta_dos_projetos, std::optional<std::size_t> limite) {
  std::vector<ResumoDoProjeto> resumos;
  for (const auto& entrada : entradas_da_pasta_dos_projetos(pasta_dos_projetos))
    if (auto resumo = resumo_da_pasta_do_projeto(entrada)) resumos.push_back(std::move(*resumo));
  // The limit applies after sorting, so each project must be read first even when few are wanted.
  ordenar_e_limitar(resumos, limite);
  return resumos;
}

Json resumo_em_valor(const ResumoDoProjeto& r) {
  Json miniatura = Json::array();
  for (float v : r.miniatura) miniatura.push_back(qz::json::f32(v));
  Json v = Json::object();
  v["id"] = r.id;
  v["nome"] = r.nome;
  v["tipo"] = std::string(qz::json::nome_da_variante(r.tipo));
  v["criado_em"] = r.criado_em;
  v["faixas"] = r.faixas;
  v["arquivo"] = r.arquivo;
  v["salvo_em_ms"] = r.salvo_em_ms;
  v["duracao_s"] = qz::json::f64(r.duracao_s);
  v["miniatura"] = std::move(miniatura);
  return v;
}

Json projeto_aberto_em_valor(const ProjetoAberto& p) {
  Json tomadas = Json::array();
  for (const auto& t : p.tomadas) tomadas.push_back(tomada_em_valor(t));
  Json v = Json::object();
  v["id"] = p.id;
  v["nome"] = p.nome;
  v["tipo"] = std::string(qz::json::nome_da_variante(p.tipo));
  v["criado_em"] = p.criado_em;
  v["arquivo"] = p.arquivo;
  v["pasta"] = p.pasta;
  v["tomadas"] = std::move(tomadas);
  v["sessao"] = p.sessao;
  return v;
}

}  // namespace qz::projeto
