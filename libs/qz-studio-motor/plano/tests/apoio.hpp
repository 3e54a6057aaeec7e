#pragma once
// Helpers of the plan tests: a table runner (each case is a JSON text and either the record
// it must read as, or a fragment of the refusal it must give) and a full example plan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "exemplo.hpp"
#include "qz-comum/json.hpp"

namespace qz::plano::teste {

// A refusal, named by a fragment of its description ("" for any refusal).
struct Recusa {
  std::string_view trecho;
};

template <class R>
struct Caso {
  std::string_view texto;
  std::variant<R, Recusa> esperado;
};

inline json::Json analisar_ou_falhar(std::string_view texto) {
  auto v = json::analisar(texto);
  EXPECT_TRUE(v.has_value()) << texto << ": " << (v ? "" : v.error());
  return v ? *v : json::Json();
}

template <class R, class Leitor>
void conferir(Leitor&& ler, std::initializer_list<Caso<R>> casos) {
  for (const auto& caso : casos) {
    SCOPED_TRACE(std::string(caso.texto));
    auto lido = ler(analisar_ou_falhar(caso.texto));
    if (const R* esperado = std::get_if<R>(&caso.esperado)) {
      ASSERT_TRUE(lido.has_value()) << lido.error();
      EXPECT_TRUE(*lido == *esperado) << "read a different record";
    } else {
      ASSERT_FALSE(lido.has_value()) << "accepted";
      EXPECT_THAT(lido.error(), ::testing::HasSubstr(std::get<Recusa>(caso.esperado).trecho));
    }
  }
}

}  // namespace qz::plano::teste
