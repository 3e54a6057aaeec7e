#pragma once
// The identity cache: what the maker's consoles on the network recently said they are.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "qz-comum/json.hpp"
#include "qz-comum/trava.hpp"

namespace qz::mesas {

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
