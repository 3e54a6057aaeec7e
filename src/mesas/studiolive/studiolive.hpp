#pragma once
// One session with a PreSonus StudioLive console over UCNet: `abrir_studiolive` resolves the
// address and starts the thread "mesa-studiolive", which connects over TCP, subscribes, keeps
// the link alive with "KA" frames, mirrors the console's state, turns native changes into
// neutral ones and meter datagrams into meter events. Writes are translated on the caller's
// thread under the session lock and queued; only the session thread writes to the socket.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "mesas/escritas_guardadas.hpp"
#include "mesas/fila_de_comandos.hpp"
#include "mesas/mod.hpp"
#include "mesas/studiolive/studiolive_familia.hpp"
#include "mesas/studiolive/studiolive_estado.hpp"
#include "mesas/studiolive/ucnet.hpp"
#include "mesas/studiolive/ucnet_estado.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/trava.hpp"

namespace qz::mesas {

struct ComandoStudioLive {
  struct Enviar {
    std::vector<MensagemUcnet> mensagens;
  };
  struct Parar {};
  std::variant<Enviar, Parar> v;
};
using FilaStudioLive = FilaDeComandos<ComandoStudioLive>;
using EstadoStudioLiveCompartilhado = std::shared_ptr<TravaEnvenenavel<EstadoStudioLive>>;

// More native keys than this in one mirror is no console (the biggest report tens of
// thousands): the session ends instead of growing without bound.
inline constexpr std::size_t CHAVES_MAXIMAS_STUDIOLIVE = 500000;
// Bytes the mirror may take in memory (keys, values and the table, as custo_de_entrada_ucnet
// counts them); past this the session ends and the mirror is dropped.
inline constexpr std::size_t MEMORIA_MAXIMA_STUDIOLIVE = MEMORIA_MAXIMA_DO_ESTADO_UCNET;
// A write that cannot get its bytes out in this time fails, so no close can hang on a
// console that stopped reading.
inline constexpr std::chrono::milliseconds PRAZO_DE_ENVIO_STUDIOLIVE{2000};

// The connection of a session: the TCP control stream and the optional UDP meter socket.
// The real one is two sockets; tests put their own in place.
class TransporteStudioLive : public SaidaUcnet {
 public:
  struct Leitura {
    enum class Tipo : std::uint8_t { nada, dados, fim, erro } tipo = Tipo::nada;
    std::size_t tamanho = 0;
    std::string erro;
  };
  // Waits up to 10 ms for TCP data (less when a command or a datagram arrives).
  virtual Leitura ler(std::span<std::uint8_t> buffer) = 0;
  // The meter socket's local port; none when there is no meter socket or it cannot be read.
  virtual std::optional<std::uint16_t> porta_dos_medidores() const = 0;
  virtual bool tem_medidores() const = 0;
  struct Datagrama {
    std::size_t tamanho = 0;
    std::uint32_t ip = 0;  // host order
  };
  // One datagram without waiting; none when nothing is there (or on any error).
  virtual std::optional<Datagrama> receber(std::span<std::uint8_t> buffer) = 0;
};

// Connects to the console (time limit `prazo`) and binds the meter socket.
using ConectorStudioLive = std::function<Resultado<std::unique_ptr<TransporteStudioLive>>(
    std::uint32_t ip, std::uint16_t porta, Duracao prazo, std::shared_ptr<FilaStudioLive> comandos)>;
Resultado<std::unique_ptr<TransporteStudioLive>> conectar_studiolive(std::uint32_t ip, std::uint16_t porta,
                                                                     Duracao prazo,
                                                                     std::shared_ptr<FilaStudioLive> comandos);

// The registry's handle.
class ControleStudioLive final : public ControleDeMesa {
 public:
  ControleStudioLive(std::shared_ptr<FilaStudioLive> comandos, std::shared_ptr<std::atomic<bool>> pronta,
                     EstadoStudioLiveCompartilhado estado, std::thread linha);
  ~ControleStudioLive() override;
  CodigoDeEscrita escrever(const std::string& caminho, const ValorDaMesa& valor) override;
  void fechar() override;

