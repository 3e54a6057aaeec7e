// The OSC codec: its wire rules, its tolerance, and both directions checked against liblo,
// an independent implementation.
#include <gtest/gtest.h>
#include <lo/lo.h>

#include <bit>
#include <cstring>
#include <memory>

#include "mesas/osc.hpp"
#include "mesas/x32/tests/x32_ajuda.hpp"

using namespace qz::mesas;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Checks the OSC codec twice: against byte sequences put together by hand, then against liblo in
// both directions. The small helpers at the top build text, big-endian words, zero padding and
// bundles, and the case tables join them with +. The liblo half runs one shared list of sample
// messages through its own serialiser and parser, so both sides must agree on the same data. Text
// helpers add no terminator, so each case spells out its NULs.
Bytes b(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The left side is taken by value and extended, so a chain of + builds one sequence without
// changing the named operands.
Bytes operator+(Bytes a, const Bytes& c) {
  a.insert(a.end(), c.begin(), c.end());
  return a;
}
// Most significant byte first, as OSC requires: be(5) is 0, 0, 0, 5.
Bytes be(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
// The parentheses matter: Bytes(n, 0) is n zeros, while braces would make a list of two bytes.
Bytes nul(std::size_t n) { return Bytes(n, 0); }

Bytes pacote(const std::vector<Bytes>& elementos) {
  // The header takes 16 bytes: the name with its NUL fills 8, and the time tag is the 64-bit
  // number 1, written as seven zeros and a one.
  Bytes r = b("#bundle") + nul(1) + nul(7) + Bytes{1};  // time tag "immediately"
  // Each element is preceded by its size and gets no padding here, so callers pass elements
  // already padded to four bytes. An empty element writes a bare size of zero, which the reading
  // cases use.
  for (const auto& e : elementos) r = r + be(static_cast<std::uint32_t>(e.size())) + e;
  return r;
}

TEST(CodecOsc, EscritaSegueAsRegrasDoFio) {
  struct Caso {
    const char* nome;
    std::string endereco;
    std::vector<ArgOsc> args;
    Bytes esperado;
  };
  // Text takes at least one NUL and then fills up to a multiple of four: 6 characters take 2, 7
  // take 1 and 4 take 4. A blob has no terminator, so 5 bytes take 3 zeros and an empty one takes
  // none. With no arguments the tag string is left out altogether.
  const std::vector<Caso> casos = {
      {"sem argumentos, sem etiquetas", "/xinfo", {}, b("/xinfo") + nul(2)},
      {"status", "/status", {}, b("/status") + nul(1)},
      {"endereço múltiplo de 4 leva quatro NULs", "/abc", {}, b("/abc") + nul(4)},
      {"meters", "/meters", {ArgOsc{std::string("/meters/1")}},
       b("/meters") + nul(1) + b(",s") + nul(2) + b("/meters/1") + nul(3)},
      {"int e float big-endian", "/a", {ArgOsc{std::int32_t{-2}}, ArgOsc{1.0f}},
       b("/a") + nul(2) + b(",if") + nul(1) + be(0xFFFFFFFE) + be(0x3F800000)},
      {"blob de 5 bytes", "/b", {ArgOsc{Bytes{1, 2, 3, 4, 5}}},
       b("/b") + nul(2) + b(",b") + nul(2) + be(5) + Bytes{1, 2, 3, 4, 5} + nul(3)},
      {"blob vazio sem enchimento", "/b", {ArgOsc{Bytes{}}}, b("/b") + nul(2) + b(",b") + nul(2) + be(0)},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(codificar_osc(c.endereco, c.args), c.esperado) << c.nome;
  }
  // The total is 8 for the address, 4 for the tags and 12 for the text, where 9 characters take 3
  // NULs.
  EXPECT_EQ(codificar_osc("/meters", std::vector<ArgOsc>{std::string("/meters/1")}).size(), 24u);
}

TEST(CodecOsc, LeituraTolerante) {
  struct Caso {
    const char* nome;
    Bytes dados;
    std::vector<MensagemOsc> esperado;
  };
  const MensagemOsc status{"/status", {}};
  // Missing tags are tolerated, but an argument that cannot be read drops its whole message,
  // including those already read. An unknown tag has to do so, since its length is unknown and
  // what follows could not be located. Inside a bundle the size prefix still leads to the next
  // element, so only the bad one is lost.
  const std::vector<Caso> casos = {
      {"sem etiquetas", b("/status") + nul(1), {status}},
      {"bytes depois sem vírgula", b("/status") + nul(1) + b("xyz") + nul(1), {status}},
      {"vírgula só", b("/a") + nul(2) + b(",") + nul(3), {{"/a", {}}}},
      {"T não consome nem aparece", b("/a") + nul(2) + b(",iT") + nul(1) + be(7), {{"/a", {ArgOsc{std::int32_t{7}}}}}},
      {"etiqueta desconhecida derruba", b("/a") + nul(2) + b(",ih") + nul(1) + be(7) + be(8), {}},
      {"blob de tamanho negativo", b("/a") + nul(2) + b(",b") + nul(2) + be(0x80000000), {}},
      {"blob além do fim", b("/a") + nul(2) + b(",b") + nul(2) + be(8) + Bytes{1, 2}, {}},
      {"texto começando no fim", b("/a") + nul(2) + b(",s") + nul(2), {}},
      {"texto sem NUL", b("/a") + nul(2) + b(",s") + nul(2) + b("abc"), {}},
      {"int curto", b("/a") + nul(2) + b(",i") + nul(2) + Bytes{0, 0}, {}},
      {"etiquetas sem fim", b("/a") + nul(2) + b(",ii"), {}},
      {"sem NUL nenhum", b("/abc"), {}},
      {"vazio", {}, {}},
      {"UTF-8 inválido substituído", Bytes{'/', 0xFF, 0, 0}, {{"/\xEF\xBF\xBD", {}}}},
      {"pacote com dois elementos",
       pacote({b("/x") + nul(2), codificar_osc("/y", std::vector<ArgOsc>{std::int32_t{1}})}),
       {{"/x", {}}, {"/y", {ArgOsc{std::int32_t{1}}}}}},
      {"tamanho zero termina o pacote", pacote({b("/x") + nul(2), Bytes{}, b("/y") + nul(2)}), {{"/x", {}}}},
      {"um elemento ruim perde só ele",
       pacote({b("/a") + nul(2) + b(",h") + nul(2), b("/y") + nul(2)}), {{"/y", {}}}},
  };
  for (const auto& c : casos) {
    // Failure shows as an empty list, not an error, so the rejected cases expect {}.
    EXPECT_EQ(decodificar_osc(c.dados), c.esperado) << c.nome;
  }
}

TEST(CodecOsc, PacotesAninhadosAteQuatroNiveis) {
  auto aninhar = [](int niveis) {
    Bytes d = b("/fundo") + nul(2);
    // Each turn wraps the previous result once more, so niveis is the number of bundles around the
    // message.
    for (int i = 0; i < niveis; ++i) d = pacote({d});
    return d;
  };
  EXPECT_EQ(decodificar_osc(aninhar(4)), (std::vector<MensagemOsc>{{"/fundo", {}}}));
  // A fifth level is dropped without a partial result; the limit bounds how deep a datagram can
  // drive the decoder.
  EXPECT_TRUE(decodificar_osc(aninhar(5)).empty());
}

TEST(CodecOsc, PalavrasDeBlobContado) {
  // The words inside the blob are little-endian, unlike OSC's own numbers. The first is a count,
  // here 3, but only two words follow, so the result stops at those two.
  EXPECT_EQ(ler_palavras_do_blob(Bytes{3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}), (std::vector<std::int32_t>{1, 2}));
  // The count reads as -1 when signed, and gives nothing even though a whole word follows it.
  EXPECT_TRUE(ler_palavras_do_blob(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}).empty());
  EXPECT_TRUE(ler_palavras_do_blob(Bytes{1, 0, 0}).empty());
  // The count also limits the result: with a count of 1, the second word is ignored.
  EXPECT_EQ(ler_palavras_do_blob(Bytes{1, 0, 0, 0, 9, 0, 0, 0, 8, 0, 0, 0}), (std::vector<std::int32_t>{9}));
}

// ---- against liblo ----

struct LiberaLo {
  // lo_message is itself a pointer type, so the unique_ptr below strips the pointer and releases
  // through liblo's own function.
  void operator()(lo_message m) const { lo_message_free(m); }
};
using MensagemLo = std::unique_ptr<std::remove_pointer_t<lo_message>, LiberaLo>;

Bytes serializar_lo(lo_message m, const char* endereco) {
  std::size_t n = 0;
  // With a null buffer liblo allocates the result with malloc and puts its length in n, so the
  // bytes are copied out and then released with free, not delete.
  void* dados = lo_message_serialise(m, endereco, nullptr, &n);
  Bytes r(static_cast<std::uint8_t*>(dados), static_cast<std::uint8_t*>(dados) + n);
  std::free(dados);
  return r;
}

MensagemLo mensagem_lo(const std::vector<ArgOsc>& args) {
  MensagemLo m(lo_message_new());
  for (const auto& a : args) {
    if (const auto* i = std::get_if<std::int32_t>(&a)) lo_message_add_int32(m.get(), *i);
    else if (const auto* f = std::get_if<float>(&a)) lo_message_add_float(m.get(), *f);
    else if (const auto* s = std::get_if<std::string>(&a)) lo_message_add_string(m.get(), s->c_str());
    else {
      // Bytes is the one alternative left; std::get would throw if ArgOsc gained another kind,
      // instead of silently skipping it.
      const auto& blob = std::get<Bytes>(a);
      lo_blob lb = lo_blob_new(static_cast<std::int32_t>(blob.size()), blob.data());
      lo_message_add_blob(m.get(), lb);
      // The message holds its own copy of the blob, so this one has to be freed here or it would
      // leak.
      lo_blob_free(lb);
    }
  }
  return m;
}

const std::vector<std::pair<std::string, std::vector<ArgOsc>>>& mensagens_de_amostra() {
  // The samples aim at padding: "/abcd" and "1234" fill four bytes exactly, two texts are empty,
  // and an int follows a 5-byte blob, so a wrong fill would shift it. Being static, the list is
  // built once and the returned reference stays valid.
  static const std::vector<std::pair<std::string, std::vector<ArgOsc>>> m = {
      {"/ch/01/mix/fader", {ArgOsc{0.75f}}},
      {"/ch/32/config/name", {ArgOsc{std::string("Voz principal")}}},
      {"/meters", {ArgOsc{std::string("/meters/0")}}},
      {"/save", {ArgOsc{std::string("scene")}, ArgOsc{std::int32_t{4}}, ArgOsc{std::string("")}, ArgOsc{std::string()}}},
      {"/abcd", {ArgOsc{std::int32_t{-123456}}, ArgOsc{-0.5f}, ArgOsc{std::string("1234")}}},
      {"/meters/0", {ArgOsc{Bytes{3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}}},
      {"/b", {ArgOsc{Bytes{1, 2, 3, 4, 5}}, ArgOsc{std::int32_t{1}}}},
  };  // liblo makes no empty blob; the wire-rule test covers that one
  return m;
}

TEST(CodecOscContraLiblo, NossaEscritaIgualALiblo) {
  for (const auto& [endereco, args] : mensagens_de_amostra()) {
    auto m = mensagem_lo(args);
    EXPECT_EQ(codificar_osc(endereco, args), serializar_lo(m.get(), endereco.c_str())) << endereco;
  }
}

TEST(CodecOscContraLiblo, LibloLeNossaEscrita) {
  for (const auto& [endereco, args] : mensagens_de_amostra()) {
    auto dados = codificar_osc(endereco, args);
    int resultado = 0;
    MensagemLo m(lo_message_deserialise(dados.data(), dados.size(), &resultado));
    // A null message would break all the calls below, so the test stops here and prints liblo's
    // error code.
    ASSERT_TRUE(m) << endereco << " " << resultado;
    EXPECT_STREQ(lo_get_path(dados.data(), static_cast<ssize_t>(dados.size())), endereco.c_str());
    ASSERT_EQ(lo_message_get_argc(m.get()), static_cast<int>(args.size())) << endereco;
    lo_arg** argv = lo_message_get_argv(m.get());
    const char* tipos = lo_message_get_types(m.get());
    for (std::size_t i = 0; i < args.size(); ++i) {
      // The variant's index picks the letter: 0 is i, 1 is f, 2 is s and 3 is b. Reordering the
      // alternatives of ArgOsc means reordering this string.
      EXPECT_EQ(tipos[i], "ifsb"[args[i].index()]) << endereco;
      // liblo's argument pointers need not be aligned for its union: read them byte-wise.
      if (const auto* x = std::get_if<std::int32_t>(&args[i])) {
        std::int32_t v = 0;
        std::memcpy(&v, argv[i], sizeof v);
        EXPECT_EQ(v, *x);
      }
      if (const auto* f = std::get_if<float>(&args[i])) {
        float v = 0;
        std::memcpy(&v, argv[i], sizeof v);
        EXPECT_EQ(v, *f);
      }
      if (const auto* s = std::get_if<std::string>(&args[i])) {
        EXPECT_STREQ(reinterpret_cast<const char*>(argv[i]), s->c_str());
      }
      if (const auto* bl = std::get_if<Bytes>(&args[i])) {
        // For a blob, liblo's argument pointer is the start of the blob itself, size field
        // included, so it can be read as a lo_blob.
        lo_blob lb = reinterpret_cast<lo_blob>(argv[i]);
        const auto* p = static_cast<const std::uint8_t*>(lo_blob_dataptr(lb));
        EXPECT_EQ(Bytes(p, p + lo_blob_datasize(lb)), *bl);
      }
    }
  }
}

TEST(CodecOscContraLiblo, LemosMensagensEPacotesDeLiblo) {
  for (const auto& [endereco, args] : mensagens_de_amostra()) {
    auto m = mensagem_lo(args);
    EXPECT_EQ(decodificar_osc(serializar_lo(m.get(), endereco.c_str())),
              (std::vector<MensagemOsc>{{endereco, args}}))
        << endereco;
  }
  // Booleans and nil carry no bytes: they vanish from the arguments.
  MensagemLo sinais(lo_message_new());
  lo_message_add_int32(sinais.get(), 5);
  lo_message_add_true(sinais.get());
  lo_message_add_false(sinais.get());
  lo_message_add_nil(sinais.get());
  lo_message_add_float(sinais.get(), 2.5f);
  // The tags in between take no data, so 2.5 is read from the four bytes right after the 5.
  EXPECT_EQ(decodificar_osc(serializar_lo(sinais.get(), "/sinais")),
            (std::vector<MensagemOsc>{{"/sinais", {ArgOsc{std::int32_t{5}}, ArgOsc{2.5f}}}}));

  // Seconds 0 and fraction 1 are OSC's "immediately", the same time tag that pacote writes.
  lo_timetag agora{0, 1};
  lo_bundle interno = lo_bundle_new(agora);
  lo_bundle externo = lo_bundle_new(agora);
  auto a = mensagem_lo({ArgOsc{std::int32_t{1}}});
  auto c = mensagem_lo({ArgOsc{std::string("x")}});
  // release() hands the message over to the bundle; keeping it in the unique_ptr as well would
  // free it twice.
  lo_bundle_add_message(interno, "/dentro", a.release());
  lo_bundle_add_message(externo, "/fora", c.release());
  lo_bundle_add_bundle(externo, interno);
  std::size_t n = 0;
  void* dados = lo_bundle_serialise(externo, nullptr, &n);
  const Bytes pacote_lo(static_cast<std::uint8_t*>(dados), static_cast<std::uint8_t*>(dados) + n);
  std::free(dados);
  // Frees the inner bundle and both messages along with the outer one, so interno must not be
  // freed on its own.
  lo_bundle_free_recursive(externo);
  // Nested messages come out in one flat list in wire order: /fora was added before the inner
  // bundle, so it comes first.
  EXPECT_EQ(decodificar_osc(pacote_lo), (std::vector<MensagemOsc>{{"/fora", {ArgOsc{std::string("x")}}},
                                                                   {"/dentro", {ArgOsc{std::int32_t{1}}}}}));
}

}  // namespace
