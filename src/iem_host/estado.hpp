#pragma once
// The in-ear-monitor host's one state record behind its lock, the member entries, the phones'
// outboxes, and the views of the state that messages and events carry.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "iem_host/mensagens.hpp"
#include "iem_host/registros.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/trava.hpp"
#include "rede/suspeitas.hpp"

namespace qz::iem {

// Channel numbers of the host's tables.
inline constexpr std::uint16_t CANAL_MASTER = 0xFFFF;
inline constexpr std::uint16_t CANAL_DIGI = 0xFFFE;
inline constexpr std::uint16_t PRIMEIRO_FX = 65501;
// Effect returns 65501..65533: more entries would reach the digi source and the master.
inline constexpr std::size_t MAXIMO_DE_FX = 33;
// Console channels stop below the effect returns.
inline constexpr std::uint16_t MAIOR_CANAL = 65500;

inline constexpr std::uint16_t PORTA_IEM = 8099;
// The mixer's name and id as discovery announces them: their first 64 characters.
inline constexpr std::size_t MAIOR_TEXTO_ANUNCIADO = 64;
inline constexpr const char* TEXTO_TRAVA_DO_HOST = "poisoned lock: another task failed inside";

enum class StatusDoMembro : std::uint8_t { waiting = 0, connected = 1, disconnected = 2 };
std::string_view texto_do_status(StatusDoMembro s);

struct MembroDaSessao {
  std::string device_id;
  std::string name;
  std::string device_label;
  std::optional<std::string> ownership_token;
  Relogio::Instante visto_em{};
  std::optional<std::uint8_t> aux_index;
  std::optional<std::uint8_t> approved_aux;
  std::optional<std::uint8_t> requested_aux;
  bool membro = false;
  bool left = false;
  bool locked = false;
  bool nome_do_operador = false;
  bool formato = false;  // true: the new message form
  StatusDoMembro status = StatusDoMembro::waiting;
  Relogio::Instante criado_em{};  // when the device joined the table
};

// One phone's outbox: any thread queues, only the phone's connection takes out. It holds at
// most `limite` messages; a phone that falls that far behind is dropped by its connection
// rather than let the queue grow.
class CaixaDeSaida {
 public:
  static constexpr std::size_t LIMITE = 1024;
  explicit CaixaDeSaida(std::size_t limite = LIMITE) : limite_(limite) {}

  // False when the connection has ended or the queue is full (the message is dropped).
  bool enfileirar(HostMsg m);
  std::deque<HostMsg> tirar_tudo();
  void fechar();
  bool transbordou() const;
  // Another connection took this one's member: the connection ends once it has written what
  // it holds.
  void dispensar();
  bool dispensada() const;
  // Called (under the outbox's lock) after every queued message, until the outbox closes.
  void ao_enfileirar(std::function<void()> f);

 private:
  mutable std::mutex m_;
  std::deque<HostMsg> fila_;
  std::size_t limite_;
  bool fechada_ = false;
  bool transbordou_ = false;
  bool dispensada_ = false;
  std::function<void()> acordar_;
};
using Remetente = std::shared_ptr<CaixaDeSaida>;

// Queues one copy on each outbox; a closed or full one drops it.
void enviar_a_todos(const std::vector<Remetente>& caixas, const HostMsg& m);

struct CaixaDoTelefone {
  std::uint64_t id_da_conexao = 0;
  Remetente caixa;
  std::string endereco{};  // the phone's address; empty when unknown
};

struct PastasDesligadasDoAux {
  std::vector<std::uint32_t> dcas;
  std::uint64_t em = 0;
  std::string por;
  bool operator==(const PastasDesligadasDoAux&) const = default;
};

using ChaveDoMix = std::pair<std::uint8_t, std::uint16_t>;  // (aux, channel)
using TabelaDoMix = std::map<ChaveDoMix, std::uint16_t>;

struct EstadoDoHostIem {
  std::string codigo;
  std::string nome_da_mesa;
  std::string ip_do_host;
  std::uint16_t canais = 0;
  std::uint8_t auxes = 0;
  std::optional<std::string> mesa_id;
  std::optional<std::pair<std::string, std::optional<std::string>>> mesa_anunciada;
  std::vector<std::string> nomes_dos_canais;
  std::vector<std::string> cores_dos_canais;
  std::vector<std::uint16_t> vinculos;
  std::vector<SourceInfo> fx;
  std::optional<SourceInfo> digi;
  std::vector<FoneInfo> fones;

