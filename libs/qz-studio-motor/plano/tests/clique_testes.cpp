// The click track with its tempo sections, the analysis point and the folder meters.
#include "apoio.hpp"
#include "qz-studio-motor/plano/plano.hpp"

namespace qz::plano {
namespace {

using namespace teste;

// Absent or null `canais` reads as the default, while `[]` is expected as a list that was set and
// is empty, so the two must not be merged.
TEST(Clique, TrechosVolumeECanais) {
  const Clique mudo_de_trechos{.trechos = {}, .volume_db = -6};
  const Clique com_trecho{.trechos = {TrechoDeTempo{0, 120, 4}}, .volume_db = 0};
  // 65535 is the largest u16. The 70000 further down is refused although the two 3s before it are
  // fine: one bad element refuses the whole record.
  Clique canais_repetidos = mudo_de_trechos;
  canais_repetidos.canais = std::vector<std::uint16_t>{3, 3, 65535};
  Clique sem_canais = mudo_de_trechos;
  sem_canais.canais = std::vector<std::uint16_t>{};

  // The array order is trechos, volume_db, canais. Only the last may be left out: `[[],-6]` would
  // be enough, but `[[]]` stops before volume_db, and its refusal still names the full count of 3.
  conferir<Clique>(ler_clique, {
      {R"({"trechos":[],"volume_db":-6})", mudo_de_trechos},
      {R"({"trechos":[{"inicio":0,"bpm":120,"tempos":4}],"volume_db":0,"canais":null})", com_trecho},
      {R"([[[0,120,4]],0])", com_trecho},
      {R"([[],-6,null])", mudo_de_trechos},
      {R"([[],-6,[3,3,65535]])", canais_repetidos},  // kept as read; the mixer adds once
      {R"({"trechos":[],"volume_db":-6,"canais":[]})", sem_canais},
      {R"({"trechos":[],"volume_db":-6,"canais":[3,3,70000]})", Recusa{"invalid value: integer `70000`, expected u16"}},
      {R"({"trechos":[],"volume_db":-6,"canais":[-1]})", Recusa{"expected u16"}},
      {R"({"trechos":[],"volume_db":-6,"canais":3})", Recusa{"expected a sequence"}},
      {R"({"trechos":[],"volume_db":null})", Recusa{"expected f32"}},
      {R"({"trechos":null,"volume_db":-6})", Recusa{"expected a sequence"}},
      {R"({"volume_db":-6})", Recusa{"missing field `trechos`"}},
      {R"([[]])", Recusa{"invalid length 1, expected struct Clique with 3 elements"}},
      {R"([[],-6,null,1])", Recusa{"invalid length 4"}},
  });
}

// Integers are judged by how they are written and not by value, so `4.0` is refused for tempos.
// 4294967295 is 2^32 - 1, the last u32, and the next number fails. bpm takes whole or real numbers
// with no range check, which is why 0 and -120 read.
TEST(TrechoDeTempo, InteirosDeLarguraExataEBpmReal) {
  conferir<TrechoDeTempo>(ler_trecho_de_tempo, {
      {R"({"inicio":96000,"bpm":90.5,"tempos":3})", TrechoDeTempo{96000, 90.5, 3}},
      {R"([0,0,0])", TrechoDeTempo{0, 0, 0}},
      {R"([0,-120,4294967295])", TrechoDeTempo{0, -120, 4294967295u}},
      {R"([0,0.1,4])", TrechoDeTempo{0, 0.1, 4}},  // 64-bit: the double nearest 0.1
      {R"([0,120,4294967296])", Recusa{"expected u32"}},
      {R"([0,120,4.0])", Recusa{"expected u32"}},
      {R"([1.5,120,4])", Recusa{"expected u64"}},
      {R"({"inicio":0,"bpm":"120","tempos":4})", Recusa{"invalid type: string \"120\", expected f64"}},
      {R"({"inicio":0,"bpm":null,"tempos":4})", Recusa{"expected f64"}},
      {R"({"inicio":0,"bpm":120})", Recusa{"missing field `tempos`"}},
      {R"([0,120])", Recusa{"struct TrechoDeTempo with 3 elements"}},
      {R"([0,120,4,0])", Recusa{"invalid length 4"}},
  });
}

// ativo becomes true only when it is left out. A null is not taken as absence, in the object or in
// the array form.
TEST(AnaliseDoPlano, AtivoPorPadrao) {
  conferir<AnaliseDoPlano>(ler_analise_do_plano, {
      {R"({"dono":"__master","posicao":0})", AnaliseDoPlano{"__master", 0, true}},
      {R"(["B1",99])", AnaliseDoPlano{"B1", 99, true}},
      {R"(["f1",2,false])", AnaliseDoPlano{"f1", 2, false}},
      {R"({"dono":"__master"})", Recusa{"missing field `posicao`"}},
      {R"(["f1",2,null])", Recusa{"expected a boolean"}},
      {R"({"dono":"f1","posicao":2,"ativo":null})", Recusa{"expected a boolean"}},
      {R"({"dono":"f1","posicao":-2})", Recusa{"expected u64"}},
      {R"(["f1"])", Recusa{"struct AnaliseDoPlano with 3 elements"}},
      {R"(["f1",2,true,0])", Recusa{"invalid length 4"}},
  });
}

// Leaving faixas out gives an empty list in both forms. Repeated track ids are kept in the order
// sent, and the array form reports a missing id by length where the object form names the field.
TEST(MedidorDePasta, FaixasPodemFaltarMasNaoSerNulas) {
  conferir<MedidorDePasta>(ler_medidor_de_pasta, {
      {R"(["m1"])", MedidorDePasta{"m1", {}}},
      {R"({"id":"m1"})", MedidorDePasta{"m1", {}}},
      {R"(["m1",["f1","f2","f1"]])", MedidorDePasta{"m1", {"f1", "f2", "f1"}}},
      {R"({"id":"m1","faixas":null})", Recusa{"invalid type: null, expected a sequence"}},
      {R"({"id":"m1","faixas":[1]})", Recusa{"expected a string"}},
      {R"(["m1",[],1])", Recusa{"invalid length 3"}},
      {R"([])", Recusa{"struct MedidorDePasta with 2 elements"}},
      {R"({"faixas":[]})", Recusa{"missing field `id`"}},
  });
}

}  // namespace
}  // namespace qz::plano
