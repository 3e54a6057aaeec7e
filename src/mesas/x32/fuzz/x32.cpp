// The X32 and X-Air session loop (src/mesas/x32): its input handling, turn by turn on the
// times the tape gives, with the console's side in memory. The tape starts with the model
// (0 X32, 1 to 5 an X-Air row, anything else as 0) and then holds steps:
//   0 a datagram from the console's address (16-bit length, bytes)
//   1 a datagram from another address
//   2 an OSC message from the console built here (address, then typed arguments)
//   3 a write of the page through the session's handle (path, value)
//   4 time passes (ms, 16 bits) and the loop turns
// Every step is followed by one turn of the loop. The loop's events go to a channel that
// takes everything; what the loop sends is dropped.
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "apoio.hpp"
#include "mesas/mod.hpp"
#include "mesas/x32/x32.hpp"
#include "mesas/x32/x32_busca.hpp"

using namespace qz::mesas;
using namespace std::chrono_literals;
using qz::fuzz::Fita;

namespace {

constexpr std::uint32_t IP_DA_MESA = 0x7F000002;

struct Chegando {
  std::deque<std::pair<std::uint32_t, std::vector<std::uint8_t>>> fila;
};

class TransporteDaFita final : public TransporteX32 {
 public:
  explicit TransporteDaFita(std::shared_ptr<Chegando> c) : c_(std::move(c)) {}
  void enviar(std::span<const std::uint8_t>) override {}
  Recebido receber(std::span<std::uint8_t> buffer) override {
    if (c_->fila.empty()) return {};
    auto [ip, d] = std::move(c_->fila.front());
    c_->fila.pop_front();
    const std::size_t n = std::min(d.size(), buffer.size());
    if (n > 0) std::memcpy(buffer.data(), d.data(), n);
    return Recebido{Recebido::Tipo::datagrama, n, ip, {}};
  }

 private:
  std::shared_ptr<Chegando> c_;
};

std::vector<ArgOsc> argumentos_da_fita(Fita& f) {
  std::vector<ArgOsc> args(f.u8() % 8);
  for (auto& a : args) {
    switch (f.escolha(4)) {
      case 0: a = static_cast<std::int32_t>(f.u32()); break;
      case 1: a = std::bit_cast<float>(f.u32()); break;
      case 2: a = f.texto(); break;
      default: a = f.curtos(); break;
    }
  }
  return args;
}

// Shorter than the program's own times, so that a tape reaches the loop's timed rules (repeats,
// renewals, silence) in a few steps.
constexpr CadenciaX32 CADENCIA{800ms, 40ms, 300ms, 1700ms, 35ms, 3ms, 30ms, 800ms, 6s, 16, 3};

ValorDaMesa valor_da_fita(Fita& f) {
  switch (f.escolha(4)) {
    case 0: return ValorDaMesa{double{std::bit_cast<float>(f.u32())}};
    case 1: return ValorDaMesa{f.texto()};
    case 2: return ValorDaMesa{f.sim()};
    default: {
      auto v = qz::json::analisar(f.texto());
      return v ? ler_valor(*v) : ValorDaMesa{};
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  Fita f(dados, tamanho);
  const std::uint8_t modelo = f.u8();
  const ModeloXair* linha = modelo >= 1 && modelo <= MODELOS_XAIR.size() ? &MODELOS_XAIR[modelo - 1] : nullptr;

  auto chegando = std::make_shared<Chegando>();
  auto comandos = std::make_shared<CanalX32>();
  auto estado = std::make_shared<qz::TravaEnvenenavel<EstadoX32>>();
  (*estado->travar())->linha_xair = linha;
  auto ativa = std::make_shared<std::atomic<bool>>(false);
  SessaoX32 sessao(comandos, ativa, estado, std::thread());
  auto e = preparar_estado_x32(std::make_unique<TransporteDaFita>(chegando), IP_DA_MESA, CADENCIA, comandos,
                               ativa, estado, linha);
  InfoDaMesa info{"x32osc", "Behringer", linha ? std::string(linha->nome) : "X32", "127.0.0.2", std::nullopt,
                  std::nullopt, true};
  // Taken as the program hands them over, without reading its own text back.
  qz::plataforma::Canal canal(
      1, "main", [](std::uint32_t, const qz::json::Json&) { return true; },
      [](std::uint32_t, qz::plataforma::MensagemDoCanal) { return true; });
  LacoX32 laco(std::move(e), std::move(info), canal);
  Instante agora = Instante{} + 1000s;
  laco.iniciar(agora);

  while (!f.acabou()) {
    switch (f.escolha(5)) {
      case 0: chegando->fila.emplace_back(IP_DA_MESA, f.longos()); break;
      case 1: chegando->fila.emplace_back(IP_DA_MESA + 1, f.longos()); break;
      case 2: {
        const std::string endereco = f.texto();
        chegando->fila.emplace_back(IP_DA_MESA, codificar_osc(endereco, argumentos_da_fita(f)));
        break;
      }
      case 3: {
        const std::string caminho = f.texto();
        (void)sessao.escrever(caminho, valor_da_fita(f));
        break;
      }
      case 4: agora += std::chrono::milliseconds(f.u16()); break;
    }
    if (!laco.turno(agora)) break;
  }
  return 0;
}