  std::shared_ptr<FilaStudioLive> comandos;
  std::shared_ptr<std::atomic<bool>> pronta;
  EstadoStudioLiveCompartilhado estado;
  std::optional<std::thread> linha;
};

ControleAberto abrir_studiolive(const std::string& host, std::uint16_t porta, const std::optional<std::string>& modelo,
                                CadenciaStudioLive cadencia, plataforma::Canal canal);
// The same with the connection made by `conector` (tests).
ControleAberto abrir_studiolive_com(const std::string& host, std::uint16_t porta,
                                    const std::optional<std::string>& modelo, CadenciaStudioLive cadencia,
                                    plataforma::Canal canal, ConectorStudioLive conector);
CodigoDeEscrita escrever_studiolive(ControleStudioLive& c, const std::string& caminho, const ValorDaMesa& valor);
void fechar_studiolive(ControleStudioLive& c);

// What the session thread works with.
struct SessaoStudioLive {
  std::uint32_t ip = 0;  // host order
  std::uint16_t porta = 0;
  CadenciaStudioLive cadencia{};
  std::shared_ptr<FilaStudioLive> comandos = std::make_shared<FilaStudioLive>();
  std::shared_ptr<std::atomic<bool>> pronta = std::make_shared<std::atomic<bool>>(false);
  EstadoStudioLiveCompartilhado estado = std::make_shared<TravaEnvenenavel<EstadoStudioLive>>();
  InfoDaMesa info;
  plataforma::Canal canal;
};

// The thread body: start, connect, then rounds until the session ends.
void sessao_studiolive(SessaoStudioLive s, ConectorStudioLive conector);

// The loop after the connection, round by round, for the thread and for tests that drive it
// on their own timeline.
class LacoStudioLive {
 public:
  LacoStudioLive(SessaoStudioLive s, std::unique_ptr<TransporteStudioLive> transporte);
  // Status "sincronizando", "UM", "JM" Subscribe, and the clocks.
  void iniciar(Relogio::Instante agora);
  // One round; false once the session has ended (lost or stopped).
  bool rodada(Relogio::Instante agora);

  // A round that failed half way ends the session as a lost link.
  void falhar(std::string motivo);

  EstadoDaLigacao ligacao() const { return ligacao_; }
  const std::string& identificador() const { return identificador_; }

 private:
  void evento(EventoMesa e);
  void mudar(EstadoDaLigacao e);
  void perder(std::string motivo);
  // A state that passed a limit: the mirror is emptied (its memory given back) and the session lost.
  void recusar_estado(std::string motivo);
  void parar();
  bool escrever(std::string_view tipo, VistaDeBytes carga, std::uint32_t endereco);
  // False when the frame ends the session.
  bool quadro(const QuadroUcnet& q);
  bool estado(VistaDeBytes dados);
  bool parametro(MensagemUcnet m);
  bool faders(const DatagramaDeMedidores& d);
  void datagrama(VistaDeBytes d, std::uint32_t ip, Relogio::Instante agora);
  void mandar_lote();
  // The console answers again: what waited while the link was late goes out. False when a
  // write fails (the session is then lost).
  bool mandar_guardadas();

  SessaoStudioLive s_;
  std::unique_ptr<TransporteStudioLive> t_;
  EstadoDaLigacao ligacao_ = EstadoDaLigacao::sincronizando;
  bool sincronizada_ = false;
  ContagensStudioLive contagens_{};
  std::string identificador_;
  Relogio::Instante fim_do_aperto_{}, ultimo_recebido_{}, ultimo_ka_{}, ultimos_medidores_{};
  std::vector<std::uint8_t> leitura_;
  Bytes fluxo_;
  MontagemDePedacos montagem_;
  std::vector<std::uint8_t> datagrama_;
  std::optional<std::vector<Medidor>> medidores_pendentes_;
  std::vector<MudancaNeutra> lote_;
  EscritasGuardadas<MensagemUcnet> guardadas_;  // taken while atrasada, by key
  std::string motivo_;  // why the session is ending, for the diagnostic line
};

// Test timings for runs of the program without a window: QZ_CADENCIA_STUDIOLIVE holds a JSON
// object of milliseconds over the defaults; read only with the loopback test session enabled.
inline constexpr const char* VARIAVEL_DA_CADENCIA_STUDIOLIVE = "QZ_CADENCIA_STUDIOLIVE";
std::optional<CadenciaStudioLive> cadencia_studiolive_do_ambiente();

}  // namespace qz::mesas
