// The session loop round by round on its own timeline, against a console in memory: the
// handshake, full states and increments, fader and meter data, silence, writes, the stop
// frame, and consoles that send what no console should.
#include <gtest/gtest.h>

#include <deque>

#include "mesas/studiolive/studiolive.hpp"
#include "mesas/studiolive/tests/studiolive_ajuda.hpp"

using namespace qz::mesas;
using namespace qz::mesas::teste_sl;
using namespace std::chrono_literals;
using qz::json::Json;
using Instante = qz::Relogio::Instante;

namespace {

constexpr std::uint32_t IP = 0x7F000002;

// The two ends of the pretend network. A test queues what the console sends and reads back what
// the loop wrote; both sides hold it through a shared_ptr, so it stays readable after the loop and
// its transport are gone.
struct Rede {
  std::deque<Bytes> tcp;
  std::deque<std::pair<std::uint32_t, Bytes>> udp;
  Bytes escrito;
  bool fim = false;
  bool escrita_falha = false;
  bool com_udp = true;
};

class TransporteDeMemoria final : public TransporteStudioLive {
 public:
  explicit TransporteDeMemoria(std::shared_ptr<Rede> r) : r_(std::move(r)) {}
  bool escrever_tudo(VistaDeBytes d) override {
    if (r_->escrita_falha) return false;
    r_->escrito.insert(r_->escrito.end(), d.begin(), d.end());
    return true;
  }
  // Hands out one queued chunk per call, as a socket read would. The end of the stream is reported
  // once the queue is empty, so bytes sent before the close are still delivered; with nothing
  // queued and no end, the default result stands for no data yet.
  Leitura ler(std::span<std::uint8_t> buffer) override {
    if (!r_->tcp.empty()) {
      Bytes d = std::move(r_->tcp.front());
      r_->tcp.pop_front();
      const std::size_t n = std::min(d.size(), buffer.size());
      std::copy_n(d.begin(), n, buffer.begin());
      // What did not fit goes back to the front of the queue, which keeps the byte order of the
      // stream.
      if (n < d.size()) r_->tcp.emplace_front(d.begin() + static_cast<std::ptrdiff_t>(n), d.end());
      return Leitura{Leitura::Tipo::dados, n, {}};
    }
    if (r_->fim) return Leitura{Leitura::Tipo::fim, 0, {}};
    return {};
  }
  // The fixed port 12345 is 0x3039, which the handshake test expects as the bytes 39 30 in the UM
  // frame.
  std::optional<std::uint16_t> porta_dos_medidores() const override {
    return r_->com_udp ? std::optional<std::uint16_t>(12345) : std::nullopt;
  }
  bool tem_medidores() const override { return r_->com_udp; }
  std::optional<Datagrama> receber(std::span<std::uint8_t> buffer) override {
    if (r_->udp.empty()) return std::nullopt;
    auto [ip, d] = std::move(r_->udp.front());
    r_->udp.pop_front();
    std::copy(d.begin(), d.end(), buffer.begin());
    return Datagrama{d.size(), ip};
  }

 private:
  std::shared_ptr<Rede> r_;
};

Bytes quadro(std::string_view tipo, const Bytes& carga) { return montar_quadro_ucnet(tipo, carga, ENDERECO_UCNET); }

// Lists the key paths of a pretend console. The 17 per input are username, volume, mute, pan and
// solo, plus three keys for each a from 1 to 4: 5 + 4 * 3. Tests that count reported changes
// depend on this sum.
std::vector<std::pair<std::string, ValorUcnet>> console(int canais) {
  std::vector<std::pair<std::string, ValorUcnet>> k{{"global/mixer_name", "StudioLive 32S"},
                                                    {"global/mixer_version", "2.7.1"}};
  // Per input: 17 parameters the reader reports ("name" only counts the strip).
  for (int i = 1; i <= canais; ++i) {
    k.emplace_back(fmt::format("line/ch{}/name", i), fmt::format("{}", i));
    k.emplace_back(fmt::format("line/ch{}/username", i), fmt::format("Canal {}", i));
    k.emplace_back(fmt::format("line/ch{}/volume", i), 0.5);
    k.emplace_back(fmt::format("line/ch{}/mute", i), 0);
    k.emplace_back(fmt::format("line/ch{}/pan", i), 0.5);
    k.emplace_back(fmt::format("line/ch{}/solo", i), 0);
    for (int a = 1; a <= 4; ++a) {
      k.emplace_back(fmt::format("line/ch{}/aux{}", i, a), 0.0);
      k.emplace_back(fmt::format("line/ch{}/assign_aux{}", i, a), 1);
      k.emplace_back(fmt::format("line/ch{}/eq/eqgain{}", i, a), 0.5);
    }
  }
  for (int i = 1; i <= 4; ++i) {
    k.emplace_back(fmt::format("aux/ch{}/name", i), fmt::format("{}", i));
    k.emplace_back(fmt::format("aux/ch{}/username", i), fmt::format("Aux {}", i));
  }
  // About 0.735 of the fader's travel, which the first test expects to be reported as 0 dB.
  k.emplace_back("main/ch1/volume", 48190 / 65535.0);
  return k;
}

// Runs one session loop without threads or real time. Settings in rede or s can be changed before
// abrir, which sends the handshake; after that, mandar queues console bytes and rodar lets the
// loop see them. Events gather in eventos in the order the loop sent them.
struct Bancada {
  std::shared_ptr<Rede> rede = std::make_shared<Rede>();
  std::shared_ptr<std::vector<Json>> eventos = std::make_shared<std::vector<Json>>();
  SessaoStudioLive s;
  std::unique_ptr<LacoStudioLive> laco;
  Instante agora = Instante{} + 1000s;
  bool viva = true;

