/*
 * Checks how the library lists project folders, sums each one up and draws its thumbnail. Helpers
 * write small documents with a chosen file time, because the listing sorts by it, and the summary
 * takes length and track count from the session or the takes. Thumbnails come from peak files that
 * store the size and time of their audio, so the audio has to be in place before its peaks are
 * made. The last test runs the whole chain, from creating a project to listing it.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cmath>

#include "ajuda.hpp"
#include "qz-studio-projeto/biblioteca.hpp"
#include "qz-studio-projeto/picos.hpp"

namespace qz::projeto {
namespace {

using teste::PastaTemporaria;

using teste::json;

// resto is appended as further members, so it has to start with a comma. The name goes in
// unescaped and must not hold a quote or a backslash.
std::string documento(std::string_view nome, std::string_view resto = "") {
  return std::string(R"({"formato": "qz-studio", "versao": 1, "id": "id-)") + std::string(nome) + R"(", "nome": ")" +
         std::string(nome) + R"(", "tipo": "mesa", "criado_em": "2025-01-01")" + std::string(resto) + "}";
}

// The file time is set after writing, since writing would change it. Folder and name are separate,
// so one folder can hold two documents.
fs::path projeto(const fs::path& projetos, std::string_view pasta, std::string_view nome, std::uint64_t hora_ms,
                 std::string_view resto = "") {
  const fs::path doc = projetos / pasta / (std::string(nome) + ".dorevera");
  teste::escrever(doc, documento(nome, resto));
  teste::definir_hora_ms(doc, hora_ms);
  return doc;
}

std::vector<std::string> nomes(const std::vector<ResumoDoProjeto>& r) {
  std::vector<std::string> n;
  for (const auto& x : r) n.push_back(x.nome);
  return n;
}

// Newest comes first, and equal times go by project name: the three at 4000 ms sit in folders D, E
// and F, yet come out in name order.
TEST(ListaDeProjetos, QuaisEntramEEmQueOrdem) {
  PastaTemporaria tmp;
  EXPECT_TRUE(listar_projetos(tmp / "nao-existe", std::nullopt).empty());
  const fs::path p = tmp / "Projetos";
  projeto(p, "A 1", "Antigo", 1000);
  projeto(p, "B 1", "Novo", 6000);
  projeto(p, "C 1", "Meio", 3000);
  projeto(p, "D 1", "Mesmo ms b", 4000);
  projeto(p, "E 1", "Mesmo ms", 4000);
  projeto(p, "F 1", "Mesmo ms a", 4000);
  // Not projects: a loose document, a folder holding only a temporary or a backup, a broken
  // document, a document with a repeated key.
  teste::escrever(p / "Solto.dorevera", documento("Solto"));
  // These files keep the time they are written, far later than 6000 ms, so one let in by mistake
  // would head the list.
  teste::escrever(p / "G 1" / "G.dorevera.tmp", documento("G"));
  teste::escrever(p / "H 1" / "Backups" / "1.dorevera", documento("H"));
  teste::escrever(p / "I 1" / "I.dorevera", "{");
  teste::escrever(p / "J 1" / "J.dorevera", documento("J", R"(, "id": "x")"));
  // The extension is matched by case, so this folder counts as having no document.
  teste::escrever(p / "K 1" / "K.DOREVERA", documento("K"));
  // Two documents: the first by name is the one.
  projeto(p, "L 1", "Segundo", 2000);
  projeto(p, "L 1", "Primeiro", 2000);
  // A linked folder is followed.
  fs::create_directory_symlink(p / "A 1", p / "Ligado");

  EXPECT_EQ(nomes(listar_projetos(p, std::nullopt)),
            (std::vector<std::string>{"Novo", "Mesmo ms", "Mesmo ms a", "Mesmo ms b", "Meio", "Primeiro", "Antigo",
                                      "Antigo"}));
  // The limit cuts after sorting, so the newest stay.
  EXPECT_EQ(nomes(listar_projetos(p, 4)), (std::vector<std::string>{"Novo", "Mesmo ms", "Mesmo ms a", "Mesmo ms b"}));
  EXPECT_TRUE(listar_projetos(p, 0).empty());
  EXPECT_EQ(achar_documento_da_pasta(p / "L 1"), p / "L 1" / "Primeiro.dorevera");
  // The search does not go down into Backups.
  EXPECT_FALSE(achar_documento_da_pasta(p / "H 1"));
  EXPECT_FALSE(achar_documento_da_pasta(p / "nao-existe"));
}

TEST(ListaDeProjetos, SeisProjetosComLimiteQuatro) {
  PastaTemporaria tmp;
  // The factor puts the times out of index order: P0 to P5 get 1000, 1007, 1002, 1021, 1004 and
  // 1035 ms, so the limit drops P2 and P0.
  for (int i = 0; i < 6; ++i) projeto(tmp.caminho(), fmt::format("P{}", i), fmt::format("P{}", i), 1000 + i * (i % 2 ? 7 : 1));
  EXPECT_EQ(nomes(listar_projetos(tmp.caminho(), 4)), (std::vector<std::string>{"P5", "P3", "P1", "P4"}));
}

// Length is the latest region end over the session's rate: (96000 + 48000) / 48000 gives 3 s.
// Without faixas in the session it comes from the takes, as frames over rate. An empty faixas list
// still counts as present, so the length is 0 while the track count comes from the take.
TEST(ResumoDoProjeto, DuracaoFaixasEHora) {
  struct Caso {
    const char* nome;
    std::string resto;
    double duracao;
    // A phones track is counted although it adds no length. Tracks whose regioes is empty or not
    // an array are not counted.
    std::uint64_t faixas;
  };
  const std::string t1000 = R"({"numero": 1, "aparelho": "a", "taxa": 48000, "quadros": 1000, "faixas": [)"
                            R"({"canal": 0, "nome": "x", "arquivo": "x.wav"}]})";
  const std::string t2000 = R"({"numero": 2, "aparelho": "a", "taxa": 48000, "quadros": 2000, "faixas": [)"
                            R"({"canal": 0, "nome": "x", "arquivo": "x.wav"}, {"canal": 1, "nome": "y", "arquivo": "y.wav"}]})";
  // Same 2000 frames as t2000 but at 44100. With both present, the length is this one's 2000 /
  // 44100, while the track count of 2 is that of t2000.
  const std::string t2000_44 = R"({"numero": 3, "aparelho": "a", "taxa": 44100, "quadros": 2000, "faixas": [)"
                               R"({"canal": 0, "nome": "z", "arquivo": "z.wav"}]})";
  // A float, negative or missing rate gives length 0 instead of an error. A rate too big for 32
  // bits keeps its low 32: 4294991296 - 4294967296 = 24000, and 48000 / 24000 = 2 s. A region end
  // past the 64-bit limit stays at the largest value instead of wrapping to a small one.
  const std::vector<Caso> casos = {
      {"session", R"(, "sessao": {"taxa": 48000, "faixas": [{"regioes": [{"arquivo": "a", "inicio": 96000, "duracao": 48000}]}]})", 3.0, 1},
      {"longest take", ", \"tomadas\": [" + t1000 + ", " + t2000 + "]", 2000.0 / 48000, 2},
      {"later take on a tie", ", \"tomadas\": [" + t2000 + ", " + t2000_44 + "]", 2000.0 / 44100, 2},
      {"float rate", R"(, "sessao": {"taxa": 44100.0, "faixas": [{"regioes": [{"arquivo": "a", "duracao": 48000}]}]})", 0.0, 1},
      {"negative rate", R"(, "sessao": {"taxa": -1, "faixas": [{"regioes": [{"arquivo": "a", "duracao": 48000}]}]})", 0.0, 1},
      {"rate low bits", R"(, "sessao": {"taxa": 4294991296, "faixas": [{"regioes": [{"arquivo": "a", "duracao": 48000}]}]})", 2.0, 1},
      {"no rate", R"(, "sessao": {"faixas": [{"regioes": [{"arquivo": "a", "duracao": 48000}]}]})", 0.0, 1},
      {"phones count as tracks but not as length",
       R"(, "sessao": {"taxa": 10, "faixas": [{"fone": true, "regioes": [{"arquivo": "a", "duracao": 1000}]},)"
       R"( {"regioes": [{"arquivo": "b", "duracao": 20}]}, {"regioes": []}, {"regioes": {}}, 5]})", 2.0, 2},
      {"session without tracks uses the takes", ", \"sessao\": {\"taxa\": 10}, \"tomadas\": [" + t1000 + "]",
       1000.0 / 48000, 1},
      {"session tracks win over takes", ", \"sessao\": {\"taxa\": 10, \"faixas\": []}, \"tomadas\": [" + t2000 + "]", 0.0, 2},
      {"saturating end", R"(, "sessao": {"taxa": 1, "faixas": [{"regioes": [{"arquivo": "a", "inicio": 18446744073709551615, "duracao": 5}]}]})",
       18446744073709551615.0, 1},
      {"empty", "", 0.0, 0},
  };
  PastaTemporaria tmp;
  for (const auto& c : casos) {
    const fs::path doc = projeto(tmp.caminho(), c.nome, "P", 1700000000456, c.resto);
    auto r = resumo_do_projeto(doc);
    ASSERT_TRUE(r) << c.nome;
    EXPECT_DOUBLE_EQ(r->duracao_s, c.duracao) << c.nome;
    EXPECT_EQ(r->faixas, c.faixas) << c.nome;
    EXPECT_EQ(r->salvo_em_ms, 1700000000456u) << c.nome;
    EXPECT_EQ(r->arquivo, doc.string());
  }
  const fs::path antigo = projeto(tmp.caminho(), "antigo", "P", 0);
  teste::definir_hora_ms(antigo, 0);
  EXPECT_EQ(resumo_do_projeto(antigo)->salvo_em_ms, 0u);
  EXPECT_FALSE(resumo_do_projeto(tmp / "nada.dorevera"));
}

TEST(ResumoDoProjeto, FormaJson) {
  ResumoDoProjeto r{"id", "Nome", TipoDoProjeto::passagem, "2025-01-02", 3, "/p/Nome.dorevera", 17, 2.5, {0.57f, 1.0f, 0.0f}};
  // Keys keep this fixed order instead of being sorted, and whole floats keep their .0.
  EXPECT_EQ(qz::json::escrever(resumo_em_valor(r)),
            R"({"id":"id","nome":"Nome","tipo":"passagem","criado_em":"2025-01-02","faixas":3,)"
            R"("arquivo":"/p/Nome.dorevera","salvo_em_ms":17,"duracao_s":2.5,"miniatura":[0.57,1.0,0.0]})");
}

// Thumbnails from hand-made peak files: the audio file only has to exist with the size and
// time that the peak header names, since the thumbnail never reads audio.
class Miniatura : public ::testing::Test {
 protected:
  // dados holds a lowest and highest pair for each bucket of 256 frames. The audio goes first
  // because its size and time are stored with the peaks; changing it later makes them stale.
  void audio_com_picos(const std::string& nome, const std::vector<std::int8_t>& dados) {
    teste::escrever(tmp_ / nome, "áudio " + nome);
    const auto info = *tamanho_e_hora_do_audio(tmp_ / nome);
    teste::escrever(caminho_dos_picos(tmp_.caminho(), nome), montar_arquivo_de_picos(info, dados));
  }
  std::vector<float> miniatura(const std::vector<RegiaoDaSessao>& regioes, std::size_t colunas) {
    return miniatura_do_projeto(tmp_.caminho(), regioes, colunas);
  }
  PastaTemporaria tmp_;
};

TEST_F(Miniatura, ColunaLargaLeSoOs32BaldesDoMeio) {
  // 200 buckets over 2 columns give 100 each, and the middle 32 are 34 to 65 and 134 to 165. The
  // rest hold 127, so a read outside the window would change the result.
  std::vector<std::int8_t> dados(400, 127);
  for (int b = 34; b < 66; ++b) dados[2 * b] = dados[2 * b + 1] = 10;
  // A bucket counts by its larger magnitude, here 20. The loudest column scales the others, so 10
  // and 20 become 0.5 and 1.0.
  for (int b = 134; b < 166; ++b) dados[2 * b] = -20, dados[2 * b + 1] = 5;
  audio_com_picos("a.wav", dados);
  EXPECT_EQ(miniatura({{"a.wav", 0, 0, 200 * 256}}, 2), (std::vector<float>{0.5f, 1.0f}));
}

TEST_F(Miniatura, SoAs96PrimeirasRegioesComDuracao) {
  audio_com_picos("a.wav", {-100, 100});
  // The two empty regions do not use up the limit of 96, but the third does although it yields no
  // sound. That leaves 95 places, for columns 0 to 94.
  std::vector<RegiaoDaSessao> regioes = {{"a.wav", 0, 0, 0}, {"a.wav", 0, 0, 0}, {"../a.wav", 199 * 256, 0, 256}};
  for (std::uint64_t i = 0; i < 200; ++i) regioes.push_back({"a.wav", i * 256, 0, 256});
  auto m = miniatura(regioes, 200);
  ASSERT_EQ(m.size(), 200u);
  for (std::size_t i = 0; i < 200; ++i) EXPECT_EQ(m[i], i < 95 ? 1.0f : 0.0f) << i;
}

TEST_F(Miniatura, RegioesSomamEPicosInvalidosNaoContam) {
  audio_com_picos("alto.wav", {-128, 0, 0, 0});  // -128 counts as 127
  audio_com_picos("medio.wav", {0, 0, 0, 0, 0, 0, 50, 0});
  audio_com_picos("vencido.wav", {127, 127});
  // 19 bytes against the 18 first written, so the size no longer matches the header.
  teste::escrever(tmp_ / "vencido.wav", "outro tamanho agora");
  audio_com_picos("hora.wav", {127, 127});
  teste::definir_hora_ms(tmp_ / "hora.wav", 1000);
  audio_com_picos("outro-balde.wav", {127, 127});
  {
    auto bytes = teste::ler(caminho_dos_picos(tmp_.caminho(), "outro-balde.wav"));
    // Bytes 24 to 27 hold the bucket size; 512 is not the 256 expected, so the peaks are ignored.
    bytes.replace(24, 4, teste::le32(512));
    teste::escrever(caminho_dos_picos(tmp_.caminho(), "outro-balde.wav"), bytes);
  }
  teste::escrever(tmp_ / "sem-picos.wav", "x");
  audio_com_picos("curto.wav", {127, 127});
  {
    // The header claims more than the file holds: only the reads that fail cost anything.
    auto bytes = teste::ler(caminho_dos_picos(tmp_.caminho(), "curto.wav"));
    bytes.replace(28, 8, teste::le64(1000));
    teste::escrever(caminho_dos_picos(tmp_.caminho(), "curto.wav"), bytes);
  }
  const std::vector<RegiaoDaSessao> regioes = {
      {"alto.wav", 0, 0, 256},           // column 0
      {"alto.wav", 0, 0, 256},           // column 0 again: adds up
      {"medio.wav", 256, 3 * 256, 256},  // column 1, bucket 3 of its file
      {"vencido.wav", 512, 0, 256},      // column 2: stale size
      {"sem-picos.wav", 512, 0, 256},    // column 2: no peak file
      {"hora.wav", 512, 0, 256},         // column 2: stale time
      {"outro-balde.wav", 512, 0, 256},  // column 2: other bucket size
      {"curto.wav", 768, 0, 256},        // column 3: bucket 0 is there
      {"curto.wav", 1024, 5 * 256, 256}, // column 4: bucket 5 is past the file's end
      {"nada.wav", 1024, 0, 256},        // no audio file
  };
  auto m = miniatura(regioes, 5);
  const float alto = 2.0f, medio = 50.0f / 127.0f, curto = 1.0f;
  // Two overlapping full-scale regions sum to 2, the loudest column and so the divisor. Column 1
  // is 50 / 127 / 2 = 0.197, rounded to 0.2, and column 3 is 1 / 2 = 0.5.
  EXPECT_EQ(m, (std::vector<float>{1.0f, std::round(medio / alto * 100.0f) / 100.0f, 0.0f, curto / alto, 0.0f}));
}

// Silence gives an empty list, not a row of zeros, as there is no loudest column to divide by. No
// regions, no length and zero columns end the same way.
TEST_F(Miniatura, VaziaQuandoNadaSoa) {
  audio_com_picos("mudo.wav", {0, 0, 0, 0});
  EXPECT_TRUE(miniatura({{"mudo.wav", 0, 0, 512}, {"falta.wav", 0, 0, 512}}, 120).empty());
  EXPECT_TRUE(miniatura({}, 120).empty());
  EXPECT_TRUE(miniatura({{"mudo.wav", 0, 0, 0}}, 120).empty());
  EXPECT_TRUE(miniatura({{"mudo.wav", 0, 0, 512}}, 0).empty());
}

TEST_F(Miniatura, FimPertoDoLimiteNaoDaVolta) {
  audio_com_picos("a.wav", {-64, 64});
  const std::uint64_t fim = 18446744073709551615ull;
  // The region ends exactly at the largest 64-bit value, so multiplying a position by the 120
  // columns would wrap around in 64 bits.
  auto m = miniatura({{"a.wav", fim - 256, 0, 256}}, 120);
  // The region sits in the last column only.
  ASSERT_EQ(m.size(), 120u);
  for (std::size_t i = 0; i < 119; ++i) EXPECT_EQ(m[i], 0.0f) << i;
  EXPECT_EQ(m[119], 1.0f);
}

// A project tree as the studio leaves it: sox-made takes, peaks stored by obter_picos, a session
// with a silent first half on one track and a phones track that the thumbnail leaves out.
TEST(MiniaturaDoProjeto, ArvoreDeProjetoComAudioDoSox) {
  PastaTemporaria tmp;
  auto criado = criar_projeto(tmp.caminho(), "Show", TipoDoProjeto::mesa, "2025-06-01", "id");
  ASSERT_TRUE(criado) << criado.error();
  const fs::path doc = criado->arquivo;
  const fs::path pasta = doc.parent_path();
  fs::create_directories(pasta / "Audio" / "Take 1");
  struct Faixa {
    const char* arquivo;
    const char* sinal;
  };
  for (const Faixa& f : {Faixa{"Audio/Take 1/baixo.wav", "synth 1 sine 110 vol 0.5"},
                         Faixa{"Audio/Take 1/voz.wav", "synth 1 sine 440 vol 0.99"},
                         Faixa{"Audio/Take 1/click.wav", "synth 4 square 2 vol 1"}}) {
    ASSERT_EQ(teste::executar("sox -R -n -r 48000 -b 24 -c 1 " + teste::aspas(pasta / f.arquivo) + " " + f.sinal), 0);
    // Peaks are stored now because the summary reads them but does not make them, as the removal
    // at the end shows.
    ASSERT_TRUE(obter_picos(pasta, f.arquivo));
  }
  Json sessao = json(R"({"taxa": 48000, "faixas": [
    {"id": "b", "regioes": [{"arquivo": "Audio/Take 1/baixo.wav", "inicio": 0, "offset": 0, "duracao": 48000}]},
    {"id": "v", "regioes": [{"arquivo": "Audio/Take 1/voz.wav", "inicio": 48000, "offset": 0, "duracao": 48000}]},
    {"id": "c", "fone": true, "regioes": [{"arquivo": "Audio/Take 1/click.wav", "inicio": 0, "offset": 0, "duracao": 192000}]}
  ]})");
  ASSERT_TRUE(salvar_projeto(doc, sessao, "1"));

  auto lista = listar_projetos(tmp.caminho(), 4);
  ASSERT_EQ(lista.size(), 1u);
  const ResumoDoProjeto& r = lista[0];
  EXPECT_EQ(r.nome, "Show");
  EXPECT_EQ(r.faixas, 3u);
  // Bass and voice end at 96000 frames, and 96000 / 48000 is 2; the 4 s click would double it if
  // phones counted.
  EXPECT_DOUBLE_EQ(r.duracao_s, 2.0);
  ASSERT_EQ(r.miniatura.size(), 120u);
  for (std::size_t i = 0; i < 120; ++i) {
    const float v = r.miniatura[i];
    EXPECT_EQ(v, std::round(v * 100.0f) / 100.0f) << i;  // two decimals
    // Each column covers 96000 / 120 = 800 frames, so the first 60 are bass. Scaled by the voice,
    // 0.5 / 0.99 is about 0.505 and can round to 0.51, hence a tolerance just above 0.01.
    if (i < 60) EXPECT_NEAR(v, 0.5f, 0.011f) << i;
    else EXPECT_EQ(v, 1.0f) << i;
  }

  // Without peak files the summary has no thumbnail, and the rest stays.
  fs::remove_all(pasta / "Picos");
  auto sem = resumo_do_projeto(doc);
  ASSERT_TRUE(sem);
  EXPECT_TRUE(sem->miniatura.empty());
  EXPECT_DOUBLE_EQ(sem->duracao_s, 2.0);
}

}  // namespace
}  // namespace qz::projeto
