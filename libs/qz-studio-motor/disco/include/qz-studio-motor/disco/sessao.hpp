#pragma once
// A running take as the studio holds it: the take folder with one mono 24-bit file per armed
// track and the journal, the capture stream of one input device, the ring drain
// "qz-studio-anel" and the disk writer behind it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qz-comum/resultado.hpp"
#include "qz-studio-motor/disco/escritor.hpp"
#include "qz-studio-motor/placa/placa.hpp"

namespace qz::motor {

// One armed track: its name and the device input (from 0) that feeds it.
struct FaixaPedida {
  std::string nome;
  std::uint16_t canal = 0;
};

struct PedidoDeSessao {
  fs::path pasta;        // the take folder
  std::string aparelho;  // the device's display name, for the journal
  std::vector<FaixaPedida> faixas;
  std::optional<std::string> id;  // device id; none: the default capture device
  std::optional<std::uint32_t> buffer;
  std::uint32_t taxa = 0;
  std::uint16_t canais = 0;  // the device's inputs: the width of a captured frame
  Relogio::Duracao periodo = std::chrono::seconds(1);
  SincronizarArquivo sincronizar = sincronizar_arquivo;
  std::uint64_t reserva = LIMITE_DE_PENDENTES;  // bytes that may wait for the disk writer
  float segundos_de_anel = 10.0f;
  SistemaDeArquivos* sistema = &sistema_de_arquivos_real();
};

struct RetratoDaGravacao {
  std::vector<float> picos;
  std::uint64_t entregues = 0, descartados = 0, lacunas = 0, avisos = 0, chamadas = 0;
  std::uint64_t escritos = 0, confirmados = 0;
  float enchimento_do_anel = 0;
  float segundos_na_fila = 0;
  bool placa_sumiu = false, taxa_mudou = false;
  bool disco_falhou = false, disco_cheio = false, disco_quase_cheio = false, disco_atrasado = false;
  bool diario_falhou = false;
  bool silencio = false;
  std::optional<std::uint64_t> livre;  // free bytes of the take's disk, when known
};

struct TomadaFechada {
  fs::path pasta;
  ResultadoDoGravador resultado;  // track paths in track order, frames per track, the drain's figures
};

class SessaoDeGravacao {
 public:
  // Opens the take; on a failure the folder keeps what the failing step leaves (see the .cpp).
  static Resultado<std::unique_ptr<SessaoDeGravacao>> abrir(Placa& placa, PedidoDeSessao pedido);
  SessaoDeGravacao(const SessaoDeGravacao&) = delete;
  SessaoDeGravacao& operator=(const SessaoDeGravacao&) = delete;
  // A session never finished is finished with the reason parou; the files stay.
  ~SessaoDeGravacao();

  // Stops the capture, stores the reason, lets the drain and the writer finish. Once only:
  // a second call answers "gravação já encerrada".
  Resultado<TomadaFechada> fechar(MotivoDaParada motivo);
  // Never fails; takes the peaks (each reader sees the peaks since the previous one).
  RetratoDaGravacao retrato();

  std::uint64_t entregues() const { return contadores_->quadros_entregues.load(); }
  std::uint64_t chamadas() const { return contadores_->chamadas.load(); }
  bool taxa_mudou() const { return sinais_->taxa_mudou.load(); }
  bool placa_sumiu() const { return sinais_->placa_sumiu.load(); }
  const fs::path& pasta() const { return pasta_; }
  const std::vector<fs::path>& caminhos() const { return caminhos_; }
  std::uint32_t taxa() const { return taxa_; }
  // Of the capture stream; 0 once it is gone.
  std::uint64_t latencia() const { return fluxo_ ? fluxo_->latencia() : 0; }
  std::uint32_t taxa_do_fluxo() const { return fluxo_ ? fluxo_->taxa() : 0; }

  const ContadoresDaCaptura& contadores() const { return *contadores_; }
  EstadoDoGravador& estado() { return *estado_; }
  PicosDaCaptura& picos() { return *picos_; }
  std::uint64_t quadros_do_anel() const { return quadros_do_anel_; }

 private:
  struct Sinais {
    std::atomic<bool> placa_sumiu{false};
    std::atomic<bool> taxa_mudou{false};
  };
  SessaoDeGravacao() = default;
  fs::path pasta_;
  std::vector<fs::path> caminhos_;
  std::size_t faixas_ = 0;
  std::uint32_t taxa_ = 0;
  std::shared_ptr<ContadoresDaCaptura> contadores_;
  std::shared_ptr<EstadoDoGravador> estado_;
  std::shared_ptr<ControleDaParada> controle_;
  std::shared_ptr<PicosDaCaptura> picos_;
  std::shared_ptr<Sinais> sinais_;
  std::uint64_t quadros_do_anel_ = 0;
  std::unique_ptr<Fluxo> fluxo_;
  std::optional<ThreadComResultado<ResultadoDoGravador>> anel_;
};

// "{:02} {}.wav" from the track's position (from 1) and its cleaned name ("Faixa" when empty).
std::string nome_do_arquivo_da_faixa(std::size_t posicao, std::string_view nome);
// Control characters and * / : < > ? \ | " become spaces.
std::string limpar_nome_da_faixa(std::string_view nome);

}  // namespace qz::motor
