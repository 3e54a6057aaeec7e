#pragma once
// The host bar above every editor: its model as the desktop program describes it, and the
// events that the user's clicks on it produce.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qz-comum/json.hpp"

namespace qz::plugins {

using json::Json;

struct OpcaoDaBarra {
  std::string chave;
  std::string nome;
  bool marcada = false;
  bool titulo = false;
  bool separa = false;
};

struct BarraDoHost {
  std::string nome;
  std::string dono;
  std::uint64_t posicao = 0;
  bool ligado = true;
  std::array<double, 3> cor{0.39, 0.45, 0.55};
  std::vector<OpcaoDaBarra> opcoes;
};

inline constexpr int ALTURA_DA_BARRA = 36;

// Never fails: wrong types fall back to the defaults.
BarraDoHost ler_barra(const Json& pedido, std::string_view nome_padrao);
OpcaoDaBarra ler_opcao(const Json& valor);
// An options value as "barra" carries it: anything but an array gives an empty list.
std::vector<OpcaoDaBarra> ler_opcoes(const Json& valor);
// "#rrggbb" after trimming and dropping leading "#"; else the default colour.
std::array<double, 3> ler_cor(std::string_view texto);
// Each channel as round(clamp(c, 0, 1) * 255).
std::array<std::uint8_t, 3> cor_em_bytes(const std::array<double, 3>& cor);
// The grey label: owner and insert position.
std::string rotulo_da_barra(const BarraDoHost& barra);

Json evento_ligar(std::string_view inst, bool ligado);
Json evento_trocar(std::string_view inst, std::string_view chave);

// Click areas in client coordinates, half-open: left <= x < right, top <= y < bottom.
struct Retangulo {
  std::int32_t esquerda = 0, topo = 0, direita = 0, base = 0;
  bool contem(std::int32_t x, std::int32_t y) const {
    return esquerda <= x && x < direita && topo <= y && y < base;
  }
};
// Given the window width and the name's drawn width.
Retangulo area_do_menu(std::int32_t largura_do_nome);
Retangulo area_do_botao(std::int32_t largura_da_janela);

// What a click at (x, y) does to the bar.
enum class Clique { nada, botao, menu };
Clique classificar_clique(std::int32_t x, std::int32_t y, const Retangulo& menu, const Retangulo& botao);

// The menu item a chosen command (1-based position) reports, if any: neither checked nor title.
const OpcaoDaBarra* opcao_escolhida(const std::vector<OpcaoDaBarra>& opcoes, std::int64_t comando);

}  // namespace qz::plugins
