/*
 * Pins down the JSON exchanged with phones and with the page, mostly through tables of literal
 * text. Phone messages go through ler_client_msg, which yields either a variant whose index names
 * the message or an error. Host messages go the other way: one HostMsg is written as text, as a
 * JSON value and in the new format, and the three are checked against one another. Page records
 * are parsed first and then read into structs, where the wording of the refusal matters too. The
 * tests share no state, so their order is free.
 */
#include <gtest/gtest.h>

#include <set>

#include "iem_host/mensagens.hpp"
#include "iem_host/registros.hpp"
#include "iem_host/significado.hpp"

using namespace qz;
using namespace qz::iem;
using json::Json;

namespace {

// ---- phone to host ----

struct CasoDeLeitura {
  const char* texto;
  // Otherwise the position of the expected alternative in the message variant, as index() reports
  // it. Reordering the variant therefore changes these numbers.
  int variante;  // -1: refused
};

// Compares which alternative was chosen, not the field values; those are checked in
// CamposLidosEPadroes.
TEST(MensagensDoTelefone, TabelaDeLeitura) {
  // Many rows sit on either side of a type's edge: 255 fits aux_index and 256 does not, 4294967296
  // is 2^32 and too big for duration_ms, 18446744073709551615 is the largest 64-bit unsigned s and
  // one more is refused. Null is not the same as absent everywhere: protocolo accepts null, while
  // s and code refuse it. The dcas list takes 65 and -3, so reading checks that the entries are
  // integers and leaves their range alone.
  const CasoDeLeitura casos[] = {
      // the tag anywhere, exact case, once
      {R"({"s":3,"type":"master","value":40})", 6},
      {R"({"type":"Ping"})", -1},
      {R"({"type":"ping","type":"ping"})", -1},
      {R"({"value":40})", -1},
      {R"({"type":5})", -1},
      {R"({"type":"nope"})", -1},
      {"hello", -1},
      {"", -1},
      {"   ", -1},
      {"5", -1},
      {"[]", -1},
      // integers only, in their widths
      {R"({"type":"master","value":40.0})", -1},
      {R"({"type":"master","value":4e1})", -1},
      {R"({"type":"master","value":"40"})", -1},
      {R"({"type":"master","value":40,"s":null})", -1},
      {R"({"type":"master","value":40,"s":-1})", -1},
      {R"({"type":"master","value":-9223372036854775808})", 6},
      {R"({"type":"master","value":9223372036854775808})", -1},
      {R"({"type":"escrever","caminho":"x","valor":null,"s":18446744073709551615})", 1},
      {R"({"type":"escrever","caminho":"x","valor":1,"s":18446744073709551616})", -1},
      {R"({"type":"choose_fone","aux_index":255})", 12},
      {R"({"type":"choose_fone","aux_index":256})", -1},
      {R"({"type":"choose_fone","aux_index":-1})", -1},
      {R"({"type":"join","device_id":"d","protocolo":256})", -1},
      {R"({"type":"join","device_id":"d","protocolo":-1})", -1},
      {R"({"type":"join","device_id":"d","protocolo":"2"})", -1},
      {R"({"type":"join","device_id":"d","protocolo":null})", 0},
      {R"({"type":"join"})", -1},
      {R"({"type":"join","device_id":"d","code":null})", -1},
      {R"({"type":"bridge_gap","duration_ms":4294967296,"reason":"r"})", -1},
      {R"({"type":"bridge_gap","duration_ms":120})", -1},
      {R"({"type":"pastas_desligadas","dcas":[1.5]})", -1},
      {R"({"type":"pastas_desligadas","dcas":3})", -1},
      {R"({"type":"pastas_desligadas","dcas":[0,65,-3]})", 8},
      {R"({"type":"gerente_prova","nome":"n"})", -1},
      {R"({"type":"escrever","caminho":"x"})", -1},
      // duplicates: a claimed key twice fails, an unclaimed one is skipped both times
      {R"({"type":"master","value":1,"value":2})", -1},
      {R"({"type":"master","value":1,"x":1,"x":2})", 6},
      // fieldless variants skip extra members; their array form is the tag alone
      {R"({"type":"ping","x":1})", 11},
      {R"(["ping"])", 11},
      {R"(["ping",1])", -1},
      {R"({"type":"leave","a":[1,{"b":2}]})", 9},
      {R"(["gerente_pedido"])", 15},
      // the array form
      {R"(["aux_send",3,1200])", 3},
      {R"(["aux_send",3])", -1},
      {R"(["aux_pan",2,150,7,1])", -1},
      {R"(["join","d"])", 0},
      {R"([5,1])", -1},
      // trailing text
      {"{\"type\":\"ping\"} \t\r\n", 11},
      {R"({"type":"ping"}x)", -1},
      {R"({"type":"ping"}{})", -1},
  };
  for (const auto& c : casos) {
    auto r = ler_client_msg(c.texto);
    if (c.variante < 0) {
      EXPECT_FALSE(r) << c.texto;
    } else {
      // ASSERT rather than EXPECT because the next line dereferences r. The streamed r.error() is
      // evaluated only when the assertion fails, which is when an error exists to be read.
      ASSERT_TRUE(r) << c.texto << ": " << r.error();
      EXPECT_EQ(static_cast<int>(r->index()), c.variante) << c.texto;
    }
  }
}

// Looks inside the chosen alternative: values that were sent must arrive, and members left out
// must take their defaults.
TEST(MensagensDoTelefone, CamposLidosEPadroes) {
  auto m = ler_client_msg(R"({"s":3,"type":"master","value":40})");
  ASSERT_TRUE(m);
  EXPECT_EQ(std::get<cliente::Master>(*m).value, 40);
  EXPECT_EQ(std::get<cliente::Master>(*m).s, 3u);

  // Only device_id is required. The three texts fall back to empty strings, while the token,
  // mesa_id and protocolo stay absent, so a later reader can tell "not sent" from a sent value.
  auto j = ler_client_msg(R"({"type":"join","device_id":"d"})");
  ASSERT_TRUE(j);
  const auto& join = std::get<cliente::Join>(*j);
  EXPECT_EQ(join.code, "");
  EXPECT_EQ(join.name, "");
  EXPECT_EQ(join.device_label, "");
  EXPECT_FALSE(join.ownership_token || join.mesa_id || join.protocolo);
  auto j2 = ler_client_msg(R"({"type":"join","device_id":"d","protocolo":2,"ownership_token":"t"})");
  ASSERT_TRUE(j2);
  // Comparing an optional with a plain value is false when the optional is empty, so this checks
  // presence and value at once.
  EXPECT_EQ(std::get<cliente::Join>(*j2).protocolo, 2);
  EXPECT_EQ(std::get<cliente::Join>(*j2).ownership_token, "t");

  // In the array form the members follow the tag by position: 3 lands in channel and 1200 in
  // value. No s was given, so it reads as 0, the same as an object without s.
  auto a = ler_client_msg(R"(["aux_send",3,1200])");
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<cliente::AuxSend>(*a).channel, 3);
  EXPECT_EQ(std::get<cliente::AuxSend>(*a).value, 1200);
  EXPECT_EQ(std::get<cliente::AuxSend>(*a).s, 0u);

