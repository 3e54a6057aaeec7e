// Takes that are on disk but not in their project: listed, repaired when a crash left them
// short, and added to the project document.
#include <algorithm>
#include <charconv>
#include <mutex>

#include "qz-comum/utf8.hpp"
#include "qz-studio-motor/disco/diario.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"
#include "qz-studio-projeto/biblioteca.hpp"
#include "studio/comandos_de_gravacao.hpp"
#include "studio/gravacao_em_curso.hpp"

namespace qz::studio {

namespace {

namespace fs = std::filesystem;
using motor::Diario;

// A take folder the project doesn't hold yet. The track count and the length come from the journal
// alone; the audio files are not opened to fill them.
struct Pendente {
  std::uint32_t numero = 0;
  std::uint64_t faixas = 0;
  double segundos = 0;
  fs::path pasta;
};

// "Take " and an unsigned 32-bit decimal number (one leading "+" allowed, leading zeros too).
std::optional<std::uint32_t> numero_da_pasta(std::string_view nome) {
  // "Take " is five bytes, so a name of five bytes or fewer has no number after it.
  if (nome.size() <= 5 || !nome.starts_with("Take ") || !utf8::valido(nome)) return std::nullopt;
  std::string_view resto = nome.substr(5);
  if (resto.starts_with('+')) resto.remove_prefix(1);
  // Checked after one "+" is gone, so "Take +" is refused as empty and "Take ++7" for its second
  // sign.
  if (resto.empty() || !std::all_of(resto.begin(), resto.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t n = 0;
  auto [fim, erro] = std::from_chars(resto.data(), resto.data() + resto.size(), n);
  // A number above 4294967295 comes back as an error here, so "Take 4294967296" is no take instead
  // of wrapping to 0.
  if (erro != std::errc() || fim != resto.data() + resto.size()) return std::nullopt;
  return n;
}

// Equal spelling is enough. Otherwise both paths are resolved on disk, links included, and a path
// that can't be resolved counts as different.
bool mesma_pasta(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code e1, e2;
  const fs::path ca = fs::canonical(a, e1), cb = fs::canonical(b, e2);
  return !e1 && !e2 && ca == cb;
}

Resultado<std::vector<Pendente>> listar_pendentes(const fs::path& documento) {
  // The take that records, and those still being finished: their journal has a writer.
  const std::vector<fs::path> com_escritor = pastas_com_escritor();
  // Read after the list of writers: a take finished and added between the two reads is still in
  // that list, while the other order could find it in neither.
  QZ_TENTAR(const auto projeto, projeto::abrir_projeto(documento));
  std::vector<Pendente> lista;
  std::error_code ec;
  fs::directory_iterator it(fs::path(projeto.pasta) / "Audio", ec);
  // An Audio folder that is missing or can't be opened means nothing is pending, not a failure.
  if (ec) return lista;
  for (const fs::directory_iterator fim; it != fim; it.increment(ec)) {
    if (ec) break;
    const fs::path pasta = it->path();
    const auto numero = numero_da_pasta(pasta.filename().string());
    if (!numero) continue;
    // Compared by number, not by folder name: "Take 07" is left out as soon as the project has a
    // take 7.
    if (std::any_of(projeto.tomadas.begin(), projeto.tomadas.end(),
                    [&](const projeto::Tomada& t) { return t.numero == *numero; }))
      continue;
    if (std::any_of(com_escritor.begin(), com_escritor.end(), [&](const fs::path& p) { return mesma_pasta(pasta, p); }))
      continue;
    auto diario = motor::ler_diario(pasta);
    if (!diario) continue;
    // A rate of 0 is counted as 1 to avoid dividing by zero. With 480000 confirmed frames at 48000
    // the take lasts 10 seconds.
    lista.push_back({*numero, diario->faixas.size(),
                     static_cast<double>(diario->quadros_confirmados) /
                         static_cast<double>(std::max<std::uint32_t>(diario->taxa, 1)),
                     pasta});
  }
  // Stable, so folders that share a number ("Take 7" and "Take 07") keep the order of the walk;
  // recuperar_tomada takes the first of them.
  std::stable_sort(lista.begin(), lista.end(), [](const Pendente& a, const Pendente& b) { return a.numero < b.numero; });
  return lista;
}

// A journal without a stop reason is enough for true; otherwise one track whose check reports a
// difference is. Tracks that can't be located or checked don't count. An unreadable journal gives
// false, so the caller has to read it again to report that.
bool precisa_de_reparo(const fs::path& pasta) {
  auto diario = motor::ler_diario(pasta);
  if (!diario) return false;
  if (!diario->parada) return true;
  for (const auto& f : diario->faixas) {
    auto caminho = motor::caminho_da_faixa(pasta, f.arquivo);
    if (!caminho) continue;
    auto diferente = motor::conferir_faixa_gravada(*caminho);
    if (diferente && *diferente) return true;
  }
  return false;
}

// The frames of each journal track after its header was rewritten from the file's length
// (none where that failed).
Resultado<std::vector<std::optional<std::uint64_t>>> reparar_tomada(const fs::path& pasta) {
  auto diario = motor::ler_diario(pasta);
  if (!diario) return falha(diario.error().descrever());
  if (!precisa_de_reparo(pasta)) return falha("esta tomada terminou normalmente");
  std::vector<std::optional<std::uint64_t>> quadros;
  // Adds one entry for each journal track, in journal order, empty where the repair failed:
  // recuperar_tomada pairs the two lists by index.
  for (const auto& f : diario->faixas) {
    auto caminho = motor::caminho_da_faixa(pasta, f.arquivo);
    if (!caminho) {
      quadros.emplace_back();
      continue;
    }
    auto r = motor::reparar_cabecalho_da_faixa(*caminho);
    quadros.push_back(r ? std::optional<std::uint64_t>(*r) : std::nullopt);
  }
  // Marked after the headers are rewritten: if the work stops before the journal is saved, the
  // take still has no stop reason and is repaired again next time. A reason already recorded is
  // kept.
  if (!diario->parada) diario->parada = motor::MotivoDaParada::de(motor::MotivoDaParada::Tipo::interrompida);
  if (auto r = motor::gravar_diario(pasta, *diario); !r) return falha("erro no disco: " + r.error().descrever());
  return quadros;
}

// One recovery at a time: a second one of the same take finds it in the project already.
std::mutex& trava_da_recuperacao() {
  static std::mutex m;
  return m;
}

// Lists the pending takes again under the lock instead of relying on an earlier list. The project
// document is changed last, so a failure before that leaves it as it was.
Resultado<projeto::Tomada> recuperar_tomada(const fs::path& documento, std::uint32_t numero) {
  std::lock_guard l(trava_da_recuperacao());
  QZ_TENTAR(const auto lista, listar_pendentes(documento));
  auto it = std::find_if(lista.begin(), lista.end(), [&](const Pendente& p) { return p.numero == numero; });
  if (it == lista.end()) return falha("Esta gravação já está no projeto.");
  const fs::path pasta = it->pasta;
  std::vector<std::optional<std::uint64_t>> quadros;
  if (precisa_de_reparo(pasta)) {
    auto r = reparar_tomada(pasta);
    if (!r) return falha("Não deu para recuperar esta gravação.");
    quadros = std::move(*r);
  } else {
    auto d = motor::ler_diario(pasta);
    if (!d) return falha("Não deu para ler esta gravação.");
    // Nothing to repair: the journal's confirmed count stands for each track.
    quadros.assign(d->faixas.size(), d->quadros_confirmados);
  }
  // Read after the repair, which saves its own changed copy of the journal.
  auto diario = motor::ler_diario(pasta);
  if (!diario) return falha("Não deu para ler esta gravação.");
  projeto::Tomada t;
  t.numero = numero;
  t.aparelho = diario->aparelho;
  t.taxa = diario->taxa;
  std::optional<std::uint64_t> menor;
  // The take's real folder name: "Take 07" and "Take +7" are number 7 too.
  const std::string nome_da_pasta = pasta.filename().string();
  for (std::size_t i = 0; i < diario->faixas.size() && i < quadros.size(); ++i) {
    if (!quadros[i]) continue;
    // The take is as long as its shortest kept track: 48000 and 47000 frames give 47000. Tracks
    // without a count are left out and don't shorten it.
    menor = menor ? std::min(*menor, *quadros[i]) : *quadros[i];
    const auto& f = diario->faixas[i];
    t.faixas.push_back({f.canal, f.nome, "Audio/" + nome_da_pasta + "/" + f.arquivo});
  }
  t.quadros = menor.value_or(0);
  if (t.quadros == 0 || t.faixas.empty()) return falha("Esta gravação não chegou a ter som no disco.");
  QZ_VERIFICAR(projeto::acrescentar_tomada(documento, t));
  return t;
}

}  // namespace

// The folder stays out of the answer; studio_recuperar finds it again from the number.
Resultado<json::Json> studio_pendentes(std::string arquivo) {
  QZ_TENTAR(const auto lista, listar_pendentes(fs::path(arquivo)));
  json::Json v = json::Json::array();
  for (const auto& p : lista) {
    json::Json o = json::Json::object();
    o["numero"] = p.numero;
    o["faixas"] = p.faixas;
    o["segundos"] = p.segundos;
    v.push_back(std::move(o));
  }
  return v;
}

Resultado<json::Json> studio_recuperar(std::string arquivo, std::uint32_t numero) {
  QZ_TENTAR(const auto t, recuperar_tomada(fs::path(arquivo), numero));
  return projeto::tomada_em_valor(t);
}

}  // namespace qz::studio
