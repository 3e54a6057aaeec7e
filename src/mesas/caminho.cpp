/*
 * Parses the path texts that name console parameters and the JSON values written to them.
 * analisar_caminho tries the fixed actions first, then splits the text at the slashes and chooses
 * a shape by the number of segments and the first word; strip parameters go on to
 * parametro_de_faixa. Names are checked against the constant tables at the top, so extending the
 * vocabulary mostly means extending a table. ler_valor is independent of the paths. Both report
 * bad input through their result, an empty optional or the none kind.
 */
#include "mesas/caminho.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace qz::mesas {

namespace {

using namespace std::string_view_literals;

// Compared with the whole text before it is split, so these names hold no slash.
constexpr auto ACOES = std::to_array<std::string_view>({
    "reset", "copiar", "aux.link", "rta.ligar", "rta.desligar", "cena.chamar", "cena.salvar",
    "cena.renomear", "cena.senha"});

constexpr auto CHAVES_DO_SISTEMA = std::to_array<std::string_view>({
    "knobMaster", "cenaAtual", "cartaoUsb", "monitorNivel", "monitorFonte", "monitorTrim",
    "monitorDim", "monitorDimDb", "monitorMono", "soloCanais", "soloSaidas", "soloExclusivo",
    "soloAtivo", "talkLigado", "talkTrava", "talkNivel", "talkDestinos", "talkFonte", "oscLigado",
    "oscNivel", "oscTipo", "oscFreq", "oscDestino", "gravadorEstado", "automixX", "automixY",
    "automixTempo", "soloNivel", "fones1Nivel", "fones2Nivel", "mcNivel", "mcLigado", "mcSolo",
    "mainDim", "playerEstado", "playerComando", "gravador2Pistas", "gravadorMultipista",
    "playerBiblioteca", "playerPlaylist", "playerFaixa", "playerCarregar"});
// The header's grammar states this number too; a new key has to change the list, this check and
// that text.
static_assert(CHAVES_DO_SISTEMA.size() == 42);

constexpr auto ESPECIES = std::to_array<std::string_view>({
    "entrada", "aux", "sub", "fx", "dca", "mute", "line", "digi", "player", "matriz", "master"});

constexpr std::array<std::string_view, 1> SO_FONTE{"fonte"};
constexpr std::array<std::string_view, 2> FONTE_E_NIVEL{"fonte", "nivel"};
constexpr std::array<std::string_view, 3> FONTE_NIVEL_USB{"fonte", "nivel", "usb"};

// Route leaves depend on the block: rota/recOut/2/usb is accepted, rota/saida/2/usb is not.
struct BlocoDeRota {
  std::string_view nome;
  std::span<const std::string_view> folhas;
};
constexpr std::array<BlocoDeRota, 10> BLOCOS_DE_ROTA{{
    {"entrada", SO_FONTE},
    {"saida", SO_FONTE},
    {"recIn", FONTE_E_NIVEL},
    {"recOut", FONTE_NIVEL_USB},
    {"blocoEntrada", SO_FONTE},
    {"aes50a", SO_FONTE},
    {"aes50b", SO_FONTE},
    {"cartao", SO_FONTE},
    {"p16", SO_FONTE},
    {"saidaAux", SO_FONTE},
}};

constexpr std::array<std::string_view, 8> F_STRIP{"nome", "fader", "mute", "pan", "solo", "cor", "link", "ligado"};
constexpr std::array<std::string_view, 4> F_PRE{"ganho", "phantom", "fase", "hiz"};
constexpr std::array<std::string_view, 2> F_DELAY{"ligado", "ms"};
constexpr std::array<std::string_view, 1> F_LIGADO{"ligado"};
constexpr std::array<std::string_view, 3> F_FILTRO{"ligado", "freq", "tipo"};
constexpr std::array<std::string_view, 5> F_BANDA{"ligado", "ganho", "freq", "q", "tipo"};
constexpr std::array<std::string_view, 10> F_GATE{"ligado", "limiar", "faixa", "ataque", "retencao",
                                                  "liberacao", "filtro", "filtrohz", "fonte", "modo"};
constexpr std::array<std::string_view, 11> F_COMP{"ligado", "limiar", "razao", "ataque", "liberacao", "ganho",
                                                  "joelho", "rms", "fonte", "auto", "mix"};
constexpr std::array<std::string_view, 3> F_LIMITADOR{"ligado", "limiar", "liberacao"};
constexpr std::array<std::string_view, 4> F_DEESSER{"ligado", "freq", "limiar", "razao"};
constexpr std::array<std::string_view, 4> F_ENVIO{"nivel", "ligado", "ponto", "pan"};
constexpr std::array<std::string_view, 1> F_GANHO{"ganho"};
constexpr std::array<std::string_view, 5> F_EFEITO{"tipo", "tap", "insert", "nivel", "ligado"};
// "*" is a marker and not a leaf name: folha_admitida takes a list holding just this as permission
// for any name that nome_de_folha_livre accepts.
constexpr std::array<std::string_view, 1> F_LIVRE{"*"};
constexpr std::array<std::string_view, 3> F_INSERT{"ligado", "vaga", "ponto"};
constexpr std::array<std::string_view, 3> F_ROTA{"fonte", "rec", "matriz"};
constexpr std::array<std::string_view, 3> F_MAIN{"lr", "mc", "mcnivel"};
constexpr std::array<std::string_view, 2> F_AUTOMIX{"grupo", "peso"};

struct Grupo {
  std::string_view nome;
  std::span<const std::string_view> folhas;
};
// Keyed by canonical group, which leaves out the variable parts of a path: band numbers and
// destination strips are stored apart, so eq/banda/3 and eq/banda/5 share the "eq/banda" row. Keep
// the array size equal to the number of rows, since missing rows would become groups with an empty
// name.
constexpr std::array<Grupo, 22> GRUPOS{{
    {"strip", F_STRIP},       {"pre", F_PRE},           {"delay", F_DELAY},         {"eq", F_LIGADO},
    {"eq/hp", F_FILTRO},      {"eq/lp", F_FILTRO},      {"eq/banda", F_BANDA},      {"gate", F_GATE},
    {"comp", F_COMP},         {"limitador", F_LIMITADOR}, {"deesser", F_DEESSER},   {"envio", F_ENVIO},
    {"membro", F_LIGADO},     {"geq", F_LIGADO},        {"geq/banda", F_GANHO},     {"efeito", F_EFEITO},
    {"efeito/a", F_LIVRE},    {"efeito/b", F_LIVRE},    {"insert", F_INSERT},       {"rota", F_ROTA},
    {"main", F_MAIN},         {"automix", F_AUTOMIX},
}};

// The group words that stand alone in a four-segment strip path.
constexpr auto GRUPOS_SIMPLES = std::to_array<std::string_view>({
    "strip", "pre", "delay", "eq", "gate", "comp", "limitador", "deesser", "geq", "efeito", "rota",
    "insert", "main", "automix"});

template <class C>
bool contem(const C& lista, std::string_view s) {
  return std::find(lista.begin(), lista.end(), s) != lista.end();
}

bool minuscula(char c) { return c >= 'a' && c <= 'z'; }
bool digito(char c) { return c >= '0' && c <= '9'; }
bool letra(char c) { return minuscula(c) || (c >= 'A' && c <= 'Z'); }

// midia.<name>: 1 to 32 characters, a lower-case letter first, then ASCII letters or digits.
bool nome_de_midia(std::string_view s) { return nome_de_folha_livre(s); }

// Looser than a free leaf name at the start, where a digit or an underscore may stand, and
// stricter after it, as capitals are refused.
bool nome_bruto(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return digito(c) || c == '_' || minuscula(c); });
}

