// Phones on a running session without sockets: their mix edits, reports and names, the
// operator's member commands and scenes, read back from the outboxes, the host's tables and
// the events the page receives.
#include <gtest/gtest.h>

#include <thread>

#include "iem_host/comandos.hpp"
#include "iem_host/conexao.hpp"
#include "iem_host/gerente.hpp"
#include "iem_host/membros.hpp"
#include "iem_host/rotas.hpp"
#include "nucleo/ponte.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/hex.hpp"
#include "tests/janela_de_teste.hpp"

using namespace qz;
using namespace qz::iem;
using json::Json;

namespace {

using V = std::vector<std::string>;

struct Telefone {
  std::vector<std::string> enviadas;  // written straight on the socket
  std::shared_ptr<std::atomic<bool>> parar = std::make_shared<std::atomic<bool>>(false);
  SessaoDoTelefone sessao{parar, 8, [this](const std::string& t) {
                            enviadas.push_back(t);
                            return true;
                          }};
  // What the outbox holds, as the phone would read it, emptied.
  V caixa(bool forma_nova = false) {
    V r;
    for (const auto& m : sessao.caixa()->tirar_tudo())
      r.push_back(forma_nova ? texto_no_formato_novo(m) : escrever_mensagem_do_host(m));
    return r;
  }
  void diz(const std::string& t) { sessao.texto(t); }
};

class Sessao : public ::testing::Test {
 protected:
  void SetUp() override {
    reiniciar_cota_do_host();
    auto e = estado_do_host().travar();
    **e = EstadoDoHostIem{};
    (*e)->ativa = true;
    (*e)->codigo = "IEM-ABCD";
    (*e)->auxes = 4;
    (*e)->canais = 8;
  }
  void TearDown() override {
    auto e = estado_do_host().travar();
    **e = EstadoDoHostIem{};
  }
  // The phone joins and the operator puts it on the aux.
  void admitir(Telefone& t, const std::string& id, std::uint8_t aux, const std::string& extra = "") {
    t.diz(R"({"type":"join","device_id":")" + id + R"(","code":"IEM-ABCD")" + extra + "}");
    t.caixa();
    auto e = estado_do_host().travar();
    auto& m = (*e)->membros.at(id);
    m.status = StatusDoMembro::connected;
    m.aux_index = m.approved_aux = aux;
    m.ownership_token = "tok-" + id;
    m.membro = true;
  }
  template <class F>
  auto com_estado(F f) {
    auto e = estado_do_host().travar();
    return f(**e);
  }
  std::vector<std::pair<std::string, Json>> eventos(std::string_view nome) {
    std::vector<std::pair<std::string, Json>> r;
    for (const auto& s : casca_.saidas())
      if (s.nome == nome) r.emplace_back(s.nome, s.valor);
    return r;
  }
  teste::JanelaDeTeste casca_;
};

TEST_F(Sessao, EdicoesDoMixEcoamNoMesmoAuxEChegamCoalescidas) {
  Telefone a, b, c;
  admitir(a, "a", 0);
  admitir(b, "b", 0, R"(,"protocolo":2)");
  admitir(c, "c", 1);
  // The console reported pans on aux 0 (an aux without any takes none, below).
  com_estado([](EstadoDoHostIem& e) { e.pans_por_aux[{0, 1}] = 100; });
  for (const char* m : {
           R"({"type":"aux_send","channel":3,"value":1100,"s":1})",
           R"({"type":"aux_send","channel":3,"value":1200,"s":2})",    // same key: the later value
           R"({"type":"aux_send","channel":65535,"value":50})",        // the master has its message
           R"({"type":"master","value":100})",
           R"({"type":"master","value":101})",
           R"({"type":"aux_send","channel":65501,"value":1301})",      // no effect returns, above the scale
           R"({"type":"aux_send","channel":2,"value":65536})",
           R"({"type":"aux_send","channel":2,"value":-1})",
           R"({"type":"aux_send","channel":0,"value":5})",
           R"({"type":"aux_send","channel":9,"value":5})",             // past the channel count
           R"({"type":"aux_pan","channel":65534,"value":200})",
           R"({"type":"aux_pan","channel":65535,"value":100})",
           R"({"type":"aux_pan","channel":65501,"value":100})",
           R"({"type":"aux_pan","channel":1,"value":201})",
       })
    a.diz(m);
  // The same aux's other phone hears each applied edit, in its own form; the sender and the
  // other aux hear nothing.
  EXPECT_EQ(b.caixa(true), (V{
                               R"({"caminho":"entrada/3/envio/aux/1/nivel","type":"valor","valor":-10.0})",
                               R"({"caminho":"entrada/3/envio/aux/1/nivel","type":"valor","valor":0.0})",
                               R"({"caminho":"aux/1/strip/fader","type":"valor","valor":10.0})",
                               R"({"caminho":"fx/1/envio/aux/1/nivel","type":"valor","valor":10.0})",
                               R"({"caminho":"digi/1/envio/aux/1/pan","type":"valor","valor":100})",
                           }));
  EXPECT_TRUE(a.caixa().empty());
  EXPECT_TRUE(c.caixa().empty());
  // Aux 1 has no pan on the console: a pan there is refused with its path, and nothing moves.
  c.diz(R"({"type":"aux_pan","channel":2,"value":150,"s":4})");
  c.diz(R"({"type":"escrever","caminho":"digi/1/envio/aux/2/pan","valor":10})");
  EXPECT_EQ(c.enviadas, (V{R"({"type":"recusado","caminho":"entrada/2/envio/aux/2/pan"})",
                           R"({"type":"recusado","caminho":"digi/1/envio/aux/2/pan"})"}));
  com_estado([](EstadoDoHostIem& e) {
    EXPECT_EQ(e.envios_pendentes, (TabelaDoMix{{{0, 3}, 1200}, {{0, 65501}, 1301}, {{0, CANAL_MASTER}, 100}}));
    EXPECT_EQ(e.pans_pendentes, (TabelaDoMix{{{0, CANAL_DIGI}, 200}}));
    EXPECT_EQ(e.envios_por_aux, e.envios_pendentes);
    // The batch turns the coalesced table into one entry per key.
    EXPECT_EQ(coletar_pendentes(e.envios_pendentes).size(), 3u);
  });

  // Neutral paths of the phone's own aux; anything else is refused at once with the path.
  b.diz(R"({"type":"escrever","caminho":"entrada/2/envio/aux/1/nivel","valor":-6.04,"s":7})");
  b.diz(R"({"type":"escrever","caminho":"aux/1/strip/fader","valor":null})");
  b.diz(R"({"type":"escrever","caminho":"entrada/2/envio/aux/2/nivel","valor":0})");
  b.diz(R"({"type":"escrever","caminho":"entrada/2/envio/aux/1/nivel","valor":"-6"})");
  b.diz(R"({"type":"escrever","caminho":")" + std::string(100, 'p') + R"(","valor":1})");
  EXPECT_EQ(b.enviadas, (V{R"({"type":"recusado","caminho":"entrada/2/envio/aux/2/nivel"})",
                           R"({"type":"recusado","caminho":"entrada/2/envio/aux/1/nivel"})",
                           R"({"type":"recusado","caminho":")" + std::string(64, 'p') + R"("})"}));
  EXPECT_EQ(a.caixa(), (V{R"({"type":"aux_send_update","aux_index":0,"channel":2,"value":1140})",
                          R"({"type":"aux_send_update","aux_index":0,"channel":65535,"value":0})"}));

  // Paused, or locked: edits are dropped and nobody hears them.
  com_estado([](EstadoDoHostIem& e) {
    e.envios_pendentes.clear();
    e.pausada = true;
  });
  a.diz(R"({"type":"aux_send","channel":3,"value":1})");
  com_estado([](EstadoDoHostIem& e) {
    e.pausada = false;
    e.membros.at("a").locked = true;
  });
  a.diz(R"({"type":"aux_send","channel":3,"value":1})");
  a.diz(R"({"type":"escrever","caminho":"entrada/3/envio/aux/1/nivel","valor":0})");
  EXPECT_TRUE(b.caixa().empty());
  EXPECT_TRUE(a.enviadas.empty());  // a locked phone's write is dropped, not refused
  com_estado([](EstadoDoHostIem& e) { EXPECT_TRUE(e.envios_pendentes.empty()); });
  // A phone that never joined: edits dropped, writes refused.
  Telefone fora;
  fora.diz(R"({"type":"aux_send","channel":3,"value":1})");
  fora.diz(R"({"type":"escrever","caminho":"aux/1/strip/fader","valor":0})");
  EXPECT_EQ(fora.enviadas, V{R"({"type":"recusado","caminho":"aux/1/strip/fader"})"});
  for (auto* t : {&a, &b, &c}) t->sessao.encerrar(false);
}

TEST_F(Sessao, UmIdSemOTokenNaoTomaACaixaNemOAux) {
  Telefone dono, intruso;
  admitir(dono, "a", 0);
  intruso.diz(R"({"type":"join","device_id":"a","code":"IEM-ABCD"})");
  intruso.diz(R"({"type":"join","device_id":"a","code":"IEM-ABCD","ownership_token":"tok-b"})");
  EXPECT_EQ(intruso.caixa(), (V{R"({"type":"join_rejected","reason":"bad_device"})",
                                R"({"type":"join_rejected","reason":"bad_device"})"}));
  com_estado([&](EstadoDoHostIem& e) {
    EXPECT_EQ(e.caixas_de_saida.at("a").caixa, dono.sessao.caixa());
    EXPECT_EQ(e.membros.at("a").status, StatusDoMembro::connected);
    EXPECT_EQ(e.membros.at("a").aux_index, 0);
  });
  // The intruder's connection ends without touching the member.
  intruso.sessao.encerrar(false);
  com_estado([](EstadoDoHostIem& e) { EXPECT_EQ(e.membros.at("a").status, StatusDoMembro::connected); });
  // Once the owner is gone, the id alone only waits for the operator: it neither renames nor
  // relabels the member, hears the operator's name for it, mixes, nor leaves for it.
  ASSERT_TRUE(iem_renomear({}, "a", "Ana"));
  dono.sessao.encerrar(false);
  Telefone depois;
  depois.diz(R"({"type":"join","device_id":"a","code":"IEM-ABCD","name":"X","device_label":"x"})");
  EXPECT_EQ(depois.caixa(), V{R"({"type":"waiting"})"});
  for (const char* m : {R"({"type":"name","name":"Y"})", R"({"type":"choose_fone","aux_index":0})",
                        R"({"type":"leave"})"})
    depois.diz(m);
  depois.sessao.encerrar(false);  // as the loop does after "leave"
  EXPECT_TRUE(depois.caixa().empty());
  com_estado([](EstadoDoHostIem& e) {
    const auto& m = e.membros.at("a");
    EXPECT_EQ((std::tuple(m.name, m.device_label, m.left, m.ownership_token)),
              (std::tuple(std::string("Ana"), std::string(), false, std::optional<std::string>("tok-a"))));
  });
  // Such a phone reaches the operator as a device asking for the first time, under a key of its
  // own; approving it gives that entry a token and an aux, and the member keeps its own.
  Telefone outro;
  outro.diz(R"({"type":"join","device_id":"a","code":"IEM-ABCD","name":"Outro"})");
  const auto chave = "a" + std::string(SEPARADOR_DE_REIVINDICACAO) + std::to_string(outro.sessao.id());
  const auto pendente = eventos("iem_slot_pending").back().second;
  EXPECT_EQ((std::tuple(pendente["device_id"], pendente["name"], pendente["approved_aux"], pendente["kind"])),
            (std::tuple(Json(chave), Json("Outro"), Json(nullptr), Json("guest"))));
  ASSERT_TRUE(iem_approve_musician({}, chave, 1, "member", {}, {}, {}, 80, false, {}, {}, std::nullopt, {}, "Aux"));
  const auto aprovado = *json::analisar(outro.caixa().at(1));
  EXPECT_EQ(aprovado["type"], "session_approved");
  EXPECT_NE(aprovado["ownership_token"], "tok-a");
  com_estado([&](EstadoDoHostIem& e) {
    const auto& a = e.membros.at("a");
    EXPECT_EQ((std::tuple(a.name, a.approved_aux, a.ownership_token)),
              (std::tuple(std::string("Ana"), std::optional<std::uint8_t>(0), std::optional<std::string>("tok-a"))));
    EXPECT_EQ(e.membros.at(chave).ownership_token.value_or(""), aprovado["ownership_token"].get<std::string>());
  });
  outro.sessao.encerrar(false);
  // Back with the token it was given, that phone is the claim's entry again, not the member.
  Telefone de_volta;
  de_volta.diz(R"({"type":"join","device_id":"a","code":"IEM-ABCD","ownership_token":")" +
               aprovado["ownership_token"].get<std::string>() + R"("})");
  com_estado([&](EstadoDoHostIem& e) {
    EXPECT_EQ(e.caixas_de_saida.at(chave).caixa, de_volta.sessao.caixa());
    EXPECT_FALSE(e.caixas_de_saida.contains("a"));
  });
  de_volta.sessao.encerrar(false);
}

