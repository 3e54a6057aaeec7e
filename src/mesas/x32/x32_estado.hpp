#pragma once
// The state of one X32 or X-Air session: what the session thread and the writers share
// (`EstadoX32`, behind a poisonable lock), the commands the writers queue for the thread
// (`ComandoX32`), and the thread's own state (`EstadoDoLacoX32`).
#include <array>
#include <cstddef>
#include <iterator>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "mesas/evento.hpp"
#include "mesas/mod.hpp"
#include "mesas/osc.hpp"
#include "mesas/x32/x32_busca.hpp"
#include "mesas/x32/x32_familia.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/trava.hpp"

namespace qz::mesas {

using Instante = Relogio::Instante;

struct InsertoX32 {
  std::optional<bool> ligado;
  std::optional<std::int32_t> vaga;  // 1..16: FX unit (v - 1) / 2 + 1, side A when odd
  bool operator==(const InsertoX32&) const = default;
};

// Shared by the session thread and the writers.
struct EstadoX32 {
  const ModeloXair* linha_xair = nullptr;  // none: X32 or M32
  std::uint32_t preamps_locais = 32;
  std::array<std::optional<std::int32_t>, 32> cabeca_do_canal{};    // input channels 1..32
  std::array<std::optional<std::uint32_t>, 16> fontes_das_saidas{};  // main outputs 1..16
  std::map<std::string, std::int32_t> mascaras_de_grupo;
  std::array<std::optional<std::uint32_t>, 8> tipos_de_efeito{};  // FX units 1..8
  std::map<std::string, InsertoX32> insertos;                      // by bus key (aux/3, master/1)
};
using EstadoX32Compartilhado = std::shared_ptr<TravaEnvenenavel<EstadoX32>>;

struct ComandoX32 {
  struct Escrever {
    std::string endereco;  // X32 form
    ArgOsc arg;
  };
  struct Mensagem {
    std::string endereco;
    std::vector<ArgOsc> args;
    std::vector<std::string> releituras;  // X32 form
  };
  struct Rta {
    std::uint32_t ligar = 0;
    std::uint32_t fonte = 0;
  };
  struct Parar {};
  std::variant<Escrever, Mensagem, Rta, Parar> v;
};

// The session's command channel: unbounded, first in first out, many writers and one reader.
// Every push also wakes the reader's wait through a descriptor it can poll.
class CanalX32 {
 public:
  CanalX32();
  ~CanalX32();
  CanalX32(const CanalX32&) = delete;
  CanalX32& operator=(const CanalX32&) = delete;

  // False when the reading end is gone (the loop ended).
  bool enviar(ComandoX32 c);
  // The sending side is gone (the handle was dropped): the loop stops as on `Parar`.
  void soltar_remetente();
  // The loop has ended: later sends fail, what was queued is dropped and the descriptor closed.
  void fechar_receptor();

  enum class Tomada : std::uint8_t { comando, vazio, fechado };
  Tomada tomar(ComandoX32& saida);
  // A descriptor that becomes readable when something was pushed; `limpar_aviso` drains it.
  // The reader's own, valid until it calls `fechar_receptor`.
  int aviso() const { return aviso_; }
  void limpar_aviso();

 private:
  std::mutex m_;
  std::deque<ComandoX32> fila_;
  bool receptor_fechado_ = false;
  bool sem_remetente_ = false;
  int aviso_ = -1;
};

// Where the loop sends and receives: the real one is a UDP socket; tests put in their own.
class TransporteX32 {
 public:
  virtual ~TransporteX32() = default;
  virtual void enviar(std::span<const std::uint8_t> datagrama) = 0;  // errors ignored
  struct Recebido {
    enum class Tipo : std::uint8_t { nada, datagrama, erro } tipo = Tipo::nada;
    std::size_t tamanho = 0;
    std::uint32_t ip = 0;  // host order
    std::string erro;
  };
  // Waits up to the turn's time (15 ms) for one datagram, or less when a command arrives.
  virtual Recebido receber(std::span<std::uint8_t> buffer) = 0;
};

// The queries waiting for a place in flight, first in first out. An address already waiting
// is not queued again, so the console's answers (an effect type change asks for 64 parameters)
// can never grow the queue beyond the addresses there are. A queue may start from a fixed list
// of addresses without repeats that it shares (the session's full list, made once for each
// model, is thousands of addresses); what is added later waits behind it.
class FilaDeConsultasX32 {
 public:
  struct Lista {
    explicit Lista(std::vector<std::string> enderecos);
    std::vector<std::string> enderecos;
    std::unordered_map<std::string_view, std::size_t> posicao;
  };

