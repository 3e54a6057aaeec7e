// The session task on virtual time: the open over one kind and then the other, quick retries,
// back-off, the UDP recovery and the waits that keep serving commands.
#include <gtest/gtest.h>

#include "nucleo/maquina.hpp"
#include "nucleo/sessao.hpp"
#include "tempo_virtual.hpp"

namespace qz::nucleo {
namespace {

using namespace std::chrono_literals;
using teste::eventos_de;
using E = EstadoDaSessao::Estagio;
using T = MotivoDoFechamento::Tipo;

std::vector<Bytes> console_que_responde(Vista d) {
  std::vector<Bytes> r;
  for (auto q : separar_quadros(d)) {
    if (q[2] == TIPO_LEITURA) {
      std::vector<Par> pares;
      for (auto id : ler_ids(carga_do_quadro(q))) pares.push_back({id, 0});
      r.push_back(*montar_quadro(TIPO_LEITURA, pares_em_bytes(pares)));
    }
  }
  return r;
}

// One console reachable over both kinds; each kind is its own in-memory end, and every open
// is noted with its virtual instant.
struct Rede {
  std::shared_ptr<MesaEmMemoria> udp = std::make_shared<MesaEmMemoria>(TipoDeLigacao::udp);
  std::shared_ptr<MesaEmMemoria> ws = std::make_shared<MesaEmMemoria>(TipoDeLigacao::websocket);
  struct Abertura {
    Duracao quando;
    TipoDeLigacao tipo;
  };
  std::mutex m;
  std::vector<Abertura> aberturas;
  Instante inicio = relogio().agora();

  Rede() {
    udp->definir_resposta(console_que_responde);
    ws->definir_resposta(console_que_responde);
  }
  MesaEmMemoria& de(TipoDeLigacao t) { return t == TipoDeLigacao::udp ? *udp : *ws; }
  AbridorDeTransporte abridor() {
    return [this](const ConfiguracaoDaSessao&, TipoDeLigacao t, RemetenteDoTransporte e) {
      {
        std::lock_guard l(m);
        aberturas.push_back({relogio().agora() - inicio, t});
      }
      return de(t).abrir(std::move(e));
    };
  }
  std::vector<Abertura> lista() {
    std::lock_guard l(m);
    return aberturas;
  }
};

ConfiguracaoDaSessao da_pagina(Rede& r) {
  ConfiguracaoDaSessao c;
  c.canal_da_ponte = CanalDaPonte::criar().first;
  c.ip = rede::ipv4(10, 0, 0, 9);
  c.rota_local = [](std::array<std::uint8_t, 4>) { return std::array<std::uint8_t, 4>{10, 0, 0, 2}; };
  c.abridor = r.abridor();
  return c;
}

ConfiguracaoDaSessao do_musico(Rede& r) {
  ConfiguracaoDaSessao c = da_pagina(r);
  c.canal_da_ponte.reset();
  c.opcoes = {1, 0, 0, 0};
  return c;
}

class Tarefa : public teste::ComTempoVirtual {
 protected:
  bool ate_o_fim(const SessaoDoNucleo& s, Duracao limite = 60s) {
    return avancar_ate(s, [&] { return ler_estado(s).estagio == E::Encerrada; }, limite);
  }
};

TEST_F(Tarefa, SemVezNosDoisTiposEsperaEDepoisDesiste) {
  Rede r;
  r.ws->recusar_aberturas(MotivoDoFechamento::de(T::SemVez));
  r.udp->recusar_aberturas(MotivoDoFechamento::de(T::SemVez));
  auto s = nova_sessao(da_pagina(r));
  ASSERT_TRUE(ate_o_fim(s));
  const auto a = r.lista();
  ASSERT_EQ(a.size(), 10u);  // five rounds of WebSocket then UDP
  std::vector<Duracao> rodadas;
  for (std::size_t i = 0; i < a.size(); i += 2) {
    EXPECT_EQ(a[i].tipo, TipoDeLigacao::websocket);
    EXPECT_EQ(a[i + 1].tipo, TipoDeLigacao::udp);
    rodadas.push_back(a[i].quando);
  }
  const std::vector<Duracao> esperas{400ms, 800ms, 1600ms, 3200ms};
  for (std::size_t i = 0; i < esperas.size(); ++i) {
    EXPECT_GE(rodadas[i + 1] - rodadas[i], esperas[i]);
    EXPECT_LE(rodadas[i + 1] - rodadas[i], esperas[i] + 2 * PASSO);
  }
  const auto f = eventos_de<EventoDaSessao::Fechada>(s);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].motivo, MotivoDoFechamento::de(T::SemVez));
}