TEST_F(Sessao, RelatosNomesEPastasDoTelefone) {
  Telefone a, b;
  admitir(a, "a", 2);
  admitir(b, "b", 2);
  const auto pendentes = eventos("iem_slot_pending").size();
  // Names: trimmed, A..Z folded when compared, accents compared as they are.
  a.diz(R"({"type":"name","name":"  Ana  "})");
  b.diz(R"({"type":"name","name":"ANA"})");
  b.diz(R"({"type":"name","name":"   "})");
  b.diz(R"({"type":"name","name":"ÁNA"})");
  EXPECT_EQ(b.caixa(), V{R"({"type":"name_taken","name":"ANA"})"});
  com_estado([](EstadoDoHostIem& e) {
    EXPECT_EQ(e.membros.at("a").name, "Ana");
    EXPECT_EQ(e.membros.at("b").name, "ÁNA");
  });
  // Each phone's summaries reach the page at most once per interval: the second ones now.
  relogio().dormir(INTERVALO_DAS_VAGAS);
  a.sessao.passo();
  b.sessao.passo();
  EXPECT_EQ(eventos("iem_slot_pending").size(), pendentes + 2);
  // A name the operator gave stays, and the phone is told it.
  ASSERT_TRUE(iem_renomear({}, "b", " Baixo "));
  b.caixa();
  b.diz(R"({"type":"name","name":"Bia"})");
  EXPECT_EQ(b.caixa(), V{R"({"type":"renomeado","name":"Baixo"})"});
  relogio().dormir(INTERVALO_DAS_VAGAS);
  b.sessao.passo();
  EXPECT_EQ(eventos("iem_slot_pending").back().second["name"], "Baixo");

  // Send mutes go to the page; the master and channel 0 are no sources.
  for (const char* m : {R"({"type":"mute_do_envio","channel":65534,"mudo":true})",
                        R"({"type":"mute_do_envio","channel":65501,"mudo":false})",
                        R"({"type":"mute_do_envio","channel":65535,"mudo":true})",
                        R"({"type":"mute_do_envio","channel":0,"mudo":true})"})
    a.diz(m);
  auto mudos = eventos("musician_send_mute");
  ASSERT_EQ(mudos.size(), 2u);
  EXPECT_EQ(json::escrever(mudos[0].second), R"({"aux_index":2,"channel":65534,"mudo":true})");

  // Folder state: an object is kept and shared; anything else is dropped.
  a.diz(R"({"type":"folder_state","state":7})");
  a.diz(R"({"type":"folder_state","state":{}})");
  EXPECT_EQ(b.caixa(), V{R"({"type":"folders","aux_index":2,"folders":null,"state":{}})"});
  EXPECT_EQ(eventos("iem_musician_folders").size(), 1u);

  // Disabled folders: 1..64, sorted, no repeats; an older or smaller report echoes what stands.
  a.diz(R"({"type":"pastas_desligadas","dcas":[3,70,3,0,1],"em":5})");
  EXPECT_EQ(b.caixa(), V{R"({"type":"pastas_desligadas","aux_index":2,"dcas":[1,3],"em":5,"por":"musico"})"});
  b.diz(R"({"type":"pastas_desligadas","dcas":[],"em":5})");
  b.diz(R"({"type":"pastas_desligadas","dcas":[9],"em":4})");
  EXPECT_EQ(b.caixa(), (V{R"({"type":"pastas_desligadas","aux_index":2,"dcas":[1,3],"em":5,"por":"musico"})",
                          R"({"type":"pastas_desligadas","aux_index":2,"dcas":[1,3],"em":5,"por":"musico"})"}));
  EXPECT_TRUE(a.caixa().empty());
  // The operator's record wins at the same time stamp; its numbers are held to 1..64 too.
  com_estado([](EstadoDoHostIem& e) {
    auto r = pastas_desligadas_do_operador(e, 2, {65, 2, 0}, 5);
    EXPECT_EQ(r.dcas, std::vector<std::uint32_t>{2});
    EXPECT_EQ(r.por, "operador");
  });
  EXPECT_EQ(eventos("iem_pastas_desligadas").size(), 1u);
  for (auto* t : {&a, &b}) t->sessao.encerrar(false);
}

