/*
 * Makes an asynchronous command call blocking for tests: the call's responder fills a state shared
 * with the caller, who sleeps on its condition variable until the answer is in or 20 seconds pass.
 */
#pragma once
// Calls the dispatcher as the shell would and waits for the answer.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "comandos/despachante.hpp"

namespace qz::teste {

using json::Json;
using comandos::despachar_comando;

struct Resposta {
  // Stays false when the wait runs out, which tells a timeout from a command that answered with an
  // error.
  bool chegou = false;
  bool ok = false;
  Json valor;
};

// Calls the dispatcher as the shell would and waits for the answer.
class Chamador {
 public:
  Resposta chamar(const std::string& nome, std::optional<Json> args, std::string janela = "main") {
    // Co-owned by the responder, so an answer arriving after the timeout still writes to live
    // memory.
    auto estado = std::make_shared<Estado>();
    plataforma::Chamada c;
    c.nome = nome;
    c.argumentos = std::move(args);
    c.janela = std::move(janela);
    c.resposta = plataforma::Respondedor([estado](bool ok, Json v) {
      std::lock_guard l(estado->m);
      estado->r = {true, ok, std::move(v)};
      estado->cv.notify_all();
    });
    if (!despachar_comando(std::move(c))) {
      EXPECT_FALSE(c.resposta.respondido()) << nome;
      return {true, false, Json("Command " + nome + " not found")};
    }
    std::unique_lock l(estado->m);
    // The predicate also catches an answer given before the wait begins, whose notification is
    // already gone.
    estado->cv.wait_for(l, std::chrono::seconds(20), [&] { return estado->r.chegou; });
    return estado->r;
  }
  // The text must be valid JSON; the window is left as "main".
  Resposta chamar(const std::string& nome, const char* args) {
    return chamar(nome, std::optional<Json>(*json::analisar(args)));
  }

 private:
  struct Estado {
    std::mutex m;
    std::condition_variable cv;
    Resposta r;
  };
};

}  // namespace qz::teste
