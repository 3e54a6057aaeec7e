#pragma once
// Second-screen ("detalhe-") windows: the page opens one with window-open on the detail address;
// it goes to another monitor, preferring the one a detail window was last left on.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contrato/argumentos.hpp"
#include "plataforma/janela.hpp"

namespace qz::casca {

inline constexpr std::string_view PREFIXO_DA_JANELA = "detalhe-";
inline constexpr std::string_view ENDERECO_DO_DETALHE = "about:blank#qz-detalhe";
inline constexpr std::string_view ENDERECO_DO_DETALHE_CODIFICADO = "about:blank%23qz-detalhe";
inline constexpr std::string_view ARQUIVO_DA_TELA = "second-screen-target";
inline constexpr std::string_view EVENTO_FECHADA = "second-screen-closed";

bool eh_janela_de_detalhe(std::string_view label);

struct ResumoDaTela {
  std::int64_t x = 0, y = 0;
  std::uint64_t largura = 0, altura = 0;
  double largura_util = 0, altura_util = 0;  // work area, logical pixels
};

struct IdentidadeDaTela {
  std::int64_t x = 0, y = 0, largura = 0, altura = 0;
  bool operator==(const IdentidadeDaTela&) const = default;
};
IdentidadeDaTela identidade(const plataforma::Monitor& m);

struct TelasDoSistema {
  enum class Principal { achada, nao_achada, lista_indisponivel };
  std::vector<plataforma::Monitor> monitores;
  std::vector<ResumoDaTela> resumos;
  Principal principal = Principal::lista_indisponivel;
  std::size_t indice_da_principal = 0;
};
TelasDoSistema listar_telas(plataforma::Janela& app);

// "x,y,largura,altura": four signed decimal numbers; anything else gives nothing.
std::optional<IdentidadeDaTela> ler_identidade(std::string_view texto);
std::string escrever_identidade(const IdentidadeDaTela& t);
std::optional<std::filesystem::path> caminho_da_tela_preferida();
std::optional<IdentidadeDaTela> ler_tela_preferida();

// The monitor a detail window goes to, or "sem acesso às telas" / "sem segunda tela".
Resultado<plataforma::Monitor> escolher_tela(const TelasDoSistema& telas, const std::optional<IdentidadeDaTela>& preferida);

// The new-window handler of the main window's web view: `base` is the main window's
// configuration as it was built from. Answers the detail window's label, or nothing to deny.
std::optional<std::string> mostrar_segunda_tela(plataforma::Janela& app, const plataforma::PedidoDeJanela& base,
                                                const plataforma::PedidoDeNovaJanela& pedido);
// Builds, places and shows the detail window; answers its label.
Resultado<std::string> abrir_segunda_tela(plataforma::Janela& app, plataforma::PedidoDeJanela pedido);
// Destroys every detail window at once, remembering its monitor when it is not the main one's.
void fechar_segundas_telas(plataforma::Janela& app);

// Window events. Answers true when a close request is held back.
enum class EventoDeJanela { pedido_de_fechar, destruida, outro };
bool ao_evento_da_segunda_tela(std::string_view janela, EventoDeJanela evento);
// Waits 1.5 s (on the process clock), then destroys the window.
void destruir_em_seguida(std::string label);

// The commands.
Resultado<json::Json> second_screen_available(contrato::App app);
json::Json second_screen_show(contrato::App app);
json::Json second_screen_close(contrato::App app);

}  // namespace qz::casca
