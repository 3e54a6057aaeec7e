#pragma once
// What waits for the page: one outbox per page (the headless shell's standard output, each
// window's page), holding the answers, events and channel messages the program has given and the
// page has not taken yet. A producer never waits on it, whatever the page does: a console's thread
// goes on reading its console and keeping its link alive while the page is busy or gone quiet.
//
// The page's answers and events wait whole and are never dropped (the calls the page made, and
// the program's own rare events, bound them). Each channel's messages are bounded:
//   - a part with a key gives way to a newer part of the same key on that channel (a console's value
//     changes by path, the newest value winning; its meters by their names, the newest kept), so
//     what the page finally reads is the console as it is now;
//   - what waits on a channel is bounded in bytes (LIMITE_POR_CANAL); past it the oldest messages of
//     that channel are dropped, and the page is told where they were by one message on the
//     channel: {"type":"Descartadas","data":{"mensagens":N,"bytes":B}}.
// Order is kept: the page reads everything in the order it was given, less what gave way or was
// dropped.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plataforma/janela.hpp"

namespace qz::plataforma {

class CaixaDaPagina {
 public:
  // What one channel may hold for the page: several times a console's whole picture (a Ui's
  // mirror and player library, about 5 MiB at their bounds) or a link's table.
  static constexpr std::size_t LIMITE_POR_CANAL = std::size_t{8} << 20;
  // The type of the message that tells the page of messages dropped.
  static constexpr std::string_view TIPO_DO_AVISO = "Descartadas";

  explicit CaixaDaPagina(std::size_t limite_por_canal = LIMITE_POR_CANAL);
  CaixaDaPagina(const CaixaDaPagina&) = delete;
  CaixaDaPagina& operator=(const CaixaDaPagina&) = delete;

  // From any thread; none waits. Each answers whether the box was empty before (its reader is
  // then to be woken).
  // An answer or an event, as its whole text.
  bool por(std::string texto);
  // A channel message, as its JSON text or in parts.
  bool por_no_canal(std::uint32_t canal, std::string texto);
  bool por_no_canal(std::uint32_t canal, MensagemDoCanal mensagem);

  struct Saida {
    std::optional<std::uint32_t> canal;  // none: an answer or an event
    std::string texto;
  };
  // The oldest entries, in order, until about `bytes` of text are taken (at least one, when any
  // waits).
  std::vector<Saida> tirar(std::size_t bytes);
  bool vazia() const;
  // Drops everything (the page went away).
  void limpar();
  // What waits in all, in bytes as the bounds count them.
  std::size_t bytes() const;
  // What waits on one channel.
  std::size_t bytes_no_canal(std::uint32_t canal) const;

 private:
  struct Entrada {
    std::uint64_t ordem = 0;
    std::string antes, depois;
    std::vector<MensagemDoCanal::Parte> partes;
    std::vector<bool> vivas;
    std::size_t quantas_vivas = 0;
    std::size_t custo = 0;
    // A notice of drops; it is never dropped itself.
    bool aviso = false;
    std::uint64_t descartadas = 0, bytes_descartados = 0;
  };
  using Entradas = std::list<Entrada>;
  struct EstadoDoCanal {
    Entradas entradas;  // oldest first
    std::size_t custo = 0;
    std::unordered_map<std::string, std::pair<Entradas::iterator, std::size_t>> chaves;
  };
  struct Avulsa {
    std::uint64_t ordem;
    std::string texto;
  };

  bool estava_vazia() const;
  void matar_parte(EstadoDoCanal& c, Entradas::iterator e, std::size_t i);
  void descartar_a_mais_antiga(EstadoDoCanal& c);
  // Takes the entry's text; the entry goes right after.
  static std::string texto_da_entrada(Entrada& e);

  const std::size_t limite_;
  mutable std::mutex m_;
  std::uint64_t proxima_ = 0;
  std::list<Avulsa> avulsas_;
  std::map<std::uint32_t, EstadoDoCanal> canais_;
  std::size_t bytes_ = 0;
};

}  // namespace qz::plataforma