TEST_F(Sessao, EscolhaDeFone) {
  com_estado([](EstadoDoHostIem& e) { e.fones = {{1, "L1", "Fone 1", ""}, {2, "L2", "Fone 2", ""}}; });
  Telefone dono, outro;
  admitir(dono, "a", 1);
  outro.diz(R"({"type":"join","device_id":"o","code":"IEM-ABCD"})");
  outro.caixa();
  const auto pendentes = eventos("iem_slot_pending").size();
  outro.diz(R"({"type":"choose_fone","aux_index":3})");  // not on offer: nothing
  outro.diz(R"({"type":"choose_fone","aux_index":1})");
  EXPECT_EQ(outro.caixa(), (V{R"({"type":"fone_taken","aux_index":1,"taken_by":"Outro músico"})",
                              R"({"type":"fone_options","fones":[{"aux_index":1,"label":"L1","name":"Fone 1","color":"","taken_by":"Outro músico"},{"aux_index":2,"label":"L2","name":"Fone 2","color":"","taken_by":null}]})"}));
  outro.diz(R"({"type":"choose_fone","aux_index":2})");
  com_estado([](EstadoDoHostIem& e) { EXPECT_EQ(e.membros.at("o").requested_aux, 2); });
  relogio().dormir(INTERVALO_DAS_VAGAS);  // the join's summary came just before
  outro.sessao.passo();
  ASSERT_EQ(eventos("iem_slot_pending").size(), pendentes + 1);
  EXPECT_EQ(eventos("iem_slot_pending").back().second["requested_aux"], 2);
  // The operator's answer to the request.
  ASSERT_TRUE(iem_await_approval("o"));
  ASSERT_TRUE(iem_decline_request({}, "o"));
  ASSERT_TRUE(iem_decline_request({}, "o"));
  ASSERT_TRUE(iem_await_approval("o"));  // nothing asked any more: nothing sent
  EXPECT_EQ(outro.caixa(), (V{R"({"type":"awaiting_approval","aux_index":2})", R"({"type":"join_rejected","reason":"declined"})",
                              R"({"type":"join_rejected","reason":"declined"})"}));
  EXPECT_EQ(eventos("iem_slot_updated").back().second["requested_aux"], nullptr);
  for (auto* t : {&dono, &outro}) t->sessao.encerrar(false);
}

