/*
 * Chooses the audio layer that the studio's engines open their devices on. A layer set by
 * usar_placa_no_studio wins and is looked up at each call; otherwise an environment variable may
 * describe virtual devices in JSON, and without it the system's own layer is used. The description
 * is turned into devices one by one, and the first bad entry refuses it whole. The choice between
 * virtual and system is made once and kept for the life of the process.
 */
#include "studio/em_curso/placa_do_studio.hpp"

#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <limits>

#include "qz-comum/json.hpp"
#include "qz-studio-motor/placa/placa_virtual.hpp"

namespace qz::studio {

namespace {

// A missing key gives the default, but a key that is present must hold an unsigned integer that
// fits T. For 16-bit channels, 70000 is refused instead of wrapping to 4464.
template <class T>
Resultado<T> numero(const json::Json& o, const char* chave, T padrao) {
  auto it = o.find(chave);
  if (it == o.end()) return padrao;
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<T>::max())
    return falha(std::string("placa virtual: \"") + chave + "\" inválido");
  return static_cast<T>(it->get<std::uint64_t>());
}

// Only "id" is required: {"id":"x"} gives a capture device named x with 2 channels at 48000 Hz,
// sending sine packets of 256 frames without end. Optional texts of the wrong type fall back to
// their defaults, while bad numbers are errors.
Resultado<motor::AparelhoVirtual> ler_aparelho(const json::Json& o) {
  if (!o.is_object() || !o.contains("id") || !o["id"].is_string()) return falha("placa virtual: aparelho sem \"id\"");
  motor::AparelhoVirtual a;
  a.id = o["id"].get<std::string>();
  a.nome = o.contains("nome") && o["nome"].is_string() ? o["nome"].get<std::string>() : a.id;
  QZ_TENTAR(const auto canais, numero<std::uint16_t>(o, "canais", 2));
  a.canais = canais;
  QZ_TENTAR(const auto taxa, numero<std::uint32_t>(o, "taxa", 48000));
  a.taxa = taxa;
  QZ_TENTAR(const auto latencia, numero<std::uint64_t>(o, "latencia", 0));
  a.latencia = latencia;
  QZ_TENTAR(const auto pacote, numero<std::uint32_t>(o, "pacote", 256));
  if (a.canais == 0 || a.taxa == 0 || pacote == 0) return falha("placa virtual: canais, taxa e pacote precisam ser maiores que zero");
  a.padrao = o.contains("padrao") && o["padrao"].is_boolean() && o["padrao"].get<bool>();
  // The audio interface a capture and a render device share: the list shows the capture
  // device with the outputs of its interface.
  if (o.contains("interface") && o["interface"].is_string()) a.nome_da_interface = o["interface"].get<std::string>();
  // An unknown signal name falls through to the sine, whereas an unknown "sentido" is refused
  // below.
  const std::string sinal = o.contains("sinal") && o["sinal"].is_string() ? o["sinal"].get<std::string>() : "seno";
  if (sinal == "ruido") a.gerador = motor::gerador_ruido(1, 0.25f);
  else if (sinal == "silencio") a.gerador = [](std::uint32_t, std::uint64_t) { return 0.0f; };
  else a.gerador = motor::gerador_seno(440, 0.25f, a.taxa);
  a.frames_do_buffer = pacote;
  const std::string sentido = o.contains("sentido") && o["sentido"].is_string() ? o["sentido"].get<std::string>() : "captura";
  // Without "pacotes" a single step repeats forever. With 3, the script is three packets and then
  // Silenciar, with no repeat; with 0, Silenciar alone.
  const bool para_sempre = !o.contains("pacotes");
  QZ_TENTAR(const auto pacotes, numero<std::uint64_t>(o, "pacotes", 1));
  // Each packet becomes one stored step, so this limit bounds the memory and time spent on the
  // loops below.
  if (pacotes > 1'000'000) return falha("placa virtual: \"pacotes\" grande demais");
  if (sentido == "saida") {
    a.sentido = motor::Sentido::saida;
    // What the program plays there is heard by nobody and read back by nobody.
    a.guarda_o_que_recebe = false;
    a.roteiro_de_saida.ritmo = motor::RitmoDaCaptura::tempo_real;
    a.roteiro_de_saida.repetir = para_sempre;
    for (std::uint64_t i = 0; i < pacotes; ++i) a.roteiro_de_saida.passos.push_back(motor::PedidoDeSaida{pacote});
    if (!para_sempre) a.roteiro_de_saida.passos.push_back(motor::Silenciar{});
  } else if (sentido == "captura") {
    a.sentido = motor::Sentido::captura;
    a.roteiro.ritmo = motor::RitmoDaCaptura::tempo_real;
    a.roteiro.repetir = para_sempre;
    for (std::uint64_t i = 0; i < pacotes; ++i) a.roteiro.passos.push_back(motor::PacoteDeCaptura{pacote});
    if (!para_sempre) a.roteiro.passos.push_back(motor::Silenciar{});
  } else {
    return falha("placa virtual: \"sentido\" é captura ou saida");
  }
  return a;
}

}  // namespace

Resultado<std::unique_ptr<motor::Placa>> placa_virtual_descrita(std::string_view descricao) {
  auto v = json::analisar(descricao);
  if (!v) return falha("placa virtual: " + v.error());
  if (!v->is_object() || !v->contains("aparelhos") || !(*v)["aparelhos"].is_array())
    return falha("placa virtual: falta a lista \"aparelhos\"");
  if ((*v)["aparelhos"].size() > 64) return falha("placa virtual: aparelhos demais");
  auto placa = std::make_unique<motor::PlacaVirtual>();
  for (const auto& o : (*v)["aparelhos"]) {
    // A failure returns at once and destroys the layer built so far. An empty list is accepted and
    // gives a layer with no devices.
    QZ_TENTAR(auto a, ler_aparelho(o));
    placa->acrescentar_aparelho(std::move(a));
  }
  return std::unique_ptr<motor::Placa>(std::move(placa));
}

namespace {
// Not owned: whoever sets it must keep the object alive while the studio can use it. Setting null
// goes back to the usual choice.
std::atomic<motor::Placa*> PLACA_DE_TESTE{nullptr};
}  // namespace

void usar_placa_no_studio(motor::Placa* placa) { PLACA_DE_TESTE.store(placa); }

motor::Placa& placa_do_studio() {
  if (auto* p = PLACA_DE_TESTE.load()) return *p;
  // Runs once, on the first call that finds no layer set, and C++ makes other threads wait for it.
  // Later changes to the variable have no effect.
  static motor::Placa* placa = [] () -> motor::Placa* {
    const char* d = std::getenv(VARIAVEL_DA_PLACA_VIRTUAL);
    if (!d || !*d) return &motor::placa_do_sistema();
    auto p = placa_virtual_descrita(d);
    // The function returns a reference and cannot report an error, so a bad description is printed
    // and the system's layer takes over.
    if (!p) {
      std::fprintf(stderr, "[studio] %s; usando as placas do sistema\n", p.error().c_str());
      return &motor::placa_do_sistema();
    }
    return p->release();  // lives as long as the process
  }();
  return *placa;
}

}  // namespace qz::studio
