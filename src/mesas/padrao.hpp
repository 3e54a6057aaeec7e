#pragma once
// Unicode-aware regular expressions (PCRE2) for the console names found in free text.
// Patterns are UTF-8 with Unicode classes (\s, \d follow Unicode properties); `$` matches
// only at the very end, as in the patterns' own notation. A text with invalid UTF-8 is
// still searched: the invalid bytes simply never match.
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qz::mesas {

class Padrao {
 public:
  // Compiles the pattern (`sem_caixa`: case-insensitive, with Unicode case folding); a
  // pattern that does not compile is a programming error.
  explicit Padrao(std::string_view padrao, bool sem_caixa = false);
  ~Padrao();
  Padrao(const Padrao&) = delete;
  Padrao& operator=(const Padrao&) = delete;

  // The groups of the first match (group 0 is the whole match; a group that took no part is
  // empty), or nothing. Safe to call from several threads at once.
  std::optional<std::vector<std::optional<std::string_view>>> procurar(std::string_view texto) const;
  // The groups of every match, left to right, each search starting where the last match ended.
  std::vector<std::vector<std::optional<std::string_view>>> todos(std::string_view texto) const;

 private:
  struct Codigo;
  std::unique_ptr<Codigo> codigo_;
};

}  // namespace qz::mesas
