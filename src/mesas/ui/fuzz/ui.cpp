// The Soundcraft Ui session loop (src/mesas/ui): its handling of the console's text messages,
// pass by pass on virtual time, with the console's side in memory. Steps:
//   0 a text message as the console frames its lines ("3:::" and the text, 16-bit length)
//   1 a text message as it arrives, unframed (16-bit length, bytes)
//   2 a binary message                  3 the console closes the connection
//   4 a write of the page (path, value as JSON text)
//   5 time passes (ms, 16 bits)
// Every step is followed by one pass. Events go to a channel that takes everything.
#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "apoio.hpp"
#include "mesas/ui/ui.hpp"
#include "qz-comum/relogio.hpp"

using namespace qz::mesas;
using namespace std::chrono_literals;
using qz::fuzz::Fita;
using Tipo = TransporteUi::Leitura::Tipo;

namespace {

class TransporteDaFita final : public TransporteUi {
 public:
  explicit TransporteDaFita(std::shared_ptr<std::deque<Leitura>> e) : e_(std::move(e)) {}
  Leitura ler() override {
    if (e_->empty()) return {};
    auto l = std::move(e_->front());
    e_->pop_front();
    return l;
  }
  qz::Resultado<void> enviar(std::string_view) override { return {}; }
  void fechar() override {}

 private:
  std::shared_ptr<std::deque<Leitura>> e_;
};

std::string texto_longo(Fita& f) {
  auto b = f.longos();
  return std::string(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  qz::RelogioVirtual relogio(false);
  qz::instalar_relogio(&relogio);
  {
    Fita f(dados, tamanho);
    auto entradas = std::make_shared<std::deque<TransporteUi::Leitura>>();
    auto fila = std::make_shared<FilaDeComandosUi>();
    auto pronta = std::make_shared<std::atomic<bool>>(false);
    auto estado = std::make_shared<TravaDoEstadoUi>();
    qz::plataforma::Canal canal(1, "main", [](std::uint32_t, const qz::json::Json&) { return true; });
    LacoUi laco(preparar_estado_ui(std::make_unique<TransporteDaFita>(entradas), "10.0.0.9", cadencia_ui(), fila,
                                   pronta, estado, canal));
    ControleUi controle(fila, pronta, estado, std::thread());
    laco.iniciar();
    while (!f.acabou()) {
      switch (f.escolha(6)) {
        case 0: entradas->push_back({Tipo::texto, "3:::" + texto_longo(f)}); break;
        case 1: entradas->push_back({Tipo::texto, texto_longo(f)}); break;
        case 2: entradas->push_back({Tipo::outra, texto_longo(f)}); break;
        case 3: entradas->push_back({Tipo::fechada, {}}); break;
        case 4: {
          const std::string caminho = f.texto();
          auto v = qz::json::analisar(f.texto());
          (void)controle.escrever(caminho, v ? ler_valor(*v) : ValorDaMesa{});
          break;
        }
        case 5: relogio.avancar(std::chrono::milliseconds(f.u16())); break;
      }
      if (!laco.turno()) break;
    }
  }
  qz::instalar_relogio(nullptr);
  return 0;
}
