#include "mesas/desafio.hpp"

#include "mesas/fatos.hpp"
#include "mesas/quem.hpp"

namespace qz::mesas {

std::uint64_t desafio_do_firmware(const std::optional<std::string>& versao) {
  if (!versao || achar_marca_korva(*versao)) return DESAFIO_LONGO_MS;
  return DESAFIO_CURTO_MS;
}

std::uint64_t sondar_para_abrir(const std::string& ip) {
  auto guardada = identidade_por_ip(ip);
  if (!guardada) return DESAFIO_LONGO_MS;
  return desafio_do_firmware(guardada->versao_do_firmware);
}

}  // namespace qz::mesas