  Bancada() {
    s.ip = IP;
    s.porta = 53000;
    s.cadencia = cadencia_studiolive();
    s.info = InfoDaMesa{"ucnet", "PreSonus", "StudioLive", "127.0.0.2", std::nullopt, std::nullopt, true};
    // The callback captures the shared list itself, not the bench, and returns true to accept each
    // message.
    s.canal = qz::plataforma::Canal(1, "main", [ev = eventos](std::uint32_t, const Json& m) {
      ev->push_back(m);
      return true;
    });
  }
  void abrir() {
    laco = std::make_unique<LacoStudioLive>(s, std::make_unique<TransporteDeMemoria>(rede));
    laco->iniciar(agora);
  }
  // Time moves first, then the loop runs, so a round sees the full step. After the loop reports
  // its end no further round is run, and the call keeps returning false.
  bool rodar(std::chrono::milliseconds passo = 10ms, int vezes = 1) {
    for (int i = 0; i < vezes && viva; ++i) {
      agora += passo;
      viva = laco->rodada(agora);
    }
    return viva;
  }
  void mandar(const Bytes& b) { rede->tcp.push_back(b); }
  void sincronizar(int canais = 32) {
    mandar(quadro("ZB", carga_zb(arvore(console(canais)))));
    rodar();
  }
  std::vector<Json> do_tipo(const char* tipo) const {
    std::vector<Json> r;
    for (const auto& e : *eventos)
      if (e["type"] == tipo) r.push_back(e);
    return r;
  }
  std::vector<std::string> estados() const {
    std::vector<std::string> r;
    for (const auto& e : do_tipo("Status")) r.push_back(e["data"]);
    return r;
  }
  // Splits a copy, so the captured bytes stay whole and a test can read them again or clear them
  // itself.
  std::vector<QuadroUcnet> escritos() const {
    Bytes b = rede->escrito;
    return separar_quadros_ucnet(b);
  }
  // Folds the change events into one object by path; when a path was reported more than once, the
  // latest value wins.
  Json mudancas() const {
    Json r = Json::object();
    for (const auto& e : do_tipo("Mudancas"))
      for (const auto& c : e["data"]) r[c[0].get<std::string>()] = c[1];
    return r;
  }
};

TEST(LacoStudioLive, AbreSincronizaEFicaAoVivo) {
  Bancada b;
  b.abrir();
  // Opening must write exactly two frames, in this order: UM with the local meter port, then JM
  // with the subscription. The JSON of a JM frame starts after four bytes, hence the + 4.
  const auto q = b.escritos();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_TRUE(q[0].e("UM"));
  EXPECT_EQ(q[0].carga, bytes({0x39, 0x30}));
  EXPECT_EQ(Bytes(b.rede->escrito.begin() + 8, b.rede->escrito.begin() + 12), bytes({0x00, 0x00, 0x65, 0x00}));
  EXPECT_TRUE(q[1].e("JM"));
  const auto jm = Json::parse(std::string(q[1].carga.begin() + 4, q[1].carga.end()));
  EXPECT_EQ(jm["id"], "Subscribe");
  EXPECT_EQ(jm["clientIdentifier"].get<std::string>().size(), 16u);
  EXPECT_EQ(jm["clientIdentifier"].get<std::string>()[14], '4');  // version 4
  EXPECT_EQ(b.estados(), (std::vector<std::string>{"sincronizando"}));

  // 500 inputs are offered to exceed the limit of 128 that the capabilities check expects.
  b.sincronizar(500);
  EXPECT_TRUE(b.s.pronta->load());
  EXPECT_EQ(b.estados(), (std::vector<std::string>{"sincronizando", "ao-vivo"}));
  std::vector<std::string> ordem;
  for (const auto& e : *b.eventos) ordem.push_back(e["type"]);
  // Identity and capabilities come ahead of the values, and the live status comes last, so a
  // listener that sees ao-vivo already holds the whole state.
  EXPECT_EQ(ordem[1], "Identidade");
  EXPECT_EQ(ordem[2], "Capacidades");
  EXPECT_EQ(ordem.back(), "Status");
  const auto id = b.do_tipo("Identidade").back()["data"];
  EXPECT_EQ(id["modelo"], "StudioLive 32S");
  EXPECT_EQ(id["firmware"], "2.7.1");
  const auto cap = b.do_tipo("Capacidades").back()["data"];
  EXPECT_EQ(cap["estado"], "confirmado");
  EXPECT_EQ(cap["faixas"]["entrada"], 128);  // counted up to 128
  EXPECT_EQ(cap["faixas"]["aux"], 4);
  const auto lotes = b.do_tipo("Mudancas");
  std::size_t total = 0;
  for (const auto& m : lotes) {
    EXPECT_LE(m["data"].size(), 2000u);
    total += m["data"].size();
  }
  // 128 * 17 + 5 = 2181 changes cannot fit in one batch of 2000, so at least two events are
  // needed.
  EXPECT_GT(lotes.size(), 1u);
  EXPECT_EQ(total, 128u * 17 + 4 + 1);  // 17 per input, 4 aux names, the main fader
  EXPECT_EQ(b.mudancas()["entrada/7/strip/nome"], "Canal 7");
  EXPECT_EQ(b.mudancas()["master/1/strip/fader"], 0.0);

  // A change made on the console: one read, one event.
  const std::size_t antes = b.eventos->size();
  // Two frames are joined into one chunk to show that a single read gives a single event, with the
  // changes in frame order.
  Bytes duas = quadro("PV", carga_pv("line/ch3/mute", 1.0f));
  const Bytes nome = quadro("PS", carga_ps("aux/ch2/username", "Monitor"));
  duas.insert(duas.end(), nome.begin(), nome.end());
  b.mandar(duas);
  b.rodar();
  ASSERT_EQ(b.eventos->size(), antes + 1);
  EXPECT_EQ(b.eventos->back()["data"].dump(), R"([["entrada/3/strip/mute",true],["aux/2/strip/nome","Monitor"]])");
}

TEST(LacoStudioLive, AntesDaSincronia) {
  Bancada b;
  b.abrir();
  b.mandar(quadro("PV", carga_pv("main/ch1/mute", 1.0f)));
  b.rodar();
  EXPECT_TRUE(b.do_tipo("Mudancas").empty());  // stored, not reported
  // The null id leaves the tree without its Synchronize mark, which makes it an increment instead
  // of a full state.
  b.mandar(quadro("ZB", carga_zb(arvore({{"main/ch1/solo", 1}}, nullptr))));
  b.rodar();
  EXPECT_EQ(b.mudancas().dump(), R"({"master/1/strip/solo":true})");  // increments are reported even now
  {
    auto g = b.s.estado->travar();
    EXPECT_EQ((*g)->valores.at("main/ch1/mute"), 1.0);
  }
  // A state whose model is no StudioLive ends the session.
  b.mandar(quadro("ZB", carga_zb(arvore({{"global/mixer_name", "Outra mesa"}}))));
  EXPECT_FALSE(b.rodar());
  EXPECT_EQ(b.estados().back(), "perdida");
  EXPECT_FALSE(b.s.pronta->load());
}

TEST(LacoStudioLive, SemEstadoCompletoNoPrazo) {
  Bancada b;
  b.abrir();
  // Answers once a second rule out silence as the cause of the loss. The session is still alive 15
  // s after opening and ends in the round at 16 s, so the limit must be passed, not just reached.
  for (int i = 0; i < 14; ++i) {
    b.mandar(quadro("KA", {}));  // the console answers, but never with its state
    ASSERT_TRUE(b.rodar(1000ms));
  }
  EXPECT_TRUE(b.rodar(1000ms));
  EXPECT_FALSE(b.rodar(1000ms));
  EXPECT_EQ(b.estados(), (std::vector<std::string>{"sincronizando", "perdida"}));
}

// Follows the link through silence: late by 3.5 s, live again at the first frame, then late and
// finally lost. The frame restarts the count, so the session survives 17 s after it and ends at 18
// s.
TEST(LacoStudioLive, SilencioAtrasadaPerdida) {
  Bancada b;
  b.abrir();
  b.sincronizar();
  ASSERT_TRUE(b.rodar(500ms, 7));  // 3.5 s of silence
  EXPECT_EQ(b.estados().back(), "atrasada");
  const auto n = b.estados().size();
  ASSERT_TRUE(b.rodar(500ms, 2));
  EXPECT_EQ(b.estados().size(), n);  // said once
  b.mandar(quadro("KA", {}));
  ASSERT_TRUE(b.rodar());
  EXPECT_EQ(b.estados().back(), "ao-vivo");
  // KA frames went out once a second all along.
  std::size_t ka = 0;
  for (const auto& q : b.escritos()) ka += q.e("KA");
  EXPECT_GE(ka, 4u);
  ASSERT_TRUE(b.rodar(1000ms, 17));
  EXPECT_FALSE(b.rodar(1000ms));
  EXPECT_EQ(b.estados(), (std::vector<std::string>{"sincronizando", "ao-vivo", "atrasada", "ao-vivo", "atrasada", "perdida"}));
}

TEST(LacoStudioLive, SoQuadrosUcnetDaMesaContamComoRecepcao) {
  Bancada b;
  b.abrir();
  b.sincronizar();
  // Junk on the stream and stray datagrams from the console's address keep nothing alive.
  for (int i = 0; i < 8; ++i) {
    b.mandar(bytes("lixo sem magia"));
    b.rede->udp.emplace_back(IP, bytes("um datagrama qualquer"));
    b.rede->udp.emplace_back(0x7F000003, quadro("KA", {}));  // a frame, but from another address
    b.rodar(500ms);
  }
  EXPECT_EQ(b.estados().back(), "atrasada");
  // A frame from the console's address, whatever its port, does.
  b.rede->udp.emplace_back(IP, quadro("KA", {}));
  b.rodar();
  EXPECT_EQ(b.estados().back(), "ao-vivo");
}

TEST(LacoStudioLive, FadersEMedidores) {
  Bancada b;
  b.abrir();
  b.sincronizar(2);
  // A fader frame holding a count of two, then the same 16-bit level twice, low byte first.
  auto fdrs = [](std::uint16_t v) {
    return quadro("MS", bytes({'f', 'd', 'r', 's', 0, 0, 2, 0, v & 0xFF, v >> 8, v & 0xFF, v >> 8, 1, 0, 0, 0, 0, 2, 0}));
  };
  const std::uint16_t meio = 32768;  // 0.5 is stored; 32768/65535 is half a step above
  const std::size_t antes = b.do_tipo("Mudancas").size();
  b.mandar(fdrs(meio));
  b.rodar();
  EXPECT_EQ(b.do_tipo("Mudancas").size(), antes);  // within 1.5 steps
  // Now 2.5 steps away from the stored 0.5, over the tolerance of 1.5, so both faders are reported
  // in one event.
  b.mandar(fdrs(meio + 2));
  b.rodar();
  ASSERT_EQ(b.do_tipo("Mudancas").size(), antes + 1);
  EXPECT_EQ(b.do_tipo("Mudancas").back()["data"].size(), 2u);
  EXPECT_EQ(b.do_tipo("Mudancas").back()["data"][1][0], "entrada/2/strip/fader");

  auto levl = [](std::uint16_t v) {
    return quadro("MS", bytes({'l', 'e', 'v', 'l', 0, 0, 1, 0, v & 0xFF, v >> 8, 1, 0, 0, 0, 0, 1, 0}));
  };
  // Full scale, 65535, must read as 0 dB. The 60 ms step exceeds the 50 ms hold, so the first
  // reading goes out in this round.
  b.rede->udp.emplace_back(IP, levl(65535));
  b.rodar(60ms);
  ASSERT_EQ(b.do_tipo("Medidores").size(), 1u);
  EXPECT_EQ(b.do_tipo("Medidores")[0]["data"][0].dump(), R"(["entrada/1",0.0])");
  // The level 1 is replaced by 32768 before the hold ends, so it must never appear. Half of full
  // scale is 20 * log10(0.5), about -6.02 dB.
  b.rede->udp.emplace_back(IP, levl(1));
  b.rodar(10ms);
  b.rede->udp.emplace_back(IP, levl(32768));
  b.rodar(10ms);
  EXPECT_EQ(b.do_tipo("Medidores").size(), 1u);  // held for 50 ms; only the newest is kept
  b.rodar(40ms);
  ASSERT_EQ(b.do_tipo("Medidores").size(), 2u);
  EXPECT_NEAR(b.do_tipo("Medidores")[1]["data"][0][1].get<double>(), -6.02, 0.01);
  // A meter frame with a tag other than levl gives no meter event, even after the hold has passed.
  b.rede->udp.emplace_back(IP, quadro("MS", bytes({'r', 't', 'a', 'n', 0, 0, 0, 0, 0})));
  b.rodar(60ms);
  EXPECT_EQ(b.do_tipo("Medidores").size(), 2u);
}

TEST(LacoStudioLive, PedacosETipoDeEfeito) {
  Bancada b;
  b.abrir();
  auto k = console(2);
  k.emplace_back("fxreturn/ch1/name", "FX A");
  k.emplace_back("fx/ch1/type", 0.0);
  k.emplace_back("fx/ch1/plugin/size", 0.5);
  const Bytes z = zlib(ubjson(arvore(k)));
  auto u32 = [](Bytes& c, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) c.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const std::size_t meio = z.size() / 2;
  // Sends the compressed state in two CK frames. Their payload starts with the piece's offset, the
  // total size and the piece's length, four bytes each with the low byte first. The joined stream
  // has no length in front, unlike a ZB payload.
  for (auto [ini, fim] : {std::pair{std::size_t{0}, meio}, std::pair{meio, z.size()}}) {
    Bytes c;
    u32(c, static_cast<std::uint32_t>(ini));
    u32(c, static_cast<std::uint32_t>(z.size()));
    u32(c, static_cast<std::uint32_t>(fim - ini));
    c.insert(c.end(), z.begin() + static_cast<std::ptrdiff_t>(ini), z.begin() + static_cast<std::ptrdiff_t>(fim));
    b.mandar(quadro("CK", c));
  }
  b.rodar();
  b.rodar();
  ASSERT_EQ(b.estados().back(), "ao-vivo");
  EXPECT_EQ(b.mudancas()["fx/1/efeito/b/p4"], 0.5);
  // Changing the effect type makes the old parameters meaningless, so p4 is withdrawn as null in
  // the same event that names the new type. The value 0.5 is position 4 in steps of 0.125, as the
  // translator writes it.
  b.mandar(quadro("PV", carga_pv("fx/ch1/type", 0.5f)));
  b.rodar();
  EXPECT_EQ(b.eventos->back()["data"].dump(), R"([["fx/1/efeito/b/p4",null],["fx/1/efeito/tipo","MONODLY"]])");
}

TEST(LacoStudioLive, ComandosEParada) {
  Bancada b;
  b.abrir();
  b.sincronizar(2);
  b.rede->escrito.clear();
  // One command with two messages must leave as two frames in the same order.
  ASSERT_TRUE(b.s.comandos->enviar({ComandoStudioLive::Enviar{{pv("line/ch1/mute", 1.0f), ps("line/ch1/username", "x")}}}));
  b.rodar();
  auto q = b.escritos();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], (QuadroUcnet{{'P', 'V'}, carga_pv("line/ch1/mute", 1.0f)}));
  EXPECT_EQ(q[1], (QuadroUcnet{{'P', 'S'}, carga_ps("line/ch1/username", "x")}));
  b.rede->escrito.clear();
  // A requested stop says goodbye with Unsubscribe and ends as desconectada, which tells it apart
  // from a lost link.
  ASSERT_TRUE(b.s.comandos->enviar({ComandoStudioLive::Parar{}}));
  EXPECT_FALSE(b.rodar());
  q = b.escritos();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_TRUE(q[0].e("JM"));
  EXPECT_EQ(std::string(q[0].carga.begin() + 4, q[0].carga.end()), R"({"id":"Unsubscribe"})");
  EXPECT_EQ(b.estados().back(), "desconectada");
  EXPECT_FALSE(b.s.pronta->load());
}

