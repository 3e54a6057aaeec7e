#pragma once
// Headphone-output routes: where the musicians' changes on each aux are written on the
// console connection. The page hands them over with `iem_rotas`.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "iem_host/estado.hpp"
#include "qz-comum/json.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/trava.hpp"

namespace qz::iem {

// One headphone output's routes as the page sends them. The channel keys of `envios` and
// `pans` keep the object's own order (a later key for the same channel wins).
struct FoneJs {
  std::uint8_t aux_index = 0;
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> envios;
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> pans;
  std::vector<std::uint32_t> master;
};

struct RotaDoFone {
  std::uint8_t aux_index = 0;
  std::vector<std::uint16_t> master;                        // empty: master not routed
  std::map<std::uint16_t, std::vector<std::uint16_t>> envios;  // channel -> parameter ids
  std::map<std::uint16_t, std::vector<std::uint16_t>> pans;
};

enum class TipoDeMudanca : std::uint8_t { envio, pan };

struct RotasDosFones {
  std::optional<std::uint32_t> conexao;
  std::map<std::uint8_t, RotaDoFone> rotas;
  std::map<std::tuple<std::uint16_t, std::uint8_t, TipoDeMudanca>, Relogio::Instante> falhas_recentes;
};

inline constexpr const char* TEXTO_TRAVA_ENVENENADA = "poisoned lock: another task failed inside";

// The process-wide table behind its own lock.
TravaEnvenenavel<RotasDosFones>& rotas_dos_fones();

// 1 to 4 distinct ids in 1..65534, repeats dropped keeping the first; nothing when refused.
std::optional<std::vector<std::uint16_t>> validar_canais_da_rota(const std::vector<std::uint32_t>& ids);
std::map<std::uint8_t, RotaDoFone> montar_tabela_de_rotas(const std::vector<FoneJs>& fones);

// The command: stores the connection and replaces the whole route table.
Resultado<json::Json> iem_rotas(std::optional<std::uint32_t> conexao, std::vector<FoneJs> fones);

// Writes what the routes can write straight to the console connection; one flag per entry,
// true when it was written. A key that could not be written is left to the page for 500 ms.
std::vector<bool> mapear_lote_para_rotas(const std::vector<ChaveDeRota>& lote);
inline constexpr auto ESPERA_APOS_FALHA = std::chrono::milliseconds(500);

// Session stop: no connection, no routes, no remembered failures.
void limpar_rotas();

}  // namespace qz::iem

// Channel-keyed lists read from a JSON object in document order.
template <>
struct qz::json::Leitor<std::vector<std::pair<std::string, std::vector<std::uint32_t>>>> {
  static Resultado<std::vector<std::pair<std::string, std::vector<std::uint32_t>>>> ler(const Json& v);
  static std::string esperado() { return "a map"; }
};

template <>
struct qz::json::DescricaoDoRegistro<qz::iem::FoneJs> {
  static constexpr std::string_view nome = "FoneJs";
  static constexpr auto campos = std::tuple(campo("aux_index", &qz::iem::FoneJs::aux_index),
                                            campo_com_padrao("envios", &qz::iem::FoneJs::envios),
                                            campo_com_padrao("pans", &qz::iem::FoneJs::pans),
                                            campo_com_padrao("master", &qz::iem::FoneJs::master));
};
