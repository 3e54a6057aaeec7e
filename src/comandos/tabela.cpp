// The one table of every command the page can call, joined from the slices that each part of
// the program compiles on its own (comandos/fatia_*.cpp). Names are matched byte for byte.
#include <algorithm>
#include <array>

#include "comandos/lista_de_comandos.hpp"
#include "comandos/despachante.hpp"
#include "descoberta/teste.hpp"
#include "nucleo/teste.hpp"

namespace qz::comandos {

using namespace contrato;

namespace {

constexpr std::size_t N = CONTRATO.size();

// Length first, then bytes: a name of a length that no command has is refused at once.
constexpr bool antes(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Positions in the contract, sorted by name.
constexpr auto ORDENADA = [] {
  std::array<std::uint16_t, N> t{};
  for (std::size_t i = 0; i < N; ++i) t[i] = static_cast<std::uint16_t>(i);
  std::sort(t.begin(), t.end(), [](auto a, auto b) { return antes(CONTRATO[a].nome, CONTRATO[b].nome); });
  return t;
}();

constexpr bool sem_repetidos() {
  for (std::size_t i = 1; i < N; ++i)
    if (CONTRATO[ORDENADA[i - 1]].nome == CONTRATO[ORDENADA[i]].nome) return false;
  return true;
}
static_assert(sem_repetidos(), "a command name appears twice in the contract");

// Each entry's place among its own slice's rows.
constexpr auto NA_FATIA = [] {
  std::array<std::uint16_t, N> t{};
  std::array<std::uint16_t, QUANTAS_FATIAS> vistos{};
  for (std::size_t i = 0; i < N; ++i) t[i] = vistos[static_cast<std::size_t>(CONTRATO[i].fatia)]++;
  return t;
}();

using Linhas = std::span<const Comando> (*)();
constexpr std::array<Linhas, QUANTAS_FATIAS> FATIAS{
    &linhas_casca,       &linhas_mesas,        &linhas_nucleo,        &linhas_pontes,       &linhas_iem_mensagens,
    &linhas_iem_sessoes, &linhas_studio_plano, &linhas_studio_sessao, &linhas_studio_midia, &linhas_firmware,
};

// The rows in contract order, gathered once.
const std::array<Comando, N>& juntas() {
  static const std::array<Comando, N> t = [] {
    std::array<std::span<const Comando>, QUANTAS_FATIAS> fatias;
    for (std::size_t f = 0; f < QUANTAS_FATIAS; ++f) fatias[f] = FATIAS[f]();
    std::array<Comando, N> r{};
    for (std::size_t i = 0; i < N; ++i) r[i] = fatias[static_cast<std::size_t>(CONTRATO[i].fatia)][NA_FATIA[i]];
    return r;
  }();
  return t;
}

}  // namespace

std::span<const Comando> tabela() { return juntas(); }

const Comando* procurar_comando(std::string_view nome) {
  auto it = std::lower_bound(ORDENADA.begin(), ORDENADA.end(), nome,
                             [](std::uint16_t i, std::string_view n) { return antes(CONTRATO[i].nome, n); });
  if (it == ORDENADA.end() || CONTRATO[*it].nome != nome) {  // test runs only
    if (const Comando* c = nucleo::comando_de_teste(nome)) return c;
    return descoberta::comando_de_teste(nome);
  }
  return &juntas()[*it];
}

}  // namespace qz::comandos