// Writes taken while the link is late wait for the console (the newest per key) and leave as
// soon as it is heard again; if the link is lost instead, they never leave.
TEST(LacoStudioLive, EscritasDoAtrasoSaemQuandoAMesaVolta) {
  Bancada b;
  b.abrir();
  b.sincronizar(2);
  ASSERT_TRUE(b.rodar(500ms, 7));
  ASSERT_EQ(b.estados().back(), "atrasada");
  b.rede->escrito.clear();
  // The later write to the same mute key replaces the value 1.0 but keeps its place in the queue,
  // so mute still leaves ahead of the name.
  ASSERT_TRUE(b.s.comandos->enviar({ComandoStudioLive::Enviar{{pv("line/ch1/mute", 1.0f), ps("line/ch1/username", "x")}}}));
  ASSERT_TRUE(b.s.comandos->enviar({ComandoStudioLive::Enviar{{pv("line/ch1/mute", 0.0f)}}}));
  // Half a second more of silence: the link is late but not lost, and nothing except the KA frames
  // may go out.
  ASSERT_TRUE(b.rodar(100ms, 5));
  for (const auto& q : b.escritos()) EXPECT_TRUE(q.e("KA"));
  b.rede->escrito.clear();
  b.mandar(quadro("KA", {}));
  ASSERT_TRUE(b.rodar());
  EXPECT_EQ(b.estados().back(), "ao-vivo");
  std::vector<QuadroUcnet> parametros;
  for (const auto& q : b.escritos())
    if (!q.e("KA")) parametros.push_back(q);
  EXPECT_EQ(parametros, (std::vector<QuadroUcnet>{{{'P', 'V'}, carga_pv("line/ch1/mute", 0.0f)},
                                                  {{'P', 'S'}, carga_ps("line/ch1/username", "x")}}));

  Bancada perdida;
  perdida.abrir();
  perdida.sincronizar(2);
  ASSERT_TRUE(perdida.rodar(500ms, 7));
  perdida.rede->escrito.clear();
  ASSERT_TRUE(perdida.s.comandos->enviar({ComandoStudioLive::Enviar{{pv("line/ch2/mute", 1.0f)}}}));
  // Runs until the loop gives up. It ends by itself because nothing more arrives and silence alone
  // ends the session.
  while (perdida.rodar(1000ms)) {
  }
  EXPECT_EQ(perdida.estados().back(), "perdida");
  for (const auto& q : perdida.escritos()) EXPECT_TRUE(q.e("KA"));
}

