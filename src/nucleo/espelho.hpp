#pragma once
// A session's picture of the console table: what the console said, what the page is shown,
// which page writes wait for the console, and the masks and bases of masked writes. And the
// echo filter that tells a new value from a repeat.
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nucleo/quadro.hpp"
#include "nucleo/transporte.hpp"
#include "qz-comum/trava.hpp"

namespace qz::nucleo {

struct EspelhoDaTabela {
  std::unordered_map<std::uint16_t, std::uint16_t> da_mesa;
  std::unordered_map<std::uint16_t, std::uint16_t> na_tela;
  std::unordered_map<std::uint16_t, std::uint16_t> pendentes;
  std::unordered_map<std::uint16_t, std::uint16_t> base;
  std::unordered_map<std::uint16_t, std::uint16_t> mascaras;
  std::unordered_map<std::uint16_t, std::vector<std::pair<std::uint16_t, Instante>>> recentes;

  // `base`, else `na_tela`: the value masked writes and the write filter build on.
  std::optional<std::uint16_t> valor_conhecido(std::uint16_t id) const;

  void escrita_da_pagina(std::uint16_t id, std::uint16_t valor, std::uint16_t mascara, std::uint8_t booleana);
  struct Confirmacao {
    bool mudou = false;
    bool bits_mascarados_diferem = false;
  };
  Confirmacao aplicar_confirmacao(std::uint16_t id, std::uint16_t valor);
  enum class Recente : std::uint8_t { mudou, igual, ignorado };
  Recente aplicar_valor_recente(std::uint16_t id, std::uint16_t valor, Instante agora);
  bool aplicar_valor_da_mesa(std::uint16_t id, std::uint16_t valor);
  // A page write given up: the page sees the console's value again, when there is one.
  std::pair<bool, std::optional<std::uint16_t>> reverter_escrita(std::uint16_t id);
  void zerar_espelho();

 private:
  bool mostrar(std::uint16_t id, std::uint16_t valor);  // true when na_tela changed
};

using EspelhoCompartilhado = TravaEnvenenavel<EspelhoDaTabela>;

// Where received pairs come from: 1 the console's type-3 frames, 2 pairs under the 500 ms
// repeat rule (type 37), 3 read answers.
inline constexpr std::uint8_t ORIGEM_NOTIFICACAO = 1;
inline constexpr std::uint8_t ORIGEM_RECENTE = 2;
inline constexpr std::uint8_t ORIGEM_LEITURA = 3;

struct MudancaNoEspelho {
  std::uint16_t id;
  std::uint16_t valor;
  std::uint8_t origem;
};
using PublicarMudanca = std::function<void(const MudancaNoEspelho&)>;

// Apply the pairs under the mirror's lock, then publish the changes after releasing it. The
// answer of `aplicar_pares`: the ids (origin 1) whose masked bits differ from their base.
std::vector<std::uint16_t> aplicar_pares(EspelhoCompartilhado& espelho, std::span<const Par> pares,
                                         std::uint8_t origem, const PublicarMudanca& publicar);
void aplicar_lote(EspelhoCompartilhado& espelho, std::span<const Par> pares, std::uint8_t origem, Instante instante,
                  const PublicarMudanca& publicar);

struct FiltroDeEco {
  std::unordered_map<std::uint16_t, std::pair<std::uint16_t, std::optional<Instante>>> ultimos;
  std::unordered_map<std::uint16_t, std::pair<std::uint16_t, Instante>> lotes;
  std::uint64_t repetidos = 0;
};
// False for a value that changes again within 300 ms (unless it repeats or one side is 0 or 1).
bool aceitar_mudanca(FiltroDeEco& f, std::uint16_t id, std::uint16_t valor, Instante agora);
// True when the list is new; false (and counted) when it repeats the last new list within 500 ms.
bool lote_repetido(FiltroDeEco& f, std::span<const Par> pares, Instante agora);

}  // namespace qz::nucleo
