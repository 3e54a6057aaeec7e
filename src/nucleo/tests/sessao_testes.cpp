// The session core: helpers on the context, timelines of one run on explicit instants, and
// the session task over the in-process transport on virtual time.
#include <gtest/gtest.h>

#include <algorithm>

#include "nucleo/maquina.hpp"
#include "nucleo/musico.hpp"
#include "nucleo/sessao.hpp"
#include "tempo_virtual.hpp"

namespace qz::nucleo {
namespace {

using namespace std::chrono_literals;
using teste::eventos_de;
using E = EstadoDaSessao::Estagio;
const Instante T0 = Instante{} + 100h;
const Relogio::Parede P0 = Relogio::Parede{} + std::chrono::hours(490000);

TEST(Sessao, AnelGuardaOsUltimos2048) {
  auto [s, c] = montar_sessao({});
  for (int i = 0; i < 2049; ++i) publicar_evento(*c, {EventoDaSessao::AvisoDoUdp{static_cast<std::uint32_t>(i)}});
  auto ev = eventos_recentes(s);
  ASSERT_EQ(ev.size(), 2048u);
  EXPECT_EQ(std::get<EventoDaSessao::AvisoDoUdp>(ev.front().forma).com_chave, 1u);
  c->anel_de_eventos->envenenar_para_teste();
  auto a = s.assinar();
  publicar_evento(*c, {EventoDaSessao::AvisoDoUdp{7}});
  EXPECT_TRUE(eventos_recentes(s).empty());
  EXPECT_TRUE(std::holds_alternative<EventoDaSessao>(a.receber(0ms)));  // still broadcast
}

TEST(Sessao, AssinanteAtrasadoSabeQuantosPerdeu) {
  auto [s, c] = montar_sessao({});
  auto a = s.assinar();
  for (std::size_t i = 0; i < EVENTOS_NO_DIFUSOR + 5; ++i) publicar_evento(*c, {EventoDaSessao::AvisoDoUdp{0}});
  auto r = a.receber(0ms);
  ASSERT_TRUE(std::holds_alternative<Perdidos>(r));
  EXPECT_EQ(std::get<Perdidos>(r).quantos, 5u);
}

TEST(Sessao, MudarEstadoSoComDiferenca) {
  auto [s, c] = montar_sessao({});
  mudar_estado(*c, EstadoDaSessao{E::Conectando, {}});
  EXPECT_TRUE(eventos_recentes(s).empty());
  anunciar_fim(*c, MotivoDoFechamento::close_com(1001));
  anunciar_fim(*c, MotivoDoFechamento::close_com(1001));
  anunciar_fim(*c, MotivoDoFechamento::close_com(1000));
  EXPECT_EQ(eventos_de<EventoDaSessao::Estado>(s).size(), 2u);
  EXPECT_EQ(eventos_de<EventoDaSessao::Fechada>(s).size(), 3u);
}

TEST(Sessao, LeituraInicialEIdentidade) {
  ConfiguracaoDaSessao cfg;
  cfg.ids_iniciais = {1, 2, 3};
  for (auto [inicial, estagio, eventos] : std::vector<std::tuple<E, E, std::size_t>>{
           {E::Reconectando, E::Reconectando, 0}, {E::Sincronizando, E::Sincronizando, 0}, {E::Conectando, E::Sincronizando, 1}}) {
    auto [s, c] = montar_sessao(cfg);
    c->estado->guardar({inicial, {}});
    iniciar_leitura_inicial(*c);
    EXPECT_EQ(ler_estado(s).estagio, estagio);
    EXPECT_EQ(eventos_de<EventoDaSessao::Estado>(s).size(), eventos);
    EXPECT_EQ(c->leitor.pendentes.size(), 1u);
  }
  auto [s, c] = montar_sessao(cfg);
  TextoDoAparelho a, b, sem_uid;
  a.uid_do_chip = "0123456789ABCDEF01234567";
  b.uid_do_chip = "0123456789ABCDEF01234568";
  receber_identidade(*c, a, false);
  escrever_na_sessao(s, EscritaNativa{9, 1, 0, 0, 0});
  for (const auto* t : {&sem_uid, &a, &a}) {  // a side without a uid, or the same uid: kept
    receber_identidade(*c, *t, false);
    EXPECT_TRUE(valor_na_tela(s, 9));
  }
  receber_identidade(*c, b, false);
  EXPECT_FALSE(valor_na_tela(s, 9));  // another console at the address
  EXPECT_EQ(ler_identidade(s), b);
}

TEST(Sessao, HandleDepoisDoFim) {
  auto [s, c] = montar_sessao({});
  c->comandos->fechada = true;
  EXPECT_FALSE(pedir_tabela(s, std::vector<std::uint16_t>{1}));
  fechar_sessao(s);
  fechar_sessao(s);
  s.espelho->envenenar_para_teste();
  escrever_na_sessao(s, EscritaNativa{1, 1, 0, 0, 0});
  EXPECT_FALSE(tem_valor(s, 1));
  EXPECT_FALSE(valor_na_tela(s, 1));
}

TEST(Sessao, SemPonteNadaVaiAPonte) {
  auto [s, c] = montar_sessao({});
  enviar_a_ponte(*c, json::Json(1));  // no bridge: dropped without failing
  auto [canal, receptor] = CanalDaPonte::criar();
  ConfiguracaoDaSessao cfg;
  cfg.canal_da_ponte = canal;
  auto [s2, c2] = montar_sessao(cfg);
  enviar_a_ponte(*c2, json::Json(2));
  enviar_bruto_a_ponte(*c2, Bytes{1, 2});
  auto a = receptor.receber(0ms);
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<json::Json>(*a), 2);
  EXPECT_EQ(std::get<Bytes>(*receptor.receber(0ms)), (Bytes{1, 2}));
}

// ---- one run on explicit instants ----

struct Corrida {
  explicit Corrida(ConfiguracaoDaSessao cfg = com_ponte()) {
    std::tie(sessao, ctx) = montar_sessao(std::move(cfg));
    fila = std::make_shared<FilaDoTransporte>(ctx->sinal);
    mesa->definir_resposta([this](Vista d) {
      enviados.push_back({agora, Bytes(d.begin(), d.end())});
      return resposta ? resposta(d) : std::vector<Bytes>{};
    });
    transporte = std::move(std::get<std::unique_ptr<Transporte>>(mesa->abrir(RemetenteDoTransporte(fila))));
    maquina.emplace(*ctx, *transporte);
  }
  static ConfiguracaoDaSessao com_ponte() {
    ConfiguracaoDaSessao c;
    c.canal_da_ponte = CanalDaPonte::criar().first;
    return c;
  }
  // Commands and frames as the loop hands them on, then a tick.
  Passo passo() {
    for (;;) {
      std::optional<ComandoDaSessao> cmd;
      std::optional<MensagemDoTransporte> msg;
      {
        std::lock_guard l(ctx->sinal->m);
        if (!ctx->comandos->fila.empty()) {
          cmd = std::move(ctx->comandos->fila.front());
          ctx->comandos->fila.pop_front();
        } else {
          msg = fila->tirar();
        }
      }
      Passo p;
      if (cmd) p = maquina->atender(std::move(*cmd), agora);
      else if (msg && std::holds_alternative<Bytes>(*msg)) p = maquina->receber(std::get<Bytes>(*msg), agora);
      else if (msg) return FimDaVolta{std::get<MotivoDoFechamento>(*msg)};
      else break;
      if (p) return p;
    }
    return maquina->tique(agora, P0 + (agora - T0));
  }
  // Steps every `d` until `ate`; the end of the run if it came.
  Passo correr(Duracao ate, Duracao d = 5ms) {
    while (agora - T0 < ate) {
      agora += d;
      if (auto p = passo()) return p;
    }
    return std::nullopt;
  }
  std::vector<Duracao> envios_de(std::uint8_t tipo, std::uint16_t primeiro_id) const {
    std::vector<Duracao> r;
    for (const auto& [t, d] : enviados)
      if (d.size() >= 7 && d[2] == tipo && (d[3] << 8 | d[4]) == primeiro_id) r.push_back(t - T0);
    return r;
  }

