#pragma once
// The durable store: small named texts of the page, one file per key under "conta" of the
// local application-data folder, in a scope folder per user ("u" and digits) or device-wide
// ("_aparelho"). Every operation runs under one process-wide lock, on the blocking pool.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contrato/argumentos.hpp"
#include "qz-comum/resultado.hpp"
#include "qz-comum/trava.hpp"

namespace qz::casca {

namespace fs = std::filesystem;

inline constexpr std::string_view PASTA_DO_ARMAZEM = "conta";
inline constexpr std::string_view ESCOPO_DO_APARELHO = "_aparelho";
inline constexpr std::size_t MAIOR_CHAVE = 4096;
inline constexpr std::size_t MAIOR_NOME_ESCAPADO = 196;
// The most a key's file may hold, as written and as read: a set whose file would pass it is
// refused with TEXTO_VALOR_GRANDE_DEMAIS and changes nothing.
inline constexpr std::size_t MAIOR_ARQUIVO_DA_CHAVE = std::size_t(16) << 20;
inline constexpr std::string_view TEXTO_VALOR_GRANDE_DEMAIS =
    "valor grande demais: o arquivo da chave passaria de 16777216 bytes";
// Beside the root ("conta.lock"): writes and removals hold it across processes (two programs on
// one home), waiting at most arquivos::PRAZO_DA_TRAVA_ENTRE_PROCESSOS.
inline constexpr std::string_view SUFIXO_DA_TRAVA = ".lock";
inline constexpr std::string_view TEXTO_ARMAZEM_OCUPADO =
    "armazém ocupado: outro programa nesta pasta segura conta.lock há mais de 10 s";

// The most keys one durable_load_keys may ask for, and the most prefixes one durable_load_all may
// defer: a call holds the store's lock for all of its keys (a million took 28 s, and every set
// behind it waited), so a longer list is refused before the lock is taken.
inline constexpr std::size_t MAIS_CHAVES_POR_CARGA = 10000;
inline constexpr std::string_view TEXTO_CHAVES_DEMAIS = "chaves demais: no máximo 10000 por chamada";
inline constexpr std::size_t MAIS_PREFIXOS_ADIADOS = 1000;
inline constexpr std::string_view TEXTO_PREFIXOS_DEMAIS = "prefixos demais em adiar: no máximo 1000 por chamada";

// The record of a ".kv" file.
struct Par {
  std::string k;
  std::string v;
};

struct CargaDoArmazem {
  std::map<std::string, std::string> valores;
  std::vector<std::string> adiadas;
  std::vector<std::string> ilegiveis;
};
json::Json para_json(const CargaDoArmazem& c);

std::string escopo_da_chave(std::string_view chave);
std::string nome_de_arquivo_da_chave(std::string_view chave);
// The key a ".val" file name stands for (without its folder test), or nothing.
std::optional<std::string> chave_do_nome_val(std::string_view nome);

Resultado<fs::path> caminho_da_chave(const fs::path& raiz, std::string_view chave);
Resultado<void> gravar_par(const fs::path& raiz, std::string_view chave, std::string_view valor);
Resultado<void> apagar_chave(const fs::path& raiz, std::string_view chave);
CargaDoArmazem carregar_chaves(const fs::path& raiz, const std::vector<std::string>& chaves);
Resultado<CargaDoArmazem> carregar_armazem(const fs::path& raiz, const std::vector<std::string>& prefixos);
std::optional<Par> ler_par(const fs::path& caminho);

// The store's root: the local application-data folder joined with "conta".
Resultado<fs::path> raiz_do_armazem();

// `trava_do_armazem`; once poisoned, every command answers "lock poisoned".
TravaEnvenenavel<std::monostate>& trava_do_armazem();

// The page's commands: each answers from the blocking pool.
void durable_set(plataforma::Respondedor r, contrato::App app, std::string chave, std::string valor);
void durable_remove(plataforma::Respondedor r, contrato::App app, std::string chave);
using ListaDeChaves = contrato::ListaLimitada<std::string, MAIS_CHAVES_POR_CARGA>;
using ListaDePrefixos = contrato::ListaLimitada<std::string, MAIS_PREFIXOS_ADIADOS>;
void durable_load_keys(plataforma::Respondedor r, contrato::App app, ListaDeChaves chaves);
void durable_load_all(plataforma::Respondedor r, contrato::App app, std::optional<ListaDePrefixos> adiar);

}  // namespace qz::casca

template <>
struct qz::json::DescricaoDoRegistro<qz::casca::Par> {
  static constexpr std::string_view nome = "Par";
  static constexpr auto campos = std::tuple(campo("k", &qz::casca::Par::k), campo("v", &qz::casca::Par::v));
};
