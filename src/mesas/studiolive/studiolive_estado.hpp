#pragma once
// The mirror of one StudioLive console, shared by the session thread and the writers behind
// the session lock: the console's native state (key path to JSON value), the graphic EQs'
// source lists, the translator's high-pass memory and the strip counts.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "mesas/studiolive/ucnet_estado.hpp"

namespace qz::mesas {

struct ContagensStudioLive {
  std::uint32_t entradas = 0;        // native "line"
  std::uint32_t auxes = 0;           // "aux"
  std::uint32_t fx = 0;              // "fxreturn"
  std::uint32_t linhas = 0;          // "return"
  std::uint32_t dcas = 0;            // "filtergroup"
  std::uint32_t grupos_de_mute = 0;  // "mutegroup"
  std::uint32_t subs = 0;            // "sub"
  bool operator==(const ContagensStudioLive&) const = default;
};

struct EstadoStudioLive {
  MapaDeEstado valores;
  std::size_t custo_dos_valores = 0;  // bytes `valores` takes (custo_de_entrada_ucnet), kept by guardar_valor_studiolive
  ListasDeFontes listas;
  std::unordered_map<std::string, float> memoria;  // native strip prefix -> last high-pass position
  ContagensStudioLive contagens;
};

// Stores a value in the mirror (replacing the one under the key), keeping its cost in step.
void guardar_valor_studiolive(EstadoStudioLive& e, const std::string& chave, ValorUcnet valor);
// Replaces the whole mirror by a flat map that costs `custo` bytes.
void trocar_valores_studiolive(EstadoStudioLive& e, MapaDeEstado valores, std::size_t custo);

// A JSON number (integers converted), or nothing.
std::optional<double> numero_da_chave_studiolive(const MapaDeEstado& valores, const std::string& chave);
// A JSON string, or nothing.
std::optional<std::string> texto_da_chave_studiolive(const MapaDeEstado& valores, const std::string& chave);

}  // namespace qz::mesas
