#pragma once
// Small services of the desktop: opening the system's settings, the power opt-out. A test
// backend records the calls instead of acting.
#include <string>
#include <vector>

namespace qz::plataforma {

class Sistema {
 public:
  virtual ~Sistema() = default;
  // Opens the system's sound input settings; false when no settings program could start.
  virtual bool abrir_ajustes_de_microfone() = 0;
  // Hands an address or a folder to the desktop's handler (xdg-open); false when it cannot start.
  virtual bool abrir_no_desktop(const std::string& alvo) = 0;
  // Shows a desktop notification; false when no notifier could start.
  virtual bool notificar(const std::string& titulo, const std::string& texto) = 0;
};

class SistemaReal final : public Sistema {
 public:
  bool abrir_ajustes_de_microfone() override;
  bool abrir_no_desktop(const std::string& alvo) override;
  bool notificar(const std::string& titulo, const std::string& texto) override;
};

class SistemaGravado final : public Sistema {
 public:
  bool abrir_ajustes_de_microfone() override;
  bool abrir_no_desktop(const std::string& alvo) override;
  bool notificar(const std::string& titulo, const std::string& texto) override;
  std::vector<std::string> chamadas;
  bool responde = true;
};

Sistema& sistema_atual();
void instalar_sistema(Sistema* s);  // nullptr: the real one

// Whether a program of that name is on PATH.
bool programa_existe(const std::string& nome);

// Starts a program as qz::lancar_programa does, without waiting for it (its exit is collected on
// a thread of its own).
bool iniciar_programa(const std::vector<std::string>& argv);

// Asks the kernel for the finest timer slack, so that timers are not coalesced (the nearest
// thing Linux has to opting out of power throttling). True when accepted.
bool desligar_economia_de_energia();

}  // namespace qz::plataforma
