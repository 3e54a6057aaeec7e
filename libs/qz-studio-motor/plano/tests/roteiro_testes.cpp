// The set list (songs, parts, steps and their actions) and the band fade: every field
// required, array forms of exact length, and what the two commands do with their argument.
#include "apoio.hpp"
#include "qz-studio-motor/plano/roteiro.hpp"

namespace qz::plano {
namespace {

using namespace teste;

// A set list of one song whose single step has the given action.
std::string com_acao(std::string_view acao) {
  // The action is pasted in as raw JSON, so a malformed one can be tested too; the tail then
  // closes the step, `passos`, the song, `musicas` and the root object, in that order.
  return std::string(R"({"musicas":[{"id":"m","inicio":0,"fim":10,"partes":[[0,10]],"passos":[{"parte":0,"depois":)") +
         std::string(acao) + "}]}]}";
}
// The value that com_acao's text must read back as. Id, limits, the one part and the step's part
// index repeat that text, so a change to either helper has to be made in both.
Roteiro roteiro_com_acao(AcaoDoRoteiro acao) {
  return Roteiro{{MusicaDoRoteiro{.id = "m", .inicio = 0, .fim = 10, .partes = {{0, 10}},
                                  .passos = {PassoDoRoteiro{0, acao}}}}};
}
// A set list of one song given as it stands.
std::string com_musica(std::string_view musica) {
  // The song is inserted untouched, so a row may give it as an object with named fields or as an
  // array in field order.
  return std::string(R"({"musicas":[)") + std::string(musica) + "]}";
}

// Objects are matched by name, so key order is free and an unknown key such as `nome` is ignored.
// Arrays are matched by position and need the exact length: a song of four or six elements is
// refused.
TEST(Roteiro, ListaDeMusicas) {
  // The end (50) lies before the start (100) on purpose: the reader takes the numbers as they come
  // and does not check their order.
  const MusicaDoRoteiro vazia{.id = "a", .inicio = 100, .fim = 50};
  // The step points at part 7 although the song has two parts, which pins down that reading does
  // not check the index against `partes`.
  MusicaDoRoteiro com_partes{.id = "b", .inicio = 0, .fim = 96000,
                             .partes = {{0, 48000}, {48000, 96000}},
                             .passos = {PassoDoRoteiro{7, {AcaoDoRoteiro::Nada{}}}}};
  // Each row pairs a JSON text with the value it must give or with words from the refusal. Frame
  // numbers must be written as unsigned integers: 1000.0 is refused although its value is whole,
  // and so is -1. The root follows the same array rule as a song, so `[[]]` is an empty set list
  // while `[]` lacks its one element.
  conferir<Roteiro>(ler_roteiro, {
      {R"({"musicas":[]})", Roteiro{}},
      {"[[]]", Roteiro{}},
      {com_musica(R"({"id":"a","inicio":100,"fim":50,"partes":[],"passos":[]})"), Roteiro{{vazia}}},
      {com_musica(R"({"passos":[],"partes":[],"fim":50,"nome":"Abertura","inicio":100,"id":"a"})"), Roteiro{{vazia}}},
      {com_musica(R"(["a",100,50,[],[]])"), Roteiro{{vazia}}},
      {com_musica(R"({"id":"b","inicio":0,"fim":96000,"partes":[[0,48000],[48000,96000]],)"
                  R"("passos":[{"parte":7,"depois":{"tipo":"nada"}}]})"),
       Roteiro{{com_partes}}},
      {com_musica(R"(["b",0,96000,[[0,48000],[48000,96000]],[[7,["nada"]]]])"), Roteiro{{com_partes}}},
      {R"({"musicas":"x"})", Recusa{"expected a sequence"}},
      {R"({"musicas":null})", Recusa{"expected a sequence"}},
      {"{}", Recusa{"missing field `musicas`"}},
      {"[]", Recusa{"invalid length 0, expected struct Roteiro with 1 element"}},
      {"[[],[]]", Recusa{"fewer elements"}},
      {"null", Recusa{"expected struct Roteiro"}},
      {com_musica(R"(["a",100,50,[]])"), Recusa{"struct MusicaDoRoteiro with 5 elements"}},
      {com_musica(R"(["a",100,50,[],[],1])"), Recusa{"invalid length 6"}},
      {com_musica(R"({"id":"a","inicio":1000.0,"fim":50,"partes":[],"passos":[]})"), Recusa{"expected u64"}},
      {com_musica(R"({"id":"a","inicio":-1,"fim":50,"partes":[],"passos":[]})"), Recusa{"expected u64"}},
      {com_musica(R"({"id":"a","inicio":0,"fim":50,"partes":[[0,10,20]],"passos":[]})"), Recusa{"fewer elements"}},
      {com_musica(R"({"id":"a","inicio":0,"fim":50,"partes":[[0]],"passos":[]})"), Recusa{"invalid length 1"}},
      {com_musica(R"({"id":"a","inicio":0,"fim":50,"partes":[{"a":0}],"passos":[]})"), Recusa{"invalid type: map"}},
      {com_musica(R"({"id":"a","inicio":0,"fim":50,"partes":[[0,1.5]],"passos":[]})"), Recusa{"expected u64"}},
      {com_musica(R"({"id":"a","inicio":0,"fim":50,"partes":[]})"), Recusa{"missing field `passos`"}},
      {com_musica(R"({"id":null,"inicio":0,"fim":50,"partes":[],"passos":[]})"), Recusa{"expected a string"}},
      {com_musica(R"({"id":"a","inicio":0,"fim":50,"partes":[],"passos":[[0]]})"),
       Recusa{"struct PassoDoRoteiro with 2 elements"}},
      {com_musica(R"({"id":"a","inicio":0,"fim":50,"partes":[],"passos":[{"depois":["nada"]}]})"),
       Recusa{"missing field `parte`"}},
  });
}

// In an object `tipo` may stand anywhere among the keys; in an array it must come first. The
// lengths in array refusals count what follows the tag, so `["parar"]` is reported as length 0 and
// `["pular",100]` as lacking one of 2 elements.
TEST(AcaoDoRoteiro, QuatroTiposDeFormaExata) {
  using A = AcaoDoRoteiro;
  // Extra keys are ignored in an object, even `em` on `nada`, but `["nada",1]` is refused for its
  // surplus element. Variant names are case-sensitive. The `parar` row with 18446744073709551615,
  // the largest u64, would fail if numbers passed through a double, which cannot hold that value
  // exactly.
  conferir<Roteiro>(ler_roteiro, {
      {com_acao(R"({"tipo":"nada","em":5})"), roteiro_com_acao({A::Nada{}})},
      {com_acao(R"(["nada"])"), roteiro_com_acao({A::Nada{}})},
      {com_acao(R"({"para":5000,"tipo":"pular","em":100})"), roteiro_com_acao({A::Pular{100, 5000}})},
      {com_acao(R"(["pular",100,5000])"), roteiro_com_acao({A::Pular{100, 5000}})},
      {com_acao(R"({"tipo":"cruzar","em":100,"para":5000,"quadros":48})"), roteiro_com_acao({A::Cruzar{100, 5000, 48}})},
      {com_acao(R"(["cruzar",100,5000,48])"), roteiro_com_acao({A::Cruzar{100, 5000, 48}})},
      {com_acao(R"(["parar",48000])"), roteiro_com_acao({A::Parar{48000}})},
      {com_acao(R"({"tipo":"parar","em":18446744073709551615,"extra":[1]})"),
       roteiro_com_acao({A::Parar{18446744073709551615u}})},
      {com_acao(R"({"tipo":"cruzar","em":100,"para":5000})"), Recusa{"missing field `quadros`"}},
      {com_acao(R"({"tipo":"Pular","em":1,"para":2})"),
       Recusa{"unknown variant `Pular`, expected one of `nada`, `pular`, `cruzar`, `parar`"}},
      {com_acao(R"({"em":1,"para":2})"), Recusa{"missing field `tipo`"}},
      {com_acao(R"({"tipo":1})"), Recusa{"invalid type: integer `1`"}},
      {com_acao(R"(["parar"])"), Recusa{"invalid length 0"}},
      {com_acao(R"(["parar",48000,1])"), Recusa{"fewer elements"}},
      {com_acao(R"(["nada",1])"), Recusa{"fewer elements"}},
      {com_acao(R"(["pular",100])"), Recusa{"with 2 elements"}},
      {com_acao(R"(["parar",-1])"), Recusa{"expected u64"}},
      {com_acao(R"({"tipo":"parar","em":1.0})"), Recusa{"expected u64"}},
      {com_acao("[]"), Recusa{"missing field `tipo`"}},
      {com_acao(R"("nada")"), Recusa{"invalid type: string"}},
      {com_acao("null"), Recusa{"invalid type: null"}},
  });
}

// The array form follows the order desce, quadros, de, ate. A length of 0 and an empty range are
// valid values here, while null does not stand in for a number, nor 1 for a boolean.
TEST(FadeDaBanda, QuatroCamposObrigatorios) {
  conferir<FadeDaBanda>(ler_fade_da_banda, {
      {R"({"desce":true,"quadros":0,"de":0,"ate":0})", FadeDaBanda{true, 0, 0, 0}},
      {R"([false,24000,0,96000])", FadeDaBanda{false, 24000, 0, 96000}},
      {R"({"ate":96000,"de":0,"quadros":24000,"desce":false,"x":null})", FadeDaBanda{false, 24000, 0, 96000}},
      {R"([false,24000,0])", Recusa{"struct FadeDaBanda with 4 elements"}},
      {R"([false,24000,0,96000,1])", Recusa{"fewer elements"}},
      {R"({"desce":1,"quadros":0,"de":0,"ate":0})", Recusa{"expected a boolean"}},
      {R"({"desce":true,"quadros":null,"de":0,"ate":0})", Recusa{"expected u64"}},
      {R"({"desce":true,"quadros":0,"de":0})", Recusa{"missing field `ate`"}},
      {"5", Recusa{"expected struct FadeDaBanda"}},
      {R"("desce")", Recusa{"expected struct FadeDaBanda"}},
  });
}

// Both readers answer on two levels: the outer result tells whether the argument could be read,
// the inner optional whether there was one. A test of the outer level alone would not tell "none"
// from a value.
TEST(ComandosDoRoteiro, ArgumentoOpcionalEFrases) {
  // studio_roteiro: none for a missing key or null; the sentence for anything unreadable.
  auto ausente = ler_roteiro_do_comando(nullptr);
  // ASSERT rather than EXPECT, because the next line dereferences the result and the test must
  // stop if it holds an error.
  ASSERT_TRUE(ausente.has_value());
  EXPECT_FALSE(ausente->has_value());
  // A JSON null, as opposed to the null pointer above that stands for a missing key. Both commands
  // are tested with it.
  const json::Json nulo(nullptr);
  auto nulo_lido = ler_roteiro_do_comando(&nulo);
  ASSERT_TRUE(nulo_lido.has_value());
  EXPECT_FALSE(nulo_lido->has_value());
  const json::Json bom = analisar_ou_falhar(R"({"musicas":[["a",0,1,[],[]]]})");
  auto lido = ler_roteiro_do_comando(&bom);
  ASSERT_TRUE(lido.has_value());
  ASSERT_TRUE(lido->has_value());
  EXPECT_EQ((*lido)->musicas.at(0).id, "a");
  // A wrong field type, a number, an array that is too short and an unknown action deep inside a
  // song: all four must give the same sentence, without the parser's detail.
  for (const char* ruim : {R"({"musicas":"x"})", "5", "[]", R"({"musicas":[["a",0,1,[],[[0,["voltar"]]]]]})"}) {
    SCOPED_TRACE(ruim);
    const json::Json v = analisar_ou_falhar(ruim);
    auto r = ler_roteiro_do_comando(&v);
    // error() may only be called when there is no value, so the test has to stop here otherwise.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "O roteiro do Verad veio num formato que esta versão não lê.");
  }

  // studio_fade_da_banda: none switches the fade off; a refusal keeps the description for the
  // command table's invalid-arguments text.
  auto sem_fade = ler_fade_do_comando(nullptr);
  ASSERT_TRUE(sem_fade.has_value());
  EXPECT_FALSE(sem_fade->has_value());
  auto fade_nulo = ler_fade_do_comando(&nulo);
  ASSERT_TRUE(fade_nulo.has_value());
  EXPECT_FALSE(fade_nulo->has_value());
  const json::Json fade = analisar_ou_falhar("[true,480,0,96000]");
  auto fade_lido = ler_fade_do_comando(&fade);
  ASSERT_TRUE(fade_lido.has_value());
  // The parentheses around the braced value are needed: the preprocessor would otherwise split the
  // macro's argument at its commas.
  EXPECT_TRUE(fade_lido->value() == (FadeDaBanda{true, 480, 0, 96000}));
  const json::Json incompleto = analisar_ou_falhar(R"({"desce":true,"quadros":0,"de":0})");
  auto recusado = ler_fade_do_comando(&incompleto);
  ASSERT_FALSE(recusado.has_value());
  // Compared as a whole, so nothing may be added around the parser's description at this level.
  EXPECT_EQ(recusado.error(), "missing field `ate`");
  const json::Json numero(5);
  // A value of the wrong type is an error and must not be taken for "none", which would switch the
  // fade off.
  EXPECT_FALSE(ler_fade_do_comando(&numero).has_value());
}

}  // namespace
}  // namespace qz::plano
