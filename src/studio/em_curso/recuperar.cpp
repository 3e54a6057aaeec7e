// Takes that are on disk but not in their project: listed, repaired when a crash left them
// short, and added to the project document.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <mutex>

#include "qz-comum/utf8.hpp"
#include "qz-studio-motor/disco/diario.hpp"
#include "qz-studio-motor/disco/wav_seguro.hpp"
#include "qz-studio-projeto/biblioteca.hpp"
#include "studio/em_curso/comandos_de_gravacao.hpp"
#include "studio/em_curso/gravacao_em_curso.hpp"

namespace qz::studio {

namespace {

namespace fs = std::filesystem;
using motor::Diario;

// A take folder's journal, or, where the journal exists but cannot be read, one made from the
// folder's track files ("01 Voz.wav" ...): their own headers and lengths tell the rate and the
// frames, the file names the tracks. Such a journal is never written back.
struct DiarioDaPasta {
  motor::Diario diario;
  bool das_faixas = false;
};

struct Pendente {
  std::uint32_t numero = 0;
  std::uint64_t faixas = 0;
  double segundos = 0;
  fs::path pasta;
};

// "Take " and an unsigned 32-bit decimal number (one leading "+" allowed, leading zeros too).
std::optional<std::uint32_t> numero_da_pasta(std::string_view nome) {
  if (nome.size() <= 5 || !nome.starts_with("Take ") || !utf8::valido(nome)) return std::nullopt;
  std::string_view resto = nome.substr(5);
  if (resto.starts_with('+')) resto.remove_prefix(1);
  if (resto.empty() || !std::all_of(resto.begin(), resto.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t n = 0;
  auto [fim, erro] = std::from_chars(resto.data(), resto.data() + resto.size(), n);
  if (erro != std::errc() || fim != resto.data() + resto.size()) return std::nullopt;
  return n;
}

bool mesma_pasta(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code e1, e2;
  const fs::path ca = fs::canonical(a, e1), cb = fs::canonical(b, e2);
  return !e1 && !e2 && ca == cb;
}

// The header of a regular file that is a track file.
std::optional<motor::CabecalhoConferido> cabecalho_da_faixa(const fs::path& caminho) {
  std::error_code ec;
  if (!fs::is_regular_file(caminho, ec)) return std::nullopt;
  auto a = motor::sistema_de_arquivos_real().abrir_para_ler(caminho);
  if (!a) return std::nullopt;
  std::array<std::uint8_t, motor::BYTES_DO_CABECALHO> b{};
  if (!motor::ler_exato(**a, b)) return std::nullopt;
  return motor::conferir_cabecalho_wav(b);
}

// Frames the file's length holds after the header.
std::uint64_t quadros_pelo_tamanho(const fs::path& caminho) {
  std::error_code ec;
  const auto t = fs::file_size(caminho, ec);
  return ec || t < motor::BYTES_DO_CABECALHO ? 0 : (t - motor::BYTES_DO_CABECALHO) / 3;
}

// Track files "NN name.wav" in name order; "canal" is the position, "nome" the name.
std::optional<motor::Diario> diario_das_faixas(const fs::path& pasta) {
  std::vector<std::string> nomes;
  std::error_code ec;
  for (fs::directory_iterator it(pasta, ec), fim; !ec && it != fim; it.increment(ec)) {
    const std::string nome = it->path().filename().string();
    if (nome.size() > 7 && nome.ends_with(".wav") && std::isdigit(static_cast<unsigned char>(nome[0])) &&
        std::isdigit(static_cast<unsigned char>(nome[1])) && nome[2] == ' ' && utf8::valido(nome))
      nomes.push_back(nome);
  }
  std::sort(nomes.begin(), nomes.end());
  motor::Diario d;
  for (const auto& nome : nomes) {
    const auto cabecalho = cabecalho_da_faixa(pasta / nome);
    if (!cabecalho) continue;
    if (d.faixas.empty()) d.taxa = cabecalho->taxa;
    else if (cabecalho->taxa != d.taxa) continue;
    if (d.faixas.size() >= std::numeric_limits<std::uint16_t>::max()) break;
    const auto canal = static_cast<std::uint16_t>(d.faixas.size());
    d.faixas.push_back({nome, canal, nome.substr(3, nome.size() - 7)});
  }
  if (d.faixas.empty()) return std::nullopt;
  d.canais = static_cast<std::uint16_t>(d.faixas.size());
  std::optional<std::uint64_t> menor;
  bool som = false;
  for (const auto& f : d.faixas) {
    const std::uint64_t q = quadros_pelo_tamanho(pasta / f.arquivo);
    menor = menor ? std::min(*menor, q) : q;
    som = som || q > 0;
  }
  if (!som) return std::nullopt;  // nothing to recover
  d.quadros_confirmados = menor.value_or(0);
  return d;
}

// A missing journal: not a take. An unreadable one: the track files speak for it.
std::optional<DiarioDaPasta> ler_diario_da_pasta(const fs::path& pasta) {
  auto diario = motor::ler_diario(pasta);
  if (diario) return DiarioDaPasta{std::move(*diario), false};
  if (diario.error().tipo == motor::TipoDeErroDeES::nao_encontrado) return std::nullopt;
  auto das_faixas = diario_das_faixas(pasta);
  if (!das_faixas) return std::nullopt;
  return DiarioDaPasta{std::move(*das_faixas), true};
}

// A take that ended and left no sample in any track file (a start that died at once, or one
// whose recovery found no sound): there is nothing to offer.
bool terminou_sem_som(const fs::path& pasta, const motor::Diario& d) {
  if (!d.parada || d.quadros_confirmados != 0) return false;
  return std::all_of(d.faixas.begin(), d.faixas.end(), [&](const motor::FaixaDoDiario& f) {
    auto caminho = motor::caminho_da_faixa(pasta, f.arquivo);
    return !caminho || quadros_pelo_tamanho(*caminho) == 0;
  });
}

Resultado<std::vector<Pendente>> listar_pendentes(const fs::path& documento) {
  // The take that records, and those still being finished: their journal has a writer.
  const std::vector<fs::path> com_escritor = pastas_com_escritor();
  QZ_TENTAR(const auto projeto, projeto::abrir_projeto(documento));
  std::vector<Pendente> lista;
  std::error_code ec;
  fs::directory_iterator it(fs::path(projeto.pasta) / "Audio", ec);
  if (ec) return lista;
  for (const fs::directory_iterator fim; it != fim; it.increment(ec)) {
    if (ec) break;
    const fs::path pasta = it->path();
    const auto numero = numero_da_pasta(pasta.filename().string());
    if (!numero) continue;
    if (std::any_of(projeto.tomadas.begin(), projeto.tomadas.end(),
                    [&](const projeto::Tomada& t) { return t.numero == *numero; }))
      continue;
    if (std::any_of(com_escritor.begin(), com_escritor.end(), [&](const fs::path& p) { return mesma_pasta(pasta, p); }))
      continue;
    auto lido = ler_diario_da_pasta(pasta);
    if (!lido || terminou_sem_som(pasta, lido->diario)) continue;
    const motor::Diario& d = lido->diario;
    lista.push_back({*numero, d.faixas.size(),
                     static_cast<double>(d.quadros_confirmados) / static_cast<double>(std::max<std::uint32_t>(d.taxa, 1)),
                     pasta});
  }
  std::stable_sort(lista.begin(), lista.end(), [](const Pendente& a, const Pendente& b) { return a.numero < b.numero; });
  return lista;
}

bool precisa_de_reparo(const fs::path& pasta, const motor::Diario& diario) {
  if (!diario.parada) return true;
  for (const auto& f : diario.faixas) {
    auto caminho = motor::caminho_da_faixa(pasta, f.arquivo);
    if (!caminho) continue;
    auto diferente = motor::conferir_faixa_gravada(*caminho);
    if (diferente && *diferente) return true;
  }
  return false;
}

// Rewrites each journal track's header from the file's length and gives its frames (none
// where that failed). The journal then reads as finished, with the shortest repaired track as
// its confirmed frames; one made from the track files is not written.
Resultado<std::vector<std::optional<std::uint64_t>>> reparar_tomada(const fs::path& pasta, DiarioDaPasta& lido) {
  motor::Diario& diario = lido.diario;
  std::vector<std::optional<std::uint64_t>> quadros;
  std::optional<std::uint64_t> menor;
  for (const auto& f : diario.faixas) {
    auto caminho = motor::caminho_da_faixa(pasta, f.arquivo);
    if (!caminho) {
      quadros.emplace_back();
      continue;
    }
    auto r = motor::reparar_cabecalho_da_faixa(*caminho);
    quadros.push_back(r ? std::optional<std::uint64_t>(*r) : std::nullopt);
    if (r) menor = menor ? std::min(*menor, *r) : *r;
  }
  if (lido.das_faixas) return quadros;
  if (!diario.parada) diario.parada = motor::MotivoDaParada::de(motor::MotivoDaParada::Tipo::interrompida);
  diario.quadros_confirmados = menor.value_or(0);
  if (auto r = motor::gravar_diario(pasta, diario); !r) return falha("erro no disco: " + r.error().descrever());
  return quadros;
}

// The take folders being recovered. A second recovery of the same take answers at once
// instead of waiting: no recovery waits for another's reads of the page's paths.
class RecuperacaoDaPasta {
 public:
  explicit RecuperacaoDaPasta(const fs::path& pasta) {
    std::error_code ec;
    fs::path chave = fs::weakly_canonical(pasta, ec);
    if (ec) chave = pasta.lexically_normal();
    std::lock_guard l(trava());
    auto& v = pastas();
    if (std::find(v.begin(), v.end(), chave) != v.end()) return;
    v.push_back(chave);
    chave_ = std::move(chave);
  }
  RecuperacaoDaPasta(const RecuperacaoDaPasta&) = delete;
  RecuperacaoDaPasta& operator=(const RecuperacaoDaPasta&) = delete;
  ~RecuperacaoDaPasta() {
    if (!chave_) return;
    std::lock_guard l(trava());
    auto& v = pastas();
    if (auto it = std::find(v.begin(), v.end(), *chave_); it != v.end()) v.erase(it);
  }
  explicit operator bool() const { return chave_.has_value(); }

 private:
  static std::mutex& trava() {
    static std::mutex m;
    return m;
  }
  static std::vector<fs::path>& pastas() {
    static std::vector<fs::path> v;
    return v;
  }
  std::optional<fs::path> chave_;
};

Resultado<projeto::Tomada> recuperar_tomada(const fs::path& documento, std::uint32_t numero) {
  constexpr const char* JA_NO_PROJETO = "Esta gravação já está no projeto.";
  QZ_TENTAR(const auto lista, listar_pendentes(documento));
  auto it = std::find_if(lista.begin(), lista.end(), [&](const Pendente& p) { return p.numero == numero; });
  if (it == lista.end()) return falha(JA_NO_PROJETO);
  const fs::path pasta = it->pasta;
  const RecuperacaoDaPasta so_esta(pasta);
  if (!so_esta) return falha(JA_NO_PROJETO);
  // Listed a moment ago by another recovery that has added it since.
  if (auto aberto = projeto::abrir_projeto(documento);
      aberto && std::any_of(aberto->tomadas.begin(), aberto->tomadas.end(),
                            [&](const projeto::Tomada& t) { return t.numero == numero; }))
    return falha(JA_NO_PROJETO);
  auto lido = ler_diario_da_pasta(pasta);
  if (!lido) return falha("Não deu para ler esta gravação.");
  std::vector<std::optional<std::uint64_t>> quadros;
  if (lido->das_faixas || precisa_de_reparo(pasta, lido->diario)) {
    auto r = reparar_tomada(pasta, *lido);
    if (!r) return falha("Não deu para recuperar esta gravação.");
    quadros = std::move(*r);
  } else {
    quadros.assign(lido->diario.faixas.size(), lido->diario.quadros_confirmados);
  }
  const motor::Diario& diario = lido->diario;
  projeto::Tomada t;
  t.numero = numero;
  t.aparelho = diario.aparelho;
  t.taxa = diario.taxa;
  std::optional<std::uint64_t> menor;
  // The take's real folder name: "Take 07" and "Take +7" are number 7 too.
  const std::string nome_da_pasta = pasta.filename().string();
  for (std::size_t i = 0; i < diario.faixas.size() && i < quadros.size(); ++i) {
    if (!quadros[i]) continue;
    menor = menor ? std::min(*menor, *quadros[i]) : *quadros[i];
    const auto& f = diario.faixas[i];
    t.faixas.push_back({f.canal, f.nome, "Audio/" + nome_da_pasta + "/" + f.arquivo});
  }
  t.quadros = menor.value_or(0);
  if (t.quadros == 0 || t.faixas.empty()) return falha("Esta gravação não chegou a ter som no disco.");
  QZ_VERIFICAR(projeto::acrescentar_tomada(documento, t));
  return t;
}

}  // namespace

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