// Empty pieces are kept: "a//b" gives three segments and "a/" gives two, the last one empty. Stray
// slashes therefore change the count or leave an empty segment for the later checks to refuse. The
// views point into texto, which must outlive them.
std::vector<std::string_view> separar(std::string_view texto) {
  std::vector<std::string_view> partes;
  std::size_t inicio = 0;
  for (;;) {
    auto barra = texto.find('/', inicio);
    if (barra == std::string_view::npos) {
      partes.push_back(texto.substr(inicio));
      return partes;
    }
    partes.push_back(texto.substr(inicio, barra - inicio));
    inicio = barra + 1;
  }
}

bool folha_admitida(std::string_view grupo, std::string_view folha) {
  auto folhas = folhas_do_grupo(grupo);
  if (!folhas) return false;
  if (folhas->size() == 1 && (*folhas)[0] == "*") return nome_de_folha_livre(folha);
  return contem(*folhas, folha);
}

// Needs 4 to 6 segments, which analisar_caminho ensures before calling; the indexing below depends
// on it. The first two segments name the strip, the last is the leaf, and what lies between
// decides the group.
std::optional<CaminhoDaMesa> parametro_de_faixa(const std::vector<std::string_view>& s) {
  const std::size_t n = s.size();
  auto origem = ler_ref_de_faixa(s[0], s[1]);
  if (!origem) return std::nullopt;
  CaminhoDaMesa::ParametroDeFaixa p;
  p.origem = std::move(*origem);
  p.folha = std::string(s[n - 1]);
  if (n == 4) {
    if (!contem(GRUPOS_SIMPLES, s[2])) return std::nullopt;
    p.grupo_canonico = std::string(s[2]);
  } else if (n == 5) {
    // Five segments have a two-word group: entrada/3/eq/hp/freq becomes group "eq/hp" with leaf
    // "freq".
    if (s[2] == "efeito" && (s[3] == "a" || s[3] == "b")) p.grupo_canonico = "efeito/" + std::string(s[3]);
    else if (s[2] == "eq" && (s[3] == "hp" || s[3] == "lp")) p.grupo_canonico = "eq/" + std::string(s[3]);
    else return std::nullopt;
  } else {
    if (s[2] == "eq" || s[2] == "geq") {
      if (s[3] != "banda") return std::nullopt;
      auto banda = ler_numero_do_caminho(s[4]);
      // The limit itself is excluded, and zero never gets through the number parser, so eq has
      // bands 1 to 7 and geq 1 to 31.
      const std::uint32_t limite = s[2] == "eq" ? 8 : 32;
      if (!banda || *banda >= limite) return std::nullopt;
      p.grupo_canonico = std::string(s[2]) + "/banda";
      p.numero_da_banda = *banda;
    } else if (s[2] == "envio" || s[2] == "membro") {
      // The destination is a strip reference of its own: entrada/3/envio/aux/2/nivel sends from
      // input 3 to aux 2, with leaf "nivel".
      auto destino = ler_ref_de_faixa(s[3], s[4]);
      if (!destino) return std::nullopt;
      // A strip can be a member of mute groups and DCAs alone, whereas a send accepts every kind
      // that ler_ref_de_faixa does.
      if (s[2] == "membro" && destino->especie != "mute" && destino->especie != "dca") return std::nullopt;
      p.grupo_canonico = std::string(s[2]);
      p.faixa_destino = std::move(*destino);
    } else {
      return std::nullopt;
    }
  }
  // One check serves all three lengths, because each branch above has set the canonical group by
  // now. It refuses entrada/3/eq/freq, for example, since "eq" by itself has just "ligado".
  if (!folha_admitida(p.grupo_canonico, p.folha)) return std::nullopt;
  return CaminhoDaMesa{std::move(p)};
}

}  // namespace