  SessaoDoNucleo sessao;
  std::shared_ptr<ContextoDaSessao> ctx;
  std::shared_ptr<MesaEmMemoria> mesa = std::make_shared<MesaEmMemoria>();
  std::shared_ptr<FilaDoTransporte> fila;
  std::unique_ptr<Transporte> transporte;
  std::optional<MaquinaDaSessao> maquina;
  Instante agora = T0;
  std::vector<std::pair<Instante, Bytes>> enviados;
  MesaEmMemoria::Resposta resposta;
};

// A console that answers keep-alives and reads with zeros, and echoes writes.
std::vector<Bytes> console_cortes(Vista d, bool ecoar) {
  std::vector<Bytes> r;
  for (auto q : separar_quadros(d)) {
    if (q[2] == TIPO_LEITURA) {
      std::vector<Par> pares;
      for (auto id : ler_ids(carga_do_quadro(q))) pares.push_back({id, 0});
      r.push_back(*montar_quadro(TIPO_LEITURA, pares_em_bytes(pares)));
    } else if (q[2] == TIPO_PARES && ecoar) {
      r.emplace_back(q.begin(), q.end());
    }
  }
  return r;
}

// The in-process console serves one connection: a second open takes it over and ends the
// first one's input; what the first still sends is not answered to the second, and its close
// leaves the second connected.
TEST(MesaEmMemoria, SegundaAberturaTomaAMesaSemQueAPrimeiraAFeche) {
  auto mesa = std::make_shared<MesaEmMemoria>(TipoDeLigacao::websocket);
  mesa->definir_resposta([](Vista d) { return console_cortes(d, false); });
  struct Ligacao {
    std::shared_ptr<FilaDoTransporte> fila = std::make_shared<FilaDoTransporte>(std::make_shared<Sinal>());
    std::unique_ptr<Transporte> t;
    std::size_t itens() {
      std::size_t n = 0;
      while (auto m = fila->tirar()) n += std::holds_alternative<Bytes>(*m);
      return n;
    }
  };
  Ligacao a, b;
  a.t = std::move(std::get<std::unique_ptr<Transporte>>(mesa->abrir(RemetenteDoTransporte(a.fila))));
  ASSERT_FALSE(a.t->enviar(quadro_de_um_id()));
  EXPECT_EQ(a.itens(), 1u);
  b.t = std::move(std::get<std::unique_ptr<Transporte>>(mesa->abrir(RemetenteDoTransporte(b.fila))));
  EXPECT_TRUE(a.fila->fechada());
  ASSERT_FALSE(a.t->enviar(quadro_de_um_id()));
  EXPECT_EQ(b.itens(), 0u);  // the answer to the first is not the second's
  a.t->fechar(MotivoDoFechamento::de(MotivoDoFechamento::Tipo::LeituraAcabou));
  a.t.reset();
  EXPECT_TRUE(mesa->aberta());
  EXPECT_FALSE(b.fila->fechada());
  ASSERT_FALSE(b.t->enviar(quadro_de_um_id()));
  EXPECT_EQ(b.itens(), 1u);
  mesa->enviar(quadro_de_um_id());  // the console's own datagrams go to the second
  EXPECT_EQ(b.itens(), 1u);
  b.t.reset();
  EXPECT_FALSE(mesa->aberta());
  EXPECT_TRUE(b.fila->fechada());
}

TEST(Maquina, EscritaSemEcoTresEnviosEDepoisRelatada) {
  Corrida c;
  c.resposta = [](Vista d) { return console_cortes(d, false); };
  ASSERT_FALSE(c.maquina->iniciar(false, T0, P0));
  ASSERT_FALSE(c.correr(100ms));
  EXPECT_EQ(ler_estado(c.sessao).estagio, E::AoVivo);
  const Duracao inicio = c.agora - T0;
  escrever_na_sessao(c.sessao, EscritaNativa{300, 1165, 0, 0, 0});
  EXPECT_EQ(valor_na_tela(c.sessao, 300), 1165);
  ASSERT_FALSE(c.correr(2s));
  const auto envios = c.envios_de(TIPO_PARES, 300);
  ASSERT_EQ(envios.size(), 3u);
  EXPECT_LE(envios[0] - inicio, 20ms);
  for (int i = 1; i < 3; ++i) {
    EXPECT_GE(envios[i] - envios[i - 1], 250ms);
    EXPECT_LE(envios[i] - envios[i - 1], 270ms);
  }
  auto nc = eventos_de<EventoDaSessao::NaoConfirmada>(c.sessao);
  ASSERT_EQ(nc.size(), 1u);
  EXPECT_EQ(nc[0].id, 300);
  EXPECT_EQ(nc[0].valor, 1165);
}

TEST(Maquina, EcoConfirmaEEcoAlteradoReverte) {
  for (bool alterar : {false, true}) {
    Corrida c;
    c.resposta = [alterar](Vista d) {
      auto r = console_cortes(d, !alterar);
      for (auto q : separar_quadros(d))
        if (alterar && q[2] == TIPO_PARES) r.push_back(*quadro_de_pares(std::vector<Par>{{300, 1000}}));
      return r;
    };
    ASSERT_FALSE(c.maquina->iniciar(false, T0, P0));
    ASSERT_FALSE(c.correr(100ms));
    escrever_na_sessao(c.sessao, EscritaNativa{300, 1165, 0, 0, 0});
    ASSERT_FALSE(c.correr(2s));
    EXPECT_EQ(c.envios_de(TIPO_PARES, 300).size(), alterar ? 3u : 1u);
    EXPECT_EQ(eventos_de<EventoDaSessao::NaoConfirmada>(c.sessao).size(), alterar ? 1u : 0u);
    // After giving up, the page sees the console's value again.
    EXPECT_EQ(valor_na_tela(c.sessao, 300), alterar ? 1000 : 1165);
  }
}

TEST(Maquina, LoteSemRespostaDesistidoEContado) {
  Corrida c;
  c.resposta = [](Vista d) {  // answers the keep-alive only
    std::vector<Bytes> r;
    for (auto q : separar_quadros(d))
      if (q.size() == 7 && q[2] == TIPO_LEITURA) r.push_back(*montar_quadro(TIPO_LEITURA, pares_em_bytes(std::vector<Par>{{2, 0}})));
    return r;
  };
  ASSERT_FALSE(c.maquina->iniciar(false, T0, P0));
  std::vector<std::uint16_t> ids;
  for (std::uint16_t i = 1000; i < 1060; ++i) ids.push_back(i);
  ASSERT_TRUE(pedir_tabela(c.sessao, ids));
  ASSERT_FALSE(c.correr(1500ms));
  const auto envios = c.envios_de(TIPO_LEITURA, 1000);
  ASSERT_EQ(envios.size(), 3u);
  EXPECT_GE(envios[2] - envios[1], 250ms);
  auto sr = eventos_de<EventoDaSessao::SemResposta>(c.sessao);
  ASSERT_EQ(sr.size(), 1u);
  EXPECT_EQ(sr[0].ids, ids);
  auto t = eventos_de<EventoDaSessao::Tabela>(c.sessao);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].ids, 60u);
  EXPECT_EQ(t[0].sem_resposta, 60u);
  EXPECT_GE(t[0].ms, 750u);
}

