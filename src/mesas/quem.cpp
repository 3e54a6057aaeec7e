/*
 * Recognises console names in free text and remembers, per address, what consoles recently said
 * they are. Identities live in three maps behind one lock: by address, by identity key, and the
 * link from an address to its key; model codes have a separate map and lock. Storing stamps the
 * current time and makes room when a map is full, while lookups check the age and skip stale
 * entries without removing them. If a lock cannot be taken, storing does nothing and lookups
 * answer as if nothing were known.
 */
#include "mesas/quem.hpp"

#include <array>
#include <chrono>

#include "mesas/memorias.hpp"
#include "mesas/ficha.hpp"
#include "mesas/padrao.hpp"
#include "rede/endereco.hpp"
#include "qz-comum/relogio.hpp"

namespace qz::mesas {

// ---- console names in free text ----

namespace {

// \s and \d are Unicode classes (white space, decimal digits). Never destroyed: a search
// still running while the process ends may use them.
const Padrao& padrao_dravin() {
  // The letters are upper case only because reconhecer_nome_de_mesa raises the text before
  // searching.
  static const auto* p = new Padrao(R"(DRAVIN\s*(\d+)([A-Z0-9_-]*))");
  return *p;
}
const Padrao& padrao_tlv() {
  // The character after the 7 or 8 must not be an ASCII digit, so "TLV99007" matches and
  // "TLV990071" does not.
  static const auto* p = new Padrao(R"(^TLV9900(7|8)(?:[^0-9]|$))");
  return *p;
}
const Padrao& padrao_kt() {
  // At most one separator may stand before the number, and no ASCII digit after it: "KT-24" gives
  // 24, "KT240" does not match.
  static const auto* p = new Padrao(R"(^(?:KTR|KT)[\s._-]?(16|20|24|32)(?:[^0-9]|$))");
  return *p;
}
const Padrao& padrao_velmo() {
  static const auto* p = new Padrao(R"(VELMO\s*(\d+)([A-Z0-9_-]*))");
  return *p;
}

// Group 1 of DRAVIN or VELMO: only ASCII digits up to 65535 give a count.
std::optional<std::uint16_t> numero_ascii(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so n never exceeds 65535 * 10 + 9 and cannot overflow, however
    // long the run of digits is.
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
  // Touches only ASCII letters, so the bytes of multi-byte UTF-8 characters stay intact.
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

  // Group 1 takes part in every match of these four patterns, so it is dereferenced without a
  // test. "dravin18" gives the name "DRAVIN18" and 16 channels; with digits that numero_ascii
  // refuses, the name is still recognised, without a count, and no later family is tried.
  if (auto g = padrao_dravin().procurar(u)) {
    auto n = numero_ascii(*(*g)[1]);
    return NomeReconhecido{u, n ? std::optional(normalizar_canais(*n)) : std::nullopt};
  }
  if (auto g = padrao_tlv().procurar(u))
    return NomeReconhecido{u, *(*g)[1] == "7" ? std::uint16_t{16} : std::uint16_t{24}};
  // No normalising here: the pattern admits only 16, 20, 24 and 32, which normalizar_canais would
  // leave unchanged.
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
constexpr std::uint64_t VIDA_DO_MODELO_MS = 300000;

bool antes_de_1970() { return relogio().agora_na_parede().time_since_epoch().count() < 0; }

// The comparison keeps the unsigned subtraction from wrapping when the clock went back; such an
// entry has age 0.
std::uint64_t idade(std::uint64_t agora, std::uint64_t desde) { return agora > desde ? agora - desde : 0; }

// Room for one more key: the oldest entry goes when the map is full and the key is new; its
// key is answered.
template <class Mapa, class Idade>
std::optional<std::string> abrir_vaga(Mapa& m, const std::string& chave, Idade guardada_em) {
  // Replacing an existing key needs no room, so nothing is evicted for it even in a full map.
  if (m.size() < MAXIMO_DE_IDENTIDADES || m.contains(chave)) return std::nullopt;
  auto mais_velha = m.begin();
  for (auto it = m.begin(); it != m.end(); ++it)
    if (guardada_em(it->second) < guardada_em(mais_velha->second)) mais_velha = it;
  // Copied before the erase, which destroys the node holding the key.
  std::string saiu = mais_velha->first;
  m.erase(mais_velha);
  return saiu;
}

struct ModeloOuvido {
  std::uint8_t codigo = 0;
  std::uint64_t ouvido_em_ms = 0;
};

// Allocated once and never deleted, like the identity cache, so it stays usable while the process
// ends.
TravaEnvenenavel<std::unordered_map<std::string, ModeloOuvido>>& memoria_de_modelos() {
  static auto* m = new TravaEnvenenavel<std::unordered_map<std::string, ModeloOuvido>>();
  return *m;
}

bool fresca_agora(const IdentidadeGuardada& e) { return fresca(e, agora_em_ms(), antes_de_1970()); }

}  // namespace

TravaEnvenenavel<CacheDeIdentidade>& cache_de_identidade() {
  // Never destroyed: a search still running while the process ends may reach it.
  static auto* c = new TravaEnvenenavel<CacheDeIdentidade>();
  return *c;
}

bool fresca(const IdentidadeGuardada& e, std::uint64_t agora_ms, bool relogio_antes_de_1970) {
  if (relogio_antes_de_1970) return true;
  // The limit itself still counts as fresh: an entry without channels stored at 1000 is fresh at
  // 91000 and stale at 91001.
  return idade(agora_ms, e.guardada_em_ms) <= (e.canais ? VIDA_COM_CANAIS_MS : VIDA_SEM_CANAIS_MS);
}

void guardar_identidade(const std::string& ip, IdentidadeGuardada entrada, std::optional<std::string> chave) {
  // Overwrites any time the caller set; both copies stored below share this one, which also
  // decides who is evicted.
  entrada.guardada_em_ms = agora_em_ms();
  auto g = cache_de_identidade().travar();
  if (!g) return;
  auto& c = **g;
  const auto quando = [](const IdentidadeGuardada& e) { return e.guardada_em_ms; };
  if (chave) {
    // The evicted key is not used here, so links in chave_do_ip may still name it.
    // identidade_pela_chave_do_ip therefore has to cope with a link whose entry is gone.
    abrir_vaga(c.por_chave, *chave, quando);
    // Copied here because entrada is moved into por_ip at the end; the order matters.
    c.por_chave[*chave] = entrada;
    c.chave_do_ip[ip] = *chave;
  } else {
    // Without a key the old link must go, or a lookup through it would return the identity stored
    // earlier for this address.
    c.chave_do_ip.erase(ip);
  }
  // An address that makes room takes its key link with it, so the links never outnumber them.
  if (auto saiu = abrir_vaga(c.por_ip, ip, quando)) c.chave_do_ip.erase(*saiu);
  c.por_ip[ip] = std::move(entrada);
}

void guardar_identidade(const std::string& ip, const TextoDoAparelho& r, std::optional<std::string> mac) {
  IdentidadeGuardada e;
  e.nome_do_aparelho = r.nome_do_aparelho;
  e.versao_do_firmware = r.versao_do_firmware;
  e.codigo_de_identidade = r.codigo_de_identidade;
  e.uid_do_chip = r.uid_do_chip;
  e.mac = mac;
  e.canais = r.canais;
  auto chave = chave_de_identidade(r.uid_do_chip, mac);
  // With no key from the uid or the MAC, the entry is stored under the address alone.
  guardar_identidade(ip, std::move(e), chave ? std::optional(std::move(chave->first)) : std::nullopt);
}

IdentidadeGuardada copiar_identidade_guardada(const IdentidadeGuardada& e) { return e; }

std::optional<IdentidadeGuardada> identidade_por_ip(const std::string& ip) {
  auto g = cache_de_identidade().travar();
  if (!g) return std::nullopt;
  auto it = (*g)->por_ip.find(ip);
  if (it == (*g)->por_ip.end() || !fresca_agora(it->second)) return std::nullopt;
  return copiar_identidade_guardada(it->second);
}

// Goes from the address to its key and from there to the entry. Since the key's entry is rewritten
// by whichever address last stored that key, this can answer with fresh data when the address's
// own entry is already stale.
std::optional<IdentidadeGuardada> identidade_pela_chave_do_ip(const std::string& ip,
                                                              const std::optional<std::string>& mac) {
  auto g = cache_de_identidade().travar();
  if (!g) return std::nullopt;
  auto k = (*g)->chave_do_ip.find(ip);
  if (k == (*g)->chave_do_ip.end()) return std::nullopt;
  auto it = (*g)->por_chave.find(k->second);
  if (it == (*g)->por_chave.end() || !fresca_agora(it->second) || macs_divergem(mac, it->second.mac))
    return std::nullopt;
  return copiar_identidade_guardada(it->second);
}

std::optional<IdentidadeGuardada> identidade_pelo_mac(std::string_view mac) {
  auto chave = chave_do_mac(mac);
  if (!chave) return std::nullopt;
  auto g = cache_de_identidade().travar();
  if (!g) return std::nullopt;
  auto it = (*g)->por_chave.find(*chave);
  if (it == (*g)->por_chave.end()) return std::nullopt;
  const auto& e = it->second;
  // The MAC must lead to an entry that has no chip uid; one that has it is refused even when
  // fresh.
  if (!fresca_agora(e) || !e.versao_do_firmware || e.uid_do_chip) return std::nullopt;
  return copiar_identidade_guardada(e);
}

json::Json invalidate_mixer_identity_cache(std::string ip) {
  // Discovery reads the text only up to a NUL: it would forget another console.
  if (!rede::texto_de_endereco_inteiro(ip)) return nullptr;
  // The guard lives only as long as this if. When the lock is not obtained, the two discovery
  // memories below are still cleared.
  if (auto g = cache_de_identidade().travar()) {
    (*g)->por_ip.erase(ip);
    // The link names the entry in por_chave, so it is followed before being erased. Other
    // addresses with the same key lose that entry too, but keep their own in por_ip.
    auto it = (*g)->chave_do_ip.find(ip);
    if (it != (*g)->chave_do_ip.end()) {
      (*g)->por_chave.erase(it->second);
      (*g)->chave_do_ip.erase(it);
    }
  }
  // Discovery's memories are reached only after the cache's lock is released.
  esquecer_mac(ip);
  esquecer_ola(ip);
  return nullptr;
}

// ---- model-code memory ----

void lembrar_modelo_do_hello(const std::string& ip, std::uint8_t codigo) {
  // Reads the clock before taking the lock, so the lock is held only for the map work.
  const std::uint64_t agora = agora_em_ms();
  auto g = memoria_de_modelos().travar();
  if (!g) return;
  abrir_vaga(**g, ip, [](const ModeloOuvido& m) { return m.ouvido_em_ms; });
  (**g)[ip] = ModeloOuvido{codigo, agora};
}

// An unknown, stale or unreadable entry gives conhecido = false, which sets it apart from a
// remembered code 0. With the clock before 1970 the age is not checked, as in fresca.
ModeloDoHello modelo_do_hello_recente(const std::string& ip) {
  const std::uint64_t agora = agora_em_ms();
  const bool antes = antes_de_1970();
  auto g = memoria_de_modelos().travar();
  if (!g) return {};
  auto it = (*g)->find(ip);
  if (it == (*g)->end()) return {};
  if (!antes && idade(agora, it->second.ouvido_em_ms) > VIDA_DO_MODELO_MS) return {};
  return ModeloDoHello{true, it->second.codigo};
}

}  // namespace qz::mesas
