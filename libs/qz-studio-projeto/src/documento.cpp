/*
 * Defines the JSON form of the project document and converts between its text, a free JSON value
 * and typed records. Reading parses the text within a depth limit, and the record reader then
 * fills the fields from the descriptions at the top, with the session kept apart as a free value.
 * Writing goes the other way and yields indented text. The remaining functions serve saving and
 * summaries: they compare values, measure nesting and pull regions out of a session, skipping
 * malformed entries instead of failing.
 */
#include "qz-studio-projeto/documento.hpp"

#include <algorithm>
#include <tuple>

namespace qz::json {

// The strings are the keys stored in documents and must match those that faixa_em_valor writes;
// renaming one makes existing files unreadable.
template <>
struct DescricaoDoRegistro<qz::projeto::FaixaDaTomada> {
  using F = qz::projeto::FaixaDaTomada;
  static constexpr std::string_view nome = "FaixaDaTomada";
  static constexpr auto campos = std::tuple(campo("canal", &F::canal), campo("nome", &F::nome),
                                            campo("arquivo", &F::arquivo));
  static constexpr OpcoesDoRegistro opcoes{.aceita_array = false};
};

// Must stay in step with tomada_em_valor, whose output is appended to documents and read back
// through this description.
template <>
struct DescricaoDoRegistro<qz::projeto::Tomada> {
  using T = qz::projeto::Tomada;
  static constexpr std::string_view nome = "Tomada";
  static constexpr auto campos =
      std::tuple(campo("numero", &T::numero), campo("aparelho", &T::aparelho),
                 campo("taxa", &T::taxa), campo("quadros", &T::quadros), campo("faixas", &T::faixas));
  static constexpr OpcoesDoRegistro opcoes{.aceita_array = false};
};

// "tomadas" has a default, so a document without that key still reads; acrescentar_tomada relies
// on this when it adds the list later.
template <>
struct DescricaoDoRegistro<qz::projeto::Documento> {
  using D = qz::projeto::Documento;
  static constexpr std::string_view nome = "Documento";
  static constexpr auto campos =
      std::tuple(campo("formato", &D::formato), campo("versao", &D::versao), campo("id", &D::id),
                 campo("nome", &D::nome), campo("tipo", &D::tipo), campo("criado_em", &D::criado_em),
                 campo_com_padrao("tomadas", &D::tomadas), campo("sessao", &D::sessao));
  static constexpr OpcoesDoRegistro opcoes{.aceita_array = false};
};

template <>
struct DescricaoDoRegistro<qz::projeto::Cabecalho> {
  using C = qz::projeto::Cabecalho;
  static constexpr std::string_view nome = "Cabecalho";
  static constexpr auto campos = std::tuple(campo("formato", &C::formato), campo("versao", &C::versao));
  // Read from a value in which the last of repeated keys already won.
  static constexpr OpcoesDoRegistro opcoes{.aceita_array = false, .recusa_duplicados = false};
};

}  // namespace qz::json

