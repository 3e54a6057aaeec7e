#pragma once
// The write filter of a link session: queued writes become (id, value) pairs on the wire, each
// sent write waits for the console's echo, is sent again when none comes in time, and is
// reported unconfirmed after its last send. It runs with the mirror's lock held, so that a
// masked write carries the console's current value in its kept bits.
#include <cstdint>
#include <deque>
#include <vector>

#include "mesas/driver.hpp"
#include "nucleo/espelho.hpp"
#include "nucleo/quadro.hpp"

namespace qz::nucleo {

using mesas::EscritaNativa;

struct EscritaEmVoo {
  Instante enviada;
  EscritaNativa escrita;
  std::uint32_t tentativas = 1;
  std::uint16_t esperado = 0;
};

struct NaoConfirmada {
  std::uint16_t id;
  std::uint16_t esperado;
  std::uint32_t tentativas;
  bool operator==(const NaoConfirmada&) const = default;
};

struct FiltroDeEscrita {
  std::deque<EscritaNativa> fila;
  std::vector<EscritaEmVoo> em_voo;
  Duracao prazo = std::chrono::milliseconds(250);
  std::uint32_t maximo_de_envios = 3;
};

// The value a write sends against the mirror's current value of its id.
std::uint16_t valor_a_enviar(const EscritaNativa& e, const EspelhoDaTabela& espelho);

std::vector<Par> registrar_escritas(FiltroDeEscrita& f, Instante agora, const EspelhoDaTabela& espelho);
std::vector<EscritaNativa> confirmar_escritas(FiltroDeEscrita& f, std::span<const Par> pares);
struct Repeticao {
  std::vector<Par> reenviar;
  std::vector<NaoConfirmada> nao_confirmadas;
};
Repeticao repetir_escritas(FiltroDeEscrita& f, Instante agora, const EspelhoDaTabela& espelho);
std::vector<Par> rearmar_escritas(FiltroDeEscrita& f, Instante agora, const EspelhoDaTabela& espelho);

// The session's side of the queue: a level write (booleana 0) replaces the newest queued write
// of its id when that one is a level write too.
void enfileirar_escrita(FiltroDeEscrita& f, const EscritaNativa& e);
// Raw pairs the session sent for the page in one type-3 frame: each waits for its echo, a
// later pair of an id replacing the earlier one in flight. `flag` gives, per pair, the echo
// filter's answer (both the `booleana` and the any-echo flag); the answers come back in the
// order of the pairs.
std::vector<std::uint8_t> registrar_pares_brutos(FiltroDeEscrita& f, std::span<const Par> pares, Instante agora,
                                                 const std::function<std::uint8_t(const Par&)>& flag);

}  // namespace qz::nucleo
