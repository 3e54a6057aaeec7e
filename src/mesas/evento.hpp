#pragma once
// What an open mixer session tells the page: the `EventoMesa` records that the console
// drivers send on the session's event channel, and the answer of a neutral write.
//
// Every event is one JSON object {"type": <variant name>, "data": <variant data>}:
//   Status       "data": "conectando" (the link state as a string)
//   Identidade   "data": {"protocolo","marca","modelo"[,"firmware"][,"idEstavel"],"host","experimental"}
//   Capacidades  "data": {"estado","faixas","campos"[,"grupos"][,"campoSoEm"][,"paresFixos"],"escrita","funcoes"}
//   Mudancas     "data": [[path, value], ...]   value: true/false, a number, null, or a string
//   Medidores    "data": [[name, level], ...]   level: shortest 32-bit text, or null
//   SemResposta  "data": count
//   NaoConfirmada "data": [[path, value], ...]   writes answered "ok" that the console never
//                took: the values the page was told (as `Mudancas` told them); the page then
//                learns the console's own value, if it answers, as a change
// A driver sends the event with `enviar_evento_mesa`, in parts (mensagem_do_evento_mesa), so that
// while the page does not read, a value change waiting for it gives way to a newer one of the same
// path and a set of meters to newer readings of the same meters (plataforma/caixa_da_pagina.hpp).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qz-comum/json.hpp"

namespace qz::plataforma {
class Canal;
struct MensagemDoCanal;
}  // namespace qz::plataforma

namespace qz::mesas {

// The value of one neutral change reported to the page: a boolean, a number that may be
// absent (written as null; for a fader it means minus infinity), or a text.
using ValorDeMudanca = std::variant<bool, std::optional<double>, std::string>;

// One neutral change: a path of the neutral grammar (entrada/3/strip/fader) and its value.
struct MudancaNeutra {
  std::string caminho;
  ValorDeMudanca valor;
  bool operator==(const MudancaNeutra&) const = default;
};

enum class EstadoDaLigacao : std::uint8_t { desconectada, conectando, sincronizando, ao_vivo, atrasada, perdida };
std::string_view texto_do_estado(EstadoDaLigacao e);  // "ao-vivo", ...

// The identity of the console as the driver names it; one per session, sent as a copy.
struct InfoDaMesa {
  std::string protocolo;  // "x32osc", "ucnet" or "uitext"
  std::string marca;
  std::string modelo;
  std::string host;  // the console's address as opened
  std::optional<std::string> firmware;
  std::optional<std::string> id_estavel;  // stays the same across sessions
  bool experimental = false;
  bool operator==(const InfoDaMesa&) const = default;
};
InfoDaMesa copiar_info_da_mesa(const InfoDaMesa& info);

enum class EstadoDasCapacidades : std::uint8_t { pendente, confirmado };
enum class NivelDeEscrita : std::uint8_t { nenhuma, basica, completa };

// What the page may draw and edit on this console. Which kinds, fields and groups exist is
// each driver's business; maps are written in byte order of their keys.
struct Capacidades {
  using Listas = std::map<std::string, std::vector<std::string>>;
  EstadoDasCapacidades estado = EstadoDasCapacidades::pendente;
  std::map<std::string, std::uint32_t> faixas;  // strip kind -> count
  Listas campos;                                // strip kind -> leaves served
  std::optional<Listas> grupos;                 // strip kind -> groups (editors)
  std::optional<Listas> campo_so_em;
  std::optional<std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint32_t>>>> pares_fixos;
  NivelDeEscrita escrita = NivelDeEscrita::nenhuma;
  std::map<std::string, json::Json> funcoes;
};

struct Medidor {
  std::string nome;
  std::optional<float> nivel;  // dB
};

struct EventoMesa {
  struct Status {
    EstadoDaLigacao estado;
  };
  struct Identidade {
    InfoDaMesa info;
  };
  struct Mudancas {
    std::vector<MudancaNeutra> lista;
  };
  struct Medidores {
    std::vector<Medidor> lista;
  };
  // Parameters the console left unanswered after every retry while synchronising.
  struct SemResposta {
    std::uint32_t quantos = 0;
  };
  // Writes answered "ok" that never landed on the console: after their retries, or held for a
  // console that was lost.
  struct NaoConfirmada {
    std::vector<MudancaNeutra> lista;
  };
  std::variant<Status, Identidade, Capacidades, Mudancas, Medidores, SemResposta, NaoConfirmada> dados;
};

// The event as the page reads it.
json::Json emitir_evento_mesa(const EventoMesa& evento);
json::Json valor_de_mudanca_em_json(const ValorDeMudanca& valor);

// The event in parts, its whole text the same as `emitir_evento_mesa`'s: each change of a
// `Mudancas` keyed by its path (the player library's shares each by what it stands for), the list
// of a `Medidores` by its meters' names; every other event a single part of its own.
plataforma::MensagemDoCanal mensagem_do_evento_mesa(const EventoMesa& evento);

// Sends the event; the channel's answer (false when the page side is gone) is returned.
bool enviar_evento_mesa(const plataforma::Canal& canal, const EventoMesa& evento);
void enviar_evento_mesa_e_esquecer(const plataforma::Canal& canal, const EventoMesa& evento);

// The answer of a neutral write (`mesa_escrever`, `nucleo_escrever`): a bare JSON string.
enum class ResultadoDaEscrita : std::uint8_t { ok, recusada, sem_conexao };
std::string_view texto_do_resultado(ResultadoDaEscrita r);
json::Json resultado_em_json(ResultadoDaEscrita r);

}  // namespace qz::mesas
