#pragma once
// StudioLive search: the consoles announce themselves with "DA" broadcasts to UDP port 47809.
// The first search of the process starts one listener thread, "busca-studiolive", that keeps
// a process-wide table of the consoles heard; every search waits a little for the table to
// hold a console and answers it. The search itself never sends anything.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mesas/studiolive/ucnet.hpp"
#include "plataforma/janela.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/trava.hpp"

namespace qz::mesas {

inline constexpr std::uint16_t PORTA_DE_ANUNCIOS_STUDIOLIVE = 47809;
// The table holds at most this many consoles; a new one then takes the place of the one heard
// longest ago, so a flood of forged announcements cannot grow it.
inline constexpr std::size_t STUDIOLIVES_MAXIMAS = 256;

struct StudioLiveAchada {
  std::string ip;
  std::string nome;
  std::string modelo;
  std::string serie;
  std::uint16_t porta = 0;
  bool operator==(const StudioLiveAchada&) const = default;
};

struct AnuncioDa {
  std::string modelo;
  std::string serie;
  std::string nome;
  std::uint16_t porta = 0;
};
std::optional<AnuncioDa> separar_anuncio_da(VistaDeBytes datagrama);
// `ip` in host order.
std::optional<StudioLiveAchada> ler_anuncio_studiolive(VistaDeBytes datagrama, std::uint32_t ip);
json::Json escrever_studiolive_achada(const StudioLiveAchada& a);

// Consoles by sender address, with the time each was last heard.
class TabelaDeStudioLives {
 public:
  void registrar(std::uint32_t ip, StudioLiveAchada achada, Relogio::Instante agora);
  // Forgets consoles unheard for 10 s; the rest sorted by "ip" text. Empty when broken.
  std::vector<StudioLiveAchada> listar(Relogio::Instante agora);
  // Until a console is known or the wait is over, polling every 50 ms on the process clock.
  std::vector<StudioLiveAchada> esperar(std::chrono::milliseconds espera);
  void envenenar_para_teste() { t_.envenenar_para_teste(); }

 private:
  struct Entrada {
    StudioLiveAchada achada;
    Relogio::Instante visto;
  };
  TravaEnvenenavel<std::map<std::uint32_t, Entrada>> t_;
};
TabelaDeStudioLives& tabela_de_studiolives();

// Starts the listener thread on the port; false (and a line on standard error) when the
// socket or the thread did not start.
bool iniciar_escuta_studiolive(std::uint16_t porta, TabelaDeStudioLives& tabela);
std::vector<StudioLiveAchada> esperar_studiolives(std::chrono::milliseconds espera);

// 700 ms when absent, else clamped to 200..3500 ms.
std::chrono::milliseconds espera_da_busca_studiolive(std::optional<std::uint64_t> espera_ms);

// Command `ucnet_buscar_studiolive` {"esperaMs"?}: starts the listener when it is not running
// yet (again after a failed start) and answers the table from a wait of the runtime.
void ucnet_buscar_studiolive(plataforma::Respondedor resposta, std::optional<std::uint64_t> espera_ms);

}  // namespace qz::mesas
