/*
 * Gives the program one replaceable source of time: relogio() hands out the installed clock, or
 * the real one when none is installed. The virtual clock keeps a single offset, `deslocamento_`,
 * from which both its steady and wall times derive, so they advance together. In automatic mode a
 * sleep moves that offset itself; in manual mode sleepers register their deadlines and block until
 * avancar() moves it. `m_` guards this state, and a waiter takes its own lock first and `m_`
 * second.
 */
#include "qz-comum/relogio.hpp"

#include <atomic>
#include <iterator>
#include <thread>

namespace qz {

namespace {
RelogioReal& real() {
  static RelogioReal r;
  return r;
}
std::atomic<Relogio*> instalado{nullptr};
}  // namespace

Relogio& relogio() {
  Relogio* r = instalado.load();
  return r ? *r : real();
}

// The clock is not owned: it has to outlive its use, and nullptr brings back the real one.
void instalar_relogio(Relogio* r) { instalado.store(r); }

std::uint64_t Relogio::segundos_unix() {
  auto d = agora_na_parede().time_since_epoch();
  // A wall time before 1970 would wrap to a huge unsigned value.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::uint64_t Relogio::milissegundos_unix() {
  auto d = agora_na_parede().time_since_epoch();
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void RelogioReal::dormir_ate(Instante t) { std::this_thread::sleep_until(t); }

bool RelogioReal::esperar_ate(std::condition_variable& cv, std::unique_lock<std::mutex>& trava,
                              Instante prazo, const std::function<bool()>& pronto) {
  return cv.wait_until(trava, prazo, pronto);
}

RelogioVirtual::RelogioVirtual(bool automatico)
    : automatico_(automatico),
      inicio_(std::chrono::steady_clock::time_point{} + std::chrono::hours(24)),
      // 2026-01-01T00:00:00Z
      parede_inicial_(std::chrono::system_clock::time_point{} + std::chrono::seconds(1767225600)) {}

RelogioVirtual::Instante RelogioVirtual::agora() {
  std::lock_guard l(m_);
  return inicio_ + deslocamento_;
}

RelogioVirtual::Parede RelogioVirtual::agora_na_parede() {
  std::lock_guard l(m_);
  return parede_inicial_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(deslocamento_);
}

RelogioVirtual::Duracao RelogioVirtual::decorrido() {
  std::lock_guard l(m_);
  return deslocamento_;
}

void RelogioVirtual::definir_parede(Parede p) {
  std::lock_guard l(m_);
  // Takes the offset back out so that the wall clock reads `p` now: with 10 s elapsed and `p` at
  // 100 s, the base becomes 90 s. The steady time stays as it was.
  parede_inicial_ = p - std::chrono::duration_cast<std::chrono::system_clock::duration>(deslocamento_);
}

void RelogioVirtual::dormir_ate(Instante t) {
  std::unique_lock l(m_);
  if (automatico_) {
    if (inicio_ + deslocamento_ < t) deslocamento_ = t - inicio_;
    mudou_.notify_all();
    return;
  }
  // Registered before the notify, so esperar_adormecidos() counts this sleeper when it wakes.
  // Keeping the iterator lets the erase remove just this entry among equal deadlines.
  const auto meu = prazos_dos_adormecidos_.insert(t);
  mudou_.notify_all();
  mudou_.wait(l, [&] { return inicio_ + deslocamento_ >= t; });
  prazos_dos_adormecidos_.erase(meu);
}

bool RelogioVirtual::esperar_ate(std::condition_variable& cv, std::unique_lock<std::mutex>& trava,
                                 Instante prazo, const std::function<bool()>& pronto) {
  if (pronto()) return true;
  if (automatico_) {
    // Nobody else moves time: give other threads a short real chance, then jump to the deadline.
    cv.wait_for(trava, std::chrono::milliseconds(1), pronto);
    if (pronto()) return true;
    // pronto() below runs with `m_` held, so it must not call back into this clock.
    std::lock_guard l(m_);
    if (inicio_ + deslocamento_ < prazo) deslocamento_ = prazo - inicio_;
    return pronto();
  }
  std::multiset<Instante>::iterator meu;
  std::list<EsperaComCondicao>::iterator minha;
  {
    std::lock_guard l(m_);
    meu = prazos_dos_adormecidos_.insert(prazo);
    minha = condicoes_.insert(condicoes_.end(), EsperaComCondicao{prazo, trava.mutex(), &pronto});
    esperas_.insert(&cv);
    mudou_.notify_all();
  }
  bool r = false;
  for (;;) {
    if (pronto()) { r = true; break; }
    if (agora() >= prazo) { r = pronto(); break; }
    // avancar() notifies without holding `trava`, so a wake-up can fall between the checks and
    // this wait; the 2 ms bound makes up for it.
    cv.wait_for(trava, std::chrono::milliseconds(2));
  }
  // Still under `trava`: parados() cannot look at this wait between its last look and here.
  std::lock_guard l(m_);
  prazos_dos_adormecidos_.erase(meu);
  condicoes_.erase(minha);
  esperas_.erase(&cv);
  return r;
}

void RelogioVirtual::avancar(Duracao d) {
  // Waiters leave `esperas_` under m_, so every registered variable is alive here.
  std::lock_guard l(m_);
  deslocamento_ += d;
  mudou_.notify_all();
  for (auto* cv : esperas_) cv->notify_all();
}

std::size_t RelogioVirtual::contar_adormecidos() {
  // Called with `m_` held. upper_bound leaves out deadlines equal to now, since those sleepers are
  // due.
  const Instante agora = inicio_ + deslocamento_;
  return static_cast<std::size_t>(
      std::distance(prazos_dos_adormecidos_.upper_bound(agora), prazos_dos_adormecidos_.end()));
}

std::size_t RelogioVirtual::adormecidos() {
  std::lock_guard l(m_);
  return contar_adormecidos();
}

// Counts the waits really at rest: with 3 pending deadlines, one waiter's lock busy and another's
// condition already true, the result is 1.
std::size_t RelogioVirtual::parados() {
  // Waiters leave `condicoes_` under m_, so every registered condition is alive here; their
  // locks are only tried (a waiter takes its lock and then m_).
  std::lock_guard l(m_);
  std::size_t n = contar_adormecidos();
  const Instante agora = inicio_ + deslocamento_;
  for (const auto& e : condicoes_) {
    if (e.prazo <= agora) continue;  // moved past: contar_adormecidos() left it out already
    if (!e.trava->try_lock()) {
      --n;
      continue;
    }
    const bool acordada = (*e.pronto)();
    e.trava->unlock();
    if (acordada) --n;
  }
  return n;
}

// `limite` runs in real time, not on this clock; false means it ran out first.
bool RelogioVirtual::esperar_adormecidos(std::size_t n, std::chrono::milliseconds limite) {
  std::unique_lock l(m_);
  return mudou_.wait_for(l, limite, [&] { return contar_adormecidos() >= n; });
}

}  // namespace qz