  bool ativa = false;
  bool pausada = false;
  std::shared_ptr<std::atomic<bool>> parar = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> conexoes_vivas = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<std::array<std::uint8_t, 32>> chave_do_gerente;
  Json estado_do_gerente;

  std::map<std::string, MembroDaSessao> membros;
  std::map<std::string, CaixaDoTelefone> caixas_de_saida;
  std::map<std::string, std::uint8_t> aux_da_sessao;
  TabelaDoMix envios_pendentes;
  TabelaDoMix pans_pendentes;
  TabelaDoMix envios_por_aux;
  TabelaDoMix pans_por_aux;
  std::map<std::uint8_t, std::string> rotulos_dos_aux;
  std::map<std::uint8_t, bool> aux_vinculado;
  std::map<std::uint8_t, std::pair<Json, Json>> pastas_por_aux;
  std::map<std::uint8_t, PastasDesligadasDoAux> pastas_desligadas_por_aux;
  std::map<std::string, std::pair<std::uint8_t, std::uint16_t>> ofertas_diretas;
  std::map<std::uint64_t, std::pair<Remetente, std::string>> gerentes;
  // How many new devices each source address has put in the table of late (a join refused
  // for want of room counts less), fading (rede/suspeitas.hpp).
  rede::Suspeitas novos_por_endereco;
};

TravaEnvenenavel<EstadoDoHostIem>& estado_do_host();

// The connection that holds the device's outbox and may act for its member; nothing for any
// other connection.
const CaixaDoTelefone* caixa_do_dono(const EstadoDoHostIem& e, const std::string& dispositivo, std::uint64_t conexao);

// A phone waits in the table only while it is there: an entry the operator never approved
// (no token, no aux) goes with its phone.
bool nunca_aprovado(const MembroDaSessao& m);
// A new device is refused while this many members wait for the operator.
inline constexpr std::size_t MAXIMO_EM_ESPERA = 20;
// Waiting entries held by connections from one address, other than connection `exceto`'s.
// Two an address, so that the session's waiting places take ten addresses to fill.
inline constexpr std::size_t MAXIMO_EM_ESPERA_POR_ENDERECO = 2;
std::size_t contar_em_espera_do_endereco(const EstadoDoHostIem& e, std::string_view endereco, std::uint64_t exceto);
// Among strangers of equal standing, a waiting entry keeps its place at least this long.
inline constexpr auto PRAZO_GARANTIDO_NA_ESPERA = std::chrono::seconds(15);
// With every waiting place taken, the entry whose place a new device from an address holding
// no waiting place takes, its address standing at `nivel` in `novos_por_endereco`. Only
// strangers' entries (never approved) give up their places: first one of an address holding
// more than one; otherwise the one whose address has put the most new devices in the table
// of late, when that is more than the new device's address has; otherwise, among those of
// the new one's standing, the one that has waited longest, once it has waited
// PRAZO_GARANTIDO_NA_ESPERA. Strangers who join and wait, or who cycle new ids from many
// addresses, thus never keep a new musician out; nothing when no entry qualifies.
std::optional<std::string> lugar_de_espera_a_ceder(const EstadoDoHostIem& e, std::uint32_t nivel,
                                                   Relogio::Instante agora);
// The claims of a device (held under the device id, `separador` and a number): the one the
// operator approved with this token, and those still waiting that were never approved.
std::optional<std::string> reivindicacao_aprovada(const EstadoDoHostIem& e, const std::string& dispositivo,
                                                  const std::optional<std::string>& token, std::string_view separador);
std::vector<std::string> reivindicacoes_em_espera(const EstadoDoHostIem& e, const std::string& dispositivo,
                                                  std::string_view separador);
// Takes a device out of the member table with what the host keeps for it alone.
void esquecer_membro(EstadoDoHostIem& e, const std::string& dispositivo);
// The console reported a pan for some source of the aux (an aux whose pans are all null, as
// on the even buses of some consoles, has none to take).
bool aux_tem_pan(const EstadoDoHostIem& e, std::uint8_t aux);

// Process-wide: the listener is bound; the next connection id; this process's instance id.
std::atomic<bool>& escuta_ativa();
std::uint64_t proximo_do_contador();
const std::string& id_da_instancia();

// ---- session values ----

// A session code holds at most this many bytes: phones carry it in their joins and in
// discovery's code query, which stays one small datagram. A longer one is no session's code.
inline constexpr std::size_t MAIOR_CODIGO_DA_SESSAO = 64;
inline constexpr const char* TEXTO_CODIGO_LONGO = "O código da sessão tem no máximo 64 bytes";

struct InfoDaSessao {
  std::string code;
  std::string host_ip;
  std::uint16_t port = PORTA_IEM;
};
// The join link; the code is percent-encoded so that it stays one query value.
std::string link_de_entrada(std::string_view host, std::string_view codigo);
Json montar_info_da_sessao(const InfoDaSessao& info);

// Bytes from the secure source; when it fails, the next connection counter, least significant
// byte first (codes and request ids only: never tokens).
void sortear_ou_contar(std::span<std::uint8_t> b);
std::string gerar_codigo_da_sessao();
std::optional<std::string> gerar_token_de_posse();
bool iguais_em_tempo_constante(std::string_view a, std::string_view b);

struct EnderecoDaInterface {
  std::uint32_t endereco = 0;  // host order
  std::uint32_t mascara = 0;
};
// The host's LAN address among the given interfaces (in the system's order).
std::optional<std::string> escolher_ip_da_lan(const std::optional<std::string>& mesa_ip,
                                              const std::vector<EnderecoDaInterface>& interfaces);
std::optional<std::string> escolher_ip_da_lan(const std::optional<std::string>& mesa_ip);

// Empties every per-session table (start and resume); `mesa_id` as the page gave it.
void reiniciar_sessao(EstadoDoHostIem& e, const std::optional<std::string>& mesa_id);
void carregar_membros_conhecidos(EstadoDoHostIem& e, const std::vector<ResumeSlot>& lembrados, std::uint8_t auxes);
// Stores one seed's mix at resume; with `push_to_mesa` also as pending changes.
void aplicar_semente_na_retomada(EstadoDoHostIem& e, const AuxMixSeed& s);

// A level or pan as phones are told it: sends up to 1300, the master up to 100, pans up to 200.
std::uint16_t valor_no_eco(bool envio, std::uint16_t canal, std::uint16_t valor);

// Refuses a mix whose channel or effect-return lists would reach the numbers of other sources.
std::optional<std::string> ler_texto_de_mix(std::size_t canais, std::size_t fx);

// A scene holds at most one seed per aux.
inline constexpr std::size_t MAIS_SEMENTES_POR_CENA = 256;
inline constexpr const char* TEXTO_CENA_GRANDE_DEMAIS = "Uma cena tem no máximo 256 mixes de aux.";

// Removes every level and pan of one aux (inputs, master, digi and effect returns), in time
// proportional to what the aux holds.
void esquecer_mix_do_aux(EstadoDoHostIem& e, std::uint8_t aux);

// ---- views ----

std::vector<std::uint16_t> coletar_envios_dos_canais(const EstadoDoHostIem& e, std::uint8_t aux, std::uint16_t de,
                                                     std::uint16_t ate);
std::vector<std::uint16_t> coletar_envios_dos_fx(const EstadoDoHostIem& e, std::uint8_t aux, std::size_t de,
                                                 std::size_t ate);
std::vector<std::optional<std::uint16_t>> coletar_pans_dos_canais(const EstadoDoHostIem& e, std::uint8_t aux,
                                                                  std::uint16_t de, std::uint16_t ate);
std::vector<SourceInfo> coletar_fx_do_aux(const EstadoDoHostIem& e, std::uint8_t aux,
                                          const std::vector<SourceInfo>& fontes, std::size_t primeiro);
std::vector<OpcaoDeFone> coletar_fones(const EstadoDoHostIem& e, const std::vector<FoneInfo>& oferta,
                                       std::string_view quem_pede);
std::vector<Remetente> coletar_telefones_do_aux(const EstadoDoHostIem& e, std::uint8_t aux,
                                                const std::optional<std::string>& deixar_de_fora);
std::vector<Remetente> coletar_outros_telefones_do_aux(const EstadoDoHostIem& e, std::uint8_t aux,
                                                       const std::string& deixar_de_fora);
std::vector<Remetente> coletar_telefones_conectados(const EstadoDoHostIem& e);
std::vector<Remetente> coletar_todas_as_saidas(const EstadoDoHostIem& e);
std::size_t contar_membros_em_espera(const EstadoDoHostIem& e);

struct EntradaDoLote {
  std::uint16_t channel = 0;
  std::uint16_t value = 0;
  std::uint8_t aux = 0;
  bool gravado = false;
};
Json entrada_do_lote_em_json(const EntradaDoLote& e);
std::vector<EntradaDoLote> coletar_pendentes(const TabelaDoMix& pendentes);
struct ChaveDeRota {
  std::uint16_t channel = 0;
  std::uint16_t value = 0;
  std::uint8_t aux = 0;
  bool pan = false;
};
std::vector<ChaveDeRota> coletar_chaves_de_rota(const std::vector<EntradaDoLote>& envios,
                                                const std::vector<EntradaDoLote>& pans);
std::vector<std::string> coletar_dcas(const std::vector<std::uint32_t>& dcas);

// The send levels of channels 1..canais (0 where none) and the master (90 where none).
std::pair<std::vector<std::uint16_t>, std::uint16_t> niveis_do_aux(const EstadoDoHostIem& e, std::uint8_t aux);

// The approval a phone on aux `a` receives, built from the host's tables.
host::SessionApproved montar_aprovacao(const EstadoDoHostIem& e, std::uint8_t a, std::string token);

// Another present member (waiting, connected, or away with an aux) already bears the name,
// A..Z folded.
bool nome_em_uso(const EstadoDoHostIem& e, const std::string& dispositivo, std::string_view nome);

// The member summary the page receives.
Json resumo_da_vaga(const MembroDaSessao& m, Relogio::Instante agora);

// Tells a phone that remembered the aux, and is not connected, that it is free.
void liberar_aux_ausente(EstadoDoHostIem& e, std::uint8_t aux);

// Folder numbers 1..64, ascending, without repeats.
std::vector<std::uint32_t> normalizar_pastas(std::span<const std::int64_t> numeros);
// The disabled-folder record in force for the aux and whether the offer replaced it.
std::pair<PastasDesligadasDoAux, bool> marcar_pastas_desligadas(EstadoDoHostIem& e, std::uint8_t aux,
                                                                PastasDesligadasDoAux novo);
PastasDesligadasDoAux pastas_desligadas_do_operador(EstadoDoHostIem& e, std::uint8_t aux,
                                                    std::vector<std::uint32_t> dcas, std::uint64_t em);
Json montar_evento_pastas(std::uint8_t aux, const PastasDesligadasDoAux& p);
// Queues the aux's stored folders and disabled folders on one outbox (takes the lock itself).
void reenviar_pastas_do_aux(const Remetente& caixa, std::uint8_t aux);

}  // namespace qz::iem