  FilaDeConsultasX32() = default;
  FilaDeConsultasX32(std::initializer_list<std::string> enderecos);
  explicit FilaDeConsultasX32(std::shared_ptr<const Lista> inicio) : inicio_(std::move(inicio)) {}
  // False when the address is waiting already.
  bool acrescentar(std::string endereco);
  // The first address; the queue must not be empty.
  std::string tirar();
  bool empty() const { return size() == 0; }
  std::size_t size() const { return restam_do_inicio() + fila_.size(); }
  void clear();

  // The waiting addresses in order.
  class Iterador {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;
    Iterador() = default;
    Iterador(const FilaDeConsultasX32* f, std::size_t i) : f_(f), i_(i) {}
    reference operator*() const;
    pointer operator->() const { return &**this; }
    Iterador& operator++() {
      ++i_;
      return *this;
    }
    Iterador operator++(int) {
      Iterador a = *this;
      ++i_;
      return a;
    }
    bool operator==(const Iterador& o) const { return i_ == o.i_; }

   private:
    const FilaDeConsultasX32* f_ = nullptr;
    std::size_t i_ = 0;
  };
  Iterador begin() const { return {this, 0}; }
  Iterador end() const { return {this, size()}; }

 private:
  std::size_t restam_do_inicio() const { return inicio_ ? inicio_->enderecos.size() - proximo_ : 0; }

  std::shared_ptr<const Lista> inicio_;
  std::size_t proximo_ = 0;  // of inicio_'s addresses, the first still waiting
  std::deque<std::string> fila_;
  std::unordered_set<std::string> esperando_;
};

// A write answered "ok" that the console has not yet been seen to hold: its value, what the
// page was told of it, how often it was sent again, and when its read-back left.
struct EscritaAConfirmar {
  ArgOsc valor;
  std::vector<MudancaNeutra> ditas;
  std::uint32_t reenvios = 0;
  std::optional<Instante> relida;
};

struct ConsultaPendente {
  Instante enviada;
  std::uint32_t envios = 0;
};

// The session thread's own state.
struct EstadoDoLacoX32 {
  std::shared_ptr<CanalX32> comandos;
  std::unique_ptr<TransporteX32> transporte;
  std::uint32_t ip_da_mesa = 0;  // host order; datagrams from other addresses are ignored
  CadenciaX32 cadencia{};
  std::shared_ptr<std::atomic<bool>> ativa = std::make_shared<std::atomic<bool>>(false);
  EstadoX32Compartilhado estado = std::make_shared<TravaEnvenenavel<EstadoX32>>();
  const ModeloXair* linha_xair = nullptr;
  EstadoDaLigacao ligacao = EstadoDaLigacao::conectando;

  bool rta_ligado = false;
  std::uint32_t rta_fonte = 0;
  std::optional<std::int32_t> rta_fonte_da_mesa;

  std::array<bool, 16> pares_de_canais{};
  std::array<bool, 8> pares_de_buses{};
  std::array<bool, 3> pares_de_matrizes{};

  FilaDeConsultasX32 fila_de_consultas;
  std::map<std::string, ConsultaPendente> consultas_pendentes;
  std::map<std::string, ArgOsc> escritas_pendentes;
  std::map<std::string, Instante> ultimo_envio;
  std::map<std::string, Instante> escritas_recentes;
  std::set<std::string> bandas_veq;
  std::uint32_t sem_resposta = 0;
  // Every write until its read-back shows it on the console, a newer write replaces it, or the
  // page is told it never landed.
  std::map<std::string, EscritaAConfirmar> escritas_a_confirmar;

  std::unordered_map<std::string, ValorDeMudanca> valores_conhecidos;
  std::array<std::optional<double>, 32> trim_do_canal{};
  std::array<std::optional<double>, 128> ganho_do_preamp{};
  std::array<std::uint8_t, 128> phantom_do_preamp = [] {
    std::array<std::uint8_t, 128> a{};
    a.fill(2);
    return a;
  }();
  std::array<std::optional<std::int32_t>, 32> preamp_do_canal{};
};

EstadoDoLacoX32 preparar_estado_x32(std::unique_ptr<TransporteX32> transporte, std::uint32_t ip_da_mesa,
                                    CadenciaX32 cadencia, std::shared_ptr<CanalX32> comandos,
                                    std::shared_ptr<std::atomic<bool>> ativa, EstadoX32Compartilhado estado,
                                    const ModeloXair* linha);

// Local headamps of a model: 16 for X32C, X32P, M32R and X32RACK, none for M32C and
// X32CORE, 32 for any other name.
std::uint32_t contar_preamps_locais(std::string_view modelo);

}  // namespace qz::mesas
