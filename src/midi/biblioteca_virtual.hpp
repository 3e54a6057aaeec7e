#pragma once
// Scripted MIDI ports for tests: ports that come and go, input bytes fed by the test, and what
// the program sent, per port.
#include <map>
#include <mutex>

#include "midi/biblioteca.hpp"

namespace qz::midi {

class BibliotecaVirtual final : public BibliotecaMidi {
 public:
  struct Porta {
    Porta(std::string n, std::string i, std::optional<std::string> f = std::nullopt, bool ilegivel = false)
        : nome(std::move(n)), id(std::move(i)), falha_ao_abrir(std::move(f)), nome_ilegivel(ilegivel) {}
    std::string nome;
    std::string id;
    std::optional<std::string> falha_ao_abrir;  // the library's text when connecting fails
    bool nome_ilegivel = false;                 // went away while listed
  };

  void definir(Direcao d, std::vector<Porta> portas);
  // Bytes arriving at the open input of the port with this id; false when it is not open.
  bool injetar(const std::string& id, std::vector<std::uint8_t> bytes);
  std::vector<std::vector<std::uint8_t>> enviadas(const std::string& id);
  bool entrada_aberta(const std::string& id);
  bool saida_aberta(const std::string& id);

  std::vector<PortaDaBiblioteca> listar(Direcao d) override;
  Resultado<std::unique_ptr<EntradaAberta>> abrir_entrada(const PortaDaBiblioteca& p, const std::string& nome_da_conexao,
                                                          RecepcaoMidi recepcao) override;
  Resultado<std::unique_ptr<SaidaAberta>> abrir_saida(const PortaDaBiblioteca& p,
                                                      const std::string& nome_da_conexao) override;

 private:
  friend class EntradaVirtual;
  friend class SaidaVirtual;
  std::mutex m_;
  std::vector<Porta> entradas_, saidas_;
  std::map<std::string, std::shared_ptr<RecepcaoMidi>> abertas_;
  std::map<std::string, int> saidas_abertas_;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> enviadas_;
};

}  // namespace qz::midi
