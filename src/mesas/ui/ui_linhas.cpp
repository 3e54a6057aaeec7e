/*
 * Takes a console message apart into lines and turns each line into a typed value: a key to set,
 * meter data, analyser data or a playlist description. Meter and analyser payloads stay encoded
 * until their decoders turn the bytes into decibel levels. The library functions write the
 * mirror's playlists as JSON under one path, either whole or as the change one media line caused.
 * The closing filter compares changes with the last value per path, held in a map that the caller
 * owns and passes in each time.
 */
#include "mesas/ui/ui_linhas.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "qz-comum/cripto.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

namespace {

// One VU2 level step, as the console scales its meter bytes.
constexpr double PASSO_DO_MEDIDOR = 0.004167508166392142;

// The non-empty pieces between "^", at most `limite` of them; an overlong name is dropped.
std::vector<std::string> pedacos(std::string_view resto, std::size_t limite) {
  std::vector<std::string> r;
  std::size_t inicio = 0;
  for (;;) {
    const auto c = resto.find('^', inicio);
    const auto p = resto.substr(inicio, c == std::string_view::npos ? std::string_view::npos : c - inicio);
    // The limit counts kept pieces, so empty or overlong ones use up no place: "a^^b" gives "a"
    // and "b".
    if (!p.empty() && p.size() <= MAIOR_VALOR_UI && r.size() < limite) r.emplace_back(p);
    if (c == std::string_view::npos) return r;
    inicio = c + 1;
  }
}

std::optional<cripto::Bytes> base64(std::string_view dados) {
  // Trimming is done only on valid UTF-8; other bytes reach the decoder untouched.
  const std::string_view t = utf8::valido(dados) ? utf8::aparar(dados) : dados;
  return cripto::de_base64(t, cripto::Base64::padrao);
}

std::optional<float> nivel_do_byte(std::uint8_t b) {
  // Maps the byte linearly onto -80 to 0 dB: 120 gives about -40, and 240 lands slightly above 0,
  // which the clamp brings back.
  double x = static_cast<double>(b) * PASSO_DO_MEDIDOR * 80.0 - 80.0;
  x = std::clamp(x, -80.0, 0.0);
  // The bottom of the scale counts as no level, so byte 0 gives an empty value and not -80.
  if (x <= -80.0) return std::nullopt;
  return static_cast<float>(std::round(x * 10.0) / 10.0 + 0.0);
}

}  // namespace

// The views point into `m`, so the message must outlive the result.
std::vector<std::string_view> separar_linhas_ui(std::string_view m) {
  std::vector<std::string_view> r;
  std::size_t inicio = 0;
  for (;;) {
    const auto lf = m.find('\n', inicio);
    std::string_view p = m.substr(inicio, lf == std::string_view::npos ? std::string_view::npos : lf - inicio);
    while (!p.empty() && p.back() == '\r') p.remove_suffix(1);
    if (!p.empty()) r.push_back(p);
    if (lf == std::string_view::npos) return r;
    inicio = lf + 1;
  }
}

std::optional<MidiaUi> ler_playlists_ui(std::string_view l) {
  if (l == "PLISTS") return MidiaUi{MidiaUi::Listas{}};
  // The limit caps how many playlist names are kept; a bare "PLISTS^" gives an empty list, just as
  // "PLISTS" does.
  if (l.size() > 6 && l.starts_with("PLISTS^")) return MidiaUi{MidiaUi::Listas{pedacos(l.substr(7), MAIS_PLAYLISTS_UI)}};
  if (l.size() > 12 && l.starts_with("PLIST_TRACKS^")) {
    const std::string_view resto = l.substr(13);
    const auto c = resto.find('^');
    MidiaUi::FaixasDaLista f;
    // Without a second "^" the whole rest is the name, and the playlist has no tracks.
    if (c == std::string_view::npos) {
      f.nome = std::string(resto);
    } else {
      f.nome = std::string(resto.substr(0, c));
      f.faixas = pedacos(resto.substr(c + 1), MAIS_FAIXAS_UI);
    }
    if (f.nome.empty() || f.nome.size() > MAIOR_VALOR_UI) return std::nullopt;
    return MidiaUi{std::move(f)};
  }
  return std::nullopt;
}

LinhaUi classificar_linha_ui(std::string_view l) {
  if (l.starts_with("VU2^")) return LinhaUi{LinhaUi::Vu2{std::string(l.substr(4))}};
  if (l.starts_with("RTA^")) return LinhaUi{LinhaUi::Rta{std::string(l.substr(4))}};
  if (auto m = ler_playlists_ui(l)) return LinhaUi{LinhaUi::Midia{std::move(*m)}};
  if (l.starts_with("SETD^") || l.starts_with("SETS^")) {
    const std::string_view resto = l.substr(5);
    const auto c = resto.find('^');
    // Refusing an empty key here is what keeps Definir::chave non-empty.
    if (c == std::string_view::npos || c == 0) return LinhaUi{LinhaUi::Outra{}};
    // Only the first "^" separates, so a value may itself contain "^".
    return LinhaUi{LinhaUi::Definir{std::string(resto.substr(0, c)), std::string(resto.substr(c + 1))}};
  }
  return LinhaUi{LinhaUi::Outra{}};
}

