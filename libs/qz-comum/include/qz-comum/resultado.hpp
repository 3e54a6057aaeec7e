#pragma once
// Errors are values: every operation answers its result or a text for the user.
#include <expected>
#include <string>
#include <utility>

namespace qz {

template <class T>
using Resultado = std::expected<T, std::string>;

using Falha = std::unexpected<std::string>;

inline Falha falha(std::string texto) { return Falha(std::move(texto)); }

}  // namespace qz

#define QZ_CONCAT_IN(a, b) a##b
#define QZ_CONCAT(a, b) QZ_CONCAT_IN(a, b)

// QZ_TENTAR(auto x, expr): evaluates expr (a Resultado); on failure returns its error from the
// enclosing function, else binds the value to the declaration.
#define QZ_TENTAR(decl, expr)                                                   \
  auto QZ_CONCAT(qz_r_, __LINE__) = (expr);                                     \
  if (!QZ_CONCAT(qz_r_, __LINE__))                                              \
    return ::qz::Falha(std::move(QZ_CONCAT(qz_r_, __LINE__)).error());          \
  decl = std::move(*QZ_CONCAT(qz_r_, __LINE__))

// QZ_VERIFICAR(expr): for Resultado<void> and friends, returns the error when there is one.
#define QZ_VERIFICAR(expr)                                                      \
  do {                                                                          \
    auto qz_v_ = (expr);                                                        \
    if (!qz_v_) return ::qz::Falha(std::move(qz_v_).error());                   \
  } while (0)
