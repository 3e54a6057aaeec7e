#pragma once
// The secure store: a map of texts sealed with XChaCha20-Poly1305 in "secure_store.bin", under
// a key derived (HKDF-SHA256) from a seed that the user's data protection wraps in "ss_seed".
// Nothing is kept in memory between commands; one process-wide lock serialises them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "contrato/argumentos.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/resultado.hpp"
#include "qz-comum/trava.hpp"

namespace qz::casca {

namespace fs = std::filesystem;

inline constexpr std::string_view ARQUIVO_DO_COFRE = "secure_store.bin";
inline constexpr std::string_view ARQUIVO_DA_SEMENTE = "ss_seed";
inline constexpr std::string_view SAL_DO_COFRE = "qz-mixer-vaults-pepper-lines-k7";
inline constexpr std::string_view INFO_DO_COFRE = "qz-vault-drawer-k3";
inline constexpr std::string_view PREFIXO_DO_ILEGIVEL = "secure_store.bin.corrompido-";
// Beside the store: every command holds it across processes (two programs on one home) while it
// reads and rewrites the files, and waits for it at most arquivos::PRAZO_DA_TRAVA_ENTRE_PROCESSOS.
inline constexpr std::string_view ARQUIVO_DA_TRAVA = "secure_store.bin.lock";
inline constexpr std::string_view TEXTO_COFRE_OCUPADO =
    "cofre ocupado: outro programa nesta pasta segura secure_store.bin.lock há mais de 10 s";
// The most a store file may hold, as written and as read; a change that would pass it is refused
// with TEXTO_COFRE_GRANDE_DEMAIS and leaves every file as it was.
inline constexpr std::size_t MAIOR_COFRE = std::size_t(16) << 20;
inline constexpr std::string_view TEXTO_COFRE_GRANDE_DEMAIS = "valor grande demais: o cofre passaria de 16777216 bytes";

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

Resultado<json::Json> secure_store_set(contrato::App app, std::string chave, std::string valor);
Resultado<json::Json> secure_store_remove(contrato::App app, std::string chave);
Resultado<json::Json> secure_store_load_all(contrato::App app);
Resultado<json::Json> secure_store_clear(contrato::App app);

// The commands as the table runs them: each waits in one queue that a single blocking-pool job
// works through, in order, so that a protection service that stalls holds one pool thread however
// many calls arrive. When a call fails on the protection ("data protection error: ..."), the calls
// that arrived while it ran share that error at once instead of each waiting out the same limit.
// The queue holds at most MAIOR_FILA_DO_COFRE bytes of keys and values; past that a call fails
// at once with TEXTO_FILA_DO_COFRE_CHEIA.
inline constexpr std::size_t MAIOR_FILA_DO_COFRE = std::size_t(64) << 20;
inline constexpr std::string_view TEXTO_FILA_DO_COFRE_CHEIA = "secure store busy: too many calls waiting";
void secure_store_set_na_fila(plataforma::Respondedor&& r, contrato::App app, std::string chave, std::string valor);
void secure_store_remove_na_fila(plataforma::Respondedor&& r, contrato::App app, std::string chave);
void secure_store_load_all_na_fila(plataforma::Respondedor&& r, contrato::App app);
void secure_store_clear_na_fila(plataforma::Respondedor&& r, contrato::App app);

}  // namespace qz::casca
