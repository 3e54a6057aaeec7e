#pragma once
// The studio remote: tablets on the local network drive the studio over authenticated
// WebSocket sessions on TCP 8098 and find it through discovery datagrams on UDP 8098. The
// service hands the tablets' commands to the page and the page's texts to the tablets; it does
// not act on the commands itself.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contrato/argumentos.hpp"
#include "qz-comum/json.hpp"
#include "rede/servidor_websocket.hpp"

namespace qz::studio::remoto {

using Chave = std::array<std::uint8_t, 32>;

inline constexpr std::uint16_t PORTA = 8098;
inline constexpr std::size_t MAIOR_MENSAGEM = 4096;
inline constexpr std::size_t MAIOR_ENVIO_DA_PAGINA = 262144;
inline constexpr std::size_t MAXIMO_DE_TABLETS = 4;
inline constexpr std::size_t MAXIMO_DE_CONEXOES = 8;
inline constexpr std::size_t MAXIMO_POR_ENDERECO = 3;
// Of an address's connections, at most this many may be still without a proof (in the
// handshake or before the proof), so that a few addresses re-opening connections cannot keep a
// tablet out; and that phase ends this long after the connection was accepted.
inline constexpr std::size_t MAXIMO_SEM_PROVA_POR_ENDERECO = 1;
inline constexpr auto PRAZO_SEM_PROVA = std::chrono::seconds(5);
// An address whose connection took the place of another's may do so again only this long after,
// unless it is clean (rede/escuta.hpp).
inline constexpr auto INTERVALO_DOS_CORTES_POR_ENDERECO = std::chrono::seconds(5);

// Fixed texts that the tablet client shares with this program.
inline constexpr std::string_view ROTULO_DA_IMPRESSAO = "qz-control studio id";           // 20
inline constexpr std::string_view ROTULO_DA_PROVA_DO_CLIENTE = "qzrc-cli";                // 8
inline constexpr std::string_view ROTULO_DA_PROVA_DO_SERVIDOR = "qzrc-srv";               // 8
inline constexpr std::string_view ROTULO_DA_CHAVE_DA_SESSAO = "qz-control studio remote 1";  // 26
inline constexpr std::uint8_t DIRECAO_DE_ENVIO = 0x01;        // host -> tablet
inline constexpr std::uint8_t DIRECAO_DE_RECEBIMENTO = 0x02;  // tablet -> host

// Drops U+0000..U+001F and U+007F..U+009F and keeps at most `n` of the other characters.
std::string limpar_nome_do_tablet(std::string_view texto, std::size_t n);
// The pairing key: 64 hexadecimal digits, either case, after trimming white space.
std::optional<Chave> ler_chave(std::string_view texto);
// Trimmed text of exactly 2 * N hexadecimal digits.
std::optional<std::array<std::uint8_t, 32>> ler_hex_32(std::string_view texto);
std::optional<std::array<std::uint8_t, 8>> ler_hex_8(std::string_view texto);
// First 4 bytes of SHA-256 over the fingerprint label and the key, as 8 lower-case digits.
std::string impressao_da_chave(const Chave& chave);
std::array<std::uint8_t, 32> prova_do_cliente(const Chave& chave, const Chave& ns, const Chave& nc);
std::array<std::uint8_t, 32> prova_do_servidor(const Chave& chave, const Chave& ns, const Chave& nc);
Chave chave_da_sessao_remota(const Chave& chave, const Chave& ns, const Chave& nc);
// The first 8 bytes of the envelope code, as 16 lower-case digits.
std::string codigo_do_envelope(const Chave& sessao, std::uint8_t direcao, std::uint64_t ch, std::string_view m);
// 10/8, 172.16/12, 192.168/16, 169.254/16 and 127/8 (host order): the addresses the remote
// answers, on its discovery socket and on its listener alike.
bool endereco_do_remoto(std::uint32_t endereco);
// A dotted IPv4 address to search besides the broadcasts: none for 0.0.0.0, 255.255.255.255,
// multicast and anything that does not read strictly (host order).
std::optional<std::uint32_t> alvo_da_procura(std::string_view texto);
// One discovery answer read strictly; nothing when it is not one.
std::optional<json::Json> ler_resposta_da_procura(std::string_view datagrama, const std::string& ip);

// A text of a proven tablet read as its envelope {"ch","h","m"}: the counter and the message
// when "h" is the session's code for them and the counter is past `ultimo`; nothing otherwise
// (the session ends).
struct Envelope {
  std::uint64_t ch = 0;
  std::string m;
};
std::optional<Envelope> abrir_envelope(std::string_view texto, const Chave& sessao, std::uint64_t ultimo);
// The command an envelope's message holds: an object whose "t" is one of the commands a tablet
// may send ("ping" included); nothing for anything else, which the session ignores.
std::optional<json::Json> comando_do_tablet(std::string_view m);
// A tablet's WebSocket on an accepted socket (taken, closed with it): the shared server with the
// remote's settings (its message limit, one frame a message, its strict handshake and close).
std::unique_ptr<rede::ConexaoDoServidorWebSocket> websocket_do_tablet(int fd);

// A search lists at most this many studios: past it, the one that answered first goes.
inline constexpr std::size_t MAXIMO_DE_ESTUDIOS_ACHADOS = 64;

// The commands.
Resultado<json::Json> studio_remoto_ligar(contrato::App app, std::string chave, std::string nome);
Resultado<json::Json> studio_remoto_desligar();
Resultado<json::Json> studio_remoto_clientes();
Resultado<json::Json> studio_remoto_enviar(std::string mensagem);
// Blocks for a little over 1.6 s: its row runs it as a wait of the runtime.
json::Json studio_remoto_procurar(std::optional<std::string> ip);

}  // namespace qz::studio::remoto
