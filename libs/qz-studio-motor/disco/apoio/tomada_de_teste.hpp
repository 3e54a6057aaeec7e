#pragma once
// A whole take as the studio records one (a recording session whose tracks are named after
// their device inputs). Used by the recorder's tests, the crash test program and the benchmarks.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qz-comum/resultado.hpp"
#include "qz-studio-motor/disco/escritor.hpp"
#include "qz-studio-motor/disco/sessao.hpp"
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

  // Stops the stream, stores the reason, raises the stop flag and collects the drain's result.
  Resultado<ResultadoDoGravador> fechar(MotivoDaParada motivo);

  const ContadoresDaCaptura& contadores() const { return sessao_->contadores(); }
  EstadoDoGravador& estado() { return sessao_->estado(); }
  PicosDaCaptura& picos() { return sessao_->picos(); }
  std::uint64_t quadros_do_anel() const { return sessao_->quadros_do_anel(); }
  const std::vector<fs::path>& caminhos() const { return sessao_->caminhos(); }
  const fs::path& pasta() const { return sessao_->pasta(); }
  bool placa_sumiu() const { return sessao_->placa_sumiu(); }
  bool taxa_mudou() const { return sessao_->taxa_mudou(); }
  // What the recording panel reads.
  RetratoDaGravacao retrato() { return sessao_->retrato(); }

  // Track file name of the i-th track (from 0) fed by a device channel.
  static std::string nome_da_faixa(std::size_t i, std::uint16_t canal);

 private:
  explicit TomadaDeTeste(std::unique_ptr<SessaoDeGravacao> s) : sessao_(std::move(s)) {}
  std::unique_ptr<SessaoDeGravacao> sessao_;
};

}  // namespace qz::motor
