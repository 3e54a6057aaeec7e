// The listener's admission as the in-ear-monitor host and the studio remote set it: bounds per
// address and in all, loopback counted or not, a connection cut to make room (by its flag or by
// shutting its socket down), and places given back, each step of a case on real sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rede/escuta.hpp"

namespace qz::rede {
namespace {

// A step: admit a connection from 10.0.0.N (0: 127.0.0.1), expecting it let in or not; prove,
// give up or free the Nth one let in; or look whether the Nth was cut (and, shut down, whether
// its socket reads its end).
struct Passo {
  enum Op { admitir, provar, desistir, liberar, cortada } op;
  unsigned n;
  bool espera = true;
};

struct Caso {
  const char* nome;
  void (*ajustar)(LimitesDaAdmissao&);
  std::vector<Passo> passos;
};

LimitesDaAdmissao base() {
  LimitesDaAdmissao l;
  l.maximo_de_conexoes = 2;
  l.maximo_por_endereco = 3;
  l.maximo_sem_prova_por_endereco = 2;
  l.base_dos_cortes = 4;
  return l;
}

std::uint32_t ip(unsigned n) { return n == 0 ? 0x7F000001u : 0x0A000000u + n; }

bool leu_o_fim(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

using P = Passo;
const std::vector<Caso> CASOS = {
    {"limites por endereco",
     [](LimitesDaAdmissao& l) { l.maximo_de_conexoes = 10; },
     {{P::admitir, 1},
      {P::admitir, 1},
      {P::admitir, 1, false},  // two without a proof
      {P::provar, 0},
      {P::admitir, 1},
      {P::provar, 1},
      {P::provar, 2},
      {P::admitir, 1, false},  // three live
      {P::liberar, 0},
      {P::admitir, 1},
      {P::admitir, 2}}},
    {"loopback fora das contas por endereco",
     [](LimitesDaAdmissao& l) {
       l.maximo_de_conexoes = 10;
       l.loopback_contado = false;
     },
     {{P::admitir, 0}, {P::admitir, 0}, {P::admitir, 0}, {P::admitir, 0}}},
    {"loopback contado como outro endereco",
     [](LimitesDaAdmissao& l) { l.maximo_de_conexoes = 10; },
     {{P::admitir, 0}, {P::admitir, 0}, {P::admitir, 0, false}}},
    {"total cheio de provados recusa",
     nullptr,
     {{P::admitir, 1},
      {P::admitir, 2},
      {P::provar, 0},
      {P::provar, 1},
      {P::admitir, 3, false},
      {P::liberar, 1},
      {P::admitir, 3}}},
    {"corte pelo sinal abre lugar",
     nullptr,
     {{P::admitir, 1},
      {P::admitir, 2},
      {P::admitir, 3},
      {P::cortada, 0, true},
      {P::cortada, 1, false},
      // Proved while cut, it keeps its place.
      {P::provar, 0},
      {P::cortada, 0, false}}},
    {"corte por shutdown abre lugar",
     [](LimitesDaAdmissao& l) { l.cortar_com_shutdown = true; },
     {{P::admitir, 1}, {P::admitir, 2}, {P::admitir, 3}, {P::cortada, 0, true}, {P::cortada, 1, false}}},
    {"quem desistiu marca o endereco e cede primeiro",
     nullptr,
     {{P::admitir, 1},
      {P::desistir, 0},
      {P::liberar, 0},
      {P::admitir, 1},
      {P::admitir, 2},
      {P::admitir, 3},
      {P::cortada, 1, true},
      {P::cortada, 2, false},
      // The marked address, having cut nobody of late, still stands worse than everyone.
      {P::admitir, 1, false}}},
    {"maximo sem prova no total enche",
     [](LimitesDaAdmissao& l) {
       l.maximo_de_conexoes = 10;
       l.maximo_sem_prova = 2;
     },
     {{P::admitir, 1}, {P::admitir, 2}, {P::admitir, 3}, {P::cortada, 0, true}}},
    {"cortada segue contando no endereco",
     [](LimitesDaAdmissao& l) {
       l.maximo_de_conexoes = 1;
       l.maximo_sem_prova_por_endereco = 1;
       l.cortada_segue_no_endereco = true;
     },
     {{P::admitir, 1}, {P::admitir, 2}, {P::cortada, 0, true}, {P::admitir, 1, false}}},
    {"cortada sai das contas do endereco",
     [](LimitesDaAdmissao& l) {
       l.maximo_de_conexoes = 1;
       l.maximo_sem_prova_por_endereco = 1;
     },
     {{P::admitir, 1}, {P::admitir, 2}, {P::cortada, 0, true}, {P::admitir, 1}, {P::cortada, 1, true}}},
    {"cortes demais recusam mesmo sem cheio",
     [](LimitesDaAdmissao& l) {
       l.maximo_de_conexoes = 1;
       l.base_dos_cortes = 1;
     },
     {{P::admitir, 9},
      {P::desistir, 0},
      {P::liberar, 0},  // 10.0.0.9 marked
      {P::admitir, 1},
      {P::admitir, 2},
      {P::provar, 2},
      {P::liberar, 2},
      {P::admitir, 9, false}}},
    {"cortes demais recusam so quando cheio",
     [](LimitesDaAdmissao& l) {
       l.maximo_de_conexoes = 1;
       l.base_dos_cortes = 1;
       l.cortes_so_quando_cheio = true;
     },
     {{P::admitir, 9},
      {P::desistir, 0},
      {P::liberar, 0},
      {P::admitir, 1},
      {P::admitir, 2},
      {P::provar, 2},
      {P::liberar, 2},
      {P::admitir, 9}}},
    {"endereco fora da rede recusado",
     [](LimitesDaAdmissao& l) { l.endereco_aceito = [](std::uint32_t a) { return a != 0x0A000005u; }; },
     {{P::admitir, 5, false}, {P::admitir, 4}}},
};

TEST(Admissao, TabelaDeCasos) {
  for (const auto& caso : CASOS) {
    SCOPED_TRACE(caso.nome);
    auto limites = base();
    if (caso.ajustar) caso.ajustar(limites);
    const bool shutdown = limites.cortar_com_shutdown;
    auto admissao = AdmissaoDeConexoes::criar(limites);
    std::vector<Vaga> vagas;
    std::vector<int> pontas;
    std::vector<int> nossas;
    for (std::size_t k = 0; k < caso.passos.size(); ++k) {
      const auto& p = caso.passos[k];
      SCOPED_TRACE(k);
      if (p.op == P::admitir) {
        int par[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, par), 0);
        auto v = admissao->admitir(ip(p.n), par[0]);
        EXPECT_EQ(v.has_value(), p.espera);
        if (v) {
          vagas.push_back(*v);
          nossas.push_back(par[0]);
          pontas.push_back(par[1]);
        } else {
          ::close(par[0]);
          ::close(par[1]);
        }
        continue;
      }
      ASSERT_LT(p.n, vagas.size());
      auto& v = vagas[p.n];
      switch (p.op) {
        case P::provar:
          v.provar();
          break;
        case P::desistir:
          v.sair_sem_prova();
          break;
        case P::liberar:
          v.liberar();
          break;
        case P::cortada:
          EXPECT_EQ(v.cortada(), p.espera);
          EXPECT_EQ(leu_o_fim(nossas[p.n]), p.espera && shutdown);
          break;
        case P::admitir:
          break;
      }
    }
    for (auto& v : vagas) v.liberar();
    if (auto t = admissao->lugares().travar()) {
      // Every place given back leaves nothing counted.
      EXPECT_EQ((*t)->vivas, 0u);
      EXPECT_EQ((*t)->cortadas, 0u);
      EXPECT_TRUE((*t)->sem_prova.empty());
      EXPECT_TRUE((*t)->por_endereco.empty());
    }
    for (int fd : nossas) ::close(fd);
    for (int fd : pontas) ::close(fd);
  }
}

// With its lock broken the admission lets in loopback alone, under the owner's count, when the
// owner asks so; the remote refuses all.
TEST(Admissao, TravaQuebrada) {
  for (bool sem_trava : {true, false}) {
    auto l = base();
    l.loopback_sem_trava = sem_trava;
    auto a = AdmissaoDeConexoes::criar(l);
    a->lugares().envenenar_para_teste();
    EXPECT_EQ(a->admitir(ip(0), -1, 0).has_value(), sem_trava);
    EXPECT_FALSE(a->admitir(ip(0), -1, 2).has_value());
    EXPECT_FALSE(a->admitir(ip(1), -1, 0).has_value());
  }
}

}  // namespace
}  // namespace qz::rede
