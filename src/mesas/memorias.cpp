/*
 * Holds two process-wide tables keyed by numeric IPv4 address, each behind its own lock, and
 * judges by age whether a stored MAC may still be used. Lookup results enter through `guardar_mac`
 * with the time of storing; both MAC readers compare that time with now and leave a stale entry in
 * place, to be overwritten, evicted or forgotten later. When a lock cannot be had, reads answer as
 * if nothing were stored and changes do nothing.
 */
#include "mesas/memorias.hpp"

#include "mesas/fatos.hpp"
#include "qz-comum/ipv4.hpp"

namespace qz::mesas {

namespace {

constexpr std::uint64_t VIDA_SEM_MAC_MS = 30000;
constexpr std::uint64_t VIDA_NA_REDE_DA_MESA_MS = 15000;
constexpr std::uint64_t VIDA_NAS_OUTRAS_MS = 120000;

bool na_rede_da_mesa(std::uint32_t ip) { return na_rede_ipv4(ip, numero_ipv4(172, 14, 0, 0), 16); }

// An entry stamped after `agora` has age 0: callers read the clock before taking the lock, so
// another thread may store in between. With `agora` 1000 and `desde` 1005, plain unsigned
// subtraction would wrap to a huge age and make a new entry look stale.
std::uint64_t idade(std::uint64_t agora, std::uint64_t desde) { return agora > desde ? agora - desde : 0; }

std::uint64_t vida_do_mac(std::uint32_t ip) { return na_rede_da_mesa(ip) ? VIDA_NA_REDE_DA_MESA_MS : VIDA_NAS_OUTRAS_MS; }

}  // namespace

TravaEnvenenavel<std::map<std::uint32_t, MacGuardado>>& memoria_de_mac() {
  // Never destroyed: a search still running while the process ends may reach them.
  static auto* m = new TravaEnvenenavel<std::map<std::uint32_t, MacGuardado>>();
  return *m;
}

TravaEnvenenavel<std::map<std::uint32_t, OlaGuardado>>& memoria_de_ola() {
  static auto* m = new TravaEnvenenavel<std::map<std::uint32_t, OlaGuardado>>();
  return *m;
}

std::optional<std::optional<std::string>> mac_guardado(std::uint32_t ip) {
  const std::uint64_t agora = agora_em_ms();
  auto g = memoria_de_mac().travar();
  if (!g) return std::nullopt;
  auto it = (*g)->find(ip);
  if (it == (*g)->end()) return std::nullopt;
  const std::uint64_t vida = it->second.mac ? vida_do_mac(ip) : VIDA_SEM_MAC_MS;
  if (idade(agora, it->second.guardado_em_ms) > vida) return std::nullopt;
  return it->second.mac;
}

void guardar_mac(std::uint32_t ip, std::optional<std::string> mac) {
  const std::uint64_t agora = agora_em_ms();
  if (auto g = memoria_de_mac().travar()) {
    auto& m = **g;
    // Only a new address needs room; refreshing a known one at the limit evicts nothing. The
    // strict comparison in the scan keeps the lowest address among equal times.
    if (!m.contains(ip) && m.size() >= MAXIMO_DE_ENDERECOS) {
      auto mais_velho = m.begin();
      for (auto it = m.begin(); it != m.end(); ++it)
        if (it->second.guardado_em_ms < mais_velho->second.guardado_em_ms) mais_velho = it;
      m.erase(mais_velho);
    }
    m[ip] = MacGuardado{std::move(mac), agora};
  }
}

std::optional<std::string> mac_em_memoria(const std::string& texto) {
  const auto ip = ler_ipv4(texto);
  if (!ip) return std::nullopt;
  const std::uint64_t agora = agora_em_ms();
  auto g = memoria_de_mac().travar();
  if (!g) return std::nullopt;
  auto it = (*g)->find(*ip);
  // A stored failure also comes out empty here, so its shorter life needs no case of its own as it
  // does in `mac_guardado`.
  if (it == (*g)->end() || idade(agora, it->second.guardado_em_ms) > vida_do_mac(*ip)) return std::nullopt;
  return it->second.mac;
}

void esquecer_mac(const std::string& ip) {
  auto a = ler_ipv4(ip);
  if (!a) return;
  if (auto g = memoria_de_mac().travar()) (*g)->erase(*a);
}

void esquecer_ola(const std::string& ip) {
  auto a = ler_ipv4(ip);
  if (!a) return;
  if (auto g = memoria_de_ola().travar()) (*g)->erase(*a);
}

}  // namespace qz::mesas
