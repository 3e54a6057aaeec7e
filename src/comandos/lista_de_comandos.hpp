/*
 * Holds one compile-time list that assigns page commands to slices, and declares the functions
 * through which the rows themselves are reached. A slice file builds its own array, compares it
 * with the entries that carry its Fatia value, and hands it out through its linhas_* function.
 * Adding a command therefore takes two edits, an entry in CONTRATO and a row at the matching place
 * in the slice file; making just one of them stops the build of that slice. The list carries no
 * function pointers or argument types, so including it does not pull in the headers of the modules
 * that do the work.
 */
#pragma once
// The contract of the command table: every command the page can call, in table order, with the
// slice of the program whose translation unit holds its row and whether its body is still
// pending. Each slice checks at compile time that its rows are exactly its entries here, in this
// order; the table checks that no name repeats. A pending command reads its arguments as its row
// says and answers "Não deu para executar {name}: ainda não está disponível nesta versão.";
// when a body lands, its row names the body and its entry here becomes `pronto`.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace qz::contrato {
// A forward declaration is enough because the type appears below just as the element of a span in
// function declarations, which do not need it complete. Code that defines those functions or walks
// the rows must include the full definition first.
struct Comando;
}

namespace qz::comandos {

// Says which slice file owns a command's row. The values run from 0 without gaps, in the order of
// the linhas_* declarations below. That order is not the table's order: studio_midia has the value
// 8, yet its first entries come before any studio_sessao entry in CONTRATO.
enum class Fatia : std::uint8_t {
  // Has the value 0, so an entry that left out its slice would silently count as casca; write the
  // slice in full.
  casca,
  mesas,
  nucleo,
  pontes,
  iem_mensagens,
  iem_sessoes,
  studio_plano,
  studio_sessao,
  studio_midia,
  // The last value, 9. A slice added after it also needs QUANTAS_FATIAS raised and a linhas_*
  // function of its own.
  firmware,
};
// Kept by hand, since C++ does not count enumerators here: firmware is 9, and 9 + 1 gives 10.
// Nothing in this header ties the number to the enum, so change both together.
inline constexpr std::size_t QUANTAS_FATIAS = 10;

// With bool underneath, pronto is false and pendente is true, so a cast to bool answers "is it
// pending", not "is it ready". Compare with the enumerators by name to avoid reading it backwards.
// The current entries are all pronto; pendente is for a command that is announced before its body
// exists.
enum class Corpo : bool { pronto, pendente };

// An aggregate filled by position, so the order of the fields is part of the format of every entry
// in CONTRATO. Moving or inserting a field means rewriting the list.
struct Contratado {
  // The exact name given as the first argument of comando<...> in the slice file. It views a
  // string literal, which lives as long as the program, so copying an entry is cheap and leaves
  // nothing dangling; do not fill it from a temporary string.
  std::string_view nome;
  // Ties the entry to one slice. Moving a command to another slice means changing this value and
  // moving its row to the other file, at the place the list gives it.
  Fatia fatia;
  // Leaving this out of an initialiser would yield pronto, the zero value, so a pending command
  // has to say so explicitly.
  Corpo corpo;
};

// Each slice's rows, defined in its own translation unit (comandos/fatia_*.cpp).
std::span<const contrato::Comando> linhas_casca();
// A declaration whose definition is absent still compiles and fails when a caller is linked,
// unlike a wrong row, which the compiler reports in the slice file.
std::span<const contrato::Comando> linhas_mesas();
std::span<const contrato::Comando> linhas_nucleo();
std::span<const contrato::Comando> linhas_pontes();
std::span<const contrato::Comando> linhas_iem_mensagens();
std::span<const contrato::Comando> linhas_iem_sessoes();
std::span<const contrato::Comando> linhas_studio_plano();
std::span<const contrato::Comando> linhas_studio_sessao();
std::span<const contrato::Comando> linhas_studio_midia();
// There is one function for each of the ten Fatia values, in the same order, which makes an
// omission easy to spot. The correspondence is kept by hand.
std::span<const contrato::Comando> linhas_firmware();

namespace lista {
using enum Fatia;
using enum Corpo;
// Order matters twice: it is the table's order, and each slice file must repeat its own entries in
// the same relative order. Groups follow their headings, and within a group the names are
// alphabetical. A slice need not be contiguous: studio_sessao has six entries from studio_cpu to
// studio_segurar_saida, and the rest follow much later, after studio_trocar_plano. The inner
// namespace keeps short enumerators such as pronto and firmware out of qz::comandos, and just
// CONTRATO is brought out of it. Being inline, the array is one object shared by the files that
// include it.
inline constexpr auto CONTRATO = std::to_array<Contratado>({
    // Start-up log and black box
    {"save_black_box", casca, pronto},
    // Dispatcher
    {"nucleo_registrar_medicao", casca, pronto},
    // Demo sound answered by the studio
    {"demo_som_disponivel", studio_midia, pronto},
    {"demo_som_painel", studio_midia, pronto},
    {"demo_som_parametros", studio_midia, pronto},
    {"demo_som_pausar", studio_midia, pronto},
    {"demo_som_pular", studio_midia, pronto},
    {"demo_som_repetir", studio_midia, pronto},
    // Network and studio state
    {"local_network_kind", casca, pronto},
    {"studio_cpu", studio_sessao, pronto},
    {"studio_disponivel", studio_sessao, pronto},
    {"studio_microfone_estado", studio_sessao, pronto},
    {"studio_pedir_microfone", studio_sessao, pronto},
    {"studio_pode_sair", studio_sessao, pronto},
    {"studio_segurar_saida", studio_sessao, pronto},
    // Durable store
    {"durable_load_all", casca, pronto},
    {"durable_load_keys", casca, pronto},
    {"durable_remove", casca, pronto},
    {"durable_set", casca, pronto},
    // Secure store
    {"secure_store_clear", casca, pronto},
    {"secure_store_load_all", casca, pronto},
    {"secure_store_remove", casca, pronto},
    {"secure_store_set", casca, pronto},
    // Keep-awake
    {"set_keep_screen_on", casca, pronto},
    // Phone-platform commands
    {"get_device_type", casca, pronto},
    {"get_network_permission", casca, pronto},
    {"get_notification_permission", casca, pronto},
    {"get_push_token", casca, pronto},
    {"open_app_settings", casca, pronto},
    {"prender_rede_wifi", casca, pronto},
    {"request_network_permission", casca, pronto},
    {"request_notification_permission", casca, pronto},
    {"servico_android_desligar", casca, pronto},
    {"servico_android_ligar", casca, pronto},
    {"set_rotation_free", casca, pronto},
    {"take_push_opened", casca, pronto},
    // Second-screen windows
    {"second_screen_available", casca, pronto},
    {"second_screen_close", casca, pronto},
    {"second_screen_show", casca, pronto},
    // Mixer model, catalogue and discovery
    {"discover_mixers", mesas, pronto},
    {"invalidate_mixer_identity_cache", mesas, pronto},
    {"mesa_abrir", mesas, pronto},
    {"mesa_escrever", mesas, pronto},
    {"mesa_fechar", mesas, pronto},
    {"mixer_network_kind", mesas, pronto},
    {"probe_mixer_identity", mesas, pronto},
    {"probe_mixer_reachable", mesas, pronto},
    {"probe_tcp_port", mesas, pronto},
    {"resolve_mixer_mac", mesas, pronto},
    // Console link core
    {"nucleo_abrir", nucleo, pronto},
    {"nucleo_bomba", nucleo, pronto},
    {"nucleo_bomba_parar", nucleo, pronto},
    {"nucleo_conexoes_vivas", nucleo, pronto},
    {"nucleo_escrever", nucleo, pronto},
    {"nucleo_fechar", nucleo, pronto},
    {"nucleo_presenca", nucleo, pronto},
    {"nucleo_tabela", nucleo, pronto},
    {"pref_m1", nucleo, pronto},
    {"pref_m2", nucleo, pronto},
    {"pref_m3", nucleo, pronto},
    {"pref_m4", nucleo, pronto},
    // Console families: X32 and X-Air, StudioLive, Soundcraft Ui
    {"osc_buscar_x32", mesas, pronto},
    {"ucnet_buscar_studiolive", mesas, pronto},
    {"ui_buscar_soundcraft", mesas, pronto},
    // Device bridges
    {"midi_abrir", pontes, pronto},
    {"midi_abrir_bluetooth", pontes, pronto},
    {"midi_enviar", pontes, pronto},
    {"midi_fechar", pontes, pronto},
    {"midi_portas", pontes, pronto},
    {"midi_salvar_comandos", pontes, pronto},
    {"midi_vigiar", pontes, pronto},
    // In-ear monitors: messages and commands
    {"iem_approve_musician", iem_mensagens, pronto},
    {"iem_bridge_heartbeat", iem_mensagens, pronto},
    {"iem_discover_host", iem_mensagens, pronto},
    {"iem_discover_sessions", iem_mensagens, pronto},
    {"iem_merge_mixer_signals", iem_mensagens, pronto},
    {"iem_push_aux_pan", iem_mensagens, pronto},
    {"iem_push_aux_send", iem_mensagens, pronto},
    {"iem_push_estado_dos_envios", iem_mensagens, pronto},
    {"iem_push_folders", iem_mensagens, pronto},
    {"iem_push_meters", iem_mensagens, pronto},
    {"iem_push_pastas_desligadas", iem_mensagens, pronto},
    {"iem_remove_musician", iem_mensagens, pronto},
    {"iem_resolve_mixer_identity", iem_mensagens, pronto},
    {"iem_resume_session", iem_mensagens, pronto},
    {"iem_start_session", iem_mensagens, pronto},
    {"iem_stop_session", iem_mensagens, pronto},
    // In-ear monitors: sessions and musicians
    {"iem_apply_scene", iem_sessoes, pronto},
    {"iem_await_approval", iem_sessoes, pronto},
    {"iem_decline_request", iem_sessoes, pronto},
    {"iem_direto_oferecer", iem_sessoes, pronto},
    {"iem_gerente_chave", iem_sessoes, pronto},
    {"iem_gerente_estado", iem_sessoes, pronto},
    {"iem_get_aux_scene_state", iem_sessoes, pronto},
    {"iem_list_slots", iem_sessoes, pronto},
    {"iem_offer_fones", iem_sessoes, pronto},
    {"iem_prime_local_network", iem_sessoes, pronto},
    {"iem_provide_join_snapshot", iem_sessoes, pronto},
    {"iem_renomear", iem_sessoes, pronto},
    {"iem_rotas", iem_sessoes, pronto},
    {"iem_session_info", iem_sessoes, pronto},
    {"iem_set_fones", iem_sessoes, pronto},
    {"iem_set_locked", iem_sessoes, pronto},
    {"iem_set_mesa_anunciada", iem_sessoes, pronto},
    {"iem_set_paused", iem_sessoes, pronto},
    {"iem_set_slot_aux", iem_sessoes, pronto},
    // Studio mix plan
    {"studio_monitor_plano", studio_plano, pronto},
    {"studio_roteiro", studio_plano, pronto},
    {"studio_trocar_plano", studio_plano, pronto},
    // Studio session commands
    {"studio_abrir_ajustes_microfone", studio_sessao, pronto},
    {"studio_abrir_projeto", studio_sessao, pronto},
    {"studio_agendar_cruzamento", studio_sessao, pronto},
    {"studio_agendar_pulo", studio_sessao, pronto},
    {"studio_aparelhos", studio_sessao, pronto},
    {"studio_cancelar_pulo", studio_sessao, pronto},
    {"studio_criar_projeto", studio_sessao, pronto},
    {"studio_descartar_gravacao", studio_sessao, pronto},
    {"studio_escolher_projeto", studio_sessao, pronto},
    {"studio_fade_da_banda", studio_sessao, pronto},
    {"studio_gravar", studio_sessao, pronto},
    {"studio_latencia", studio_sessao, pronto},
    {"studio_monitor_desligar", studio_sessao, pronto},
    {"studio_monitor_ligar", studio_sessao, pronto},
    {"studio_mostrar_no_finder", studio_sessao, pronto},
    {"studio_painel_gravacao", studio_sessao, pronto},
    {"studio_painel_monitor", studio_sessao, pronto},
    {"studio_painel_reproducao", studio_sessao, pronto},
    {"studio_parar", studio_sessao, pronto},
    {"studio_parar_de_tocar", studio_sessao, pronto},
    {"studio_parar_em", studio_sessao, pronto},
    {"studio_passagem_apagar_diario", studio_sessao, pronto},
    {"studio_passagem_diario", studio_sessao, pronto},
    {"studio_passagem_gravar_diario", studio_sessao, pronto},
    {"studio_pasta_projetos", studio_sessao, pronto},
    {"studio_pendentes", studio_sessao, pronto},
    {"studio_pico", studio_sessao, pronto},
    {"studio_picos", studio_sessao, pronto},
    {"studio_pular", studio_sessao, pronto},
    {"studio_quadros", studio_sessao, pronto},
    {"studio_recentes", studio_sessao, pronto},
    {"studio_recuperar", studio_sessao, pronto},
    {"studio_repetir", studio_sessao, pronto},
    {"studio_salvar", studio_sessao, pronto},
    {"studio_tocar", studio_sessao, pronto},
    // Studio media, demos, plug-in client and remote
    {"demo_apagar", studio_midia, pronto},
    {"demo_baixar_pronta", studio_midia, pronto},
    {"demo_cancelar_pronta", studio_midia, pronto},
    {"demo_escolher_arquivos", studio_midia, pronto},
    {"demo_limpar_importacoes", studio_midia, pronto},
    {"demo_mostrar_pasta", studio_midia, pronto},
    {"demo_multipistas", studio_midia, pronto},
    {"demo_nova_importacao", studio_midia, pronto},
    {"demo_progresso_da_pronta", studio_midia, pronto},
    {"demo_pronta_no_aparelho", studio_midia, pronto},
    {"demo_renomear", studio_midia, pronto},
    {"demo_salvar", studio_midia, pronto},
    {"demo_som_arquivo", studio_midia, pronto},
    {"demo_som_info", studio_midia, pronto},
    {"demo_som_parar", studio_midia, pronto},
    {"demo_som_tocar", studio_midia, pronto},
    {"demo_som_trecho", studio_midia, pronto},
    {"studio_andamento", studio_midia, pronto},
    {"studio_cabecalhos_importar", studio_midia, pronto},
    {"studio_cancelar_exportar", studio_midia, pronto},
    {"studio_cancelar_importar", studio_midia, pronto},
    {"studio_esticar", studio_midia, pronto},
    {"studio_exportar", studio_midia, pronto},
    {"studio_exportar_previa", studio_midia, pronto},
    {"studio_importar", studio_midia, pronto},
    {"studio_progresso_exportar", studio_midia, pronto},
    {"studio_progresso_importar", studio_midia, pronto},
    {"studio_quantizar", studio_midia, pronto},
    {"studio_remoto_clientes", studio_midia, pronto},
    {"studio_remoto_desligar", studio_midia, pronto},
    {"studio_remoto_enviar", studio_midia, pronto},
    {"studio_remoto_ligar", studio_midia, pronto},
    {"studio_remoto_procurar", studio_midia, pronto},
    {"studio_transientes", studio_midia, pronto},
    {"studio_vst_abrir", studio_midia, pronto},
    {"studio_vst_barra", studio_midia, pronto},
    {"studio_vst_catalogo", studio_midia, pronto},
    {"studio_vst_criar", studio_midia, pronto},
    {"studio_vst_estado", studio_midia, pronto},
    {"studio_vst_remover", studio_midia, pronto},
    // Firmware update
    {"firmware_baixado", firmware, pronto},
    {"firmware_baixar", firmware, pronto},
    {"firmware_gravar", firmware, pronto},
    {"firmware_indice", firmware, pronto},
    {"firmware_procurar", firmware, pronto},
});
}  // namespace lista
using lista::CONTRATO;

}  // namespace qz::comandos
