/*
 * Turns page text into console records and model names by regular expressions. Table rows are
 * matched in repaired UTF-8 text, and the name and address cells of each match go on to be
 * cleaned, checked and completed with what the name recogniser knows. The search for a model name
 * in free text is a separate path. The two patterns, built at first use, are the state it keeps.
 */
#include "descoberta/finder.hpp"

#include "mesas/padrao.hpp"
#include "mesas/quem.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::descoberta {

namespace {

// Never destroyed: a search still running while the process ends may use them.
const mesas::Padrao& padrao_da_linha() {
  // Group 1 is the second cell and group 2 the third; the first cell must exist but is not
  // captured. Case is ignored and a dot also matches line breaks, so a row may span lines.
  static const auto* p = new mesas::Padrao(
      R"((?is)<tr[^>]*>\s*<td[^>]*>\s*.*?\s*</td>\s*<td[^>]*>\s*(?P<name>.*?)\s*</td>\s*<td[^>]*>\s*(?P<ip>(?:\d{1,3}\.){3}\d{1,3})\s*</td>.*?</tr>)");
  return *p;
}

const mesas::Padrao& padrao_do_nome() {
  // Knows capitals only, so the text must be upper-cased before the search.
  static const auto* p = new mesas::Padrao(R"((?:VELMO|DRAVIN)\s*\d+[A-Z0-9_-]*)");
  return *p;
}

std::string texto_valido(std::string_view s) {
  return utf8::valido(s) ? std::string(s) : utf8::decodificar_com_perdas(s);
}

// Every "<...>" (at least one character inside) becomes one space.
std::string sem_tags(std::string_view s) {
  std::string r;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '<') {
      const auto fim = s.find('>', i + 1);
      // "<>" and a "<" that is never closed stay as text; "A<br>B" becomes "A B".
      if (fim != std::string_view::npos && fim > i + 1) {
        r.push_back(' ');
        i = fim + 1;
        continue;
      }
    }
    r.push_back(s[i++]);
  }
  return r;
}

// Built into a new string rather than replaced in place: GCC 12 at -O3 warns of an overlong copy
// inside std::string::replace, which there is not (-Wstringop-overflow).
std::string trocar(const std::string& s, std::string_view de, std::string_view para) {
  // The search goes on after each replaced piece of the source, so inserted text is not replaced
  // again. `de` must not be empty, or the loop would never advance.
  std::string r;
  r.reserve(s.size());
  std::size_t ini = 0, p;
  while ((p = s.find(de, ini)) != std::string::npos) {
    r.append(s, ini, p - ini);
    r.append(para);
    ini = p + de.size();
  }
  r.append(s, ini);
  return r;
}

// Pieces between runs of Unicode white space, joined by single spaces.
std::string juntar_palavras(std::string_view s) {
  std::string r, palavra;
  std::size_t p = 0;
  const auto fechar = [&] {
    if (palavra.empty()) return;
    if (!r.empty()) r.push_back(' ');
    r += palavra;
    palavra.clear();
  };
  while (p < s.size()) {
    const std::size_t antes = p;
    const char32_t c = utf8::proximo(s, p);
    if (utf8::eh_espaco_unicode(c)) fechar();
    else palavra.append(s.substr(antes, p - antes));
  }
  fechar();
  return r;
}

}  // namespace

std::optional<MesaDescoberta> console_da_linha_do_finder(std::string_view nome_bruto, std::string_view ip) {
  std::string nome = sem_tags(texto_valido(nome_bruto));
  // "&nbsp;" goes before "&amp;", so "&amp;nbsp;" ends as the text "&nbsp;" and not as a space.
  nome = trocar(nome, "&nbsp;", " ");
  nome = trocar(nome, "&amp;", "&");
  nome = juntar_palavras(nome);
  if (nome.empty() || ip.empty()) return std::nullopt;
  MesaDescoberta m;
  m.id = "finder:" + std::string(ip);
  m.ip = std::string(ip);
  m.status = "online";
  m.source = "finder";
  // A name that is not recognised still gives a record, without model and channels.
  if (auto r = mesas::reconhecer_nome_de_mesa(nome)) {
    m.model = r->nome;
    m.channels = r->canais;
  }
  m.name = std::move(nome);
  return m;
}

std::vector<MesaDescoberta> linhas_da_pagina_do_finder(std::string_view pagina) {
  std::vector<MesaDescoberta> r;
  const std::string texto = texto_valido(pagina);
  for (const auto& g : padrao_da_linha().todos(texto)) {
    if (g.size() < 3 || !g[1] || !g[2]) continue;
    if (auto m = console_da_linha_do_finder(*g[1], *g[2])) r.push_back(std::move(*m));
  }
  return r;
}

std::optional<std::string> achar_nome_de_mesa(std::string_view texto) {
  std::string u = texto_valido(texto);
  for (auto& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  auto g = padrao_do_nome().procurar(u);
  if (!g || !(*g)[0]) return std::nullopt;
  return std::string(*(*g)[0]);
}

}  // namespace qz::descoberta
