#pragma once
// What the phones make the page receive, held to a rate that they cannot raise by repeating
// their messages or by opening new connections: the member summaries they change are coalesced
// (one every INTERVALO_DAS_VAGAS at most for each source address, built from the state of that
// moment), their gap reports and their other reports are bounded per second and the excess is
// dropped. The connections of one address share that allowance, kept for a while after the
// last of them ends; a loopback connection (not counted per address either, servidor.hpp) has
// its own. Strangers with many addresses have many allowances, so the whole host has one as
// well: summaries at most VAGAS_DO_HOST_DE_UMA_VEZ at once and VAGAS_DO_HOST_POR_SEGUNDO more
// each second, handed out to the connections in the order they asked (a phone that joins
// waits behind the connections already waiting, never behind every stranger that comes after
// it), and gap reports of phones the operator has not admitted at most
// RELATOS_DE_ESTRANHOS_DE_UMA_VEZ and RELATOS_DE_ESTRANHOS_POR_SEGUNDO. A departure is told
// only of a device whose waiting the page heard of, so departures follow the summaries.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
inline constexpr double VAGAS_DO_HOST_DE_UMA_VEZ = 20;
inline constexpr double VAGAS_DO_HOST_POR_SEGUNDO = 10;
inline constexpr double RELATOS_DE_ESTRANHOS_DE_UMA_VEZ = 5;
inline constexpr double RELATOS_DE_ESTRANHOS_POR_SEGUNDO = 2;
// A connection that has not asked for its turn for this long loses its place in the host's
// order (it asks at every pass while it has summaries waiting).
inline constexpr auto PRAZO_DA_VEZ_NO_HOST = std::chrono::seconds(1);
// An address's allowance is kept this long after its last use (the longest a bucket above
// takes to fill again), so that closing and reopening connections never renews it.
inline constexpr auto GUARDA_DA_COTA = std::chrono::seconds(5);

// A new session starts with the host's allowance whole and nobody waiting for it.
void reiniciar_cota_do_host();

class EventosDoTelefone {
 public:
  EventosDoTelefone();
  ~EventosDoTelefone();
  EventosDoTelefone(const EventosDoTelefone&) = delete;
  EventosDoTelefone& operator=(const EventosDoTelefone&) = delete;
  // The phone's source address, before anything is sent (empty or loopback: the connection's
  // own allowance).
  void definir_endereco(const std::string& endereco);
  // "iem_slot_pending" for a device this connection changed: now with `resumo`, or, within the
  // interval since its address's last one, later with the device's summary as it then stands.
  void vaga_pendente(const std::string& dispositivo, const json::Json& resumo);
  // "iem_slot_updated" for a device this connection let go. The page hears of an entry the
  // operator never approved only when it heard of that entry waiting.
  void saiu(const std::string& dispositivo, const json::Json& resumo, bool aprovado);
  // A device this connection no longer holds, of which the page hears from elsewhere.
  void esquecer(const std::string& dispositivo);
  // "iem_bridge_gap"; `estranho` for a phone the operator has not admitted.
  void falha_de_audio(const json::Json& relato, bool estranho);
  // Any other event one phone's message makes the page receive.
  void outro(std::string_view evento, const json::Json& payload);
  // Sends this connection's summaries once its address's interval has passed. Takes the host
  // lock itself.
  void passo();

  // What the connections of one address share.
  struct Cota;

 private:
  // Whether the address's interval for summaries has passed, and taking that turn.
  bool vez_das_vagas(Relogio::Instante agora);
  void usar_vez_das_vagas(Relogio::Instante agora);
  // Sends the waiting summaries as far as the address's turn and the host's allowance go.
  void enviar_adiadas(Relogio::Instante agora);

  std::uint64_t id_;
  std::shared_ptr<Cota> cota_;
  std::set<std::string> adiadas_;
  std::set<std::string> anunciadas_;
};

}  // namespace qz::iem
