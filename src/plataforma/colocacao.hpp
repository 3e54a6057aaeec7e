#pragma once
// Where windows go: the main window fitted to a monitor's work area, a detail window on another
// monitor. Pure arithmetic on monitor records, shared by every window backend and the tests.
#include <cstdint>
#include <optional>
#include <vector>

#include "plataforma/janela.hpp"

namespace qz::plataforma {

// Frame allowance added around the inner size when centring, in logical pixels.
inline constexpr double MOLDURA_LARGURA = 16, MOLDURA_ALTURA = 40;

// Nearest integer with halves away from zero, saturated to the type's range; NaN gives 0.
std::int32_t arredondar_i32(double v);
std::uint32_t arredondar_u32(double v);

// The main window on monitor `m`, with `todos` the framework's monitor list (empty when it could
// not be read). Nothing when the room on `m` is too small to fit: the window is then built as
// configured.
struct JanelaPrincipal {
  double min_largura = 0, min_altura = 0;  // minimum inner size, logical
  double largura = 0, altura = 0;          // restored inner size, logical
  std::int32_t x = 0, y = 0;               // outer position, physical
  std::uint32_t largura_fisica = 0, altura_fisica = 0;
};
std::optional<JanelaPrincipal> ajustar_janela_principal(const plataforma::Monitor& m,
                                                        const std::vector<plataforma::Monitor>& todos);

// A detail window on monitor `m`: the inner size it is built with, then its restored bounds.
struct JanelaDeDetalhe {
  double largura_inicial = 0, altura_inicial = 0;  // logical
  double largura = 0, altura = 0;                  // logical
  std::int32_t x = 0, y = 0;                       // physical
  std::uint32_t largura_fisica = 0, altura_fisica = 0;
};
JanelaDeDetalhe colocar_janela_de_detalhe(const plataforma::Monitor& m);

}  // namespace qz::plataforma
