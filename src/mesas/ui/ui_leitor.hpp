#pragma once
// Ui keys of the mirror to neutral changes: what one key (i.3.mix, hw.5.gain, m.dyn.l.ratio,
// f.1.fxtype ...) means in the neutral vocabulary, read from the mirror with its related
// keys. Stateless; runs under the session lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mesas/ui/ui_estado.hpp"
#include "mesas/ui/ui_leis.hpp"

namespace qz::mesas {

// One media line: the playlist names, or one playlist's tracks.
struct MidiaUi {
  struct Listas {
    std::vector<std::string> nomes;
    bool operator==(const Listas&) const = default;
  };
  struct FaixasDaLista {
    std::string nome;
    std::vector<std::string> faixas;
    bool operator==(const FaixasDaLista&) const = default;
  };
  std::variant<Listas, FaixasDaLista> v;
  bool operator==(const MidiaUi&) const = default;
};

ListaDeMudancas ler_estado_ui(const EstadoUi& estado, std::string_view chave);

// Applies a media line to the library; gives the playlist names whose tracks must be asked for.
// The library stays within BIBLIOTECA_MAXIMA_UI: a playlist past it is left out (and not asked
// for), and a playlist's tracks past it are dropped.
std::vector<std::string> atualizar_biblioteca_ui(std::vector<ListaDoPlayerUi>& biblioteca, const MidiaUi& linha);
std::size_t bytes_da_biblioteca_ui(const std::vector<ListaDoPlayerUi>& biblioteca);

ListaDeMudancas ler_eq_ui(std::string_view faixa, std::string_view secao, std::string_view parametro,
                          std::optional<double> v, const EstadoUi& estado);
ListaDeMudancas ler_preamp_ui(std::uint32_t n, std::string_view parametro, std::optional<double> numero,
                              const EstadoUi& estado);
ListaDeMudancas ler_envio_matriz_ui(std::string_view faixa, std::string_view prefixo, std::string_view indice,
                                    std::string_view parametro, const EstadoUi& estado, std::uint32_t limite);
// "post", "pre" or "pre-eq" from the two keys of an aux send ("i.0.aux.2" and so on).
std::string ponto_do_envio_ui(const EstadoUi& estado, std::string_view base);
std::optional<std::string> texto_do_estado_ui(const EstadoUi& estado, std::string_view chave);

// Processing and effect engines (used by the reader).
bool tem_membros_ui(std::string_view especie);
ListaDeMudancas ler_processamento_ui(std::string_view especie, std::uint32_t n, std::string_view faixa,
                                     std::string_view prefixo, const std::vector<std::string_view>& segmentos,
                                     std::optional<double> v, const EstadoUi& estado, const ContagensUi& c);
ListaDeMudancas ler_dinamica_ui(std::string_view faixa, std::string_view prefixo,
                                const std::vector<std::string_view>& segmentos, std::optional<double> v,
                                const EstadoUi& estado);
ListaDeMudancas ler_parametros_de_efeito_ui(const EstadoUi& estado, std::uint32_t k);

}  // namespace qz::mesas
