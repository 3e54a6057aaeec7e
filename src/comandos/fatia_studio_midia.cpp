// Rows of the command table: studio media, demos, plug-in client and remote.
// comandos/lista_de_comandos.hpp lists the same names in this order; the check below keeps them in step.
#include "comandos/fatia.hpp"
#include "studio/demos/demo_multipistas.hpp"
#include "studio/demos/demo_prontas.hpp"
#include "studio/demos/demo_som.hpp"
#include "studio/midia/exportar.hpp"
#include "studio/midia/importar.hpp"
#include "studio/plugins/plugins.hpp"
#include "studio/midia/processar.hpp"
#include "studio/remoto/remoto.hpp"
#include "studio/sessao/respostas.hpp"

namespace qz::comandos {

using namespace contrato;
using namespace arg;
using enum Forma;

namespace {

// Two separate runs of the contract meet in this array: first the six demo_som rows from the group
// near the top of CONTRATO, then everything from demo_apagar to studio_vst_remover. That is why
// demo_som_arquivo, demo_som_info, demo_som_parar, demo_som_tocar and demo_som_trecho stay in the
// second run and must not be moved up beside demo_som_disponivel. Command names and function names
// are independent: demo_baixar_pronta calls baixar_pronta, studio_exportar calls pedir_exportacao
// and studio_vst_abrir calls abrir_plugin, so renaming a function leaves the name used by the page
// alone.
constexpr auto LINHAS = std::to_array<Comando>({
    // Demo sound answered by the studio
    comando<"demo_som_disponivel", S, &studio::demo_som_disponivel>(),
    comando<"demo_som_painel", S, &studio::demo_som_painel>(),
    comando<"demo_som_parametros", S, &studio::demo_som_parametros, Req<std::vector<float>, "parametros">>(),
    comando<"demo_som_pausar", S, &studio::demo_som_pausar, Req<bool, "sim">>(),
    comando<"demo_som_pular", S, &studio::demo_som_pular, Req<std::uint64_t, "posicao">>(),
    comando<"demo_som_repetir", S, &studio::demo_som_repetir, Opt<std::pair<std::uint64_t, std::uint64_t>, "trecho">>(),
    // Studio media, demos, plug-in client and remote
    comando<"demo_apagar", T, no_pool<&studio::demo_apagar>, AppP, Req<std::string, "pasta">, Opt<bool, "definitivo">>(),
    comando<"demo_baixar_pronta", S, &studio::baixar_pronta, AppP, Req<std::string, "id">, Req<std::string, "origem">, Req<std::vector<studio::ArquivoDaPronta>, "arquivos">>(),
    comando<"demo_cancelar_pronta", S, &studio::cancelar_pronta, Req<std::string, "id">>(),
    comando<"demo_escolher_arquivos", T, na_espera<&studio::demo_escolher_arquivos>>(),
    comando<"demo_limpar_importacoes", T, no_pool<&studio::demo_limpar_importacoes>, AppP>(),
    comando<"demo_mostrar_pasta", T, na_espera<&studio::demo_mostrar_pasta>, AppP>(),
    comando<"demo_multipistas", T, na_leitura<&studio::demo_multipistas>, AppP>(),
    comando<"demo_nova_importacao", T, no_pool<&studio::demo_nova_importacao>, AppP>(),
    comando<"demo_progresso_da_pronta", S, &studio::progresso_da_pronta, Req<std::string, "id">>(),
    comando<"demo_pronta_no_aparelho", S, &studio::pronta_no_aparelho, AppP, Req<std::string, "id">, Req<std::vector<studio::ArquivoDaPronta>, "arquivos">>(),
    comando<"demo_renomear", T, no_pool<&studio::demo_renomear>, AppP, Req<std::string, "pasta">, Req<std::string, "nome">>(),
    comando<"demo_salvar", T, no_pool<&studio::demo_salvar>, AppP, Req<std::string, "pasta">, Req<std::string, "nome">, Req<std::vector<studio::FaixaSalva>, "faixas">, Opt<std::vector<std::string>, "soFones">>(),
    comando<"demo_som_arquivo", T, &studio::demo_som_arquivo, AppP, Req<std::string, "caminho">>(),
    comando<"demo_som_info", T, na_leitura<&studio::demo_som_info>, AppP, Req<std::vector<std::string>, "arquivos">>(),
    comando<"demo_som_parar", S, &studio::demo_som_parar>(),
    comando<"demo_som_tocar", T, &studio::demo_som_tocar, AppP, Req<std::vector<studio::FaixaDoSom>, "faixas">, Req<std::vector<float>, "parametros">, Opt<std::uint64_t, "posicao">, Opt<std::pair<std::uint64_t, std::uint64_t>, "repetir">>(),
    comando<"demo_som_trecho", T, na_leitura<&studio::demo_som_trecho>, AppP, Req<std::vector<std::string>, "arquivos">, Req<std::uint64_t, "quadro">, Req<std::uint32_t, "quadros">>(),
    comando<"studio_andamento", T, &studio::studio_andamento, Req<std::string, "pasta">, Req<studio::TrechoDaTela, "trecho">>(),
    comando<"studio_cabecalhos_importar", T, na_leitura<&studio::studio_cabecalhos_importar>, Req<std::vector<std::string>, "arquivos">>(),
    // The cancels run in their own task, never behind the blocking pool: the job they stop
    // notices its flag within a block.
    comando<"studio_cancelar_exportar", T, &studio::studio_cancelar_exportar>(),
    comando<"studio_cancelar_importar", T, &studio::studio_cancelar_importar>(),
    comando<"studio_esticar", T, &studio::studio_esticar, Req<std::string, "pasta">, Req<studio::TrechoDaTela, "trecho">, Req<double, "fator">, Req<float, "semitons">, Req<std::string, "nome">>(),
    comando<"studio_exportar", T, &studio::pedir_exportacao, Req<studio::PedidoDaTela, "pedido">>(),
    comando<"studio_exportar_previa", T, na_leitura<&studio::pedir_previa_da_exportacao>, Req<studio::PedidoDaTela, "pedido">>(),
    comando<"studio_importar", T, &studio::studio_importar, AppP, Req<std::string, "pasta">, Req<std::vector<std::string>, "arquivos">, Req<std::uint32_t, "taxa">>(),
    comando<"studio_progresso_exportar", S, &studio::progresso_exportar>(),
    comando<"studio_progresso_importar", S, &studio::progresso_importar>(),
    comando<"studio_quantizar", T, &studio::studio_quantizar, Req<std::string, "pasta">, Req<studio::TrechoDaTela, "trecho">, Req<std::vector<studio::AncoraDaTela>, "ancoras">, Req<std::uint64_t, "duracaoFinal">, Req<std::string, "nome">>(),
    comando<"studio_remoto_clientes", S, &studio::remoto::studio_remoto_clientes>(),
    comando<"studio_remoto_desligar", S, &studio::remoto::studio_remoto_desligar>(),
    comando<"studio_remoto_enviar", S, &studio::remoto::studio_remoto_enviar, Req<std::string, "mensagem">>(),
    comando<"studio_remoto_ligar", S, &studio::remoto::studio_remoto_ligar, AppP, Req<std::string, "chave">, Req<std::string, "nome">>(),
    comando<"studio_remoto_procurar", T, na_espera<&studio::remoto::studio_remoto_procurar>, Opt<std::string, "ip">>(),
    comando<"studio_transientes", T, &studio::studio_transientes, Req<std::string, "pasta">, Req<studio::TrechoDaTela, "trecho">, Req<float, "sensibilidade">>(),
    comando<"studio_vst_abrir", T, na_espera<&studio::abrir_plugin>, Req<std::string, "inst">, Req<std::string, "titulo">, Opt<Json, "barra">>(),
    comando<"studio_vst_barra", T, na_espera<&studio::barra_do_plugin>, Req<std::string, "inst">, Req<bool, "ligado">>(),
    comando<"studio_vst_catalogo", T, na_espera<&studio::catalogo_do_studio>, Opt<bool, "recarregar">>(),
    comando<"studio_vst_criar", T, na_espera<&studio::criar_plugin>, AppP, Req<std::string, "inst">, Req<std::string, "bundle">, Opt<std::uint32_t, "classe">, Opt<std::string, "estado">, Opt<bool, "insistir">>(),
    comando<"studio_vst_estado", T, na_espera<&studio::estado_do_plugin>, Req<std::string, "inst">>(),
    comando<"studio_vst_remover", T, na_espera<&studio::remover_plugin>, Req<std::string, "inst">>(),
});

}  // namespace

// The comparison concerns the entries tagged studio_midia, not their absolute place in the shared
// list. For example, demo_som_repetir is sixth here and demo_apagar seventh, while more than a
// hundred entries lie between them in CONTRATO, all tagged with other slices, so the two still
// count as neighbours. Argument lists are outside the comparison, because Contratado holds a name,
// a slice and a body state and nothing else. Renaming a key such as "trecho" or turning a Req into
// an Opt therefore does not disagree with the contract, and whoever changes one must change the
// callers in the page as well.
static_assert(confere_fatia(LINHAS, Fatia::studio_midia), "the rows and the contract disagree");

// LINHAS sits in an unnamed namespace, so the arrays of the same name in the other slice files are
// separate objects, and this function is how the rows leave this file. The array is constexpr and
// so is filled in before any dynamic initialisation runs; code in a static constructor elsewhere
// can call this without depending on the order of translation units. The span copies no rows and
// its elements are const, so every caller reads the same array and cannot alter it.
std::span<const Comando> linhas_studio_midia() { return LINHAS; }

}  // namespace qz::comandos