TEST_F(Sessao, ComandosDoOperadorSobreOsMembros) {
  Telefone a, b, sem_membro;
  admitir(a, "a", 0);
  admitir(b, "b", 1);
  com_estado([&](EstadoDoHostIem& e) {
    e.membros.at("b").locked = true;
    e.membros["c"].device_id = "c";
    e.membros.at("c").status = StatusDoMembro::disconnected;
    e.membros.at("c").name = "Caio";
    e.caixas_de_saida["fantasma"] = {999, sem_membro.sessao.caixa()};
  });
  ASSERT_TRUE(iem_set_locked({}, std::nullopt, true));
  EXPECT_EQ(a.caixa(), V{R"({"type":"locked","locked":true})"});
  EXPECT_TRUE(b.caixa().empty());  // already locked
  EXPECT_EQ(eventos("iem_slot_updated").size(), 2u);  // a and c
  ASSERT_TRUE(iem_set_locked({}, std::nullopt, true));
  EXPECT_EQ(eventos("iem_slot_updated").size(), 2u);
  ASSERT_TRUE(iem_set_locked({}, "fantasma", false));  // an outbox without a member still hears it
  EXPECT_EQ(sem_membro.caixa(), V{R"({"type":"locked","locked":false})"});
  EXPECT_EQ(eventos("iem_slot_updated").size(), 2u);

  auto lista = iem_list_slots();
  ASSERT_TRUE(lista);
  ASSERT_EQ(lista->size(), 3u);
  EXPECT_EQ((*lista)[0]["formato"], "antigo");
  EXPECT_EQ((*lista)[0].size(), 13u);

  struct Caso {
    std::string id;
    std::uint8_t aux;
    std::string tipo;
    std::optional<std::string> erro;
  };
  const Caso casos[] = {{"c", 4, "member", "aux_index fora da faixa do modelo"},
                        {"z", 1, "member", "Músico não está na sala"},
                        {"a", 1, "member", "Músico não está offline — use a aprovação normal"},
                        {"c", 3, "Member", std::nullopt}};
  for (const auto& c : casos) {
    auto r = iem_set_slot_aux({}, c.id, c.aux, c.tipo);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.erro) << c.id;
  }
  com_estado([](EstadoDoHostIem& e) {
    EXPECT_EQ(e.membros.at("c").approved_aux, 3);
    EXPECT_FALSE(e.membros.at("c").membro);
    EXPECT_EQ(e.membros.at("a").approved_aux, 0);
  });

  // Renames: trimmed, cut to 40 characters, unique among the present (A..Z folded).
  EXPECT_EQ(iem_renomear({}, "a", "   ").error(), "vazio");
  EXPECT_EQ(iem_renomear({}, "a", "caio").error(), "em_uso");  // c is away but holds an aux
  EXPECT_EQ(iem_renomear({}, "z", "Zé").error(), "sem_musico");
  ASSERT_TRUE(iem_renomear({}, "a", std::string(50, 'x')));
  ASSERT_TRUE(iem_renomear({}, "a", std::string(40, 'x')));  // the same name: still told
  EXPECT_EQ(a.caixa(), (V{R"({"type":"renomeado","name":")" + std::string(40, 'x') + R"("})",
                          R"({"type":"renomeado","name":")" + std::string(40, 'x') + R"("})"}));
  com_estado([](EstadoDoHostIem& e) {
    e.membros.at("c").approved_aux.reset();
    EXPECT_TRUE(e.membros.at("a").nome_do_operador);
  });
  EXPECT_TRUE(iem_renomear({}, "a", "CAIO"));
  for (auto* t : {&a, &b}) t->sessao.encerrar(false);
}

