/*
 * Grants and takes back reservations per address and class, from one locked table.
 * conectar_com_prazo repeats reservar_endereco, which answers with a reservation or the time to
 * wait, until the deadline. The reservation object gives its place back through soltar_reserva
 * when destroyed or overwritten.
 */
#include "nucleo/porteiro.hpp"

namespace qz::nucleo {

using namespace std::chrono_literals;

TravaEnvenenavel<TabelaDoPorteiro>& reservas_por_endereco() {
  static auto* t = new TravaEnvenenavel<TabelaDoPorteiro>();
  return *t;
}

ReservaDeEndereco& ReservaDeEndereco::operator=(ReservaDeEndereco&& o) noexcept {
  if (this != &o) {
    soltar_reserva(*this);
    chave_ = std::exchange(o.chave_, std::nullopt);
  }
  return *this;
}

ReservaDeEndereco::~ReservaDeEndereco() { soltar_reserva(*this); }

std::variant<ReservaDeEndereco, Duracao> reservar_endereco(const rede::EnderecoDeSocket& e, std::uint8_t classe,
                                                           Instante agora) {
  if (e.ip.loopback()) return ReservaDeEndereco{};
  auto g = reservas_por_endereco().travar();
  // An empty reservation counts as granted but holds no key, so releasing it changes nothing.
  if (!g) return ReservaDeEndereco{};
  auto& r = (**g)[{e, classe}];
  const std::uint32_t limite = classe == 0 ? 2 : 1;
  if (r.ocupadas >= limite) return Duracao(15ms);
  while (!r.recentes.empty() && agora - r.recentes.front() > 3s) r.recentes.pop_front();
  // After grants at 0, 100, 200 and 300 ms, a request at 400 ms is told to wait 400 ms and one at
  // 800 ms passes.
  if (r.recentes.size() >= 4) {
    const Duracao idade = agora - r.recentes.back();
    if (idade < 500ms) return Duracao(500ms - idade);
  }
  ++r.ocupadas;
  r.recentes.push_back(agora);
  return ReservaDeEndereco{e, classe};
}

void soltar_reserva(ReservaDeEndereco& r) {
  // Clearing the key first makes a second release harmless.
  auto chave = std::exchange(r.chave_, std::nullopt);
  if (!chave) return;
  auto g = reservas_por_endereco().travar();
  if (!g) return;
  auto it = (*g)->find(*chave);
  if (it != (*g)->end() && it->second.ocupadas > 0) --it->second.ocupadas;
}

std::optional<ReservaDeEndereco> conectar_com_prazo(const rede::EnderecoDeSocket& e, std::uint8_t classe, Duracao prazo) {
  auto& rel = relogio();
  const Instante fim = rel.agora() + prazo;
  for (;;) {
    auto r = reservar_endereco(e, classe, rel.agora());
    if (auto* v = std::get_if<ReservaDeEndereco>(&r)) return std::move(*v);
    const Instante agora = rel.agora();
    if (agora >= fim) return std::nullopt;
    // Capping the sleep at `fim` leaves one last attempt at the deadline.
    rel.dormir_ate(std::min(agora + std::get<Duracao>(r), fim));
  }
}

}  // namespace qz::nucleo
