#pragma once
// The secure store: a map of texts sealed with XChaCha20-Poly1305 in "secure_store.bin", under
// a key derived (HKDF-SHA256) from a seed that the user's data protection wraps in "ss_seed".
// Nothing is kept in memory between commands; one process-wide lock serialises them.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "comandos/argumentos.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/resultado.hpp"
#include "qz-comum/trava.hpp"

namespace qz::cofre {

namespace fs = std::filesystem;

inline constexpr std::string_view ARQUIVO_DO_COFRE = "secure_store.bin";
inline constexpr std::string_view ARQUIVO_DA_SEMENTE = "ss_seed";
inline constexpr std::string_view SAL_DO_COFRE = "qz-mixer-vaults-pepper-lines-k7";
inline constexpr std::string_view INFO_DO_COFRE = "qz-vault-drawer-k3";
inline constexpr std::string_view PREFIXO_DO_ILEGIVEL = "secure_store.bin.corrompido-";

using Mapa = std::map<std::string, std::string>;
using Chave = std::array<std::uint8_t, 32>;

Resultado<fs::path> pasta_do_cofre();
Resultado<fs::path> caminho_do_cofre();
// Reads, and when needed makes, the seed; the 32-byte key. Wipe it after use.
Resultado<Chave> derivar_chave_do_cofre(const fs::path& pasta);
Resultado<Mapa> carregar_cofre();
Resultado<void> salvar_cofre(const Mapa& mapa);

std::optional<cripto::Bytes> selar_caixa(cripto::Vista chave, cripto::Vista nonce, cripto::Vista texto);
std::optional<cripto::Bytes> abrir_caixa_selada(cripto::Vista chave, cripto::Vista nonce, cripto::Vista selado);

TravaEnvenenavel<std::monostate>& trava_do_cofre();

Resultado<json::Json> secure_store_set(comandos::App app, std::string chave, std::string valor);
Resultado<json::Json> secure_store_remove(comandos::App app, std::string chave);
Resultado<json::Json> secure_store_load_all(comandos::App app);
Resultado<json::Json> secure_store_clear(comandos::App app);

}  // namespace qz::cofre
