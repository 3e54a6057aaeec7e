#pragma once
// The identity sheet of one of the maker's consoles: how sure the program is of it, the key it
// is known by, its catalogue model, how its firmware speaks, the routes and timings of a link
// to it and what it can do. `decidir_ficha` builds it from the identity facts; discovery and
// the identity probe publish it to the page as "mesa-quem".
//
// The identity keys are shared with the identity cache: "mu:" + 32 hex digits from the chip
// uid, "mm:" + 32 hex digits from the MAC, and (in the sheet only) "ip:" + the address.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "mesas/catalogo.hpp"
#include "mesas/fatos.hpp"
#include "qz-comum/json.hpp"

namespace qz::plataforma {
class Janela;
}

namespace qz::mesas {

enum class EstadoDaFicha : std::uint8_t { provisorio, revalidando, confirmado };
enum class ForcaDaIdentidade : std::uint8_t { chip, mac, ip };
enum class Dialeto : std::uint8_t { d0, d1, d2, d3, d9 };
enum class MapaDoFirmware : std::uint8_t { novo, antigo, desconhecido };  // "?" for the last
enum class FonteDoFirmware : std::uint8_t { fwver, mapa, sku, memoria };
enum class Handshake : std::uint8_t { nenhum, modelo, certificado };
enum class RotaDoMusico : std::uint8_t { direto, ponte };
// One byte: 0 confirmed without, 1 confirmed with, 2 pending.
enum class EstadoDaCapacidade : std::uint8_t { sem = 0, com = 1, pendente = 2 };

inline constexpr std::array<std::string_view, 13> NOMES_DAS_CAPACIDADES = {
    "panEnvio", "corDeslocada", "delay",      "fxMaster", "tap",         "rta",        "dinamicaNova",
    "geqInsert", "modoAux",     "hiz",        "uid",      "canalDireto", "medidor20ms"};

struct IdentidadeDaFicha {
  std::string chave;
  ForcaDaIdentidade forca = ForcaDaIdentidade::ip;
  std::optional<std::string> codigo;
  std::optional<std::string> nome;
  std::optional<std::uint64_t> confirmada_em;
  bool operator==(const IdentidadeDaFicha&) const = default;
};

struct FirmwareDaFicha {
  std::optional<std::string> fw_ver;
  std::optional<std::string> fw_build;
  Dialeto dialeto = Dialeto::d9;
  MapaDoFirmware mapa = MapaDoFirmware::desconhecido;
  bool confirmado = false;
  FonteDoFirmware fonte = FonteDoFirmware::memoria;
  bool operator==(const FirmwareDaFicha&) const = default;
};

struct RotasDaFicha {
  std::uint16_t ws = 8088;
  std::optional<std::uint16_t> udp;
  RotaDoMusico musico = RotaDoMusico::ponte;
  std::uint32_t prazo_connect_ms = 0;
  std::uint32_t desafio_ms = 0;
  bool operator==(const RotasDaFicha&) const = default;
};

struct FichaDaMesa {
  EstadoDaFicha estado = EstadoDaFicha::provisorio;
  IdentidadeDaFicha identidade;
  ModeloDoCatalogo modelo;
  FirmwareDaFicha firmware;
  Handshake handshake = Handshake::nenhum;
  std::array<EstadoDaCapacidade, 13> capacidades{};
  RotasDaFicha rotas;
  bool operator==(const FichaDaMesa&) const = default;
};

// The handshake a sheet names for a console whose firmware carries the "-KORVA-RD-" marker.
inline constexpr Handshake HANDSHAKE_DA_MARCA = Handshake::modelo;

// {"estado","identidade","modelo","firmware","seguranca","capacidades","rotas"}
json::Json ficha_em_json(const FichaDaMesa& f);

// Pure: never fails. `confirmar` is true for facts the console has just given.
FichaDaMesa decidir_ficha(const FatosDaMesa& fatos, bool confirmar, std::uint64_t agora_ms);

// {"host": trimmed host, "inicio", "quem": sheet}
json::Json carga_do_quem(std::string_view host, std::uint64_t inicio, const FichaDaMesa& f);
// Emits "mesa-quem" through the shell; a missing shell or a failed emission is ignored.
void publicar_quem(plataforma::Janela* app, std::string_view host, std::uint64_t inicio, const FichaDaMesa& f);

// ---- identity keys ----
std::optional<std::pair<std::string, ForcaDaIdentidade>> chave_de_identidade(const std::optional<std::string>& uid_do_chip,
                                                                             const std::optional<std::string>& mac);
std::optional<std::string> chave_do_mac(std::string_view mac);
// Both present, both give a key, and the keys differ.
bool macs_divergem(const std::optional<std::string>& a, const std::optional<std::string>& b);
// The twelve upper-case hex digits of a MAC written with any separators; nothing for another
// count, and for all zeros or all F.
std::optional<std::string> mac_normalizado(std::string_view mac);

// ASCII letters and digits only, letters upper-cased.
std::string normalizar_nome_de_modelo(std::string_view texto);
std::string filtrar_hex(std::string_view texto);
std::string bytes_em_hex(std::span<const std::uint8_t> bytes, std::size_t n);

}  // namespace qz::mesas
