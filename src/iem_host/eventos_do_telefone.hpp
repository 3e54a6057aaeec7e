#pragma once
// What one phone's connection makes the page receive, held to a rate that the phone cannot
// raise by repeating its messages: the member summaries it changes are coalesced (one every
// INTERVALO_DAS_VAGAS at most, built from the state of that moment), its gap reports and its
// other reports are bounded per second and the excess is dropped.
#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "qz-comum/json.hpp"
#include "qz-comum/relogio.hpp"

namespace qz::iem {

// `capacidade` at once, then `por_segundo` more each second.
class Balde {
 public:
  Balde(double capacidade, double por_segundo);
  bool tirar(Relogio::Instante agora);

 private:
  double capacidade_;
  double por_segundo_;
  double fichas_;
  Relogio::Instante ultima_{};
  bool iniciado_ = false;
};

inline constexpr auto INTERVALO_DAS_VAGAS = std::chrono::milliseconds(250);
// Devices whose summary one connection can have waiting at once; a phone binds one device at a
// time, so more only come from a phone that cycles invented ids.
inline constexpr std::size_t MAIS_VAGAS_ADIADAS = 8;
inline constexpr double RELATOS_DE_FALHA_DE_UMA_VEZ = 5;
inline constexpr double RELATOS_DE_FALHA_POR_SEGUNDO = 1;
inline constexpr double OUTROS_EVENTOS_DE_UMA_VEZ = 40;
inline constexpr double OUTROS_EVENTOS_POR_SEGUNDO = 20;

class EventosDoTelefone {
 public:
  // "iem_slot_pending" for a device this connection changed: now with `resumo`, or, within the
  // interval since the last one, later with the device's summary as it then stands.
  void vaga_pendente(const std::string& dispositivo, const json::Json& resumo);
  // "iem_bridge_gap".
  void falha_de_audio(const json::Json& relato);
  // Any other event one phone's message makes the page receive.
  void outro(std::string_view evento, const json::Json& payload);
  // Sends the summaries whose interval has passed; `agora_tudo` sends every one left (the
  // connection is ending). Takes the host lock itself.
  void passo(bool agora_tudo = false);

 private:
  std::set<std::string> adiadas_;
  Relogio::Instante ultima_vaga_{};
  bool houve_vaga_ = false;
  Balde falhas_{RELATOS_DE_FALHA_DE_UMA_VEZ, RELATOS_DE_FALHA_POR_SEGUNDO};
  Balde outros_{OUTROS_EVENTOS_DE_UMA_VEZ, OUTROS_EVENTOS_POR_SEGUNDO};
};

}  // namespace qz::iem
