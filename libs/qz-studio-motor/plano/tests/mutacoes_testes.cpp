// Seeded random mutations of a full plan and a full set list, read under the sanitizers.
//
// Beyond "no crash", each mutated value must satisfy what the reading rules promise:
// - the same value reads the same way twice (no state survives a call);
// - the value reads exactly as its parsed-map view (json::normalizar: keys sorted, the last
//   of repeated keys kept), since key order has no effect and a repeated key counts once with
//   its last value;
// - after a refusal, the untouched original still reads to the same record;
// - the command's reader answers the fixed sentence and nothing else.
// QZ_MUTACOES sets the number of rounds per seed (default 300) for longer local runs.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "apoio.hpp"
#include "qz-studio-motor/plano/plano.hpp"
#include "qz-studio-motor/plano/roteiro.hpp"

namespace qz::plano {
namespace {

using json::Json;

int rodadas() {
  if (const char* n = std::getenv("QZ_MUTACOES")) return std::max(1, std::atoi(n));
  return 300;
}

class Mutador {
 public:
  explicit Mutador(std::uint64_t semente) : aleatorio_(semente) {}

  std::size_t ate(std::size_t n) { return n == 0 ? 0 : aleatorio_() % n; }

  void mutar(Json& raiz) {
    std::vector<Json*> nos;
    juntar(raiz, nos);
    Json& alvo = *nos[ate(nos.size())];
    switch (ate(10)) {
      case 0: alvo = valor(); break;
      case 1:
        if (alvo.is_object() && !alvo.empty()) {
          auto& obj = alvo.get_ref<Json::object_t&>();
          obj.erase(obj.begin() + static_cast<std::ptrdiff_t>(ate(obj.size())));
        }
        break;
      case 2:  // a repeated key, with a new value or with the one it had
        if (alvo.is_object() && !alvo.empty()) {
          auto& obj = alvo.get_ref<Json::object_t&>();
          const auto& m = *(obj.begin() + static_cast<std::ptrdiff_t>(ate(obj.size())));
          std::string chave = m.first;
          Json novo = ate(2) ? valor() : m.second;
          json::acrescentar_membro(alvo, std::move(chave), std::move(novo));
        }
        break;
      case 3:
        if (alvo.is_array() && !alvo.empty()) alvo.erase(ate(alvo.size()));
        break;
      case 4:
        if (alvo.is_array()) alvo.push_back(alvo.empty() || ate(2) ? valor() : Json(alvo[ate(alvo.size())]));
        break;
      case 5:  // object form to array form, in document order
        if (alvo.is_object()) {
          Json arr = Json::array();
          for (const auto& m : alvo.get_ref<const Json::object_t&>()) arr.push_back(m.second);
          alvo = std::move(arr);
        }
        break;
      case 6:
        if (alvo.is_string()) alvo = palavra();
        break;
      case 7:
        if (alvo.is_object()) json::acrescentar_membro(alvo, palavra(), valor());
        break;
      case 8:
        // The same number written with a fraction, its bitwise complement (-x - 1), or a float
        // cut to a whole number.
        if (alvo.is_number_integer())
          alvo = ate(2) ? Json(alvo.get<double>())
                        : Json(static_cast<std::int64_t>(~static_cast<std::uint64_t>(alvo.get<std::int64_t>())));
        else if (alvo.is_number_float() && std::fabs(alvo.get<double>()) < 1e18)
          alvo = Json(static_cast<std::int64_t>(alvo.get<double>()));
        break;
      default:
        if (alvo.is_array() && alvo.size() > 1) alvo.erase(alvo.size() - 1);  // a shorter array form
        break;
    }
  }

  std::string mutar_texto(std::string t) {
    static constexpr std::string_view alfabeto = "{}[]\",:0123456789-.eE tfnul\\x";
    const int vezes = 1 + static_cast<int>(ate(3));
    for (int i = 0; i < vezes && !t.empty(); ++i) {
      std::size_t p = ate(t.size());
      switch (ate(3)) {
        case 0: t[p] = alfabeto[ate(alfabeto.size())]; break;
        case 1: t.erase(p, 1 + ate(8)); break;
        default: t.insert(p, t.substr(ate(t.size()), ate(16))); break;
      }
    }
    return t;
  }

 private:
  static void juntar(Json& v, std::vector<Json*>& nos) {
    nos.push_back(&v);
    if (v.is_array())
      for (auto& e : v) juntar(e, nos);
    else if (v.is_object())
      for (auto& m : v.get_ref<Json::object_t&>()) juntar(m.second, nos);
  }

