/*
 * Runs queued work on one thread, in the order given. por adds work with its size in bytes, and
 * rodar takes it out and runs it without the lock. One mutex guards the queue, the byte count and
 * the stop flag, and one condition variable serves both the thread waiting for work and the
 * producers waiting for room, so each change wakes them all.
 */
#include "plataforma/fila_de_leitura.hpp"

#include <fmt/format.h>

#include "qz-comum/log.hpp"
#include "qz-comum/threads.hpp"

namespace qz::plataforma {

std::string texto_da_fila_cheia() {
  return fmt::format("more than {} bytes of the page's calls wait to be read; this call was not read",
                     FilaDeLeitura::LIMITE);
}

FilaDeLeitura::FilaDeLeitura(std::size_t limite) : limite_(limite) {
  thread_ = std::thread([this] { rodar(); });
}

FilaDeLeitura::~FilaDeLeitura() {
  {
    std::lock_guard l(m_);
    parar_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool FilaDeLeitura::por(std::size_t bytes, std::move_only_function<void()> trabalho, bool esperar) {
  std::unique_lock l(m_);
  // One text alone always goes in, however large (the shells bound each call's text).
  auto cabe = [&] { return fila_.empty() || bytes_ + bytes <= limite_; };
  // With a limit of 100 and one work of 80 queued, 30 more do not fit. Once that work is taken out
  // to run, the queue is empty and a new call with 30 goes in.
  if (!cabe()) {
    if (!esperar) return false;
    cv_.wait(l, [&] { return cabe() || parar_; });
    if (parar_) return false;
  }
  bytes_ += bytes;
  fila_.emplace_back(bytes, std::move(trabalho));
  l.unlock();
  cv_.notify_all();
  return true;
}

bool FilaDeLeitura::esperar_vaga(std::size_t bytes, std::chrono::milliseconds limite) {
  std::unique_lock l(m_);
  // Also true when the queue is stopping. No room is set aside, so por checks again.
  return cv_.wait_for(l, limite, [&] { return fila_.empty() || bytes_ + bytes <= limite_ || parar_; });
}

void FilaDeLeitura::rodar() {
  nomear_thread("qz-leitura");
  for (;;) {
    std::pair<std::size_t, std::move_only_function<void()>> t;
    {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return !fila_.empty() || parar_; });
      if (parar_) return;  // what still waits is dropped with its owner
      t = std::move(fila_.front());
      fila_.pop_front();
    }
    try {
      t.second();
    } catch (const std::exception& e) {
      diagnostico("[leitura] uma chamada não pôde ser lida: {}", e.what());
    } catch (...) {
      diagnostico("[leitura] uma chamada não pôde ser lida");
    }
    {
      // The bytes are given back only after the work has run or thrown, so a text being parsed
      // still counts.
      std::lock_guard l(m_);
      bytes_ -= t.first;
    }
    cv_.notify_all();
  }
}

}  // namespace qz::plataforma