TEST_F(Sessao, CenasEEstadoDoAux) {
  Telefone a, b;
  admitir(a, "a", 0);
  admitir(b, "b", 2);
  com_estado([](EstadoDoHostIem& e) {
    e.canais = 4;
    e.pans_por_aux[{2, 4}] = 30;
    e.pastas_por_aux[2] = {Json::array({1}), Json::object({{"aberta", true}})};
  });
  auto semente = [](std::uint8_t aux, std::uint16_t base) {
    AuxMixSeed s;
    s.aux_index = aux;
    s.aux_label = "Aux " + std::to_string(aux);
    s.channel_names = {"k", "s", "h", "v"};
    s.sends = {base, static_cast<std::uint16_t>(base + 1), static_cast<std::uint16_t>(base + 2), static_cast<std::uint16_t>(base + 3)};
    s.pans = {100, std::nullopt, std::nullopt, std::nullopt};
    s.master = 70;
    s.digi = SourceInfo{"Digi", "c", static_cast<std::uint16_t>(base + 10), 90};
    s.fx = {{"f1", "c", static_cast<std::uint16_t>(base + 20), std::nullopt}};
    return s;
  };
  AuxMixSeed demais = semente(1, 0);
  demais.fx.resize(34);
  EXPECT_NE(iem_apply_scene({demais}).error().find("33"), std::string::npos);
  // One mix per aux: 100,000 seeds are refused before the host lock and change nothing; 256
  // (the most a scene needs) still apply, and every phone gets its mix once.
  EXPECT_EQ(iem_apply_scene(std::vector<AuxMixSeed>(100000, semente(2, 7))).error(), TEXTO_CENA_GRANDE_DEMAIS);
  com_estado([](EstadoDoHostIem& e) { EXPECT_FALSE(e.envios_por_aux.contains({2, 1})); });
  EXPECT_TRUE(b.caixa().empty());
  std::vector<AuxMixSeed> todas;
  for (unsigned k = 0; k < MAIS_SEMENTES_POR_CENA; ++k)
    todas.push_back(semente(k % 2 == 0 ? 0 : 2, static_cast<std::uint16_t>(k)));
  ASSERT_TRUE(iem_apply_scene(todas));
  com_estado([](EstadoDoHostIem& e) { EXPECT_EQ((e.envios_por_aux.at({2, 1})), 255); });
  EXPECT_EQ(a.caixa().size(), 1u);
  EXPECT_EQ(b.caixa().size(), 2u);
  ASSERT_TRUE(iem_apply_scene({semente(0, 1000), semente(2, 500)}));
  auto aprovacoes = b.caixa();
  ASSERT_EQ(aprovacoes.size(), 2u);
  auto aprovado = *json::analisar(aprovacoes[0]);
  EXPECT_EQ(aprovado["sends"], Json::array({500, 501, 502, 503}));
  EXPECT_EQ(aprovado["pans"], Json::array({100, nullptr, nullptr, nullptr}));  // the scene replaced the old pan
  EXPECT_EQ(aprovado["digi"]["value"], 510);  // aux 2's own sources, not aux 0's
  EXPECT_EQ(aprovado["fx"][0]["value"], 520);
  EXPECT_EQ(aprovado["ownership_token"], "tok-b");
  EXPECT_EQ(aprovacoes[1], R"({"type":"folders","aux_index":2,"folders":[1],"state":{"aberta":true}})");
  EXPECT_EQ((*json::analisar(a.caixa().at(0)))["sends"][0], 1000);
  com_estado([](EstadoDoHostIem& e) { EXPECT_TRUE(e.envios_pendentes.empty()); });  // no batch from a scene
  // An empty scene keeps the mixes and still hands every phone its mix.
  ASSERT_TRUE(iem_apply_scene({}));
  EXPECT_EQ(b.caixa().size(), 2u);

  auto estado = iem_get_aux_scene_state(2);
  ASSERT_TRUE(estado);
  EXPECT_EQ(json::escrever(*estado),
            R"({"sends":[500,501,502,503],"master":70,"pans":[100,null,null,null],"digi":510,"digi_pan":90,)"
            R"("fx":[520],"status":"valid","folders":{"aberta":true}})");
  EXPECT_EQ(json::escrever(*iem_get_aux_scene_state(3)),
            R"({"sends":[0,0,0,0],"master":90,"pans":[null,null,null,null],"digi":null,"digi_pan":null,)"
            R"("fx":[0],"status":"unavailable","folders":null})");
  com_estado([](EstadoDoHostIem& e) { e.envios_por_aux.erase({2, 3}); });
  EXPECT_EQ((*iem_get_aux_scene_state(2))["status"], "partial");
  com_estado([](EstadoDoHostIem& e) {
    e.canais = 0;
    e.ativa = false;
  });
  EXPECT_EQ((*iem_get_aux_scene_state(2))["status"], "valid");
  // Without a session a scene changes nothing.
  ASSERT_TRUE(iem_apply_scene({semente(2, 1)}));
  com_estado([](EstadoDoHostIem& e) { EXPECT_EQ((e.envios_por_aux.at({2, 1})), 500); });
  for (auto* t : {&a, &b}) t->sessao.encerrar(false);
}

// The proof a manager phone computes for a challenge.
std::string prova_para(const std::array<std::uint8_t, 32>& chave, const std::string& desafio_hex, bool sobre_o_texto = false) {
  std::string mensagem(ROTULO_DA_PROVA);
  if (sobre_o_texto) mensagem += desafio_hex;
  else {
    const auto bytes = *hex_em_bytes(desafio_hex);
    for (auto b : bytes) mensagem += static_cast<char>(b);
  }
  return para_hex(cripto::hmac_sha256(chave, cripto::vista(mensagem)));
}

std::string desafio_de(const std::string& linha) { return (*json::analisar(linha))["nonce"].get<std::string>(); }

