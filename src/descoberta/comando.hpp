#pragma once
// `discover_mixers`: the maker's consoles on the local networks, found by UDP hellos (broadcast
// and direct), TCP checks of the known addresses, a sweep of the local subnets when the mode
// asks for one, and web-page probes of the TCP candidates; one record per console, sorted by
// address text. On the way it publishes the addresses that answered over UDP and an identity
// sheet per console.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contrato/argumentos.hpp"
#include "descoberta/alvos.hpp"
#include "descoberta/mesa_descoberta.hpp"
#include "plataforma/janela.hpp"
#include "rede/redes_locais.hpp"

namespace qz::descoberta {

// Known TCP checks run at most this many at a time.
inline constexpr std::size_t MAXIMO_DE_CHECAGENS_JUNTAS = 64;
// Addresses one call may name in each of "preferredIps" and "listedIps" (the searches' bound); a
// longer list is refused before the search starts.
using contrato::EnderecosDaBusca;

// "rapida", "completa" or "manual" exactly; anything else follows `completa_pedida`.
ModoDeDescoberta modo_da_descoberta(const std::optional<std::string>& modo, std::optional<bool> completa_pedida);
// Trimmed texts that read as private dotted IPv4 addresses, in order (repeats dropped when asked).
std::vector<std::uint32_t> ler_enderecos_privados(const std::vector<std::string>& textos, bool sem_repetidos);

struct PedidoDeDescoberta {
  std::vector<std::string> preferidos;
  std::vector<std::string> listados;
  std::optional<bool> completa;
  std::optional<std::string> modo;
};

struct ResultadoDaDescoberta {
  std::vector<MesaDescoberta> mesas;  // sorted by address text
  std::vector<std::string> sombra;    // addresses that answered over UDP, first met first
};

// Blocking: runs the phases one after another on the calling thread (never a runtime worker).
// Events go to `app` when there is one.
ResultadoDaDescoberta descobrir_mesas(const PedidoDeDescoberta& pedido, const rede::RedesLocais& redes, plataforma::Janela* app);

void discover_mixers(plataforma::Respondedor r, contrato::App app, std::optional<EnderecosDaBusca> preferidos,
                     std::optional<bool> completa, std::optional<std::string> modo,
                     std::optional<EnderecosDaBusca> listados);

}  // namespace qz::descoberta
