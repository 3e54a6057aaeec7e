// Neutral writes of an X32 or X-Air session: the code each answers and what it queues.
#include <gtest/gtest.h>

#include "mesas/x32/x32_traducao.hpp"
#include "mesas/x32/x32_tabela.hpp"
#include "mesas/x32/tests/x32_ajuda.hpp"

using namespace qz::mesas;
using namespace qz::mesas::teste;
using C = CodigoDeEscrita;

namespace {


// What one queued command looks like, for comparisons.
struct Visto {
  // fila() also uses "parar", for a command that is none of these three.
  std::string tipo;  // "escrever", "mensagem", "rta"
  std::string endereco;
  // For "rta" these are the switch and the source, as two integers.
  std::vector<ArgOsc> args;
  // The addresses the loop is to query again once the message has been sent; of the helpers below
  // only msg can fill them.
  std::vector<std::string> releituras;
  bool operator==(const Visto&) const = default;
};
// GoogleTest finds this overload through the type's namespace and uses it when a comparison fails,
// instead of dumping bytes.
void PrintTo(const Visto& v, std::ostream* os) {
  *os << v.tipo << " " << v.endereco;
  for (const auto& a : v.args) {
    *os << " ";
    // Qualified because a plain PrintTo would stop at the overload in this anonymous namespace,
    // which does not take an ArgOsc.
    qz::mesas::PrintTo(a, os);
  }
}
Visto esc(std::string e, ArgOsc a) { return {"escrever", std::move(e), {std::move(a)}, {}}; }
Visto msg(std::string e, std::vector<ArgOsc> a, std::vector<std::string> r = {}) {
  return {"mensagem", std::move(e), std::move(a), std::move(r)};
}
Visto rta(std::uint32_t ligar, std::uint32_t fonte) {
  return {"rta", "", {i(static_cast<std::int32_t>(ligar)), i(static_cast<std::int32_t>(fonte))}, {}};
}

// A session whose thread is empty: no loop takes commands from the channel, so what escrever_x32
// queues stays there until fila() reads it. The active flag starts true, as it is for a live link.
struct Escrita : ::testing::Test {
  SessaoX32 sessao{std::make_shared<CanalX32>(), std::make_shared<std::atomic<bool>>(true),
                   std::make_shared<qz::TravaEnvenenavel<EstadoX32>>(), std::thread()};

  // Picks the model line in the shared state, where escrever_x32 looks it up. Call it before the
  // writes; a test that does not call it works on an X32.
  void xair(const char* modelo) { (*sessao.estado->travar())->linha_xair = modelo_xair(modelo); }
  // The guard is released when this returns, so the reference is used without the lock. That suits
  // a fixture with no loop thread beside it.
  EstadoX32& estado() { return **sessao.estado->travar(); }

  // Drains the channel, so each case in conferir sees just the commands its own write queued. A
  // refused write must leave this list empty.
  std::vector<Visto> fila() {
    std::vector<Visto> r;
    ComandoX32 c;
    while (sessao.canal->tomar(c) == CanalX32::Tomada::comando) {
      std::visit(
          [&](auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<X, ComandoX32::Escrever>) r.push_back(esc(x.endereco, x.arg));
            else if constexpr (std::is_same_v<X, ComandoX32::Mensagem>) r.push_back(msg(x.endereco, x.args, x.releituras));
            else if constexpr (std::is_same_v<X, ComandoX32::Rta>) r.push_back(rta(x.ligar, x.fonte));
            else r.push_back({"parar", "", {}, {}});
          },
          c.v);
    }
    return r;
  }

  struct Caso {
    std::string caminho;
    ValorDaMesa valor;
    C codigo;
    std::vector<Visto> enviados;
  };
  // The cases run in order on one session, so whatever a write changes in the shared state is seen
  // by the cases after it.
  void conferir(const std::vector<Caso>& casos) {
    for (const auto& c : casos) {
      EXPECT_EQ(escrever_x32(sessao, c.caminho, c.valor), c.codigo) << c.caminho;
      EXPECT_EQ(fila(), c.enviados) << c.caminho;
    }
  }
};