std::optional<std::uint32_t> ler_numero_do_caminho(std::string_view s) {
  // Refusing a leading zero also rules out zero itself, and six digits cap the value at 999999, so
  // the sum below can't overflow 32 bits.
  if (s.empty() || s.size() > 6 || s[0] == '0') return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (!digito(c)) return std::nullopt;
    // "305" goes 3, 30, 305.
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n;
}

std::optional<RefDeFaixa> ler_ref_de_faixa(std::string_view especie, std::string_view indice) {
  // The sides are handled before the number parser, which would refuse a letter. master/L and
  // master/1 both get index 1 and differ in lado.
  if (especie == "master" && (indice == "L" || indice == "R"))
    return RefDeFaixa{"master", 1, std::string(indice)};
  if (!contem(ESPECIES, especie)) return std::nullopt;
  auto n = ler_numero_do_caminho(indice);
  if (!n) return std::nullopt;
  if ((especie == "digi" || especie == "master") && *n != 1) return std::nullopt;
  return RefDeFaixa{std::string(especie), *n, std::nullopt};
}

// The span refers to constant tables that last as long as the program, so callers may keep it.
std::optional<std::span<const std::string_view>> folhas_do_grupo(std::string_view grupo) {
  for (const auto& g : GRUPOS)
    if (g.nome == grupo) return g.folhas;
  return std::nullopt;
}