TEST(LacoStudioLive, EscritaQueFalhaPerdeALigacao) {
  Bancada b;
  b.abrir();
  b.sincronizar(2);
  // The failed write must end the session at once, without waiting for the silence limits.
  b.rede->escrita_falha = true;
  ASSERT_TRUE(b.s.comandos->enviar({ComandoStudioLive::Enviar{{pv("line/ch1/mute", 1.0f)}}}));
  EXPECT_FALSE(b.rodar());
  EXPECT_EQ(b.estados().back(), "perdida");
  Bancada fim;
  fim.abrir();
  const Bytes inteiro = quadro("PV", carga_pv("line/ch1/mute", 1.0f));
  // Nine bytes reach one byte past the eight that open a frame, so the loop is left holding an
  // incomplete frame when the stream ends. The first round reads the chunk and the second meets
  // the end.
  fim.mandar(Bytes(inteiro.begin(), inteiro.begin() + 9));
  fim.rede->fim = true;  // a frame cut short, then the console closes
  fim.rodar();
  EXPECT_FALSE(fim.rodar());
  EXPECT_EQ(fim.estados().back(), "perdida");
}

// Consoles that send what no console should: the transfers a limit refuses end the session;
// malformed ones are skipped and the session goes on.
TEST(LacoStudioLive, MesaHostil) {
  // Opens a fresh, already synchronized bench for each frame, so a loss can come from that frame
  // alone, and requires it within a single round.
  auto deve_perder = [](const Bytes& frame, const char* nome) {
    Bancada b;
    b.abrir();
    b.sincronizar(2);
    b.mandar(frame);
    EXPECT_FALSE(b.rodar()) << nome;
    EXPECT_EQ(b.estados().back(), "perdida") << nome;
  };
  deve_perder(quadro("ZB", [] {
                // 20 MiB of one repeated byte shrinks to a small frame, so the limit has to apply
                // to the unpacked size, not to what arrived.
                const Bytes z = zlib(Bytes(20u << 20, 'Z'), 9);  // a zlib bomb
                Bytes c{0, 0, 0, 0};
                const auto n = static_cast<std::uint32_t>(z.size());
                for (int i = 0; i < 4; ++i) c[i] = static_cast<std::uint8_t>(n >> (8 * i));
                c.insert(c.end(), z.begin(), z.end());
                return c;
              }()),
              "bomba");
  // 200 arrays inside one another come to just 400 bytes. Size limits let that through, so it is
  // the nesting depth that must be refused.
  Bytes fundo(200, '[');
  fundo.insert(fundo.end(), 200, ']');
  deve_perder(quadro("ZB", [&] {
                const Bytes z = zlib(fundo);
                // Two length bytes are enough here: the compressed form of 400 repetitive bytes
                // stays far below 65536.
                Bytes c{static_cast<std::uint8_t>(z.size()), static_cast<std::uint8_t>(z.size() >> 8), 0, 0};
                c.insert(c.end(), z.begin(), z.end());
                return c;
              }()),
              "fundo");
  deve_perder(quadro("ZB", [] {
                // An object that declares 2147483647 entries and supplies none. The count must be
                // refused before anything is reserved or looped over on its word.
                const Bytes z = zlib(bytes({'{', '#', 'l', 0x7F, 0xFF, 0xFF, 0xFF}));
                Bytes c{static_cast<std::uint8_t>(z.size()), 0, 0, 0};
                c.insert(c.end(), z.begin(), z.end());
                return c;
              }()),
              "contagem");

  Bancada b;
  b.abrir();
  b.sincronizar(2);
  Bytes ck;
  // Offset 0, a total of 64 MiB plus one byte, and a piece of 3 bytes: just the total is out of
  // range.
  for (std::uint32_t v : {0u, (64u << 20) + 1, 3u}) for (int i = 0; i < 4; ++i) ck.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  ck.insert(ck.end(), {'a', 'b', 'c'});
  b.mandar(quadro("CK", ck));                                    // a total over 64 MiB
  b.mandar(quadro("ZB", bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 2})));  // a count past the payload
  b.mandar(quadro("ZB", bytes({2, 0, 0, 0, 1, 2})));              // no zlib stream
  b.mandar(quadro("PV", bytes({'x', 'y'})));                     // no zero byte
  b.mandar(quadro("MS", bytes({'f', 'd', 'r', 's', 0, 0, 0xFF, 0xFF})));
  b.mandar(quadro("??", bytes({1, 2, 3})));
  // Six rounds for the six frames queued above; the session must still be live after the last.
  EXPECT_TRUE(b.rodar(10ms, 6));
  EXPECT_EQ(b.estados().back(), "ao-vivo");
}