  // Both members may be missing: no list reads as an empty one and em as 0.
  auto p = ler_client_msg(R"({"type":"pastas_desligadas"})");
  ASSERT_TRUE(p);
  EXPECT_TRUE(std::get<cliente::PastasDesligadas>(*p).dcas.empty());
  EXPECT_EQ(std::get<cliente::PastasDesligadas>(*p).em, 0u);

  // An explicit null for rx_gap_ms reads like a missing member, whereas duration_ms and reason
  // have to be there, as the table above shows.
  auto g = ler_client_msg(R"({"type":"bridge_gap","duration_ms":120,"reason":"r","rx_gap_ms":null,"shown":true})");
  ASSERT_TRUE(g);
  EXPECT_FALSE(std::get<cliente::BridgeGap>(*g).rx_gap_ms);
  EXPECT_EQ(std::get<cliente::BridgeGap>(*g).shown, true);

  // The free-form value must survive untouched: z still comes before a after writing it back, so
  // the JSON type keeps members in arrival order instead of sorting them.
  auto e = ler_client_msg(R"({"type":"escrever","caminho":"c","valor":{"z":1,"a":[null]}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(json::escrever(std::get<cliente::Escrever>(*e).valor), R"({"z":1,"a":[null]})");

  // nome may be left out and reads as empty; leaving out prova is refused in the table.
  auto pr = ler_client_msg(R"({"type":"gerente_prova","prova":"ab"})");
  ASSERT_TRUE(pr);
  EXPECT_EQ(std::get<cliente::GerenteProva>(*pr).nome, "");
}

// Checks both limits on the inclusive side and just past it, so an off-by-one in either direction
// fails here.
TEST(MensagensDoTelefone, ProfundidadeETamanho) {
  // 127 levels of nesting inside the message read; 128 do not.
  auto aninhado = [](int niveis) {
    // the object itself is one level, the state value holds the rest
    return R"({"type":"folder_state","state":)" + std::string(niveis - 1, '[') + std::string(niveis - 1, ']') + "}";
  };
  // For 127 the helper writes 126 nested arrays inside the message object, 126 + 1 = 127 levels.
  // For 128 there are 127 arrays, one level too many.
  EXPECT_TRUE(ler_client_msg(aninhado(127)));
  EXPECT_FALSE(ler_client_msg(aninhado(128)));
  // A long run of opening brackets that never close has to come back as an ordinary refusal
  // instead of exhausting the stack.
  EXPECT_FALSE(ler_client_msg(std::string(200000, '[')));

  std::string grande = R"({"type":"name","name":")";
  std::string fim = R"("})";
  // The filler is the limit minus the wrapper around it, 23 characters before and 2 after, so the
  // whole text is exactly MAIOR_MENSAGEM_DO_TELEFONE long and still accepted. The second text uses
  // the full limit as filler and ends up 25 characters over.
  std::string cheio = grande + std::string(MAIOR_MENSAGEM_DO_TELEFONE - grande.size() - fim.size(), 'a') + fim;
  EXPECT_TRUE(ler_client_msg(cheio));
  EXPECT_FALSE(ler_client_msg(grande + std::string(MAIOR_MENSAGEM_DO_TELEFONE, 'a') + fim));
}