TEST_F(Sessao, GerenteProvaACadaDesafio) {
  std::array<std::uint8_t, 32> chave{};
  for (std::size_t i = 0; i < chave.size(); ++i) chave[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(iem_gerente_chave(std::string(63, 'a')).error(), "chave do gerente inválida: são 64 dígitos hexadecimais");
  EXPECT_EQ(iem_gerente_chave("+" + std::string(63, '1')).error(), "chave do gerente inválida: são 64 dígitos hexadecimais");
  com_estado([](EstadoDoHostIem& e) { EXPECT_FALSE(e.chave_do_gerente); });
  ASSERT_TRUE(iem_gerente_chave(para_hex(chave)));
  EXPECT_EQ(*iem_gerente_estado(Json::object({{"cena", 3}})), Json(0));  // stored for the next manager
  using S = SessaoDoTelefone::Seguir;

  Telefone g;
  EXPECT_EQ(g.sessao.texto(R"({"type":"gerente_acao","acao":1})"), S::sim);  // not a manager: ignored
  EXPECT_EQ(g.sessao.texto(R"({"type":"gerente_pedido"})"), S::sim);
  EXPECT_EQ(g.sessao.texto(R"({"type":"gerente_pedido"})"), S::sim);
  ASSERT_EQ(g.enviadas.size(), 2u);
  const auto primeiro = desafio_de(g.enviadas[0]), segundo = desafio_de(g.enviadas[1]);
  EXPECT_EQ(segundo.size(), 32u);
  auto prova = prova_para(chave, segundo);
  std::transform(prova.begin(), prova.end(), prova.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const std::string nome(60, 'n');
  EXPECT_EQ(g.sessao.texto(R"({"type":"gerente_prova","prova":")" + prova + R"(","nome":")" + nome + "\\u0007\"}"), S::sim);
  EXPECT_EQ(g.enviadas.back(), R"({"type":"gerente_ok","estado":{"cena":3}})");
  auto entrou = eventos("monitor_gerente");
  ASSERT_EQ(entrou.size(), 1u);
  EXPECT_EQ(entrou[0].second["nome"], std::string(48, 'n'));
  EXPECT_EQ(*iem_gerente_estado(Json(5)), Json(1));
  EXPECT_EQ(g.caixa(), V{R"({"type":"gerente_estado","estado":5})"});
  g.diz(R"({"type":"gerente_acao","acao":{"x":[1]}})");
  ASSERT_EQ(eventos("monitor_gerente_acao").size(), 1u);
  EXPECT_EQ(json::escrever(eventos("monitor_gerente_acao")[0].second), R"({"acao":{"x":[1]},"conn":)" + std::to_string(g.sessao.id()) + "}");
  // A manager may ask for a new challenge and prove again: its entry is replaced, name and all.
  g.diz(R"({"type":"gerente_pedido"})");
  EXPECT_EQ(g.sessao.texto(R"({"type":"gerente_prova","prova":")" + prova_para(chave, desafio_de(g.enviadas.back())) +
                           R"(","nome":"Outro"})"),
            S::sim);
  EXPECT_EQ(g.enviadas.back(), R"({"type":"gerente_ok","estado":5})");
  com_estado([&](EstadoDoHostIem& e) {
    ASSERT_EQ(e.gerentes.size(), 1u);
    EXPECT_EQ(e.gerentes.at(g.sessao.id()).second, "Outro");
  });
  EXPECT_EQ(eventos("monitor_gerente").back().second["nome"], "Outro");
  // The same proof again is a replay: refused, and the connection ends.
  EXPECT_EQ(g.sessao.texto(R"({"type":"gerente_prova","prova":")" + prova + R"("})"), S::fechar);
  EXPECT_EQ(g.enviadas.back(), R"({"type":"gerente_recusado","motivo":"prova"})");
  g.sessao.encerrar(false);
  com_estado([](EstadoDoHostIem& e) { EXPECT_TRUE(e.gerentes.empty()); });
  EXPECT_EQ(eventos("monitor_gerente").back().second, (Json::object({{"conn", g.sessao.id()}, {"entrou", false}})));

  // Refused proofs: an older challenge, one over the challenge's text, one digit short or over,
  // no challenge at all, and no key.
  struct Caso {
    std::function<std::string(const std::string& primeiro, const std::string& segundo)> prova;
    bool pedir = true;
  };
  const Caso casos[] = {
      {[&](const std::string& p, const std::string&) { return prova_para(chave, p); }},
      {[&](const std::string&, const std::string& s) { return prova_para(chave, s, true); }},
      {[&](const std::string&, const std::string& s) { return prova_para(chave, s).substr(1); }},
      {[&](const std::string&, const std::string& s) { return prova_para(chave, s) + "0"; }},
      {[&](const std::string&, const std::string&) { return std::string(64, '0'); }, false},
  };
  for (const auto& c : casos) {
    Telefone t;
    std::string p, s;
    if (c.pedir) {
      t.diz(R"({"type":"gerente_pedido"})");
      t.diz(R"({"type":"gerente_pedido"})");
      p = desafio_de(t.enviadas[0]);
      s = desafio_de(t.enviadas[1]);
    }
    EXPECT_EQ(t.sessao.texto(R"({"type":"gerente_prova","prova":")" + c.prova(p, s) + R"("})"), S::fechar);
    EXPECT_EQ(t.enviadas.back(), R"({"type":"gerente_recusado","motivo":"prova"})");
  }
  ASSERT_TRUE(iem_gerente_chave(std::nullopt));
  Telefone sem_chave;
  sem_chave.diz(R"({"type":"gerente_pedido"})");
  EXPECT_EQ(sem_chave.sessao.texto(R"({"type":"gerente_prova","prova":")" + prova_para(chave, desafio_de(sem_chave.enviadas[0])) + R"("})"), S::fechar);
  // A musician's phone asking for a challenge loses its connection.
  Telefone musico;
  admitir(musico, "m", 0);
  EXPECT_EQ(musico.sessao.texto(R"({"type":"gerente_pedido"})"), S::encerrar);
  musico.sessao.encerrar(false);
  EXPECT_EQ(sem_controles("a\x1b[2Jb\nc\u202Ed"), "a[2Jbcd");
  EXPECT_EQ(impressao_da_chave(chave).size(), 8u);
}

// Phones from many addresses, each within its own address's allowance, make the page receive
// no more summaries than the host's allowance lets through, and one that asked first is served
// first.
TEST_F(Sessao, ResumosDeMuitosEnderecosCabemNaCotaDoHost) {
  std::vector<std::unique_ptr<Telefone>> fones;
  for (int k = 0; k < 100; ++k) {
    auto t = std::make_unique<Telefone>();
    t->sessao.definir_endereco("10.9." + std::to_string(k / 200) + "." + std::to_string(1 + k % 200));
    t->diz(R"({"type":"join","device_id":"muitos-)" + std::to_string(k) + R"(","code":"IEM-ABCD"})");
    fones.push_back(std::move(t));
  }
  for (auto& t : fones) t->sessao.passo();
  EXPECT_LE(eventos("iem_slot_pending").size(), static_cast<std::size_t>(VAGAS_DO_HOST_DE_UMA_VEZ) + 1);
  for (auto& t : fones) t->sessao.encerrar(false);
}

// A bucket shared by many threads: a moment read a little before another thread's turn adds
// nothing (it once filled the bucket again), one far back is another clock's and starts anew.
TEST(BaldeDeEventos, MomentosForaDeOrdem) {
  const Relogio::Instante t0{std::chrono::hours(2)};
  Balde b(2, 1);
  EXPECT_TRUE(b.tirar(t0));
  EXPECT_TRUE(b.tirar(t0));
  EXPECT_FALSE(b.tirar(t0));
  EXPECT_FALSE(b.tirar(t0 - std::chrono::milliseconds(10)));
  EXPECT_FALSE(b.tirar(t0 + std::chrono::milliseconds(500)));
  EXPECT_TRUE(b.tirar(t0 + std::chrono::milliseconds(1000)));
  EXPECT_FALSE(b.tirar(t0 + std::chrono::milliseconds(1000)));
  EXPECT_TRUE(b.tirar(t0 - std::chrono::hours(1)));
}

