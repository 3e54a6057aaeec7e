// The StudioLive session loop (src/mesas/studiolive): its handling of what a console sends, round
// by round on the times the tape gives, with the console's side in memory. Steps:
//   0 bytes on the TCP stream (16-bit length, bytes)
//   1 a well-formed UCNet frame on the stream (two type bytes, 16-bit length, payload)
//   2 a "ZB" state frame of UBJSON bytes (16-bit length, bytes), compressed here
//   3 a meter datagram from the console's address (16-bit length, bytes); 4 from another address
//   5 a write of the page (path, value as JSON text)
//   6 time passes (ms, 16 bits)
// Every step is followed by one round. Events go to a channel that takes everything.
#include <zlib.h>

#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "apoio.hpp"
#include "mesas/studiolive/studiolive.hpp"

using namespace qz::mesas;
using namespace std::chrono_literals;
using qz::fuzz::Fita;

namespace {

constexpr std::uint32_t IP = 0x7F000002;

struct Rede {
  std::deque<Bytes> tcp;
  std::deque<std::pair<std::uint32_t, Bytes>> udp;
};

class TransporteDaFita final : public TransporteStudioLive {
 public:
  explicit TransporteDaFita(std::shared_ptr<Rede> r) : r_(std::move(r)) {}
  bool escrever_tudo(VistaDeBytes) override { return true; }
  Leitura ler(std::span<std::uint8_t> buffer) override {
    if (r_->tcp.empty()) return {};
    Bytes d = std::move(r_->tcp.front());
    r_->tcp.pop_front();
    const std::size_t n = std::min(d.size(), buffer.size());
    std::copy_n(d.begin(), n, buffer.begin());
    if (n < d.size()) r_->tcp.emplace_front(d.begin() + static_cast<std::ptrdiff_t>(n), d.end());
    return Leitura{Leitura::Tipo::dados, n, {}};
  }
  std::optional<std::uint16_t> porta_dos_medidores() const override { return 12345; }
  bool tem_medidores() const override { return true; }
  std::optional<Datagrama> receber(std::span<std::uint8_t> buffer) override {
    if (r_->udp.empty()) return std::nullopt;
    auto [ip, d] = std::move(r_->udp.front());
    r_->udp.pop_front();
    const std::size_t n = std::min(d.size(), buffer.size());
    std::copy_n(d.begin(), n, buffer.begin());
    return Datagrama{n, ip};
  }

 private:
  std::shared_ptr<Rede> r_;
};

Bytes carga_zb(const Bytes& ubjson) {
  uLongf n = compressBound(static_cast<uLong>(ubjson.size()));
  Bytes z(n);
  if (compress2(z.data(), &n, ubjson.data(), static_cast<uLong>(ubjson.size()), 1) != Z_OK) return {};
  z.resize(n);
  Bytes c;
  for (int i = 0; i < 4; ++i) c.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  c.insert(c.end(), z.begin(), z.end());
  return c;
}

// Shorter than the program's own times, so that a tape reaches the timed rules in a few steps.
constexpr CadenciaStudioLive CADENCIA{300ms, 100ms, 300ms, 1700ms, 1500ms, 5ms};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  Fita f(dados, tamanho);
  auto rede = std::make_shared<Rede>();
  SessaoStudioLive s;
  s.ip = IP;
  s.porta = 53000;
  s.cadencia = CADENCIA;
  s.info = InfoDaMesa{"ucnet", "PreSonus", "StudioLive", "127.0.0.2", std::nullopt, std::nullopt, true};
  s.canal = qz::plataforma::Canal(1, "main", [](std::uint32_t, const qz::json::Json&) { return true; });
  ControleStudioLive controle(s.comandos, s.pronta, s.estado, std::thread());
  LacoStudioLive laco(s, std::make_unique<TransporteDaFita>(rede));
  auto agora = qz::Relogio::Instante{} + 1000s;
  laco.iniciar(agora);

  while (!f.acabou()) {
    switch (f.escolha(7)) {
      case 0: rede->tcp.push_back(f.longos()); break;
      case 1: {
        const auto tipo = f.bytes(2);
        const std::string t(tipo.begin(), tipo.end());
        rede->tcp.push_back(montar_quadro_ucnet(t.size() == 2 ? t : "PV", f.longos(), ENDERECO_UCNET));
        break;
      }
      case 2: rede->tcp.push_back(montar_quadro_ucnet("ZB", carga_zb(f.longos()), ENDERECO_UCNET)); break;
      case 3: rede->udp.emplace_back(IP, f.longos()); break;
      case 4: rede->udp.emplace_back(IP + 1, f.longos()); break;
      case 5: {
        const std::string caminho = f.texto();
        auto v = qz::json::analisar(f.texto());
        (void)controle.escrever(caminho, v ? ler_valor(*v) : ValorDaMesa{});
        break;
      }
      case 6: agora += std::chrono::milliseconds(f.u16()); break;
    }
    if (!laco.rodada(agora)) break;
  }
  return 0;
}