TEST(Maquina, ConsoleMudoTerminaComRegra2) {
  Corrida c;
  ASSERT_FALSE(c.maquina->iniciar(false, T0, P0));
  auto fim = c.correr(10s);
  ASSERT_TRUE(fim);
  EXPECT_EQ(fim->motivo, MotivoDoFechamento::por_regra(2));
  EXPECT_GT(c.agora - T0, 3s);
  EXPECT_LE(c.agora - T0, 3s + 5ms);
  EXPECT_EQ(c.envios_de(TIPO_LEITURA, 2), (std::vector<Duracao>{5ms, 1005ms, 2005ms}));
}

TEST(Maquina, ConsoleQueCalaTerminaComRegra0) {
  Corrida c;
  int respostas = 0;
  c.resposta = [&](Vista d) { return respostas++ < 2 ? console_cortes(d, true) : std::vector<Bytes>{}; };
  ASSERT_FALSE(c.maquina->iniciar(false, T0, P0));
  auto fim = c.correr(20s);
  ASSERT_TRUE(fim);
  EXPECT_EQ(fim->motivo, MotivoDoFechamento::por_regra(0));
}

TEST(Maquina, QuadrosDaPagina) {
  Corrida c;
  ASSERT_FALSE(c.maquina->iniciar(false, T0, P0));
  c.correr(50ms);
  // A type-3 frame of 3 pairs goes out once, unchanged, and its pairs wait for their echoes.
  const Bytes escrita = *quadro_de_pares(std::vector<Par>{{1, 1}, {2, 2}, {3, 3}});
  mandar_quadro(c.sessao, escrita);
  mandar_quadro(c.sessao, *montar_quadro(TIPO_PARES_COM_BRUTO, Bytes{0, 1, 0, 1}));  // counted, never sent
  mandar_quadro(c.sessao, *montar_quadro(TIPO_TEXTO, Bytes{' ', '\n'}));               // blank text: not sent
  mandar_quadro(c.sessao, quadro_de_um_id());
  c.passo();
  EXPECT_EQ(c.ctx->escritor.em_voo.size(), 3u);
  EXPECT_EQ(c.ctx->tipo37_da_pagina, 1u);
  EXPECT_EQ(c.ctx->ka_da_pagina, 1u);
  std::size_t iguais = 0, outros = 0;
  for (const auto& [_, d] : c.enviados) {
    if (d == escrita) ++iguais;
    if (d[2] == TIPO_PARES_COM_BRUTO || d[2] == TIPO_TEXTO) ++outros;
  }
  EXPECT_EQ(iguais, 1u);
  EXPECT_EQ(outros, 0u);
}

