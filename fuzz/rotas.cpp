// The headphone-output routes the page hands the in-ear-monitor host (src/iem_host/rotas.cpp,
// `iem_rotas`): the input is the command's JSON argument. Any text reads or is refused with a
// text; the table built from what reads matches a plain model of its rules: channel keys in
// decimal (one leading "+") from 1 to 65534, 1 to 4 distinct parameter ids in 1..65534 each (a
// later key for the same channel wins), the last output given for an aux index wins.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apoio.hpp"
#include "iem_host/rotas.hpp"

using namespace qz::iem;

namespace {

std::optional<std::uint16_t> canal_do_modelo(std::string_view k) {
  if (k.starts_with('+')) k.remove_prefix(1);
  if (k.empty() || k.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  while (k.size() > 1 && k.front() == '0') k.remove_prefix(1);
  if (k.size() > 5) return std::nullopt;
  const auto v = std::stoul(std::string(k));
  if (v == 0 || v >= 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

std::optional<std::vector<std::uint16_t>> ids_do_modelo(const std::vector<std::uint32_t>& ids) {
  std::vector<std::uint16_t> r;
  for (auto id : ids) {
    if (id == 0 || id > 65534) return std::nullopt;
    bool visto = false;
    for (auto x : r) visto = visto || x == id;
    if (!visto) r.push_back(static_cast<std::uint16_t>(id));
  }
  if (r.empty() || r.size() > 4) return std::nullopt;
  return r;
}

std::map<std::uint16_t, std::vector<std::uint16_t>> mapa_do_modelo(
    const std::vector<std::pair<std::string, std::vector<std::uint32_t>>>& entrada) {
  std::map<std::uint16_t, std::vector<std::uint16_t>> m;
  for (const auto& [k, ids] : entrada) {
    const auto c = canal_do_modelo(k);
    const auto l = ids_do_modelo(ids);
    if (c && l) m[*c] = *l;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  auto v = qz::json::analisar(std::string_view(reinterpret_cast<const char*>(dados), tamanho));
  if (!v) return 0;
  auto fones = qz::json::ler<std::vector<FoneJs>>(*v);
  if (!fones) {
    QZ_EXIGIR(!fones.error().empty());
    return 0;
  }
  const auto tabela = montar_tabela_de_rotas(*fones);
  std::map<std::uint8_t, const FoneJs*> ultimo;
  for (const auto& f : *fones) ultimo[f.aux_index] = &f;
  QZ_EXIGIR(tabela.size() == ultimo.size());
  for (const auto& [aux, f] : ultimo) {
    const auto it = tabela.find(aux);
    QZ_EXIGIR(it != tabela.end() && it->second.aux_index == aux);
    QZ_EXIGIR(it->second.master == ids_do_modelo(f->master).value_or(std::vector<std::uint16_t>{}));
    QZ_EXIGIR(it->second.envios == mapa_do_modelo(f->envios));
    QZ_EXIGIR(it->second.pans == mapa_do_modelo(f->pans));
  }
  return 0;
}