// A console whose state costs too much memory: the session ends, the mirror is emptied.
TEST(LacoStudioLive, EspelhoComLimiteDeMemoria) {
  // One way of overfilling the mirror: the frames to send and how many of them the session must
  // survive.
  struct Caso {
    const char* nome;
    std::vector<Bytes> quadros;  // sent one per round
    std::size_t vivos;           // frames taken before the loss
    bool exato = true;           // else at least that many
  };
  std::vector<Caso> casos;
  // One increment of 16 KB standing for 16776000 values.
  casos.push_back({"verdades", {quadro("ZB", carga_zb_de(estado_de_verdades("x", 16776000), 9))}, 0});
  // Increments that each fit, adding up: 4 MiB of text each, under new keys.
  Caso somados{"somados", {}, 7};
  for (int i = 0; i < 10; ++i)
    somados.quadros.push_back(quadro(
        "ZB", carga_zb(arvore({{fmt::format("line/ch1/a{}", i), std::string(2u << 20, 'a')},
                               {fmt::format("line/ch1/b{}", i), std::string(2u << 20, 'b')}},
                              nullptr))));
  casos.push_back(std::move(somados));
  // Parameters one by one, as text values of 60 KB.
  Caso parametros{"parametros", {}, 500, false};
  for (int i = 0; i < 600; ++i) {
    const std::string k = fmt::format("line/ch1/p{}", i);
    Bytes c(k.begin(), k.end());
    // A PS payload is the key, three zero bytes, the text and a closing zero.
    c.insert(c.end(), {0, 0, 0});
    c.insert(c.end(), 60000, 'p');
    c.push_back(0);
    parametros.quadros.push_back(quadro("PS", c));
  }
  casos.push_back(std::move(parametros));

  for (const auto& c : casos) {
    Bancada b;
    b.abrir();
    b.sincronizar(2);
    std::size_t rodadas = 0;
    for (const auto& q : c.quadros) {
      b.mandar(q);
      if (!b.rodar(10ms, 3)) break;
      ++rodadas;
    }
    if (c.exato) EXPECT_EQ(rodadas, c.vivos) << c.nome;
    else EXPECT_GE(rodadas, c.vivos) << c.nome;
    EXPECT_EQ(b.estados().back(), "perdida") << c.nome;
    auto g = b.s.estado->travar();
    ASSERT_TRUE(g);
    // Emptying must also reset the running cost, or the total would no longer match the contents.
    // The lock must still be usable after the loss.
    EXPECT_TRUE((*g)->valores.empty()) << c.nome;
    EXPECT_EQ((*g)->custo_dos_valores, 0u) << c.nome;
  }
}

