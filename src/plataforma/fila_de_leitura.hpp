#pragma once
// The page's calls are parsed away from the thread that takes them in (the headless shell's reader
// of standard input, the window's main loop): one thread of their own parses them in the order they
// came and hands each on, so that a large call neither stops the taking in nor lets a later call
// pass it. What waits to be parsed is bounded in bytes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace qz::plataforma {

// What a call refused for want of room is answered with.
std::string texto_da_fila_cheia();

class FilaDeLeitura {
 public:
  // Texts of calls that may wait to be parsed, in all.
  static constexpr std::size_t LIMITE = std::size_t{96} << 20;

  explicit FilaDeLeitura(std::size_t limite = LIMITE);
  // Waits for the work being run; what still waits is dropped.
  ~FilaDeLeitura();
  FilaDeLeitura(const FilaDeLeitura&) = delete;
  FilaDeLeitura& operator=(const FilaDeLeitura&) = delete;

  // Puts the work in line, counted as `bytes`. While the line is past its bound, `esperar` waits
  // for room (the headless reader: the page's writes then wait in the pipe, as they would behind a
  // slow reader); otherwise the work is refused at once (false) and the caller answers the call.
  bool por(std::size_t bytes, std::move_only_function<void()> trabalho, bool esperar);
  // Whether a text of `bytes` fits now, waiting at most `limite` for room (a caller that must go on
  // with other work while the line is full).
  bool esperar_vaga(std::size_t bytes, std::chrono::milliseconds limite);

 private:
  void rodar();

  const std::size_t limite_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<std::size_t, std::move_only_function<void()>>> fila_;
  std::size_t bytes_ = 0;
  bool parar_ = false;
  std::thread thread_;
};

}  // namespace qz::plataforma