// Characters that render as nothing never reach the operator inside a device id, a name or a
// label: an id that reads as another's, or a name that hides what it carries.
TEST_F(Sessao, TextosDoTelefoneSemOQueNaoSeVe) {
  struct Caso {
    const char* nome;
    std::string invisivel;
  };
  const std::vector<Caso> casos = {
      {"soft hyphen", "\u00AD"},
      {"Hangul filler", "\u3164"},
      {"Hangul choseong filler", "\u115F"},
      {"halfwidth Hangul filler", "\uFFA0"},
      {"tag space", "\U000E0020"},
      {"tag letters", "\U000E0041\U000E007F"},
      {"language tag", "\U000E0001"},
      {"interlinear annotation", "\uFFF9\uFFFA\uFFFB"},
      {"zero-width space", "\u200B"},
      {"right-to-left override", "\u202E"},
  };
  for (std::size_t k = 0; k < casos.size(); ++k) {
    SCOPED_TRACE(casos[k].nome);
    const auto& x = casos[k].invisivel;
    const auto id = "tel" + std::to_string(k);
    Telefone t;
    t.diz(R"({"type":"join","device_id":"tel)" + x + std::to_string(k) + R"(","code":"IEM-ABCD","name":"Ana)" + x +
          std::to_string(k) + R"(","device_label":"Pixel)" + x + R"("})");
    EXPECT_EQ(t.caixa(), V{R"({"type":"waiting"})"});
    com_estado([&](EstadoDoHostIem& e) {
      ASSERT_TRUE(e.membros.contains(id)) << "the id kept what does not show";
      EXPECT_EQ(e.membros.at(id).name, "Ana" + std::to_string(k));
      EXPECT_EQ(e.membros.at(id).device_label, "Pixel");
    });
    // A rename by the phone is cleaned the same way.
    t.diz(R"({"type":"name","name":"Bia)" + x + R"("})");
    com_estado([&](EstadoDoHostIem& e) { EXPECT_EQ(e.membros.at(id).name, "Bia"); });
    t.sessao.encerrar(false);
  }
  // Visible text around them stays as it was.
  EXPECT_EQ(sem_controles("Jos\u00E9 \uAC00\u00AD\u3164 \U0001F3B8"), "Jos\u00E9 \uAC00 \U0001F3B8");
}

TEST_F(Sessao, OfertaDoCanalDireto) {
  Telefone t;
  admitir(t, "a", 2);
  struct Caso {
    std::uint16_t mascara;
    bool info;
    bool concedida;
  };
  const Caso casos[] = {{0b0100, true, true}, {0b1100, true, true}, {0b0001, true, false},
                        {0b0110, true, false}, {0, true, false},       {0b0100, false, false}};
  for (const auto& c : casos) {
    auto r = iem_direto_oferecer("a", c.info ? std::optional(Json::object({{"ip", "x"}})) : std::nullopt, c.mascara,
                                 std::nullopt, std::nullopt);
    EXPECT_EQ(*r, Json(c.concedida)) << c.mascara;
    EXPECT_EQ(t.caixa(), V{c.concedida ? R"({"type":"direto","info":{"ip":"x"}})" : R"({"type":"direto","info":null})"});
  }
  ASSERT_EQ(*iem_direto_oferecer("a", Json(1), 0b1100, "m", Json::array({"ler"})), Json(true));
  EXPECT_EQ(t.caixa(), V{R"({"type":"direto","info":1,"permissoes":["ler"]})"});

  RelogioVirtual virtual_(false);
  instalar_relogio(&virtual_);
  const std::string a1(80, 'A'), x(64, '3');
  auto pedir = [&](const std::string& pa1, const std::string& px) {
    t.diz(R"({"type":"direto_assinar","a1":")" + pa1 + R"(","x":")" + px + R"("})");
    virtual_.avancar(std::chrono::milliseconds(450));
    return t.enviadas.back();
  };
  // The answer is bound to the key of the host's link connection: with no connection, or one
  // whose transport holds no direct channel key, there is none.
  ASSERT_TRUE(iem_rotas(std::nullopt, {}));
  EXPECT_EQ(pedir(a1, x), R"({"type":"direto_recusado","motivo":"assinatura"})");
  auto [sessao, contexto] = nucleo::montar_sessao(nucleo::ConfiguracaoDaSessao{});
  const std::uint32_t conexao = nucleo::proximo_id();
  nucleo::ConexaoDoNucleo registro;
  registro.janela = "main";
  registro.sessao = sessao;
  nucleo::registrar_conexao(conexao, std::move(registro));
  ASSERT_TRUE(iem_rotas(conexao, {}));
  EXPECT_EQ(pedir(a1, x), R"({"type":"direto_recusado","motivo":"assinatura"})");
  // The same derivation written out: HKDF-SHA256, extract over the salt, one expand block, with
  // the channel key and then x as the input key material.
  const auto com_chave = [&](std::uint8_t byte) {
    sessao.chave_do_canal->guardar(std::array<std::uint8_t, 32>{byte, 7});
    const std::vector<std::uint8_t> sal(40, 0xAA);
    std::vector<std::uint8_t> ikm{byte, 7};
    ikm.resize(32);
    ikm.insert(ikm.end(), 32, 0x33);
    auto prk = cripto::hmac_sha256(sal, ikm);
    std::string bloco(ROTULO_DO_DIRETO);
    bloco += std::string("\x00\x0C\x01", 3);
    return R"({"type":"direto_a2","a2":")" + para_hex(cripto::hmac_sha256(prk, cripto::vista(bloco))) + R"("})";
  };
  const auto outra = com_chave(0x42);
  EXPECT_EQ(pedir(a1, x), outra);
  const auto resposta = com_chave(0x24);
  EXPECT_EQ(pedir(a1, x), resposta);
  EXPECT_NE(resposta, outra);
  // Too soon, the wrong sizes, no key.
  t.diz(R"({"type":"direto_assinar","a1":")" + a1 + R"(","x":")" + x + R"("})");
  virtual_.avancar(std::chrono::milliseconds(100));
  t.diz(R"({"type":"direto_assinar","a1":")" + a1 + R"(","x":")" + x + R"("})");
  EXPECT_EQ(t.enviadas.back(), R"({"type":"direto_recusado","motivo":"cedo"})");
  virtual_.avancar(std::chrono::milliseconds(450));
  EXPECT_EQ(pedir(x, a1), R"({"type":"direto_recusado","motivo":"formato"})");
  EXPECT_EQ(pedir(a1.substr(1), x), R"({"type":"direto_recusado","motivo":"formato"})");
  EXPECT_EQ(pedir(a1, "+" + x.substr(1)), R"({"type":"direto_recusado","motivo":"formato"})");
  EXPECT_EQ(pedir(a1, std::string(64, '0')), R"({"type":"direto_recusado","motivo":"assinatura"})");
  // Paused, locked, on another aux, no phone of the session: outside the offer.
  com_estado([](EstadoDoHostIem& e) { e.pausada = true; });
  EXPECT_EQ(pedir(a1, x), R"({"type":"direto_recusado","motivo":"fora"})");
  com_estado([](EstadoDoHostIem& e) {
    e.pausada = false;
    e.membros.at("a").aux_index = 3;
  });
  EXPECT_EQ(pedir(a1, x), R"({"type":"direto_recusado","motivo":"fora"})");
  Telefone fora;
  fora.diz(R"({"type":"direto_assinar","a1":")" + a1 + R"(","x":")" + x + R"("})");
  EXPECT_EQ(fora.enviadas.back(), R"({"type":"direto_recusado","motivo":"fora"})");
  fora.diz(R"({"type":"direto_estado","estado":"aberto"})");
  EXPECT_EQ(fora.enviadas.size(), 1u);
  t.sessao.encerrar(false);
  ASSERT_TRUE(iem_rotas(std::nullopt, {}));
  nucleo::remover_conexao(conexao);
  instalar_relogio(nullptr);
}