// The mirror's cost follows what it holds: replaced values, removed plug-in parameters.
TEST(LacoStudioLive, CustoDoEspelhoAcompanhaOsValores) {
  Bancada b;
  b.abrir();
  b.sincronizar(2);
  // Returns the running total beside a sum made afresh from the stored entries. The two must agree
  // after each kind of change, because the memory limit relies on the running total.
  auto custo_contado = [&] {
    auto g = b.s.estado->travar();
    std::size_t soma = 0;
    for (const auto& [k, v] : (*g)->valores) soma += custo_de_entrada_ucnet(k, v);
    return std::pair((*g)->custo_dos_valores, soma);
  };
  auto [guardado, contado] = custo_contado();
  EXPECT_GT(guardado, 0u);
  EXPECT_EQ(guardado, contado);
  // Covers the paths that move the total: an increment that replaces a name with a longer one and
  // adds new keys, a single text that replaces another, and a type change that removes
  // plugin/predelay.
  b.mandar(quadro("ZB", carga_zb(arvore({{"line/ch1/username", std::string(5000, 'v')},
                                         {"fx/ch1/type", 0.0}, {"fx/ch1/plugin/predelay", 0.5}}, nullptr))));
  b.mandar(quadro("PS", [] {
    Bytes c = bytes("line/ch2/username");
    c.insert(c.end(), {0, 0, 0});
    c.insert(c.end(), 3000, 'w');
    c.push_back(0);
    return c;
  }()));
  b.mandar(quadro("PV", [] {
    Bytes c = bytes("fx/ch1/type");
    c.insert(c.end(), {0, 0, 0, 0, 0, 0x80, 0x3E});  // 0.25: the plug-in's parameters go
    return c;
  }()));
  ASSERT_TRUE(b.rodar(10ms, 5));
  std::tie(guardado, contado) = custo_contado();
  EXPECT_EQ(guardado, contado);
}