// A page frame may name one id twice: the later pair replaces the earlier in flight, and each
// pair is marked with its own echo flag, whatever else is in flight.
TEST(Maquina, QuadroDaPaginaComIdsRepetidos) {
  for (bool outra_em_voo : {false, true}) {
    Corrida c;
    ASSERT_FALSE(c.maquina->iniciar(false, T0, P0));
    c.correr(50ms);
    if (outra_em_voo) {
      escrever_na_sessao(c.sessao, EscritaNativa{9, 1, 0, 0, 0});
      c.correr(70ms);
      ASSERT_EQ(c.ctx->escritor.em_voo.size(), 1u);
    }
    // 7 first seen: kept (flag 1); 7 again at once with another value: not kept (flag 0).
    mandar_quadro(c.sessao, *quadro_de_pares(std::vector<Par>{{7, 10}, {7, 11}, {8, 20}}));
    c.passo();
    auto& voo = c.ctx->escritor.em_voo;
    ASSERT_EQ(voo.size(), outra_em_voo ? 3u : 2u);
    const auto de = [&](std::uint16_t id) {
      return *std::find_if(voo.begin(), voo.end(), [&](const EscritaEmVoo& v) { return v.escrita.id_nativo == id; });
    };
    EXPECT_EQ(de(7).esperado, 11);
    EXPECT_EQ(de(7).escrita.booleana, 0);
    EXPECT_EQ(de(8).escrita.booleana, 1);
    auto g = c.sessao.espelho->travar();
    ASSERT_TRUE(g);
    // The kept first value of 7 became the base of later masked writes; 8's too.
    EXPECT_EQ((*g)->base.at(7), 10) << outra_em_voo;
    EXPECT_EQ((*g)->base.at(8), 20) << outra_em_voo;
    EXPECT_EQ((*g)->na_tela.at(7), 11);
    EXPECT_FALSE((*g)->base.contains(9));
  }
}

