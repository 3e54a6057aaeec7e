// Stages and the effect records they carry: the union tagged by "tipo", the simple stage
// records, the dynamics, the band equaliser and the full delay and reverb, with their
// enumerations.
#include "apoio.hpp"
#include "qz-studio-motor/plano/etapas.hpp"

namespace qz::plano {
namespace {

using namespace teste;

// Wraps a record in the union, so the rows below compare whole stages, the kind held included.
EtapaDoPlano etapa(EtapaDoPlano::Conteudo c) { return EtapaDoPlano{std::move(c)}; }

// In an object `tipo` may stand anywhere and unknown keys such as `nome` are ignored; in an array
// the kind comes first and the record's own positions follow. Length refusals leave the kind out
// of the count: `["reverb",0.5,0.4]` is refused as a ReverbDoPlano with 5 elements.
TEST(EtapaDoPlano, TiposFormasEConteudo) {
  // pre_atraso_ms is 0 because the object row omits it and must still match. The array row has to
  // write that 0 to reach largura and mix after it.
  const ReverbDoPlano reverb{.tamanho = 0.5f, .amortecimento = 0.4f, .pre_atraso_ms = 0, .largura = 1, .mix = 0.3f};
  const CompDoPlano comp{.limiar_db = -18, .razao = 4, .ataque_ms = 10, .solta_ms = 120, .ganho_db = 3};
  const GateDoPlano gate{.limiar_db = -50, .faixa_db = -80, .ataque_ms = 1, .segura_ms = 20, .solta_ms = 100};
  // The row sends only `ligado` for this cut, so the cut record's own defaults fill in 80 Hz and
  // 24, not the 18000 Hz that eq-qz gives a wholly absent `lpf`.
  EqQzDoPlano eq_qz_lpf;
  eq_qz_lpf.lpf = CorteNoPlano{.ligado = true, .freq_hz = 80, .inclinacao = 24};
  // In the array form the element after the bands is the high-pass cut and the one after that the
  // low-pass, so a single cut there must land in hpf.
  EqQzDoPlano eq_qz_posicional;
  eq_qz_posicional.bandas = {BandaNoPlano{}};
  eq_qz_posicional.hpf = CorteNoPlano{.ligado = true};
  EqQzDoPlano solo_2;
  solo_2.solo = 2;
  // The array form of delay-qz starts with the model, but the struct declares it after tempo_ms,
  // and designated initialisers have to follow the declaration.
  const DelayQzDoPlano tape{.tempo_ms = 500, .modelo = ModeloDoDelayQzNoPlano::tape};

  // Surplus array elements are refused here with "fewer elements", while the readers of single
  // records, tested further down, answer "invalid length". An eq section has exactly five numbers,
  // so both four and six fail. Kind names match letter for letter: `Reverb` and `eq_qz` are
  // unknown variants.
  conferir<EtapaDoPlano>(ler_etapa_do_plano, {
      {R"({"tipo":"reverb","tamanho":0.5,"amortecimento":0.4,"largura":1,"mix":0.3})", etapa(reverb)},
      {R"(["reverb",0.5,0.4,0,1,0.3])", etapa(reverb)},
      {R"({"tipo":"reverb","tamanho":0.5,"amortecimento":0.4,"largura":1})", Recusa{"missing field `mix`"}},
      {R"(["reverb",0.5,0.4])", Recusa{"struct ReverbDoPlano with 5 elements"}},
      {R"({"tipo":"delay","tempo_ms":250,"realimentacao":0.3,"corte_hz":4000,"mix":0.25})",
       etapa(DelayDoPlano{.tempo_ms = 250, .realimentacao = 0.3f, .corte_hz = 4000, .mix = 0.25f, .pingue_pongue = false})},
      {R"(["delay",250,0.3,4000,true,0.25])",
       etapa(DelayDoPlano{.tempo_ms = 250, .realimentacao = 0.3f, .corte_hz = 4000, .mix = 0.25f, .pingue_pongue = true})},
      {R"({"tipo":"delay","tempo_ms":250,"realimentacao":0.3,"corte_hz":4000,"mix":0.25,"pingue_pongue":1})",
       Recusa{"expected a boolean"}},
      {R"(["delay",250,0.3,4000])", Recusa{"struct DelayDoPlano with 5 elements"}},
      {R"({"tipo":"eq","secoes":[]})", etapa(Eq{})},
      {R"({"tipo":"eq","secoes":[[1,0,0,0,0]]})", etapa(Eq{{{1, 0, 0, 0, 0}}})},
      {R"(["eq",[[1,0.5,0.25,0,0]]])", etapa(Eq{{{1, 0.5, 0.25, 0, 0}}})},
      {R"({"tipo":"eq"})", Recusa{"missing field `secoes`"}},
      {R"(["eq"])", Recusa{"struct Eq with 1 element"}},
      {R"({"tipo":"eq","secoes":[[1,0,0,0]]})", Recusa{"an array of length 5"}},
      {R"({"tipo":"eq","secoes":[[1,0,0,0,0,0]]})", Recusa{"fewer elements"}},
      {R"({"tipo":"eq","secoes":{}})", Recusa{"expected a sequence"}},
      {R"({"tipo":"vst","id":"p1","nome":"x"})", etapa(VstDoPlano{"p1"})},
      {R"({"id":"p1","tipo":"vst"})", etapa(VstDoPlano{"p1"})},
      {R"(["vst","p1"])", etapa(VstDoPlano{"p1"})},
      {R"(["vst","p1","x"])", Recusa{"fewer elements"}},
      {R"({"tipo":"vst"})", Recusa{"missing field `id`"}},
      {R"({"tipo":"vst","id":7})", Recusa{"expected a string"}},
      {R"({"tipo":"comp","limiar_db":-18,"razao":4,"ataque_ms":10,"solta_ms":120,"ganho_db":3})", etapa(comp)},
      {R"(["comp",-18,4,10,120,3])", etapa(comp)},
      {R"({"tipo":"gate","limiar_db":-50,"faixa_db":-80,"ataque_ms":1,"segura_ms":20,"solta_ms":100})", etapa(gate)},
      {R"(["gate",-50,-80,1,20,100])", etapa(gate)},
      {R"({"tipo":"eq-qz"})", etapa(EqQzDoPlano{})},
      {R"(["eq-qz"])", etapa(EqQzDoPlano{})},
      {R"({"tipo":"eq-qz","lpf":{"ligado":true}})", etapa(eq_qz_lpf)},
      {R"(["eq-qz",[{}],{"ligado":true}])", etapa(eq_qz_posicional)},
      {R"({"tipo":"eq-qz","solo":null})", etapa(EqQzDoPlano{})},
      {R"({"tipo":"eq-qz","solo":2})", etapa(solo_2)},
      {R"({"tipo":"eq-qz","solo":-1})", Recusa{"invalid value: integer `-1`, expected u64"}},
      {R"({"tipo":"eq-qz","solo":1.5})", Recusa{"invalid type: floating point `1.5`"}},
      {R"({"tipo":"eq-qz","solo":"2"})", Recusa{"invalid type: string"}},
      {R"({"tipo":"eq-qz","bandas":null})", Recusa{"expected a sequence"}},
      {R"({"tipo":"eq-qz","auto_ganho":0})", Recusa{"expected a boolean"}},
      {R"(["eq-qz",[],{},{},0,false,null,1])", Recusa{"fewer elements"}},
      {R"({"tipo":"delay-qz"})", etapa(DelayQzDoPlano{})},
      {R"(["delay-qz","tape",500])", etapa(tape)},
      {R"({"tipo":"reverb-qz"})", etapa(ReverbQzDoPlano{})},
      {R"(["reverb-qz"])", etapa(ReverbQzDoPlano{})},
      {R"({"tipo":"Reverb"})", Recusa{"unknown variant `Reverb`, expected one of `eq`, `comp`, `gate`, "
                                      "`reverb`, `delay`, `reverb-qz`, `delay-qz`, `eq-qz`, `vst`"}},
      {R"({"tipo":"eq_qz"})", Recusa{"unknown variant"}},
      {R"({"tipo":3})", Recusa{"invalid type: integer `3`"}},
      {R"({"tipo":null,"id":"p"})", Recusa{"invalid type: null"}},
      {R"({"secoes":[]})", Recusa{"missing field `tipo`"}},
      {R"([])", Recusa{"missing field `tipo`"}},
      {R"([["vst"],"p1"])", Recusa{"invalid type: sequence"}},
      {R"("vst")", Recusa{"invalid type: string \"vst\""}},
      {"null", Recusa{"invalid type: null"}},
      {"1", Recusa{"invalid type: integer `1`"}},
  });
}

// One text carries the required fields of every kind at once. Each reader picks out its own keys
// and ignores the others, so changing `tipo` is enough to go through the whole union.
TEST(EtapaDoPlano, TipoDaEtapaNaOrdemDeclarada) {
  // The order is part of the check: the position here must equal the index of the alternative in
  // the union. `gate` is at position 2, so index() must give 2. A kind inserted in the middle
  // moves all the later ones and has to be inserted here at the same place.
  const char* tipos[] = {"eq", "comp", "gate", "reverb", "delay", "reverb-qz", "delay-qz", "eq-qz", "vst"};
  for (std::size_t i = 0; i < std::size(tipos); ++i) {
    auto lido = ler_etapa_do_plano(analisar_ou_falhar(std::string(R"({"tipo":")") + tipos[i] +
                                                     R"(","secoes":[],"id":"p","limiar_db":0,"razao":1,)"
                                                     R"("ataque_ms":0,"solta_ms":0,"ganho_db":0,"faixa_db":0,)"
                                                     R"("segura_ms":0,"tamanho":0,"amortecimento":0,"largura":0,)"
                                                     R"("mix":0,"tempo_ms":0,"realimentacao":0,"corte_hz":0})"));
    ASSERT_TRUE(lido.has_value()) << tipos[i] << ": " << lido.error();
    EXPECT_EQ(lido->conteudo.index(), i);
    EXPECT_EQ(tipo_da_etapa(*lido), tipos[i]);
  }
}

// A chain has no partial result: one unreadable stage refuses the list, even after stages that
// read well. An empty array is a valid chain.
TEST(CadeiaDoPlano, InteiraOuNada) {
  auto vazia = ler_cadeia_do_plano(analisar_ou_falhar("[]"));
  ASSERT_TRUE(vazia.has_value());
  EXPECT_TRUE(vazia->empty());

  auto duas = ler_cadeia_do_plano(analisar_ou_falhar(R"([["vst","a"],{"tipo":"vst","id":"b"},["vst","a"]])"));
  ASSERT_TRUE(duas.has_value());
  // Asserted and not just expected, because the indexing below would run past the end of a shorter
  // chain.
  ASSERT_EQ(duas->size(), 3u);
  EXPECT_TRUE((*duas)[2] == (*duas)[0]);  // a kind may come any number of times
  EXPECT_TRUE((*duas)[1] == etapa(VstDoPlano{"b"}));

  // The first text has a stage without `id`, the second a bare string in place of a stage. The
  // last is a valid stage by itself and fails only because it is not inside an array.
  for (const char* ruim : {R"([["vst","a"],{"tipo":"vst"}])", R"([["vst","a"],"vst"])", "null",
                           R"({"tipo":"vst","id":"a"})"}) {
    SCOPED_TRACE(ruim);
    EXPECT_FALSE(ler_cadeia_do_plano(analisar_ou_falhar(ruim)).has_value());
  }
}

// In array form five values are enough and four are not; the positions after the fifth fall back
// to defaults. Null means unset for teto_db and fonte, but it is refused for joelho_db, whose
// default applies only when the key is absent.
TEST(CompDoPlano, ObrigatoriosPadroesENulos) {
  const CompDoPlano minimo{.limiar_db = -20, .razao = 4, .ataque_ms = 5, .solta_ms = 100, .ganho_db = 2};
  // The numbers set here all differ, so two of them exchanged in the 14-element row would make the
  // comparison fail.
  CompDoPlano completo = minimo;
  completo.joelho_db = 6;
  completo.rms = true;
  completo.hpf_hz = 80;
  completo.solta_auto = true;
  completo.entrada_db = 1.5f;
  completo.cor = 0.25f;
  completo.mix = 0.5f;
  completo.teto_db = -0.5f;
  completo.fonte = "bumbo";
  // An empty fonte is not folded into null: it must come back as a string that was set.
  CompDoPlano fonte_vazia = minimo;
  fonte_vazia.fonte = "";
  // Reading checks types and not ranges, so a negative attack and a mix of 3 are kept as sent.
  CompDoPlano fora_de_faixa = minimo;
  fora_de_faixa.ataque_ms = -5;
  fora_de_faixa.mix = 3;

  // Holds four of the five required fields and leaves ganho_db to the rows, so the base alone
  // shows which field is reported as missing.
  constexpr std::string_view base = R"("limiar_db":-20,"razao":4,"ataque_ms":5,"solta_ms":100)";
  // The extra text goes after the base, and the last value of a repeated key wins: ataque_ms is 5
  // in the base, and a later -5 replaces it. For the same reason a wrong type is harmless when a
  // good value follows it, but not the other way round.
  auto com = [&](std::string_view mais) { return "{" + std::string(base) + "," + std::string(mais) + "}"; };
  // The array row with `0,false,0,false,0,0,1,null,null` after the required five spells out the
  // defaults and must equal the short one: mix defaults to 1, the other numbers to 0, both flags
  // to false, and the last two fields to unset.
  conferir<CompDoPlano>(ler_comp_do_plano, {
      {com(R"("ganho_db":2)"), minimo},
      {com(R"("ganho_db":2,"teto_db":null,"fonte":null)"), minimo},
      {com(R"("ganho_db":2,"fonte":"")"), fonte_vazia},
      {com(R"("ganho_db":2,"ataque_ms":-5,"mix":3)"), fora_de_faixa},
      {com(R"("ganho_db":2,"ganho_db":"x")"), Recusa{"expected f32"}},
      {com(R"("ganho_db":"x","ganho_db":2)"), minimo},
      {com(R"("ganho_db":2,"extra":{"a":[1,2,{"b":null}]})"), minimo},
      {"{" + std::string(base) + "}", Recusa{"missing field `ganho_db`"}},
      {com(R"("ganho_db":2,"razao":"4")"), Recusa{"invalid type: string \"4\", expected f32"}},
      {com(R"("ganho_db":2,"joelho_db":null)"), Recusa{"invalid type: null, expected f32"}},
      {com(R"("ganho_db":2,"rms":"true")"), Recusa{"expected a boolean"}},
      {com(R"("ganho_db":2,"fonte":3)"), Recusa{"expected a string"}},
      {com(R"("ganho_db":2,"fonte":false)"), Recusa{"expected a string"}},
      {R"([-20,4,5,100,2])", minimo},
      {R"([-20,4,5,100,2,6,true,80,true,1.5,0.25,0.5,-0.5,"bumbo"])", completo},
      {R"([-20,4,5,100,2,0,false,0,false,0,0,1,null,null])", minimo},
      {R"([-20,4,5,100])", Recusa{"invalid length 4, expected struct CompDoPlano with 14 elements"}},
      {R"([-20,4,5,100,2,6,true,80,true,1.5,0.25,0.5,-0.5,"bumbo",0])", Recusa{"invalid length 15"}},
      {R"("comp")", Recusa{"expected struct CompDoPlano"}},
  });
}

// The array order is the five required values, then filtro_hz, fonte, modelo, razao,
// filtro_alto_hz, antecipacao_ms, histerese_db, rms and escutar. To set the model, an array must
// first fill the two places before it, hence the `0,null` ahead of `"ducker"`.
TEST(GateDoPlano, ObrigatoriosModeloEArrays) {
  const GateDoPlano minimo{.limiar_db = -40, .faixa_db = -80, .ataque_ms = 1, .segura_ms = 10, .solta_ms = 50};
  GateDoPlano expander = minimo;
  expander.modelo = ModeloDoGateNoPlano::expander;
  expander.razao = 2;
  GateDoPlano ducker = minimo;
  ducker.modelo = ModeloDoGateNoPlano::ducker;
  GateDoPlano com_fonte = minimo;
  com_fonte.filtro_hz = 100;
  com_fonte.fonte = "voz";
  // Built on the ducker because the 14-element row leaves filtro_hz at 0 and fonte null, just as
  // the ducker row does.
  GateDoPlano completo = ducker;
  completo.razao = 3;
  completo.filtro_alto_hz = 9000;
  completo.antecipacao_ms = 2;
  completo.histerese_db = 4;
  completo.rms = true;
  completo.escutar = true;

  constexpr std::string_view base = R"("limiar_db":-40,"faixa_db":-80,"ataque_ms":1,"segura_ms":10,"solta_ms":50)";
  // The base is already a complete gate here, so the comma is written only when something follows;
  // `com("")` would otherwise end in a stray comma and not parse.
  auto com = [&](std::string_view mais) {
    return "{" + std::string(base) + (mais.empty() ? "" : ",") + std::string(mais) + "}";
  };
  // The model may be a string or an object with that one key set to null. A null in place of the
  // model itself is refused, since the default applies only when the key is absent.
  conferir<GateDoPlano>(ler_gate_do_plano, {
      {com(""), minimo},
      {com(R"("modelo":"expander","razao":2)"), expander},
      {com(R"("modelo":{"expander":null},"razao":2)"), expander},
      {com(R"("modelo":"Expander")"), Recusa{"unknown variant `Expander`"}},
      {com(R"("modelo":null)"), Recusa{"invalid type: null"}},
      {com(R"("modelo":1)"), Recusa{"invalid type: integer `1`"}},
      {com(R"("razao":null)"), Recusa{"expected f32"}},
      {com(R"("escutar":1)"), Recusa{"expected a boolean"}},
      {R"({"limiar_db":-40,"faixa_db":-80,"ataque_ms":1,"segura_ms":10})", Recusa{"missing field `solta_ms`"}},
      {R"([-40,-80,1,10,50])", minimo},
      {R"([-40,-80,1,10,50,100,"voz"])", com_fonte},
      {R"([-40,-80,1,10,50,0,null,"ducker"])", ducker},
      {R"([-40,-80,1,10,50,0,null,"ducker",3,9000,2,4,true,true])", completo},
      {R"([-40,-80,1,10,50,0,null,"ducker",3,9000,2,4,true,true,false])", Recusa{"invalid length 15"}},
      {R"([-40,-80,1,10])", Recusa{"struct GateDoPlano with 14 elements"}},
  });
}

// The five enumerations: each name in its declared position, the single-key object form, and
// no other spelling.
TEST(Enumeracoes, NomesExatosEFormaDeObjeto) {
  // Reads each name as a string and as a single-key object, and compares the enumerator's integer
  // value with the name's place in the list. This needs enumerators that count from 0 without
  // gaps, so a name added to an enumeration must go in the same place here.
  auto posicoes = [](auto ler, std::initializer_list<const char*> nomes) {
    int i = 0;
    for (const char* nome : nomes) {
      SCOPED_TRACE(nome);
      auto texto = ler(json::Json(nome));
      ASSERT_TRUE(texto.has_value()) << texto.error();
      EXPECT_EQ(static_cast<int>(*texto), i);
      // Assigning nullptr stores a JSON null, the only content the key may have: the refusals
      // below show 0 and `{}` failing in its place.
      json::Json objeto = json::Json::object();
      objeto[nome] = nullptr;
      auto forma_de_objeto = ler(objeto);
      ASSERT_TRUE(forma_de_objeto.has_value()) << forma_de_objeto.error();
      EXPECT_EQ(static_cast<int>(*forma_de_objeto), i);
      ++i;
    }
  };
  posicoes(ler_modelo_do_gate, {"gate", "expander", "ducker"});
  posicoes(ler_tipo_da_banda, {"bell", "low-shelf", "high-shelf", "notch", "band-pass", "tilt"});
  posicoes(ler_canal_da_banda, {"stereo", "l", "r", "mid", "side"});
  posicoes(ler_modelo_do_delay_qz, {"digital", "tape", "analog", "ping-pong", "slapback", "multi-tap",
                                    "dual", "reverse", "lo-fi", "modulated"});
  // `reverse` is in both this list and the delay's, at 9 here and at 7 there, so the two values
  // must not be exchanged by casting.
  posicoes(ler_modelo_do_reverb_qz, {"hall", "room", "plate", "chamber", "cathedral", "spring",
                                     "ambience", "shimmer", "gated", "reverse"});

  struct Recusado {
    const char* texto;
    const char* trecho;
  };
  // The gate model stands in for the others here, as most of these refusals concern the form and
  // not the name. Names are neither trimmed nor case-folded, so `" gate"` and `"GATE"` are
  // unknown. The object form needs exactly one key: none and two are refused with the same text.
  for (const auto& [texto, trecho] : std::initializer_list<Recusado>{
           {R"("Gate")", "unknown variant `Gate`, expected one of `gate`, `expander`, `ducker`"},
           {R"("GATE")", "unknown variant"},
           {R"(" gate")", "unknown variant"},
           {R"({"Gate":null})", "unknown variant `Gate`"},
           {R"({"gate":0})", "invalid type: integer `0`, expected unit"},
           {R"({"gate":{}})", "expected unit"},
           {R"({"gate":null,"ducker":null})", "map with a single key"},
           {R"({})", "map with a single key"},
           {R"(["gate"])", "invalid type: sequence"},
           {"null", "invalid type: null"},
           {"0", "invalid type: integer `0`"},
           {"true", "invalid type: boolean"},
       }) {
    SCOPED_TRACE(texto);
    auto lido = ler_modelo_do_gate(analisar_ou_falhar(texto));
    // Must stop the test on an accepted text, as there is no error to inspect after a successful
    // read.
    ASSERT_FALSE(lido.has_value());
    EXPECT_THAT(lido.error(), ::testing::HasSubstr(trecho));
  }
  // A key repeated in the single-key form is still one key, its last value counting.
  auto repetido = ler_modelo_do_gate(analisar_ou_falhar(R"({"ducker":1,"ducker":null})"));
  ASSERT_TRUE(repetido.has_value()) << repetido.error();
  EXPECT_EQ(*repetido, ModeloDoGateNoPlano::ducker);
  // With the order reversed the last value is 1 and not null, so the same key is refused.
  EXPECT_FALSE(ler_modelo_do_gate(analisar_ou_falhar(R"({"ducker":null,"ducker":1})")).has_value());

  // Checks only that the texts are refused, not the wording. They are near misses: another case,
  // an underscore or a space for the hyphen, or no separator at all.
  auto recusa = [](auto ler, std::initializer_list<const char*> textos) {
    for (const char* texto : textos) {
      SCOPED_TRACE(texto);
      EXPECT_FALSE(ler(analisar_ou_falhar(texto)).has_value());
    }
  };
  recusa(ler_tipo_da_banda, {R"("peak")", R"("Bell")", R"("low_shelf")", R"("lowshelf")"});
  recusa(ler_canal_da_banda, {R"("R")", R"("left")", R"("Stereo")"});
  // `gated` is a reverb model, and the next line tries `digital`, a delay model: a name valid in
  // one enumeration is still unknown in the other.
  recusa(ler_modelo_do_delay_qz, {R"("pingpong")", R"("ping pong")", R"("Tape")", R"("gated")"});
  recusa(ler_modelo_do_reverb_qz, {R"("gate")", R"("Hall")", R"("digital")"});
}

// No field is required, so `{}` and `[]` both give the default band.
TEST(BandaNoPlano, TudoTemPadrao) {
  const BandaNoPlano padrao{};
  BandaNoPlano desligada;
  desligada.ligada = false;
  // `{"dinamica":{}}` creates dynamics with default settings, whereas a null or absent key leaves
  // the band without any.
  BandaNoPlano dinamica_padrao;
  dinamica_padrao.dinamica = DinamicaNoPlano{};
  // The one-element array `[-20]` sets only the threshold; the remaining three values keep their
  // defaults.
  BandaNoPlano dinamica_curta;
  dinamica_curta.dinamica = DinamicaNoPlano{.limiar_db = -20};
  // A short array fills the leading positions, here ligada, tipo and freq_hz, and leaves the other
  // five fields at their defaults.
  BandaNoPlano tres;
  tres.ligada = false;
  tres.tipo = TipoDaBandaNoPlano::band_pass;
  tres.freq_hz = 250;
  // Two rows must both give this band: one is positional down to its dynamics, the other keyed
  // throughout with the enumerations in object form.
  BandaNoPlano completa{.ligada = true, .tipo = TipoDaBandaNoPlano::tilt, .freq_hz = 8000, .ganho_db = -4,
                        .q = 0.7f, .canal = CanalDaBandaNoPlano::side,
                        .dinamica = DinamicaNoPlano{-10, 3, 1, 50}, .fonte = "baixo"};

  // A refusal inside the dynamics comes out through the band with its own count. Five elements in
  // `dinamica` give "invalid length 5", as that record has four, while the band, with eight,
  // refuses nine.
  conferir<BandaNoPlano>(ler_banda_no_plano, {
      {"{}", padrao},
      {"[]", padrao},
      {R"({"ligada":false})", desligada},
      {R"({"dinamica":{}})", dinamica_padrao},
      {R"({"dinamica":null,"fonte":null})", padrao},
      {R"({"dinamica":[-20]})", dinamica_curta},
      {R"([false,"band-pass",250])", tres},
      {R"([true,"tilt",8000,-4,0.7,"side",[-10,3,1,50],"baixo"])", completa},
      {R"({"tipo":{"tilt":null},"freq_hz":8000,"ganho_db":-4,"q":0.7,"canal":{"side":null},)"
       R"("dinamica":{"limiar_db":-10,"faixa_db":3,"ataque_ms":1,"solta_ms":50},"fonte":"baixo"})", completa},
      {R"([true,"tilt",8000,-4,0.7,"side",[-10,3,1,50],"baixo",1])", Recusa{"invalid length 9"}},
      {R"({"tipo":"peak"})", Recusa{"unknown variant `peak`"}},
      {R"({"canal":"R"})", Recusa{"unknown variant `R`"}},
      {R"({"canal":"left"})", Recusa{"unknown variant `left`"}},
      {R"({"canal":null})", Recusa{"invalid type: null"}},
      {R"({"freq_hz":null})", Recusa{"expected f32"}},
      {R"({"ligada":"sim"})", Recusa{"expected a boolean"}},
      {R"({"fonte":1})", Recusa{"expected a string"}},
      {R"({"dinamica":[-20,-6,5,120,0]})", Recusa{"invalid length 5"}},
      {R"({"dinamica":"forte"})", Recusa{"expected struct DinamicaNoPlano"}},
      {R"("bell")", Recusa{"expected struct BandaNoPlano"}},
  });
}

// The only bounds on inclinacao are those of u8: 0 and 255 read, 256 and -6 do not. A number
// written as a real is refused even when it is whole, as with `12.0` and `1.2e1`.
TEST(CorteNoPlano, InclinacaoDeOitoBits) {
  const CorteNoPlano padrao{};
  // The row with only `ligado` writes out 80 and 24 in full, pinning the defaults. The one with
  // only `inclinacao` leaves the rest to the struct, so reader and struct must agree on them.
  conferir<CorteNoPlano>(ler_corte_no_plano, {
      {"{}", padrao},
      {"[]", padrao},
      {R"({"ligado":true})", CorteNoPlano{.ligado = true, .freq_hz = 80, .inclinacao = 24}},
      {R"({"inclinacao":12})", CorteNoPlano{.inclinacao = 12}},
      {R"([true,18000,255])", CorteNoPlano{.ligado = true, .freq_hz = 18000, .inclinacao = 255}},
      {R"([true,18000,0])", CorteNoPlano{.ligado = true, .freq_hz = 18000, .inclinacao = 0}},
      {R"({"inclinacao":300})", Recusa{"invalid value: integer `300`, expected u8"}},
      {R"({"inclinacao":256})", Recusa{"expected u8"}},
      {R"({"inclinacao":-6})", Recusa{"invalid value: integer `-6`, expected u8"}},
      {R"({"inclinacao":12.5})", Recusa{"invalid type: floating point `12.5`, expected u8"}},
      {R"({"inclinacao":12.0})", Recusa{"expected u8"}},
      {R"({"inclinacao":1.2e1})", Recusa{"expected u8"}},
      {R"({"ligado":1})", Recusa{"expected a boolean"}},
      {R"([true,18000,24,0])", Recusa{"invalid length 4"}},
  });
}

// Neither the number of bands nor solo is limited by the reader. Solo is not compared with the
// bands either: an earlier row reads solo 2 with no bands at all.
TEST(EqQzDoPlano, BandasSemLimiteNaLeitura) {
  std::string dez = R"({"tipo":"eq-qz","bandas":[)";
  // The frequencies run from 100 to 1000 in steps of 100, so the band at index 9 must read 100 *
  // (9 + 1) = 1000. The comma goes before each band except the first.
  for (int i = 0; i < 10; ++i) dez += std::string(i ? "," : "") + R"({"freq_hz":)" + std::to_string(100 * (i + 1)) + "}";
  dez += R"(],"solo":9})";
  auto lido = ler_etapa_do_plano(analisar_ou_falhar(dez));
  ASSERT_TRUE(lido.has_value()) << lido.error();
  // Also checks the kind, since std::get throws when the union holds another alternative.
  const auto& eq = std::get<EqQzDoPlano>(lido->conteudo);
  ASSERT_EQ(eq.bandas.size(), 10u);
  EXPECT_EQ(eq.bandas[9].freq_hz, 1000.0f);
  EXPECT_EQ(eq.solo, std::optional<std::uint64_t>(9));
  // An absent cut and a present one without `freq_hz` differ for the low-pass filter.
  EXPECT_EQ(eq.lpf.freq_hz, 18000.0f);
  // For the high-pass the two cases agree, as its default when absent is the same 80 Hz that the
  // cut record gives by itself.
  EXPECT_EQ(eq.hpf.freq_hz, 80.0f);
  EXPECT_FALSE(eq.lpf.ligado);
  EXPECT_EQ(eq.lpf.inclinacao, 24);
}

TEST(DelayQzDoPlano, PadroesModeloEPadrao) {
  // The rows for `{}` and `[]` compare the reader with this same struct, so a default changed in
  // both places would still match. The literals below pin the actual values.
  const DelayQzDoPlano padrao{};
  EXPECT_EQ(padrao.modelo, ModeloDoDelayQzNoPlano::digital);
  EXPECT_EQ(padrao.realimentacao, 0.35f);
  EXPECT_EQ(padrao.vel_mod_hz, 0.8f);
  EXPECT_EQ(padrao.saturacao, 0.2f);
  EXPECT_EQ(padrao.degradacao, 0.5f);
  DelayQzDoPlano padrao_2;
  padrao_2.padrao = 2;
  DelayQzDoPlano multi_tap;
  multi_tap.modelo = ModeloDoDelayQzNoPlano::multi_tap;
  DelayQzDoPlano tempo;
  tempo.tempo_ms = 250;
  // The values differ from field to field so that a shifted position shows. The array order is not
  // the declaration order: the model comes first, and padrao comes before degradacao, which is why
  // the row ends in `255,12` while degradacao is declared ahead of padrao here.
  const DelayQzDoPlano completo{.tempo_ms = 1, .tempo_r_ms = 2, .realimentacao = 3, .corte_alto_hz = 4,
                                .corte_baixo_hz = 5, .modulacao = 6, .vel_mod_hz = 7, .ducking = 8,
                                .saturacao = 9, .largura = 10, .mix = 11, .degradacao = 12, .padrao = 255,
                                .modelo = ModeloDoDelayQzNoPlano::lo_fi};

  // `pingue_pongue` and `corte_hz` are fields of the simple delay and unknown to this one, so they
  // are skipped whatever their type. In `[null]` the null falls on the model and is refused, not
  // read as a default.
  conferir<DelayQzDoPlano>(ler_delay_qz_do_plano, {
      {"{}", padrao},
      {"[]", padrao},
      {R"({"padrao":2})", padrao_2},
      {R"({"modelo":"multi-tap"})", multi_tap},
      {R"({"tempo_ms":250})", tempo},
      {R"({"tempo_ms":250,"pingue_pongue":"sim","corte_hz":{}})", tempo},
      {R"(["lo-fi",1,2,3,4,5,6,7,8,9,10,11,255,12])", completo},
      {R"(["lo-fi",1,2,3,4,5,6,7,8,9,10,11,255,12,13])", Recusa{"invalid length 15"}},
      {R"({"padrao":2.0})", Recusa{"invalid type: floating point `2.0`, expected u8"}},
      {R"({"padrao":256})", Recusa{"expected u8"}},
      {R"({"padrao":-1})", Recusa{"expected u8"}},
      {R"({"mix":null})", Recusa{"invalid type: null, expected f32"}},
      {R"({"modelo":"gated"})", Recusa{"unknown variant `gated`"}},
      {R"({"modelo":"ping pong"})", Recusa{"unknown variant"}},
      {R"({"modelo":"Tape"})", Recusa{"unknown variant"}},
      {R"([null])", Recusa{"invalid type: null"}},
  });
}

TEST(ReverbQzDoPlano, PadroesEModelos) {
  // As with the delay, these literals fix defaults that the `{}` row can only compare with the
  // struct itself.
  const ReverbQzDoPlano padrao{};
  EXPECT_EQ(padrao.decaimento_s, 2.2f);
  EXPECT_EQ(padrao.graves_mult, 1.1f);
  EXPECT_EQ(padrao.cruzamento_agudos_hz, 4000.0f);
  EXPECT_EQ(padrao.intervalo_st, 12.0f);
  ReverbQzDoPlano gated;
  gated.modelo = ModeloDoReverbQzNoPlano::gated;
  // The numbers 1 to 16 follow the declaration order, so a lost or exchanged position changes the
  // result. The model closes the struct but opens the array, which makes 17 elements in all, and
  // 18 are refused.
  const ReverbQzDoPlano completo{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                 ModeloDoReverbQzNoPlano::reverse};

  // `shimmer` is a numeric field of this record as well as a model name, so `true` there fails as
  // a number. `gate` is one letter short of `gated` and stays unknown.
  conferir<ReverbQzDoPlano>(ler_reverb_qz_do_plano, {
      {"{}", padrao},
      {"[]", padrao},
      {R"({"modelo":"gated"})", gated},
      {R"({"modelo":{"gated":null}})", gated},
      {R"(["reverse",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16])", completo},
      {R"(["reverse",1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17])", Recusa{"invalid length 18"}},
      {R"({"modelo":"gate"})", Recusa{"unknown variant `gate`"}},
      {R"({"shimmer":true})", Recusa{"expected f32"}},
      {R"({"largura":"1"})", Recusa{"expected f32"}},
      {"3", Recusa{"expected struct ReverbQzDoPlano"}},
  });
}

}  // namespace
}  // namespace qz::plano