TEST_F(Escrita, CaminhosEspeciaisNumX32) {
  // Slots count from 1 for the page and from 0 for the console: slot 1 sends 0, slot 100 sends 99,
  // and 101 is refused. Output source 5 becomes 8, the same shift of 3 by which aux/3 is source 6
  // in the last test of the file, while 17 becomes 1, the source of the master. A rename keeps 12
  // characters, giving "Vinte caract". A scene command without the field it needs, or with a
  // fractional slot, is refused.
  conferir({
      {"rta.desligar", n(0), C::enfileirada, {rta(0, 0)}},
      {"rta.ligar", obj({{"fonte", std::string("entrada/33")}}), C::nao_enderecavel, {}},
      {"rta.ligar", obj({{"fonte", std::string("entrada/2")}}), C::enfileirada, {rta(1, 3)}},
      {"rta.ligar", obj({{"fonte", std::string("master/1")}}), C::enfileirada, {rta(1, 72)}},
      {"rta.ligar", n(1), C::nao_enderecavel, {}},
      {"rota/saida/3/fonte", n(17), C::enfileirada, {esc("/outputs/main/03/src", i(1))}},
      {"rota/saida/3/fonte", n(5), C::enfileirada, {esc("/outputs/main/03/src", i(8))}},
      {"rota/saida/3/fonte", n(0), C::enfileirada, {esc("/outputs/main/03/src", i(0))}},
      {"rota/saida/3/fonte", n(77), C::nao_enderecavel, {}},
      {"rota/saida/3/fonte", n(2.5), C::nao_enderecavel, {}},
      {"rota/saida/17/fonte", n(5), C::nao_enderecavel, {}},
      {"cena/1/nome", ValorDaMesa{std::string("x")}, C::nao_enderecavel, {}},
      {"sistema/cenaAtual", n(1), C::nao_enderecavel, {}},
      {"sistema/cartaoUsb", n(1), C::nao_enderecavel, {}},
      {"cena.chamar", obj({{"slot", 1.0}}), C::enfileirada,
       {msg("/-action/goscene", {i(0)}, {"/-show/prepos/current"})}},
      {"cena.salvar", obj({{"slot", 101.0}}), C::nao_enderecavel, {}},
      {"cena.salvar", obj({{"slot", 100.0}, {"nome", std::string("Fim")}}), C::enfileirada,
       {msg("/save", {s("scene"), i(99), s("Fim"), s("")}, {"/-show/showfile/scene/099/name"})}},
      {"cena.renomear", obj({{"slot", 3.0}}), C::nao_enderecavel, {}},
      {"cena.renomear", obj({{"slot", 3.0}, {"nome", std::string("Vinte caracteres aqui")}}), C::enfileirada,
       {msg("/-show/showfile/scene/002/name", {s("Vinte caract")}, {"/-show/showfile/scene/002/name"})}},
      {"cena.senha", obj({{"slot", 3.0}}), C::nao_enderecavel, {}},
      {"cena.chamar", obj({{"slot", 1.5}}), C::nao_enderecavel, {}},
  });
}

TEST_F(Escrita, CaminhosEspeciaisNumXair) {
  // The line has to be set first: the same paths that pass on an X32 are judged here by what the
  // XR18 has.
  xair("XR18");
  // Snapshot numbers go out as the page counts them, 1 to 64, but the read-back of slot 64 is
  // scene/063, because queries wait in the X32 form and are translated when sent. The name message
  // is queued ahead of the save, with an empty text if no name was given. Output routing,
  // matrices, the insert slot and a fifth effect unit, mute group or DCA are refused.
  conferir({
      {"rta.ligar", obj({{"fonte", std::string("aux/6")}}), C::enfileirada, {rta(1, 26)}},
      {"rta.ligar", obj({{"fonte", std::string("matriz/1")}}), C::nao_enderecavel, {}},
      {"rota/saida/3/fonte", n(5), C::nao_enderecavel, {}},
      {"fx/5/efeito/b/p1", n(0.5), C::nao_enderecavel, {}},
      {"fx/4/efeito/b/p1", n(0.5), C::enfileirada, {esc("/fx/4/par/01", f(0.5))}},
      {"cena.chamar", obj({{"slot", 1.0}}), C::enfileirada, {msg("/-snap/load", {i(1)})}},
      {"cena.salvar", obj({{"slot", 65.0}}), C::nao_enderecavel, {}},
      {"cena.salvar", obj({{"slot", 64.0}}), C::enfileirada,
       {msg("/-snap/name", {s("")}), msg("/-snap/save", {i(64)}, {"/-show/showfile/scene/063/name"})}},
      {"cena.renomear", obj({{"slot", 2.0}, {"nome", std::string("Ensaio")}}), C::enfileirada,
       {msg("/-snap/02/name", {s("Ensaio")}, {"/-show/showfile/scene/001/name"})}},
      {"entrada/1/membro/mute/5/ligado", b(true), C::nao_enderecavel, {}},
      {"entrada/1/membro/dca/5/ligado", b(true), C::nao_enderecavel, {}},
      {"fx/1/efeito/insert", b(true), C::enfileirada, {esc("/fx/1/insert", i(1))}},
      {"entrada/1/insert/vaga", n(9), C::nao_enderecavel, {}},
      {"entrada/1/insert/ponto", ValorDaMesa{std::string("PRE")}, C::nao_enderecavel, {}},
      {"entrada/4/envio/fx/2/ponto", ValorDaMesa{std::string("post")}, C::enfileirada,
       {esc("/ch/04/fxsend/2/type", i(4))}},
  });
}

