/*
 * Serves a console's MAC from memory or from the neighbour table, and remembers hello replies per
 * address. A text print of the local networks decides when the MAC memory is emptied. Where a lock
 * gives nothing, that update is skipped.
 */
#include "descoberta/memorias.hpp"

#include <fmt/format.h>

#include "descoberta/sondas_de_rede.hpp"

namespace qz::descoberta {

namespace {

// Starts empty, so the first non-empty list of networks counts as a change.
TravaEnvenenavel<std::string>& impressao_das_redes() {
  static auto* t = new TravaEnvenenavel<std::string>();
  return *t;
}

}  // namespace

std::optional<std::string> mac_do_ip(std::uint32_t ip) {
  // A remembered "none found" also returns here, without a new lookup.
  if (auto guardado = mesas::mac_guardado(ip)) return *guardado;
  auto mac = mac_pela_tabela_arp(texto_do_ipv4(ip));
  mesas::guardar_mac(ip, mac);
  return mac;
}

std::vector<std::string> texto_das_redes(const std::vector<rede::RedeLocal>& redes) {
  std::vector<std::string> r;
  r.reserve(redes.size());
  for (const auto& n : redes)
    r.push_back(fmt::format("{}/{}", texto_do_ipv4(numero_ipv4(n.endereco)), n.prefixo));
  return r;
}

void conferir_redes_locais(const std::vector<rede::RedeLocal>& redes) {
  const std::string impressao = fmt::format("{}", fmt::join(texto_das_redes(redes), ","));
  bool mudou = false;
  if (auto g = impressao_das_redes().travar()) {
    if (**g != impressao) {
      **g = impressao;
      mudou = true;
    }
  }
  if (!mudou) return;
  if (auto g = mesas::memoria_de_mac().travar()) (*g)->clear();
}

void lembrar_ola(std::uint32_t ip, const RespostaColhida& r) {
  auto g = mesas::memoria_de_ola().travar();
  if (!g) return;
  auto& m = **g;
  // Only a new address makes room, by dropping the container's first entry.
  if (!m.contains(ip) && m.size() >= mesas::MAXIMO_DE_ENDERECOS) m.erase(m.begin());
  m[ip] = mesas::OlaGuardado{r.nome, r.tem_codigo, r.codigo};
}

}  // namespace qz::descoberta
