#pragma once
// Who gives up a place when a listener is full of connections that have proved nothing yet.
// Strangers can open connections from many addresses and reopen each one the moment it is cut;
// if the oldest went first, a real client (a phone that joins, a tablet that proves its key)
// would be cut in the middle of its handshake by whoever reconnects fastest. So each source
// address carries a mark that grows with every connection of its that ended without proving
// anything (more for one that held a place than for one that was refused) and fades by half
// every MEIA_VIDA_DA_SUSPEITA. A new connection takes the place of the one held by the
// address with the higher mark, then by the address that holds more places without proof,
// then by one that has sent nothing, and only then by age; and only when it stands strictly
// better itself, or as well as a silent one, the oldest of those (as the listeners did before,
// each limiting how often an address may so take an equal's place): an address whose
// connections keep ending unproven never displaces one that has not, however many addresses it
// comes from and however fast it reconnects.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qz-comum/relogio.hpp"

namespace qz::rede {

inline constexpr double SUSPEITA_POR_CONEXAO_SEM_PROVA = 1.0;
inline constexpr double SUSPEITA_POR_RECUSA = 0.2;
inline constexpr auto MEIA_VIDA_DA_SUSPEITA = std::chrono::seconds(30);
// Addresses remembered at once; past it the faintest marks are forgotten first.
inline constexpr std::size_t MAXIMO_DE_ENDERECOS_SUSPEITOS = 4096;

class Suspeitas {
 public:
  void anotar(std::string_view endereco, double peso, Relogio::Instante agora);
  // The address's mark now, to the nearest whole (0 for an address without one): one place
  // held without proof counts for one half-life, two refusals for none.
  std::uint32_t nivel(std::string_view endereco, Relogio::Instante agora) const;
  std::size_t tamanho() const { return notas_.size(); }

 private:
  struct Nota {
    double valor = 0;
    Relogio::Instante em{};
  };
  static double valor_em(const Nota& n, Relogio::Instante agora);
  std::map<std::string, Nota, std::less<>> notas_;
};

// One connection holding a place without proof, or one asking for a place.
struct Ocupante {
  std::uint32_t nivel = 0;      // its address's mark
  std::size_t do_endereco = 0;  // places without proof its address holds (with this one)
  bool falou = false;           // it has sent a message after its handshake
  Relogio::Instante desde{};    // admitted at
};

// The index of the connection in `ocupantes` that gives its place to `chegando`, or nothing
// when `chegando` stands no better than every one of them. Without `entre_iguais` (its address
// made room of late), `chegando` takes only the place of one that stands strictly worse.
std::optional<std::size_t> quem_cede(std::span<const Ocupante> ocupantes, const Ocupante& chegando,
                                     bool entre_iguais = true);

}  // namespace qz::rede
