// Rows of the command table: studio session commands.
// comandos/lista_de_comandos.hpp lists the same names in this order; the check below keeps them in step.
#include "comandos/fatia.hpp"
#include "studio/sessao/aparelhos.hpp"
#include "studio/em_curso/comandos_da_reproducao.hpp"
#include "studio/em_curso/comandos_de_gravacao.hpp"
#include "studio/sessao/microfone.hpp"
#include "studio/projetos/arquivos.hpp"
#include "studio/projetos/passagem.hpp"
#include "studio/projetos/projetos.hpp"
#include "studio/sessao/respostas.hpp"

namespace qz::comandos {

using namespace contrato;
using namespace arg;
using enum Forma;

namespace {

// The band fade: an unreadable record is refused with the reader's description.
Resultado<Json> fade_da_banda(std::optional<RegistroAdiado<"FadeDaBanda">> fade) {
  // The record is read here, inside the command's own body, which is how a refusal can carry the
  // reader's text. An absent fade goes on as a null pointer, leaving the reader to decide what
  // absence means. The pointer looks into the by-value parameter, which stays alive until this
  // function returns.
  auto lido = plano::ler_fade_do_comando(fade ? &fade->valor : nullptr);
  // Must come before *lido is used: after a failed read there is no value to dereference, and the
  // studio function is not reached. Both literals are written by hand and have to equal the key
  // and the name in the studio_fade_da_banda row below, or the message would name the wrong
  // argument or command.
  if (!lido) return falha(texto_argumento_invalido("fade", "studio_fade_da_banda", lido.error()));
  // Passes on the value the reader produced, not the raw record, so the studio function has no
  // reading errors to handle.
  return studio::studio_fade_da_banda(*lido);
}

// Holds two runs of the contract: the six state rows from studio_cpu to studio_segurar_saida, then
// the session rows. studio_microfone_estado and studio_pedir_microfone point at the same function,
// so a change to it affects both names. studio_fade_da_banda points at the local function above,
// not straight at the one in studio, so that the record is read and refused first. Each page
// argument has its own key, which lets optional ones stand among required ones, as aparelhoId does
// before faixas in studio_gravar.
constexpr auto LINHAS = std::to_array<Comando>({
    // Studio state
    comando<"studio_cpu", S, &studio::studio_cpu>(),
    comando<"studio_disponivel", S, &studio::studio_disponivel>(),
    comando<"studio_microfone_estado", S, &studio::studio_microfone_estado>(),
    comando<"studio_pedir_microfone", S, &studio::studio_microfone_estado>(),
    comando<"studio_pode_sair", S, &studio::studio_pode_sair>(),
    comando<"studio_segurar_saida", S, &studio::studio_segurar_saida, Req<bool, "segurar">>(),
    // Studio session commands
    comando<"studio_abrir_ajustes_microfone", D, &studio::studio_abrir_ajustes_microfone>(),
    comando<"studio_abrir_projeto", T, na_leitura<&studio::studio_abrir_projeto>, Req<std::string, "arquivo">>(),
    comando<"studio_agendar_cruzamento", S, &studio::studio_agendar_cruzamento, Req<std::uint64_t, "em">, Req<std::uint64_t, "para">, Req<std::uint64_t, "quadros">>(),
    comando<"studio_agendar_pulo", S, &studio::studio_agendar_pulo, Req<std::uint64_t, "em">, Req<std::uint64_t, "para">>(),
    comando<"studio_aparelhos", T, &studio::studio_aparelhos>(),
    comando<"studio_cancelar_pulo", S, &studio::studio_cancelar_pulo>(),
    comando<"studio_criar_projeto", T, na_leitura<&studio::studio_criar_projeto>, AppP, Req<std::string, "nome">, Req<projeto::TipoDoProjeto, "tipo">, Req<std::string, "data">>(),
    comando<"studio_descartar_gravacao", T, no_pool<&studio::studio_descartar_gravacao>>(),
    comando<"studio_escolher_projeto", T, &studio::studio_escolher_projeto, AppP>(),
    comando<"studio_fade_da_banda", S, &fade_da_banda, Opt<RegistroAdiado<"FadeDaBanda">, "fade">>(),
    comando<"studio_gravar", T, no_pool<&studio::studio_gravar>, Req<std::string, "projeto">, Opt<std::string, "aparelhoId">, Req<std::vector<studio::FaixaPedida>, "faixas">, Opt<std::uint32_t, "buffer">, Opt<std::uint64_t, "ponto">, Opt<std::uint64_t, "deslocamento">, Opt<std::int64_t, "ajuste">, Opt<std::uint32_t, "taxa">>(),
    comando<"studio_latencia", S, &studio::studio_latencia>(),
    comando<"studio_monitor_desligar", T, no_pool<&studio::desligar_o_monitor>>(),
    comando<"studio_monitor_ligar", T, no_pool<&studio::ligar_o_monitor>, Req<Json, "plano">, Opt<std::string, "aparelhoId">, Opt<std::string, "saidaId">, Opt<std::uint32_t, "buffer">>(),
    comando<"studio_mostrar_no_finder", S, na_espera<&studio::studio_mostrar_no_finder>, Req<std::string, "caminho">>(),
    comando<"studio_painel_gravacao", S, &studio::studio_painel_gravacao>(),
    comando<"studio_painel_monitor", S, &studio::studio_painel_monitor, Req<std::uint64_t, "medidores">>(),
    comando<"studio_painel_reproducao", S, &studio::studio_painel_reproducao>(),
    comando<"studio_parar", T, no_pool<&studio::studio_parar>>(),
    comando<"studio_parar_de_tocar", T, no_pool<&studio::parar_de_tocar>>(),
    comando<"studio_parar_em", S, &studio::studio_parar_em, Opt<std::uint64_t, "quadro">>(),
    comando<"studio_passagem_apagar_diario", T, no_pool<&studio::studio_passagem_apagar_diario>, AppP>(),
    comando<"studio_passagem_diario", T, no_pool<&studio::studio_passagem_diario>, AppP>(),
    comando<"studio_passagem_gravar_diario", T, no_pool<&studio::studio_passagem_gravar_diario>, AppP, Req<studio::DiarioDaPassagem, "diarioNovo">>(),
    comando<"studio_pasta_projetos", S, &studio::studio_pasta_projetos, AppP>(),
    comando<"studio_pendentes", T, na_leitura<&studio::studio_pendentes>, Req<std::string, "arquivo">>(),
    comando<"studio_pico", T, na_leitura<&studio::studio_pico>, Req<std::string, "pasta">, Req<std::string, "arquivo">, Req<std::uint64_t, "offset">, Req<std::uint64_t, "duracao">>(),
    comando<"studio_picos", T, na_leitura<&studio::studio_picos>, Req<std::string, "pasta">, Req<std::string, "arquivo">>(),
    comando<"studio_pular", S, &studio::studio_pular, Req<std::uint64_t, "posicao">>(),
    comando<"studio_quadros", T, na_leitura<&studio::studio_quadros>, Req<std::string, "pasta">, Req<std::vector<std::string>, "arquivos">>(),
    comando<"studio_recentes", T, &studio::studio_recentes, AppP, Opt<bool, "todos">>(),
    comando<"studio_recuperar", T, na_leitura<&studio::studio_recuperar>, Req<std::string, "arquivo">, Req<std::uint32_t, "numero">>(),
    comando<"studio_repetir", S, &studio::studio_repetir, Opt<std::pair<std::uint64_t, std::uint64_t>, "trecho">>(),
    comando<"studio_salvar", T, na_leitura<&studio::studio_salvar>, Req<std::string, "arquivo">, Req<Json, "sessao">, Req<std::string, "carimbo">>(),
    comando<"studio_tocar", T, no_pool<&studio::tocar>, Req<std::string, "pasta">, Req<Json, "plano">, Opt<std::string, "aparelhoId">, Req<std::uint64_t, "posicao">, Opt<std::uint32_t, "buffer">>(),
});

}  // namespace

// Catches a row out of step with the list, such as studio_parar_em placed before
// studio_parar_de_tocar. It cannot tell whether a row names the intended function, because the
// contract has no field for one; that has to be checked by eye when rows are copied.
static_assert(confere_fatia(LINHAS, Fatia::studio_sessao), "the rows and the contract disagree");

// Returns a read-only view of static storage, so a call costs no allocation and the view never
// dangles.
std::span<const Comando> linhas_studio_sessao() { return LINHAS; }

}  // namespace qz::comandos
