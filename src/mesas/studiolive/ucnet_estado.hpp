#pragma once
// The state tree a StudioLive console reports: in full after a client subscribes (its "id" is
// then "Synchronize") and afterwards in partial updates, each zlib-compressed UBJSON, whole in
// a "ZB" frame or cut into "CK" pieces. Here the pieces are put back together, the bytes are
// unpacked and decoded, the tree is flattened into key paths ("global/mixer_name") and the
// graphic EQs' source-name lists are taken out.
//
// The UBJSON reader is the console's dialect: "N" is null (not a no-op), "H" is a text, "C"
// is one Latin-1 character, a negative count is 0, and a later duplicate key wins.
//
// Nothing a console sends can exhaust memory or the stack: an assembly is at most 64 MiB and
// holds no hole when it completes, the inflated bytes are capped, containers nest at most 128
// deep, a container's count must fit in the bytes that remain, and every value (even one of a
// typed container that takes no bytes) spends one unit of a budget as large as the input.
// What the decoded tree and its flat map take in memory is counted in bytes too (nodes, texts,
// containers): a few bytes of input can stand for millions of values.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mesas/studiolive/ucnet.hpp"

namespace qz::mesas {

// A JSON value of the tree: objects sorted by key in byte order, each key once.
using ValorUcnet = nlohmann::json;
// Key path to value.
using MapaDeEstado = std::unordered_map<std::string, ValorUcnet>;
// Graphic-EQ number to its list of source names.
using ListasDeFontes = std::map<std::uint32_t, std::vector<std::string>>;

inline constexpr std::uint32_t TOTAL_MAXIMO_UCNET = 64u << 20;         // of one assembly
inline constexpr std::size_t DESCOMPRIMIDO_MAXIMO_UCNET = 16u << 20;   // of one state
inline constexpr std::size_t PROFUNDIDADE_MAXIMA_UBJSON = 128;
// Memory one decoded tree, and one flat map, may take: many times the state of the biggest
// console (a few MiB).
inline constexpr std::size_t MEMORIA_MAXIMA_DO_ESTADO_UCNET = 32u << 20;

// What a value takes in memory: its node, its text, its elements and members.
std::size_t custo_de_valor_ucnet(const ValorUcnet& v);
// What one entry of a flat map takes: the table's node, the key path and the value.
std::size_t custo_de_entrada_ucnet(const std::string& chave, const ValorUcnet& v);

// One session's assembly of "CK" pieces. The buffer grows only as far as pieces reach;
// `faixas` holds the byte ranges received, merged, so a repeated piece counts once.
struct MontagemDePedacos {
  Bytes buffer;
  std::uint32_t total = 0;
  std::uint64_t recebidos = 0;  // bytes covered by `faixas`
  std::map<std::uint32_t, std::uint32_t> faixas;  // start -> end (exclusive)
  bool em_curso = false;
};

// The assembled bytes once every byte of the total has arrived; else nothing.
std::optional<Bytes> reunir_pedacos_ucnet(MontagemDePedacos& m, std::uint32_t deslocamento, std::uint32_t total,
                                          VistaDeBytes pedaco);

// A failure to unpack: the Part's text, and whether a limit was passed (a console that does
// that is hostile or broken; the session ends instead of skipping it).
struct FalhaDoEstado {
  std::string texto;
  bool limite = false;
};
using EstadoAberto = std::expected<ValorUcnet, FalhaDoEstado>;

EstadoAberto abrir_zb(VistaDeBytes dados);

// One UBJSON value from `pos` (advanced); `marcador` when the element type is already known.
EstadoAberto ler_ubjson(VistaDeBytes dados, std::size_t& pos, std::optional<std::uint8_t> marcador = std::nullopt);

void achatar_estado(const ValorUcnet& no, const std::string& prefixo, MapaDeEstado& mapa);
// The same while the map's entries cost at most `memoria` bytes (what is left is given back
// there); false, with the map part-filled, at the entry that would pass it.
bool achatar_estado(const ValorUcnet& no, const std::string& prefixo, MapaDeEstado& mapa, std::size_t& memoria);
ListasDeFontes listas_de_fontes_geq(const ValorUcnet& raiz);
// After trimming, begins with "studiolive" in any letter case.
bool e_studiolive(std::string_view texto);

// Inflates one zlib stream (32 KiB steps), at most `limite` bytes out.
std::expected<Bytes, FalhaDoEstado> inflar_zlib(VistaDeBytes dados, std::size_t limite);

// A decimal number as console keys write it: digits, one optional leading "+", u32.
std::optional<std::uint32_t> decimal_ucnet(std::string_view t);

}  // namespace qz::mesas