std::vector<Medidor> ler_vu2_ui(std::string_view dados, const ContagensUi& c) {
  std::vector<Medidor> r;
  const auto d = base64(dados);
  // The first seven bytes count the items of the seven sections, and items start at byte 8, so a
  // shorter payload has nothing to read.
  if (!d || d->size() < 8) return r;
  struct Secao {
    std::size_t tamanho;
    std::uint32_t limite;
  };
  // Bytes per item and highest item count reported, in the order the sections follow each other in
  // the payload.
  const Secao secoes[7] = {{6, c.entradas}, {6, c.players}, {7, c.subs}, {7, c.fx}, {5, c.auxes}, {5, 2}, {6, c.linhas}};
  std::size_t pos = 8;
  for (std::size_t k = 0; k < 7; ++k) {
    const std::uint32_t itens = (*d)[k];
    for (std::uint32_t i = 0; i < itens; ++i) {
      const auto& s = secoes[k];
      // A payload cut short keeps the meters read so far. `pos` never passes the size, so the
      // subtraction cannot wrap.
      if (d->size() - pos < s.tamanho) return r;
      const std::uint8_t* item = d->data() + pos;
      pos += s.tamanho;
      // Surplus items are skipped only after `pos` has moved past them; otherwise the later
      // sections would be read out of step.
      if (i >= s.limite) continue;
      switch (k) {
        case 0: r.push_back({fmt::format("entrada/{}", i + 1), nivel_do_byte(item[2])}); break;
        // Players are numbered after the line inputs: with 2 lines, the first player is line/3.
        case 1: r.push_back({fmt::format("line/{}", i + 1 + c.linhas), nivel_do_byte(item[2])}); break;
        case 2: r.push_back({fmt::format("sub/{}", i + 1), nivel_do_byte(item[2])}); break;
        case 3:
          r.push_back({fmt::format("fx/{}/L", i + 1), nivel_do_byte(item[2])});
          r.push_back({fmt::format("fx/{}/R", i + 1), nivel_do_byte(item[3])});
          break;
        case 4: r.push_back({fmt::format("aux/{}", i + 1), nivel_do_byte(item[1])}); break;
        case 5: r.push_back({i == 0 ? "master/L" : "master/R", nivel_do_byte(item[1])}); break;
        case 6: r.push_back({fmt::format("line/{}", i + 1), nivel_do_byte(item[2])}); break;
      }
    }
  }
  return r;
}

std::vector<Medidor> ler_rta_ui(std::string_view dados) {
  std::vector<Medidor> r;
  const auto d = base64(dados);
  if (!d) return r;
  const std::size_t bandas = std::min(d->size(), MAIS_BANDAS_RTA_UI);
  r.reserve(bandas);
  for (std::size_t i = 0; i < bandas; ++i) {
    // Same scale as the meters, but unrounded, and a silent band is reported as -80 instead of
    // empty.
    const double x = std::clamp(-80.0 * (1.0 - static_cast<double>((*d)[i]) * PASSO_DO_MEDIDOR), -80.0, 0.0);
    r.push_back({fmt::format("rta/{}", i + 1), static_cast<float>(x + 0.0)});
  }
  return r;
}

namespace {

constexpr const char* CAMINHO_DA_BIBLIOTECA = "sistema/playerBiblioteca";

json::Json lista_em_json(const ListaDoPlayerUi& l) {
  json::Json o = json::Json::object();
  o["faixas"] = l.faixas;
  o["lista"] = l.nome;
  return o;
}

}  // namespace

std::string biblioteca_em_json_ui(const std::vector<ListaDoPlayerUi>& biblioteca) {
  json::Json a = json::Json::array();
  for (const auto& l : biblioteca) a.push_back(lista_em_json(l));
  return json::escrever(a);
}

MudancaNeutra mudanca_da_biblioteca_ui(const EstadoUi& estado) {
  return MudancaNeutra{CAMINHO_DA_BIBLIOTECA, biblioteca_em_json_ui(estado.biblioteca)};
}

// Call it after the line has been applied to the library: tracks and order come from the state,
// and the line gives only its kind and the playlist name.
std::optional<MudancaNeutra> mudanca_da_midia_ui(const EstadoUi& estado, const MidiaUi& linha) {
  const auto& b = estado.biblioteca;
  if (const auto* f = std::get_if<MidiaUi::FaixasDaLista>(&linha.v)) {
    auto it = std::find_if(b.begin(), b.end(), [&](const auto& l) { return l.nome == f->nome; });
    if (it == b.end()) return std::nullopt;
    return MudancaNeutra{CAMINHO_DA_BIBLIOTECA, json::escrever(lista_em_json(*it))};
  }
  json::Json nomes = json::Json::array();
  for (const auto& l : b) nomes.push_back(l.nome);
  json::Json o = json::Json::object();
  o["listas"] = std::move(nomes);
  return MudancaNeutra{CAMINHO_DA_BIBLIOTECA, json::escrever(o)};
}

// A value counts as reported once it is queued, so an entry lost from `pendentes` is not queued
// again until its value changes. Within one batch, 1, 1, 2 on a path queues 1 and 2.
void filtrar_mudancas_ui(ListaDeMudancas mudancas, ReportadosUi& reportados, ListaDeMudancas& pendentes) {
  for (auto& m : mudancas) {
    auto it = reportados.find(m.caminho);
    if (it != reportados.end()) {
      if (it->second == m.valor) continue;
      it->second = m.valor;
    } else {
      reportados.emplace(m.caminho, m.valor);
    }
    pendentes.push_back(std::move(m));
  }
}

}  // namespace qz::mesas