TEST_F(Escrita, SemConexao) {
  // A path or value that can not be addressed is reported before the closed session: entrada/33
  // gives nao_enderecavel, while the valid entrada/3 gives sessao_encerrada.
  sessao.ativa->store(false);
  conferir({
      {"rta.ligar", obj({{"fonte", std::string("entrada/33")}}), C::nao_enderecavel, {}},
      {"rta.ligar", obj({{"fonte", std::string("entrada/3")}}), C::sessao_encerrada, {}},
      {"entrada/1/strip/fader", n(0), C::sessao_encerrada, {}},
      {"entrada/1/strip/nada", n(0), C::nao_enderecavel, {}},
      {"cena.chamar", obj({{"slot", 1.0}}), C::sessao_encerrada, {}},
      {"rota/saida/3/fonte", n(5), C::sessao_encerrada, {}},
      {"rta.desligar", n(0), C::enfileirada, {rta(0, 0)}},  // the analyser switch is not gated
  });
  sessao.ativa->store(true);
  // The flag is true again, but the loop's end of the channel is closed, so enviar returns false.
  // That reaches the analyser switch too, which does not look at the flag.
  sessao.canal->fechar_receptor();
  EXPECT_EQ(escrever_x32(sessao, "entrada/1/strip/fader", n(0)), C::sessao_encerrada);
  EXPECT_EQ(escrever_x32(sessao, "rta.desligar", n(0)), C::sessao_encerrada);
}

TEST_F(Escrita, CaminhoGeralComEstado) {
  // Mask 5 is binary 101, so channel 1 is in mute groups 1 and 3. Leaving group 3 sends 1, and
  // joining group 2 after that sends 3, since a write replaces the whole mask.
  estado().mascaras_de_grupo["/ch/01/grp/mute"] = 5;
  // The index is the channel less one: channel 5 has no headamp (-1), channel 6 uses 20 and
  // channel 7 uses 40. Channel 8 stays unknown, so its gain is refused; channel 5's gain goes to
  // the trim instead.
  estado().cabeca_do_canal[4] = -1;
  estado().cabeca_do_canal[5] = 20;
  estado().cabeca_do_canal[6] = 40;
  // With 16 local preamps, headamp 20 still takes a gain but refuses phantom; headamp 40 accepts
  // it.
  estado().preamps_locais = 16;
  conferir({
      {"entrada/1/strip/fader", n(0), C::enfileirada, {esc("/ch/01/mix/fader", f(static_cast<float>(767.0 / 1023)))}},
      {"entrada/2/membro/mute/1/ligado", b(true), C::nao_enderecavel, {}},  // mask not known yet
      {"entrada/1/membro/mute/3/ligado", b(false), C::enfileirada, {esc("/ch/01/grp/mute", i(1))}},
      {"entrada/1/membro/mute/2/ligado", b(true), C::enfileirada, {esc("/ch/01/grp/mute", i(3))}},
      {"entrada/1/membro/mute/7/ligado", b(true), C::nao_enderecavel, {}},
      {"entrada/5/pre/ganho", n(18), C::enfileirada, {esc("/ch/05/preamp/trim", f(1))}},
      {"entrada/6/pre/ganho", n(60), C::enfileirada, {esc("/headamp/020/gain", f(1))}},
      {"entrada/6/pre/phantom", b(true), C::nao_enderecavel, {}},  // local headamp 20 of 16
      {"entrada/7/pre/phantom", b(true), C::enfileirada, {esc("/headamp/040/phantom", i(1))}},
      {"entrada/8/pre/ganho", n(0), C::nao_enderecavel, {}},  // headamp not known
      {"fx/1/efeito/b/i5", n(7), C::enfileirada, {esc("/fx/1/par/05", i(7))}},
      {"fx/1/efeito/b/i5", n(128), C::nao_enderecavel, {}},
      {"fx/1/efeito/b/i5", n(2.5), C::nao_enderecavel, {}},
      {"fx/1/efeito/insert", b(true), C::nao_enderecavel, {}},
      {"entrada/1/insert/vaga", n(17), C::nao_enderecavel, {}},
      {"entrada/1/insert/vaga", n(16), C::enfileirada, {esc("/ch/01/insert/sel", i(16))}},
      {"entrada/4/envio/fx/2/ponto", ValorDaMesa{std::string("post")}, C::nao_enderecavel, {}},
  });
  // The stored mask follows each write at once (5, 1, 3). If it waited for the console's echo, a
  // second write soon after the first would start from the old mask and undo it.
  EXPECT_EQ(estado().mascaras_de_grupo.at("/ch/01/grp/mute"), 3);
}

