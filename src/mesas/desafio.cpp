#include "mesas/desafio.hpp"

#include "descoberta.hpp"
#include "mesas/fatos.hpp"
#include "mesas/quem.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

std::uint64_t desafio_do_firmware(const std::optional<std::string>& versao) {
  if (!versao || utf8::aparar(*versao).empty() || achar_marca_korva(*versao)) return DESAFIO_LONGO_MS;
  return DESAFIO_CURTO_MS;
}

std::optional<std::string> mac_normalizado(std::string_view mac) {
  std::string h;
  for (char c : mac) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) h.push_back(c);
  }
  if (h.size() != 12 || h == std::string(12, '0') || h == std::string(12, 'F')) return std::nullopt;
  return h;
}

bool macs_divergem(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return false;
  auto x = mac_normalizado(*a), y = mac_normalizado(*b);
  return x && y && *x != *y;
}

std::optional<std::string> mac_em_memoria(const std::string& ip) {
  const auto a = descoberta::ler_ipv4(ip);
  if (!a) return std::nullopt;
  const std::uint64_t agora = agora_em_ms();
  auto g = descoberta::memoria_de_mac().travar();
  if (!g) return std::nullopt;
  auto it = (*g)->find(*a);
  if (it == (*g)->end()) return std::nullopt;
  const std::uint64_t idade = agora > it->second.guardado_em_ms ? agora - it->second.guardado_em_ms : 0;
  const bool rede_da_mesa = (*a >> 16) == ((172u << 8) | 14u);
  if (idade > (rede_da_mesa ? 15000u : 120000u)) return std::nullopt;
  return it->second.mac;
}

std::uint64_t sondar_para_abrir(const std::string& ip) {
  auto guardada = identidade_por_ip(ip);
  if (!guardada) return DESAFIO_LONGO_MS;
  if (macs_divergem(mac_em_memoria(ip), guardada->mac)) return DESAFIO_LONGO_MS;
  return desafio_do_firmware(guardada->versao_do_firmware);
}

}  // namespace qz::mesas
