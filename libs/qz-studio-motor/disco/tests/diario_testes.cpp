/*
 * Pins down the exact text of the recording journal, what its reader forgives or refuses, and how
 * a save behaves when the disk misbehaves. Most cases start from one sample journal, serialize it,
 * swap a fragment of the text and parse the result, so each differs from a valid journal only by
 * that edit. The saving tests write real files in temporary folders, with a file system that fails
 * chosen operations and a virtual clock that measures retry pauses without waiting. They rely on a
 * save writing gravando.json.novo first, then syncing it, and only then renaming it over
 * gravando.json.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "apoio_de_teste.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-studio-motor/disco/diario.hpp"
#include "qz-studio-motor/disco/falhas.hpp"

namespace qz::motor {
namespace {

using teste::PastaTemporaria;

// The second track is deliberately awkward: its name holds a non-ASCII letter, quotes and a
// backslash, and its channel 5 differs from its position in the list. Changing these values breaks
// the literal text expected below and the fragments that other tests search for.
Diario exemplo() {
  return novo_diario("Mesa PXQ32CH", 48000, 32,
                     {{"01 Voz.wav", 0, "Voz"}, {"02 Violão.wav", 5, "Violão \"do\" C:\\"}}, 1767225600123);
}

TEST(Diario, NovoRegistroEscritoComAsDozeChavesEmOrdem) {
  const std::string esperado =
      "{\n"
      "  \"formato\": \"qz-studio-gravando\",\n"
      "  \"versao\": 1,\n"
      "  \"aparelho\": \"Mesa PXQ32CH\",\n"
      "  \"taxa\": 48000,\n"
      "  \"canais\": 32,\n"
      "  \"faixas\": [\n"
      "    {\n"
      "      \"arquivo\": \"01 Voz.wav\",\n"
      "      \"canal\": 0,\n"
      "      \"nome\": \"Voz\"\n"
      "    },\n"
      "    {\n"
      "      \"arquivo\": \"02 Violão.wav\",\n"
      "      \"canal\": 5,\n"
      "      \"nome\": \"Violão \\\"do\\\" C:\\\\\"\n"
      "    }\n"
      "  ],\n"
      "  \"quadros_confirmados\": 0,\n"
      "  \"quadros_perdidos\": 0,\n"
      "  \"quadros_de_lacuna\": 0,\n"
      "  \"sobrecargas\": 0,\n"
      "  \"iniciado_em_ms\": 1767225600123,\n"
      "  \"parada\": null\n"
      "}";
  // The comparison is on the whole string, so key order, indentation and the absence of a final
  // newline are all part of the format. The same literal is then parsed, which shows that reader
  // and writer agree on it and not merely with each other.
  EXPECT_EQ(serializar_diario(exemplo()), esperado);
  auto lido = analisar_diario(esperado);
  ASSERT_TRUE(lido) << lido.error().descrever();
  EXPECT_EQ(*lido, exemplo());
}

TEST(Diario, FaixasVaziasEMotivosDaParada) {
  Diario d = novo_diario("x", 1, 1, {}, 0);
  d.parada = MotivoDaParada::de(MotivoDaParada::Tipo::parou);
  const std::string s = serializar_diario(d);
  EXPECT_NE(s.find("  \"faixas\": [],\n"), std::string::npos);
  EXPECT_TRUE(s.ends_with("  \"parada\": {\n    \"tipo\": \"parou\"\n  }\n}"));
  d.parada = MotivoDaParada::disco("No space left on device\n\t\x01");
  const std::string com_detalhe = serializar_diario(d);
  EXPECT_TRUE(com_detalhe.ends_with(
      "  \"parada\": {\n    \"tipo\": \"disco\",\n    \"detalhe\": \"No space left on device\\n\\t\\u0001\"\n  }\n}"));
  Diario torto = exemplo();
  // Byte 0xFF can never occur in valid UTF-8. The round trip must turn it into U+FFFD, whose
  // encoding is EF BF BD, and keep the text around it.
  torto.aparelho = "Mesa \xFF 2";
  const auto lido_torto = analisar_diario(serializar_diario(torto));
  ASSERT_TRUE(lido_torto) << "ill-formed UTF-8 must not make the journal unreadable";
  EXPECT_EQ(lido_torto->aparelho, "Mesa \xEF\xBF\xBD 2");
  // At this point d still carries the disk reason with its control characters, so the loop covers
  // a reason with a detail and a journal with no reason.
  for (const auto& diario : {d, exemplo()}) {
    auto lido = analisar_diario(serializar_diario(diario));
    ASSERT_TRUE(lido) << lido.error().descrever();
    EXPECT_EQ(*lido, diario);
  }
  // The disk reason is left out because it needs a detail text, which `de` does not take; the loop
  // above has already covered it.
  for (auto t : {MotivoDaParada::Tipo::parou, MotivoDaParada::Tipo::cabo_saiu, MotivoDaParada::Tipo::taxa_mudou,
                 MotivoDaParada::Tipo::disco_cheio, MotivoDaParada::Tipo::interrompida}) {
    d.parada = MotivoDaParada::de(t);
    EXPECT_EQ(analisar_diario(serializar_diario(d))->parada, d.parada);
  }
}

// A journal text with `troca` replacing `de` in the standard example.
std::string variante(const std::string& de, const std::string& troca) {
  std::string s = serializar_diario(exemplo());
  const auto p = s.find(de);
  // A non-void function cannot use ASSERT, so a missing fragment is recorded as a failure and the
  // guard below then skips the replace, which would throw on npos. Only the first occurrence is
  // changed.
  EXPECT_NE(p, std::string::npos) << de;
  if (p != std::string::npos) s.replace(p, de.size(), troca);
  return s;
}

// Leniency covers whitespace after the object, unknown keys even when repeated or nested, keys in
// any order, and certain absent keys. Every case must parse and then pass its own check on the
// values.
TEST(Diario, LeituraTolerante) {
  struct Caso {
    const char* nome;
    std::string texto;
    std::function<void(const Diario&)> confere;
  };
  const Caso casos[] = {
      {"espaco_e_linha_no_fim", serializar_diario(exemplo()) + " \r\n\t\n", [](const Diario& d) { EXPECT_EQ(d, exemplo()); }},
      {"sem_lacuna_nem_sobrecargas", variante("  \"quadros_de_lacuna\": 0,\n  \"sobrecargas\": 0,\n", ""),
       [](const Diario& d) {
         // These two counters are optional on reading and fall back to zero, unlike keys such as
         // `versao`, whose absence is refused in the next test.
         EXPECT_EQ(d.quadros_de_lacuna, 0u);
         EXPECT_EQ(d.sobrecargas, 0u);
       }},
      {"sem_parada", variante(",\n  \"parada\": null", ""), [](const Diario& d) { EXPECT_FALSE(d.parada); }},
      {"chave_extra", variante("\"versao\": 1,", "\"versao\": 1, \"extra\": {\"a\": [1, 2, {\"b\": null}]}, \"extra\": 3,"),
       [](const Diario& d) { EXPECT_EQ(d, exemplo()); }},
      {"outra_versao_e_formato",
       [] {
         // Both replacements apply to the same text, and the new format name is also 18 characters
         // long. The reader hands back an unfamiliar version and format as they stand, so judging
         // them is left to its caller.
         std::string t = variante("\"versao\": 1", "\"versao\": 2");
         return t.replace(t.find("qz-studio-gravando"), 18, "outra-coisa-aqui!!");
       }(),
       [](const Diario& d) {
         EXPECT_EQ(d.versao, 2u);
         EXPECT_EQ(d.formato, "outra-coisa-aqui!!");
       }},
      {"detalhe_antes_do_tipo", variante("\"parada\": null", "\"parada\": {\"detalhe\": \"x\", \"tipo\": \"disco\"}"),
       [](const Diario& d) { EXPECT_EQ(d.parada, MotivoDaParada::disco("x")); }},
      {"parou_com_detalhe_nulo", variante("\"parada\": null", "\"parada\": {\"detalhe\": null, \"tipo\": \"parou\", \"z\": 1}"),
       [](const Diario& d) { EXPECT_EQ(d.parada, MotivoDaParada::de(MotivoDaParada::Tipo::parou)); }},
      {"chaves_fora_de_ordem", "{\"parada\":null,\"iniciado_em_ms\":5,\"quadros_perdidos\":2,\"quadros_confirmados\":1,"
                               "\"faixas\":[{\"nome\":\"n\",\"canal\":65535,\"arquivo\":\"a.wav\"}],\"canais\":3,"
                               "\"taxa\":4294967295,\"aparelho\":\"\",\"versao\":0,\"formato\":\"\"}",
       [](const Diario& d) {
         // 4294967295 and 65535 are the largest values that 32 and 16 bits hold, so the upper
         // limits themselves must be accepted; 70000 channels are refused further down.
         EXPECT_EQ(d.taxa, 4294967295u);
         EXPECT_EQ(d.faixas, (std::vector<FaixaDoDiario>{{"a.wav", 65535, "n"}}));
         EXPECT_EQ(d.iniciado_em_ms, 5u);
       }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto d = analisar_diario(c.texto);
    ASSERT_TRUE(d) << d.error().descrever();
    c.confere(*d);
  }
}

TEST(Diario, LeituraRecusaComoDadosInvalidos) {
  struct Caso {
    const char* nome;
    std::string texto;
    // An empty fragment is found at position 0 of any string, so those cases check the error type
    // alone.
    std::string trecho;  // part of the reader's message
  };
  // The near misses matter most: 48000.0 and 48e3 are whole numbers yet refused as floating point,
  // and a repeated known key is an error although a repeated unknown one is not. A `parou` reason
  // with a text detail is refused, while a null detail passed above.
  const Caso casos[] = {
      {"taxa_fracionaria", variante("\"taxa\": 48000", "\"taxa\": 48000.0"), "floating point"},
      {"canais_negativos", variante("\"canais\": 32", "\"canais\": -1"), "u16"},
      {"canais_largos_demais", variante("\"canais\": 32", "\"canais\": 70000"), "u16"},
      {"expoente", variante("\"taxa\": 48000", "\"taxa\": 48e3"), "floating point"},
      {"chave_repetida", variante("\"versao\": 1,", "\"versao\": 1, \"versao\": 1,"), "duplicate field `versao`"},
      {"parada_repetida", variante("\"parada\": null", "\"parada\": null, \"parada\": null"), "duplicate field `parada`"},
      {"texto_depois_da_chave", serializar_diario(exemplo()) + "x", ""},
      {"segundo_objeto", serializar_diario(exemplo()) + "{}", ""},
      {"vazio", "", ""},
      {"so_espacos", "  \n", ""},
      {"marca_de_ordem", "\xEF\xBB\xBF" + serializar_diario(exemplo()), ""},
      {"array", "[]", "struct Diario"},
      {"falta_versao", variante("  \"versao\": 1,\n", ""), "missing field `versao`"},
      {"falta_inicio", variante("  \"iniciado_em_ms\": 1767225600123,\n", ""), "missing field `iniciado_em_ms`"},
      {"faixa_sem_nome", variante(",\n      \"nome\": \"Voz\"", ""), "missing field `nome`"},
      {"faixa_como_array", variante("\"faixas\": [", "\"faixas\": [[\"a\", 1, \"b\"], "), ""},
      {"disco_sem_detalhe", variante("\"parada\": null", "\"parada\": {\"tipo\": \"disco\"}"), "missing field `detalhe`"},
      {"parou_com_detalhe", variante("\"parada\": null", "\"parada\": {\"tipo\": \"parou\", \"detalhe\": \"x\"}"), ""},
      {"tipo_desconhecido", variante("\"parada\": null", "\"parada\": {\"tipo\": \"acabou\"}"),
       "unknown variant `acabou`, expected one of `parou`, `cabo_saiu`, `taxa_mudou`, `disco_cheio`, `disco`, "
       "`interrompida`"},
      {"tipo_repetido", variante("\"parada\": null", "\"parada\": {\"tipo\": \"parou\", \"tipo\": \"parou\"}"),
       "duplicate field `tipo`"},
      {"parada_como_texto", variante("\"parada\": null", "\"parada\": \"parou\""), ""},
      {"arquivo_com_barra", variante("01 Voz.wav", "../01 Voz.wav"), "a bare file name"},
      {"arquivo_pai", variante("01 Voz.wav", ".."), "a bare file name"},
      {"arquivo_absoluto", variante("01 Voz.wav", "/etc/passwd"), "a bare file name"},
      {"arquivo_com_contrabarra", variante("01 Voz.wav", "..\\\\x.wav"), "a bare file name"},
      {"arquivo_vazio", variante("01 Voz.wav", ""), "a bare file name"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto d = analisar_diario(c.texto);
    // Stops before error() is called on a result that holds a journal.
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().tipo, TipoDeErroDeES::dados_invalidos);
    EXPECT_NE(d.error().descrever().find(c.trecho), std::string::npos) << d.error().descrever();
  }
  // Among several missing keys, the first in the journal's order is named.
  std::string sem_dois = variante("  \"versao\": 1,\n", "");
  // With `versao` and `iniciado_em_ms` both gone, the message must name `versao`.
  sem_dois.replace(sem_dois.find("  \"iniciado_em_ms\""), std::string("  \"iniciado_em_ms\": 1767225600123,\n").size(), "");
  EXPECT_NE(analisar_diario(sem_dois).error().descrever().find("`versao`"), std::string::npos);
}

TEST(Diario, CaminhoDaFaixaSoParaNomesSimples) {
  const fs::path pasta = "/tomadas/Take 3";
  EXPECT_EQ(caminho_da_faixa(pasta, "01 Voz.wav"), pasta / "01 Voz.wav");
  // Two dots inside a longer name are harmless; only a name that is exactly ".." refers to the
  // parent folder.
  EXPECT_EQ(caminho_da_faixa(pasta, "a..b.wav"), pasta / "a..b.wav");
  // The explicit length 3 keeps the embedded NUL in the view. Built from a plain literal, it would
  // end at the NUL and become "a", an acceptable name.
  const std::string_view ruins[] = {"", ".", "..", "../x.wav", "a/b.wav", "/x.wav", "a\\b.wav", std::string_view("a\0b", 3)};
  for (std::string_view ruim : ruins) {
    auto c = caminho_da_faixa(pasta, ruim);
    ASSERT_FALSE(c) << ruim;
    EXPECT_EQ(c.error().tipo, TipoDeErroDeES::dados_invalidos);
  }
}

TEST(Diario, GravarELerNaPasta) {
  PastaTemporaria pasta;
  Diario d = exemplo();
  ASSERT_TRUE(gravar_diario(*pasta, d));
  EXPECT_EQ(teste::ler_texto(pasta / "gravando.json"), serializar_diario(d));
  EXPECT_TRUE(ler_diario(*pasta).has_value());
  // A journal with an unknown key reads; the next write drops the key.
  teste::escrever_texto(pasta / "gravando.json", variante("\"versao\": 1,", "\"versao\": 1, \"velho\": true,"));
  auto lido = ler_diario(*pasta);
  ASSERT_TRUE(lido);
  lido->quadros_confirmados = 96000;
  ASSERT_TRUE(gravar_diario(*pasta, *lido));
  const std::string agora = teste::ler_texto(pasta / "gravando.json");
  EXPECT_EQ(agora.find("velho"), std::string::npos);
  EXPECT_FALSE(agora.ends_with("\n"));
  EXPECT_EQ(ler_diario(*pasta)->quadros_confirmados, 96000u);

  // A folder without a journal must be distinguishable from one with a damaged journal, hence a
  // different error type from the parsing failures.
  PastaTemporaria vazia;
  auto faltando = ler_diario(*vazia);
  ASSERT_FALSE(faltando);
  EXPECT_EQ(faltando.error().tipo, TipoDeErroDeES::nao_encontrado);
}

// The clock is installed globally by pointer, so TearDown must remove it before the fixture and
// its `relogio_` member are destroyed.
class RenomearODiario : public testing::Test {
 protected:
  void SetUp() override { instalar_relogio(&relogio_); }
  void TearDown() override { instalar_relogio(nullptr); }
  // Nothing in these tests advances the clock by hand, yet the expected pauses show up as elapsed
  // time. The saves run on the test's own thread, so a clock waiting to be advanced would leave
  // them stuck.
  RelogioVirtual relogio_{true};
};

TEST_F(RenomearODiario, RepeteAteCincoVezesComPausasDe30ms) {
  struct Caso {
    std::uint64_t falhas;
    bool sucesso;
    std::chrono::milliseconds pausas;
    std::uint64_t tentativas;
  };
  // Pauses fall only between attempts. Three failures mean 3 x 30 = 90 ms and success on the
  // fourth try; four mean 120 ms and success on the fifth. With 100 failures the save gives up
  // after the fifth try, still at 120 ms because no pause follows the last one.
  const Caso casos[] = {{0, true, std::chrono::milliseconds(0), 1},
                        {3, true, std::chrono::milliseconds(90), 4},
                        {4, true, std::chrono::milliseconds(120), 5},
                        {100, false, std::chrono::milliseconds(120), 5}};
  for (const auto& c : casos) {
    SCOPED_TRACE(c.falhas);
    PastaTemporaria pasta;
    // This first save uses the normal file system, so an older journal exists for the failing save
    // to preserve.
    ASSERT_TRUE(gravar_diario(*pasta, exemplo()));
    const std::string antigo = teste::ler_texto(pasta / "gravando.json");
    SistemaDeArquivosComFalhas sa;
    sa.acrescentar({OperacaoDeArquivo::renomear, 0, c.falhas, EBUSY});
    Diario novo = exemplo();
    novo.quadros_confirmados = 48000;
    const auto antes = relogio_.decorrido();
    auto r = gravar_diario(*pasta, novo, sa);
    EXPECT_EQ(r.has_value(), c.sucesso);
    EXPECT_EQ(relogio_.decorrido() - antes, c.pausas);
    EXPECT_EQ(sa.chamadas(OperacaoDeArquivo::renomear), c.tentativas);
    if (c.sucesso) {
      EXPECT_EQ(teste::ler_texto(pasta / "gravando.json"), serializar_diario(novo));
      EXPECT_FALSE(fs::exists(pasta / "gravando.json.novo"));
    } else {
      EXPECT_EQ(teste::ler_texto(pasta / "gravando.json"), antigo) << "the old journal is intact";
      // After giving up, the complete new text stays beside the old journal in the temporary file.
      EXPECT_EQ(teste::ler_texto(pasta / "gravando.json.novo"), serializar_diario(novo));
    }
  }
}

// A missing path is treated as final, not as a passing condition like EBUSY: one attempt is made
// and the virtual clock does not move, even though the rule would fail every retry too.
TEST_F(RenomearODiario, NaoEncontradoNaoRepete) {
  PastaTemporaria pasta;
  SistemaDeArquivosComFalhas sa;
  sa.acrescentar({OperacaoDeArquivo::renomear, 0, UINT64_MAX, ENOENT});
  const auto antes = relogio_.decorrido();
  auto r = gravar_diario(*pasta, exemplo(), sa);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().tipo, TipoDeErroDeES::nao_encontrado);
  EXPECT_EQ(sa.chamadas(OperacaoDeArquivo::renomear), 1u);
  EXPECT_EQ(relogio_.decorrido(), antes);

  // A take folder that was deleted is not created again.
  const fs::path sumiu = *pasta / "apagada";
  auto d = gravar_diario(sumiu, exemplo());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().tipo, TipoDeErroDeES::nao_encontrado);
  EXPECT_FALSE(fs::exists(sumiu));
  EXPECT_EQ(relogio_.decorrido(), antes);
}

// The rename is what makes a new journal visible, so it must not happen unless both the write and
// the sync succeeded. Otherwise a good journal could be replaced by one that never fully reached
// the disk.
TEST_F(RenomearODiario, FalhaDeEscritaOuSincronismoNaoRenomeia) {
  for (auto op : {OperacaoDeArquivo::escrever, OperacaoDeArquivo::sincronizar}) {
    PastaTemporaria pasta;
    ASSERT_TRUE(gravar_diario(*pasta, exemplo()));
    SistemaDeArquivosComFalhas sa;
    sa.acrescentar({op, 0, 1, EIO});
    Diario novo = exemplo();
    novo.quadros_perdidos = 1;
    EXPECT_FALSE(gravar_diario(*pasta, novo, sa));
    EXPECT_EQ(sa.chamadas(OperacaoDeArquivo::renomear), 0u);
    // The rejected journal said 1, so reading 0 proves that the earlier one is still in place and
    // readable.
    EXPECT_EQ(ler_diario(*pasta)->quadros_perdidos, 0u);
  }
}

}  // namespace
}  // namespace qz::motor
