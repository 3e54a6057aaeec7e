/*
 * Stores native values while keeping their total cost, and translates native words through small
 * fixed tables searched from the start. contar_faixas_studiolive derives the strip counts from
 * which keys exist, and numero_na_familia checks strip numbers against such counts. The preamp
 * limit comes from the mixer's name instead.
 */
#include "mesas/studiolive/studiolive_tabela.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qz-comum/utf8.hpp"

namespace qz::mesas {

void guardar_valor_studiolive(EstadoStudioLive& e, const std::string& chave, ValorUcnet valor) {
  // Measured before the value is moved into the map. On a replacement the old entry's cost comes
  // off first, and std::min keeps the unsigned total from wrapping.
  const std::size_t novo = custo_de_entrada_ucnet(chave, valor);
  auto it = e.valores.find(chave);
  if (it == e.valores.end()) {
    e.valores.emplace(chave, std::move(valor));
  } else {
    e.custo_dos_valores -= std::min(e.custo_dos_valores, custo_de_entrada_ucnet(it->first, it->second));
    it->second = std::move(valor);
  }
  e.custo_dos_valores += novo;
}

// The total is taken as given, not recomputed, so custo must be the cost of exactly these entries.
void trocar_valores_studiolive(EstadoStudioLive& e, MapaDeEstado valores, std::size_t custo) {
  e.valores = std::move(valores);
  e.custo_dos_valores = custo;
}

std::optional<double> numero_da_chave_studiolive(const MapaDeEstado& valores, const std::string& chave) {
  auto it = valores.find(chave);
  if (it == valores.end() || !it->second.is_number()) return std::nullopt;
  return it->second.get<double>();
}

std::optional<std::string> texto_da_chave_studiolive(const MapaDeEstado& valores, const std::string& chave) {
  auto it = valores.find(chave);
  if (it == valores.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

const FamiliaStudioLive* familia_nativa_studiolive(std::string_view nativa) {
  for (const auto& f : FAMILIAS_STUDIOLIVE)
    if (f.nativa == nativa) return &f;
  return nullptr;
}

const FamiliaStudioLive* familia_neutra_studiolive(std::string_view neutra) {
  for (const auto& f : FAMILIAS_STUDIOLIVE)
    if (f.neutra == neutra) return &f;
  return nullptr;
}

bool numero_na_familia(const FamiliaStudioLive& f, const ContagensStudioLive& c, std::uint32_t n) {
  if (!f.contagem) return n == 1;
  return n >= 1 && n <= c.*f.contagem;
}

namespace {
struct ParametroDeEfeito {
  std::string_view nome;
  std::uint32_t k;
};
// These numbers become the "p{k}" of neutral paths, as "lpf" gives "p6", so changing one renames
// its path. Numbers 11 to 20 have no name.
constexpr std::array<ParametroDeEfeito, 21> PARAMETROS_DE_EFEITO{{
    {"predelay", 1},     {"reflection", 2},   {"diffusion", 3},    {"size", 4},      {"ratio", 5},
    {"lpf", 6},          {"lfdamp_freq", 7},  {"lfdamp_gain", 8},  {"hfdamp_freq", 9}, {"hfdamp_gain", 10},
    {"delay_l", 21},     {"delay_r", 22},     {"fb_l", 23},        {"fb_r", 24},     {"spread", 25},
    {"hpf", 26},         {"fb_l_lpf", 27},    {"fb_l_hpf", 28},    {"fb_r_lpf", 29}, {"fb_r_hpf", 30},
    {"delay", 31},
}};
}  // namespace

std::optional<std::uint32_t> indice_de_parametro_de_efeito(std::string_view nome) {
  for (const auto& p : PARAMETROS_DE_EFEITO)
    if (p.nome == nome) return p.k;
  return std::nullopt;
}

std::optional<std::string_view> nome_de_parametro_de_efeito(std::uint32_t k) {
  for (const auto& p : PARAMETROS_DE_EFEITO)
    if (p.k == k) return p.nome;
  return std::nullopt;
}

bool existe_canal_studiolive(const MapaDeEstado& valores, std::string_view familia, std::uint32_t n) {
  return valores.contains(fmt::format("{}/ch{}/chnum", familia, n)) ||
         valores.contains(fmt::format("{}/ch{}/name", familia, n));
}

ContagensStudioLive contar_faixas_studiolive(const MapaDeEstado& valores) {
  // Counts from 1 up to the first gap, at most 128: with channels 1, 2 and 4 stored the result is
  // 2.
  auto contar = [&](std::string_view familia) {
    std::uint32_t n = 0;
    while (n < 128 && existe_canal_studiolive(valores, familia, n + 1)) ++n;
    return n;
  };
  ContagensStudioLive c;
  c.entradas = contar("line");
  c.auxes = contar("aux");
  c.fx = contar("fxreturn");
  c.linhas = contar("return");
  c.dcas = contar("filtergroup");
  while (c.grupos_de_mute < 16 && valores.contains(fmt::format("mutegroup/mutegroup{}", c.grupos_de_mute + 1)))
    ++c.grupos_de_mute;
  c.subs = contar("sub");
  return c;
}

std::uint32_t preamps_do_modelo_studiolive(const MapaDeEstado& valores) {
  const std::string nome = texto_da_chave_studiolive(valores, "global/mixer_name").value_or("");
  std::string s(utf8::aparar(nome));
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  std::string_view r = s;
  // Strips the leading word, so "StudioLive 32SC" is compared as "32SC".
  if (r.size() >= 10 && r.starts_with("STUDIOLIVE")) r = utf8::aparar(r.substr(10));
  // The whole-name tests must precede the prefixes, or "32SC" would give 32 instead of 16. An
  // unrecognised name gives no limit, so any counted input strip may report phantom power.
  if (r == "64S") return 64;
  if (r == "32SC") return 16;
  if (r.size() < 2) return SEM_LIMITE_DE_PREAMPS;
  if (r.starts_with("32")) return 32;
  if (r.starts_with("24")) return 24;
  if (r.starts_with("16")) return 16;
  return SEM_LIMITE_DE_PREAMPS;
}

}  // namespace qz::mesas
