#pragma once
// A whole take wired the way the studio's recording start wires one: take folder, track files,
// first journal, capture rings, disk writer, ring drain and the capture stream. Used by the
// recorder's tests, the crash test program and the benchmarks.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qz-comum/resultado.hpp"
#include "qz-studio-motor/disco/escritor.hpp"
#include "qz-studio-motor/placa/placa.hpp"

namespace qz::motor {

struct PedidoDaTomadaDeTeste {
  fs::path pasta;
  std::string aparelho;  // device id
  std::vector<std::uint16_t> canais_das_faixas;
  std::uint32_t taxa = 48000;
  std::uint16_t canais = 2;
  Relogio::Duracao periodo = std::chrono::seconds(1);
  float segundos_de_anel = 10.0f;
  std::uint64_t limite_de_pendentes = LIMITE_DE_PENDENTES;
  SincronizarArquivo sincronizar = sincronizar_arquivo;
  SistemaDeArquivos* sistema = &sistema_de_arquivos_real();
};

class TomadaDeTeste {
 public:
  static Resultado<std::unique_ptr<TomadaDeTeste>> abrir(Placa& placa, PedidoDaTomadaDeTeste pedido);
  ~TomadaDeTeste();

  // Stops the stream, stores the reason, raises the stop flag and collects the drain's result.
  Resultado<ResultadoDoGravador> fechar(MotivoDaParada motivo);

  const ContadoresDaCaptura& contadores() const { return *contadores_; }
  EstadoDoGravador& estado() { return *estado_; }
  PicosDaCaptura& picos() { return *picos_; }
  std::uint64_t quadros_do_anel() const { return quadros_do_anel_; }
  const std::vector<fs::path>& caminhos() const { return caminhos_; }
  const fs::path& pasta() const { return pasta_; }
  bool placa_sumiu() const { return flags_->placa_sumiu.load(); }
  bool taxa_mudou() const { return flags_->taxa_mudou.load(); }

  // Track file name of the i-th track (from 0) fed by a device channel.
  static std::string nome_da_faixa(std::size_t i, std::uint16_t canal);

 private:
  struct Sinais {
    std::atomic<bool> placa_sumiu{false};
    std::atomic<bool> taxa_mudou{false};
  };
  TomadaDeTeste() = default;
  fs::path pasta_;
  std::vector<fs::path> caminhos_;
  std::shared_ptr<ContadoresDaCaptura> contadores_;
  std::shared_ptr<EstadoDoGravador> estado_;
  std::shared_ptr<ControleDaParada> controle_;
  std::shared_ptr<PicosDaCaptura> picos_;
  std::shared_ptr<Sinais> flags_;
  std::uint64_t quadros_do_anel_ = 0;
  std::unique_ptr<Fluxo> fluxo_;
  std::optional<ThreadComResultado<ResultadoDoGravador>> anel_;
};

}  // namespace qz::motor