TEST_F(Tarefa, RecusaDoHandshakeNaoTentaUdp) {
  for (auto motivo : {T::Handshake1008, T::Cheia1013}) {
    Rede r;
    r.ws->recusar_aberturas(MotivoDoFechamento::de(motivo));
    auto s = nova_sessao(da_pagina(r));
    ASSERT_TRUE(ate_o_fim(s));
    const auto a = r.lista();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].tipo, TipoDeLigacao::websocket);
    const auto f = eventos_de<EventoDaSessao::Fechada>(s);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].motivo.tipo, motivo);
  }
}

TEST_F(Tarefa, WebSocketFalhaEUdpAssume) {
  Rede r;
  r.ws->recusar_aberturas(MotivoDoFechamento::de(T::LeituraAcabou));
  auto s = nova_sessao(da_pagina(r));
  ASSERT_TRUE(avancar_ate(s, [&] { return ler_estado(s).estagio == E::AoVivo; }));
  const auto t = eventos_de<EventoDaSessao::Transporte>(s);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_TRUE(t[0].udp);
  EXPECT_TRUE(eventos_de<EventoDaSessao::Fechada>(s).empty());  // the fall-back's failure is not reported
  fechar_sessao(s);
  ASSERT_TRUE(ate_o_fim(s));
  EXPECT_FALSE(r.udp->aberta());
}

TEST_F(Tarefa, FalhaDoUdpGuardaOMotivoDoWebSocket) {
  Rede r;
  r.ws->recusar_aberturas(MotivoDoFechamento::erro("connection refused"));
  r.udp->recusar_aberturas(MotivoDoFechamento::de(T::Mudo));
  auto s = nova_sessao(da_pagina(r));
  ASSERT_TRUE(ate_o_fim(s));
  const auto f = eventos_de<EventoDaSessao::Fechada>(s);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].motivo, MotivoDoFechamento::erro("connection refused"));
}

TEST_F(Tarefa, RecuperacaoPeloUdpReenviaAsEscritas) {
  Rede r;
  r.udp->recusar_aberturas(MotivoDoFechamento::de(T::Mudo));
  r.ws->definir_resposta([](Vista d) {  // answers reads, never echoes writes
    return console_que_responde(d);
  });
  auto s = nova_sessao(da_pagina(r));
  ASSERT_TRUE(avancar_ate(s, [&] { return ler_estado(s).estagio == E::AoVivo; }));
  escrever_na_sessao(s, EscritaNativa{300, 1165, 0, 0, 0});
  ASSERT_TRUE(avancar_ate(s, [&] { return s.espelho->travar().value()->pendentes.contains(300); }));
  r.ws->tirar_enviados();
  r.ws->encerrar(MotivoDoFechamento::close_com(4001));
  ASSERT_TRUE(avancar_ate(s, [&] { return ler_estado(s).estagio == E::Reconectando; }));
  // The console is back over UDP after about three seconds of the window.
  avancar_ate(s, [] { return false; }, 3s);
  EXPECT_GE(r.lista().size(), 4u);
  r.udp->recusar_aberturas(std::nullopt);
  ASSERT_TRUE(avancar_ate(s, [&] { return r.udp->aberta(); }));
  ASSERT_TRUE(avancar_ate(s, [&] {
    for (const auto& d : r.udp->tirar_enviados())
      if (d == *quadro_de_pares(std::vector<Par>{{300, 1165}})) return true;
    return false;
  }, 1s));
  ASSERT_TRUE(avancar_ate(s, [&] { return ler_estado(s).estagio == E::AoVivo; }));
  // A resumed session tells nothing of the drop; the page sees the new transport only.
  EXPECT_TRUE(eventos_de<EventoDaSessao::Fechada>(s).empty());
  const auto t = eventos_de<EventoDaSessao::Transporte>(s);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[1].udp);
  // UDP was tried about once a second, all within the window.
  for (const auto& a : r.lista()) EXPECT_LE(a.quando, 25s);
  fechar_sessao(s);
  ASSERT_TRUE(ate_o_fim(s));
}

