#pragma once
// One phone's connection, apart from its socket: what it does with each message read, what it
// drains from its outbox at each pass, and what it changes in the host state when it ends.
// The WebSocket side (servidor.cpp) drives it from the connection's own thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "iem_host/estado.hpp"
#include "iem_host/eventos_do_telefone.hpp"
#include "iem_host/significado.hpp"

namespace qz::iem {

// How long a returning phone waits for the page's answer about its mix.
inline constexpr auto PRAZO_DO_RETRATO = std::chrono::seconds(3);
// Names, labels, reasons and platform texts from phones are kept to this many characters.
inline constexpr std::size_t MAIOR_TEXTO_DO_TELEFONE = 48;
// A device id holds at most this many characters (as the console id is cut at 64); a join
// with a longer one is refused with "bad_device".
inline constexpr std::size_t MAIOR_ID_DO_DISPOSITIVO = 64;
// Device ids travel in clear on the network, so a join that names an approved member's device
// without its token proves nothing: it waits as a device of its own, under the device id, this
// separator and its connection's id, and never takes the member's name, aux or token.
inline constexpr std::string_view SEPARADOR_DE_REIVINDICACAO = "#";
inline constexpr std::size_t MAIOR_TEXTO_DE_RELATO = 200;

// A phone that went silent keeps its aux this long before another phone is told it is free.
inline constexpr auto PRAZO_DA_GRACA = std::chrono::seconds(60);
// Starts the grace thread of one departed holder; it does nothing once `parar` (its own
// session's stop flag) is up.
void agendar_liberacao_do_aux(std::string dispositivo, std::uint8_t aux, std::shared_ptr<std::atomic<bool>> parar);

// The member table holds at most this many devices, remembered ones included.
inline constexpr std::size_t MAXIMO_DE_MEMBROS = 256;

// The page answers a returning phone's snapshot request here.
Resultado<Json> iem_provide_join_snapshot(std::string request_id, JoinSnapshotResponse response);

class SessaoDoTelefone {
 public:
  enum class Seguir { sim, fechar, encerrar };  // go on; close the WebSocket and end; end at once

  using Enviar = std::function<bool(const std::string&)>;
  SessaoDoTelefone(std::shared_ptr<std::atomic<bool>> parar, std::uint16_t canais, Enviar enviar);

  const Remetente& caixa() const { return caixa_; }
  std::uint64_t id() const { return id_; }
  // The phone's address, which bounds the waiting entries one address holds (loopback, which
  // the listener does not count per address either, is not bounded; see servidor.hpp).
  void definir_endereco(std::string endereco);

  // The pass before each read: the stop flag, the outbox (meters coalesced, final messages),
  // the acknowledgement.
  Seguir passo();
  // Any complete message from the phone (text, binary, ping, pong).
  void recebeu_algo();
  // The connection has entered: a join bound it to a device (the phone waits for the
  // operator, was readmitted or approved), or it holds the manager role. A refused join does
  // not enter. Once entered, a connection stays so until it ends.
  bool entrou() const { return dispositivo_.has_value() || e_gerente_; }
  Seguir texto(std::string_view t);
  // The end of the connection: the member table learns that the phone left.
  void encerrar(bool por_silencio);

 private:
  bool enviar_na_forma(const HostMsg& m);
  bool enviar_direto(const HostMsg& m);
  void tratar_join(const cliente::Join& j);
  // A phone's audio gap report goes to the page, its texts cut to length.
  void relatar_falha_de_audio(const cliente::BridgeGap& g);
  void tratar_readmissao(const std::string& dispositivo, std::uint8_t aux);
  // The member this connection holds and may act for; nothing when it holds none, when
  // another connection took it, or while it names the device without the member's token.
  MembroDaSessao* membro_proprio(EstadoDoHostIem& e) const;
  const MembroDaSessao* membro_proprio(const EstadoDoHostIem& e) const;
  // Gives up the device this connection holds (the connection ends or takes another device):
  // the member goes away, and an entry the operator never approved leaves the table. The
  // member's summary when the page is to hear of it, and whether the operator had approved it.
  struct Solto {
    Json resumo;
    bool aprovado = false;
  };
  std::optional<Solto> soltar_dispositivo(EstadoDoHostIem& e, bool por_silencio);
  // The key under which this join's device is held: the device id itself, or, for a claim of
  // an approved member's device without its token, the claim's own key; nothing when the claim
  // is refused.
  std::optional<std::string> chave_do_pedido(EstadoDoHostIem& e, const std::string& dispositivo,
                                             const std::optional<std::string>& token) const;
  // The aux of a pan refused because the console has none on that aux.
  std::optional<std::uint8_t> aplicar_mudanca(const MudancaDoMusico& mudanca);
  // False when the refusal could not be sent.
  bool recusar_pan(std::int64_t canal, std::uint8_t aux);
  // False when the refusal could not be sent.
  bool tratar_escrita(const cliente::Escrever& w);
  void escolher_fone(std::uint8_t aux);
  void mudar_nome(const std::string& pedido);
  // The aux this phone mixes now: joined, connected, not locked, the session not paused.
  std::optional<std::uint8_t> aux_que_mixa(const EstadoDoHostIem& e) const;
  void relatar_mudo(std::int64_t canal, bool mudo);
  void repassar_estado_das_pastas(const Json& estado);
  void marcar_pastas_do_telefone(const std::vector<std::int64_t>& dcas, std::uint64_t em);
  Seguir pedir_desafio();
  Seguir provar_gerente(const cliente::GerenteProva& p);
  Seguir pedido_direto(const cliente::DiretoAssinar& p);
  void contar_s(std::uint64_t s);

  std::shared_ptr<std::atomic<bool>> parar_;
  std::uint16_t canais_;
  Enviar enviar_;
  Remetente caixa_ = std::make_shared<CaixaDeSaida>();
  std::uint64_t id_;
  std::optional<std::string> dispositivo_;
  std::string endereco_;
  bool formato_novo_ = false;
  std::uint64_t maior_s_ = 0;
  bool ack_pendente_ = false;
  bool e_gerente_ = false;
  std::optional<std::array<std::uint8_t, 16>> desafio_pendente_;
  std::optional<Relogio::Instante> ultimo_pedido_direto_;
  Relogio::Instante ultimo_ack_;
  EventosDoTelefone eventos_;
};

}  // namespace qz::iem
