#pragma once
// The maker's console models as the firmware updater knows them: nine fixed rows tying the
// index's key (sku), the model code, the display name and the machine code a console reports
// when it answers discovery. Separate from the console link's catalogue.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qz::korva {

struct ModeloDeMesa {
  std::string_view sku;     // lower case, 4 or 5 ASCII characters
  std::string_view codigo;  // upper case
  std::string_view nome;    // shown to the user
  std::span<const std::uint8_t> maquinas_alternativas;
  std::uint8_t maquina;
  bool tem_sp5;
};

// The table, in its fixed order (the tie-break of every lookup). Rows live for the whole run.
std::span<const ModeloDeMesa> modelos_de_mesa();

// Rows whose machine code is `maquina`; when none, rows that list it as an alternative code.
std::vector<const ModeloDeMesa*> modelos_por_maquina(std::uint8_t maquina);
// The first row whose sku equals the text under ASCII case folding; nullptr when none.
const ModeloDeMesa* modelo_por_sku(std::string_view sku);
// The model an image's file name names: the last path part, cut before the first space, "-",
// "." or "_", looked up as a sku.
const ModeloDeMesa* modelo_pelo_nome(std::string_view nome);

// ASCII-only case folding comparison; every other byte compares exactly.
bool iguais_sem_caixa(std::string_view a, std::string_view b);
// The part after the last "/" or backslash (the whole text when it holds neither).
std::string_view ultima_parte(std::string_view caminho);

}  // namespace qz::korva