// ---- the write entry point, on a handle without a thread ----

TEST(EscritaStudioLive, CodigosEEco) {
  auto fila = std::make_shared<FilaStudioLive>();
  auto pronta = std::make_shared<std::atomic<bool>>(false);
  auto estado = std::make_shared<qz::TravaEnvenenavel<EstadoStudioLive>>();
  // The handle gets an empty thread, so nothing drains the queue but this test, which can then
  // inspect exactly what was queued.
  ControleStudioLive c(fila, pronta, estado, std::thread());
  EXPECT_EQ(c.escrever("entrada/1/strip/mute", b(true)), CodigoDeEscrita::sessao_encerrada);  // not ready
  {
    // The guard lives in its own block so that the lock is free again before escrever uses the
    // same state.
    auto g = estado->travar();
    (*g)->contagens = {4, 0, 0, 0, 0, 0, 0};
    (*g)->valores["talkback/ch1/mute"] = 1;
  }
  pronta->store(true);
  // Four inputs are counted, so input 9 is refused by the translator, which the handle reports as
  // not addressable.
  EXPECT_EQ(c.escrever("entrada/9/strip/mute", b(true)), CodigoDeEscrita::nao_enderecavel);
  EXPECT_EQ(c.escrever("entrada/1/strip/mute", b(true)), CodigoDeEscrita::enfileirada);
  EXPECT_EQ(c.escrever("entrada/1/strip/fader", n(0)), CodigoDeEscrita::enfileirada);
  EXPECT_EQ(c.escrever("entrada/1/delay/ligado", b(true)), CodigoDeEscrita::enfileirada);  // nothing to send
  {
    auto g = estado->travar();
    EXPECT_EQ((*g)->valores.at("line/ch1/mute"), 1.0);       // echoed
    EXPECT_FALSE((*g)->valores.contains("line/ch1/volume"));  // the console reports levels itself
  }
  ComandoStudioLive cmd;
  // Two commands come out although three writes were accepted: the delay switch translates to an
  // empty list, and no command is queued for it.
  ASSERT_EQ(fila->tomar(cmd), FilaStudioLive::Tomada::comando);
  EXPECT_EQ(std::get<ComandoStudioLive::Enviar>(cmd.v).mensagens, (std::vector<MensagemUcnet>{pv("line/ch1/mute", 1.0f)}));
  ASSERT_EQ(fila->tomar(cmd), FilaStudioLive::Tomada::comando);
  EXPECT_EQ(fila->tomar(cmd), FilaStudioLive::Tomada::vazia);
  // With the receiving end closed the write is reported as an ended session, even though pronta is
  // still true. A poisoned state gives the same answer.
  fila->fechar_receptor();
  EXPECT_EQ(c.escrever("entrada/1/strip/mute", b(false)), CodigoDeEscrita::sessao_encerrada);
  estado->envenenar_para_teste();
  EXPECT_EQ(c.escrever("entrada/1/strip/mute", b(false)), CodigoDeEscrita::sessao_encerrada);
}

