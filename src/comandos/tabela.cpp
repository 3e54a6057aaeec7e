// The table of every command the page can call, grouped by the part of the program that owns
// its body. Names are matched byte for byte; arguments are read in the order written here.
#include <algorithm>
#include <array>

#include "abertura.hpp"
#include "acordado.hpp"
#include "armazem_duravel.hpp"
#include "respostas_da_casca.hpp"
#include "cofre_seguro.hpp"
#include "comandos/despachante.hpp"
#include "comandos/pendentes.hpp"
#include "iem_host/rotas.hpp"
#include "mesas/mod.hpp"
#include "mesas/quem.hpp"
#include "mesas/x32_busca.hpp"
#include "midi/midi.hpp"
#include "nucleo/conexao.hpp"
#include "nucleo/musico.hpp"
#include "nucleo/ponte.hpp"
#include "nucleo/teste.hpp"
#include "second_screen.hpp"
#include "studio/demo_som.hpp"
#include "studio/microfone.hpp"
#include "studio/processar.hpp"
#include "studio/projetos.hpp"

namespace qz::comandos {

using namespace arg;
using enum Forma;

namespace {

// The text is read and dropped.
Json nucleo_registrar_medicao(std::string) { return nullptr; }

constexpr auto TABELA = std::to_array<Comando>({
    // Start-up log and black box
    comando<"save_black_box", S, &abertura::save_black_box, AppP, Req<std::string, "text">>(),
    // Dispatcher
    comando<"nucleo_registrar_medicao", D, &nucleo_registrar_medicao, Req<std::string, "texto">>(),
    // Demo sound answered by the shell
    comando<"demo_som_disponivel", S, &casca_respostas::demo_som_disponivel>(),
    comando<"demo_som_painel", S, &casca_respostas::demo_som_painel>(),
    comando<"demo_som_parametros", S, &casca_respostas::demo_som_parametros, Req<std::vector<float>, "parametros">>(),
    comando<"demo_som_pausar", S, &casca_respostas::demo_som_pausar, Req<bool, "sim">>(),
    comando<"demo_som_pular", S, &casca_respostas::demo_som_pular, Req<std::uint64_t, "posicao">>(),
    comando<"demo_som_repetir", S, &casca_respostas::demo_som_repetir, Opt<std::pair<std::uint64_t, std::uint64_t>, "trecho">>(),
    // Studio and network state
    comando<"local_network_kind", S, &casca_respostas::local_network_kind>(),
    comando<"studio_cpu", S, &casca_respostas::studio_cpu>(),
    comando<"studio_disponivel", S, &casca_respostas::studio_disponivel>(),
    comando<"studio_microfone_estado", S, &casca_respostas::studio_microfone_estado>(),
    comando<"studio_pedir_microfone", S, &casca_respostas::studio_microfone_estado>(),
    comando<"studio_pode_sair", S, &casca_respostas::studio_pode_sair>(),
    comando<"studio_segurar_saida", S, &casca_respostas::studio_segurar_saida, Req<bool, "segurar">>(),
    // Durable store
    comando<"durable_load_all", T, &armazem::durable_load_all, AppP, Opt<std::vector<std::string>, "adiar">>(),
    comando<"durable_load_keys", T, &armazem::durable_load_keys, AppP, Req<std::vector<std::string>, "chaves">>(),
    comando<"durable_remove", T, &armazem::durable_remove, AppP, Req<std::string, "chave">>(),
    comando<"durable_set", T, &armazem::durable_set, AppP, Req<std::string, "chave">, Req<std::string, "valor">>(),
    // Secure store
    comando<"secure_store_clear", T, &cofre::secure_store_clear, AppP>(),
    comando<"secure_store_load_all", T, &cofre::secure_store_load_all, AppP>(),
    comando<"secure_store_remove", T, &cofre::secure_store_remove, AppP, Req<std::string, "key">>(),
    comando<"secure_store_set", T, &cofre::secure_store_set, AppP, Req<std::string, "key">, Req<std::string, "value">>(),
    // Keep-awake
    comando<"set_keep_screen_on", T, &acordado::set_keep_screen_on, AppP, Req<bool, "enabled">, Opt<std::uint64_t, "seq">>(),
    // Phone-platform commands
    comando<"get_device_type", T, &casca_respostas::nulo, AppP>(),
    comando<"get_network_permission", T, &casca_respostas::estado_de_permissao, AppP>(),
    comando<"get_notification_permission", T, &casca_respostas::estado_de_permissao, AppP>(),
    comando<"get_push_token", T, &casca_respostas::nulo, AppP>(),
    comando<"open_app_settings", T, &casca_respostas::falso, AppP>(),
    comando<"prender_rede_wifi", T, &casca_respostas::prender_rede_wifi, AppP, Req<bool, "ativo">>(),
    comando<"request_network_permission", T, &casca_respostas::estado_de_permissao, AppP>(),
    comando<"request_notification_permission", T, &casca_respostas::estado_de_permissao, AppP>(),
    comando<"servico_android_desligar", T, &casca_respostas::nulo, AppP>(),
    comando<"servico_android_ligar", T, &casca_respostas::servico_android_ligar, AppP, Req<std::string, "papel">, Opt<std::string, "mesa">>(),
    comando<"set_rotation_free", T, &casca_respostas::set_rotation_free, AppP, Req<bool, "free">>(),
    comando<"take_push_opened", T, &casca_respostas::nulo, AppP>(),
    // Second-screen windows
    comando<"second_screen_available", S, &segunda_tela::second_screen_available, AppP>(),
    comando<"second_screen_close", D, &segunda_tela::second_screen_close, AppP>(),
    comando<"second_screen_show", S, &segunda_tela::second_screen_show, AppP>(),
    // Mixer model, catalogue and discovery
    comando<"discover_mixers", T, pendente, AppP, Opt<std::vector<std::string>, "preferredIps">, Opt<bool, "fullScan">, Opt<std::string, "modo">, Opt<std::vector<std::string>, "listedIps">>(),
    comando<"invalidate_mixer_identity_cache", D, &mesas::invalidate_mixer_identity_cache, Req<std::string, "ip">>(),
    comando<"mesa_abrir", T, &mesas::mesa_abrir, JanelaP, Req<std::string, "protocolo">, Req<std::string, "host">, Opt<std::uint16_t, "porta">, Opt<std::string, "modelo">, Canal<"onEvent">>(),
    comando<"mesa_escrever", T, &mesas::mesa_escrever, Req<std::uint32_t, "id">, Req<std::string, "caminho">, Req<Json, "valor">>(),
    comando<"mesa_fechar", T, &mesas::mesa_fechar, Req<std::uint32_t, "id">>(),
    comando<"mixer_network_kind", S, pendente, Req<std::string, "ip">>(),
    comando<"probe_mixer_identity", T, pendente, AppP, Req<std::string, "ip">, Opt<std::uint16_t, "expectedChannels">, Opt<bool, "fresca">, Opt<std::string, "mac">, Opt<bool, "soUdp">>(),
    comando<"probe_mixer_reachable", T, pendente, Req<std::string, "ip">>(),
    comando<"probe_tcp_port", T, pendente, Req<std::string, "ip">, Req<std::uint16_t, "port">>(),
    comando<"resolve_mixer_mac", S, pendente, Req<std::string, "ip">>(),
    // Console link core
    comando<"nucleo_abrir", T, &nucleo::nucleo_abrir, JanelaP, Req<std::string, "ip">, Opt<bool, "rd">, Opt<std::uint64_t, "prazoMs">, Opt<std::uint8_t, "sku">, Opt<std::uint32_t, "canais">, Opt<bool, "significado">, Opt<bool, "tabela">, Canal<"canal">>(),
    comando<"nucleo_bomba", S, &nucleo::nucleo_bomba, Req<std::uint32_t, "id">, Req<std::vector<nucleo::LeituraDaBomba>, "leituras">, Req<std::uint64_t, "entregaMs">, Req<std::uint64_t, "limiteMs">>(),
    comando<"nucleo_bomba_parar", S, &nucleo::nucleo_bomba_parar, Req<std::uint32_t, "id">>(),
    comando<"nucleo_conexoes_vivas", S, &nucleo::nucleo_conexoes_vivas, JanelaP>(),
    comando<"nucleo_escrever", S, &nucleo::nucleo_escrever, Req<std::uint32_t, "id">, Req<std::string, "caminho">, Req<Json, "valor">>(),
    comando<"nucleo_fechar", T, &nucleo::nucleo_fechar, Req<std::uint32_t, "id">>(),
    comando<"nucleo_presenca", S, &nucleo::nucleo_presenca, Req<std::uint32_t, "id">, Opt<bool, "segundoPlano">>(),
    comando<"nucleo_tabela", S, &nucleo::nucleo_tabela, Req<std::uint32_t, "id">>(),
    comando<"pref_m1", T, &nucleo::pref_m1, AppP, Req<std::string, "ip">, Req<std::vector<nucleo::Fonte>, "fontes">>(),
    comando<"pref_m2", S, &nucleo::pref_m2, Req<std::uint32_t, "id">, Opt<std::string, "a2">>(),
    comando<"pref_m3", S, &nucleo::pref_m3, Req<std::uint32_t, "id">, Req<std::string, "c">, Req<Json, "v">>(),
    comando<"pref_m4", S, &nucleo::pref_m4, Req<std::uint32_t, "id">>(),
    // X32 and X-Air
    comando<"osc_buscar_x32", T, &mesas::osc_buscar_x32, Opt<std::vector<std::string>, "ips">, Opt<std::uint64_t, "esperaMs">>(),
    // StudioLive
    comando<"ucnet_buscar_studiolive", T, pendente, Opt<std::uint64_t, "esperaMs">>(),
    // Soundcraft Ui
    comando<"ui_buscar_soundcraft", T, pendente, Opt<std::vector<std::string>, "ips">, Opt<bool, "varrer">, Opt<std::uint64_t, "esperaMs">>(),
    // Device bridges
    comando<"midi_abrir", T, pendente, AppP, Req<std::string, "nome">, Canal<"canal">>(),
    comando<"midi_abrir_bluetooth", T, &midi::midi_abrir_bluetooth>(),
    comando<"midi_enviar", T, pendente, Req<std::string, "nome">, Req<std::vector<std::vector<std::uint8_t>>, "mensagens">>(),
    comando<"midi_fechar", T, pendente, Req<std::string, "nome">>(),
    comando<"midi_portas", T, pendente, AppP>(),
    comando<"midi_salvar_comandos", T, pendente, AppP, Req<std::string, "nome">, Req<std::string, "conteudo">>(),
    comando<"midi_vigiar", T, pendente, AppP, Canal<"canal">>(),
    // In-ear monitors: messages and commands
    comando<"iem_approve_musician", T, pendente, AppP, Req<std::string, "deviceId">, Req<std::uint8_t, "auxIndex">, Req<std::string, "kind">, Req<std::vector<std::string>, "channelNames">, Req<std::vector<std::string>, "channelColors">, Req<std::vector<std::uint16_t>, "sends">, Req<std::uint16_t, "master">, Req<bool, "auxLinked">, Req<std::vector<std::uint16_t>, "pans">, Req<std::vector<std::uint16_t>, "links">, Opt<RegistroAdiado<"SourceInfo">, "digi">, Req<std::vector<RegistroAdiado<"SourceInfo">>, "fx">, Req<std::string, "auxLabel">>(),
    comando<"iem_bridge_heartbeat", T, pendente, Req<bool, "mesaOnline">>(),
    comando<"iem_discover_host", T, pendente, Req<std::string, "code">, Opt<std::string, "lastIp">>(),
    comando<"iem_discover_sessions", T, pendente, Opt<bool, "leve">, Opt<std::vector<std::string>, "conhecidos">>(),
    comando<"iem_merge_mixer_signals", S, pendente, Req<RegistroAdiado<"KnownMixerRecord">, "record">, Req<RegistroAdiado<"IdentitySignals">, "signals">>(),
    comando<"iem_push_aux_pan", T, pendente, Req<std::uint8_t, "auxIndex">, Req<std::uint16_t, "channel">, Req<std::uint16_t, "value">>(),
    comando<"iem_push_aux_send", T, pendente, Req<std::uint8_t, "auxIndex">, Req<std::uint16_t, "channel">, Req<std::uint16_t, "value">>(),
    comando<"iem_push_estado_dos_envios", T, pendente, Req<std::uint8_t, "auxIndex">, Opt<std::vector<std::uint16_t>, "mudos">, Req<bool, "separado">>(),
    comando<"iem_push_folders", T, pendente, Req<std::uint8_t, "auxIndex">, Req<Json, "folders">, Req<Json, "state">>(),
    comando<"iem_push_meters", T, pendente, Req<std::vector<std::int16_t>, "ch">, Req<std::vector<std::int16_t>, "digi">, Req<std::vector<std::vector<std::int16_t>>, "fx">>(),
    comando<"iem_push_pastas_desligadas", T, pendente, Req<std::uint8_t, "auxIndex">, Req<std::vector<std::int64_t>, "dcas">, Req<std::uint64_t, "em">>(),
    comando<"iem_remove_musician", T, pendente, AppP, Req<std::string, "deviceId">, Req<std::string, "reason">>(),
    comando<"iem_resolve_mixer_identity", S, pendente, Req<RegistroAdiado<"IdentitySignals">, "signals">, Req<std::vector<RegistroAdiado<"KnownMixerRecord">>, "known">>(),
    comando<"iem_resume_session", T, pendente, AppP, Req<std::string, "code">, Req<std::vector<RegistroAdiado<"ResumeSlot">>, "roster">, Req<std::uint16_t, "channelCount">, Req<std::uint8_t, "auxCount">, Req<std::vector<RegistroAdiado<"AuxMixSeed">>, "mixSeed">, Opt<std::string, "mesaIp">, Opt<std::string, "mixerName">, Opt<std::string, "mesaId">>(),
    comando<"iem_start_session", T, pendente, AppP, Req<std::uint16_t, "channelCount">, Req<std::uint8_t, "auxCount">, Opt<std::string, "mesaIp">, Opt<std::vector<RegistroAdiado<"ResumeSlot">>, "knownMembers">, Opt<std::string, "code">, Opt<std::string, "mixerName">, Opt<std::string, "mesaId">>(),
    comando<"iem_stop_session", T, pendente>(),
    // In-ear monitors: sessions and musicians
    comando<"iem_apply_scene", S, pendente, Req<std::vector<RegistroAdiado<"AuxMixSeed">>, "auxSeeds">>(),
    comando<"iem_await_approval", S, pendente, Req<std::string, "deviceId">>(),
    comando<"iem_decline_request", S, pendente, AppP, Req<std::string, "deviceId">>(),
    comando<"iem_direto_oferecer", S, pendente, Req<std::string, "deviceId">, Opt<Json, "info">, Req<std::uint16_t, "mascara">, Opt<std::string, "motivo">, Opt<Json, "permissoes">>(),
    comando<"iem_gerente_chave", S, pendente, Opt<std::string, "chave">>(),
    comando<"iem_gerente_estado", S, pendente, Req<Json, "estado">>(),
    comando<"iem_get_aux_scene_state", S, pendente, Req<std::uint8_t, "auxIndex">>(),
    comando<"iem_list_slots", S, pendente>(),
    comando<"iem_offer_fones", S, pendente, Req<std::string, "deviceId">>(),
    comando<"iem_prime_local_network", S, pendente>(),
    comando<"iem_provide_join_snapshot", S, pendente, Req<std::string, "requestId">, Req<RegistroAdiado<"JoinSnapshotResponse">, "response">>(),
    comando<"iem_renomear", S, pendente, AppP, Req<std::string, "deviceId">, Req<std::string, "name">>(),
    comando<"iem_rotas", D, &iem::iem_rotas, Opt<std::uint32_t, "conexao">, Req<std::vector<iem::FoneJs>, "fones">>(),
    comando<"iem_session_info", S, pendente>(),
    comando<"iem_set_fones", S, pendente, Req<std::vector<RegistroAdiado<"FoneInfo">>, "fones">>(),
    comando<"iem_set_locked", S, pendente, AppP, Opt<std::string, "deviceId">, Req<bool, "locked">>(),
    comando<"iem_set_mesa_anunciada", S, pendente, Req<std::string, "mixerName">, Opt<std::string, "mesaId">>(),
    comando<"iem_set_paused", S, pendente, Req<bool, "paused">>(),
    comando<"iem_set_slot_aux", S, pendente, AppP, Req<std::string, "deviceId">, Req<std::uint8_t, "auxIndex">, Req<std::string, "kind">>(),
    // Studio mix plan
    comando<"studio_monitor_plano", S, pendente, Req<Json, "plano">>(),
    comando<"studio_roteiro", S, pendente, Opt<Json, "roteiro">>(),
    comando<"studio_trocar_plano", S, pendente, Req<Json, "plano">>(),
    // Studio session commands
    comando<"studio_abrir_ajustes_microfone", D, &studio::studio_abrir_ajustes_microfone>(),
    comando<"studio_abrir_projeto", T, pendente, Req<std::string, "arquivo">>(),
    comando<"studio_agendar_cruzamento", S, pendente, Req<std::uint64_t, "em">, Req<std::uint64_t, "para">, Req<std::uint64_t, "quadros">>(),
    comando<"studio_agendar_pulo", S, pendente, Req<std::uint64_t, "em">, Req<std::uint64_t, "para">>(),
    comando<"studio_aparelhos", T, pendente>(),
    comando<"studio_cancelar_pulo", S, pendente>(),
    comando<"studio_criar_projeto", T, pendente, AppP, Req<std::string, "nome">, Req<RegistroAdiado<"TipoDoProjeto">, "tipo">, Req<std::string, "data">>(),
    comando<"studio_descartar_gravacao", T, pendente>(),
    comando<"studio_escolher_projeto", T, &studio::studio_escolher_projeto, AppP>(),
    comando<"studio_fade_da_banda", S, pendente, Opt<RegistroAdiado<"FadeDaBanda">, "fade">>(),
    comando<"studio_gravar", T, pendente, Req<std::string, "projeto">, Opt<std::string, "aparelhoId">, Req<std::vector<RegistroAdiado<"FaixaPedida">>, "faixas">, Opt<std::uint32_t, "buffer">, Opt<std::uint64_t, "ponto">, Opt<std::uint64_t, "deslocamento">, Opt<std::int64_t, "ajuste">, Opt<std::uint32_t, "taxa">>(),
    comando<"studio_latencia", S, pendente>(),
    comando<"studio_monitor_desligar", T, pendente>(),
    comando<"studio_monitor_ligar", T, pendente, Req<Json, "plano">, Opt<std::string, "aparelhoId">, Opt<std::string, "saidaId">, Opt<std::uint32_t, "buffer">>(),
    comando<"studio_mostrar_no_finder", S, pendente, Req<std::string, "caminho">>(),
    comando<"studio_painel_gravacao", S, pendente>(),
    comando<"studio_painel_monitor", S, pendente, Req<std::uint64_t, "medidores">>(),
    comando<"studio_painel_reproducao", S, pendente>(),
    comando<"studio_parar", T, pendente>(),
    comando<"studio_parar_de_tocar", T, pendente>(),
    comando<"studio_parar_em", S, pendente, Opt<std::uint64_t, "quadro">>(),
    comando<"studio_passagem_apagar_diario", T, pendente, AppP>(),
    comando<"studio_passagem_diario", T, pendente, AppP>(),
    comando<"studio_passagem_gravar_diario", T, pendente, AppP, Req<RegistroAdiado<"Diario">, "diarioNovo">>(),
    comando<"studio_pasta_projetos", S, pendente, AppP>(),
    comando<"studio_pendentes", T, pendente, Req<std::string, "arquivo">>(),
    comando<"studio_pico", T, pendente, Req<std::string, "pasta">, Req<std::string, "arquivo">, Req<std::uint64_t, "offset">, Req<std::uint64_t, "duracao">>(),
    comando<"studio_picos", T, pendente, Req<std::string, "pasta">, Req<std::string, "arquivo">>(),
    comando<"studio_pular", S, pendente, Req<std::uint64_t, "posicao">>(),
    comando<"studio_quadros", T, pendente, Req<std::string, "pasta">, Req<std::vector<std::string>, "arquivos">>(),
    comando<"studio_recentes", T, pendente, AppP, Opt<bool, "todos">>(),
    comando<"studio_recuperar", T, pendente, Req<std::string, "arquivo">, Req<std::uint32_t, "numero">>(),
    comando<"studio_repetir", S, pendente, Opt<std::pair<std::uint64_t, std::uint64_t>, "trecho">>(),
    comando<"studio_salvar", T, pendente, Req<std::string, "arquivo">, Req<Json, "sessao">, Req<std::string, "carimbo">>(),
    comando<"studio_tocar", T, pendente, Req<std::string, "pasta">, Req<Json, "plano">, Opt<std::string, "aparelhoId">, Req<std::uint64_t, "posicao">, Opt<std::uint32_t, "buffer">>(),
    // Studio media, demos, plug-in client and remote
    comando<"demo_apagar", T, pendente, AppP, Req<std::string, "pasta">>(),
    comando<"demo_baixar_pronta", S, pendente, AppP, Req<std::string, "id">, Req<std::string, "origem">, Req<std::vector<RegistroAdiado<"ArquivoDaPronta">>, "arquivos">>(),
    comando<"demo_cancelar_pronta", S, pendente, Req<std::string, "id">>(),
    comando<"demo_escolher_arquivos", T, pendente>(),
    comando<"demo_limpar_importacoes", T, pendente, AppP>(),
    comando<"demo_mostrar_pasta", T, pendente, AppP>(),
    comando<"demo_multipistas", T, pendente, AppP>(),
    comando<"demo_nova_importacao", T, pendente, AppP>(),
    comando<"demo_progresso_da_pronta", S, pendente, Req<std::string, "id">>(),
    comando<"demo_pronta_no_aparelho", S, pendente, AppP, Req<std::string, "id">, Req<std::vector<RegistroAdiado<"ArquivoDaPronta">>, "arquivos">>(),
    comando<"demo_renomear", T, pendente, AppP, Req<std::string, "pasta">, Req<std::string, "nome">>(),
    comando<"demo_salvar", T, pendente, AppP, Req<std::string, "pasta">, Req<std::string, "nome">, Req<std::vector<RegistroAdiado<"FaixaSalva">>, "faixas">, Opt<std::vector<std::string>, "soFones">>(),
    comando<"demo_som_arquivo", T, pendente, AppP, Req<std::string, "caminho">>(),
    comando<"demo_som_info", T, pendente, AppP, Req<std::vector<std::string>, "arquivos">>(),
    comando<"demo_som_parar", S, &casca_respostas::demo_som_parar>(),
    comando<"demo_som_tocar", T, &studio::demo_som_tocar, AppP, Req<std::vector<studio::FaixaDoSom>, "faixas">, Req<std::vector<float>, "parametros">, Opt<std::uint64_t, "posicao">, Opt<std::pair<std::uint64_t, std::uint64_t>, "repetir">>(),
    comando<"demo_som_trecho", T, pendente, AppP, Req<std::vector<std::string>, "arquivos">, Req<std::uint64_t, "quadro">, Req<std::uint32_t, "quadros">>(),
    comando<"studio_andamento", T, &studio::studio_andamento, Req<std::string, "pasta">, Req<studio::TrechoDaTela, "trecho">>(),
    comando<"studio_cabecalhos_importar", T, pendente, Req<std::vector<std::string>, "arquivos">>(),
    comando<"studio_cancelar_exportar", T, pendente>(),
    comando<"studio_cancelar_importar", T, pendente>(),
    comando<"studio_esticar", T, &studio::studio_esticar, Req<std::string, "pasta">, Req<studio::TrechoDaTela, "trecho">, Req<double, "fator">, Req<float, "semitons">, Req<std::string, "nome">>(),
    comando<"studio_exportar", T, pendente, Req<RegistroAdiado<"PedidoDaTela">, "pedido">>(),
    comando<"studio_exportar_previa", T, pendente, Req<RegistroAdiado<"PedidoDaTela">, "pedido">>(),
    comando<"studio_importar", T, pendente, AppP, Req<std::string, "pasta">, Req<std::vector<std::string>, "arquivos">, Req<std::uint32_t, "taxa">>(),
    comando<"studio_progresso_exportar", S, pendente>(),
    comando<"studio_progresso_importar", S, pendente>(),
    comando<"studio_quantizar", T, &studio::studio_quantizar, Req<std::string, "pasta">, Req<studio::TrechoDaTela, "trecho">, Req<std::vector<studio::AncoraDaTela>, "ancoras">, Req<std::uint64_t, "duracaoFinal">, Req<std::string, "nome">>(),
    comando<"studio_remoto_clientes", S, pendente>(),
    comando<"studio_remoto_desligar", S, pendente>(),
    comando<"studio_remoto_enviar", S, pendente, Req<std::string, "mensagem">>(),
    comando<"studio_remoto_ligar", S, pendente, AppP, Req<std::string, "chave">, Req<std::string, "nome">>(),
    comando<"studio_remoto_procurar", T, pendente, Opt<std::string, "ip">>(),
    comando<"studio_transientes", T, &studio::studio_transientes, Req<std::string, "pasta">, Req<studio::TrechoDaTela, "trecho">, Req<float, "sensibilidade">>(),
    comando<"studio_vst_abrir", T, pendente, Req<std::string, "inst">, Req<std::string, "titulo">, Opt<Json, "barra">>(),
    comando<"studio_vst_barra", T, pendente, Req<std::string, "inst">, Req<bool, "ligado">>(),
    comando<"studio_vst_catalogo", T, pendente, Opt<bool, "recarregar">>(),
    comando<"studio_vst_criar", T, pendente, AppP, Req<std::string, "inst">, Req<std::string, "bundle">, Opt<std::uint32_t, "classe">, Opt<std::string, "estado">>(),
    comando<"studio_vst_estado", T, pendente, Req<std::string, "inst">>(),
    comando<"studio_vst_remover", T, pendente, Req<std::string, "inst">>(),
    // Firmware update
    comando<"firmware_baixado", T, pendente, AppP, Req<std::string, "sku">, Req<std::string, "canal">, Req<std::string, "versao">>(),
    comando<"firmware_baixar", T, pendente, AppP, Req<std::string, "sku">, Req<std::string, "canal">, Req<std::string, "versao">>(),
    comando<"firmware_gravar", T, pendente, AppP, Req<std::string, "ip">, Req<std::string, "sku">, Req<std::string, "canal">, Req<std::string, "versao">, Opt<std::uint8_t, "desde">>(),
    comando<"firmware_indice", T, pendente, AppP>(),
    comando<"firmware_procurar", T, pendente, Opt<std::string, "alvo">, Opt<std::uint64_t, "tempoMs">>(),
});

static_assert(TABELA.size() == 189);

constexpr bool na_lista_de_pendentes(std::string_view nome) {
  for (auto p : COMANDOS_PENDENTES)
    if (p == nome) return true;
  return false;
}

// The list of pending commands and the table's placeholders name the same commands.
constexpr bool pendentes_conferem() {
  std::size_t marcados = 0;
  for (const auto& c : TABELA) {
    if (c.pendente != na_lista_de_pendentes(c.nome)) return false;
    if (c.pendente) ++marcados;
  }
  return marcados == COMANDOS_PENDENTES.size();
}
static_assert(pendentes_conferem(), "pendentes.hpp and the table disagree");

// Length first, then bytes: a name of a length that no command has is refused at once.
constexpr bool antes(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

constexpr auto ORDENADA = [] {
  auto t = TABELA;
  std::sort(t.begin(), t.end(), [](const Comando& a, const Comando& b) { return antes(a.nome, b.nome); });
  return t;
}();

constexpr bool sem_repetidos() {
  for (std::size_t i = 1; i < ORDENADA.size(); ++i)
    if (ORDENADA[i - 1].nome == ORDENADA[i].nome) return false;
  return true;
}
static_assert(sem_repetidos());

}  // namespace

std::span<const Comando> tabela() { return TABELA; }

const Comando* procurar_comando(std::string_view nome) {
  auto it = std::lower_bound(ORDENADA.begin(), ORDENADA.end(), nome,
                             [](const Comando& c, std::string_view n) { return antes(c.nome, n); });
  if (it == ORDENADA.end() || it->nome != nome) return nucleo::comando_de_teste(nome);  // test runs only
  return &*it;
}

}  // namespace qz::comandos
