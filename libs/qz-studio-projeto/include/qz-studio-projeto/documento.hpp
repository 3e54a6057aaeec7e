#pragma once
// The project document ("<name>.dorevera"): its records, the strict reading of its text, the
// header check that tells a project document from any other file, and its two written forms.
//
// Record form: a new document, fields in declaration order. Value form: any JSON value with
// every object's members in byte order of their names, used whenever a stored document is
// rewritten, so that members this library does not know survive.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::projeto {

using Json = qz::json::Json;

// Arrays and objects nest at most this deep in a document, the root counting as the first.
inline constexpr std::size_t PROFUNDIDADE_MAXIMA = 127;

inline constexpr std::string_view FORMATO_DO_DOCUMENTO = "qz-studio";
inline constexpr std::uint32_t VERSAO_DO_DOCUMENTO = 1;

enum class TipoDoProjeto { mesa, passagem, vs, vazio };

struct FaixaDaTomada {
  std::uint16_t canal = 0;  // device input that fed the track, counted from 0
  std::string nome;
  std::string arquivo;  // relative to the project folder with "/", or a full path
  bool operator==(const FaixaDaTomada&) const = default;
};

struct Tomada {
  std::uint32_t numero = 0;
  std::string aparelho;
  std::uint32_t taxa = 0;
  std::uint64_t quadros = 0;  // frames in each track
  std::vector<FaixaDaTomada> faixas;
  bool operator==(const Tomada&) const = default;
};

struct Documento {
  std::string formato;
  std::uint32_t versao = 0;
  std::string id;
  std::string nome;
  TipoDoProjeto tipo = TipoDoProjeto::vazio;
  std::string criado_em;
  std::vector<Tomada> tomadas;
  std::optional<Json> sessao;  // the front-end's session, members in byte order
};

struct Cabecalho {
  std::string formato;
  std::uint32_t versao = 0;
};

// A region of the stored session; lives only while a summary is computed.
struct RegiaoDaSessao {
  std::string arquivo;
  std::uint64_t inicio = 0;
  std::uint64_t offset = 0;
  std::uint64_t duracao = 0;
  bool operator==(const RegiaoDaSessao&) const = default;
};

// Strict parse of a document's text into a generic value: no byte-order mark, depth limit,
// members kept in document order with repeats (see `qz::json::analisar`).
Resultado<Json> analisar_texto_do_documento(std::string_view bytes);

// Header check: the whole text parses, its root is an object with a string "formato" and a
// u32 "versao" (the last of repeated keys counts), formato is "qz-studio" and versao is not 0.
// A refusal carries no detail.
std::optional<Cabecalho> conferir_cabecalho(std::string_view bytes);
// The same on a document already parsed (with analisar_texto_do_documento), so that a reader
// parses its text once.
std::optional<Cabecalho> conferir_cabecalho_do_valor(const Json& valor);
Resultado<Cabecalho> ler_cabecalho(const Json& valor);

// The strict reader, run after the header check on the same bytes. A repeated named key is
// refused; other keys are skipped. The error text comes from the JSON reader and is not for
// the user.
Resultado<Documento> ler_documento(std::string_view bytes);
Resultado<Documento> ler_documento_do_valor(Json valor);

// Record form of a document (a new document) and value form of any JSON value.
std::string documento_em_json(const Documento& documento);
std::string valor_em_json(const Json& valor);

Json tomada_em_valor(const Tomada& tomada);
Json faixa_em_valor(const FaixaDaTomada& faixa);

// The regions of a session's "faixas" array, in track order and then array order; tracks
// whose "fone" is the boolean true are left out.
std::vector<RegiaoDaSessao> regioes_da_sessao(const Json& faixas);
std::optional<RegiaoDaSessao> ler_regiao_da_sessao(const Json& elemento);

// Structural equality of JSON values: objects by member names (any order), arrays in order,
// numbers only within one kind (non-negative integer, negative integer, floating point), so
// 1 and 1.0 differ.
bool valores_iguais(const Json& a, const Json& b);

// Nesting depth of a value: a scalar is 0, an empty array or object is 1.
std::size_t profundidade(const Json& valor);

}  // namespace qz::projeto

template <>
struct qz::json::VariantesDoEnum<qz::projeto::TipoDoProjeto> {
  static constexpr std::string_view nome = "TipoDoProjeto";
  static constexpr std::array<std::pair<std::string_view, qz::projeto::TipoDoProjeto>, 4> variantes{{
      {"mesa", qz::projeto::TipoDoProjeto::mesa},
      {"passagem", qz::projeto::TipoDoProjeto::passagem},
      {"vs", qz::projeto::TipoDoProjeto::vs},
      {"vazio", qz::projeto::TipoDoProjeto::vazio},
  }};
};
