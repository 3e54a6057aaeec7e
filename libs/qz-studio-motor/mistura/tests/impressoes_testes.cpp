// The mixer's output, bit for bit, against a table of hashes taken from a known-good build: a set
// of plans with nested buses, sends before and after the fader, solo and mute, plug-in latency
// and its compensation, pre-rolls after a jump and after a cut, crossfades, the band fade, the
// click, side-chain keys, folder meters, the analyser and plan changes in the middle of a run.
// Any change to a sample, a meter or a ramp's timing changes a hash. With QZ_REGRAVAR_IMPRESSOES
// set, the test prints the table instead of comparing (for a deliberate change of the output).
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "apoio.hpp"
#include "qz-studio-motor/etapas/comp.hpp"

namespace qz::motor {
namespace {

using namespace teste;
using plano::Plano;

constexpr std::uint32_t TAXA = 48000;

// A running 64-bit FNV-1a hash over the bit patterns of the floats. The state carries over between
// calls, so the order of the data counts but not how it is split into calls. Because bits are
// hashed, 0.0 and -0.0 give different results although they compare equal.
struct Impressao {
  std::uint64_t h = 14695981039346656037ull;
  void somar(std::span<const float> v) {
    for (float x : v) {
      std::uint32_t b;
      std::memcpy(&b, &x, 4);
      // Bytes are taken from the low end by shifting, not by walking memory, so the hash does not
      // depend on the byte order of the machine.
      for (int k = 0; k < 4; ++k) {
        h ^= (b >> (8 * k)) & 0xffu;
        h *= 1099511628211ull;
      }
    }
  }
};

// Writes s0.wav to s3.wav into a temporary folder that goes away with this object, so it has to
// outlive the mixing state that reads them. The content is computed from fixed seeds (7, 108, 209,
// 310), which keeps the input equal from run to run.
struct Arquivos {
  PastaTemporaria pasta;
  Arquivos() {
    for (int k = 0; k < 4; ++k) {
      std::vector<float> s(60000);
      std::uint32_t r = 7u + static_cast<std::uint32_t>(k) * 101u;
      for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which is defined behaviour and part of the
        // sequence. Changing the width or sign of r changes the input files and with them the
        // hashes.
        r = r * 1664525u + 1013904223u;
        // The top 24 bits of r divided by 2^24 fit a float exactly and lie in [0, 1), so the noise
        // stays within 0.125 of zero. With the 0.4 sine on top the peak stays under 0.53.
        s[i] = 0.25f * (static_cast<float>(r >> 8) / 16777216.0f - 0.5f) +
               0.4f * std::sin(0.003f * static_cast<float>((k + 2) * i));
      }
      escrever_wav_f32(pasta / fmt::format("s{}.wav", k), s, TAXA);
    }
  }
};

// The region takes 50000 frames from frame 500 of the file, so its last read is before frame 50500
// of the 60000 written. The fades of 300 and 700 frames and the bent fade-in curve put region
// gains into the hashes too.
plano::FaixaDoPlano faixa_de(std::string id, int arquivo, std::uint64_t inicio = 0) {
  auto f = faixa(std::move(id), {regiao(fmt::format("s{}.wav", arquivo), inicio, 50000, 500)});
  f.regioes[0].fade_in = 300;
  f.regioes[0].fade_out = 700;
  f.regioes[0].curva_in = 0.4f;
  return f;
}

// The argument names the track whose signal keys the compressor; without it the compressor has no
// outside key.
plano::ProcessamentoDaFaixa eq_e_comp(std::optional<std::string> fonte = std::nullopt) {
  plano::ProcessamentoDaFaixa proc;
  proc.eq = {plano::SecaoDoFiltro{1.02, -1.9, 0.9, -1.9, 0.92}};
  plano::CompDoPlano c;
  c.limiar_db = -24;
  c.razao = 4;
  c.ataque_ms = 3;
  c.solta_ms = 80;
  c.joelho_db = 6;
  c.fonte = std::move(fonte);
  proc.comp = c;
  return proc;
}

// Eight tracks into master, nested buses, a reverb, direct outputs; four output channels.
Plano rico() {
  Plano p = plano_vazio(TAXA);
  auto a = faixa_de("a", 0);
  a.pan = -0.5f;
  a.volume_db = -3;
  // The three values of a send are its bus, its level in dB and whether it leaves before the
  // fader. Track a has one of each kind, so a fader move reaches R but not G3.
  a.sends = {{"R", -6, false}, {"G3", -10, true}};
  a.processamento = eq_e_comp();
  auto b = faixa_de("b", 1, 200);
  b.saida = para_bus("G1");
  b.pan = 0.7f;
  b.sends = {{"R", -9, true}};
  auto c = faixa_de("c", 2);
  c.saida = para_bus("G2");
  c.processamento = eq_e_comp("d");  // keyed by track d
  auto d = faixa_de("d", 3);
  d.saida = para_canal(2);
  auto e = faixa_de("e", 1, 1000);
  e.saida = para_par(2);
  e.volume_db = -6;
  auto f = faixa_de("f", 2);
  f.saida = para_bus("G3");
  f.sends = {{"R", -3, false}, {"R", -20, false}};  // the repeated send counts once
  auto g = faixa_de("g", 0, 3000);
  g.saida = para_bus("G1");
  // No case unmutes g, so it stands for a track that is in the plan, with an output into a bus,
  // and muted throughout.
  g.mudo = true;
  auto h = faixa_de("h", 3);
  // No bus carries this name, so h covers an output whose destination does not exist.
  h.saida = para_bus("nenhum");
  p.faixas = {a, b, c, d, e, f, g, h};
  auto g1 = bus("G1", para_bus("G2"));
  g1.pan = -0.3f;
  auto g2 = bus("G2");
  g2.volume_db = -2;
  g2.cadeia = {{eq_e_comp().comp.value()}};
  auto g3 = bus("G3");
  auto r = bus("R");
  plano::ReverbQzDoPlano rv;
  rv.modelo = dsp::ModeloDoReverbQz::room;
  r.cadeia = {{rv}};
  // Nothing is routed or sent to D: it covers a bus without input that has a direct output.
  auto direto = bus("D", para_canal(3));
  p.buses = {g1, g2, g3, r, direto};
  p.master.volume_db = -1;
  // The master takes channels 0 and 1, while d, e and D go to channels 2 and 3, so direct outputs
  // and the master mix do not overlap in the four-channel output.
  p.master.saida_l = 0;
  p.master.saida_r = 1;
  p.medidores_de_pasta = {{"pasta", {"a", "b", "d"}}};
  return p;
}

// Plug-in latencies on tracks, a bus and the master, and a gate with look-ahead.
Plano com_latencia() {
  Plano p = rico();
  p.faixas[0].processamento->cadeia = {vst("p300")};
  // Unlike track a, b has no processing in rico(), so the optional must be filled before its chain
  // can be set through the arrow.
  p.faixas[1].processamento = plano::ProcessamentoDaFaixa{};
  p.faixas[1].processamento->cadeia = {gate_com_antecipacao(2)};
  p.buses[2].cadeia = {vst("p700")};
  p.master.cadeia = {vst("p100")};
  return p;
}

// One run of a case. The steps of the case edit the plan, the state or the position between calls
// of tocar, and the ramps and delays held in e carry on from one call to the next, as in a player
// whose plan changes while it plays.
struct Corrida {
  Plano p;
  std::unique_ptr<EstadoDaMistura> e;
  std::shared_ptr<PluginsFalsos> plugins;
  std::uint16_t canais = 4;
  std::uint64_t posicao = 0;
  Impressao imp;