// Ties tag names to variant positions. The numbers must agree with those in TabelaDeLeitura.
TEST(MensagensDoTelefone, Variantes) {
  EXPECT_EQ(identificar_variante_client_msg("gerente_acao").value(), 17u);
  EXPECT_EQ(identificar_variante_client_msg("join").value(), 0u);
  EXPECT_FALSE(identificar_variante_client_msg("JOIN"));
  // Every tag reads in its minimal object form.
  const char* minimos[] = {
      R"({"type":"join","device_id":"d"})", R"({"type":"escrever","caminho":"c","valor":1})",
      R"({"type":"name","name":"n"})", R"({"type":"aux_send","channel":1,"value":2})",
      R"({"type":"aux_pan","channel":1,"value":2})", R"({"type":"mute_do_envio","channel":1,"mudo":true})",
      R"({"type":"master","value":1})", R"({"type":"folder_state","state":{}})",
      R"({"type":"pastas_desligadas"})", R"({"type":"leave"})",
      R"({"type":"bridge_gap","duration_ms":1,"reason":"r"})", R"({"type":"ping"})",
      R"({"type":"choose_fone","aux_index":1})", R"({"type":"direto_assinar","a1":"a","x":"b"})",
      R"({"type":"direto_estado","estado":"e"})", R"({"type":"gerente_pedido"})",
      R"({"type":"gerente_prova","prova":"p"})", R"({"type":"gerente_acao","acao":null})",
  };
  // The position in minimos is the expected index, so the rows must stay in variant order. A new
  // tag needs its row at the matching place, and any tags after it shift by one.
  for (std::size_t i = 0; i < std::size(minimos); ++i) {
    auto r = ler_client_msg(minimos[i]);
    ASSERT_TRUE(r) << minimos[i];
    EXPECT_EQ(r->index(), i);
  }
}

// ---- host to phone ----