TEST_F(Tarefa, JanelaDaRecuperacaoPassaEAPaginaSabe) {
  Rede r;
  auto s = nova_sessao(da_pagina(r));
  ASSERT_TRUE(avancar_ate(s, [&] { return ler_estado(s).estagio == E::AoVivo; }));
  r.udp->recusar_aberturas(MotivoDoFechamento::de(T::Mudo));
  r.ws->recusar_aberturas(MotivoDoFechamento::de(T::Mudo));
  const Duracao queda = relogio_.decorrido();
  r.ws->encerrar(MotivoDoFechamento::por_regra(0));
  ASSERT_TRUE(ate_o_fim(s));
  EXPECT_GE(relogio_.decorrido() - queda, 20s);
  EXPECT_LE(relogio_.decorrido() - queda, 22s);
  std::size_t udp = 0;
  for (const auto& a : r.lista()) {
    EXPECT_TRUE(a.tipo == TipoDeLigacao::udp || a.quando <= queda);  // no WebSocket: the network stayed
    udp += a.tipo == TipoDeLigacao::udp;
  }
  EXPECT_GE(udp, 18u);
  EXPECT_LE(udp, 22u);
  const auto f = eventos_de<EventoDaSessao::Fechada>(s);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].motivo, MotivoDoFechamento::por_regra(0));
  std::vector<E> estagios;
  for (const auto& e : eventos_de<EventoDaSessao::Estado>(s)) estagios.push_back(e.estado.estagio);
  EXPECT_EQ(estagios, (std::vector<E>{E::Sincronizando, E::AoVivo, E::Reconectando, E::Fechada, E::Encerrada}));
}

TEST_F(Tarefa, RedeLocalMudadaTentaTambemOWebSocket) {
  Rede r;
  auto cfg = da_pagina(r);
  auto rede_atual = std::make_shared<std::atomic<int>>(2);
  cfg.rota_local = [rede_atual](std::array<std::uint8_t, 4>) -> std::optional<std::array<std::uint8_t, 4>> {
    const int n = rede_atual->load();
    if (n == 0) return std::nullopt;
    return std::array<std::uint8_t, 4>{10, 0, 0, static_cast<std::uint8_t>(n)};
  };
  auto s = nova_sessao(cfg);
  ASSERT_TRUE(avancar_ate(s, [&] { return ler_estado(s).estagio == E::AoVivo; }));
  r.udp->recusar_aberturas(MotivoDoFechamento::de(T::Mudo));
  r.ws->recusar_aberturas(MotivoDoFechamento::de(T::Mudo));
  const std::size_t antes = r.lista().size();
  r.ws->encerrar(MotivoDoFechamento::por_regra(0));
  avancar_ate(s, [] { return false; }, 2500ms);
  for (std::size_t i = antes; i < r.lista().size(); ++i) EXPECT_EQ(r.lista()[i].tipo, TipoDeLigacao::udp);
  rede_atual->store(0);  // the adapter went away: lost, the wait goes on
  avancar_ate(s, [] { return false; }, 1500ms);
  for (std::size_t i = antes; i < r.lista().size(); ++i) EXPECT_EQ(r.lista()[i].tipo, TipoDeLigacao::udp);
  rede_atual->store(7);  // another network: from now on UDP and then the WebSocket
  r.ws->recusar_aberturas(std::nullopt);
  ASSERT_TRUE(avancar_ate(s, [&] { return r.ws->aberta(); }, 3s));
  const auto a = r.lista();
  ASSERT_GE(a.size(), 2u);
  EXPECT_EQ(a.back().tipo, TipoDeLigacao::websocket);
  EXPECT_EQ(a[a.size() - 2].tipo, TipoDeLigacao::udp);
  ASSERT_TRUE(avancar_ate(s, [&] { return ler_estado(s).estagio == E::AoVivo; }));
  fechar_sessao(s);
  ASSERT_TRUE(ate_o_fim(s));
}

