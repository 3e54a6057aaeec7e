#pragma once
// The MIDI port library as the controllers see it: list the ports of one direction, connect an
// input with a callback, connect an output and send on it. Backends: RtMidi (ALSA sequencer or
// JACK) for the program, and a scripted one for tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qz-comum/resultado.hpp"

namespace qz::midi {

enum class Direcao { entrada, saida };

// One port as the library lists it. `nome` is none when the port went away while listed.
struct PortaDaBiblioteca {
  std::size_t indice = 0;  // the library's handle, valid for this listing
  std::optional<std::string> nome;
  std::string id;  // identifier text (inputs)
};

// Called on the library's own thread with the bytes of short messages and SysEx buffers.
using RecepcaoMidi = std::function<void(std::span<const std::uint8_t>)>;

// An open input: closing it (destruction) releases the callback.
class EntradaAberta {
 public:
  virtual ~EntradaAberta() = default;
};

class SaidaAberta {
 public:
  virtual ~SaidaAberta() = default;
  // SysEx for a message starting with 0xF0; otherwise a short message of at most 3 bytes.
  virtual Resultado<void> enviar(std::span<const std::uint8_t> bytes) = 0;
};

class BibliotecaMidi {
 public:
  virtual ~BibliotecaMidi() = default;
  // Ports of one direction, in the library's order. Inputs listed for controllers ignore time
  // code, clock and active sensing (the library's filter); SysEx is passed on.
  virtual std::vector<PortaDaBiblioteca> listar(Direcao d) = 0;
  virtual Resultado<std::unique_ptr<EntradaAberta>> abrir_entrada(const PortaDaBiblioteca& p,
                                                                  const std::string& nome_da_conexao,
                                                                  RecepcaoMidi recepcao) = 0;
  virtual Resultado<std::unique_ptr<SaidaAberta>> abrir_saida(const PortaDaBiblioteca& p,
                                                              const std::string& nome_da_conexao) = 0;
};

// Whether a listed port belongs to the program: its owner (the text before the first ':', as the
// ALSA sequencer and JACK both list "client:port") is the program's client name, or, on JACK,
// that name with the "-NN" JACK appends to a repeated client name. Neither backend tells a
// client which process owns another, so the name decides; another copy of the program on the
// same server counts as the program too.
bool porta_do_programa(std::string_view nome, std::string_view cliente);

// One call's look at the MIDI backends (a listing, an open, a round of the watcher): while one
// lives on a thread, the program's library asks each backend at most once there, as it is made
// (a JACK server that is not there is not asked again for the other direction or for the open,
// and none is ever started), and calls that ask at the same moment share one answer. Nested
// ones use the outermost.
class UmaSondagem {
 public:
  UmaSondagem();
  ~UmaSondagem();
  UmaSondagem(const UmaSondagem&) = delete;
  UmaSondagem& operator=(const UmaSondagem&) = delete;

 private:
  std::optional<bool> jack_no_ar_;
  bool dona_ = false;
  friend bool jack_no_ar_nesta_chamada();
};

// The process's library (the RtMidi one unless a test installed another).
BibliotecaMidi& biblioteca();
void instalar_biblioteca(BibliotecaMidi* b);  // nullptr: back to the default

}  // namespace qz::midi
