/*
 * Stands in for the system's MIDI library with ports held in memory. A test sets the port lists,
 * the code under test lists and opens them by index, and the returned handle marks its port as
 * open until it is destroyed. Input travels from an injected byte block to the callback stored at
 * opening, while output is recorded per port id. One mutex guards all of this state, and the
 * handles lock it too in their destructors, so the library must outlive them and no handle may be
 * destroyed while that mutex is held.
 */
#include "midi/biblioteca_virtual.hpp"

namespace qz::midi {

class EntradaVirtual final : public EntradaAberta {
 public:
  EntradaVirtual(BibliotecaVirtual& b, std::string id) : b_(b), id_(std::move(id)) {}
  ~EntradaVirtual() override {
    std::lock_guard l(b_.m_);
    b_.abertas_.erase(id_);
  }

 private:
  BibliotecaVirtual& b_;
  std::string id_;
};

class SaidaVirtual final : public SaidaAberta {
 public:
  SaidaVirtual(BibliotecaVirtual& b, std::string id) : b_(b), id_(std::move(id)) {}
  ~SaidaVirtual() override {
    std::lock_guard l(b_.m_);
    // Outputs are counted because one port can be opened twice. The entry goes away at zero, so
    // its mere presence means open.
    if (--b_.saidas_abertas_[id_] == 0) b_.saidas_abertas_.erase(id_);
  }
  Resultado<void> enviar(std::span<const std::uint8_t> bytes) override {
    if (bytes.empty() || (bytes[0] != 0xF0 && bytes.size() > 3)) return falha("message rejected by the port");
    std::lock_guard l(b_.m_);
    b_.enviadas_[id_].emplace_back(bytes.begin(), bytes.end());
    return {};
  }

 private:
  BibliotecaVirtual& b_;
  std::string id_;
};

// Replaces only the list: handles already open stay open, even when their port is no longer in it.
void BibliotecaVirtual::definir(Direcao d, std::vector<Porta> portas) {
  std::lock_guard l(m_);
  (d == Direcao::entrada ? entradas_ : saidas_) = std::move(portas);
}

bool BibliotecaVirtual::injetar(const std::string& id, std::vector<std::uint8_t> bytes) {
  // The callback is copied out and run after unlocking, so it may call this library again, and it
  // stays alive if the input closes meanwhile.
  std::shared_ptr<RecepcaoMidi> r;
  {
    std::lock_guard l(m_);
    auto it = abertas_.find(id);
    if (it == abertas_.end()) return false;
    r = it->second;
  }
  (*r)(bytes);
  return true;
}

std::vector<std::vector<std::uint8_t>> BibliotecaVirtual::enviadas(const std::string& id) {
  std::lock_guard l(m_);
  // Returns a copy, and an id that never sent anything gives an empty list.
  return enviadas_[id];
}

bool BibliotecaVirtual::entrada_aberta(const std::string& id) {
  std::lock_guard l(m_);
  return abertas_.contains(id);
}

bool BibliotecaVirtual::saida_aberta(const std::string& id) {
  std::lock_guard l(m_);
  return saidas_abertas_.contains(id);
}

std::vector<PortaDaBiblioteca> BibliotecaVirtual::listar(Direcao d) {
  std::lock_guard l(m_);
  std::vector<PortaDaBiblioteca> saida;
  const auto& lista = d == Direcao::entrada ? entradas_ : saidas_;
  // The position goes out as the index that opening uses later, so ports with an unreadable name
  // are listed too, without a name.
  for (std::size_t i = 0; i < lista.size(); ++i)
    saida.push_back({i, lista[i].nome_ilegivel ? std::nullopt : std::optional(lista[i].nome), lista[i].id});
  return saida;
}

Resultado<std::unique_ptr<EntradaAberta>> BibliotecaVirtual::abrir_entrada(const PortaDaBiblioteca& p, const std::string&,
                                                                           RecepcaoMidi recepcao) {
  std::lock_guard l(m_);
  if (p.indice >= entradas_.size()) return falha("port vanished");
  const auto& porta = entradas_[p.indice];
  if (porta.falha_ao_abrir) return falha(*porta.falha_ao_abrir);
  // Unlike outputs, an input has a single callback per id, so a second opening is refused until
  // the first handle is gone.
  if (abertas_.contains(porta.id)) return falha("port already open");
  abertas_[porta.id] = std::make_shared<RecepcaoMidi>(std::move(recepcao));
  return std::unique_ptr<EntradaAberta>(new EntradaVirtual(*this, porta.id));
}

Resultado<std::unique_ptr<SaidaAberta>> BibliotecaVirtual::abrir_saida(const PortaDaBiblioteca& p, const std::string&) {
  std::lock_guard l(m_);
  if (p.indice >= saidas_.size()) return falha("port vanished");
  const auto& porta = saidas_[p.indice];
  if (porta.falha_ao_abrir) return falha(*porta.falha_ao_abrir);
  ++saidas_abertas_[porta.id];
  return std::unique_ptr<SaidaAberta>(new SaidaVirtual(*this, porta.id));
}

}  // namespace qz::midi
