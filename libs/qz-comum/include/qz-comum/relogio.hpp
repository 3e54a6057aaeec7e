#pragma once
// The clock every timed rule reads. Tests install a virtual clock so that pauses, deadlines
// and retries run on virtual time and never sleep for their real duration.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <set>

namespace qz {

class Relogio {
 public:
  using Instante = std::chrono::steady_clock::time_point;
  using Duracao = std::chrono::steady_clock::duration;
  using Parede = std::chrono::system_clock::time_point;

  virtual ~Relogio() = default;
  virtual Instante agora() = 0;          // monotonic time
  virtual Parede agora_na_parede() = 0;  // wall-clock time
  virtual void dormir_ate(Instante t) = 0;
  // Waits on `cv` (whose mutex `trava` holds) until `pronto()` or the deadline; returns pronto().
  virtual bool esperar_ate(std::condition_variable& cv, std::unique_lock<std::mutex>& trava,
                           Instante prazo, const std::function<bool()>& pronto) = 0;

  void dormir(Duracao d) { dormir_ate(agora() + d); }
  bool esperar_por(std::condition_variable& cv, std::unique_lock<std::mutex>& trava, Duracao d,
                   const std::function<bool()>& pronto) {
    return esperar_ate(cv, trava, agora() + d, pronto);
  }
  // Whole seconds and milliseconds since the Unix epoch, 0 before it.
  std::uint64_t segundos_unix();
  std::uint64_t milissegundos_unix();
};

class RelogioReal final : public Relogio {
 public:
  Instante agora() override { return std::chrono::steady_clock::now(); }
  Parede agora_na_parede() override { return std::chrono::system_clock::now(); }
  void dormir_ate(Instante t) override;
  bool esperar_ate(std::condition_variable& cv, std::unique_lock<std::mutex>& trava, Instante prazo,
                   const std::function<bool()>& pronto) override;
};

// Virtual time. Automatic mode: a sleep or a timed wait moves time forward at once (for
// single-threaded tests). Manual mode: sleepers block until the test moves time past them.
class RelogioVirtual final : public Relogio {
 public:
  explicit RelogioVirtual(bool automatico = true);
  Instante agora() override;
  Parede agora_na_parede() override;
  void dormir_ate(Instante t) override;
  bool esperar_ate(std::condition_variable& cv, std::unique_lock<std::mutex>& trava, Instante prazo,
                   const std::function<bool()>& pronto) override;

  void avancar(Duracao d);
  void definir_parede(Parede p);
  // Blocks (real time, up to `limite`) until at least n threads sleep or wait on this clock
  // for a moment still ahead. A sleeper that `avancar` has moved past no longer counts, even
  // before its thread has run again.
  bool esperar_adormecidos(std::size_t n, std::chrono::milliseconds limite = std::chrono::seconds(10));
  std::size_t adormecidos();
  // Those of adormecidos() that nothing has woken: a timed wait whose condition holds already
  // (its thread woken by a notify but not yet run) does not count, nor one whose lock another
  // thread holds (it is being woken, or is looking). Each condition is asked here, under its
  // own lock; never call this holding the lock of a wait on this clock.
  std::size_t parados();
  Duracao decorrido();  // virtual time since creation

 private:
  struct EsperaComCondicao {
    Instante prazo;
    std::mutex* trava;
    const std::function<bool()>* pronto;
  };
  std::mutex m_;
  std::condition_variable mudou_;
  bool automatico_;
  Instante inicio_;
  Duracao deslocamento_{};
  Parede parede_inicial_;
  std::multiset<Instante> prazos_dos_adormecidos_;
  std::size_t contar_adormecidos();  // with m_ held
  std::set<std::condition_variable*> esperas_;
  std::list<EsperaComCondicao> condicoes_;  // the timed waits among the sleepers
};

// The process clock: the real one unless a test installed another.
Relogio& relogio();
// Installs a clock for the whole process (nullptr goes back to the real clock).
void instalar_relogio(Relogio* r);

}  // namespace qz
