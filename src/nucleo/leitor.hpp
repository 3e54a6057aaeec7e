#pragma once
// Session liveness (silence of the console, jumps of the computer's clock), the wait before a
// reconnection, and the read queue through which every read of console parameters goes:
// batches of at most 60 ids, one batch in flight, sent again on silence, given up after the
// third send.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "nucleo/transporte.hpp"

namespace qz::nucleo {

// D1 to D16 of a session's configuration, by position (index 0 is D1).
using Prazos = std::array<Duracao, 16>;
Prazos prazos_do_nucleo(Duracao rd);  // the values both openers use, with D8 = rd

struct RegistroDeVida {
  Prazos prazos{};
  Instante ultimo_quadro{};
  bool recebeu = false;
  Instante ultima_checagem{};
  Relogio::Parede ultima_checagem_na_parede{};
  std::optional<Instante> ultimo_ka;
};
RegistroDeVida iniciar_vida(const Prazos& p, Instante agora, Relogio::Parede parede);

// Regra 1 for a gap longer than D4, Regra 2 when nothing came for min(D2, D3), Regra 0 after
// D2 of silence; the silence rules only while a keep-alive went out within 2 x D1.
std::optional<MotivoDoFechamento> checar_vida(RegistroDeVida& r, Instante agora, Relogio::Parede parede);

// The wait before reopening after an end, by reason and attempt: D14 after a refusal for want
// of room; 400 ms doubling up to 3.2 s when the console's slots are taken; otherwise none at
// first, then D15 doubling up to 16 x D15 (8 s).
Duracao espera_para_religar(const Prazos& p, const MotivoDoFechamento& motivo, std::uint32_t n);

struct LoteDeLeitura {
  std::vector<std::uint16_t> ids;
  std::uint32_t envios = 0;
};

struct LoteEmVoo {
  LoteDeLeitura lote;
  Instante enviado;
};

struct FilaDeLeitura {
  std::deque<LoteDeLeitura> pendentes;
  std::vector<LoteEmVoo> em_voo;
  Duracao prazo = std::chrono::milliseconds(250);
  std::size_t maximo_em_voo = 1;

  bool ociosa() const { return pendentes.empty() && em_voo.empty(); }
};

inline constexpr std::uint32_t ENVIOS_DE_UM_LOTE = 3;

void enfileirar_leituras(FilaDeLeitura& f, std::span<const std::uint16_t> ids);
std::vector<std::vector<std::uint16_t>> despachar_leituras(FilaDeLeitura& f, Instante agora);
bool casar_resposta(FilaDeLeitura& f, std::span<const Par> pares);
std::vector<std::vector<std::uint16_t>> expirar_leituras(FilaDeLeitura& f, Instante agora);
void devolver_leituras(FilaDeLeitura& f);

}  // namespace qz::nucleo