TEST(SessaoStudioLive, ConexaoRecusada) {
  SessaoStudioLive s;
  s.cadencia = cadencia_studiolive();
  s.info = InfoDaMesa{"ucnet", "PreSonus", "StudioLive", "h", std::nullopt, std::nullopt, true};
  auto eventos = std::make_shared<std::vector<Json>>();
  s.canal = qz::plataforma::Canal(1, "main", [eventos](std::uint32_t, const Json& m) {
    eventos->push_back(m);
    return true;
  });
  // Keeps a share of the queue, because s is moved into the session on the next line.
  auto fila = s.comandos;
  // The injected connector always fails, so the session runs to its end within this call and no
  // socket is opened.
  sessao_studiolive(std::move(s), [](std::uint32_t, std::uint16_t, Duracao, std::shared_ptr<FilaStudioLive>)
                                      -> qz::Resultado<std::unique_ptr<TransporteStudioLive>> {
    return qz::falha("Connection refused");
  });
  ASSERT_EQ(eventos->size(), 4u);
  EXPECT_EQ((*eventos)[0].dump(), R"({"type":"Status","data":"conectando"})");
  EXPECT_EQ((*eventos)[1]["type"], "Identidade");
  EXPECT_EQ((*eventos)[2]["data"]["estado"], "pendente");
  EXPECT_EQ((*eventos)[3].dump(), R"({"type":"Status","data":"perdida"})");
  EXPECT_FALSE(fila->enviar({ComandoStudioLive::Parar{}}));  // the queue closed with the thread
  // The handle outlives the session in the registry, and keeps no descriptor of it.
  EXPECT_LT(fila->aviso(), 0);
  fila->soltar_remetente();
}

TEST(SessaoStudioLive, EnderecoSemIpv4) {
  // An IPv6 literal cannot yield the IPv4 address the session needs, so opening fails with a
  // message instead of returning a handle.
  auto r = abrir_studiolive("::1", 53000, std::nullopt, cadencia_studiolive(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "endereço da mesa sem IPv4");
}

}  // namespace
