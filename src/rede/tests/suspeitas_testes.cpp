// Who gives up a place to a new connection while a listener is full of connections that have
// proved nothing: marks that grow with each unproven ending and fade, and the order of
// standing.
#include <gtest/gtest.h>

#include "rede/suspeitas.hpp"

namespace qz::rede {
namespace {

using namespace std::chrono_literals;
// Checks the two halves of the choice of who leaves a full listener: `Suspeitas`, which turns
// noted endings into a level for each address, and `quem_cede`, which picks an occupant by index
// or nobody. No clock is read: instants are passed in, counted from this one, so fading is tested
// without waiting. The second test writes levels by hand and does not depend on the first.
const Relogio::Instante T0{std::chrono::hours(1)};

TEST(Suspeitas, MarcasCrescemComCadaFimSemProvaEDesbotam) {
  Suspeitas s;
  EXPECT_EQ(s.nivel("10.0.0.1", T0), 0u);
  for (int k = 0; k < 4; ++k) s.anotar("10.0.0.1", SUSPEITA_POR_CONEXAO_SEM_PROVA, T0);
  for (int k = 0; k < 2; ++k) s.anotar("10.0.0.2", SUSPEITA_POR_RECUSA, T0);
  s.anotar("10.0.0.3", SUSPEITA_POR_CONEXAO_SEM_PROVA, T0);
  EXPECT_EQ(s.nivel("10.0.0.1", T0), 4u);
  EXPECT_EQ(s.nivel("10.0.0.2", T0), 0u);  // two refusals weigh less than one held place
  // A single mark still counts one second before the half-life and is gone one second after it;
  // four marks become two at the half-life, and after four half-lives 4/16 is below one.
  EXPECT_EQ(s.nivel("10.0.0.3", T0 + MEIA_VIDA_DA_SUSPEITA - 1s), 1u);
  EXPECT_EQ(s.nivel("10.0.0.3", T0 + MEIA_VIDA_DA_SUSPEITA + 1s), 0u);
  EXPECT_EQ(s.nivel("10.0.0.1", T0 + MEIA_VIDA_DA_SUSPEITA), 2u);
  EXPECT_EQ(s.nivel("10.0.0.1", T0 + 4 * MEIA_VIDA_DA_SUSPEITA), 0u);
  // The table stays bounded however many addresses come, and keeps the strongest marks.
  for (std::size_t k = 0; k < 2 * MAXIMO_DE_ENDERECOS_SUSPEITOS; ++k)
    s.anotar("10.1." + std::to_string(k / 250) + "." + std::to_string(k % 250), SUSPEITA_POR_RECUSA, T0 + 1s);
  EXPECT_LE(s.tamanho(), MAXIMO_DE_ENDERECOS_SUSPEITOS);
  // The flood came later but with weaker marks, so the older four must survive it. Asking about a
  // far later instant above must not have aged the stored mark either.
  EXPECT_EQ(s.nivel("10.0.0.1", T0 + 1s), 4u);
}

TEST(Suspeitas, QuemCedeOLugar) {
  const auto agora = T0 + 10s;
  // Takes an age rather than an instant: a larger `idade` means an older connection.
  auto o = [&](std::uint32_t nivel, std::size_t do_endereco, bool falou, Relogio::Duracao idade) {
    return Ocupante{nivel, do_endereco, falou, agora - idade};
  };
  struct Caso {
    const char* nome;
    std::vector<Ocupante> ocupantes;
    Ocupante chegando;
    // The index in `ocupantes` of the one to cut; empty when the newcomer is to be turned away.
    std::optional<std::size_t> cede;
    // When false, the newcomer may only displace an occupant of worse standing.
    bool entre_iguais = true;
  };
  // The level decides first, then the places held by the address, then silence, then age. With
  // levels 0, 5 and 2, index 1 goes although it is the youngest; with equal levels and 1 against 2
  // places, index 1 goes although the other is older.
  const std::vector<Caso> casos = {
      {"a clean address takes the place of the most marked, not of the oldest",
       {o(0, 1, false, 9s), o(5, 1, false, 1s), o(2, 1, false, 3s)},
       o(0, 1, false, 0s),
       1},
      {"a marked address cuts its equals, never the clean connection in its handshake",
       {o(0, 1, false, 100ms), o(3, 1, false, 2s)},
       o(3, 1, false, 0s),
       1},
      {"a clean connection is never cut by a marked address, however old it is",
       {o(0, 1, false, 9s)},
       o(1, 1, false, 0s),
       std::nullopt},
      {"among equal marks, the address holding more places goes first",
       {o(1, 1, false, 5s), o(1, 2, false, 1s)},
       o(1, 1, false, 0s),
       1},
      {"among equals, silence goes before a connection in the middle of its proof",
       {o(0, 1, true, 5s), o(0, 1, false, 1s)},
       o(0, 1, false, 0s),
       1},
      {"among equals, the oldest that said nothing goes",
       {o(0, 1, false, 2s), o(0, 1, false, 4s), o(0, 1, false, 3s)},
       o(0, 1, false, 0s),
       1},
      {"an equal that has spoken keeps its place", {o(0, 1, true, 9s)}, o(0, 1, false, 0s), std::nullopt},
      {"an address already holding places is no better than one holding one",
       {o(0, 1, false, 9s)},
       o(0, 2, false, 0s),
       std::nullopt},
      {"nobody to cut", {}, o(0, 1, false, 0s), std::nullopt},
      {"an address that made room of late cuts no equal",
       {o(0, 1, false, 9s)},
       o(0, 1, false, 0s),
       std::nullopt,
       false},
      {"but still the place of one that stands worse",
       {o(0, 1, false, 9s), o(2, 1, false, 0s)},
       o(0, 1, false, 0s),
       1,
       false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(quem_cede(c.ocupantes, c.chegando, c.entre_iguais), c.cede);
  }
}

}  // namespace
}  // namespace qz::rede