bool nome_de_folha_livre(std::string_view s) {
  if (s.empty() || s.size() > 32 || !minuscula(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return letra(c) || digito(c); });
}

std::optional<CaminhoDaMesa> analisar_caminho(std::string_view texto) {
  if (contem(ACOES, texto)) return CaminhoDaMesa{CaminhoDaMesa::Acao{std::string(texto)}};
  constexpr auto MIDIA = "midia."sv;
  // The prefix is checked off but the action keeps the whole text, "midia." included, as the other
  // actions do.
  if (texto.starts_with(MIDIA)) {
    if (!nome_de_midia(texto.substr(MIDIA.size()))) return std::nullopt;
    return CaminhoDaMesa{CaminhoDaMesa::Acao{std::string(texto)}};
  }

  const auto s = separar(texto);
  const std::size_t n = s.size();
  if (n == 2) {
    if (s[0] == "sistema" && contem(CHAVES_DO_SISTEMA, s[1]))
      return CaminhoDaMesa{CaminhoDaMesa::Sistema{std::string(s[1])}};
    if (s[0] == "x" && nome_bruto(s[1])) return CaminhoDaMesa{CaminhoDaMesa::Bruto{std::string(s[1])}};
    return std::nullopt;
  }
  if (n == 3) {
    auto numero = ler_numero_do_caminho(s[1]);
    if (s[0] != "cena" || !numero || s[2] != "nome") return std::nullopt;
    return CaminhoDaMesa{CaminhoDaMesa::Cena{*numero, std::string(s[2])}};
  }
  if (n == 4 && s[0] == "rota") {
    for (const auto& bloco : BLOCOS_DE_ROTA) {
      // Once the block is found it decides the result: a bad number or leaf ends the parse without
      // trying another shape.
      if (bloco.nome != s[1]) continue;
      auto numero = ler_numero_do_caminho(s[2]);
      if (!numero || !contem(bloco.folhas, s[3])) return std::nullopt;
      return CaminhoDaMesa{CaminhoDaMesa::Rota{std::string(s[1]), *numero, std::string(s[3])}};
    }
    return std::nullopt;
  }
  // Reaching this point with one of these words means the wrong number of segments for its shape.
  if (s[0] == "cena" || s[0] == "rota" || s[0] == "sistema" || s[0] == "x") return std::nullopt;
  // Also catches a text without slashes, including the empty one, which splits into a single
  // segment.
  if (n < 4 || n > 6) return std::nullopt;
  return parametro_de_faixa(s);
}

namespace {

std::optional<ValorDaMesa::Escalar> ler_escalar(const json::Json& v) {
  if (v.is_null()) return -std::numeric_limits<double>::infinity();
  if (v.is_boolean()) return v.get<bool>();
  // Unsigned is tested before integer because is_number_integer is true for both; a value above
  // the signed 64-bit range would otherwise be read as negative. Whole numbers beyond 2^53 may be
  // rounded as doubles.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

}  // namespace

ValorDaMesa ler_valor(const json::Json& valor) {
  ValorDaMesa r;
  if (valor.is_object()) {
    // A repeated key means its last value, as with any JSON object the page sends.
    std::map<std::string, const json::Json*> membros;
    // Pointers avoid copying the members and stay valid while valor does. Collecting them first
    // means that a repeated key is judged by its last value, so an earlier unusable one does no
    // harm.
    for (const auto& m : valor.get_ref<const json::Json::object_t&>()) membros.insert_or_assign(m.first, &m.second);
    ValorDaMesa::Objeto objeto;
    for (const auto& [chave, membro] : membros) {
      auto e = ler_escalar(*membro);
      // One nested array or object discards the whole object: r still holds none. An empty object,
      // in contrast, is kept as an object with no members.
      if (!e) return r;
      objeto.emplace(chave, std::move(*e));
    }
    r.v = std::move(objeto);
    return r;
  }
  auto e = ler_escalar(valor);
  if (!e) return r;
  // Moves the text, number or boolean from the scalar variant into the wider one, keeping its
  // kind.
  std::visit([&](auto&& x) { r.v = std::move(x); }, std::move(*e));
  return r;
}

}  // namespace qz::mesas