namespace qz::projeto {

namespace {

// Accented letters are written as they are, not as escapes. Invalid UTF-8 inside a string is
// replaced, where the library's default would throw.
std::string em_texto_bonito(const Json& valor) {
  return valor.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Kind of a number for equality: a whole number that is not negative is one kind whichever
// way the parser stored it.
enum class TipoDeNumero { inteiro, negativo, flutuante };

TipoDeNumero tipo_de_numero(const Json& v) {
  if (v.is_number_float()) return TipoDeNumero::flutuante;
  // The unsigned test must come first: 18446744073709551615 read as a signed number would look
  // like -1.
  if (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) return TipoDeNumero::inteiro;
  return TipoDeNumero::negativo;
}

bool iguais_normalizados(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    auto ta = tipo_de_numero(a);
    // A whole number and a fraction differ even at the same value, so 1 is not equal to 1.0, while
    // a 5 stored as signed equals a 5 stored as unsigned.
    if (ta != tipo_de_numero(b)) return false;
    switch (ta) {
      case TipoDeNumero::flutuante: return a.get<double>() == b.get<double>();
      case TipoDeNumero::inteiro: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
      case TipoDeNumero::negativo: return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
  }
  // Placed after the numbers because the library gives signed and unsigned integers different
  // types, which would make equal values differ here.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!iguais_normalizados(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    // Both sides have unique keys in byte order, so members pair up by position.
    const auto& oa = a.get_ref<const Json::object_t&>();
    const auto& ob = b.get_ref<const Json::object_t&>();
    // Equal sizes let the loop below advance both iterators while testing only one for the end.
    if (oa.size() != ob.size()) return false;
    for (auto ia = oa.begin(), ib = ob.begin(); ia != oa.end(); ++ia, ++ib) {
      if (ia->first != ib->first) return false;
      if (!iguais_normalizados(ia->second, ib->second)) return false;
    }
    return true;
  }
  return a == b;
}

// A missing key, a negative number, a fraction or another type all read as 0, so one bad field
// does not discard a region.
std::uint64_t inteiro_ou_zero(const Json& objeto, std::string_view chave) {
  auto it = objeto.find(chave);
  if (it == objeto.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

}  // namespace

Resultado<Json> analisar_texto_do_documento(std::string_view bytes) {
  // The depth limit is the one salvar_projeto checks before writing, which keeps saved sessions
  // readable. A byte order mark at the start is refused.
  return qz::json::analisar(bytes, {.profundidade_maxima = PROFUNDIDADE_MAXIMA, .aceitar_bom = false});
}

Resultado<Cabecalho> ler_cabecalho(const Json& valor) {
  if (!valor.is_object()) return falha(qz::json::texto_tipo_invalido(valor, "struct Cabecalho"));
  // Only the last of each of the two keys counts: they are picked out of the root's members,
  // and nothing else of the document is copied.
  Json so_o_cabecalho = Json::object();
  // Assigning by key lets a later repeat overwrite an earlier one.
  for (const auto& [chave, v] : valor.get_ref<const Json::object_t&>())
    if (chave == "formato" || chave == "versao") so_o_cabecalho[chave] = v;
  return qz::json::ler<Cabecalho>(so_o_cabecalho);
}

std::optional<Cabecalho> conferir_cabecalho_do_valor(const Json& valor) {
  auto cabecalho = ler_cabecalho(valor);
  if (!cabecalho) return std::nullopt;
  // Version 0 is refused; a higher version is not turned away at this point.
  if (cabecalho->formato != FORMATO_DO_DOCUMENTO || cabecalho->versao == 0) return std::nullopt;
  return std::move(*cabecalho);
}

std::optional<Cabecalho> conferir_cabecalho(std::string_view bytes) {
  auto valor = analisar_texto_do_documento(bytes);
  if (!valor) return std::nullopt;
  return conferir_cabecalho_do_valor(*valor);
}

Resultado<Documento> ler_documento_do_valor(Json valor) {
  // The session, the bulk of a document, is taken out before the record is read so that it is
  // not copied; a repeated "sessao" stays for the reader to refuse.
  std::optional<Json> sessao;
  if (valor.is_object()) {
    auto& membros = valor.get_ref<Json::object_t&>();
    Json* unica = nullptr;
    std::size_t vezes = 0;
    // Remembers the first "sessao" but counts them all, so a repeated key is noticed and left in
    // place.
    for (auto& [chave, v] : membros)
      if (chave == "sessao" && ++vezes == 1) unica = &v;
    if (vezes == 1 && !unica->is_null()) {
      // Moves the session out and leaves null under its key, so the record reader still finds the
      // member but has nothing large to copy.
      sessao = std::move(*unica);
      *unica = nullptr;
    }
  }
  QZ_TENTAR(Documento documento, qz::json::ler<Documento>(valor));
  // The session is a free value: the last of repeated keys holds, members in byte order.
  if (sessao) documento.sessao = qz::json::normalizar(*sessao);
  else if (documento.sessao) documento.sessao = qz::json::normalizar(*documento.sessao);
  return documento;
}

Resultado<Documento> ler_documento(std::string_view bytes) {
  QZ_TENTAR(Json valor, analisar_texto_do_documento(bytes));
  return ler_documento_do_valor(std::move(valor));
}

Json faixa_em_valor(const FaixaDaTomada& faixa) {
  Json v = Json::object();
  v["canal"] = faixa.canal;
  v["nome"] = faixa.nome;
  v["arquivo"] = faixa.arquivo;
  return v;
}

// Shared by the stored document, the appended take and the reply for an open project, so a changed
// key shows up in all three.
Json tomada_em_valor(const Tomada& tomada) {
  Json faixas = Json::array();
  for (const auto& f : tomada.faixas) faixas.push_back(faixa_em_valor(f));
  Json v = Json::object();
  v["numero"] = tomada.numero;
  v["aparelho"] = tomada.aparelho;
  v["taxa"] = tomada.taxa;
  v["quadros"] = tomada.quadros;
  v["faixas"] = std::move(faixas);
  return v;
}

std::string documento_em_json(const Documento& d) {
  Json tomadas = Json::array();
  for (const auto& t : d.tomadas) tomadas.push_back(tomada_em_valor(t));
  Json v = Json::object();
  v["formato"] = d.formato;
  v["versao"] = d.versao;
  v["id"] = d.id;
  v["nome"] = d.nome;
  v["tipo"] = std::string(qz::json::nome_da_variante(d.tipo));
  v["criado_em"] = d.criado_em;
  v["tomadas"] = std::move(tomadas);
  // A missing session is written as an explicit null. Just the session is normalised here, whereas
  // valor_em_json normalises the whole document.
  v["sessao"] = d.sessao ? qz::json::normalizar(*d.sessao) : Json(nullptr);
  return em_texto_bonito(v);
}

// Used for rewrites: repeated keys collapse to the last one and members come out in byte order, so
// equal content gives equal text.
std::string valor_em_json(const Json& valor) { return em_texto_bonito(qz::json::normalizar(valor)); }

// The file name is the one required field; without it the region is dropped, while missing numbers
// become 0.
std::optional<RegiaoDaSessao> ler_regiao_da_sessao(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto arquivo = e.find("arquivo");
  if (arquivo == e.end() || !arquivo->is_string()) return std::nullopt;
  RegiaoDaSessao r;
  r.arquivo = arquivo->get<std::string>();
  r.inicio = inteiro_ou_zero(e, "inicio");
  r.offset = inteiro_ou_zero(e, "offset");
  r.duracao = inteiro_ou_zero(e, "duracao");
  return r;
}

std::vector<RegiaoDaSessao> regioes_da_sessao(const Json& faixas) {
  std::vector<RegiaoDaSessao> saida;
  if (!faixas.is_array()) return saida;
  for (const auto& faixa : faixas) {
    if (!faixa.is_object()) continue;
    auto fone = faixa.find("fone");
    // Tracks with "fone" set to true add no regions and so affect neither the project's duration
    // nor its thumbnail. Another value, or none, keeps the track.
    if (fone != faixa.end() && fone->is_boolean() && fone->get<bool>()) continue;
    auto regioes = faixa.find("regioes");
    if (regioes == faixa.end() || !regioes->is_array()) continue;
    for (const auto& e : *regioes)
      if (auto r = ler_regiao_da_sessao(e)) saida.push_back(std::move(*r));
  }
  return saida;
}

// Normalising both sides first gives the comparison the unique, sorted keys it depends on, so key
// order in the input does not matter.
bool valores_iguais(const Json& a, const Json& b) {
  return iguais_normalizados(qz::json::normalizar(a), qz::json::normalizar(b));
}

// A plain value counts 0, an empty object 1 and an object holding a list of numbers 2. The
// recursion goes as deep as the value itself.
std::size_t profundidade(const Json& valor) {
  if (!valor.is_structured()) return 0;
  std::size_t mais_fundo = 0;
  for (const auto& e : valor) mais_fundo = std::max(mais_fundo, profundidade(e));
  return mais_fundo + 1;
}

}  // namespace qz::projeto