  // `n` blocks of `quadros` through the player's path.
  void tocar(int n, std::uint64_t quadros = 256) {
    // Both buffers are sized on each call because steps add and remove tracks and buses, which
    // changes the number of meter slots.
    std::vector<float> saida(quadros * canais), medidores(slots_de_medidores(p));
    // The position outlives the call, so successive calls play on without a gap. A step that
    // writes to posicao makes a jump.
    for (int k = 0; k < n; ++k, posicao += quadros) {
      std::fill(medidores.begin(), medidores.end(), 0.0f);
      preparar_bloco(p, *e, posicao, quadros, canais, saida, medidores);
      imp.somar(saida);
      imp.somar(medidores);
    }
  }
};

struct Caso {
  const char* nome;
  std::function<Plano()> plano;
  std::function<void(Corrida&)> passos;
};

// Has to run before the first tocar of a case built on com_latencia. The keys are the names given
// to vst() there, and the run keeps the same object so that a step can change a latency midway.
void com_plugins(Corrida& c) {
  c.plugins = std::make_shared<PluginsFalsos>();
  c.plugins->latencias = {{"p300", 300}, {"p700", 700}, {"p100", 100}};
  c.e->plugins = c.plugins;
}

// Steps address tracks and buses by index: a to h are tracks 0 to 7, and G1, G2, G3, R and D are
// buses 0 to 4. Inserting into rico() or erasing in a step shifts them. The name of a case is its
// key in the recorded table, so a new or renamed case needs a new line there.
const std::vector<Caso>& casos() {
  static const std::vector<Caso> lista = {
      {"estavel", rico, [](Corrida& c) { c.tocar(12); }},
      {"blocos_irregulares", rico,
       [](Corrida& c) {
         // The sizes run from a single frame to 4096, so ramps are cut at uneven points and one
         // block holds several whole ramps.
         for (std::uint64_t q : {1u, 7u, 128u, 333u, 1024u, 64u, 4096u, 5u}) c.tocar(1, q);
       }},
      {"mudo_solo_e_rotas", rico,
       [](Corrida& c) {
         c.tocar(3);
         c.p.faixas[1].mudo = true;
         c.tocar(3);
         c.p.faixas[2].solo = true;
         c.tocar(3);
         c.p.buses[2].solo = true;  // G3: f and a's pre send come back
         c.tocar(3);
         c.p.faixas[2].solo = false;
         c.p.buses[2].solo = false;
         c.p.buses[0].solo = true;  // G1 -> G2 -> master: b
         c.tocar(3);
         c.p.buses[0].solo = false;
         c.p.buses[1].mudo = true;
         c.tocar(3);
         c.p.buses[1].mudo = false;
         c.p.master.mudo = true;
         c.tocar(2);
         c.p.master.mudo = false;
         c.tocar(3);
       }},
      {"sends_e_reencaminhamento", rico,
       [](Corrida& c) {
         c.tocar(3);
         c.p.faixas[0].sends[0].nivel_db = 0;
         c.tocar(2);
         c.p.faixas[0].sends.erase(c.p.faixas[0].sends.begin());  // a send leaves
         c.tocar(3);
         c.p.faixas[1].sends[0].pre = false;
         c.tocar(3);
         c.p.faixas[0].saida = para_bus("G1");  // a into a bus
         c.p.faixas[3].saida = para_bus("G3");
         c.tocar(4);
         c.p.buses[0].saida = para_bus("G3");  // G1 away from G2
         c.tocar(4);
         c.p.buses[2].saida = para_par(2);  // G3 off the master
         c.tocar(4);
         c.p.faixas[0].pan = 0.9f;
         c.p.buses[1].pan = 0.5f;
         c.p.faixas[2].volume_db = -12;
         c.p.buses[3].volume_db = -4;
         c.tocar(4);
         c.p.faixas.erase(c.p.faixas.begin() + 4);  // a track leaves
         c.p.buses.erase(c.p.buses.begin() + 4);    // a bus leaves
         c.tocar(3);
         c.p.faixas.push_back(faixa_de("novo", 2));
         c.p.faixas.back().sends = {{"R", -6, false}};
         c.p.buses.push_back(bus("novo_bus"));
         c.p.faixas.back().saida = para_bus("novo_bus");
         c.tocar(4);
       }},
      {"laco_de_bus", rico,
       [](Corrida& c) {
         c.tocar(2);
         // Both b (through G1) and c (straight into G2) feed the loop, so the hash covers signal
         // entering it at either bus, and then its return once G2 goes back to the master.
         c.p.buses[1].saida = para_bus("G1");  // G1 -> G2 -> G1
         c.tocar(4);
         c.p.buses[1].saida = {};
         c.tocar(4);
       }},
      {"clique", rico,
       [](Corrida& c) {
         c.tocar(2);
         plano::Clique k;
         // The second section starts at frame 6000. The run goes from frame 512 to 8192, so the
         // change of tempo and metre falls inside a block, not on an edge.
         k.trechos = {{0, 180, 4}, {6000, 140, 3}};
         k.volume_db = -3;
         c.p.clique = k;
         c.tocar(30);
         // Channel 3 is listed twice and channel 9 does not exist among the four outputs.
         c.p.clique->canais = std::vector<std::uint16_t>{3, 3, 2, 9};
         c.tocar(10);
         c.p.clique->volume_db = -12;
         c.p.clique->trechos = {{0, 200, 2}};
         c.tocar(10);
         c.p.clique.reset();
         c.tocar(6);
       }},
      {"analise_e_cadeia_do_master", rico,
       [](Corrida& c) {
         c.p.analise = plano::AnaliseDoPlano{"G2", 0, true};
         c.tocar(6);
         c.p.analise->dono = "a";
         c.p.master.cadeia = {{eq_e_comp().comp.value()}};
         c.tocar(6);
         c.p.analise->dono = std::string(NOME_DO_MASTER);
         c.tocar(6);
         c.p.master.cadeia.clear();  // its stage fades out
         c.p.buses[1].cadeia.clear();
         c.p.faixas[0].processamento.reset();
         c.tocar(6);
       }},
      {"compensacao", com_latencia,
       [](Corrida& c) {
         com_plugins(c);
         c.tocar(8);
         c.posicao = 9000;  // a jump: pre-roll holding every gain
         c.tocar(4);
         c.plugins->latencias["p700"] = 1500;  // a latency changes
         c.tocar(4);
         c.p.faixas[1].mudo = true;
         c.p.faixas[0].sends[1].nivel_db = -30;
         c.tocar(4);
         c.e->rampas.reposicionamento = std::make_pair(c.e->relogio, c.e->relogio + 200);  // a cut
         c.tocar(6);
         c.p.faixas[0].saida = para_bus("G2");
         c.p.buses[2].saida = para_bus("G1");
         c.tocar(8);
         c.p.faixas[0].processamento->cadeia.clear();  // a latency leaves
         c.tocar(8);
       }},
      {"compensacao_com_historico", com_latencia,
       [](Corrida& c) {
         com_plugins(c);
         c.e->historico.emplace();
         c.tocar(6);
         c.p.faixas[5].mudo = true;
         c.tocar(3);
         // This window opens 300 frames before the current clock, so it covers output already
         // made, unlike the windows in the other cases, which start at the clock.
         c.e->rampas.reposicionamento = std::make_pair(c.e->relogio - 300, c.e->relogio + 50);
         c.tocar(6);
       }},
      {"cruzamento", rico,
       [](Corrida& c) {
         c.e->cruzamento = Cruzamento{1500, 20000, 2400, 1, 480, 1};
         c.tocar(14);
         c.e->cruzamento = Cruzamento{6000, 100, 1800, 2, 0, 0};
         // The band fade starts at the current clock and lasts 2000 frames. The 16 blocks that
         // follow cover 4096, so the hash also holds what comes after it.
         c.e->fade_da_banda = FadeDaBandaEmCurso{c.e->relogio, 2000, 5000, 9000, true, 1.0f};
         c.tocar(16);
       }},
      {"sends_saem_na_pre_rolagem", com_latencia,
       [](Corrida& c) {
         com_plugins(c);
         c.tocar(6);
         c.p.faixas[0].sends.clear();
         c.posicao = 20000;  // a jump right after: the pre-roll sees the sends leave
         c.tocar(4);
         c.p.faixas.erase(c.p.faixas.begin() + 1);
         c.plugins->latencias["p300"] = 900;
         c.tocar(4);
         c.e->rampas.reposicionamento = std::make_pair(c.e->relogio, c.e->relogio + 64);
         // After the erase above, index 4 is track f, whose repeated sends to R give way to one
         // pre-fader and one post-fader send.
         c.p.faixas[4].sends = {{"R", -2, true}, {"G3", -8, false}};
         c.tocar(6);
       }},
      {"faixas_repetidas_e_saidas_que_somem", rico,
       [](Corrida& c) {
         c.p.faixas.push_back(c.p.faixas[0]);  // the same id twice
         c.p.faixas.back().volume_db = -9;
         c.tocar(3);
         c.p.faixas[2].saida = para_bus("G3");  // c crossfades to a new output...
         c.tocar(1, 64);
         c.p.faixas.erase(c.p.faixas.begin() + 2);  // ...and leaves the plan halfway
         c.tocar(3);
         c.p.faixas.insert(c.p.faixas.begin() + 2, faixa_de("c", 2));  // and comes back
         c.tocar(4);
         c.p.faixas.pop_back();
         c.tocar(3);
       }},
      {"monitor_ao_vivo", rico,
       [](Corrida& c) {
         c.p.faixas[3].monitor = 1;
         c.p.faixas[5].monitor = 0;
         c.e->canais_de_entrada = 2;
         // Two input channels of 256 frames, which matches the default block size of tocar.
         // Another block size in this case would need another buffer size.
         c.e->entrada_ao_vivo.resize(2 * 256);
         for (std::size_t i = 0; i < c.e->entrada_ao_vivo.size(); ++i)
           c.e->entrada_ao_vivo[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
         c.tocar(6);
       }},
  };
  return lista;
}

// Direct calls of the block mixer in the three modes, with a compensation table of its own.
std::uint64_t modos_diretos() {
  Arquivos arq;
  Impressao imp;
  Plano p = rico();
  TabelasDeCompensacao t;
  // The vectors must have one entry per track, per send or per bus of the plan. They stay valid
  // for the three modes because the steps below change levels but not the shape of the plan. The
  // values add up: 60 + 30 + 10 = 100.
  t.latencia_total = 100;
  t.atraso_das_faixas.assign(p.faixas.size(), 40);
  t.atrasos_dos_envios.resize(p.faixas.size());
  for (std::size_t i = 0; i < p.faixas.size(); ++i) t.atrasos_dos_envios[i].assign(p.faixas[i].sends.size(), 20);
  t.chegada_das_faixas.assign(p.faixas.size(), 60);
  t.atraso_dos_bus.assign(p.buses.size(), 30);
  t.atraso_do_master = 10;
  for (ModoDoBloco modo : {ModoDoBloco::normal, ModoDoBloco::apos_corte, ModoDoBloco::segurando}) {
    // A new state for each mode, so that no ramp or delay line from the previous mode leaks into
    // the next.
    auto e = preparar_mistura(*arq.pasta);
    std::vector<float> saida(4 * 200), medidores(slots_de_medidores(p));
    for (int k = 0; k < 3; ++k) {
      misturar_bloco(p, *e, 200u * k, 200u * k + 100, 200, 4, saida, medidores, nullptr, t, ModoDoBloco::normal);
      imp.somar(saida);
    }
    p.faixas[0].volume_db = -20;
    p.faixas[0].sends[0].nivel_db = -40;
    p.buses[1].volume_db = -10;
    for (int k = 0; k < 3; ++k) {
      // The two positions stay at 600 and 700 for the three blocks. The levels have just changed,
      // so what differs between the modes is how they treat those pending changes.
      misturar_bloco(p, *e, 600, 700, 200, 4, saida, medidores, nullptr, t, modo);
      imp.somar(saida);
      imp.somar(medidores);
    }
    // A normal block at the same position brings out the ramps and delays that the mode left
    // behind, which its own output might not show.
    misturar_bloco(p, *e, 600, 700, 200, 4, saida, medidores, nullptr, t, ModoDoBloco::normal);
    imp.somar(saida);
    p = rico();
  }
  return imp.h;
}

std::map<std::string, std::string> impressoes_atuais() {
  std::map<std::string, std::string> r;
  for (const auto& caso : casos()) {
    // Declared before the run, so it is destroyed after it: the state may still hold these files
    // open when it goes. New files and state per case also make the hashes independent of the
    // order of the list.
    Arquivos arq;
    Corrida c;
    c.p = caso.plano();
    c.e = preparar_mistura(*arq.pasta);
    caso.passos(c);
    r[caso.nome] = fmt::format("{:016x}", c.imp.h);
  }
  r["modos_diretos"] = fmt::format("{:016x}", modos_diretos());
  return r;
}

// A file that cannot be opened gives an empty map, which then fails the size check of the test. If
// a name is repeated, its last line counts.
std::map<std::string, std::string> impressoes_gravadas() {
  std::ifstream in(std::filesystem::path(QZ_IMPRESSOES_DA_MISTURA));
  std::map<std::string, std::string> r;
  std::string linha;
  while (std::getline(in, linha)) {
    if (linha.empty() || linha[0] == '#') continue;
    std::istringstream l(linha);
    std::string nome, h;
    if (l >> nome >> h) r[nome] = h;
  }
  return r;
}

TEST(ImpressoesDaMistura, AsMesmasAmostrasQueAsGravadas) {
  const auto atuais = impressoes_atuais();
  // The presence of the variable is what counts, so an empty value also prints the table.
  if (std::getenv("QZ_REGRAVAR_IMPRESSOES")) {
    for (const auto& [nome, h] : atuais) std::printf("%s %s\n", nome.c_str(), h.c_str());
    GTEST_SKIP() << "table printed";
  }
  const auto gravadas = impressoes_gravadas();
  // Stops here if a case was added or removed without its line in the table. With equal counts but
  // a different name, at() throws and the test fails as well.
  ASSERT_EQ(gravadas.size(), atuais.size()) << QZ_IMPRESSOES_DA_MISTURA;
  for (const auto& [nome, h] : atuais) EXPECT_EQ(h, gravadas.at(nome)) << nome;
}

}  // namespace
}  // namespace qz::motor
