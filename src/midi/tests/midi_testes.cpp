/*
 * Exercises MIDI input and output against a scripted port library and a clock that tests move by
 * hand, then the saving of command maps in a real temporary folder. Tests on the Midi fixture
 * define ports, open controllers by name, inject raw bytes and wait in a Coletor, whose esperar
 * advances the clock so that batches and the watcher's rounds fall due. The name, reader, batch
 * and queue functions are called directly, with no ports or clock. Clock, library, watcher and
 * open controllers are shared by the whole process, so the fixture empties the port lists before a
 * test and closes what is open after it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>

#include "midi/biblioteca_virtual.hpp"
#include "midi/midi.hpp"
#include "qz-comum/relogio.hpp"

namespace qz::midi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using V = std::vector<std::uint8_t>;

// One virtual clock and one scripted library for the whole binary: the watcher thread lives as
// long as the process.
RelogioVirtual& relogio_de_teste() {
  // The static initialiser makes and installs the clock exactly once, whichever test comes first.
  // It is never deleted, so threads still running at exit do not lose it.
  static RelogioVirtual* r = [] {
    auto* r = new RelogioVirtual(false);
    instalar_relogio(r);
    return r;
  }();
  return *r;
}
BibliotecaVirtual& portas() {
  // Built on first use and never deleted, like the clock. Tests change its port lists, not the
  // library itself.
  static BibliotecaVirtual* b = [] {
    auto* b = new BibliotecaVirtual;
    instalar_biblioteca(b);
    return b;
  }();
  return *b;
}

// A page channel that keeps what it gets. What it got is shared with the channels it handed
// out: a controller's batch thread or the port watcher may still send on one after the test that
// made it has ended.
struct Coletor {
  struct Recebidas {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Json> lista;
  };
  std::shared_ptr<Recebidas> r = std::make_shared<Recebidas>();
  plataforma::Canal canal() {
    // The lambda holds its own shared_ptr, not the Coletor, so a late send still finds the mutex
    // and the list after the Coletor is gone.
    return plataforma::Canal(1, "main", [r = r](std::uint32_t, const Json& j) {
      {
        std::lock_guard l(r->m);
        r->lista.push_back(j);
      }
      r->cv.notify_all();
      return true;
    });
  }
  std::size_t tamanho() {
    std::lock_guard l(r->m);
    return r->lista.size();
  }
  // Moves virtual time on in steps until n messages arrived (or about 5 s of real time).
  bool esperar(std::size_t n, std::chrono::milliseconds passo = 8ms) {
    // Each failed round costs 2 ms of real time and moves the clock by one step: 2500 rounds are
    // about 5 s real and, at 8 ms a step, 20 s virtual.
    for (int i = 0; i < 2500; ++i) {
      {
        std::unique_lock l(r->m);
        // The predicate is tested before waiting, so messages already there return at once and the
        // clock stays where it is.
        if (r->cv.wait_for(l, 2ms, [&] { return r->lista.size() >= n; })) return true;
      }
      relogio_de_teste().avancar(passo);
    }
    return tamanho() >= n;
  }
  // Returns a copy made under the lock, since another thread may grow the list meanwhile. An index
  // not yet received throws, so tests call esperar first.
  Json at(std::size_t i) {
    std::lock_guard l(r->m);
    return r->lista.at(i);
  }
};

class Midi : public ::testing::Test {
 protected:
  // The clock is installed before a test can open a controller. Emptying both directions drops
  // ports that an earlier test left defined.
  void SetUp() override {
    relogio_de_teste();
    portas().definir(Direcao::entrada, {});
    portas().definir(Direcao::saida, {});
  }
  // Open controllers outlive the test object, so one left open would show up in the next test's
  // controladores_abertos.
  void TearDown() override {
    for (const auto& n : controladores_abertos()) fechar_controlador_midi(n);
  }
};

TEST(NomesDePortas, Unicos) {
  using L = std::vector<std::string>;
  // The first holder of a name keeps it bare and repeats count from 2. In the next case "Pad (2)"
  // is already a real port, so the second "Pad" has to skip to 3. Names differing in case are
  // different names.
  EXPECT_EQ(nomes_unicos_de_portas(L{"Pad", "Pad", "Pad"}), (L{"Pad", "Pad (2)", "Pad (3)"}));
  EXPECT_EQ(nomes_unicos_de_portas(L{"Pad", "Pad (2)", "Pad"}), (L{"Pad", "Pad (2)", "Pad (3)"}));
  EXPECT_EQ(nomes_unicos_de_portas(L{"pad", "Pad"}), (L{"pad", "Pad"}));
  EXPECT_EQ(nomes_unicos_de_portas(L{}), L{});
}

// The program's own ports as the ALSA sequencer and JACK list them, and others' that look alike.
TEST(NomesDePortas, DoProprioPrograma) {
  // A match needs the exact program name, optionally a dash and digits, and then a colon. The
  // literal with the accented letter is split in two because "d" and "a" are hex digits and would
  // otherwise be read as part of the \xAD escape.
  const std::vector<std::pair<const char*, bool>> casos = {
      {"QZ Control:QZ Control entrada", true},          // JACK
      {"QZ Control-01:QZ Control sa\xC3\xAD" "da", true},  // JACK's second client of the name
      {"QZ Control-12:x", true},
      {"QZ Control:QZ Control entrada 130:0", true},    // ALSA sequencer
      {"QZ Controller:in", false},
      {"QZ Control-:x", false},
      {"QZ Control-1a:x", false},
      {"Pad:QZ Control entrada", false},
      {"QZ Control", false},  // no owner part
      {"qz control:x", false},
      {"", false},
  };
  for (const auto& [nome, do_programa] : casos) EXPECT_EQ(porta_do_programa(nome, "QZ Control"), do_programa) << nome;
}

TEST_F(Midi, ListaDasPortas) {
  EXPECT_EQ(json::escrever(portas_em_json(listar_portas_midi())), "[]");
  // Inputs come first, in library order, and the port flagged true is left out. The output "Pad"
  // joins the first input "Pad" in one entry that keeps the input's id; "B" has no input and
  // therefore no id.
  portas().definir(Direcao::entrada, {{"Pad", "in-1"}, {"Pad", "in-2"}, {"Sumiu", "x", {}, true}, {"pad", "in-3"}, {"A", "in-4"}});
  portas().definir(Direcao::saida, {{"Pad", "out-1"}, {"B", "out-2"}});
  // The second piece needs the x delimiter: its text contains a closing parenthesis followed by a
  // quote, in "Pad (2)", which would end a plain raw string early.
  const std::string esperado =
      R"([{"nome":"Pad","entrada":true,"saida":true,"tipo":"usb","id":"in-1"},)"
      R"x({"nome":"Pad (2)","entrada":true,"saida":false,"tipo":"usb","id":"in-2"},)x"
      R"({"nome":"pad","entrada":true,"saida":false,"tipo":"usb","id":"in-3"},)"
      R"({"nome":"A","entrada":true,"saida":false,"tipo":"usb","id":"in-4"},)"
      R"({"nome":"B","entrada":false,"saida":true,"tipo":"usb"}])";
  EXPECT_EQ(json::escrever(portas_em_json(listar_portas_midi())), esperado);
}

TEST(LeitorMidi, Casos) {
  // The pieces go to one reader in order, so a message may be split between them. The count is the
  // sum over all the pieces.
  struct Caso {
    std::vector<V> pedacos;
    std::vector<V> mensagens;
    std::uint32_t descartadas;
  };
  // Running status lets data bytes reuse the last channel status: C0 05 07 gives two program
  // changes. Real-time bytes may fall inside a message without breaking it: FA comes out ahead of
  // the note it interrupts, while F8 vanishes uncounted. A message cut short counts as one
  // discard, and so does a stray byte: 90 3C F7 loses the half note and the lone F7, hence 2. Of
  // F4 F9 FD FE, three count.
  const std::vector<Caso> casos = {
      {{{0x90}, {0x3C, 0x64}}, {{0x90, 0x3C, 0x64}}, 0},
      {{{0x90, 0x3C, 0x64, 0x3E, 0x64}}, {{0x90, 0x3C, 0x64}, {0x90, 0x3E, 0x64}}, 0},
      {{{0xC0, 0x05, 0x07}}, {{0xC0, 0x05}, {0xC0, 0x07}}, 0},
      {{{0x90, 0x3C, 0xF8, 0x64}}, {{0x90, 0x3C, 0x64}}, 0},
      {{{0x90, 0x3C, 0xFA, 0x64}}, {{0xFA}, {0x90, 0x3C, 0x64}}, 0},
      {{{0xF0, 0x7E}, {0x7F, 0x09}, {0x01, 0xF7}}, {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}, 0},
      {{{0xF7}}, {}, 1},
      {{{0xF0, 0x01, 0xF7, 0x05}}, {{0xF0, 0x01, 0xF7}}, 1},
      {{{0x90, 0x3C, 0xF6}}, {{0xF6}}, 1},
      {{{0xF0, 0x01, 0x90, 0x3C, 0x64}}, {{0x90, 0x3C, 0x64}}, 1},
      {{{0x90, 0x3C, 0xF7}}, {}, 2},
      {{{0xF4, 0xF9, 0xFD, 0xFE}}, {}, 3},
      {{{0xF1, 0x01, 0xF2, 0x01, 0x02, 0xF3, 0x04}}, {{0xF1, 0x01}, {0xF2, 0x01, 0x02}, {0xF3, 0x04}}, 0},
      {{{0xF1, 0x01, 0x02}}, {{0xF1, 0x01}}, 1},  // no running status after a system message
      {{{0xE0, 0x00, 0x40, 0x01, 0x02}}, {{0xE0, 0x00, 0x40}, {0xE0, 0x01, 0x02}}, 0},
  };
  for (std::size_t i = 0; i < casos.size(); ++i) {
    // A fresh reader for each case, because running status and a half-read message persist between
    // calls.
    LeitorMidi l;
    std::vector<V> ms;
    std::uint32_t d = 0;
    for (const auto& p : casos[i].pedacos) {
      auto r = ler_bytes_midi(l, p);
      ms.insert(ms.end(), r.mensagens.begin(), r.mensagens.end());
      d += r.descartadas;
    }
    EXPECT_EQ(ms, casos[i].mensagens) << "caso " << i;
    EXPECT_EQ(d, casos[i].descartadas) << "caso " << i;
  }
}

TEST(LeitorMidi, SysexNoLimite) {
  // The limit lies between these two sizes. With 65535 data bytes the message has 65537 bytes, F0
  // and F7 included, and passes whole; one more data byte and the entire sysex is dropped, counted
  // once rather than per byte.
  for (std::size_t dados : {65535u, 65536u}) {
    LeitorMidi l;
    V b{0xF0};
    b.insert(b.end(), dados, 0x11);
    b.push_back(0xF7);
    auto r = ler_bytes_midi(l, b);
    if (dados == 65535) {
      ASSERT_EQ(r.mensagens.size(), 1u);
      EXPECT_EQ(r.mensagens[0].size(), 65537u);
      EXPECT_EQ(r.descartadas, 0u);
    } else {
      EXPECT_TRUE(r.mensagens.empty());
      EXPECT_EQ(r.descartadas, 1u);
      EXPECT_EQ(l.buffer.capacity(), 0u);  // released
    }
  }
}

TEST(LoteMidi, EnxugarEFila) {
  std::vector<V> cc;
  // All 2000 messages set the same controller on the same channel, so only the last value matters:
  // 1999 % 128 = 79. The other 1999 are counted as discarded.
  for (int i = 0; i < 2000; ++i) cc.push_back({0xB0, 0x07, static_cast<std::uint8_t>(i % 128)});
  auto e = enxugar_lote_midi(cc);
  ASSERT_EQ(e.mensagens.size(), 1u);
  EXPECT_EQ(e.mensagens[0], cc.back());
  EXPECT_EQ(e.descartadas, 1999u);

  // A batch of 1000 is left as it is, repeats included: control changes are thinned only in larger
  // batches.
  cc.resize(1000);
  e = enxugar_lote_midi(cc);
  EXPECT_EQ(e.mensagens.size(), 1000u);
  EXPECT_EQ(e.descartadas, 0u);

  // Pitch bend and channel pressure collapse even in a batch of six, and are not counted as
  // discarded. The latest value for each channel stays at its own place in the order, so E0 00 41
  // follows the note and D1 is untouched by the two D0 messages.
  e = enxugar_lote_midi({{0xE0, 0x00, 0x40}, {0x90, 0x3C, 0x64}, {0xE0, 0x00, 0x41}, {0xD0, 1}, {0xD1, 2}, {0xD0, 3}});
  EXPECT_EQ(e.mensagens, (std::vector<V>{{0x90, 0x3C, 0x64}, {0xE0, 0x00, 0x41}, {0xD1, 2}, {0xD0, 3}}));
  EXPECT_EQ(e.descartadas, 0u);

  FilaMidi f;
  // One message more than the queue holds. The oldest goes, not the newest, so the front is now
  // the message made with i = 1.
  for (int i = 0; i < 16385; ++i) empilhar_mensagem_midi(f, {0x90, static_cast<std::uint8_t>(i % 128), 1});
  EXPECT_EQ(f.mensagens.size(), 16384u);
  EXPECT_EQ(f.descartadas, 1u);
  EXPECT_EQ(f.mensagens.front(), (V{0x90, 1, 1}));

  EXPECT_EQ(json::escrever(lote_em_json({"Pad", {{144, 60, 100}, {128, 60, 0}}, 3})),
            R"({"nome":"Pad","mensagens":[[144,60,100],[128,60,0]],"descartadas":3})");
}

TEST_F(Midi, ControladorRecebeEmLotesEEnvia) {
  portas().definir(Direcao::entrada, {{"Pad", "in-1"}});
  portas().definir(Direcao::saida, {{"Pad", "out-1"}});
  Coletor c;
  ASSERT_TRUE(abrir_controlador_midi("Pad", c.canal()));
  EXPECT_TRUE(portas().entrada_aberta("in-1"));
  // The note is split over two injections, and the clock stands still between them, so both land
  // in the same batch as complete messages.
  ASSERT_TRUE(portas().injetar("in-1", {0x90, 0x3C}));
  ASSERT_TRUE(portas().injetar("in-1", {0x64, 0xF0, 0x01, 0xF7}));
  ASSERT_TRUE(c.esperar(1));
  EXPECT_EQ(json::escrever(c.at(0)), R"({"nome":"Pad","mensagens":[[144,60,100],[240,1,247]],"descartadas":0})");

  // 2000 control changes in one batch: one message.
  std::vector<std::uint8_t> muitas;
  // The same thinning as in LoteMidi, this time through the whole path: 6000 raw bytes enter and
  // one message with a count of 1999 leaves.
  for (int i = 0; i < 2000; ++i) muitas.insert(muitas.end(), {0xB0, 0x07, static_cast<std::uint8_t>(i % 128)});
  ASSERT_TRUE(portas().injetar("in-1", muitas));
  ASSERT_TRUE(c.esperar(2));
  EXPECT_EQ(c.at(1)["mensagens"].size(), 1u);
  EXPECT_EQ(c.at(1)["descartadas"], 1999);

  // Invalid messages are skipped and the call still succeeds. Of these eight, two go out; the
  // others lack a status byte, lack the final F7, are empty, carry a data byte above 127, have one
  // byte too many, or hold 0x80 inside a sysex.
  ASSERT_TRUE(enviar_mensagens_midi("Pad", {{144, 60, 100}, {60, 100}, {240, 1, 2, 247}, {240, 1, 2}, {}, {144, 200, 1},
                                            {144, 1, 2, 3}, {240, 0x80, 247}}));
  EXPECT_EQ(portas().enviadas("out-1"), (std::vector<V>{{144, 60, 100}, {240, 1, 2, 247}}));
  // 4096 bytes, F0 and F7 included, is the longest sysex sent. The 4097-byte one ahead of it is
  // skipped without holding it back, so the total goes from 2 to 3.
  V sysex(4096, 0x01);
  sysex.front() = 0xF0;
  sysex.back() = 0xF7;
  V longo = sysex;
  longo.insert(longo.begin() + 1, 0x01);
  ASSERT_TRUE(enviar_mensagens_midi("Pad", {longo, sysex}));
  EXPECT_EQ(portas().enviadas("out-1").size(), 3u);
  EXPECT_EQ(portas().enviadas("out-1").back().size(), 4096u);

  fechar_controlador_midi("Pad");
  EXPECT_FALSE(portas().entrada_aberta("in-1"));
  EXPECT_FALSE(portas().saida_aberta("out-1"));
  EXPECT_EQ(enviar_mensagens_midi("Pad", {{144, 1, 1}}).error(), "A saída do controlador \"Pad\" não está aberta.");
  fechar_controlador_midi("Pad");  // nothing open: no failure
}

TEST_F(Midi, AberturaEFalhas) {
  EXPECT_EQ(abrir_controlador_midi("Nada", {}).error(), "O controlador \"Nada\" não está ligado.");
  // The third field is the error the library gives when that port is opened. The open fails only
  // when no direction can be opened, and the message then quotes both reasons.
  portas().definir(Direcao::entrada, {{"Pad", "in-1", "port held by another program"}, {"Só entrada", "in-2"}});
  portas().definir(Direcao::saida, {{"Pad", "out-1", "no room"}, {"Só saída", "out-2"}});
  EXPECT_EQ(abrir_controlador_midi("Pad", {}).error(),
            "Não deu para abrir o controlador \"Pad\" (entrada: port held by another program; saída: no room).");
  EXPECT_EQ(abrir_controlador_midi("pad", {}).error(), "O controlador \"pad\" não está ligado.");
  EXPECT_TRUE(controladores_abertos().empty());

  Coletor c;
  // One direction is enough to open a controller. Sending to one with only an input fails later,
  // at the send.
  ASSERT_TRUE(abrir_controlador_midi("Só entrada", c.canal()));
  EXPECT_EQ(enviar_mensagens_midi("Só entrada", {{144, 1, 1}}).error(), "A saída do controlador \"Só entrada\" não está aberta.");
  ASSERT_TRUE(abrir_controlador_midi("Só saída", {}));
  EXPECT_TRUE(enviar_mensagens_midi("Só saída", {{144, 1, 1}}));
  EXPECT_EQ(portas().enviadas("out-2").size(), 1u);

  // The input is held elsewhere, the output is free: the open succeeds with the output.
  portas().definir(Direcao::saida, {{"Pad", "out-3"}});
  ASSERT_TRUE(abrir_controlador_midi("Pad", {}));
  EXPECT_TRUE(portas().saida_aberta("out-3"));

  // Opened again under another channel: the first controller is closed.
  Coletor c2;
  // Waiting for c2 first gives the zero below its meaning: the batch has been delivered by then,
  // and nothing of it went to the old channel.
  ASSERT_TRUE(abrir_controlador_midi("Só entrada", c2.canal()));
  ASSERT_TRUE(portas().injetar("in-2", {0x90, 1, 1}));
  ASSERT_TRUE(c2.esperar(1));
  EXPECT_EQ(c.tamanho(), 0u);
}

// Threads of this process with the given name.
std::size_t threads_chamadas(const std::string& nome) {
  // Linux lists one directory per thread here, with its name in comm. A thread that ends between
  // the listing and the read yields no line and is not counted. Names are cut at 15 characters, so
  // longer ones would never match.
  std::size_t n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string comm;
    if (std::getline(f, comm) && comm == nome) ++n;
  }
  return n;
}

// A new thread names itself once it runs: waits (up to 5 s) for `n` of that name.
bool chegar_a(const std::string& nome, std::size_t n) {
  // Polls in real time, since the virtual clock has no say in when the system starts a thread. The
  // count must match exactly; more than n also keeps it waiting.
  for (int i = 0; i < 5000 && threads_chamadas(nome) != n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return threads_chamadas(nome) == n;
}

// Closing a controller ends its batch thread before it returns, even while the thread waits
// for its next period (the clock here never moves on its own).
TEST_F(Midi, FecharTerminaAThreadDoLote) {
  portas().definir(Direcao::entrada, {{"Pad", "in-1"}});
  // Counts are compared with this baseline, not with zero, so threads from elsewhere in the
  // process do not upset the test.
  const std::size_t antes = threads_chamadas("qz-midi-lote");
  Coletor c;
  ASSERT_TRUE(abrir_controlador_midi("Pad", c.canal()));
  ASSERT_TRUE(chegar_a("qz-midi-lote", antes + 1));
  ASSERT_TRUE(relogio_de_teste().esperar_adormecidos(1));
  fechar_controlador_midi("Pad");
  // Read once, without polling: the thread must already be gone when the close returns.
  EXPECT_EQ(threads_chamadas("qz-midi-lote"), antes);
  // Opened again over an open one: the first one's thread ends too.
  ASSERT_TRUE(abrir_controlador_midi("Pad", c.canal()));
  ASSERT_TRUE(abrir_controlador_midi("Pad", c.canal()));
  EXPECT_TRUE(chegar_a("qz-midi-lote", antes + 1));
  fechar_controlador_midi("Pad");
  EXPECT_EQ(threads_chamadas("qz-midi-lote"), antes);
}

TEST_F(Midi, VigiaAvisaEFechaOQueSumiu) {
  portas().definir(Direcao::entrada, {{"Pad", "in-1"}, {"Pad", "in-2"}});
  Coletor vigia;
  iniciar_vigia_midi(vigia.canal());
  // Steps of one second instead of 8 ms, so that the watcher's next round comes up quickly.
  ASSERT_TRUE(vigia.esperar(1, 1s));
  EXPECT_EQ(vigia.at(0).size(), 2u);
  ASSERT_TRUE(abrir_controlador_midi("Pad", {}));
  ASSERT_TRUE(abrir_controlador_midi("Pad (2)", {}));

  // The first is unplugged; the second is now listed as Pad with another id: both close.
  portas().definir(Direcao::entrada, {{"Pad", "in-2"}});
  ASSERT_TRUE(vigia.esperar(2, 1s));
  EXPECT_EQ(json::escrever(vigia.at(1)), R"([{"nome":"Pad","entrada":true,"saida":false,"tipo":"usb","id":"in-2"}])");
  // Checked as soon as the list arrives, with no further wait, so the watcher has to close
  // vanished controllers before it sends the new list.
  EXPECT_TRUE(controladores_abertos().empty());

  // Nothing changes: nothing is sent, until a new subscription asks for the list again.
  ASSERT_TRUE(abrir_controlador_midi("Pad", {}));
  for (int i = 0; i < 5; ++i) relogio_de_teste().avancar(1s);
  EXPECT_EQ(vigia.tamanho(), 2u);
  EXPECT_EQ(controladores_abertos(), std::vector<std::string>{"Pad"});
  Coletor outro;
  // The new channel replaces the old one: from here on the list goes to outro, and vigia stays at
  // two messages.
  iniciar_vigia_midi(outro.canal());
  ASSERT_TRUE(outro.esperar(1, 1s));
  portas().definir(Direcao::entrada, {});
  ASSERT_TRUE(outro.esperar(2, 1s));
  EXPECT_EQ(json::escrever(outro.at(1)), "[]");
  EXPECT_EQ(vigia.tamanho(), 2u);
  EXPECT_TRUE(controladores_abertos().empty());
}

class Mapas : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. A folder left by an earlier run with the
    // same id is removed first, since old files would shift the numbering.
    pasta_ = fs::temp_directory_path() / ("qz-midi-mapas-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(pasta_);
    fs::create_directories(pasta_);
  }
  void TearDown() override { fs::remove_all(pasta_); }
  static std::string ler(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  fs::path pasta_;
};

TEST_F(Mapas, NomesLimposETamanho) {
  // Each forbidden character becomes one space, so the colon leaves two in a row. With the slash
  // gone, a name cannot point into another folder. Letters and digits of other scripts stay.
  EXPECT_EQ(limpar_nome_de_arquivo_midi("Show: ao vivo/2024"), "Show  ao vivo 2024");
  EXPECT_EQ(limpar_nome_de_arquivo_midi("Ação ñ 日本 ٣"), "Ação ñ 日本 ٣");
  EXPECT_EQ(limpar_nome_de_arquivo_midi("a*b"), "a b");

  // The limit is inclusive: exactly MAIOR_MAPA bytes are saved, one more is refused.
  auto r = salvar_comandos_midi_em(pasta_, "Show: ao vivo/2024", std::string(MAIOR_MAPA, 'x'));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (pasta_ / "Show  ao vivo 2024.qzmidi").string());
  EXPECT_EQ(ler(*r).size(), MAIOR_MAPA);
  EXPECT_EQ(salvar_comandos_midi_em(pasta_, "x", std::string(MAIOR_MAPA + 1, 'x')).error(), "Arquivo grande demais.");
  // Nothing but spaces remains once the name is cleaned, so the default name takes over.
  EXPECT_EQ(*salvar_comandos_midi_em(pasta_, " *** ", "{}"), (pasta_ / "Comandos MIDI.qzmidi").string());
  // Trimming comes before the cut to 80 characters. The other way round, the two leading spaces
  // would use up part of the 80 and leave 78 letters.
  const std::string cem(100, 'a');
  EXPECT_EQ(*salvar_comandos_midi_em(pasta_, "  " + cem, "{}"), (pasta_ / (std::string(80, 'a') + ".qzmidi")).string());
  // No temporary file is left behind.
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(pasta_)) n += e.path().filename().string().starts_with(".");
  EXPECT_EQ(n, 0u);
}

TEST_F(Mapas, NumeracaoSemSubstituirNemSeguirLinks) {
  EXPECT_EQ(*salvar_comandos_midi_em(pasta_, "", "1"), (pasta_ / "Comandos MIDI.qzmidi").string());
  EXPECT_EQ(*salvar_comandos_midi_em(pasta_, "", "2"), (pasta_ / "Comandos MIDI (2).qzmidi").string());
  // A link where the next name would be: never written through, the numbering moves on.
  const auto alvo = pasta_ / "alvo";
  { std::ofstream(alvo) << "intocado"; }
  fs::create_symlink(alvo, pasta_ / "Comandos MIDI (3).qzmidi");
  // A dangling link looks absent to a check that follows links. Opening it for writing would
  // create its target, so the name must count as taken.
  fs::create_symlink(pasta_ / "nao-existe", pasta_ / "Comandos MIDI (4).qzmidi");
  EXPECT_EQ(*salvar_comandos_midi_em(pasta_, "", "5"), (pasta_ / "Comandos MIDI (5).qzmidi").string());
  EXPECT_EQ(ler(alvo), "intocado");
  EXPECT_FALSE(fs::exists(pasta_ / "nao-existe"));
  EXPECT_EQ(ler(pasta_ / "Comandos MIDI.qzmidi"), "1");

  // Fills the remaining numbers up to 99, the last one tried. The next save has to fail instead of
  // going on to 100.
  for (int i = 6; i <= 99; ++i) ASSERT_TRUE(salvar_comandos_midi_em(pasta_, "", std::to_string(i)));
  EXPECT_EQ(ler(pasta_ / "Comandos MIDI (99).qzmidi"), "99");
  // Every name taken: nothing is replaced.
  EXPECT_EQ(salvar_comandos_midi_em(pasta_, "", "100").error(), "Não deu para salvar o arquivo.");
  EXPECT_EQ(ler(pasta_ / "Comandos MIDI (99).qzmidi"), "99");
}

}  // namespace
}  // namespace qz::midi