TEST(MensagensDoHost, FormaDeTexto) {
  // The expected texts are compared byte for byte, so member order, spacing and escaping are all
  // part of what is tested.
  SourceInfo digi{"Digi", "#fff", 1000, 120};
  // Chosen to cover the awkward parts: a quote that must be escaped, an ñ that goes out as plain
  // UTF-8, a pan list mixing null with a number, and empty links and fx that are written as []
  // rather than dropped.
  host::SessionApproved aprovado{.aux_index = 1,
                                 .aux_label = "Bat",
                                 .channel_names = {"K\"ick", "Sñ"},
                                 .channel_colors = {"1", "2"},
                                 .sends = {0, 1300},
                                 .master = 90,
                                 .aux_linked = true,
                                 .pans = {std::nullopt, 150},
                                 .links = {},
                                 .digi = digi,
                                 .fx = {},
                                 .ownership_token = "00ff"};
  struct Caso {
    HostMsg m;
    const char* texto;
  };
  // Absence is written differently per message: an empty digi, mudos or taken_by becomes null, and
  // so does the state of Folders, but a null permissoes in Direto leaves the member out
  // altogether. Folders also sorts its keys at both levels, so input with b before a goes out with
  // a first. Large integers must stay exact: 1ull << 40 is written as 1099511627776, with no
  // rounding or exponent.
  const Caso casos[] = {
      {host::Waiting{}, R"({"type":"waiting"})"},
      {host::Pong{}, R"({"type":"pong"})"},
      {host::AuxSendUpdate{2, 3, 1100}, R"({"type":"aux_send_update","aux_index":2,"channel":3,"value":1100})"},
      {host::AuxPanUpdate{255, 65535, 65535}, R"({"type":"aux_pan_update","aux_index":255,"channel":65535,"value":65535})"},
      {host::AuxBusy{3, "Ana"}, R"({"type":"aux_busy","aux_index":3,"occupied_by_name":"Ana"})"},
      {aprovado,
       R"({"type":"session_approved","aux_index":1,"aux_label":"Bat","channel_names":["K\"ick","Sñ"],"channel_colors":["1","2"],"sends":[0,1300],"master":90,"aux_linked":true,"pans":[null,150],"links":[],"digi":{"name":"Digi","color":"#fff","value":1000,"pan":120},"fx":[],"ownership_token":"00ff"})"},
      {host::SessionApproved{}, R"({"type":"session_approved","aux_index":0,"aux_label":"","channel_names":[],"channel_colors":[],"sends":[],"master":0,"aux_linked":false,"pans":[],"links":[],"digi":null,"fx":[],"ownership_token":""})"},
      {host::EstadoDosEnvios{1, std::nullopt, true}, R"({"type":"estado_dos_envios","aux_index":1,"mudos":null,"separado":true})"},
      {host::EstadoDosEnvios{1, std::vector<std::uint16_t>{3, 4}, false}, R"({"type":"estado_dos_envios","aux_index":1,"mudos":[3,4],"separado":false})"},
      {host::Meters{{-120, -35}, {0}, {{1, -2}, {}}}, R"({"type":"meters","ch":[-120,-35],"digi":[0],"fx":[[1,-2],[]]})"},
      {host::Link{"live", 1ull << 40, 5000000000ull}, R"({"type":"link","state":"live","seq":1099511627776,"host_ms":5000000000})"},
      {host::PastasDesligadas{2, {2, 5}, 7, "operador"}, R"({"type":"pastas_desligadas","aux_index":2,"dcas":[2,5],"em":7,"por":"operador"})"},
      {host::Folders{0, *json::analisar(R"({"b":1,"a":{"d":1,"c":2}})"), nullptr}, R"({"type":"folders","aux_index":0,"folders":{"a":{"c":2,"d":1},"b":1},"state":null})"},
      {host::Direto{Json::object(), nullptr}, R"({"type":"direto","info":{}})"},
      {host::Direto{1, 2}, R"({"type":"direto","info":1,"permissoes":2})"},
      {host::FoneOptions{{{1, "L", "N", "C", std::nullopt}, {2, "L2", "N2", "", "Ana"}}},
       R"({"type":"fone_options","fones":[{"aux_index":1,"label":"L","name":"N","color":"C","taken_by":null},{"aux_index":2,"label":"L2","name":"N2","color":"","taken_by":"Ana"}]})"},
      {host::Recusado{"a\\b\n\x01"}, R"({"type":"recusado","caminho":"a\\b\n\u0001"})"},
      {host::Ack{18446744073709551615ull}, R"({"type":"ack","s":18446744073709551615})"},
      {host::JoinRejected{"bad_code"}, R"({"type":"join_rejected","reason":"bad_code"})"},
      {host::SessionClosed{"operator_ended"}, R"({"type":"session_closed","reason":"operator_ended"})"},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(escrever_mensagem_do_host(c.m), c.texto);
    // The value form carries the same members; new-format phones get it in neutral paths
    // where there are paths, keys sorted at every level.
    auto valor = json::analisar(c.texto);
    // The expected text is parsed as well, because the new-format check below starts from its
    // value form.
    ASSERT_TRUE(valor);
    EXPECT_EQ(json::escrever(mensagem_do_host_para_valor(c.m)), c.texto);
    // Builds the new form in two ways, directly from the message and by translating then sorting
    // the parsed text. They must give identical bytes, so a change to one path has to be matched
    // in the other.
    EXPECT_EQ(texto_no_formato_novo(c.m), json::escrever(json::normalizar(traduzir_para_formato_novo(*valor))));
  }
  // The loop compares functions with one another; these two literals fix the actual result. With
  // sorted keys, type moves from first to last place.
  EXPECT_EQ(texto_no_formato_novo(host::AuxBusy{3, "Ana"}), R"({"aux_index":3,"occupied_by_name":"Ana","type":"aux_busy"})");
  EXPECT_EQ(texto_no_formato_novo(host::Meters{{1}, {}, {}}), R"({"ch":[1],"digi":[],"fx":[],"type":"meters"})");
}