TEST_F(Tarefa, MusicoReabreComRecuoExponencial) {
  Rede r;
  r.udp->recusar_aberturas(MotivoDoFechamento::close_com(1001));
  auto s = nova_sessao(do_musico(r));
  ASSERT_TRUE(avancar_ate(s, [&] { return r.lista().size() >= 9; }, 60s));
  const auto a = r.lista();
  const std::vector<Duracao> esperas{0s, 500ms, 1s, 2s, 4s, 8s, 8s, 8s};
  for (std::size_t i = 0; i < esperas.size(); ++i) {
    EXPECT_EQ(a[i].tipo, TipoDeLigacao::udp);
    EXPECT_GE(a[i + 1].quando - a[i].quando, esperas[i]) << i;
    EXPECT_LE(a[i + 1].quando - a[i].quando, esperas[i] + 2 * PASSO) << i;
  }
  EXPECT_EQ(eventos_de<EventoDaSessao::Fechada>(s).size(), a.size());  // every failed open is reported
  // A close during the back-off ends the session at once and releases the closer's notice.
  auto aviso = std::make_shared<int>(0);
  std::weak_ptr<int> visto = aviso;
  s.caixa().enviar({ComandoDaSessao::Fechar{std::move(aviso)}});
  const auto quando = relogio_.decorrido();
  ASSERT_TRUE(ate_o_fim(s));
  EXPECT_LE(relogio_.decorrido() - quando, PASSO);
  // The notice goes as the task winds down, within the same step.
  EXPECT_TRUE(avancar_com([&] { return visto.expired(); }, PASSO));
}

TEST_F(Tarefa, MusicoDepoisDeUmFimReabreSemEspera) {
  Rede r;
  auto s = nova_sessao(do_musico(r));
  ASSERT_TRUE(avancar_ate(s, [&] { return ler_estado(s).estagio == E::AoVivo; }));
  r.udp->encerrar(MotivoDoFechamento::de(T::LeituraAcabou));
  ASSERT_TRUE(avancar_ate(s, [&] { return r.lista().size() == 2; }));
  EXPECT_LE(r.lista()[1].quando - r.lista()[0].quando, 2 * PASSO + 100ms);
  r.udp->encerrar(MotivoDoFechamento::de(T::Cheia1013));  // fixed back-off
  const auto antes = relogio_.decorrido();
  ASSERT_TRUE(avancar_ate(s, [&] { return r.lista().size() == 3; }));
  EXPECT_GE(relogio_.decorrido() - antes, 3s);
  fechar_sessao(s);
  ASSERT_TRUE(ate_o_fim(s));
}

// ---- the wait that serves commands ----

TEST(EsperarAtendendo, ComandosDuranteAEspera) {
  RelogioVirtual relogio;  // automatic: the wait's deadline comes at once when nothing is queued
  instalar_relogio(&relogio);
  auto [s, c] = montar_sessao({});
  escrever_na_sessao(s, EscritaNativa{5, 1, 0, 0, 0});
  escrever_na_sessao(s, EscritaNativa{5, 2, 0, 0, 0});  // replaces the one before it
  escrever_na_sessao(s, EscritaNativa{6, 1, 0, 1, 0});
  escrever_na_sessao(s, EscritaNativa{6, 0, 0, 1, 0});  // kept flags: both stay
  pedir_leitura(s, std::vector<std::uint16_t>{1, 2});
  pedir_tabela(s, std::vector<std::uint16_t>{3});
  mandar_quadro(s, *quadro_de_pares(std::vector<Par>{{7, 10}, {7, 11}}));
  mandar_quadro(s, quadro_de_um_id());  // not a write: dropped
  EXPECT_TRUE(esperar_atendendo(*c, 250ms));
  // The page's pairs carry the echo filter's answer in both flags: the first of an id is kept,
  // a different value at once after it is not, so it does not replace the first either.
  ASSERT_EQ(c->escritor.fila.size(), 5u);
  EXPECT_EQ(c->escritor.fila[0].valor_nativo, 2);
  EXPECT_EQ(c->escritor.fila[1].id_nativo, 6);
  EXPECT_EQ(c->escritor.fila[2].id_nativo, 6);
  EXPECT_EQ(c->escritor.fila[3].valor_nativo, 10);
  EXPECT_EQ(c->escritor.fila[3].booleana, 1);
  EXPECT_EQ(c->escritor.fila[4].valor_nativo, 11);
  EXPECT_EQ(c->escritor.fila[4].booleana, 0);
  EXPECT_EQ(c->leitor.pendentes.size(), 2u);
  EXPECT_EQ(c->ids_da_tabela, 1u);
  EXPECT_TRUE(c->inicio_da_tabela);
  fechar_sessao(s);
  EXPECT_FALSE(esperar_atendendo(*c, 10s));
  instalar_relogio(nullptr);
}

}  // namespace
}  // namespace qz::nucleo
