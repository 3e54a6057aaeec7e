// Rows of the command table: the shell (black box, stores, keep-awake, fixed answers, windows).
// comandos/lista_de_comandos.hpp lists the same names in this order; the check below keeps them in step.
#include "comandos/fatia.hpp"
#include "casca/abertura.hpp"
#include "casca/acordado.hpp"
#include "casca/armazem_duravel.hpp"
#include "casca/cofre_seguro.hpp"
#include "casca/respostas.hpp"
#include "casca/segunda_tela.hpp"

namespace qz::comandos {

using namespace contrato;
using namespace arg;
using enum Forma;

namespace {

// The text is read and dropped.
Json nucleo_registrar_medicao(std::string) { return nullptr; }

constexpr auto LINHAS = std::to_array<Comando>({
    // Start-up log and black box
    comando<"save_black_box", S, &casca::save_black_box, AppP, Req<std::string, "text">>(),
    // Dispatcher
    comando<"nucleo_registrar_medicao", D, &nucleo_registrar_medicao, Req<std::string, "texto">>(),
    // Network state
    comando<"local_network_kind", S, &casca::local_network_kind>(),
    // Durable store
    comando<"durable_load_all", T, &casca::durable_load_all, AppP, Opt<casca::ListaDePrefixos, "adiar">>(),
    comando<"durable_load_keys", T, &casca::durable_load_keys, AppP, Req<casca::ListaDeChaves, "chaves">>(),
    comando<"durable_remove", T, &casca::durable_remove, AppP, Req<std::string, "chave">>(),
    comando<"durable_set", T, &casca::durable_set, AppP, Req<std::string, "chave">, Req<std::string, "valor">>(),
    // Secure store
    // (on the blocking pool: the user's data protection may wait on the session bus)
    comando<"secure_store_clear", T, &casca::secure_store_clear_na_fila, AppP>(),
    comando<"secure_store_load_all", T, &casca::secure_store_load_all_na_fila, AppP>(),
    comando<"secure_store_remove", T, &casca::secure_store_remove_na_fila, AppP, Req<std::string, "key">>(),
    comando<"secure_store_set", T, &casca::secure_store_set_na_fila, AppP, Req<std::string, "key">,
            Req<std::string, "value">>(),
    // Keep-awake
    comando<"set_keep_screen_on", T, &casca::set_keep_screen_on, AppP, Req<bool, "enabled">,
            Opt<std::uint64_t, "seq">>(),
    // Phone-platform commands
    comando<"get_device_type", T, imediato<&casca::nulo>, AppP>(),
    comando<"get_network_permission", T, imediato<&casca::estado_de_permissao>, AppP>(),
    comando<"get_notification_permission", T, imediato<&casca::estado_de_permissao>, AppP>(),
    comando<"get_push_token", T, imediato<&casca::nulo>, AppP>(),
    comando<"open_app_settings", T, imediato<&casca::falso>, AppP>(),
    comando<"prender_rede_wifi", T, imediato<&casca::prender_rede_wifi>, AppP, Req<bool, "ativo">>(),
    comando<"request_network_permission", T, imediato<&casca::estado_de_permissao>, AppP>(),
    comando<"request_notification_permission", T, imediato<&casca::estado_de_permissao>, AppP>(),
    comando<"servico_android_desligar", T, imediato<&casca::nulo>, AppP>(),
    comando<"servico_android_ligar", T, imediato<&casca::servico_android_ligar>, AppP,
            Req<std::string, "papel">, Opt<std::string, "mesa">>(),
    comando<"set_rotation_free", T, imediato<&casca::set_rotation_free>, AppP, Req<bool, "free">>(),
    comando<"take_push_opened", T, imediato<&casca::nulo>, AppP>(),
    // Second-screen windows
    comando<"second_screen_available", S, &casca::second_screen_available, AppP>(),
    comando<"second_screen_close", D, &casca::second_screen_close, AppP>(),
    comando<"second_screen_show", S, &casca::second_screen_show, AppP>(),
});

}  // namespace

static_assert(confere_fatia(LINHAS, Fatia::casca), "the rows and the contract disagree");

std::span<const Comando> linhas_casca() { return LINHAS; }

}  // namespace qz::comandos
