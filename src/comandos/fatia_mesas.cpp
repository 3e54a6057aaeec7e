// Rows of the command table: mixer model, catalogue and discovery, and the console families'
// searches.
// comandos/lista_de_comandos.hpp lists the same names in this order; the check below keeps them in step.
#include "comandos/fatia.hpp"
#include "descoberta/comando.hpp"
#include "descoberta/sonda_de_identidade.hpp"
#include "descoberta/sondas_de_rede.hpp"
#include "mesas/mod.hpp"
#include "mesas/quem.hpp"
#include "mesas/studiolive/studiolive_busca.hpp"
#include "mesas/ui/ui_busca.hpp"
#include "mesas/x32/x32_busca.hpp"

namespace qz::comandos {

using namespace contrato;
using namespace arg;
using enum Forma;

namespace {

constexpr auto LINHAS = std::to_array<Comando>({
    // Mixer model, catalogue and discovery
    comando<"discover_mixers", T, &descoberta::discover_mixers, AppP, Opt<contrato::EnderecosDaBusca, "preferredIps">, Opt<bool, "fullScan">, Opt<std::string, "modo">, Opt<contrato::EnderecosDaBusca, "listedIps">>(),
    comando<"invalidate_mixer_identity_cache", D, &mesas::invalidate_mixer_identity_cache, Req<std::string, "ip">>(),
    comando<"mesa_abrir", T, &mesas::mesa_abrir, JanelaP, Req<std::string, "protocolo">, Req<std::string, "host">, Opt<std::uint16_t, "porta">, Opt<std::string, "modelo">, Canal<"onEvent">>(),
    // On the main thread, in the order the page sent them: as tasks, two quick writes to one
    // session could reach its driver in either order. The body only queues.
    comando<"mesa_escrever", S, &mesas::mesa_escrever, Req<std::uint32_t, "id">, Req<std::string, "caminho">, Req<Json, "valor">>(),
    comando<"mesa_fechar", T, &mesas::mesa_fechar, Req<std::uint32_t, "id">>(),
    comando<"mixer_network_kind", S, &descoberta::mixer_network_kind, Req<std::string, "ip">>(),
    comando<"probe_mixer_identity", T, &descoberta::probe_mixer_identity, AppP, Req<std::string, "ip">, Opt<std::uint16_t, "expectedChannels">, Opt<bool, "fresca">, Opt<std::string, "mac">, Opt<bool, "soUdp">>(),
    comando<"probe_mixer_reachable", T, &descoberta::probe_mixer_reachable, Req<std::string, "ip">>(),
    comando<"probe_tcp_port", T, &descoberta::probe_tcp_port, Req<std::string, "ip">, Req<std::uint16_t, "port">>(),
    comando<"resolve_mixer_mac", S, &descoberta::resolve_mixer_mac, Req<std::string, "ip">>(),
    // Console families: X32 and X-Air, StudioLive, Soundcraft Ui
    comando<"osc_buscar_x32", T, &mesas::osc_buscar_x32, Opt<contrato::EnderecosDaBusca, "ips">, Opt<std::uint64_t, "esperaMs">>(),
    comando<"ucnet_buscar_studiolive", T, &mesas::ucnet_buscar_studiolive, Opt<std::uint64_t, "esperaMs">>(),
    comando<"ui_buscar_soundcraft", T, &mesas::ui_buscar_soundcraft, Opt<contrato::EnderecosDaBusca, "ips">, Opt<bool, "varrer">, Opt<std::uint64_t, "esperaMs">>(),
});

}  // namespace

static_assert(confere_fatia(LINHAS, Fatia::mesas), "the rows and the contract disagree");

std::span<const Comando> linhas_mesas() { return LINHAS; }

}  // namespace qz::comandos
