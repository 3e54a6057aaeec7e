/*
 * Turns console records and match results into JSON objects and steps lazily through a record
 * list, one candidate per call.
 */
#include "mesas/conhecidos.hpp"

#include <algorithm>

namespace qz::mesas {

std::string_view texto_da_confianca(IdentityTrust t) { return json::nome_da_variante(t); }

json::Json registro_em_json(const KnownMixerRecord& r) {
  json::Json o = json::Json::object();
  o["logical_id"] = r.logical_id;
  o["uids"] = r.uids;
  o["macs"] = r.macs;
  o["fingerprints"] = r.fingerprints;
  o["ips"] = r.ips;
  o["pinned"] = r.pinned;
  return o;
}

json::Json resolucao_em_json(const IdentityResolution& r) {
  json::Json o = json::Json::object();
  o["trust"] = texto_da_confianca(r.trust);
  o["logical_id"] = r.logical_id ? json::Json(*r.logical_id) : json::Json(nullptr);
  return o;
}

// Resumes after the last record yielded, since `i_` advances before the test. The list is held by
// reference, so it must outlive the search.
std::optional<KnownMixerRecord> BuscaDeRegistro::proximo() {
  while (i_ < registros_.size()) {
    const auto& r = registros_[i_++];
    if (!uid_ || r.uids.empty() || std::find(r.uids.begin(), r.uids.end(), *uid_) != r.uids.end()) return r;
  }
  return std::nullopt;
}

}  // namespace qz::mesas
