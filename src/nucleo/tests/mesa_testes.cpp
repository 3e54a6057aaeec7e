// The table mirror, the echo filter and the write filter.
#include <gtest/gtest.h>

#include "nucleo/escritor.hpp"
#include "nucleo/espelho.hpp"

namespace qz::nucleo {
namespace {

using namespace std::chrono_literals;
const Instante T0 = Instante{} + 100h;

TEST(Espelho, EscritaDaPaginaEsperaAConfirmacao) {
  EspelhoDaTabela e;
  e.escrita_da_pagina(7, 500, 0, 0);
  EXPECT_EQ(e.na_tela.at(7), 500);
  EXPECT_EQ(e.pendentes.at(7), 500);
  EXPECT_FALSE(e.aplicar_valor_da_mesa(7, 300));
  EXPECT_EQ(e.na_tela.at(7), 500);
  EXPECT_EQ(e.da_mesa.at(7), 300);
  auto c = e.aplicar_confirmacao(7, 500);
  EXPECT_FALSE(c.mudou);  // the page already shows 500
  EXPECT_FALSE(e.pendentes.contains(7));
  // Another value than the pending one leaves the page's value.
  e.escrita_da_pagina(7, 600, 0, 0);
  EXPECT_FALSE(e.aplicar_confirmacao(7, 601).mudou);
  EXPECT_EQ(e.na_tela.at(7), 600);
  EXPECT_EQ(e.pendentes.at(7), 600);
}

// The console's own value for an id: shown when nothing of the page's waits for it (a write
// given up whose copies landed late, as after a partition), never over a newer pending write.
TEST(Espelho, ValorDaMesaSemEscritaPendente) {
  struct Caso {
    const char* nome;
    bool escrever;       // a page write of 700 before the console's value
    bool desistir;       // ... given up (reverted) before the value comes
    bool mudou;          // the page is told
    std::uint16_t tela;  // what the page shows after
  };
  for (const auto& c : std::vector<Caso>{{"nenhuma escrita", false, false, true, 900},
                                         {"escrita revertida", true, true, true, 900},
                                         {"escrita mais nova pendente", true, false, false, 700}}) {
    EspelhoDaTabela e;
    e.aplicar_valor_da_mesa(7, 100);
    if (c.escrever) e.escrita_da_pagina(7, 700, 0, 0);
    if (c.desistir) { EXPECT_EQ(e.reverter_escrita(7).second, std::optional<std::uint16_t>(100)) << c.nome; }
    const auto r = e.aplicar_confirmacao(7, 900);
    EXPECT_EQ(r.mudou, c.mudou) << c.nome;
    EXPECT_EQ(e.na_tela.at(7), c.tela) << c.nome;
    EXPECT_EQ(e.da_mesa.at(7), 900) << c.nome;
    // What masked writes build on is the console's value too, once nothing waits.
    if (c.mudou) { EXPECT_EQ(e.valor_conhecido(7), std::optional<std::uint16_t>(900)) << c.nome; }
  }
  // Through aplicar_pares the change is published, with the value the page now shows.
  EspelhoCompartilhado esp;
  std::vector<MudancaNoEspelho> vistas;
  aplicar_pares(esp, std::vector<Par>{{3, 1234}}, ORIGEM_NOTIFICACAO,
                [&](const MudancaNoEspelho& m) { vistas.push_back(m); });
  ASSERT_EQ(vistas.size(), 1u);
  EXPECT_EQ(vistas[0].valor, 1234);
  EXPECT_EQ(vistas[0].origem, ORIGEM_NOTIFICACAO);
}

TEST(Espelho, EscritaMascaradaUsaABase) {
  EspelhoDaTabela e;
  e.aplicar_valor_da_mesa(9, 0xC123);
  e.escrita_da_pagina(9, 0x0456, 0xC000, 0);
  EXPECT_EQ(e.na_tela.at(9), 0xC456);
  // The console confirms with other kept bits: reported as differing.
  auto c = e.aplicar_confirmacao(9, 0x0456 | 0x4000);
  EXPECT_TRUE(c.bits_mascarados_diferem);
}

TEST(Espelho, ValorRecenteERevertido) {
  EspelhoDaTabela e;
  EXPECT_EQ(e.aplicar_valor_recente(3, 10, T0), EspelhoDaTabela::Recente::mudou);
  EXPECT_EQ(e.aplicar_valor_recente(3, 10, T0 + 499ms), EspelhoDaTabela::Recente::ignorado);
  EXPECT_EQ(e.aplicar_valor_recente(3, 10, T0 + 500ms), EspelhoDaTabela::Recente::igual);
  // A write the console never sent back: the page keeps it.
  e.escrita_da_pagina(4, 77, 0, 0);
  EXPECT_EQ(e.reverter_escrita(4), (std::pair<bool, std::optional<std::uint16_t>>{false, std::nullopt}));
  EXPECT_EQ(e.na_tela.at(4), 77);
  e.escrita_da_pagina(3, 11, 0, 0);
  EXPECT_EQ(e.reverter_escrita(3), (std::pair<bool, std::optional<std::uint16_t>>{true, 10}));
}

TEST(Espelho, AplicarParesPublicaDepoisDeSoltarATrava) {
  EspelhoCompartilhado esp;
  std::vector<MudancaNoEspelho> vistas;
  aplicar_pares(esp, std::vector<Par>{{1, 5}, {2, 6}, {1, 5}}, ORIGEM_LEITURA, [&](const MudancaNoEspelho& m) {
    EXPECT_TRUE(esp.travar().has_value());  // the lock is free while publishing
    vistas.push_back(m);
  });
  ASSERT_EQ(vistas.size(), 2u);
  EXPECT_EQ(vistas[1].id, 2);
  esp.envenenar_para_teste();
  EXPECT_TRUE(aplicar_pares(esp, std::vector<Par>{{1, 9}}, ORIGEM_NOTIFICACAO, [&](auto&) { ADD_FAILURE(); }).empty());
  aplicar_lote(esp, std::vector<Par>{{1, 9}}, ORIGEM_LEITURA, T0, [&](auto&) { ADD_FAILURE(); });
}

TEST(FiltroDeEco, MudancasEListas) {
  struct Caso {
    std::uint16_t a, b;
    Duracao intervalo;
    bool aceita;
  };
  for (const auto& c : std::vector<Caso>{{1200, 1210, 100ms, false}, {0, 1, 100ms, true}, {1200, 1200, 10ms, true},
                                         {1200, 1210, 300ms, true}, {5, 1, 10ms, true}}) {
    FiltroDeEco f;
    EXPECT_TRUE(aceitar_mudanca(f, 1, c.a, T0));
    EXPECT_EQ(aceitar_mudanca(f, 1, c.b, T0 + c.intervalo), c.aceita) << c.a << "->" << c.b;
  }
  FiltroDeEco f;
  const std::vector<Par> lista{{1, 2}, {3, 4}};
  EXPECT_TRUE(lote_repetido(f, lista, T0));
  EXPECT_FALSE(lote_repetido(f, lista, T0 + 400ms));
  EXPECT_EQ(f.repetidos, 1u);
  EXPECT_TRUE(lote_repetido(f, lista, T0 + 600ms));
  EXPECT_TRUE(lote_repetido(f, {}, T0));
}

EscritaNativa escrita(std::uint16_t id, std::uint16_t v, std::uint16_t m = 0, std::uint8_t b = 0, std::uint8_t q = 0) {
  return {id, v, m, b, q};
}

TEST(FiltroDeEscrita, MesmoIdSubstituiNoVoo) {
  FiltroDeEscrita f;
  EspelhoDaTabela e;
  enfileirar_escrita(f, escrita(5, 1, 0, 1));
  enfileirar_escrita(f, escrita(5, 0, 0, 1));
  EXPECT_EQ(registrar_escritas(f, T0, e), (std::vector<Par>{{5, 1}, {5, 0}}));
  ASSERT_EQ(f.em_voo.size(), 1u);
  EXPECT_EQ(f.em_voo[0].esperado, 0);
  // Level writes of one id merge in the queue; a switch write is kept apart.
  enfileirar_escrita(f, escrita(6, 10));
  enfileirar_escrita(f, escrita(6, 11));
  enfileirar_escrita(f, escrita(7, 1, 0, 1));
  enfileirar_escrita(f, escrita(7, 2));
  ASSERT_EQ(f.fila.size(), 3u);
  EXPECT_EQ(f.fila[0].valor_nativo, 11);
}

TEST(FiltroDeEscrita, MascaraNoEnvioENaConfirmacao) {
  FiltroDeEscrita f;
  EspelhoDaTabela e;
  e.aplicar_valor_da_mesa(2, 0x8005);
  enfileirar_escrita(f, escrita(2, 0x0123, 0xC000));
  EXPECT_EQ(registrar_escritas(f, T0, e), (std::vector<Par>{{2, 0x8123}}));
  EXPECT_TRUE(confirmar_escritas(f, std::vector<Par>{{2, 0x8124}}).empty());
  EXPECT_EQ(confirmar_escritas(f, std::vector<Par>{{2, 0x4123}}).size(), 1u);
}

TEST(FiltroDeEscrita, SemEcoTresEnviosEDepoisRelatada) {
  FiltroDeEscrita f;
  EspelhoDaTabela e;
  enfileirar_escrita(f, escrita(8, 40));
  registrar_escritas(f, T0, e);
  EXPECT_TRUE(confirmar_escritas(f, std::vector<Par>{{8, 41}}).empty());
  EXPECT_TRUE(repetir_escritas(f, T0 + 249ms, e).reenviar.empty());
  EXPECT_EQ(repetir_escritas(f, T0 + 250ms, e).reenviar, (std::vector<Par>{{8, 40}}));
  EXPECT_EQ(repetir_escritas(f, T0 + 500ms, e).reenviar.size(), 1u);
  auto r = repetir_escritas(f, T0 + 750ms, e);
  EXPECT_TRUE(r.reenviar.empty());
  EXPECT_EQ(r.nao_confirmadas, (std::vector<NaoConfirmada>{{8, 40, 3}}));
  EXPECT_TRUE(f.em_voo.empty());
}

TEST(FiltroDeEscrita, QualquerEcoParDuploERearme) {
  FiltroDeEscrita f;
  EspelhoDaTabela e;
  enfileirar_escrita(f, escrita(3, 1, 0, 2, 1));
  enfileirar_escrita(f, escrita(3, 9, 0, 2, 0));
  registrar_escritas(f, T0, e);
  EXPECT_EQ(f.em_voo.size(), 2u);  // booleana 2 is never replaced
  EXPECT_EQ(confirmar_escritas(f, std::vector<Par>{{3, 9}, {3, 9}}).size(), 2u);
  enfileirar_escrita(f, escrita(4, 5));
  registrar_escritas(f, T0, e);
  repetir_escritas(f, T0 + 300ms, e);
  EXPECT_EQ(rearmar_escritas(f, T0 + 400ms, e), (std::vector<Par>{{4, 5}}));
  EXPECT_EQ(f.em_voo[0].tentativas, 1u);
  registrar_pares_brutos(f, std::vector<Par>{{4, 6}}, T0, [](const Par&) { return std::uint8_t{1}; });
  ASSERT_EQ(f.em_voo.size(), 1u);
  EXPECT_EQ(f.em_voo[0].escrita.qualquer_eco, 1);
}

}  // namespace
}  // namespace qz::nucleo
