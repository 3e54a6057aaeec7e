#pragma once
// Requests to the maker's server: one process-wide HTTPS client that sends the application key
// on every request and every redirect it follows, keeps the server's cookies in memory for the
// run, and follows redirects only within the maker's server.
//
// Settings (environment, read when the client is first built):
//   QZ_SERVIDOR      host of the maker's server (default "qzcontrol.com"; "www." is accepted too)
//   QZ_CHAVE_DO_APP  application key, 64 lower-case hex characters (default below)
//   QZ_CA_EXTRA      a PEM file of extra certificate authorities, trusted beside the system's
//                    by every TLS connection of the program (see `autoridades_extras`)
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz-comum/resultado.hpp"

namespace qz::rede {

inline constexpr std::string_view SERVIDOR_PADRAO = "qzcontrol.com";
inline constexpr std::string_view CHAVE_DO_APP_PADRAO =
    "7c41e09d3fa6b25880d4c1e6f7e1c30527e8d16c4a09f3b5e2d78160ca94b3f1";
inline constexpr std::string_view CABECALHO_DA_CHAVE = "X-QZ-App-Key";
inline constexpr std::size_t MAXIMO_DE_REDIRECIONAMENTOS = 10;
inline constexpr std::string_view TEXTO_FORA_DO_SERVIDOR = "redirecionamento para fora do servidor do QZ Control";
inline constexpr std::string_view TEXTO_REDIRECIONAMENTOS_DEMAIS = "too many redirects";
inline constexpr std::string_view TEXTO_RESPOSTA_GRANDE_DEMAIS = "resposta grande demais";

struct Configuracao {
  std::string servidor = std::string(SERVIDOR_PADRAO);
  std::string chave_do_app = std::string(CHAVE_DO_APP_PADRAO);
  std::optional<std::filesystem::path> ca_extra;
  std::chrono::milliseconds tempo_de_conexao{8000};
  std::chrono::milliseconds tempo_do_pedido{15000};
  // Tests only: connections to HOST:PORT go to ADDR:PORT instead ("HOST:PORT:ADDR:PORT", empty
  // parts match anything); names and certificates are checked as usual.
  std::vector<std::string> conectar_em;
};

// The settings from the environment, over the defaults; an error names the setting, never
// its value.
Resultado<Configuracao> configuracao_do_ambiente();
// Tests: the settings the shared client is built with; a client built before is dropped.
void definir_configuracao(Configuracao c);
// The file of extra certificate authorities in the settings the shared client is built with
// (those of `definir_configuracao`, else QZ_CA_EXTRA): one trust set for every TLS connection
// of the program, the maker's server and the page's wss connections alike.
std::optional<std::filesystem::path> autoridades_extras();

struct Resposta {
  long status = 0;
  std::string corpo;       // empty when the caller took the body through `ao_receber`
  std::string url_final;   // after redirects
  std::vector<std::pair<std::string, std::string>> cabecalhos;  // of the final response
};

struct OpcoesDoPedido {
  // Replaces the client's time for the whole request.
  std::optional<std::chrono::milliseconds> limite;
  // The most bytes the final body may have, kept or handed to `ao_receber`: a longer announced
  // length ends the request before its body, a body that grows past it at the piece that
  // crosses, both with TEXTO_RESPOSTA_GRANDE_DEMAIS.
  std::optional<std::uint64_t> maior_corpo;
  // Once the final response's headers are in: its status and announced length.
  std::function<void(long status, std::optional<std::uint64_t> tamanho)> ao_comecar;
  // Pieces of the final body in order; false stops the request ("request cancelled").
  std::function<bool(std::string_view pedaco)> ao_receber;
  // Asked at least every 100 ms while the request waits on the network; false stops it
  // ("request cancelled").
  std::function<bool()> seguir;
};

class ClienteHttp {
 public:
  static Resultado<std::shared_ptr<ClienteHttp>> criar(Configuracao c);
  ~ClienteHttp();
  ClienteHttp(const ClienteHttp&) = delete;
  ClienteHttp& operator=(const ClienteHttp&) = delete;

  // A GET request; redirects are followed under `politica_de_redirecionamento`.
  Resultado<Resposta> obter(const std::string& url, const OpcoesDoPedido& opcoes = {});
  const Configuracao& configuracao() const;

  struct Estado;

 private:
  explicit ClienteHttp(std::unique_ptr<Estado> e);
  std::unique_ptr<Estado> e_;
};

// The shared client, built on first use; "client build error: ..." when it cannot be built
// (and the next call tries again).
Resultado<std::shared_ptr<ClienteHttp>> montar_pedido_http();

// `visitados`: the first address and each redirect followed so far. Nothing to follow, or the
// text that stops the request.
std::optional<std::string> politica_de_redirecionamento(const std::vector<std::string>& visitados,
                                                        const std::string& proxima, std::string_view servidor);
// https, no user or password, no explicit port but 443, and the host is the server or "www." and it.
bool url_permitida(std::string_view url, std::string_view servidor);

}  // namespace qz::rede
