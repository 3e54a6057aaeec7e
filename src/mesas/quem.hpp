#pragma once
// Who a console is: the maker's console names found in free text (web-page titles, router
// client tables, hello replies), and the identity cache of what the consoles on the network
// recently said they are.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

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

TravaEnvenenavel<CacheDeIdentidade>& cache_de_identidade();

// Fresh while now - stored <= lifetime: 10 minutes with a channel count, else 90 s; a clock
// that went back counts as no time, and a clock before 1970 makes every entry fresh.
bool fresca(const IdentidadeGuardada& e, std::uint64_t agora_ms, bool relogio_antes_de_1970);

// Stores the entry for the address (and under its identity key, when it has one).
void guardar_identidade(const std::string& ip, IdentidadeGuardada entrada, std::optional<std::string> chave);
std::optional<IdentidadeGuardada> identidade_por_ip(const std::string& ip);

// Forgets what the cache and discovery hold for the address; answers null.
json::Json invalidate_mixer_identity_cache(std::string ip);

}  // namespace qz::mesas
