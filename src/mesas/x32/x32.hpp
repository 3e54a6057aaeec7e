#pragma once
// One session with a Behringer X32/M32 or X-Air console over OSC: `abrir_x32` checks the
// address, opens the UDP socket and starts the thread "mesa-x32", which identifies the
// console, keeps its subscriptions and meters alive, paces queries and writes, and reports
// everything as `EventoMesa` records; `fechar_x32` stops it and waits.
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "mesas/mod.hpp"
#include "mesas/x32/x32_estado.hpp"
#include "mesas/x32/x32_listas.hpp"

namespace qz::mesas {

// The registry's handle of an open session.
class SessaoX32 final : public ControleDeMesa {
 public:
  SessaoX32(std::shared_ptr<CanalX32> canal, std::shared_ptr<std::atomic<bool>> ativa, EstadoX32Compartilhado estado,
            std::thread linha);
  // Dropping the handle closes the sending side: the loop stops by itself, nobody waits.
  ~SessaoX32() override;

  CodigoDeEscrita escrever(const std::string& caminho, const ValorDaMesa& valor) override;
  void fechar() override;

  std::shared_ptr<CanalX32> canal;
  std::shared_ptr<std::atomic<bool>> ativa;
  EstadoX32Compartilhado estado;
  std::thread linha;
};

// Checks the address (errors such as "endereço da mesa inválido: {}", "endereço da mesa sem
// IPv4", "não abriu o socket UDP: {}"), opens the socket and starts the session thread.
ControleAberto abrir_x32(const std::string& host, std::uint16_t porta, const std::optional<std::string>& modelo,
                         CadenciaX32 cadencia, plataforma::Canal canal);
void fechar_x32(SessaoX32& sessao);

// The body of the session thread: start-up, then turns until the session ends.
void laco_x32(EstadoDoLacoX32 estado, InfoDaMesa info, plataforma::Canal canal);

// The loop, turn by turn, for the thread and for tests that drive it on their own clock.
class LacoX32 {
 public:
  LacoX32(EstadoDoLacoX32 estado, InfoDaMesa info, plataforma::Canal canal);
  void iniciar(Instante agora);
  // One turn; false once the session has ended (lost or stopped).
  bool turno(Instante agora);

  EstadoDoLacoX32& estado() { return estado_; }
  const InfoDaMesa& info() const { return info_; }
  bool identificada() const { return identificada_; }

 private:
  void enviar(const std::string& endereco, std::span<const ArgOsc> args = {});
  // Writes, queries and read-backs leave in the console's own address form, or not at all.
  void enviar_na_forma_da_mesa(const std::string& endereco, std::span<const ArgOsc> args = {});
  void evento(EventoMesa e);
  void mudar(EstadoDaLigacao e, bool ativa);
  void assinar();
  void perder();
  void parar();
  void aplicar(ComandoX32 c, Instante agora);
  void aplicar_rta(const ComandoX32::Rta& r);
  void enviar_fonte_rta(std::uint32_t fonte);
  void tomar_escrita(ComandoX32::Escrever e, Instante agora);
  void enviar_escrita(const std::string& endereco, const ArgOsc& arg, Instante agora);
  void enviar_escritas(Instante agora);
  void aplicar_mensagem(ComandoX32::Mensagem m);
  // The console answers again after a late spell: subscriptions renewed and what waited sent.
  void retomar(Instante agora);
  void reler_assentadas(Instante agora);
  // The answer to a write's read-back: true when the message is to go no further (the write
  // was sent again).
  bool conferir_escrita(const MensagemOsc& m, Instante agora);
  // Read-backs left unanswered by a console that answers other things.
  void releituras_sem_resposta(Instante agora);
  // Sends the write again; false (and the page told) once its retries are spent.
  bool repetir_escrita(std::map<std::string, EscritaAConfirmar>::iterator it, Instante agora);
  void reenviar(const std::string& endereco, EscritaAConfirmar& c, Instante agora);
  // The link turns late: every write not yet confirmed waits with the late ones.
  void reter_nao_confirmadas();
  void avisar_nao_confirmadas(std::vector<MudancaNeutra> ditas);
  void atualizar(Instante agora);
  void consultas(Instante agora);
  void ler_pares(const MensagemOsc& m);
  // False when the message ends the session.
  bool receber(const MensagemOsc& m, Instante agora);
  void identificar(const MensagemOsc& m, bool& fim);
  void caminho_geral(const MensagemOsc& m, Instante agora);
  void enfileirar_lista(ListaX32 lista);
  void mandar_mudancas();

  EstadoDoLacoX32 estado_;
  InfoDaMesa info_;
  plataforma::Canal canal_;
  std::vector<std::uint8_t> buffer_;
  std::vector<MensagemOsc> mensagens_;
  std::vector<MudancaNeutra> lote_;
  // While the link is late nothing is sent: writes wait in `escritas_pendentes` (the newest per
  // address) and messages here, in order, each with the writes taken before it.
  struct MensagemGuardada {
    std::map<std::string, ArgOsc> escritas_antes;
    ComandoX32::Mensagem mensagem;
  };
  std::deque<MensagemGuardada> guardadas_;
  bool identificada_ = false;
  std::uint32_t envios_xinfo_ = 0;
  Instante ultimo_xinfo_{};
  Instante proxima_renovacao_{};
  Instante ultimo_datagrama_{};
  Instante ultima_mudanca_espontanea_{};
  Instante ultima_leve_{};
  Instante ultima_completa_{};
  Instante ultima_sonda_{};
};

// Test values of the timing record for runs of the program without a window: the
// variable QZ_CADENCIA_X32 holds a JSON object of milliseconds (and the two counts) over the
// defaults; it is read only when the loopback test session is enabled (QZ_MESA_DE_TESTE=1).
inline constexpr const char* VARIAVEL_DA_CADENCIA_X32 = "QZ_CADENCIA_X32";

// Messages (scene actions) kept while the link is late; past this the oldest goes, its writes
// kept with the next.
inline constexpr std::size_t MENSAGENS_GUARDADAS_X32 = 64;
std::optional<CadenciaX32> cadencia_x32_do_ambiente();

}  // namespace qz::mesas
