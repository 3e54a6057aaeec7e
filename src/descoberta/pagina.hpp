#pragma once
// Whether one of the maker's consoles stands at an address that answered (or is known) on the
// link's TCP port, and its record: from the identity cache or the WebSocket identity probe,
// else from the web pages it serves (a finder table, or a model name in the text), else a
// fallback record for a console that answered but named itself nowhere.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "descoberta/mesa_descoberta.hpp"

namespace qz::descoberta {

// At most this much of one page body is read (and at most this many pieces of it).
inline constexpr std::size_t MAIOR_PAGINA = 24576;
inline constexpr int MAXIMO_DE_PEDACOS = 8;

// A plain HTTP client for the consoles' pages: no proxy, no redirects, http only. One per
// discovery call; its requests run one after another.
class ClienteDaPagina {
 public:
  // Nothing when the client cannot be built. `conexao_ms` bounds each connection.
  static std::unique_ptr<ClienteDaPagina> criar(std::uint32_t conexao_ms);
  ~ClienteDaPagina();
  ClienteDaPagina(const ClienteDaPagina&) = delete;
  ClienteDaPagina& operator=(const ClienteDaPagina&) = delete;

  // The start of the body of a 2xx answer, read piece by piece and stopped early at the words
  // VELMO, MIXER or <TITLE (any case); empty when the request failed or answered otherwise.
  std::string ler(const std::string& url, std::chrono::milliseconds limite);

 private:
  ClienteDaPagina(void* h, std::uint32_t conexao_ms) : h_(h), conexao_ms_(conexao_ms) {}
  void* h_;
  std::uint32_t conexao_ms_;
};

// Blocking; `http` may be null (no pages are then fetched).
std::optional<MesaDescoberta> sondar_titulo_da_mesa(const std::string& ip, std::uint32_t tempo_tcp_ms,
                                                    ClienteDaPagina* http, bool conhecido);

}  // namespace qz::descoberta
