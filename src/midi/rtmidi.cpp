// The program's MIDI port library: RtMidi over the ALSA sequencer where /dev/snd/seq exists,
// else over a running JACK server.
#include <jack/jack.h>
#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

#include "midi/biblioteca.hpp"
#include "qz-comum/log.hpp"

namespace qz::midi {

namespace {

constexpr const char* CLIENTE = "QZ Control";

std::atomic<BibliotecaMidi*> instalada{nullptr};

RtMidi::Api api_do_sistema() {
  if (::access("/dev/snd/seq", R_OK | W_OK) == 0) return RtMidi::LINUX_ALSA;
  return RtMidi::UNIX_JACK;
}

// JACK's client library writes what it meets (five lines for a server that is not there) on
// standard error at every attempt; they go to the program's log instead, each text once.
constexpr std::size_t TEXTOS_DO_JACK_NO_LOG = 32;

void texto_do_jack(const char* texto) {
  static std::mutex m;
  static auto* vistos = new std::set<std::string>;  // never destroyed: JACK may report at exit
  std::lock_guard l(m);
  if (!texto || vistos->size() >= TEXTOS_DO_JACK_NO_LOG || !vistos->emplace(texto).second) return;
  diagnostico("[midi] jack: {}", texto);
}

void calar_o_jack() {
  static std::once_flag feito;
  std::call_once(feito, [] {
    jack_set_error_function(texto_do_jack);
    jack_set_info_function(texto_do_jack);
  });
}

// RtMidi's JACK objects allocate a ring buffer at every attempt to reach the server and keep
// none of them when no server answers, so the port watcher would leak at each round. Ask the
// server first, without starting one.
bool servidor_jack_no_ar() {
  calar_o_jack();
  jack_status_t estado{};
  jack_client_t* c = jack_client_open(CLIENTE, JackNoStartServer, &estado);
  if (!c) return false;
  jack_client_close(c);
  return true;
}

// Calls that ask while another asks wait for that answer instead of asking again: fifty opens at
// once ask the server once, not fifty times in turn.
struct PerguntaAoJack {
  std::mutex m;
  std::condition_variable cv;
  bool em_curso = false;
  std::uint64_t rodada = 0;
  bool no_ar = false;
};

bool perguntar_ao_jack() {
  static auto* p = new PerguntaAoJack;
  std::unique_lock l(p->m);
  if (p->em_curso) {
    const std::uint64_t esta = p->rodada;
    p->cv.wait(l, [&] { return p->rodada != esta; });
    return p->no_ar;
  }
  p->em_curso = true;
  l.unlock();
  const bool no_ar = servidor_jack_no_ar();
  l.lock();
  p->no_ar = no_ar;
  p->em_curso = false;
  ++p->rodada;
  p->cv.notify_all();
  return no_ar;
}

thread_local UmaSondagem* sondagem_da_thread = nullptr;

}  // namespace

// Whether a JACK server answers, asked once for the call in progress on this thread.
bool jack_no_ar_nesta_chamada() {
  UmaSondagem* s = sondagem_da_thread;
  if (s && s->jack_no_ar_) return *s->jack_no_ar_;
  const bool no_ar = perguntar_ao_jack();
  if (s) s->jack_no_ar_ = no_ar;
  return no_ar;
}

UmaSondagem::UmaSondagem() {
  if (sondagem_da_thread) return;
  sondagem_da_thread = this;
  dona_ = true;
  // Asked now, before the call takes any lock of its own: calls that start together share it.
  if (!instalada.load() && api_do_sistema() == RtMidi::UNIX_JACK) (void)jack_no_ar_nesta_chamada();
}

UmaSondagem::~UmaSondagem() {
  if (dona_) sondagem_da_thread = nullptr;
}

namespace {

// RtMidi reports through this callback instead of throwing; the last text is kept.
struct Erros {
  std::string ultimo;
  static void guardar(RtMidiError::Type tipo, const std::string& texto, void* dados) {
    if (tipo == RtMidiError::WARNING || tipo == RtMidiError::DEBUG_WARNING) return;
    static_cast<Erros*>(dados)->ultimo = texto;
  }
};

template <class T>
std::unique_ptr<T> criar(Erros& erros, const char* cliente) {
  const RtMidi::Api api = api_do_sistema();
  if (api == RtMidi::UNIX_JACK && !jack_no_ar_nesta_chamada()) {
    erros.ultimo = "no ALSA sequencer and no JACK server running";
    return nullptr;
  }
  try {
    auto m = std::make_unique<T>(api, cliente);
    m->setErrorCallback(&Erros::guardar, &erros);
    return m;
  } catch (const RtMidiError& e) {
    erros.ultimo = e.getMessage();
    return nullptr;
  }
}

class EntradaRt final : public EntradaAberta {
 public:
  EntradaRt(std::unique_ptr<RtMidiIn> in, std::unique_ptr<Erros> erros, std::unique_ptr<RecepcaoMidi> r)
      : in_(std::move(in)), erros_(std::move(erros)), recepcao_(std::move(r)) {}
  ~EntradaRt() override {
    try {
      in_->cancelCallback();
      in_->closePort();
    } catch (...) {
    }
  }
  static void chegou(double, std::vector<unsigned char>* bytes, void* dados) {
    if (!bytes) return;
    try {
      (*static_cast<RecepcaoMidi*>(dados))(std::span<const std::uint8_t>(bytes->data(), bytes->size()));
    } catch (...) {
    }
  }

