/*
 * Checks the host's table functions, a phone session's passes, console identity and joining. The
 * earlier tests fill a local EstadoDoHostIem and compare what the free functions return. The phone
 * tests drive a SessaoDoTelefone through TelefoneDeTeste: texto() takes in a message, passo()
 * drains the outbox, and a list stands where the socket would be. The join test works on the
 * process-wide state behind estado_do_host().travar(), so it prepares that state first, lets go of
 * the lock before driving a session, and resets the state at the end.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "iem_host/comandos.hpp"
#include "iem_host/conexao.hpp"
#include "iem_host/eventos_do_telefone.hpp"
#include "iem_host/estado.hpp"

using namespace qz;
using namespace qz::iem;
using json::Json;

namespace {

// Sets just these four fields and leaves the rest at their defaults, so a test that needs
// requested_aux, approved_aux or a token assigns it afterwards.
MembroDaSessao membro(std::string id, StatusDoMembro s, std::optional<std::uint8_t> aux, std::string nome = "") {
  MembroDaSessao m;
  m.device_id = std::move(id);
  m.name = std::move(nome);
  m.status = s;
  m.aux_index = aux;
  return m;
}

// The mix tables are sparse, keyed by {aux, channel}, with the master and the effect returns
// stored as special channel numbers among the sends. The test pins down what each view gives for a
// key that has no entry.
TEST(EstadoDoHost, VistasDoMix) {
  EstadoDoHostIem e;
  e.canais = 3;
  e.envios_por_aux[{1, 2}] = 900;
  e.envios_por_aux[{1, CANAL_MASTER}] = 70;
  e.envios_por_aux[{1, PRIMEIRO_FX + 1}] = 500;
  e.pans_por_aux[{1, 3}] = 150;
  // Channels 1, 2 and 3 are read, and the two without an entry come out as 0.
  EXPECT_EQ(coletar_envios_dos_canais(e, 1, 1, 3), (std::vector<std::uint16_t>{0, 900, 0}));
  EXPECT_TRUE(coletar_envios_dos_canais(e, 1, 1, 0).empty());
  // Effects are counted from 0 here: index 1 is channel PRIMEIRO_FX + 1, which holds 500, and
  // index 0 has no entry.
  EXPECT_EQ(coletar_envios_dos_fx(e, 1, 0, 2), (std::vector<std::uint16_t>{0, 500}));
  // A missing pan stays empty instead of becoming 0, unlike a missing send.
  EXPECT_EQ(coletar_pans_dos_canais(e, 1, 1, 3), (std::vector<std::optional<std::uint16_t>>{std::nullopt, std::nullopt, 150}));
  // The list brings levels 10 and 20. The first effect has no stored send and keeps 10; the second
  // has 500 stored, which replaces its 20.
  auto fx = coletar_fx_do_aux(e, 1, {{"a", "c", 10, 100}, {"b", "d", 20, 100}}, 0);
  ASSERT_EQ(fx.size(), 2u);
  EXPECT_EQ(fx[0], (SourceInfo{"a", "c", 10, std::nullopt}));  // the list's own level, never a pan
  EXPECT_EQ(fx[1].value, 500);
  auto [envios, master] = niveis_do_aux(e, 1);
  EXPECT_EQ(envios, (std::vector<std::uint16_t>{0, 900, 0}));
  EXPECT_EQ(master, 70);
  // Aux 0 has no stored master, and that reads as 90, not as 0 like a missing send.
  EXPECT_EQ(niveis_do_aux(e, 0).second, 90);
}

// Members and outboxes are separate tables joined by device id, so a phone is reached when its
// member qualifies and an outbox exists under the same id.
TEST(EstadoDoHost, DestinatariosEOfertas) {
  EstadoDoHostIem e;
  // Returns the same shared pointer it stores, so the expected lists below show exactly which
  // outbox was picked and in what order.
  auto caixa = [&](const std::string& id) {
    auto c = std::make_shared<CaixaDeSaida>();
    e.caixas_de_saida[id] = {1, c};
    return c;
  };
  e.membros["a"] = membro("a", StatusDoMembro::connected, 1, "Ana");
  e.membros["b"] = membro("b", StatusDoMembro::connected, 1, "");
  e.membros["c"] = membro("c", StatusDoMembro::waiting, std::nullopt);
  e.membros["d"] = membro("d", StatusDoMembro::disconnected, std::nullopt);
  e.membros["d"].requested_aux = 2;
  // Connected and on aux 1 but without an outbox: it has to be left out of the recipient lists
  // instead of giving a null entry.
  e.membros["sem-caixa"] = membro("sem-caixa", StatusDoMembro::connected, 1);
  auto ca = caixa("a"), cb = caixa("b"), cc = caixa("c");
  EXPECT_EQ(coletar_telefones_do_aux(e, 1, std::nullopt), (std::vector<Remetente>{ca, cb}));
  EXPECT_EQ(coletar_outros_telefones_do_aux(e, 1, "a"), (std::vector<Remetente>{cb}));
  EXPECT_EQ(coletar_telefones_conectados(e), (std::vector<Remetente>{ca, cb}));
  // Counts the waiting phone "c" as well, which the list of connected phones above leaves out.
  EXPECT_EQ(coletar_todas_as_saidas(e).size(), 3u);
  EXPECT_EQ(contar_membros_em_espera(e), 1u);
  auto fones = coletar_fones(e, {{1, "L", "N", "C"}, {2, "L2", "N2", ""}, {3, "L3", "N3", ""}}, "a");
  EXPECT_EQ(fones[0].taken_by, "Outro músico");  // b holds it with no name; a never sees itself
  EXPECT_EQ(fones[1].taken_by, "Outro músico");  // asked for by a member who is away
  EXPECT_FALSE(fones[2].taken_by);
}

TEST(EstadoDoHost, LotesEPastas) {
  TabelaDoMix p{{{0, 3}, 1000}, {{1, CANAL_MASTER}, 50}, {{0, 1}, 7}};
  auto envios = coletar_pendentes(p);
  ASSERT_EQ(envios.size(), 3u);
  // Sends come first and pans after them: three sends and two pans make five keys, so index 2 is
  // the last send and index 3 the first pan.
  auto chaves = coletar_chaves_de_rota(envios, coletar_pendentes({{{2, 4}, 100}, {{2, 5}, 90}}));
  ASSERT_EQ(chaves.size(), 5u);
  EXPECT_FALSE(chaves[2].pan);
  EXPECT_TRUE(chaves[3].pan);
  // The "gravado" field is written when the flag is true and left out altogether when it is false.
  EXPECT_EQ(json::escrever(entrada_do_lote_em_json({3, 1000, 0, false})), R"({"aux_index":0,"channel":3,"value":1000})");
  EXPECT_EQ(json::escrever(entrada_do_lote_em_json({3, 1000, 0, true})), R"({"aux_index":0,"channel":3,"value":1000,"gravado":true})");
  EXPECT_EQ(coletar_dcas({10, 2}), (std::vector<std::string>{"10", "2"}));

  EstadoDoHostIem e;
  struct Caso {
    PastasDesligadasDoAux oferta;
    bool troca;
  };
  // The cases run in order against the same aux 0, each judged against the record the earlier ones
  // left, so their order matters. For example, {9,1} replaces {9} in the fifth case, which is why
  // {9} loses in the sixth.
  const Caso casos[] = {
      {{{2, 5}, 5, "musico"}, true},     // none stored
      {{{9}, 4, "operador"}, false},     // older
      {{{9}, 5, "operador"}, true},      // same time, the operator wins over a musician
      {{{1}, 5, "musico"}, false},       // same time, a musician does not win back
      {{{9, 1}, 5, "operador"}, true},   // same time and origin: "9,1" > "9"
      {{{9}, 5, "operador"}, false},     // its own prefix loses
      {{{9, 1}, 5, "operador"}, false},  // equal records change nothing
      {{{}, 6, "musico"}, true},         // newer
  };
  for (const auto& c : casos) {
    auto [vigente, mudou] = marcar_pastas_desligadas(e, 0, c.oferta);
    EXPECT_EQ(mudou, c.troca) << c.oferta.em << " " << c.oferta.por;
    if (mudou) {
      EXPECT_EQ(vigente, c.oferta);
    }
  }
  // The operator's list is sorted and loses its repeats, so {5, 2, 5} is kept as {2, 5}.
  auto r = pastas_desligadas_do_operador(e, 3, {5, 2, 5}, 1);
  EXPECT_EQ(r.dcas, (std::vector<std::uint32_t>{2, 5}));
  EXPECT_EQ(json::escrever(montar_evento_pastas(3, r)), R"({"aux_index":3,"dcas":[2,5],"em":1,"por":"operador"})");
}

TEST(EstadoDoHost, MembrosConhecidosESessao) {
  RelogioVirtual virtual_;
  virtual_.avancar(std::chrono::hours(2));  // the monotonic clock can go an hour back
  instalar_relogio(&virtual_);
  EstadoDoHostIem e;
  // Two members come out of these six records. With 2 as the number of auxes, "d" asks for aux 2,
  // past the last index 1; "e" has no aux; "b" is a guest with both flags false, unlike "c"; and
  // the second "a" replaces the first.
  std::vector<ResumeSlot> lista = {
      {"a", "Ana", 0, "member", false, "t", false},  {"b", "Bia", 1, "guest", false, std::nullopt, false},
      {"c", "Caio", 1, "guest", true, std::nullopt, true}, {"d", "Davi", 2, "member", false, std::nullopt, false},
      {"e", "Eva", std::nullopt, "member", false, std::nullopt, false}, {"a", "Ana 2", 1, "member", true, std::nullopt, false},
  };
  carregar_membros_conhecidos(e, lista, 2);
  ASSERT_EQ(e.membros.size(), 2u);
  EXPECT_EQ(e.membros.at("a").name, "Ana 2");
  EXPECT_FALSE(e.membros.at("c").membro);
  EXPECT_EQ(e.membros.at("c").status, StatusDoMembro::disconnected);
  auto resumo = resumo_da_vaga(e.membros.at("a"), relogio().agora());
  // A loaded member counts as last seen at least an hour ago (3600000 ms), not as seen at the
  // moment of loading.
  EXPECT_GE(resumo["last_seen_ms_ago"].get<std::uint64_t>(), 3600000u);
  EXPECT_EQ(resumo["status"], "disconnected");
  EXPECT_EQ(resumo.size(), 13u);
  // The installed pointer refers to a local object, so it is taken out before that object goes
  // away.
  instalar_relogio(nullptr);

  // The join link keeps the code one query value.
  EXPECT_EQ(link_de_entrada("10.0.0.5", "IEM-AB23"), "qzcontrol://join?host=10.0.0.5&code=IEM-AB23");
  // Left as they are, "&" would end the value and "#" would begin the fragment. The leading space
  // is encoded too, not trimmed.
  EXPECT_EQ(link_de_entrada("10.0.0.5", " a&b=c#"), "qzcontrol://join?host=10.0.0.5&code=%20a%26b%3Dc%23");
  auto codigo = gerar_codigo_da_sessao();
  ASSERT_EQ(codigo.size(), 8u);
  EXPECT_EQ(codigo.substr(0, 4), "IEM-");
  // The search starts at position 4 because the prefix "IEM-" itself contains an I, one of the
  // characters kept out of the random part.
  EXPECT_EQ(codigo.find_first_of("01IO", 4), std::string::npos);
  EXPECT_TRUE(iguais_em_tempo_constante("abc", "abc"));
  EXPECT_FALSE(iguais_em_tempo_constante("abc", "abd"));
  // Texts of different length compare as unequal even when one begins the other. These lines check
  // the answers, not the timing.
  EXPECT_FALSE(iguais_em_tempo_constante("abc", "ab"));
}

TEST(EstadoDoHost, EnderecoDaLan) {
  auto ip = [](int a, int b, int c, int d) { return static_cast<std::uint32_t>((a << 24) | (b << 16) | (c << 8) | d); };
  const std::uint32_t m8 = 0xFF000000, m24 = 0xFFFFFF00;
  const std::vector<EnderecoDaInterface> duas = {{ip(10, 0, 0, 5), m8}, {ip(192, 168, 1, 7), m24}};
  EXPECT_EQ(escolher_ip_da_lan(std::string("192.168.1.20"), duas), "192.168.1.7");
  EXPECT_EQ(escolher_ip_da_lan(std::nullopt, duas), "10.0.0.5");
  // The leading space keeps the hint from being read as an address, and the result is the same as
  // with no hint.
  EXPECT_EQ(escolher_ip_da_lan(std::string(" 192.168.1.20"), duas), "10.0.0.5");
  // Loopback and link-local addresses are not offered even when there is nothing else; the answer
  // is then empty.
  EXPECT_EQ(escolher_ip_da_lan(std::nullopt, {{ip(127, 0, 0, 1), m8}, {ip(169, 254, 3, 3), 0xFFFF0000}}), std::nullopt);
  // A private address goes before a public one listed earlier, while the next line shows a public
  // one still used when it is alone.
  EXPECT_EQ(escolher_ip_da_lan(std::nullopt, {{ip(203, 0, 113, 5), m24}, {ip(192, 168, 1, 7), m24}}), "192.168.1.7");
  EXPECT_EQ(escolher_ip_da_lan(std::nullopt, {{ip(203, 0, 113, 5), m24}}), "203.0.113.5");
}

// ---- one phone's passes, with the socket replaced by a list ----

struct TelefoneDeTeste {
  std::vector<std::string> enviadas;
  // Makes the send function report failure; the text is still recorded in enviadas.
  bool falhar = false;
  std::shared_ptr<std::atomic<bool>> parar = std::make_shared<std::atomic<bool>>(false);
  // Declared last because members are built in order and this one takes parar. The lambda holds
  // this object's address, so a TelefoneDeTeste must not be copied or moved.
  SessaoDoTelefone sessao{parar, 8, [this](const std::string& t) {
                            enviadas.push_back(t);
                            return !falhar;
                          }};
};

// With every waiting place taken, whose place a new device takes: a stranger of an address
// holding two, of one that has put more new devices in the table of late, or, among equals,
// one that has waited its guaranteed time; never an approved member, nor a stranger who
// stands as well as the newcomer and has not waited that long.
TEST(EstadoDoHost, LugarDeEsperaCedido) {
  // Far enough from the clock's zero for the waits, up to 60 s, to be subtracted. The same instant
  // is passed to every call that takes a time, so the outcome does not depend on real time.
  const Relogio::Instante t0{std::chrono::hours(3)};
  using namespace std::chrono_literals;
  struct Esperando {
    std::string id;
    std::string endereco;
    Relogio::Duracao esperou;
    int novos;  // new devices its address put in the table
    bool aprovado = false;
  };
  struct Caso {
    const char* nome;
    std::vector<Esperando> esperando;
    std::uint32_t nivel_do_novo;
    std::optional<std::string> cedido;
  };
  // Between equals, waits of 5 s and 9 s give up nothing, while 16 s and 20 s do, and the longer
  // one goes. In the case of an address holding two, "b" goes before "c" although "c" has waited
  // 40 s and carries more marks; between "a" and "b", the one that waited 2 s goes.
  const std::vector<Caso> casos = {
      {"equals that have not waited their time keep their places",
       {{"a", "10.0.0.1", 5s, 1}, {"b", "10.0.0.2", 9s, 1}},
       1,
       std::nullopt},
      {"among equals, the one that waited longest once its time is over",
       {{"a", "10.0.0.1", 16s, 1}, {"b", "10.0.0.2", 20s, 1}, {"c", "10.0.0.3", 1s, 1}},
       1,
       "b"},
      {"a clean newcomer takes the place of the most marked address's stranger at once",
       {{"a", "10.0.0.1", 1s, 1}, {"b", "10.0.0.2", 1s, 6}, {"c", "10.0.0.3", 1s, 3}},
       0,
       "b"},
      {"a marked newcomer does not displace a cleaner one", {{"a", "10.0.0.1", 30s, 1}}, 3, std::nullopt},
      {"an address holding two gives one up first",
       {{"a", "10.0.0.1", 1s, 1}, {"b", "10.0.0.1", 2s, 1}, {"c", "10.0.0.3", 40s, 9}},
       0,
       "b"},
      {"an approved member never gives up its place", {{"a", "10.0.0.1", 60s, 9, true}}, 0, std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    EstadoDoHostIem e;
    std::uint64_t conexao = 1;
    for (const auto& x : c.esperando) {
      auto m = membro(x.id, StatusDoMembro::waiting, std::nullopt);
      m.criado_em = t0 - x.esperou;
      // Aux 0 is a real approval: what counts is that the optional holds a value, not that the
      // value is nonzero.
      if (x.aprovado) m.approved_aux = 0;
      e.membros[x.id] = m;
      e.caixas_de_saida[x.id] = CaixaDoTelefone{conexao++, std::make_shared<CaixaDeSaida>(), x.endereco};
    }
    for (const auto& x : c.esperando)
      for (int k = 0; k < x.novos; ++k)
        e.novos_por_endereco.anotar(x.endereco, rede::SUSPEITA_POR_CONEXAO_SEM_PROVA, t0);
    EXPECT_EQ(lugar_de_espera_a_ceder(e, c.nivel_do_novo, t0), c.cedido);
  }
}

// Meter readings are replaceable, so the ones queued in a pass collapse into the newest, 3 here.
// It goes out after the send update even though the readings were queued first.
TEST(ConexaoDoTelefone, MedidoresDeUmaPassadaViramUm) {
  TelefoneDeTeste t;
  for (std::int16_t v : {1, 2, 3}) t.sessao.caixa()->enfileirar(host::Meters{{v}, {}, {}});
  t.sessao.caixa()->enfileirar(host::AuxSendUpdate{0, 3, 1100});
  EXPECT_EQ(t.sessao.passo(), SessaoDoTelefone::Seguir::sim);
  EXPECT_EQ(t.enviadas, (std::vector<std::string>{R"({"type":"aux_send_update","aux_index":0,"channel":3,"value":1100})",
                                                 R"({"type":"meters","ch":[3],"digi":[],"fx":[]})"}));
}

TEST(ConexaoDoTelefone, FinaisFalhasEFilaCheia) {
  {
    // A removal is the last thing the phone hears: the meters queued before it and the pong queued
    // after it are both dropped, and the pass asks for the connection to close.
    TelefoneDeTeste t;
    t.sessao.caixa()->enfileirar(host::Meters{});
    t.sessao.caixa()->enfileirar(host::MemberRemoved{"x"});
    t.sessao.caixa()->enfileirar(host::Pong{});
    EXPECT_EQ(t.sessao.passo(), SessaoDoTelefone::Seguir::fechar);
    EXPECT_EQ(t.enviadas, (std::vector<std::string>{R"({"type":"member_removed","reason":"x"})"}));
  }
  {
    TelefoneDeTeste t;
    t.falhar = true;
    t.sessao.caixa()->enfileirar(host::Waiting{});
    EXPECT_EQ(t.sessao.passo(), SessaoDoTelefone::Seguir::fechar);
  }
  {
    // A phone that does not keep up fills its outbox: queueing fails, nothing grows, and the
    // connection is dropped at its next pass.
    TelefoneDeTeste t;
    for (std::size_t i = 0; i < CaixaDeSaida::LIMITE; ++i) ASSERT_TRUE(t.sessao.caixa()->enfileirar(host::Pong{}));
    EXPECT_FALSE(t.sessao.caixa()->enfileirar(host::Pong{}));
    EXPECT_EQ(t.sessao.passo(), SessaoDoTelefone::Seguir::fechar);
  }
  {
    // On the stop flag, what is queued still goes out.
    TelefoneDeTeste t;
    t.sessao.caixa()->enfileirar(host::SessionClosed{"operator_ended"});
    t.parar->store(true);
    EXPECT_EQ(t.sessao.passo(), SessaoDoTelefone::Seguir::fechar);
    EXPECT_EQ(t.enviadas.size(), 1u);
  }
  {
    // A closed outbox takes nothing.
    CaixaDeSaida c;
    c.fechar();
    EXPECT_FALSE(c.enfileirar(host::Pong{}));
  }
}

TEST(ConexaoDoTelefone, PingEAck) {
  TelefoneDeTeste t;
  EXPECT_EQ(t.sessao.texto(R"({"type":"ping"})"), SessaoDoTelefone::Seguir::sim);
  // Text that is not JSON and a type that is not known are ignored without an answer and without
  // ending the connection.
  EXPECT_EQ(t.sessao.texto("hello"), SessaoDoTelefone::Seguir::sim);
  EXPECT_EQ(t.sessao.texto(R"({"type":"nope"})"), SessaoDoTelefone::Seguir::sim);
  EXPECT_EQ(t.enviadas, (std::vector<std::string>{R"({"type":"pong"})"}));
  t.sessao.texto(R"({"type":"aux_send","channel":3,"value":1000})");  // no "s": never acknowledged
  // Acknowledgements go out from passo() after a short delay, so the test has to wait before it
  // can tell that none is coming.
  relogio().dormir(std::chrono::milliseconds(120));
  t.sessao.passo();
  EXPECT_EQ(t.enviadas.size(), 1u);
  // One acknowledgement, with 9, answers the whole group. This phone has not joined, so a number
  // is acknowledged even when its edit is not applied; back() is read because a refused write puts
  // its own answer in the list first.
  for (const char* m : {R"({"type":"aux_send","channel":3,"value":1000,"s":5})", R"(["master",40,3])",
                        R"({"type":"escrever","caminho":"x","valor":1,"s":9})"})
    t.sessao.texto(m);
  relogio().dormir(std::chrono::milliseconds(120));
  t.sessao.passo();
  EXPECT_EQ(t.enviadas.back(), R"({"type":"ack","s":9})");
  // Leaving gives encerrar, a different result from the fechar of a failed send or a full outbox.
  EXPECT_EQ(t.sessao.texto(R"({"type":"leave"})"), SessaoDoTelefone::Seguir::encerrar);
}

// ---- console identity ----

TEST(IdentidadeDaMesa, Resolucao) {
  using T = mesas::IdentityTrust;
  // Leaves the record's fingerprints empty, so the inferred cases below rest on the IP address
  // alone.
  auto reg = [](std::string id, std::vector<std::string> uids, std::vector<std::string> macs, std::vector<std::string> ips,
                bool fixo = false) {
    return mesas::KnownMixerRecord{std::move(id), std::move(uids), std::move(macs), {}, std::move(ips), fixo};
  };
  const std::vector<mesas::KnownMixerRecord> lista = {
      reg("um", {}, {"aa:bb"}, {"10.0.0.9"}), reg("dois", {"U2"}, {}, {"10.0.0.9"}), reg("tres", {}, {}, {"10.0.0.3"}, true)};
  struct Caso {
    // The signals are given in the order uid, MAC, fingerprint, IP.
    mesas::IdentitySignals s;
    T confianca;
    std::optional<std::string> id;
  };
  // The first case shows a uid outranking a MAC: "AA:BB" belongs to "um", yet U2 decides for
  // "dois". MACs match whatever their letter case. In the third, U9 contradicts the uid known for
  // "dois", while "um" has no uid to contradict, so the shared IP then points to one record.
  const Caso casos[] = {
      {{"U2", "AA:BB", std::nullopt, std::nullopt}, T::confirmed_uid, "dois"},
      {{std::nullopt, "AA:BB", std::nullopt, std::nullopt}, T::confirmed_mac, "um"},
      {{"U9", std::nullopt, std::nullopt, "10.0.0.9"}, T::inferred_fingerprint, "um"},  // "dois" ruled out
      {{std::nullopt, std::nullopt, std::nullopt, "10.0.0.9"}, T::ambiguous, std::nullopt},
      {{std::nullopt, std::nullopt, std::nullopt, "10.0.0.3"}, T::confirmed_pinned, "tres"},
      {{}, T::unknown, std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(resolver_identidade(c.s, lista), (mesas::IdentityResolution{c.confianca, c.id}));
  EXPECT_EQ(resolver_identidade({"U2", std::nullopt, std::nullopt, std::nullopt}, {}).trust, T::unknown);

  // Merging adds the uid and the fingerprint that were missing, but not the MAC, already known as
  // "aa:bb" in lower case, nor the IP already listed.
  auto junto = juntar_sinais(lista[0], {"U1", "AA:BB", "fp", "10.0.0.9"});
  EXPECT_EQ(junto.uids, std::vector<std::string>{"U1"});
  EXPECT_EQ(junto.macs, std::vector<std::string>{"aa:bb"});
  EXPECT_EQ(junto.fingerprints, std::vector<std::string>{"fp"});
  EXPECT_EQ(junto.ips, std::vector<std::string>{"10.0.0.9"});
}

}  // namespace

namespace {

// A join on a phone session, against the process's host state; what the phone was queued.
std::vector<std::string> entrar(const std::string& join) {
  TelefoneDeTeste t;
  t.sessao.texto(join);
  std::vector<std::string> r;
  // Answers to a join are queued in the outbox instead of being written straight out, so they are
  // read from there and not from enviadas.
  for (const auto& m : t.sessao.caixa()->tirar_tudo()) r.push_back(escrever_mensagem_do_host(m));
  // Ending the session drops a device that was not approved, together with its outbox, so a later
  // call with the same id starts afresh.
  t.sessao.encerrar(false);
  return r;
}

// The steps share one host state and build on each other: the member "d" stored midway and the
// table filled near the end are what the later answers depend on, so the order cannot be changed
// freely.
TEST(EntradaNaSessao, RecusasEEspera) {
  auto preparar = [](bool ativa) {
    // The host's allowance is kept apart from the state object and would otherwise carry use over
    // from earlier joins.
    reiniciar_cota_do_host();
    auto e = estado_do_host().travar();
    **e = EstadoDoHostIem{};
    (*e)->ativa = ativa;
    (*e)->codigo = "IEM-ABCD";
    (*e)->auxes = 2;
  };
  using V = std::vector<std::string>;
  preparar(false);
  EXPECT_EQ(entrar(R"({"type":"join","device_id":"d","code":"IEM-ABCD"})"), V{R"({"type":"join_rejected","reason":"no_session"})"});
  preparar(true);
  // An id made of blanks counts as no id at all. The next line shows that the code is compared
  // with its letter case.
  EXPECT_EQ(entrar(R"({"type":"join","device_id":"  ","code":"IEM-ABCD"})"), V{R"({"type":"join_rejected","reason":"bad_device"})"});
  EXPECT_EQ(entrar(R"({"type":"join","device_id":"d","code":"iem-abcd"})"), V{R"({"type":"join_rejected","reason":"bad_code"})"});
  {
    TelefoneDeTeste t;
    // Asking for protocol 2 is what sets formato on the member, checked below.
    t.sessao.texto(R"({"type":"join","device_id":"d","code":"IEM-ABCD","protocolo":2})");
    EXPECT_EQ(escrever_mensagem_do_host(t.sessao.caixa()->tirar_tudo().at(0)), R"({"type":"waiting"})");
    {
      auto e = estado_do_host().travar();
      const auto& m = (*e)->membros.at("d");
      EXPECT_EQ(m.status, StatusDoMembro::waiting);
      EXPECT_TRUE(m.formato);
    }
    t.sessao.encerrar(false);
  }
  {
    auto e = estado_do_host().travar();
    // A phone the operator never approved leaves nothing behind when its connection ends.
    EXPECT_FALSE((*e)->membros.contains("d"));
    EXPECT_TRUE((*e)->caixas_de_saida.empty());
    // The operator approved it once: it remembers aux 1 and holds a token.
    auto m = membro("d", StatusDoMembro::disconnected, std::nullopt);
    m.approved_aux = 1;
    m.ownership_token = "t0k";
    m.membro = true;
    (*e)->membros["d"] = m;
  }
  // Its device id alone, or a wrong token, does not take the aux back.
  EXPECT_EQ(entrar(R"({"type":"join","device_id":"d","code":"IEM-ABCD"})"), V{R"({"type":"waiting"})"});
  EXPECT_EQ(entrar(R"({"type":"join","device_id":"d","code":"IEM-ABCD","ownership_token":"t0x"})"), V{R"({"type":"waiting"})"});
  // With an outdated code and a wrong token, the refusal names the code; the phone is not left
  // waiting as it was with the current code.
  EXPECT_EQ(entrar(R"({"type":"join","device_id":"d","code":"IEM-OLD1","ownership_token":"t0x"})"),
            V{R"({"type":"join_rejected","reason":"bad_code"})"});
  // The aux is held by another connected member: the right token hears who holds it.
  {
    auto e = estado_do_host().travar();
    (*e)->membros["x"] = membro("x", StatusDoMembro::connected, 1, "Xu");
  }
  EXPECT_EQ(entrar(R"({"type":"join","device_id":"d","code":"IEM-ABCD","ownership_token":"t0k"})"),
            V{R"({"type":"aux_busy","aux_index":1,"occupied_by_name":"Xu"})"});
  // Room: 20 waiting, or a full table, turns new devices away; a known one still joins.
  {
    auto e = estado_do_host().travar();
    // The table's keys differ while all these members carry the device_id "w"; the limit counts
    // entries by status.
    for (int i = 0; i < 20; ++i) (*e)->membros[fmt::format("w{}", i)] = membro("w", StatusDoMembro::waiting, std::nullopt);
  }
  EXPECT_EQ(entrar(R"({"type":"join","device_id":"novo","code":"IEM-ABCD"})"), V{R"({"type":"join_rejected","reason":"session_full"})"});
  {
    auto e = estado_do_host().travar();
    // With nobody waiting any more, the limit of 20 cannot be the cause, so the next refusal comes
    // from the table being full.
    for (auto& [id, m] : (*e)->membros) m.status = StatusDoMembro::disconnected;
    for (std::size_t i = 0; (*e)->membros.size() < MAXIMO_DE_MEMBROS; ++i)
      (*e)->membros[fmt::format("g{}", i)] = membro("g", StatusDoMembro::disconnected, std::nullopt);
  }
  EXPECT_EQ(entrar(R"({"type":"join","device_id":"novo","code":"IEM-ABCD"})"), V{R"({"type":"join_rejected","reason":"session_full"})"});
  EXPECT_EQ(entrar(R"({"type":"join","device_id":"w3","code":"IEM-ABCD"})"), V{R"({"type":"waiting"})"});
  // Names and labels from phones are cut to length.
  TelefoneDeTeste w4;
  // "w4" is already in the table, which is why it can join while the table is full.
  w4.sessao.texto(R"({"type":"join","device_id":"w4","code":"IEM-ABCD","name":")" + std::string(300, 'n') +
                  R"(","device_label":")" + std::string(300, 'l') + R"("})");
  {
    auto e = estado_do_host().travar();
    EXPECT_EQ((*e)->membros.at("w4").name.size(), MAIOR_TEXTO_DO_TELEFONE);
    EXPECT_EQ((*e)->membros.at("w4").device_label.size(), MAIOR_TEXTO_DO_TELEFONE);
  }
  w4.sessao.encerrar(false);
  {
    // Puts the process-wide state back to its defaults so that the full table does not reach later
    // tests.
    auto e = estado_do_host().travar();
    **e = EstadoDoHostIem{};
  }
}

}  // namespace