TEST(Maquina, SemPonteLeOTextoDoAparelho) {
  ConfiguracaoDaSessao cfg;
  cfg.opcoes = {1, 0, 0, 1};  // asks for the device text
  cfg.ids_iniciais = {40, 41};
  Corrida c(cfg);
  c.resposta = [](Vista d) {
    std::vector<Bytes> r;
    for (auto q : separar_quadros(d)) {
      if (q[2] == TIPO_TEXTO) {
        const std::string t = "DEVNAME=VELMO16\nFW_VER=2.0";
        r.push_back(*montar_quadro(TIPO_TEXTO, Bytes(t.begin(), t.end())));
      }
    }
    auto l = console_cortes(d, true);
    r.insert(r.end(), l.begin(), l.end());
    return r;
  };
  ASSERT_FALSE(c.maquina->iniciar(false, T0, P0));
  EXPECT_EQ(ler_estado(c.sessao).estagio, E::Identificando);
  c.correr(200ms);
  EXPECT_EQ(ler_estado(c.sessao).estagio, E::AoVivo);
  ASSERT_TRUE(ler_identidade(c.sessao));
  EXPECT_EQ(ler_identidade(c.sessao)->nome_do_aparelho, "VELMO16");
  EXPECT_TRUE(tem_valor(c.sessao, 41));
}

