#include "mesas/quem.hpp"

#include <array>
#include <chrono>

#include "descoberta.hpp"
#include "mesas/padrao.hpp"
#include "qz-comum/relogio.hpp"

namespace qz::mesas {

// ---- console names in free text ----

namespace {

// \s and \d are Unicode classes (white space, decimal digits).
const Padrao& padrao_dravin() {
  static const Padrao p(R"(DRAVIN\s*(\d+)([A-Z0-9_-]*))");
  return p;
}
const Padrao& padrao_tlv() {
  static const Padrao p(R"(^TLV9900(7|8)(?:[^0-9]|$))");
  return p;
}
const Padrao& padrao_kt() {
  static const Padrao p(R"(^(?:KTR|KT)[\s._-]?(16|20|24|32)(?:[^0-9]|$))");
  return p;
}
const Padrao& padrao_velmo() {
  static const Padrao p(R"(VELMO\s*(\d+)([A-Z0-9_-]*))");
  return p;
}

// Group 1 of DRAVIN or VELMO: only ASCII digits up to 65535 give a count.
std::optional<std::uint16_t> numero_ascii(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(n);
}

}  // namespace

std::uint16_t normalizar_canais(std::uint16_t canais) {
  switch (canais) {
    case 18: return 16;
    case 22: return 20;
    case 26: return 24;
    case 34: return 32;
    default: return canais;
  }
}

std::optional<NomeReconhecido> reconhecer_nome_de_mesa(std::string_view texto) {
  std::string u(texto);
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

  if (auto g = padrao_dravin().procurar(u)) {
    auto n = numero_ascii(*(*g)[1]);
    return NomeReconhecido{u, n ? std::optional(normalizar_canais(*n)) : std::nullopt};
  }
  if (auto g = padrao_tlv().procurar(u))
    return NomeReconhecido{u, *(*g)[1] == "7" ? std::uint16_t{16} : std::uint16_t{24}};
  if (auto g = padrao_kt().procurar(u)) return NomeReconhecido{u, numero_ascii(*(*g)[1])};
  if (auto g = padrao_velmo().procurar(u)) {
    auto n = numero_ascii(*(*g)[1]);
    return NomeReconhecido{u, n ? std::optional(normalizar_canais(*n)) : std::nullopt};
  }
  return std::nullopt;
}

std::optional<std::string_view> nome_pelos_canais(std::uint16_t canais) {
  switch (canais) {
    case 12: return "VELMO12";
    case 16: return "VELMO16";
    case 20: return "DRAVIN20";
    case 24: return "VELMO24";
    case 32: return "VELMO32";
    default: return std::nullopt;
  }
}

// ---- identity cache ----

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
