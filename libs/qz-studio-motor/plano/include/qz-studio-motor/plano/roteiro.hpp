#pragma once
// The set list and the band fade that steer a running playback.
//
// Positions are timeline frames at the plan's rate, lengths are frame counts, ranges are
// half-open. Nothing is validated beyond the JSON forms: a song, part or step that can never
// match a position is kept as read and simply never applies.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qz-comum/json.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::plano {

using json::Json;

// What a step does when playback reaches its frame; tagged by "tipo", in the declared order
// "nada", "pular", "cruzar", "parar".
struct AcaoDoRoteiro {
  struct Nada {
    bool operator==(const Nada&) const = default;
  };
  struct Pular {
    std::uint64_t em = 0;
    std::uint64_t para = 0;
    bool operator==(const Pular&) const = default;
  };
  // A crossfade of `quadros` frames that ends at `em`.
  struct Cruzar {
    std::uint64_t em = 0;
    std::uint64_t para = 0;
    std::uint64_t quadros = 0;
    bool operator==(const Cruzar&) const = default;
  };
  struct Parar {
    std::uint64_t em = 0;
    bool operator==(const Parar&) const = default;
  };
  std::variant<Nada, Pular, Cruzar, Parar> acao{};
  bool operator==(const AcaoDoRoteiro&) const = default;
};

struct PassoDoRoteiro {
  std::uint64_t parte = 0;  // index into the song's `partes`
  AcaoDoRoteiro depois{};
  bool operator==(const PassoDoRoteiro&) const = default;
};

struct MusicaDoRoteiro {
  std::string id{};
  std::uint64_t inicio = 0;
  std::uint64_t fim = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> partes{};  // [start, end)
  std::vector<PassoDoRoteiro> passos{};
  bool operator==(const MusicaDoRoteiro&) const = default;
};

struct Roteiro {
  std::vector<MusicaDoRoteiro> musicas{};
  bool operator==(const Roteiro&) const = default;
};

struct FadeDaBanda {
  bool desce = false;  // true: down to silence; false: up to full level
  std::uint64_t quadros = 0;
  std::uint64_t de = 0;
  std::uint64_t ate = 0;
  bool operator==(const FadeDaBanda&) const = default;
};

// Every field of these records is required; the array forms have exactly one element per
// field.
Resultado<Roteiro> ler_roteiro(const Json& valor);
Resultado<FadeDaBanda> ler_fade_da_banda(const Json& valor);

inline constexpr std::string_view TEXTO_ROTEIRO_ILEGIVEL =
    "O roteiro do Verad veio num formato que esta versão não lê.";

// The argument "roteiro" of studio_roteiro: `argumento` is null when the key is missing. A
// missing key or JSON null is none; an unreadable set list answers the command's sentence.
Resultado<std::optional<Roteiro>> ler_roteiro_do_comando(const Json* argumento);

// The argument "fade" of studio_fade_da_banda: a missing key or JSON null is none (the band
// fade switches off). A refusal keeps the reader's description, which the command table puts
// into its invalid-arguments text.
Resultado<std::optional<FadeDaBanda>> ler_fade_do_comando(const Json* argumento);

}  // namespace qz::plano
