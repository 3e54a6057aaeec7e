#pragma once
// The neutral mixer vocabulary: one path text names any console parameter whatever the brand
// (entrada/3/strip/fader, sistema/talkLigado, rota/saida/5/fonte, the action "cena.chamar"),
// and one neutral value carries what the page wants it set to.
//
// The grammar is closed: `analisar_caminho` accepts exactly the shapes below and nothing
// else, so a driver never sees a path it did not agree to. It checks shape only; which
// parsed paths a console really serves is each driver's business.
//
//   action          reset | copiar | aux.link | rta.ligar | rta.desligar | cena.chamar |
//                   cena.salvar | cena.renomear | cena.senha | midia.<name>
//   system key      sistema/<one of 42 keys>
//   raw key         x/<1-32 of [0-9_a-z]>
//   scene           cena/<n>/nome
//   route           rota/<block>/<n>/<leaf of the block>
//   strip parameter <kind>/<index>/<group...>/<leaf>   (4 to 6 segments)
//
// Numbers are 1 to 999999, decimal, no sign and no leading zero.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "qz-comum/json.hpp"

namespace qz::mesas {

// One strip of the console.
struct RefDeFaixa {
  std::string especie;                // entrada, aux, sub, fx, dca, mute, line, digi, player, matriz, master
  std::uint32_t indice_da_faixa = 0;  // 1 to 999999 ("digi" and "master": 1)
  std::optional<std::string> lado;    // "L" or "R", only on "master"
  bool operator==(const RefDeFaixa&) const = default;
};

struct CaminhoDaMesa {
  struct Acao {
    std::string texto_da_acao;  // the whole path text
    bool operator==(const Acao&) const = default;
  };
  struct Sistema {
    std::string chave_do_sistema;
    bool operator==(const Sistema&) const = default;
  };
  struct Bruto {
    std::string nome_bruto;
    bool operator==(const Bruto&) const = default;
  };
  struct Cena {
    std::uint32_t numero_da_cena = 0;
    std::string folha;
    bool operator==(const Cena&) const = default;
  };
  struct Rota {
    std::string bloco_da_rota;
    std::uint32_t numero_na_rota = 0;
    std::string folha;
    bool operator==(const Rota&) const = default;
  };
  struct ParametroDeFaixa {
    RefDeFaixa origem;
    std::string grupo_canonico;                  // "strip", "eq/banda", "efeito/a", "envio", ...
    std::optional<std::uint32_t> numero_da_banda;  // "eq/banda" and "geq/banda" only
    std::optional<RefDeFaixa> faixa_destino;       // "envio" and "membro" only
    std::string folha;
    bool operator==(const ParametroDeFaixa&) const = default;
  };

  std::variant<Acao, Sistema, Bruto, Cena, Rota, ParametroDeFaixa> forma;

  template <class F>
  const F* como() const {
    return std::get_if<F>(&forma);
  }
  bool operator==(const CaminhoDaMesa&) const = default;
};

// The parsed path, or nothing when the text is outside the grammar. Pure.
std::optional<CaminhoDaMesa> analisar_caminho(std::string_view texto);

// The steps of the grammar that drivers reuse.
std::optional<std::uint32_t> ler_numero_do_caminho(std::string_view segmento);
std::optional<RefDeFaixa> ler_ref_de_faixa(std::string_view especie, std::string_view indice);
// The leaves of a canonical group; the groups "efeito/a" and "efeito/b" give {"*"}, meaning
// any name that `nome_de_folha_livre` accepts.
std::optional<std::span<const std::string_view>> folhas_do_grupo(std::string_view grupo);
// 1 to 32 characters, a lower-case letter a-z first, then ASCII letters or digits.
bool nome_de_folha_livre(std::string_view segmento);

// The neutral value of a write. Kinds in this order: text, number (64-bit float), boolean,
// object (one level of scalars, keys in byte order), none (nothing usable).
struct ValorDaMesa {
  enum class Tipo : std::uint8_t { texto = 0, numero = 1, booleano = 2, objeto = 3, nenhum = 4 };
  struct Nenhum {
    bool operator==(const Nenhum&) const = default;
  };
  using Escalar = std::variant<std::string, double, bool>;
  using Objeto = std::map<std::string, Escalar>;

  std::variant<std::string, double, bool, Objeto, Nenhum> v{Nenhum{}};

  Tipo tipo() const { return static_cast<Tipo>(v.index()); }
  const std::string* texto() const { return std::get_if<std::string>(&v); }
  const double* numero() const { return std::get_if<double>(&v); }
  const bool* booleano() const { return std::get_if<bool>(&v); }
  const Objeto* objeto() const { return std::get_if<Objeto>(&v); }
  bool operator==(const ValorDaMesa&) const = default;
};

// Never fails: null is minus infinity (a fader set to null is silence), booleans, numbers
// and strings map to their kinds, an object of scalars to an object, and anything else
// (an array, an object holding an array or an object) to none.
ValorDaMesa ler_valor(const json::Json& valor);

}  // namespace qz::mesas
