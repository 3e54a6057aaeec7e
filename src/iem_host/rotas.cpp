/*
 * Turns the page's lists of console parameter ids into a table per headphone output and uses it to
 * queue musicians' changes on the console connection. The command iem_rotas swaps in a new table,
 * the batch thread passes its changes to mapear_lote_para_rotas, and limpar_rotas empties
 * everything at session stop. All three work on one shared table under one lock, and with that
 * lock poisoned the command fails, the batch reports nothing written and the clearing does
 * nothing. Failures are remembered per change key, so one failed write also affects the batches
 * that follow.
 */
#include "iem_host/rotas.hpp"

#include <algorithm>
#include <charconv>

#include "iem_host/significado.hpp"
#include "nucleo/ponte.hpp"

namespace qz::iem {

namespace {

// A channel key: unsigned decimal, one optional leading "+", fitting 16 bits, not 0 or 65535.
std::optional<std::uint16_t> canal_da_chave(std::string_view k) {
  if (!k.empty() && k.front() == '+') k.remove_prefix(1);
  if (k.empty()) return std::nullopt;
  for (char c : k)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), v);
  // 65535 is refused because mapear_lote_para_rotas takes that channel as the master, which has
  // its own list. Leading zeros pass, so "7", "+7" and "007" are the same channel.
  if (ec != std::errc() || p != k.data() + k.size() || v == 0 || v >= 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

void montar_mapa(const std::vector<std::pair<std::string, std::vector<std::uint32_t>>>& entrada,
                 std::map<std::uint16_t, std::vector<std::uint16_t>>& saida) {
  for (const auto& [chave, ids] : entrada) {
    auto canal = canal_da_chave(chave);
    // A bad key or list drops just its own entry, so an earlier good entry for the same channel
    // stays.
    if (!canal) continue;
    auto lista = validar_canais_da_rota(ids);
    if (!lista) continue;
    saida[*canal] = std::move(*lista);
  }
}

}  // namespace

TravaEnvenenavel<RotasDosFones>& rotas_dos_fones() {
  static TravaEnvenenavel<RotasDosFones> t;
  return t;
}

std::optional<std::vector<std::uint16_t>> validar_canais_da_rota(const std::vector<std::uint32_t>& ids) {
  std::vector<std::uint16_t> r;
  for (auto id : ids) {
    if (id < 1 || id > 65534) return std::nullopt;
    auto v = static_cast<std::uint16_t>(id);
    if (std::find(r.begin(), r.end(), v) == r.end()) r.push_back(v);
  }
  // Counted after the repeats are gone: {1,2,3,4,4} passes as four ids, while {1,2,3,4,5} is
  // refused whole rather than cut short.
  if (r.empty() || r.size() > 4) return std::nullopt;
  return r;
}

std::map<std::uint8_t, RotaDoFone> montar_tabela_de_rotas(const std::vector<FoneJs>& fones) {
  std::map<std::uint8_t, RotaDoFone> tabela;
  for (const auto& f : fones) {
    RotaDoFone r;
    r.aux_index = f.aux_index;
    if (auto m = validar_canais_da_rota(f.master)) r.master = std::move(*m);
    montar_mapa(f.envios, r.envios);
    montar_mapa(f.pans, r.pans);
    // A second record for the same aux replaces the first whole; their routes are not merged.
    tabela[f.aux_index] = std::move(r);
  }
  return tabela;
}

Resultado<json::Json> iem_rotas(std::optional<std::uint32_t> conexao, std::vector<FoneJs> fones) {
  auto tabela = montar_tabela_de_rotas(fones);
  auto g = rotas_dos_fones().travar();
  if (!g) return falha(TEXTO_TRAVA_ENVENENADA);
  // Must run before the new connection is stored. Failures belong to the old connection, but new
  // routes on the same one keep their waiting times.
  if ((*g)->conexao != conexao) (*g)->falhas_recentes.clear();
  (*g)->conexao = conexao;
  (*g)->rotas = std::move(tabela);
  return json::Json(nullptr);
}

// The flags follow the order of the batch, which the caller relies on to match them to its sends
// and then its pans.
std::vector<bool> mapear_lote_para_rotas(const std::vector<ChaveDeRota>& lote) {
  std::vector<bool> gravados(lote.size(), false);
  auto g = rotas_dos_fones().travar();
  if (!g || !(*g)->conexao || (*g)->rotas.empty()) return gravados;
  auto& t = **g;
  const auto conexao = nucleo::tocar_conexao(*t.conexao);
  const auto agora = relogio().agora();
  constexpr std::uint16_t MANTER_TOPO = 0xC000;  // the two top bits of the console's word stay
  std::vector<nucleo::EscritaDireta> escritas;
  for (std::size_t i = 0; i < lote.size(); ++i) {
    const auto& x = lote[i];
    escritas.clear();
    bool falhou = false;
    auto rota = t.rotas.find(x.aux);
    if (rota == t.rotas.end() || !conexao) {
      falhou = true;
    } else if (x.pan) {
      auto ids = rota->second.pans.find(x.channel);
      // Channel 0xFFFF never has a pan route, since canal_da_chave refuses that key, so a pan on
      // the master fails here.
      if (x.value > 200 || ids == rota->second.pans.end()) falhou = true;
      else
        for (auto id : ids->second) escritas.push_back({id, x.value, 0, 0});
    } else if (x.channel == 0xFFFF) {
      if (x.value > 100 || rota->second.master.empty()) falhou = true;
      else
        for (auto id : rota->second.master) escritas.push_back({id, nivel_do_master(x.value), MANTER_TOPO, 0});
    } else {
      auto ids = rota->second.envios.find(x.channel);
      if (ids == rota->second.envios.end()) falhou = true;
      else
        for (auto id : ids->second) escritas.push_back({id, std::min<std::uint16_t>(x.value, 1300), MANTER_TOPO, 0});
    }
    // Checked before anything is queued, so one unknown id fails the entry whole instead of
    // writing some of its ids. Pan writes carry a zero mask and skip the check.
    if (!falhou)
      falhou = std::any_of(escritas.begin(), escritas.end(),
                           [&](const auto& w) { return w.mascara != 0 && !nucleo::conhece_parametro(*conexao, w.id); });
    const auto chave = std::tuple(x.channel, x.aux, x.pan ? TipoDeMudanca::pan : TipoDeMudanca::envio);
    if (falhou) {
      t.falhas_recentes[chave] = agora;
      continue;
    }
    // A good change soon after a failure is still left to the page: with a failure at 0 ms, one at
    // 300 ms is held and one at 500 ms is queued. Held changes do not renew the wait, new failures
    // do. A clock that stepped back counts as no time passed.
    if (auto f = t.falhas_recentes.find(chave); f != t.falhas_recentes.end()) {
      const auto passou = agora > f->second ? agora - f->second : Relogio::Duracao::zero();
      if (passou < ESPERA_APOS_FALHA) continue;
    }
    for (const auto& w : escritas) nucleo::enfileirar_escrita(*conexao, w);
    gravados[i] = true;
  }
  return gravados;
}

void limpar_rotas() {
  auto g = rotas_dos_fones().travar();
  if (!g) return;
  (*g)->conexao.reset();
  (*g)->rotas.clear();
  (*g)->falhas_recentes.clear();
}

}  // namespace qz::iem

qz::Resultado<std::vector<std::pair<std::string, std::vector<std::uint32_t>>>>
qz::json::Leitor<std::vector<std::pair<std::string, std::vector<std::uint32_t>>>>::ler(const Json& v) {
  // Only types are checked here, and one wrong list fails the whole read; key and id ranges are
  // left to montar_mapa, which skips bad entries instead.
  if (!v.is_object()) return falha(texto_tipo_invalido(v, esperado()));
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> r;
  for (const auto& m : v.get_ref<const Json::object_t&>()) {
    auto lista = json::ler<std::vector<std::uint32_t>>(m.second);
    if (!lista) return falha(std::move(lista).error());
    r.emplace_back(m.first, std::move(*lista));
  }
  return r;
}
