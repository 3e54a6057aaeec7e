#include "mesas/quem.hpp"

#include <chrono>

#include "descoberta.hpp"
#include "qz-comum/relogio.hpp"

namespace qz::mesas {

namespace {
constexpr std::uint64_t VIDA_COM_CANAIS_MS = 600000;
constexpr std::uint64_t VIDA_SEM_CANAIS_MS = 90000;

bool antes_de_1970() { return relogio().agora_na_parede().time_since_epoch().count() < 0; }
}  // namespace

TravaEnvenenavel<CacheDeIdentidade>& cache_de_identidade() {
  static TravaEnvenenavel<CacheDeIdentidade> c;
  return c;
}

bool fresca(const IdentidadeGuardada& e, std::uint64_t agora_ms, bool relogio_antes_de_1970) {
  if (relogio_antes_de_1970) return true;
  std::uint64_t idade = agora_ms > e.guardada_em_ms ? agora_ms - e.guardada_em_ms : 0;
  return idade <= (e.canais ? VIDA_COM_CANAIS_MS : VIDA_SEM_CANAIS_MS);
}

void guardar_identidade(const std::string& ip, IdentidadeGuardada entrada, std::optional<std::string> chave) {
  entrada.guardada_em_ms = relogio().milissegundos_unix();
  auto g = cache_de_identidade().travar();
  if (!g) return;
  if (chave) {
    (*g)->por_chave[*chave] = entrada;
    (*g)->chave_do_ip[ip] = *chave;
  } else {
    (*g)->chave_do_ip.erase(ip);
  }
  (*g)->por_ip[ip] = std::move(entrada);
}

std::optional<IdentidadeGuardada> identidade_por_ip(const std::string& ip) {
  auto g = cache_de_identidade().travar();
  if (!g) return std::nullopt;
  auto it = (*g)->por_ip.find(ip);
  if (it == (*g)->por_ip.end() || !fresca(it->second, relogio().milissegundos_unix(), antes_de_1970()))
    return std::nullopt;
  return it->second;
}

json::Json invalidate_mixer_identity_cache(std::string ip) {
  if (auto g = cache_de_identidade().travar()) {
    (*g)->por_ip.erase(ip);
    auto it = (*g)->chave_do_ip.find(ip);
    if (it != (*g)->chave_do_ip.end()) {
      (*g)->por_chave.erase(it->second);
      (*g)->chave_do_ip.erase(it);
    }
  }
  // Discovery's memories are reached only after the cache's lock is released.
  descoberta::esquecer_mac(ip);
  descoberta::esquecer_ola(ip);
  return nullptr;
}

}  // namespace qz::mesas