TEST_F(Sessao, AuxLiberadoNaHoraOuDepoisDaGraca) {
  RelogioVirtual virtual_(false);
  instalar_relogio(&virtual_);
  Telefone dono, espera;
  admitir(dono, "a", 1);
  espera.diz(R"({"type":"join","device_id":"b","code":"IEM-ABCD"})");
  espera.caixa();
  com_estado([](EstadoDoHostIem& e) { e.membros.at("b").approved_aux = 1; });
  auto ouvir = [&] {
    for (int i = 0; i < 500; ++i) {
      auto v = espera.caixa();
      if (!v.empty()) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return V{};
  };
  // The holder went silent: the one who waits hears of the aux 60 s later.
  dono.sessao.encerrar(true);
  ASSERT_TRUE(virtual_.esperar_adormecidos(1));
  virtual_.avancar(std::chrono::seconds(59));
  EXPECT_TRUE(espera.caixa().empty());
  virtual_.avancar(std::chrono::seconds(1));
  EXPECT_EQ(ouvir(), V{R"({"type":"aux_freed","aux_index":1})"});
  // The holder closed its connection: at once.
  Telefone outro;
  admitir(outro, "c", 1);
  outro.sessao.encerrar(false);
  EXPECT_EQ(espera.caixa(), V{R"({"type":"aux_freed","aux_index":1})"});
  espera.sessao.encerrar(false);
  instalar_relogio(nullptr);
}

TEST_F(Sessao, EmpurroesDaMesaEntreSessoesEValoresForaDaEscala) {
  Telefone a, b;
  admitir(a, "a", 0);
  admitir(b, "b", 0);
  // The host keeps what the console says; phones hear it held to their scales.
  ASSERT_TRUE(iem_push_aux_send(0, 3, 1450));
  ASSERT_TRUE(iem_push_aux_send(0, CANAL_MASTER, 150));
  ASSERT_TRUE(iem_push_aux_pan(0, 3, 300));
  a.diz(R"({"type":"aux_send","channel":4,"value":2000})");
  EXPECT_EQ(b.caixa(), (V{R"({"type":"aux_send_update","aux_index":0,"channel":3,"value":1300})",
                          R"({"type":"aux_send_update","aux_index":0,"channel":65535,"value":100})",
                          R"({"type":"aux_pan_update","aux_index":0,"channel":3,"value":200})",
                          R"({"type":"aux_send_update","aux_index":0,"channel":4,"value":1300})"}));
  com_estado([](EstadoDoHostIem& e) {
    EXPECT_EQ((e.envios_por_aux.at({0, 3})), 1450);
    EXPECT_EQ((e.envios_pendentes.at({0, 4})), 2000);  // the console write clamps on its own path
    e.ativa = false;
  });
  // Between sessions, pushes store nothing and reach nobody.
  a.caixa();
  ASSERT_TRUE(iem_push_aux_send(0, 5, 1000));
  ASSERT_TRUE(iem_push_aux_pan(0, 5, 100));
  ASSERT_TRUE(iem_push_folders(0, Json::array(), Json::object()));
  EXPECT_EQ(*iem_push_pastas_desligadas(0, {1}, 9), Json(nullptr));
  EXPECT_TRUE(a.caixa().empty());
  com_estado([](EstadoDoHostIem& e) {
    EXPECT_FALSE(e.envios_por_aux.contains({0, 5}));
    EXPECT_FALSE(e.pans_por_aux.contains({0, 5}));
    EXPECT_TRUE(e.pastas_por_aux.empty());
    EXPECT_TRUE(e.pastas_desligadas_por_aux.empty());
  });
  // An audio gap report needs a phone of the session.
  Telefone fora;
  fora.diz(R"({"type":"bridge_gap","duration_ms":5,"reason":"r"})");
  a.diz(R"({"type":"bridge_gap","duration_ms":5,"reason":")" + std::string(300, 'r') + R"("})");
  auto gaps = eventos("iem_bridge_gap");
  ASSERT_EQ(gaps.size(), 1u);
  EXPECT_EQ(gaps[0].second["reason"].get<std::string>().size(), MAIOR_TEXTO_DE_RELATO);
  for (auto* t : {&a, &b}) t->sessao.encerrar(false);
}

}  // namespace
