#pragma once
// The mirror of one Soundcraft Ui console (`EstadoUi`), shared by the session thread and the
// write entry point behind one lock; the native write the translator produces (`EscritaUi`);
// and the strip counts of the three models (`ContagensUi`).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz-comum/trava.hpp"

namespace qz::mesas {

// Bounds on what a console can make the driver hold (far above what a Ui24R sends).
inline constexpr std::size_t MAIS_CHAVES_UI = 32768;      // distinct keys of the mirror
inline constexpr std::size_t MAIOR_CHAVE_UI = 256;        // bytes of one key
inline constexpr std::size_t MAIOR_VALOR_UI = 1024;       // bytes of one value text
inline constexpr std::size_t MAIS_PLAYLISTS_UI = 256;     // playlists of the player library
inline constexpr std::size_t MAIS_FAIXAS_UI = 2048;       // tracks of one playlist
inline constexpr std::size_t MAIS_BANDAS_RTA_UI = 1024;   // analyser bands of one RTA line
// Bytes of the player library (names, tracks and what holds them, as bytes_da_biblioteca_ui
// counts): the playlists and track counts above alone would allow 512 MiB.
inline constexpr std::size_t BIBLIOTECA_MAXIMA_UI = std::size_t{4} << 20;

struct ListaDoPlayerUi {
  std::string nome;
  std::vector<std::string> faixas;
  bool operator==(const ListaDoPlayerUi&) const = default;
};

struct EstadoUi {
  std::vector<ListaDoPlayerUi> biblioteca;  // in the order the console listed the playlists
  std::optional<std::string> modelo;        // "ui12", "ui16" or "ui24" once the console said so
  std::map<std::string, std::string> valores;  // Ui key -> last value text (byte order of keys)
  std::map<std::string, double> atrasos_guardados;  // delay key -> last positive delay in ms
};

// The session lock around the mirror.
using TravaDoEstadoUi = TravaEnvenenavel<EstadoUi>;
using EstadoUiCompartilhado = std::shared_ptr<TravaDoEstadoUi>;

// One native write. The session sends each as one text frame behind "3:::".
struct EscritaUi {
  enum class Tipo : std::uint8_t { numerica, texto, bruta };
  Tipo tipo = Tipo::numerica;
  std::string chave;  // the key written, or for a raw line the key whose state it changes
  double valor = 0;   // numeric
  std::string texto;  // text write, or the whole raw line

  static EscritaUi numerica(std::string chave, double valor);
  static EscritaUi de_texto(std::string chave, std::string texto);
  static EscritaUi bruta(std::string linha, std::string chave_de_estado);
  bool operator==(const EscritaUi&) const = default;
};

// The shortest decimal text that reads back as the same number, never in exponent form
// (0.5 -> "0.5", 1.0 -> "1", 1e-7 -> "0.0000001"); a negative zero is "0".
std::string texto_decimal_ui(double valor);

// The frame body of a write: "SETD^k^0.5", "SETS^k^text" or the raw line.
std::string texto_da_escrita_ui(const EscritaUi& e);
// What the write entry point stores in the mirror for the write's key: the decimal text of a
// numeric write, the text of a text write, nothing for a raw line.
std::optional<std::string> valor_guardado_da_escrita_ui(const EscritaUi& e);

struct ContagensUi {
  std::uint32_t entradas = 0;
  std::uint32_t linhas = 0;
  std::uint32_t players = 0;
  std::uint32_t fx = 0;
  std::uint32_t subs = 0;
  std::uint32_t auxes = 0;
  std::uint32_t vcas = 0;
  std::uint32_t mutes = 0;
  bool operator==(const ContagensUi&) const = default;
};

// Exactly "ui12", "ui16" or "ui24" (no folding, no trimming); anything else has no counts.
std::optional<ContagensUi> contagens_do_modelo_ui(std::string_view modelo);
std::optional<ContagensUi> contagens_ui(const EstadoUi& estado);
// For a caller that holds the lock: the counts, with the lock released before returning.
std::optional<ContagensUi> contagens_do_estado_ui(TravaDoEstadoUi::Guarda guarda);
// A copy of the model code taken under the lock (nothing when the lock is poisoned).
std::optional<std::string> modelo_conhecido_ui(TravaDoEstadoUi& estado);

}  // namespace qz::mesas
