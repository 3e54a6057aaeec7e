#pragma once
// The native words of a StudioLive console the driver understands: the strip families and
// the neutral kinds they stand for, the FX processor types, the FX plug-in parameter names,
// and the number of microphone preamps of each model.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mesas/studiolive/studiolive_estado.hpp"

namespace qz::mesas {

// The native "line" family is the input channels ("entrada"); the neutral "line" kind is the
// native "return" family.
struct FamiliaStudioLive {
  std::string_view nativa;
  std::string_view neutra;
  std::uint32_t ContagensStudioLive::*contagem;  // null: "main", number 1 only
};
inline constexpr std::array<FamiliaStudioLive, 7> FAMILIAS_STUDIOLIVE{{
    {"line", "entrada", &ContagensStudioLive::entradas},
    {"return", "line", &ContagensStudioLive::linhas},
    {"fxreturn", "fx", &ContagensStudioLive::fx},
    {"aux", "aux", &ContagensStudioLive::auxes},
    {"sub", "sub", &ContagensStudioLive::subs},
    {"filtergroup", "dca", &ContagensStudioLive::dcas},
    {"main", "master", nullptr},
}};
const FamiliaStudioLive* familia_nativa_studiolive(std::string_view nativa);
const FamiliaStudioLive* familia_neutra_studiolive(std::string_view neutra);
// Whether strip n lies within its family's count ("main": n = 1).
bool numero_na_familia(const FamiliaStudioLive& f, const ContagensStudioLive& c, std::uint32_t n);

// fx/ch{n}/type: index round(clamp(value, 0, 1) * 8).
inline constexpr std::array<std::string_view, 9> TIPOS_DE_EFEITO_STUDIOLIVE{
    "XLREV", "PAE16", "335", "VPLATE", "MONODLY", "STEREODLY", "PINGPONG", "CHORUS", "FLANGER"};

// fx/ch{n}/plugin/{name}: the index k of the name (1-10 reverb, 21-31 delay), and back.
std::optional<std::uint32_t> indice_de_parametro_de_efeito(std::string_view nome);
std::optional<std::string_view> nome_de_parametro_de_efeito(std::uint32_t k);

bool existe_canal_studiolive(const MapaDeEstado& valores, std::string_view familia, std::uint32_t n);
ContagensStudioLive contar_faixas_studiolive(const MapaDeEstado& valores);

inline constexpr std::uint32_t SEM_LIMITE_DE_PREAMPS = 0xFFFFFFFFu;
std::uint32_t preamps_do_modelo_studiolive(const MapaDeEstado& valores);

}  // namespace qz::mesas
