#pragma once
// One command row: its name, its form and the wrapper that reads the arguments, runs the body
// and answers exactly once. Features that declare a row of their own (test-only commands) and
// the command table build rows with these.
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "contrato/argumentos.hpp"
#include "plataforma/runtime.hpp"

namespace qz::contrato {

enum class Forma {
  S,  // synchronous, on the main thread
  T,  // asynchronous, as a task on the runtime
  D,  // answered inside the dispatcher, on the main thread
};

struct Comando {
  std::string_view nome;
  Forma forma;
  void (*executar)(Chamada&&);
  bool pendente;  // the body arrives with later work (see the table's contract)
  // An asynchronous command whose answer is fixed (`imediato<&corpo>`): answered where the
  // dispatcher runs it.
  bool imediato = false;
};

// Marks a body that is not available yet: the command reads its arguments and answers the
// shared placeholder text.
struct Pendente {};
inline constexpr Pendente pendente{};

std::string texto_pendente(std::string_view nome);

// ---- answering a body's result ----
inline void responder(plataforma::Respondedor& r, Resultado<Json>&& v) {
  if (v) r.resolver(std::move(*v));
  else r.rejeitar(Json(std::move(v).error()));
}
inline void responder(plataforma::Respondedor& r, Resultado<void>&& v) {
  if (v) r.resolver(nullptr);
  else r.rejeitar(Json(std::move(v).error()));
}
// A body whose errors are records rather than texts.
inline void responder(plataforma::Respondedor& r, std::expected<Json, Json>&& v) {
  if (v) r.resolver(std::move(*v));
  else r.rejeitar(std::move(v).error());
}
inline void responder(plataforma::Respondedor& r, Json&& v) { r.resolver(std::move(v)); }
// A raw byte reply: the page receives the bytes as binary data, not as JSON.
inline void responder(plataforma::Respondedor& r, Resultado<std::vector<std::uint8_t>>&& v) {
  if (v) r.resolver_bytes(std::move(*v));
  else r.rejeitar(Json(std::move(v).error()));
}

// The wrapper of one command: reads the parameters P in order, runs the body, answers.
// A body either returns its result, or takes the responder first and answers it itself.
template <Chave Nome, auto Corpo, class... P>
void executar(Chamada&& c) {
  std::string erro;
  auto args = ler_argumentos<P...>(c, erro);
  if (!args) {
    c.resposta.rejeitar(Json(std::move(erro)));
    return;
  }
  using TipoDoCorpo = std::remove_cvref_t<decltype(Corpo)>;
  if constexpr (std::is_same_v<TipoDoCorpo, Pendente>) {
    c.resposta.rejeitar(Json(texto_pendente(Nome.v())));
  } else if constexpr (std::is_invocable_v<TipoDoCorpo, plataforma::Respondedor&&, typename P::Tipo...>) {
    std::apply([&](auto&&... a) { std::invoke(Corpo, std::move(c.resposta), std::move(a)...); },
               std::move(*args));
  } else if constexpr (std::is_void_v<std::invoke_result_t<TipoDoCorpo, typename P::Tipo...>>) {
    std::apply([&](auto&&... a) { std::invoke(Corpo, std::move(a)...); }, std::move(*args));
    c.resposta.resolver(nullptr);
  } else {
    auto r = std::apply([&](auto&&... a) { return std::invoke(Corpo, std::move(a)...); },
                        std::move(*args));
    responder(c.resposta, std::move(r));
  }
}

// A body whose work blocks (files, a bus): its command's task hands it to the blocking pool,
// which answers, so that no runtime worker waits on it. Use `no_pool<&corpo>` as the row's body.
template <auto Corpo>
struct NoPool {
  template <class... A>
  void operator()(plataforma::Respondedor&& r, A&&... a) const {
    plataforma::bloqueante([r = std::move(r), ... a = std::forward<A>(a)]() mutable {
      responder(r, std::invoke(Corpo, std::move(a)...));
    });
  }
};
template <auto Corpo>
inline constexpr NoPool<Corpo> no_pool{};

// A body whose command's task hands it to a runtime service that runs it apart and answers the
// call: `Despachar` takes the responder and the work (plataforma::espera_da_chamada or
// plataforma::leitura_da_chamada).
template <auto Corpo, auto Despachar>
struct Apartado {
  template <class... A>
  void operator()(plataforma::Respondedor&& r, A&&... a) const {
    Despachar(std::move(r), [... a = std::forward<A>(a)](plataforma::Respondedor& resposta) mutable {
      responder(resposta, std::invoke(Corpo, std::move(a)...));
    });
  }
};

// A body that waits seconds on the network, a timer, a child program or the user (searches,
// probes, downloads, the plug-in host, dialogs): its command's task hands it to the waits, where
// it neither queues behind other waits nor holds the blocking pool; when the waits are full the
// call is refused at once. Use `na_espera<&corpo>` as the row's body.
template <auto Corpo>
inline constexpr Apartado<Corpo, &plataforma::espera_da_chamada> na_espera{};

// A body that reads files the page named (a project, a take, a track, a file's header): its
// command's task hands it to the page's reads, apart from the blocking pool, where a read that
// never returns (a stalled network share, /proc/kmsg) holds only a thread of its own and the call
// is answered within plataforma::PRAZO_DA_LEITURA all the same. Use `na_leitura<&corpo>` as the
// row's body.
template <auto Corpo>
inline constexpr Apartado<Corpo, &plataforma::leitura_da_chamada> na_leitura{};

// A body whose answer is fixed: it reads nothing, waits on nothing and changes nothing (the phone
// platform's answers). Its asynchronous command runs it where the dispatcher runs, so that the call
// is answered at once and in the order of the calls, as a task would answer it, without the
// hand-over to a worker. Use `imediato<&corpo>` as the row's body.
template <auto Corpo>
struct Imediato {
  template <class... A>
  auto operator()(A&&... a) const -> decltype(std::invoke(Corpo, std::forward<A>(a)...)) {
    return std::invoke(Corpo, std::forward<A>(a)...);
  }
};
template <auto Corpo>
inline constexpr Imediato<Corpo> imediato{};

template <class T>
inline constexpr bool e_imediato = false;
template <auto Corpo>
inline constexpr bool e_imediato<Imediato<Corpo>> = true;

template <Chave Nome, Forma F, auto Corpo, class... P>
constexpr Comando comando() {
  return Comando{Nome.v(), F, &executar<Nome, Corpo, P...>,
                 std::is_same_v<std::remove_cvref_t<decltype(Corpo)>, Pendente>,
                 F == Forma::T && e_imediato<std::remove_cvref_t<decltype(Corpo)>>};
}

}  // namespace qz::contrato
