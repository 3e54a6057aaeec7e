/*
 * Constructing the object registers it through definir, and destroying it registers null in its
 * place. Both event calls pass through gravar, which shares the lock m_ with eventos(), so events
 * may come from any thread and a test reads a copy. Payloads are dropped: an event is kept as its
 * name, or as "label:name" when sent to one window.
 */
#pragma once
// The virtual window framework installed as the process's shell, recording the events sent and
// handing window destruction to the program's window hook.
#include <mutex>
#include <string>
#include <vector>

#include "inicio.hpp"
#include "plataforma/janela_virtual.hpp"

namespace qz::teste {

class JanelaVirtualDeTeste : public plataforma::JanelaVirtual {
 public:
  JanelaVirtualDeTeste() { plataforma::definir(this); }
  ~JanelaVirtualDeTeste() override { plataforma::definir(nullptr); }
  void emitir(std::string_view e, const json::Json&) override { gravar(std::string(e)); }
  void emitir_para(std::string_view j, std::string_view e, const json::Json&) override {
    gravar(std::string(j) + ":" + std::string(e));
  }
  bool enviar_no_canal(std::string_view, std::uint32_t, const json::Json&) override { return true; }
  // The work runs at once on the calling thread, so it is finished on return.
  void no_principal(std::move_only_function<void()> f) override { f(); }
  void sair(int) override {}
  std::vector<std::string> eventos() {
    std::lock_guard l(m_);
    return eventos_;
  }

 protected:
  void janela_destruida(const std::string& label) override {
    ao_evento_de_janela(label, plataforma::EventoDeJanela::destruida);
  }

 private:
  void gravar(std::string s) {
    std::lock_guard l(m_);
    eventos_.push_back(std::move(s));
  }
  std::mutex m_;
  std::vector<std::string> eventos_;
};

}  // namespace qz::teste
