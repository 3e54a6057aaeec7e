#pragma once
// The pump: the page's poll list on a link connection. Each entry's frame goes out at its own
// interval (a multiple of 19 ms); replies are recognised by their ids or type byte, meter
// replies become values between 0 and 1, and what was collected reaches the page as one Pump
// record per delivery period.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "nucleo/quadro.hpp"
#include "nucleo/transporte.hpp"
#include "qz-comum/json.hpp"

namespace qz::nucleo {

struct ContextoDaBomba {
  std::optional<std::string> fw;
  std::optional<std::uint16_t> sku;
};

// One entry of the page's list, as read from JSON.
struct LeituraDaBomba {
  std::vector<std::uint8_t> pacote;
  std::uint64_t intervalo_ms = 0;
  std::optional<std::vector<std::uint16_t>> params;
  std::optional<std::uint8_t> opcode;
  std::optional<bool> espera;
  std::optional<std::pair<double, double>> escala;
  std::optional<ContextoDaBomba> contexto;
  std::optional<bool> x;
};

struct EntradaDaBomba {
  bool escala_valida = false;
  double lo = 0, hi = 0;
  Bytes quadro;
  Duracao intervalo{};
  std::optional<std::set<std::uint16_t>> ids;  // matched by ids, else by `opcode`
  std::uint8_t opcode = 0;
  bool espera = false;
  // The console model's extra ids, when a model provider gave some (none without one).
  std::optional<std::pair<bool, std::set<std::uint16_t>>> ids_do_modelo;
};

struct SituacaoDaEntrada {
  Instante devida{};
  std::optional<Instante> esperando_desde;
  std::uint32_t faltas = 0;
  Instante ultima_resposta{};
};

struct EstadoDaBomba {
  std::optional<std::vector<EntradaDaBomba>> entradas;
  std::vector<SituacaoDaEntrada> situacao;
  std::vector<Bytes> quadros;
  std::vector<double> medidores;
  std::vector<json::Json> modelo;
  bool sem_sinal = false;
  bool relatar_sem_sinal = false;
  std::optional<Instante> proxima_entrega;
  Duracao entrega = std::chrono::milliseconds(10);
  Duracao limite = std::chrono::milliseconds(20);
  std::uint32_t conexao = 0;
};

// A converted list with its delivery period, reply base and connection id.
struct ListaDaBomba {
  std::vector<EntradaDaBomba> entradas;
  Duracao entrega{};
  Duracao limite{};
  std::uint32_t conexao = 0;
};

std::optional<EntradaDaBomba> converter_leitura(const LeituraDaBomba& l, std::uint32_t conexao);
std::vector<EntradaDaBomba> converter_leituras(const std::vector<LeituraDaBomba>& ls, std::uint32_t conexao);

std::optional<json::Json> instalar_bomba(EstadoDaBomba& e, std::vector<EntradaDaBomba> entradas, Duracao entrega,
                                         Duracao limite, std::uint32_t conexao, Instante agora);
// No list: the pump stops; what it had collected is still handed over.
std::optional<json::Json> parar_bomba(EstadoDaBomba& e);
// A new run of the session: no reply awaited, no misses, every entry last heard now.
void reiniciar_bomba(EstadoDaBomba& e, Instante agora);
std::vector<Bytes> agendar_leituras(EstadoDaBomba& e, Instante agora);
bool receber_na_bomba(EstadoDaBomba& e, Vista quadro, Instante agora);
std::optional<json::Json> tique_da_bomba(EstadoDaBomba& e, Instante agora);
std::optional<json::Json> evento_da_bomba(EstadoDaBomba& e);
// The earliest instant the pump needs the session awake for (a due entry or a delivery).
std::optional<Instante> proximo_instante_da_bomba(const EstadoDaBomba& e);

void escalar_medidores(std::vector<double>& saida, Vista bytes, double lo, double hi);
std::pair<std::vector<Par>, std::vector<Par>> separar_pares_por_ids(std::span<const Par> pares,
                                                                   const std::set<std::uint16_t>& ids);

}  // namespace qz::nucleo

template <>
struct qz::json::DescricaoDoRegistro<qz::nucleo::ContextoDaBomba> {
  static constexpr std::string_view nome = "ContextoDaBomba";
  static constexpr auto campos = std::tuple(campo_com_padrao("fw", &qz::nucleo::ContextoDaBomba::fw),
                                            campo_com_padrao("sku", &qz::nucleo::ContextoDaBomba::sku));
};

template <>
struct qz::json::DescricaoDoRegistro<qz::nucleo::LeituraDaBomba> {
  using L = qz::nucleo::LeituraDaBomba;
  static constexpr std::string_view nome = "LeituraDaBomba";
  static constexpr auto campos =
      std::tuple(campo("pacote", &L::pacote), campo("intervaloMs", &L::intervalo_ms), campo("params", &L::params),
                 campo("opcode", &L::opcode), campo("espera", &L::espera), campo("escala", &L::escala),
                 campo("contexto", &L::contexto), campo("x", &L::x));
  static constexpr OpcoesDoRegistro opcoes{.aceita_array = false, .recusa_duplicados = true,
                                           .recusa_desconhecidos = false};
};