TEST(MensagensDoHost, TodasAsVariantesTemSeuTipo) {
  // Every variant writes an object whose "type" is its own tag, first.
  auto conferir = [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       HostMsg m(std::in_place_index<I>);
       auto v = json::analisar(escrever_mensagem_do_host(m));
       ASSERT_TRUE(v);
       // begin() is the first member as written, since parsing keeps the order of the text.
       EXPECT_EQ(v->begin().key(), "type");
       EXPECT_EQ((*v)["type"], std::string(TIPOS_DO_HOST[I]));
     }()),
     ...);
  };
  conferir(std::make_index_sequence<VARIANTES_DO_HOST>{});
  // A set drops repeats, so two variants sharing a tag would bring the size below 32. Adding a
  // host message means raising this number.
  std::set<std::string_view> unicos(TIPOS_DO_HOST.begin(), TIPOS_DO_HOST.end());
  EXPECT_EQ(unicos.size(), 32u);
}

// ---- records from the page ----

struct CasoDeRegistro {
  const char* texto;
  const char* erro;  // nullptr: read; otherwise a part of the refusal
};

// Parses the text and then reads it as R, two separate steps. Text that does not parse is a
// mistake in the table and stops the run; refusals under test must come from json::ler. The
// duplicate field row relies on the parser keeping both members, so that the record reader can see
// the repetition.
template <class R>
void conferir_registros(std::initializer_list<CasoDeRegistro> casos) {
  for (const auto& c : casos) {
    auto v = json::analisar(c.texto);
    ASSERT_TRUE(v) << c.texto;
    auto r = json::ler<R>(*v);
    if (!c.erro) {
      EXPECT_TRUE(r) << c.texto << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.texto;
      // Looks for a fragment anywhere in the message, so a row may name just the type, such as
      // u16, without fixing the full wording.
      EXPECT_NE(r.error().find(c.erro), std::string::npos) << c.texto << ": " << r.error();
    }
  }
}

