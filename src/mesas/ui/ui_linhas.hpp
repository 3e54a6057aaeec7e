#pragma once
// What a Ui console sends: messages of lines behind "3:::". Each line sets a key, carries
// VU2 meter or RTA analyser data, or describes the player's playlists. Here: splitting and
// classifying lines, the two meter decoders, the library as JSON, and the filter that keeps
// the page from hearing a path again with an unchanged value.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mesas/evento.hpp"
#include "mesas/ui/ui_estado.hpp"
#include "mesas/ui/ui_leitor.hpp"

namespace qz::mesas {

struct LinhaUi {
  struct Definir {
    std::string chave;  // never empty
    std::string valor;
    bool operator==(const Definir&) const = default;
  };
  struct Vu2 {
    std::string dados;
    bool operator==(const Vu2&) const = default;
  };
  struct Rta {
    std::string dados;
    bool operator==(const Rta&) const = default;
  };
  struct Midia {
    MidiaUi midia;
    bool operator==(const Midia&) const = default;
  };
  struct Outra {
    bool operator==(const Outra&) const = default;
  };
  std::variant<Definir, Vu2, Rta, Midia, Outra> v;
  bool operator==(const LinhaUi&) const = default;
};

// The non-empty lines of a message, carriage returns at their ends removed.
std::vector<std::string_view> separar_linhas_ui(std::string_view mensagem);
LinhaUi classificar_linha_ui(std::string_view linha);
std::optional<MidiaUi> ler_playlists_ui(std::string_view linha);

std::vector<Medidor> ler_vu2_ui(std::string_view dados, const ContagensUi& c);
std::vector<Medidor> ler_rta_ui(std::string_view dados);

std::string biblioteca_em_json_ui(const std::vector<ListaDoPlayerUi>& biblioteca);
MudancaNeutra mudanca_da_biblioteca_ui(const EstadoUi& estado);
// What the page is told of one media line once it holds the library, on the same path, so that
// a line costs the page about its own size: the playlist a PLIST_TRACKS line changed, as one
// object {"faixas":[...],"lista":name} that replaces or adds that playlist; after a PLISTS
// line the library's order, {"listas":[names]}, each listed playlist keeping its tracks and
// the others gone. Nothing when the line's playlist was left out of the library.
std::optional<MudancaNeutra> mudanca_da_midia_ui(const EstadoUi& estado, const MidiaUi& linha);

// The value last reported to the page for each path.
using ReportadosUi = std::map<std::string, ValorDeMudanca, std::less<>>;
// Appends to `pendentes` the changes whose value differs from the one last reported.
void filtrar_mudancas_ui(ListaDeMudancas mudancas, ReportadosUi& reportados, ListaDeMudancas& pendentes);

}  // namespace qz::mesas
