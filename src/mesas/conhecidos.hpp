#pragma once
// The page's own memory of the consoles it has met: one record per console under a logical id,
// gathering every piece of evidence seen for it (uids, MACs, fingerprints, addresses), the
// evidence of one sighting, and how sure a match of the two is. The in-ear-monitor commands
// merge and resolve with these types; this header gives their JSON forms and the candidate
// filter.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qz-comum/json.hpp"

namespace qz::mesas {

struct KnownMixerRecord {
  std::string logical_id;
  std::vector<std::string> uids;
  std::vector<std::string> macs;
  std::vector<std::string> fingerprints;
  std::vector<std::string> ips;
  bool pinned = false;
  bool operator==(const KnownMixerRecord&) const = default;
};

struct IdentitySignals {
  std::optional<std::string> uid;
  std::optional<std::string> mac;
  std::optional<std::string> fingerprint;
  std::optional<std::string> ip;
  bool operator==(const IdentitySignals&) const = default;
};

enum class IdentityTrust : std::uint8_t {
  confirmed_uid = 0,
  confirmed_mac = 1,
  confirmed_pinned = 2,
  inferred_fingerprint = 3,
  ambiguous = 4,
  unknown = 5,
};

struct IdentityResolution {
  IdentityTrust trust = IdentityTrust::unknown;
  std::optional<std::string> logical_id;
  bool operator==(const IdentityResolution&) const = default;
};

std::string_view texto_da_confianca(IdentityTrust t);

// {"logical_id","uids","macs","fingerprints","ips","pinned"}
json::Json registro_em_json(const KnownMixerRecord& r);
// {"trust","logical_id"}
json::Json resolucao_em_json(const IdentityResolution& r);

// Readers: ler<KnownMixerRecord>, ler<IdentitySignals>, ler<std::vector<KnownMixerRecord>>
// (qz-comum/json.hpp), with the refusal texts of the strict reader.

// The records, in list order, that the signals' uid does not rule out: all of them without a
// uid; otherwise those whose uid list is empty or holds the uid byte for byte. Each step
// yields a full copy.
class BuscaDeRegistro {
 public:
  BuscaDeRegistro(const std::vector<KnownMixerRecord>& registros, const IdentitySignals& sinais)
      : registros_(registros), uid_(sinais.uid) {}
  std::optional<KnownMixerRecord> proximo();

 private:
  const std::vector<KnownMixerRecord>& registros_;
  std::optional<std::string> uid_;
  std::size_t i_ = 0;
};
inline BuscaDeRegistro achar_registro_conhecido(const std::vector<KnownMixerRecord>& registros,
                                                const IdentitySignals& sinais) {
  return BuscaDeRegistro(registros, sinais);
}

}  // namespace qz::mesas

template <>
struct qz::json::DescricaoDoRegistro<qz::mesas::KnownMixerRecord> {
  using R = qz::mesas::KnownMixerRecord;
  static constexpr std::string_view nome = "KnownMixerRecord";
  static constexpr auto campos =
      std::tuple(campo("logical_id", &R::logical_id), campo_com_padrao("uids", &R::uids),
                 campo_com_padrao("macs", &R::macs), campo_com_padrao("fingerprints", &R::fingerprints),
                 campo_com_padrao("ips", &R::ips), campo_com_padrao("pinned", &R::pinned));
};

template <>
struct qz::json::DescricaoDoRegistro<qz::mesas::IdentitySignals> {
  using R = qz::mesas::IdentitySignals;
  static constexpr std::string_view nome = "IdentitySignals";
  static constexpr auto campos = std::tuple(campo("uid", &R::uid), campo("mac", &R::mac),
                                            campo("fingerprint", &R::fingerprint), campo("ip", &R::ip));
};

template <>
struct qz::json::VariantesDoEnum<qz::mesas::IdentityTrust> {
  using E = qz::mesas::IdentityTrust;
  static constexpr std::string_view nome = "IdentityTrust";
  static constexpr std::array<std::pair<std::string_view, E>, 6> variantes = {{
      {"confirmed_uid", E::confirmed_uid},
      {"confirmed_mac", E::confirmed_mac},
      {"confirmed_pinned", E::confirmed_pinned},
      {"inferred_fingerprint", E::inferred_fingerprint},
      {"ambiguous", E::ambiguous},
      {"unknown", E::unknown},
  }};
};
