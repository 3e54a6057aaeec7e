#pragma once
// Who a console is: the maker's console names found in free text (web-page titles, router
// client tables, hello replies), and the identity cache of what the consoles on the network
// recently said they are.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mesas/texto_do_aparelho.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/trava.hpp"

namespace qz::mesas {

// ---- console names in free text ----

// 18 -> 16, 22 -> 20, 26 -> 24, 34 -> 32; any other count unchanged.
std::uint16_t normalizar_canais(std::uint16_t canais);

struct NomeReconhecido {
  std::string nome;                     // the whole text, ASCII letters upper-cased
  std::optional<std::uint16_t> canais;  // absent when the name's number is not readable
  bool operator==(const NomeReconhecido&) const = default;
};

// Recognises a model name of the maker's families anywhere in the text (DRAVIN<n>,
// VELMO<n>) or at its start (TLV99007/8, KT/KTR 16/20/24/32), trying DRAVIN, TLV, KT and
// VELMO in that order; the first that matches decides. Nothing when none matches.
std::optional<NomeReconhecido> reconhecer_nome_de_mesa(std::string_view texto);

// 12 VELMO12, 16 VELMO16, 20 DRAVIN20, 24 VELMO24, 32 VELMO32; any other count nothing.
std::optional<std::string_view> nome_pelos_canais(std::uint16_t canais);

// ---- identity cache ----

struct IdentidadeGuardada {
  std::optional<std::string> nome_do_aparelho;
  std::optional<std::string> versao_do_firmware;
  std::optional<std::string> codigo_de_identidade;
  std::optional<std::string> uid_do_chip;
  std::optional<std::string> mac;
  std::optional<std::uint16_t> canais;
  std::uint64_t guardada_em_ms = 0;
};

struct CacheDeIdentidade {
  std::unordered_map<std::string, IdentidadeGuardada> por_ip;
  std::unordered_map<std::string, IdentidadeGuardada> por_chave;
  std::unordered_map<std::string, std::string> chave_do_ip;
};

// Each map of the cache and the model-code memory holds at most this many entries; a new one
// beyond it takes the place of the oldest.
inline constexpr std::size_t MAXIMO_DE_IDENTIDADES = 4096;

TravaEnvenenavel<CacheDeIdentidade>& cache_de_identidade();

// Fresh while now - stored <= lifetime: 10 minutes with a channel count, else 90 s; a clock
// that went back counts as no time, and a clock before 1970 makes every entry fresh.
bool fresca(const IdentidadeGuardada& e, std::uint64_t agora_ms, bool relogio_antes_de_1970);

// Stores the entry for the address (and under `chave`, when given); the three maps change in
// one holding of the lock.
void guardar_identidade(const std::string& ip, IdentidadeGuardada entrada, std::optional<std::string> chave);
// A console's answer (its firmware build is not kept) with the MAC it was seen with, under the
// identity key its chip uid or MAC gives.
void guardar_identidade(const std::string& ip, const TextoDoAparelho& registro, std::optional<std::string> mac);

// Lookups hand out copies, never references into the cache; stale entries are ignored.
IdentidadeGuardada copiar_identidade_guardada(const IdentidadeGuardada& e);
std::optional<IdentidadeGuardada> identidade_por_ip(const std::string& ip);
// The entry under the key the address last stored, unless `mac` and the entry's MAC diverge.
std::optional<IdentidadeGuardada> identidade_pela_chave_do_ip(const std::string& ip, const std::optional<std::string>& mac);
// The entry under the MAC's key, only when it has a firmware version and no chip uid.
std::optional<IdentidadeGuardada> identidade_pelo_mac(std::string_view mac);

// Forgets what the cache and discovery hold for the address; answers null.
json::Json invalidate_mixer_identity_cache(std::string ip);

// ---- model-code memory: the catalogue code a hello reply announced, for 300000 ms ----
struct ModeloDoHello {
  bool conhecido = false;
  std::uint8_t codigo = 0;
  bool operator==(const ModeloDoHello&) const = default;
};
void lembrar_modelo_do_hello(const std::string& ip, std::uint8_t codigo);
ModeloDoHello modelo_do_hello_recente(const std::string& ip);

}  // namespace qz::mesas