  std::string palavra() {
    static const char* palavras[] = {
        "tipo", "master", "direta", "estereo", "bus", "eq", "comp", "gate", "reverb", "delay",
        "reverb-qz", "delay-qz", "eq-qz", "vst", "nada", "pular", "cruzar", "parar", "id",
        "canal", "secoes", "modelo", "ducker", "tape", "hall", "gated", "bell", "side", "",
        "Master", "fonte", "solo", "cadeia", "faixas", "__master"};
    return palavras[ate(std::size(palavras))];
  }

  Json valor() {
    switch (ate(14)) {
      case 0: return nullptr;
      case 1: return ate(2) == 1;
      case 2: return -1;
      case 3: return 65536;
      case 4: return 4294967296LL;
      case 5: return std::numeric_limits<std::uint64_t>::max();
      case 6: return 0.5;
      case 7: return -1e39;
      case 8: return 48000.0;
      case 9: return palavra();
      case 10: return Json::array();
      case 11: return Json::object();
      case 12: return Json::array({palavra(), 1, "x"});
      default: return Json{{"tipo", palavra()}, {"id", "x"}, {"canal", 2}};
    }
  }

  std::mt19937_64 aleatorio_;
};

template <class R>
struct Contagem {
  int aceitos = 0;
  int recusados = 0;
};

// The properties every read must have, whatever the value.
template <class R, class Ler>
void conferir_leitura(const Json& v, Ler ler, const Json& original, const R& lido_do_original,
                      Contagem<R>& contagem) {
  auto primeira = ler(v);
  auto segunda = ler(v);
  ASSERT_EQ(primeira.has_value(), segunda.has_value());
  auto normal = ler(json::normalizar(v));
  ASSERT_EQ(primeira.has_value(), normal.has_value())
      << json::escrever(v) << "\n" << (primeira ? normal.error() : primeira.error());
  if (primeira) {
    ++contagem.aceitos;
    EXPECT_TRUE(*primeira == *segunda);
    EXPECT_TRUE(*primeira == *normal) << json::escrever(v);
  } else {
    ++contagem.recusados;
    EXPECT_EQ(primeira.error(), segunda.error());
    EXPECT_FALSE(primeira.error().empty());
    auto de_novo = ler(original);
    ASSERT_TRUE(de_novo.has_value());
    EXPECT_TRUE(*de_novo == lido_do_original);
  }
}

// Mutates `original` structurally and as text, round after round, and checks every read.
// `frase` is the sentence that the command's reader answers for a refusal.
template <class R, class Ler, class LerDoComando>
void percorrer_mutacoes(const char* nome, const Json& original, Ler ler, LerDoComando ler_do_comando,
                        std::string_view frase, std::initializer_list<std::uint64_t> sementes) {
  auto lido = ler(original);
  ASSERT_TRUE(lido.has_value()) << lido.error();
  const R registro = *lido;
  const std::string texto = json::escrever(original);

  Contagem<R> contagem;
  for (std::uint64_t semente : sementes) {
    Mutador m(semente);
    for (int i = 0; i < rodadas(); ++i) {
      Json v = original;
      const int vezes = 1 + static_cast<int>(m.ate(3));
      for (int k = 0; k < vezes; ++k) m.mutar(v);
      conferir_leitura<R>(v, ler, original, registro, contagem);
      if (::testing::Test::HasFatalFailure()) return;
      auto comando = ler_do_comando(v);
      if (!comando) {
        EXPECT_EQ(comando.error(), frase);
      }

      if (auto t = json::analisar(m.mutar_texto(texto))) {
        conferir_leitura<R>(*t, ler, original, registro, contagem);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
  }
  std::printf("%s: %d accepted, %d refused\n", nome, contagem.aceitos, contagem.recusados);
  // The mutations must reach both outcomes, or the test proves little.
  EXPECT_GT(contagem.aceitos, rodadas() / 20);
  EXPECT_GT(contagem.recusados, rodadas() / 20);
}

TEST(Mutacoes, PlanoEstruturalENoTexto) {
  percorrer_mutacoes<Plano>("plano", teste::plano_de_exemplo(2, 2), ler_plano, ler_plano_para_tocar,
                            TEXTO_PLANO_QUE_NAO_TOCA, {1, 2, 3});
}

TEST(Mutacoes, RoteiroEstruturalENoTexto) {
  percorrer_mutacoes<Roteiro>(
      "roteiro", teste::roteiro_de_exemplo(), ler_roteiro,
      [](const Json& v) { return ler_roteiro_do_comando(&v); }, TEXTO_ROTEIRO_ILEGIVEL, {11, 12});
}

}  // namespace
}  // namespace qz::plano
