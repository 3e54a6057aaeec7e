/*
 * Keeps a fixed table of console models and finds rows in it by machine number, by SKU or by
 * firmware file name. Callers get pointers or a span into that static table, so the results stay
 * valid for the whole run and are not theirs to free. A name lookup cuts the name down to its
 * leading token and hands it to the SKU lookup, which compares without regard to ASCII case.
 */
#include "korva-updater/modelos.hpp"

#include <array>

namespace qz::korva {

namespace {

constexpr std::array<std::uint8_t, 0> NENHUMA{};
constexpr std::array<std::uint8_t, 1> DE_16{34};
constexpr std::array<std::uint8_t, 2> DE_24{24, 33};
constexpr std::array<std::uint8_t, 2> DE_20{25, 35};

constexpr std::array<ModeloDeMesa, 9> TABELA{{
    {"qz12", "QZ12", "VELMO 12", NENHUMA, 60, false},
    {"qz16e", "QZ16E", "VELMO 16E", DE_16, 58, false},
    {"qz16s", "QZ16S", "VELMO 16S", DE_16, 55, false},
    {"qz24e", "QZ24E", "VELMO 24E", DE_24, 57, false},
    {"qz24s", "QZ24S", "VELMO 24S", DE_24, 54, false},
    {"qz32", "QZ32", "VELMO 32", NENHUMA, 39, true},
    {"dr20e", "DR20E", "DRAVIN 20E", DE_20, 59, false},
    {"dr20s", "DR20S", "DRAVIN 20S", DE_20, 51, false},
    {"dr32", "DR32", "DRAVIN 32", NENHUMA, 47, true},
}};

constexpr char minuscula(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; }

// What the lookups rely on, checked once at build time.
constexpr bool tabela_consistente() {
  for (std::size_t i = 0; i < TABELA.size(); ++i) {
    for (char c : TABELA[i].sku)
      if (minuscula(c) != c) return false;
    for (std::size_t j = i + 1; j < TABELA.size(); ++j)
      if (TABELA[i].sku == TABELA[j].sku || TABELA[i].maquina == TABELA[j].maquina) return false;
    // An alternative number equal to some primary number would never reach the fallback of
    // modelos_por_maquina, so the build refuses it.
    for (auto alt : TABELA[i].maquinas_alternativas)
      for (const auto& m : TABELA)
        if (m.maquina == alt) return false;
  }
  return true;
}
static_assert(tabela_consistente());

}  // namespace

std::span<const ModeloDeMesa> modelos_de_mesa() { return TABELA; }

bool iguais_sem_caixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (minuscula(a[i]) != minuscula(b[i])) return false;
  return true;
}

std::string_view ultima_parte(std::string_view caminho) {
  auto p = caminho.find_last_of("/\\");
  return p == std::string_view::npos ? caminho : caminho.substr(p + 1);
}

// A primary number wins and gives a single row, so 58 gives only qz16e. Otherwise the alternatives
// are searched: 34 gives both qz16e and qz16s, and an unknown number gives an empty vector.
std::vector<const ModeloDeMesa*> modelos_por_maquina(std::uint8_t maquina) {
  std::vector<const ModeloDeMesa*> r;
  for (const auto& m : TABELA)
    if (m.maquina == maquina) r.push_back(&m);
  if (!r.empty()) return r;
  for (const auto& m : TABELA)
    for (auto alt : m.maquinas_alternativas)
      if (alt == maquina) {
        r.push_back(&m);
        break;
      }
  return r;
}

const ModeloDeMesa* modelo_por_sku(std::string_view sku) {
  // The SKUs in the table have four or five characters; a row with another length would need this
  // test widened.
  if (sku.size() != 4 && sku.size() != 5) return nullptr;
  for (const auto& m : TABELA)
    if (iguais_sem_caixa(m.sku, sku)) return &m;
  return nullptr;
}

// Example: "fw/QZ16E-1.2.SP6" loses its folder, is cut at the first separator to "QZ16E" and
// matches the row qz16e.
const ModeloDeMesa* modelo_pelo_nome(std::string_view nome) {
  auto parte = ultima_parte(nome);
  return modelo_por_sku(parte.substr(0, parte.find_first_of(" -._")));
}

}  // namespace qz::korva