// ---- the session task on virtual time ----

class TarefaDaSessao : public teste::ComTempoVirtual {};

TEST_F(TarefaDaSessao, EscreveConfirmaEFechaPorComando) {
  auto mesa = std::make_shared<MesaEmMemoria>();
  mesa->definir_resposta([](Vista d) { return console_cortes(d, true); });
  ConfiguracaoDaSessao cfg;
  cfg.canal_da_ponte = CanalDaPonte::criar().first;
  cfg.abridor = [mesa](const ConfiguracaoDaSessao&, TipoDeLigacao, RemetenteDoTransporte e) { return mesa->abrir(std::move(e)); };
  auto s = nova_sessao(cfg);
  ASSERT_TRUE(avancar_ate(s, [&] { return ler_estado(s).estagio == E::AoVivo; }));
  escrever_na_sessao(s, EscritaNativa{77, 5, 0, 0, 0});
  ASSERT_TRUE(avancar_ate(s, [&] {
    auto g = s.espelho->travar();
    return g && (*g)->da_mesa.contains(77) && !(*g)->pendentes.contains(77);
  }));
  avancar_ate(s, [] { return false; }, 1s);
  EXPECT_TRUE(eventos_de<EventoDaSessao::NaoConfirmada>(s).empty());
  fechar_sessao(s);
  ASSERT_TRUE(esperar_estado(s, [](const EstadoDaSessao& e) { return e.estagio == E::Encerrada; }, 0ms) ||
              avancar_ate(s, [&] { return ler_estado(s).estagio == E::Encerrada; }));
  EXPECT_TRUE(eventos_de<EventoDaSessao::Fechada>(s).empty());  // a close by command reports no end
  EXPECT_FALSE(mesa->aberta());
}

TEST_F(TarefaDaSessao, AberturaRecusadaEFimDoTransporte) {
  auto mesa = std::make_shared<MesaEmMemoria>();
  mesa->recusar_aberturas(MotivoDoFechamento::de(MotivoDoFechamento::Tipo::Mudo));
  ConfiguracaoDaSessao cfg;
  cfg.canal_da_ponte = CanalDaPonte::criar().first;  // a page's session reports its end and stops
  cfg.abridor = [mesa](const ConfiguracaoDaSessao&, TipoDeLigacao, RemetenteDoTransporte e) { return mesa->abrir(std::move(e)); };
  auto s = nova_sessao(cfg);
  ASSERT_TRUE(esperar_estado(s, [](const EstadoDaSessao& e) { return e.estagio == E::Encerrada; }, 0ms) ||
              avancar_ate(s, [&] { return ler_estado(s).estagio == E::Encerrada; }));
  auto f = eventos_de<EventoDaSessao::Fechada>(s);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].motivo.tipo, MotivoDoFechamento::Tipo::Mudo);
  EXPECT_EQ(mesa->aberturas(), 2u);  // the WebSocket, then UDP

  mesa->recusar_aberturas(std::nullopt);
  mesa->definir_resposta([](Vista d) { return console_cortes(d, true); });
  auto s2 = nova_sessao(cfg);
  ASSERT_TRUE(avancar_ate(s2, [&] { return mesa->aberta(); }));
  // The recovery over UDP finds the console gone for its whole window.
  mesa->recusar_aberturas(MotivoDoFechamento::de(MotivoDoFechamento::Tipo::Mudo));
  mesa->encerrar(MotivoDoFechamento::close_com(4001));
  ASSERT_TRUE(avancar_ate(s2, [&] { return ler_estado(s2).estagio == E::Encerrada; }, 30s));
  auto f2 = eventos_de<EventoDaSessao::Fechada>(s2);
  ASSERT_EQ(f2.size(), 1u);
  EXPECT_EQ(f2[0].motivo, MotivoDoFechamento::close_com(4001));
}

