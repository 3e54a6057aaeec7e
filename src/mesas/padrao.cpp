/*
 * Compiles a pattern once with PCRE2 and runs it over texts, giving the groups as views. The
 * constructor fills the compiled code that both searches share and only read; each search creates
 * its own match data, which PCRE2 writes to. The views point into the searched text, so that text
 * must outlive the result.
 */
#include "mesas/padrao.hpp"

// Must come before the include: pcre2.h uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace qz::mesas {

struct Padrao::Codigo {
  pcre2_code* p = nullptr;
  // Also runs when the constructor throws, with p still null, which pcre2_code_free accepts.
  ~Codigo() { pcre2_code_free(p); }
};

Padrao::Padrao(std::string_view padrao, bool sem_caixa) : codigo_(std::make_unique<Codigo>()) {
  // Without PCRE2_DOLLAR_ENDONLY, $ would also match before a final newline.
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF;
  if (sem_caixa) flags |= PCRE2_CASELESS;
  int erro = 0;
  PCRE2_SIZE posicao = 0;
  codigo_->p = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(padrao.data()), padrao.size(), flags, &erro,
                             &posicao, nullptr);
  if (!codigo_->p) {
    PCRE2_UCHAR texto[256];
    pcre2_get_error_message(erro, texto, sizeof texto);
    throw std::logic_error("padrão inválido: " + std::string(reinterpret_cast<const char*>(texto)));
  }
}

// Defined here because unique_ptr needs the complete Codigo to delete it.
Padrao::~Padrao() = default;

namespace {

using Grupos = std::vector<std::optional<std::string_view>>;

// One match from `de` on: its groups and where it ended.
struct Casamento {
  Grupos grupos;
  std::size_t comeco = 0, fim = 0;
};
std::optional<Casamento> casar(const pcre2_code* p, pcre2_match_data* dados,
                                                    std::string_view texto, std::size_t de) {
  // An empty view may carry a null pointer; PCRE2 wants a real address even for no bytes.
  const char* inicio = texto.empty() ? "" : texto.data();
  int n = pcre2_match(p, reinterpret_cast<PCRE2_SPTR>(inicio), texto.size(), de, 0, dados, nullptr);
  // Negative means no match or a matching error; both are answered as no match. Otherwise n is the
  // highest group that took part, plus one.
  if (n <= 0) return std::nullopt;
  std::uint32_t grupos = pcre2_get_ovector_count(dados);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(dados);
  // Sized by the pattern's groups, not by n, so callers may index a group that took no part and
  // find it empty.
  Grupos r(grupos);
  for (std::uint32_t i = 0; i < grupos && i < static_cast<std::uint32_t>(n); ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    r[i] = std::string_view(inicio + ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
  }
  return Casamento{std::move(r), static_cast<std::size_t>(ov[0]), static_cast<std::size_t>(ov[1])};
}

}  // namespace

std::optional<std::vector<std::optional<std::string_view>>> Padrao::procurar(std::string_view texto) const {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> dados(
      pcre2_match_data_create_from_pattern(codigo_->p, nullptr), &pcre2_match_data_free);
  if (!dados) return std::nullopt;
  auto r = casar(codigo_->p, dados.get(), texto, 0);
  if (!r) return std::nullopt;
  return std::move(r->grupos);
}

std::vector<std::vector<std::optional<std::string_view>>> Padrao::todos(std::string_view texto) const {
  std::vector<Grupos> r;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> dados(
      pcre2_match_data_create_from_pattern(codigo_->p, nullptr), &pcre2_match_data_free);
  if (!dados) return r;
  std::size_t de = 0;
  // The bound is inclusive so that an empty match at the end is found. With a* on "ba" the matches
  // are empty at 0, "a" at 1 and empty at 2; de then becomes 3 and the loop ends.
  while (de <= texto.size()) {
    // Passes an offset instead of a shortened text, so ^ still matches only at the real beginning.
    auto m = casar(codigo_->p, dados.get(), texto, de);
    if (!m) break;
    std::size_t fim = m->fim;
    if (fim == m->comeco) ++fim;  // an empty match moves on by one byte
    r.push_back(std::move(m->grupos));
    de = fim;
  }
  return r;
}

}  // namespace qz::mesas
