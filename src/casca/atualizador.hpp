#pragma once
// The self-updater plug-in ("updater"): asks the maker's server for a newer version, downloads
// it, and checks its minisign signature against the configured public key. This system has no
// installer the program can run: a verified package is saved to the Downloads folder and
// "install" says so instead of installing. The package goes to a temporary file beside its
// place there as it arrives, and takes that place only once verified; the version offered must
// be the one its signed trusted comment names.
//
// Settings (environment): QZ_CHAVE_DO_ATUALIZADOR, the minisign public key as base64 of its
// key file (default below); the server is the one of the HTTP client (QZ_SERVIDOR).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plataforma/janelas.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::casca {

inline constexpr std::string_view CHAVE_PUBLICA_PADRAO =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IEUxQUMyNTFENzQ5MjlERDcKUldUWG5aSjBIU1dzNGMrUnBEdTMxZWptbE"
    "dCeHBBWTVRM00xQUN4cURvT3gvcW5KOHZ1bzcrNVgK";
// The check's answer is a short JSON record; a package is far below its bound.
inline constexpr std::size_t MAIOR_RESPOSTA_DA_BUSCA = std::size_t{64} << 10;
inline constexpr std::uint64_t MAIOR_PACOTE_DE_ATUALIZACAO = std::uint64_t{256} << 20;
inline constexpr std::string_view TEXTO_PACOTE_GRANDE_DEMAIS = "pacote grande demais";
inline constexpr std::string_view TEXTO_SEM_INSTALADOR =
    "A instalação automática de atualizações não está disponível neste sistema.";

struct ChavePublica {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> chave{};
};

// The key in its configured form: base64 of the minisign public key file.
Resultado<ChavePublica> ler_chave_publica(std::string_view base64);
// `assinatura`: the signature file, as text or as base64 of it.
Resultado<void> verificar_assinatura(std::string_view dados, std::string_view assinatura, const ChavePublica& chave);

// Whether a trusted comment names `versao` as a whole ("file:QZ-Control-2.6.0.tar.gz" names
// 2.6.0, not 2.6 nor 2.6.0.1; a "v" just before it counts as part of the name).
bool comentario_nomeia_versao(std::string_view comentario, std::string_view versao);

// The endpoint with its three placeholders filled.
std::string endereco_de_busca(std::string_view servidor);
// Whether `nova` is a later version than `atual` (numeric dotted parts; a pre-release tag
// counts as earlier than its release).
bool versao_mais_nova(std::string_view nova, std::string_view atual);

plataforma::Plugin criar_plugin_atualizador();

}  // namespace qz::casca