TEST_F(TarefaDaSessao, LinkDeMusicoAtivoValoresEFim) {
  auto mesa = std::make_shared<MesaEmMemoria>();
  mesa->definir_resposta([](Vista d) { return console_cortes(d, true); });
  auto link = abrir_link_de_musico(rede::ipv4(10, 0, 0, 9), {Fonte{"aux/1/strip/fader", {50, 51}}, Fonte{"entrada/2/envio/aux/1/pan", {60}}},
                                   1, prazos_do_nucleo(1500ms),
                                   [mesa](const ConfiguracaoDaSessao& c, TipoDeLigacao t, RemetenteDoTransporte e) {
                                     EXPECT_EQ(t, TipoDeLigacao::udp);
                                     EXPECT_TRUE(c.com_canal_direto);
                                     EXPECT_EQ(c.ids_iniciais, (std::vector<std::uint16_t>{50, 51, 60}));
                                     return mesa->abrir(std::move(e));
                                   });
  ASSERT_TRUE(link);
  AssinaturaDe<EventoDeMusico> eventos((*link)->eventos);
  const auto& s = (*link)->sessao;
  ASSERT_TRUE(avancar_ate(s, [&] { return (*link)->pronto->load(); }));
  // A change on the console's surface (type 37, which the console wants echoed).
  mesa->enviar(*montar_quadro(TIPO_PARES_COM_BRUTO, pares_em_bytes(std::vector<Par>{{50, 1100}, {51, 1100}})));
  ASSERT_TRUE(avancar_ate(s, [&] { return valor_na_tela(s, 50) == 1100; }));
  EXPECT_TRUE(escrever_musico(**link, "aux/1/strip/fader", true, 0.0));
  ASSERT_TRUE(avancar_ate(s, [&] { return mesa->quantos_enviados() > 0 && !tem_valor(s, 9999) && [&] {
    auto g = s.espelho->travar();
    return g && !(*g)->pendentes.contains(50);
  }(); }));
  // The musician task runs on a thread of its own: its events are read as they come, not at
  // the moment the session reports the end.
  // Counted before the end: the wait for the musician's events below may already run past the
  // back-off and into the reopen.
  const std::size_t aberturas = mesa->aberturas();
  mesa->encerrar(MotivoDoFechamento::de(MotivoDoFechamento::Tipo::Cheia1013));
  std::vector<std::string> vistos;
  auto ler = [&] {
    for (;;) {
      auto r = eventos.receber(0ms);
      auto* e = std::get_if<EventoDeMusico>(&r);
      if (!e) return;
      vistos.push_back(json::escrever(evento_pref_m(3, *e)));
    }
  };
  // The end needs no time to pass; holding virtual time here keeps the back-off's reopen from
  // overtaking the events of the end.
  const std::string cheia = R"({"id":3,"t":"cheia"})";
  for (const auto ate = std::chrono::steady_clock::now() + 10s;
       std::find(vistos.begin(), vistos.end(), cheia) == vistos.end() && std::chrono::steady_clock::now() < ate;)
    ler(), std::this_thread::sleep_for(1ms);
  ASSERT_EQ(vistos.back(), cheia);
  EXPECT_NE(std::find(vistos.begin(), vistos.end(), R"({"id":3,"t":"ativo"})"), vistos.end());
  EXPECT_NE(std::find(vistos.begin(), vistos.end(), R"({"id":3,"t":"v","c":"aux/1/strip/fader","v":-10.0})"), vistos.end());
  EXPECT_FALSE((*link)->pronto->load());
  // The musician's session never gives up: after the fixed back-off it opens again and comes
  // back to life.
  ASSERT_TRUE(avancar_ate(s, [&] {
    ler();
    return vistos.back() == R"({"id":3,"t":"ativo"})";
  }));
  EXPECT_EQ(mesa->aberturas(), aberturas + 1);
  EXPECT_GE(relogio_.decorrido(), 3s);
}

}  // namespace
}  // namespace qz::nucleo