 private:
  std::unique_ptr<RtMidiIn> in_;
  std::unique_ptr<Erros> erros_;
  std::unique_ptr<RecepcaoMidi> recepcao_;
};

class SaidaRt final : public SaidaAberta {
 public:
  SaidaRt(std::unique_ptr<RtMidiOut> out, std::unique_ptr<Erros> erros) : out_(std::move(out)), erros_(std::move(erros)) {}
  ~SaidaRt() override {
    try {
      out_->closePort();
    } catch (...) {
    }
  }
  Resultado<void> enviar(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty() || (bytes[0] != 0xF0 && bytes.size() > 3)) return falha("message rejected by the port");
    erros_->ultimo.clear();
    try {
      out_->sendMessage(bytes.data(), bytes.size());
    } catch (const RtMidiError& e) {
      return falha(e.getMessage());
    }
    if (!erros_->ultimo.empty()) return falha(erros_->ultimo);
    return {};
  }

 private:
  std::unique_ptr<RtMidiOut> out_;
  std::unique_ptr<Erros> erros_;
};

// The program's own ports (the other side of an input or output it opened) are left out: opening
// one would loop MIDI back into the program, and each open would change the watcher's list.
template <class T>
std::vector<PortaDaBiblioteca> listar_com(T& m) {
  std::vector<PortaDaBiblioteca> saida;
  const unsigned n = m.getPortCount();
  for (unsigned i = 0; i < n; ++i) {
    PortaDaBiblioteca p;
    p.indice = i;
    std::string nome = m.getPortName(i);
    if (porta_do_programa(nome, CLIENTE)) continue;
    if (!nome.empty()) {
      p.id = nome;
      p.nome = std::move(nome);
    }
    saida.push_back(std::move(p));
  }
  return saida;
}

class BibliotecaRtMidi final : public BibliotecaMidi {
 public:
  std::vector<PortaDaBiblioteca> listar(Direcao d) override {
    Erros erros;
    if (d == Direcao::entrada) {
      auto in = criar<RtMidiIn>(erros, CLIENTE);
      return in ? listar_com(*in) : std::vector<PortaDaBiblioteca>{};
    }
    auto out = criar<RtMidiOut>(erros, CLIENTE);
    return out ? listar_com(*out) : std::vector<PortaDaBiblioteca>{};
  }

  Resultado<std::unique_ptr<EntradaAberta>> abrir_entrada(const PortaDaBiblioteca& p, const std::string& nome_da_conexao,
                                                          RecepcaoMidi recepcao) override {
    auto erros = std::make_unique<Erros>();
    // What the callback reaches is complete before the library starts a thread (JACK starts it
    // with the client): the library hands the pointer to it later without any ordering, and the
    // thread's start is what orders its reads after these writes.
    auto r = std::make_unique<RecepcaoMidi>(std::move(recepcao));
    auto in = criar<RtMidiIn>(*erros, CLIENTE);
    if (!in) return falha(erros->ultimo);
    // The same port still under the same name: the listing may be a moment old.
    if (p.indice >= in->getPortCount() || in->getPortName(static_cast<unsigned>(p.indice)) != p.id)
      return falha("the port is gone");
    in->ignoreTypes(false, true, true);
    in->setCallback(&EntradaRt::chegou, r.get());
    in->openPort(static_cast<unsigned>(p.indice), nome_da_conexao);
    if (!in->isPortOpen()) return falha(erros->ultimo.empty() ? "could not open the port" : erros->ultimo);
    return std::unique_ptr<EntradaAberta>(new EntradaRt(std::move(in), std::move(erros), std::move(r)));
  }

  Resultado<std::unique_ptr<SaidaAberta>> abrir_saida(const PortaDaBiblioteca& p,
                                                      const std::string& nome_da_conexao) override {
    auto erros = std::make_unique<Erros>();
    auto out = criar<RtMidiOut>(*erros, CLIENTE);
    if (!out) return falha(erros->ultimo);
    if (p.indice >= out->getPortCount() || out->getPortName(static_cast<unsigned>(p.indice)) != p.id)
      return falha("the port is gone");
    out->openPort(static_cast<unsigned>(p.indice), nome_da_conexao);
    if (!out->isPortOpen()) return falha(erros->ultimo.empty() ? "could not open the port" : erros->ultimo);
    return std::unique_ptr<SaidaAberta>(new SaidaRt(std::move(out), std::move(erros)));
  }
};

}  // namespace

bool porta_do_programa(std::string_view nome, std::string_view cliente) {
  const auto dois_pontos = nome.find(':');
  if (dois_pontos == std::string_view::npos) return false;
  const std::string_view dono = nome.substr(0, dois_pontos);
  if (!dono.starts_with(cliente)) return false;
  std::string_view resto = dono.substr(cliente.size());
  if (resto.empty()) return true;
  // JACK names a second client of the same name "name-01", a third "name-02", and so on.
  if (resto.front() != '-' || resto.size() < 2) return false;
  resto.remove_prefix(1);
  return std::all_of(resto.begin(), resto.end(), [](char c) { return c >= '0' && c <= '9'; });
}

BibliotecaMidi& biblioteca() {
  static BibliotecaRtMidi* padrao = new BibliotecaRtMidi;
  auto* b = instalada.load();
  return b ? *b : *padrao;
}

void instalar_biblioteca(BibliotecaMidi* b) { instalada.store(b); }

}  // namespace qz::midi