TEST_F(Escrita, EfeitosEGeqNoInsert) {
  estado().tipos_de_efeito[1] = 0;   // unit 2: HALL
  estado().tipos_de_efeito[2] = 10;  // unit 3: DLY
  estado().tipos_de_efeito[4] = 27;  // unit 5: GEQ2
  // The unit's type decides which parameter a path means and its scale: 5 is the top of parameter
  // 2 here and goes out as 1. HALL has no tap, and unit 4 has no known type, so both are refused.
  conferir({
      {"fx/2/efeito/a/b", n(5), C::enfileirada, {esc("/fx/2/par/02", f(1))}},
      {"fx/2/efeito/a/a", n(0), C::enfileirada, {esc("/fx/2/par/01", f(0))}},
      {"fx/2/efeito/tap", n(100), C::nao_enderecavel, {}},
      {"fx/3/efeito/tap", n(3000), C::enfileirada, {esc("/fx/3/par/02", f(1))}},
      {"fx/4/efeito/a/a", n(1), C::nao_enderecavel, {}},  // type unknown
      {"fx/2/efeito/a/a", b(true), C::nao_enderecavel, {}},
      {"aux/3/geq/banda/4/ganho", n(15), C::nao_enderecavel, {}},  // no insert yet
  });
  // Two insert numbers belong to each unit here: 9 is side A of unit 5 and 10 its side B. Side B
  // starts 32 parameters later, so band 4 is parameter 36 there and 4 on side A.
  estado().insertos["aux/3"] = InsertoX32{true, 10};  // unit 5, side B
  estado().insertos["master/1"] = InsertoX32{false, 9};
  conferir({
      {"aux/3/geq/banda/4/ganho", n(15), C::enfileirada, {esc("/fx/5/par/36", f(1))}},
      {"aux/3/geq/ligado", b(false), C::enfileirada, {esc("/bus/03/insert/on", i(0))}},
      {"aux/3/geq/banda/4/ganho", b(true), C::nao_enderecavel, {}},
      {"master/1/geq/ligado", b(true), C::nao_enderecavel, {}},  // its insert is off
      {"entrada/1/geq/ligado", b(true), C::nao_enderecavel, {}},
  });
  // Switching the insert on is what opens the path refused above. -15 is the bottom of the band's
  // range and goes out as 0, as +15 went out as 1.
  estado().insertos["master/1"].ligado = true;
  conferir({{"master/1/geq/banda/4/ganho", n(-15), C::enfileirada, {esc("/fx/5/par/04", f(0))}}});
}

TEST_F(Escrita, FaseEAtrasoDeUmBus) {
  // Phase and delay of a bus belong to the outputs that carry it, so with no output known for
  // aux/3 there is nowhere to write.
  conferir({{"aux/3/pre/fase", b(true), C::nao_enderecavel, {}}});
  estado().fontes_das_saidas[2] = 6;  // output 3 carries aux/3
  estado().fontes_das_saidas[8] = 6;  // output 9 as well
  estado().fontes_das_saidas[9] = 1;  // output 10: master
  // One write becomes a command for each output with that source, in output order: indexes 2 and 8
  // are outputs 03 and 09.
  conferir({
      {"aux/3/pre/fase", b(true), C::enfileirada,
       {esc("/outputs/main/03/invert", i(1)), esc("/outputs/main/09/invert", i(1))}},
      {"aux/3/delay/ms", n(500), C::enfileirada,
       {esc("/outputs/main/03/delay/time", f(1)), esc("/outputs/main/09/delay/time", f(1))}},
      {"master/1/delay/ligado", b(true), C::enfileirada, {esc("/outputs/main/10/delay/on", i(1))}},
      {"aux/3/delay/ms", b(true), C::nao_enderecavel, {}},
      // A channel's own delay is a table row, not an output's.
      {"entrada/3/delay/ms", n(0.3), C::enfileirada, {esc("/ch/03/delay/time", f(0))}},
  });
}

}  // namespace