TEST(RegistrosDaPagina, FormasETextos) {
  // The record may be an object or an array. In the array, trailing positions that have defaults
  // may be left off: 11 of 12 elements read, 13 are refused. A missing digi is fine in an object,
  // but in the array its place must be filled, if only with null. The pan 201 passes because
  // reading checks the u16 width and nothing narrower.
  conferir_registros<AuxMixSeed>({
      {R"({"aux_index":1,"channel_names":[],"channel_colors":[],"links":[],"sends":[],"master":0,"fx":[]})", nullptr},
      {R"({"aux_index":1,"channel_names":[],"channel_colors":[],"links":[],"sends":[],"master":0})", "missing field `fx`"},
      {R"({"aux_index":1,"aux_index":1,"channel_names":[],"channel_colors":[],"links":[],"sends":[],"master":0,"fx":[]})", "duplicate field `aux_index`"},
      {R"({"aux_index":1,"channel_names":[],"channel_colors":[],"links":[],"sends":[],"master":0,"fx":[],"pans":[201,null],"zz":1})", nullptr},
      {R"({"aux_index":1,"channel_names":[],"channel_colors":[],"links":[],"sends":[],"master":0,"fx":[],"pans":[65536]})", "u16"},
      {R"([1,"",[],[],[],[],0,false,[],null,[]])", nullptr},
      {R"([1,"",[],[],[],[],0,false,[],null,[],true])", nullptr},
      {R"([1,"",[],[],[],[],0,false,[],null,[],true,1])", "fewer elements in array"},
      // stopping early is refused at the first later position without a default (digi, 9)
      {R"([1,"",[],[],[],[],0])", "invalid length 9, expected struct AuxMixSeed with 12 elements"},
      {R"([1,"",[],[],[],[],0,false,[]])", "invalid length 9, expected struct AuxMixSeed with 12 elements"},
      {R"("x")", "expected struct AuxMixSeed"},
      {R"([1,"",[],[],[],[],0,false,[],["d","c",5],[["f","c",1,2]]])", nullptr},
  });
  // The five-element row stops before position 5, which has a default, so the error names position
  // 6, the first one without. Eight of nine elements read because the last has a default.
  conferir_registros<JoinSnapshotResponse>({
      {R"({"sends":[],"master":0,"fx":[],"status":"unavailable"})", nullptr},
      {R"([[],0,[],false,null,null,[],"keep"])", nullptr},
      {R"([[],0,[],false,null])", "invalid length 6, expected struct JoinSnapshotResponse with 9 elements"},
      {R"(5)", "expected struct JoinSnapshotResponse"},
  });
  // The array needs its first four positions, even if the third is null. The object form may leave
  // out approved_aux entirely.
  conferir_registros<ResumeSlot>({
      {R"(["d","n",null,"guest"])", nullptr},
      {R"(["d","n",null])", "invalid length 3, expected struct ResumeSlot with 7 elements"},
      {R"({"device_id":"d","name":"n","kind":"member","approved_aux":256})", "u8"},
      {R"({"device_id":"d","name":"n","kind":"member"})", nullptr},
  });
  conferir_registros<SourceInfo>({
      {R"(["n","c",5])", nullptr},
      {R"(["n","c"])", "invalid length 2, expected struct SourceInfo with 4 elements"},
      {R"({"name":"n","color":"c","value":-1})", "u16"},
  });
  conferir_registros<FoneInfo>({
      {R"([1,"l","n"])", nullptr},
      {R"({"aux_index":1,"label":"l"})", "missing field `name`"},
      {R"(true)", "expected struct FoneInfo"},
  });
}

// Complements the table above, which checks only acceptance: here the values filled in for missing
// members are checked.
TEST(RegistrosDaPagina, Padroes) {
  auto s = json::ler<AuxMixSeed>(*json::analisar(
      R"({"aux_index":1,"channel_names":["a"],"channel_colors":["b"],"links":[0],"sends":[1300],"master":9,"fx":[["f","c",7]]})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->aux_label, "");
  EXPECT_FALSE(s->aux_linked || s->push_to_mesa || s->digi);
  EXPECT_TRUE(s->pans.empty());
  // The fx entry is itself in array form with its pan left off, so defaults must also work for
  // records nested inside a list.
  ASSERT_EQ(s->fx.size(), 1u);
  EXPECT_FALSE(s->fx[0].pan);
  auto j = json::ler<JoinSnapshotResponse>(*json::analisar(R"({"sends":[],"master":0,"fx":[],"status":"valid"})"));
  ASSERT_TRUE(j);
  // This flag defaults to true, unlike the others checked here, so a response that does not
  // mention it still applies to the mixer.
  EXPECT_TRUE(j->apply_to_mixer);
  auto r = json::ler<ResumeSlot>(*json::analisar(R"(["d","n",2,"member"])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->approved_aux, 2);
  EXPECT_FALSE(r->left || r->assumido || r->ownership_token);
}

}  // namespace
