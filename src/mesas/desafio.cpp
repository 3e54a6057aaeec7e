/*
 * Chains cache lookups into one decision: the cached identity and the recent hello become facts,
 * and the sheet decided from them supplies the time; either early return skips that.
 */
#include "mesas/desafio.hpp"

#include "mesas/memorias.hpp"
#include "mesas/fatos.hpp"
#include "mesas/quem.hpp"

namespace qz::mesas {

std::uint64_t sondar_para_abrir(const std::string& ip) {
  auto guardada = identidade_por_ip(ip);
  if (!guardada) return DESAFIO_LONGO_MS;
  if (macs_divergem(mac_em_memoria(ip), guardada->mac)) return DESAFIO_LONGO_MS;
  const auto ola = modelo_do_hello_recente(ip);
  const auto fatos = montar_fatos_da_mesa(ip, registro_de(*guardada), ola.conhecido, ola.codigo, false);
  return decidir_ficha(fatos, false, agora_em_ms()).rotas.desafio_ms;
}

}  // namespace qz::mesas
