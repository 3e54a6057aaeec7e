// The plan's upper levels: Plano, tracks, regions, sends, outputs, master, buses, a track's
// processing, and the rules every record shares (widths, nearest float, repeated and unknown
// keys, all-or-nothing reading, the commands' sentences).
#include <cmath>
#include <limits>

#include "apoio.hpp"
#include "maior_alocacao.hpp"
#include "qz-studio-motor/plano/plano.hpp"

namespace qz::plano {
namespace {

using namespace teste;

// Holds the three fields a master can't leave out; its chain and mute are absent so that they take
// their defaults. plano_minimo() repeats these same numbers as a record, so the two must change
// together.
constexpr std::string_view MASTER = R"({"volume_db":0,"saida_l":0,"saida_r":1})";

// Splices raw member text, without outer braces, after the master. The comma is added only when
// there is something to follow it, so an empty argument still gives valid JSON. Several members
// must come already joined by commas.
std::string plano_com(std::string_view membros) {
  return std::string(R"({"taxa":48000,"faixas":[],"master":)") + std::string(MASTER) +
         (membros.empty() ? "" : ",") + std::string(membros) + "}";
}

// Takes the inside of the track array, not the array itself: the brackets are added here, and the
// caller joins the tracks with commas.
std::string plano_com_faixas(std::string_view faixas) {
  return std::string(R"({"taxa":48000,"faixas":[)") + std::string(faixas) + "],\"master\":" +
         std::string(MASTER) + "}";
}

// The record that plano_com("") must read as. Fields not set here keep the defaults of the struct,
// so comparing with it also checks that the reader leaves absent optional fields at those same
// defaults.
Plano plano_minimo() {
  Plano p;
  p.taxa = 48000;
  p.master = MasterDoPlano{.volume_db = 0, .saida_l = 0, .saida_r = 1};
  return p;
}

TEST(Plano, FormasCamposOpcionaisELargurasDaTaxa) {
  Plano minimo = plano_minimo();
  Plano taxa_maxima = minimo;
  // The largest 32-bit unsigned value, 2^32 - 1. The table below accepts it and refuses
  // 4294967296, one more, so the limit is pinned from both sides.
  taxa_maxima.taxa = 4294967295u;
  Plano com_partes = minimo;
  com_partes.clique = Clique{.trechos = {}, .volume_db = -6};
  com_partes.analise = AnaliseDoPlano{.dono = "__master", .posicao = 0};
  com_partes.medidores_de_pasta = {MedidorDePasta{.id = "m"}};
  com_partes.buses = {BusDoPlano{.id = "B1", .volume_db = -2, .saida = {SaidaDaFaixa::Master{}}}};

  const std::string minimo_texto = plano_com("");
  // In array form the position names the field: the three required ones come first and four
  // optional ones follow, so 3 and 7 elements read, while 2 and 8 are refused. Null stands for
  // absence only in `clique` and `analise`; a list that may be left out still refuses null. The
  // texts built by plano_com inside the braces are temporaries that last until this call ends. The
  // cases hold only views of them, so moving the list to a variable would leave those views
  // dangling.
  conferir<Plano>(ler_plano, {
      {minimo_texto, minimo},
      {R"([48000,[],{"volume_db":0,"saida_l":0,"saida_r":1}])", minimo},
      {R"([48000,[],{"volume_db":0,"saida_l":0,"saida_r":1},null,[],null,[]])", minimo},
      {R"([48000,[],{"volume_db":0,"saida_l":0,"saida_r":1},null,[],null,[],1])",
       Recusa{"invalid length 8, expected fewer elements"}},
      {R"([48000,[]])", Recusa{"struct Plano with 7 elements"}},
      {R"([])", Recusa{"invalid length 0"}},
      {plano_com(R"("clique":null,"analise":null)"), minimo},
      {plano_com(R"("clique":{"trechos":[],"volume_db":-6},"analise":{"dono":"__master","posicao":0},)"
                 R"("medidores_de_pasta":[["m"]],)"
                 R"("buses":[{"id":"B1","volume_db":-2,"saida":{"tipo":"master"}}])"),
       com_partes},
      {R"({"taxa":4294967295,"faixas":[],"master":{"volume_db":0,"saida_l":0,"saida_r":1}})",
       taxa_maxima},
      {R"({"taxa":48000.0,"faixas":[],"master":{"volume_db":0,"saida_l":0,"saida_r":1}})",
       Recusa{"invalid type: floating point `48000.0`, expected u32"}},
      {R"({"taxa":4.8e4,"faixas":[],"master":{"volume_db":0,"saida_l":0,"saida_r":1}})",
       Recusa{"expected u32"}},
      {R"({"taxa":-1,"faixas":[],"master":{"volume_db":0,"saida_l":0,"saida_r":1}})",
       Recusa{"invalid value: integer `-1`, expected u32"}},
      {R"({"taxa":4294967296,"faixas":[],"master":{"volume_db":0,"saida_l":0,"saida_r":1}})",
       Recusa{"invalid value: integer `4294967296`, expected u32"}},
      {R"({"taxa":"48000","faixas":[],"master":{"volume_db":0,"saida_l":0,"saida_r":1}})",
       Recusa{"expected u32"}},
      {R"({"taxa":48000,"faixas":null,"master":{"volume_db":0,"saida_l":0,"saida_r":1}})",
       Recusa{"invalid type: null, expected a sequence"}},
      {plano_com(R"("buses":null)"), Recusa{"invalid type: null, expected a sequence"}},
      {plano_com(R"("medidores_de_pasta":null)"), Recusa{"expected a sequence"}},
      {R"({"taxa":48000,"master":{"volume_db":0,"saida_l":0,"saida_r":1}})",
       Recusa{"missing field `faixas`"}},
      {R"({"taxa":48000,"faixas":[]})", Recusa{"missing field `master`"}},
      {R"({"faixas":[],"master":{"volume_db":0,"saida_l":0,"saida_r":1}})",
       Recusa{"missing field `taxa`"}},
      {"null", Recusa{"invalid type: null, expected struct Plano"}},
      {"48000", Recusa{"expected struct Plano"}},
      {R"("plano")", Recusa{"expected struct Plano"}},
      {"true", Recusa{"expected struct Plano"}},
  });
}

// The plan arrives as a parsed value: a key written twice counts once, with its last value,
// and neither the order of the keys nor an unknown key (whatever it holds) changes anything.
TEST(Plano, ChavesRepetidasEDesconhecidas) {
  Plano minimo = plano_minimo();
  Plano taxa_44100 = minimo;
  taxa_44100.taxa = 44100;
  // The first two cases differ only in which `taxa` comes last. An unreadable value that is later
  // replaced does no harm, while a good value followed by a bad one is refused. Keys are matched
  // by exact case, so "Taxa" counts as unknown and its text value is not checked as a rate.
  conferir<Plano>(ler_plano, {
      {R"({"taxa":"x","taxa":48000,"faixas":[],"master":{"volume_db":0,"saida_l":0,"saida_r":1}})",
       minimo},
      {R"({"taxa":48000,"taxa":"x","faixas":[],"master":{"volume_db":0,"saida_l":0,"saida_r":1}})",
       Recusa{"expected u32"}},
      {R"({"taxa":48000,"faixas":[],"taxa":44100,"master":{"volume_db":0,"saida_l":0,"saida_r":1}})",
       taxa_44100},
      {R"({"master":{"saida_r":1,"volume_db":0,"saida_l":0},"faixas":[],"taxa":48000})", minimo},
      {R"({"master":{"volume_db":0,"saida_l":0,"saida_r":1,"saida_r":1},"faixas":[],"taxa":48000})",
       minimo},
      {plano_com(R"("versao":{"a":[1,{"b":null}],"c":"\u00e9"},"Taxa":"não","":null)"), minimo},
      {plano_com(R"("buses":[{"id":"B","volume_db":0,"saida":["master"],"cadeia":[],"x":[[[]]]}])"),
       [&] {
         // Built in place and called at once, since only this case needs it. The bus leaves
         // volume_db unset although the text writes 0, so the comparison also relies on the
         // struct's default being 0.
         Plano p = minimo;
         p.buses = {BusDoPlano{.id = "B", .saida = {SaidaDaFaixa::Master{}}}};
         return p;
       }()},
  });
}

// One unreadable element anywhere rejects the whole plan: no track or stage is skipped.
TEST(Plano, UmValorRuimRecusaOPlanoInteiro) {
  const std::string faixa =
      R"({"id":"f","mudo":false,"solo":false,"volume_db":0,"pan":0,"saida":{"tipo":"master"},"regioes":[]})";
  // Differs from the good track only in `pan`, written as a string instead of a number, so a
  // refusal can only come from that value.
  const std::string ruim =
      R"({"id":"f","mudo":false,"solo":false,"volume_db":0,"pan":"0","saida":{"tipo":"master"},"regioes":[]})";
  // The control for the refusals below: two copies of the good track are accepted, which also
  // shows that the reader does not refuse tracks that share an id.
  auto boa = ler_plano(analisar_ou_falhar(plano_com_faixas(faixa + "," + faixa)));
  ASSERT_TRUE(boa.has_value()) << boa.error();
  EXPECT_EQ(boa->faixas.size(), 2u);

  // In each text the bad element follows good ones, so a reader that stopped early and returned
  // what it had collected would be caught. The second bus lacks its output, and the second folder
  // meter has a wrong value one level deeper, inside its own list.
  for (const std::string& texto : {
           plano_com_faixas(faixa + "," + faixa + "," + ruim),
           plano_com(R"("buses":[{"id":"a","volume_db":0,"saida":["master"]},{"id":"b","volume_db":0}])"),
           plano_com(R"("medidores_de_pasta":[["a"],["b",[1]]])"),
       }) {
    SCOPED_TRACE(texto);
    auto lido = ler_plano(analisar_ou_falhar(texto));
    EXPECT_FALSE(lido.has_value());
  }
  // The master's chain: a good stage then a stage of an unknown kind.
  auto lido = ler_plano(analisar_ou_falhar(
      R"({"taxa":1,"faixas":[],"master":{"volume_db":0,"saida_l":0,"saida_r":1,)"
      R"("cadeia":[["vst","p"],{"tipo":"chorus"}]}})"));
  // Stop here if the plan was accepted, because the next line reads the error, which exists only
  // after a refusal. The fragment shows that the cause found deep in the chain reaches the caller
  // of ler_plano.
  ASSERT_FALSE(lido.has_value());
  EXPECT_THAT(lido.error(), ::testing::HasSubstr("unknown variant `chorus`"));
}

// A hostile plan: a long array whose first track is unreadable. The reader refuses it with an
// error value and never asks for room for the records the array claims to hold.
TEST(Plano, ArrayHostilDeFaixasERecusadoSemReservarPeloTamanho) {
  json::Json plano = analisar_ou_falhar(plano_com(""));
  // Parentheses matter: a count and a value give 200000 copies of the number 0, while braces would
  // list two elements. The document is built before the measurement starts, so its own large block
  // is not counted against the reader.
  plano["faixas"] = json::Json(json::Json::array_t(200000, json::Json(0)));
  // Declared outside the lambda so that the result outlives the measured call and can be checked
  // after it.
  Resultado<Plano> lido;
  const std::size_t maior = qz::teste::maior_alocacao_durante([&] { lido = ler_plano(plano); });
  ASSERT_FALSE(lido.has_value());
  EXPECT_THAT(lido.error(), ::testing::HasSubstr("expected struct FaixaDoPlano"));
  // Even at one byte per record, room for 200000 tracks would need 200000 bytes, far over this
  // bound. The slack below it is for the small strings of the error message.
  EXPECT_LT(maior, 4096u) << "room for 200000 tracks was asked for before any was read";
}

TEST(Plano, FrasesDosComandos) {
  const json::Json bom = analisar_ou_falhar(plano_com(""));
  // Four different causes: null, missing fields, an array that is too short, and a plain string.
  // Each must give the same sentence, so the detailed reason from ler_plano must not leak into
  // what the commands answer.
  for (const char* ruim : {"null", R"({"taxa":48000})", "[48000]", R"("x")"}) {
    SCOPED_TRACE(ruim);
    const json::Json v = analisar_ou_falhar(ruim);
    auto tocar = ler_plano_para_tocar(v);
    ASSERT_FALSE(tocar.has_value());
    // Compared whole and not by fragment, so that text added before or after the sentence also
    // fails.
    EXPECT_EQ(tocar.error(), "O projeto está com um formato que esta versão não toca.");
    auto exportar = ler_plano_para_exportar(v);
    ASSERT_FALSE(exportar.has_value());
    EXPECT_EQ(exportar.error(), "O projeto está com um formato que esta versão não exporta.");
  }
  // A good plan must pass through the command's reader unchanged, not merely be accepted.
  auto tocar = ler_plano_para_tocar(bom);
  ASSERT_TRUE(tocar.has_value());
  EXPECT_TRUE(*tocar == plano_minimo());
  EXPECT_TRUE(ler_plano_para_exportar(bom).has_value());
  // No reader returns this sentence in these tests; the comparison pins its wording.
  EXPECT_EQ(TEXTO_STUDIO_TRAVOU, "O Studio travou; feche e abra de novo.");
}

// A rate of 0 reads, as every other value does, but no engine can run at it: the commands that
// hand the plan to the engine refuse it with their sentence.
TEST(Plano, TaxaZeroLidaMasRecusadaPorQuemLevaAoMotor) {
  // Written out by hand because plano_com always puts 48000 as the rate.
  const json::Json zero = analisar_ou_falhar(R"({"taxa":0,"faixas":[],"master":)" + std::string(MASTER) + "}");
  // The plain reader must accept the zero first. That proves the refusals below come from the
  // commands' own check and not from reading.
  auto lido = ler_plano(zero);
  ASSERT_TRUE(lido.has_value()) << lido.error();
  EXPECT_EQ(lido->taxa, 0u);
  auto tocar = ler_plano_para_tocar(zero);
  ASSERT_FALSE(tocar.has_value());
  EXPECT_EQ(tocar.error(), "O projeto está com um formato que esta versão não toca.");
  auto exportar = ler_plano_para_exportar(zero);
  ASSERT_FALSE(exportar.has_value());
  EXPECT_EQ(exportar.error(), "O projeto está com um formato que esta versão não exporta.");
  // The smallest rate above zero is let through, so the commands' check here excludes zero and
  // sets no practical minimum.
  const json::Json um = analisar_ou_falhar(R"({"taxa":1,"faixas":[],"master":)" + std::string(MASTER) + "}");
  EXPECT_TRUE(ler_plano_para_tocar(um).has_value());
}

// Sets only the id and the output; the name, switches, levels and lists stay at the struct's
// defaults. The tables use it as the expected record for texts that write those same values
// explicitly.
FaixaDoPlano faixa_minima() {
  return FaixaDoPlano{.id = "f1", .saida = {SaidaDaFaixa::Master{}}};
}

TEST(FaixaDoPlano, CamposObrigatoriosPadroesEMonitor) {
  FaixaDoPlano minima = faixa_minima();
  FaixaDoPlano pan_a_direita = minima;
  pan_a_direita.pan = 1;
  pan_a_direita.volume_db = -12.5f;
  FaixaDoPlano monitor_maximo = minima;
  // The top of the 16-bit range. The table refuses 70000 and -1 instead of wrapping them: 70000
  // cut to 16 bits would silently become 4464, a different input.
  monitor_maximo.monitor = 65535;
  // Gives each field before `processamento` a value other than its default, so that two swapped
  // positions in the array form would show up as a different record. An empty object for
  // `processamento` must read as a present record with its defaults.
  FaixaDoPlano completa{
      .id = "f2", .nome = "Voz", .mudo = true, .solo = true, .volume_db = 6, .pan = -0.25f,
      .saida = {SaidaDaFaixa::Bus{"B1"}},
      .regioes = {Regiao{.id = "r", .arquivo = "a.wav", .duracao = 10}},
      .sends = {SendDoPlano{.bus = "B1", .nivel_db = -3, .pre = true}},
      .processamento = ProcessamentoDaFaixa{},
      .monitor = 3};

  // Leaves out `pan` on purpose: each case adds it, and the one case that uses the base alone must
  // be refused for lacking it.
  constexpr std::string_view base =
      R"("id":"f1","mudo":false,"solo":false,"volume_db":0,"saida":{"tipo":"master"},"regioes":[])";
  // Added members come after the base, so they can override it: a case with "volume_db":-12.5
  // writes that key twice and the later value counts. The "mudo":0 case replaces the valid false
  // in the same way.
  auto com = [&](std::string_view mais) { return "{" + std::string(base) + "," + std::string(mais) + "}"; };
  // An absent `monitor` and a null one read alike, but `nome` and `sends` may only be left out,
  // not set to null. The array form needs 8 elements, up to `regioes`, and takes at most 11.
  conferir<FaixaDoPlano>(ler_faixa_do_plano, {
      {com(R"("pan":0)"), minima},
      {com(R"("pan":1,"volume_db":-12.5)"), pan_a_direita},
      {com(R"("pan":0,"monitor":null,"processamento":null,"sends":[],"nome":"")"), minima},
      {com(R"("pan":0,"monitor":65535)"), monitor_maximo},
      {com(R"("pan":0,"monitor":70000)"), Recusa{"expected u16"}},
      {com(R"("pan":0,"monitor":-1)"), Recusa{"expected u16"}},
      {com(R"("pan":0,"monitor":1.0)"), Recusa{"expected u16"}},
      {com(R"("pan":"0")"), Recusa{"invalid type: string \"0\", expected f32"}},
      {"{" + std::string(base) + "}", Recusa{"missing field `pan`"}},
      {com(R"("pan":0,"nome":null)"), Recusa{"expected a string"}},
      {com(R"("pan":0,"mudo":0)"), Recusa{"expected a boolean"}},
      {com(R"("pan":0,"sends":null)"), Recusa{"expected a sequence"}},
      {R"({"id":"f1","solo":false,"volume_db":0,"pan":0,"saida":{"tipo":"master"},"regioes":[]})",
       Recusa{"missing field `mudo`"}},
      {R"({"id":"f1","mudo":false,"solo":false,"volume_db":0,"pan":0,"regioes":[]})",
       Recusa{"missing field `saida`"}},
      {R"({"id":"f1","mudo":false,"solo":false,"volume_db":0,"pan":0,"saida":["master"]})",
       Recusa{"missing field `regioes`"}},
      {R"({"mudo":false,"solo":false,"volume_db":0,"pan":0,"saida":["master"],"regioes":[]})",
       Recusa{"missing field `id`"}},
      // Array form: `nome` sits second, so the shortest array still names it.
      {R"(["f1","",false,false,0,0,["master"],[]])", minima},
      {R"(["f2","Voz",true,true,6,-0.25,["bus","B1"],[["r","a.wav",0,0,10,0,0,0]],)"
       R"([["B1",-3,true]],{},3])", completa},
      {R"(["f2","Voz",true,true,6,-0.25,["bus","B1"],[],[],null,3,0])",
       Recusa{"invalid length 12, expected fewer elements"}},
      {R"(["f1","",false,false,0,0,["master"]])", Recusa{"struct FaixaDoPlano with 11 elements"}},
      {R"(["f1",false,false,0,0,["master"],[]])", Recusa{"expected a string"}},
  });
}

TEST(Regiao, PadroesLargurasEArrays) {
  // Leaves the two curves, the normalizing gain and `ate_loop` unset, so the shortest texts below
  // check their defaults. The other fields hold distinct numbers, which makes an exchange between
  // neighbouring positions visible.
  Regiao minima{.id = "r1", .arquivo = "Audio/a.wav", .inicio = 10, .offset = 20, .duracao = 30,
                .fade_in = 4, .fade_out = 5, .ganho_db = -3};
  Regiao maxima = minima;
  // All four take 2^64 - 1. Reading them through a double would round to 2^64 and lose the exact
  // value, so this also shows that large positions stay integers.
  maxima.inicio = maxima.offset = maxima.duracao = maxima.ate_loop =
      std::numeric_limits<std::uint64_t>::max();
  Regiao completa = minima;
  // 0.5, -1 and 2.25 have exact binary forms, so the comparison can use plain equality without a
  // tolerance.
  completa.curva_in = 0.5f;
  completa.curva_out = -1;
  completa.normalizar_db = 2.25f;
  completa.ate_loop = 90;
  Regiao silenciosa = minima;
  // A region of zero length is valid to the reader; whoever uses the record must be ready for it.
  silenciosa.duracao = 0;
  Regiao ganho_inteiro = minima;
  ganho_inteiro.ganho_db = 4;

  // Omits `duracao` and `ganho_db` so that each case can give them its own value or leave one out.
  constexpr std::string_view chaves =
      R"("id":"r1","arquivo":"Audio/a.wav","inicio":10,"offset":20,"fade_in":4,"fade_out":5)";
  auto com = [&](std::string_view mais) {
    return "{" + std::string(chaves) + "," + std::string(mais) + "}";
  };
  // Kept as text so that the digits reach the parser exactly as written. The case with
  // 18446744073709551616, one more, must be refused and not wrap to 0.
  const std::string u64_maximo = "18446744073709551615";
  // `ate_loop` has a default when absent, yet null is refused: a default does not make a field
  // nullable. A whole number such as 4 is accepted for a float field, but the string "4" is not.
  // Array forms run from 8 elements, with the last four at their defaults, to 12.
  conferir<Regiao>(ler_regiao, {
      {com(R"("duracao":30,"ganho_db":-3)"), minima},
      {com(R"("duracao":30,"ganho_db":-3,"curva_in":0.5,"curva_out":-1,"normalizar_db":2.25,"ate_loop":90)"),
       completa},
      {com(R"("duracao":0,"ganho_db":-3)"), silenciosa},
      {com(R"("duracao":30,"ganho_db":4)"), ganho_inteiro},
      {R"({"id":"r1","arquivo":"Audio/a.wav","inicio":)" + u64_maximo + R"(,"offset":)" + u64_maximo +
           R"(,"duracao":)" + u64_maximo + R"(,"fade_in":4,"fade_out":5,"ganho_db":-3,"ate_loop":)" +
           u64_maximo + "}",
       maxima},
      {com(R"("duracao":18446744073709551616,"ganho_db":-3)"), Recusa{"expected u64"}},
      {com(R"("duracao":-30,"ganho_db":-3)"), Recusa{"expected u64"}},
      {com(R"("duracao":30,"ganho_db":-3,"ate_loop":null)"), Recusa{"invalid type: null, expected u64"}},
      {com(R"("duracao":30,"ganho_db":"4")"), Recusa{"expected f32"}},
      {com(R"("duracao":30,"ganho_db":-3,"curva_in":null)"), Recusa{"expected f32"}},
      {com(R"("duracao":30)"), Recusa{"missing field `ganho_db`"}},
      {R"({"id":"r1","inicio":1,"offset":2,"duracao":3,"fade_in":4,"fade_out":5,"ganho_db":0})",
       Recusa{"missing field `arquivo`"}},
      {R"(["r1","Audio/a.wav",10,20,30,4,5,-3])", minima},
      {R"(["r1","Audio/a.wav",10,20,30,4,5,-3,0.5,-1,2.25,90])", completa},
      {R"(["r1","Audio/a.wav",10,20,30,4,5,-3,0.5,-1,2.25,90,0])", Recusa{"fewer elements"}},
      {R"(["r1","Audio/a.wav",10,20,30,4,5])", Recusa{"struct Regiao with 12 elements"}},
      {R"("r1")", Recusa{"expected struct Regiao"}},
  });
}

TEST(SendDoPlano, PosFaderPorPadrao) {
  // The reader sees one send on its own, so a `bus` that names nothing is still accepted, and -200
  // dB is kept as written. `pre` comes last, so an array of two elements leaves it false, and a
  // fourth element is refused. The number 1 does not pass for true.
  conferir<SendDoPlano>(ler_send_do_plano, {
      {R"({"bus":"B1","nivel_db":-6})", SendDoPlano{.bus = "B1", .nivel_db = -6, .pre = false}},
      {R"({"bus":"B1","nivel_db":-6,"pre":true})", SendDoPlano{.bus = "B1", .nivel_db = -6, .pre = true}},
      {R"(["nenhum",-200])", SendDoPlano{.bus = "nenhum", .nivel_db = -200}},
      {R"(["B1",-6,false,1])", Recusa{"fewer elements"}},
      {R"({"bus":"B1","nivel_db":-6,"pre":1})", Recusa{"expected a boolean"}},
      {R"({"bus":7,"nivel_db":-6})", Recusa{"expected a string"}},
      {R"({"nivel_db":-6})", Recusa{"missing field `bus`"}},
  });
}

TEST(SaidaDaFaixa, UniaoPorTipoNasDuasFormas) {
  const SaidaDaFaixa master{SaidaDaFaixa::Master{}};
  const SaidaDaFaixa estereo{SaidaDaFaixa::Estereo{2}};
  // The two forms differ in strictness. An object may carry fields its kind does not use, so
  // master with a `canal` reads, but an array may hold only the fields of its kind. Lengths in the
  // errors count what follows the kind: ["master",3] is reported as length 1 and ["estereo"] as
  // length 0. With `tipo` written twice the last one decides which fields are needed, so bus
  // followed by master needs no `id`.
  conferir<SaidaDaFaixa>(ler_saida_da_faixa, {
      {R"({"tipo":"estereo","canal":2})", estereo},
      {R"(["estereo",2])", estereo},
      {R"({"canal":2,"tipo":"estereo"})", estereo},
      {R"({"tipo":"direta","canal":65535})", SaidaDaFaixa{SaidaDaFaixa::Direta{65535}}},
      {R"(["direta",0])", SaidaDaFaixa{SaidaDaFaixa::Direta{0}}},
      {R"({"tipo":"master","canal":3})", master},
      {R"({"tipo":"master","id":{"x":[1]}})", master},
      {R"(["master"])", master},
      {R"({"tipo":"bus","id":"B1","extra":true})", SaidaDaFaixa{SaidaDaFaixa::Bus{"B1"}}},
      {R"(["bus","B1"])", SaidaDaFaixa{SaidaDaFaixa::Bus{"B1"}}},
      {R"({"tipo":"bus","tipo":"master"})", master},
      {R"({"tipo":"direta","canal":"x","canal":1})", SaidaDaFaixa{SaidaDaFaixa::Direta{1}}},
      {R"(["master",3])", Recusa{"invalid length 1, expected fewer elements"}},
      {R"(["estereo"])", Recusa{"invalid length 0"}},
      {R"(["estereo",2,3])", Recusa{"fewer elements"}},
      {R"(["bus",3])", Recusa{"expected a string"}},
      {R"({"tipo":"Master"})", Recusa{"unknown variant `Master`, expected one of `master`, `direta`, `estereo`, `bus`"}},
      {R"({"tipo":"estereo"})", Recusa{"missing field `canal`"}},
      {R"({"tipo":"bus"})", Recusa{"missing field `id`"}},
      {R"({"tipo":"direta","canal":65536})", Recusa{"expected u16"}},
      {R"({"tipo":"direta","canal":-1})", Recusa{"expected u16"}},
      {R"({"canal":2})", Recusa{"missing field `tipo`"}},
      {R"([])", Recusa{"missing field `tipo`"}},
      {R"({"tipo":null})", Recusa{"invalid type: null"}},
      {R"([3])", Recusa{"invalid type: integer `3`"}},
      {R"("master")", Recusa{"invalid type: string \"master\""}},
      {"null", Recusa{"invalid type: null"}},
  });
}

TEST(MasterEBus, PadroesQueDiferemDaFaixa) {
  // Left and right may name the same channel, as with 4 and 4; the reader does not require them to
  // differ. In the array form the chain comes fourth and `mudo` last, so muting by position means
  // writing the chain too.
  conferir<MasterDoPlano>(ler_master_do_plano, {
      {R"({"volume_db":-1,"saida_l":4,"saida_r":4})",
       MasterDoPlano{.volume_db = -1, .saida_l = 4, .saida_r = 4}},
      {R"([0,0,1,[["vst","p"]],true])",
       MasterDoPlano{.saida_r = 1, .cadeia = {EtapaDoPlano{VstDoPlano{"p"}}}, .mudo = true}},
      {R"({"volume_db":0,"saida_l":0,"saida_r":1,"cadeia":null})", Recusa{"expected a sequence"}},
      {R"({"volume_db":0,"saida_l":0,"saida_r":65536})", Recusa{"expected u16"}},
      {R"({"volume_db":0,"saida_l":0})", Recusa{"missing field `saida_r`"}},
      {R"([0,0])", Recusa{"struct MasterDoPlano with 5 elements"}},
  });
  // Unlike a track, a bus may leave out `mudo`, `solo` and `pan`. Only the id, the volume and the
  // output are required, but in the array form the output sits seventh, so everything before it
  // has to be written. Being optional does not let `pan` be null.
  conferir<BusDoPlano>(ler_bus_do_plano, {
      {R"({"id":"B1","volume_db":-4,"saida":["direta",7]})",
       BusDoPlano{.id = "B1", .volume_db = -4, .saida = {SaidaDaFaixa::Direta{7}}}},
      {R"(["B1","Voz",true,true,-4,0.5,["master"],[]])",
       BusDoPlano{.id = "B1", .nome = "Voz", .mudo = true, .solo = true, .volume_db = -4, .pan = 0.5f,
                  .saida = {SaidaDaFaixa::Master{}}}},
      {R"({"id":"B1","saida":["master"]})", Recusa{"missing field `volume_db`"}},
      {R"({"id":"B1","volume_db":0})", Recusa{"missing field `saida`"}},
      {R"({"id":"B1","volume_db":0,"saida":["master"],"pan":null})", Recusa{"expected f32"}},
      // The array form cannot skip `nome`, `mudo`, `solo` to reach `volume_db`.
      {R"(["B1",-4,["master"]])", Recusa{"expected a string"}},
  });
}

TEST(ProcessamentoDaFaixa, SecoesDoFiltroEPartesOpcionais) {
  // Each field has a default, so an empty object, an empty array and a text that spells out the
  // defaults must all give this record.
  const ProcessamentoDaFaixa vazio{};
  GateDoPlano gate{.limiar_db = -40, .faixa_db = -80, .ataque_ms = 1, .segura_ms = 10, .solta_ms = 50};
  CompDoPlano comp{.limiar_db = -20, .razao = 4, .ataque_ms = 5, .solta_ms = 100, .ganho_db = 2};
  // A filter section is exactly five numbers and has no form with named keys, unlike the gate and
  // the compressor, which read from either form. The compressor needs only its first five fields
  // here and the rest take defaults, yet its error for a short array names all 14. That is why
  // [1,2,3,4] is refused while an object with five keys reads.
  conferir<ProcessamentoDaFaixa>(ler_processamento_da_faixa, {
      {"{}", vazio},
      {"[]", vazio},
      {R"({"gate":null,"comp":null,"eq":[],"cadeia":[],"inverter":false})", vazio},
      {R"({"inverter":true,"eq":[[1,0,0,0,0],[0.1,-2,1e-3,-1.5,0.5625]]})",
       ProcessamentoDaFaixa{.inverter = true,
                            .eq = {{1, 0, 0, 0, 0}, {0.1, -2, 1e-3, -1.5, 0.5625}}}},
      {R"([false,[],[-40,-80,1,10,50],{"limiar_db":-20,"razao":4,"ataque_ms":5,"solta_ms":100,"ganho_db":2}])",
       ProcessamentoDaFaixa{.gate = gate, .comp = comp}},
      {R"({"eq":[[1,0,0]]})", Recusa{"invalid length 3, expected an array of length 5"}},
      {R"({"eq":[[1,0,0,0,0,0]]})", Recusa{"invalid length 6, expected fewer elements"}},
      {R"({"eq":[{"b0":1,"b1":0,"b2":0,"a1":0,"a2":0}]})", Recusa{"invalid type: map"}},
      {R"({"eq":[[1,0,0,0,"0"]]})", Recusa{"expected f64"}},
      {R"({"eq":[1,0,0,0,0]})", Recusa{"invalid type: integer `1`"}},
      {R"({"eq":null})", Recusa{"expected a sequence"}},
      {R"({"gate":{"limiar_db":-40}})", Recusa{"missing field `faixa_db`"}},
      {R"({"comp":[1,2,3,4]})", Recusa{"struct CompDoPlano with 14 elements"}},
      {R"({"inverter":null})", Recusa{"expected a boolean"}},
      {R"([false,[],null,null,[],1])", Recusa{"fewer elements"}},
  });
  // Coefficients are 64-bit: 0.1 stays the double nearest 0.1, not the float.
  auto lido = ler_processamento_da_faixa(analisar_ou_falhar(R"({"eq":[[0.1,0,0,0,0]]})"));
  // Must stop the test on failure: the next line reads through the result and indexes the first
  // section.
  ASSERT_TRUE(lido.has_value());
  // The nearest float to 0.1 is about 0.1000000015, so a coefficient that passed through 32 bits
  // on the way would fail this exact comparison.
  EXPECT_EQ(lido->eq[0][0], 0.1);
}

// Every 32-bit float field takes the float nearest the number read; past the largest float
// that is infinity (nothing is clamped while reading).
TEST(ConvencoesDeLeitura, FloatDe32BitsMaisProximo) {
  // Hides the template of the same name that the using directive brings in. This table needs the
  // digits as text and a float, not a record or a refusal.
  struct Caso {
    const char* numero;
    float esperado;
  };
  const float maximo = std::numeric_limits<float>::max();
  const float infinito = std::numeric_limits<float>::infinity();
  // Near 2^24 floats are 2 apart, so 16777217 lies midway between 16777216 and 16777218 and goes
  // to the one with the even significand, the lower; 16777219 goes up to 16777220 by the same
  // rule. 1e39 fits in a double, so it parses normally and becomes infinity only when narrowed. At
  // the other end, 1e-46 is under half the smallest subnormal and becomes 0.
  const Caso casos[] = {
      {"0.1", 0.1f},
      {"4", 4.0f},
      {"-0.0", -0.0f},
      {"16777217", 16777216.0f},          // halfway between two floats: to even
      {"16777219", 16777220.0f},
      {"18446744073709551615", 18446744073709551615.0f},
      {"-9223372036854775808", -9223372036854775808.0f},
      {"3.4028234663852886e38", maximo},
      {"3.4028235e38", maximo},
      {"3.4028235677973362e38", maximo},  // just below the halfway point past FLT_MAX
      {"3.4028235677973366e38", infinito},  // the halfway point rounds to even: infinity
      {"1e39", infinito},
      {"-1e39", -infinito},
      {"1.401298464324817e-45", std::numeric_limits<float>::denorm_min()},
      {"1e-46", 0.0f},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.numero);
    // The digits are pasted into the text so that the whole path is tested, from parsing to
    // narrowing. A send serves as the carrier because it needs just one other field.
    auto lido = ler_send_do_plano(analisar_ou_falhar(std::string(R"({"bus":"b","nivel_db":)") + c.numero + "}"));
    ASSERT_TRUE(lido.has_value()) << lido.error();
    EXPECT_EQ(lido->nivel_db, c.esperado);
    // Equality treats -0.0 and 0.0 as the same value, so the sign bit is needed to show that a
    // negative zero keeps its sign.
    EXPECT_EQ(std::signbit(lido->nivel_db), std::signbit(c.esperado));
  }
}

}  // namespace
}  // namespace qz::plano
