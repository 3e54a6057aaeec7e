#pragma once
// The events of one mixer session as a benchmark waits on them: the last link state, and how
// many neutral changes have arrived.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "plataforma/janela.hpp"

namespace qz::bench {

struct EventosDaSessao {
  std::mutex m;
  std::condition_variable cv;
  std::string ultimo;
  std::size_t mudancas = 0;
  plataforma::Canal canal() {
    return plataforma::Canal(1, "main", [this](std::uint32_t, const json::Json& j) {
      std::lock_guard l(m);
      if (j["type"] == "Status") ultimo = j["data"];
      if (j["type"] == "Mudancas") mudancas += j["data"].size();
      cv.notify_all();
      return true;
    });
  }
  // As the shell without a window takes a console's events: in parts, as text for the page,
  // never read back as values (only the link state is looked for in the text).
  plataforma::Canal canal_de_texto() {
    return plataforma::Canal(
        1, "main", [this](std::uint32_t, const json::Json&) { return true; },
        [this](std::uint32_t, plataforma::MensagemDoCanal mensagem) {
          const std::string texto = mensagem.texto();
          bytes += texto.size();
          constexpr std::string_view STATUS = R"({"type":"Status","data":")";
          if (texto.starts_with(STATUS)) {
            std::lock_guard l(m);
            ultimo = texto.substr(STATUS.size(), texto.size() - STATUS.size() - 2);
            cv.notify_all();
          }
          return true;
        });
  }
  std::size_t bytes = 0;
  bool esperar(const std::string& e, std::chrono::seconds prazo = std::chrono::seconds(60)) {
    std::unique_lock l(m);
    return cv.wait_for(l, prazo, [&] { return ultimo == e; });
  }
};

}  // namespace qz::bench
