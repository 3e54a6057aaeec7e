/*
 * Builds the record of what can be drawn and edited on a console from two literal tables, one for
 * sessions without an X-Air row and one for X-Air models. The choice rests on whether a row
 * pointer is given, and the X-Air table takes its input and aux counts from that row. Both tables
 * pass through one builder, which turns the borrowed text into owned strings and derives the state
 * and the write level from the same flag.
 */
#include "mesas/x32/x32_capacidades.hpp"

#include <initializer_list>
#include <string_view>

namespace qz::mesas {

namespace {

using Lista = std::initializer_list<std::string_view>;

// Makes owned strings out of borrowed views, so the record can outlive the table it was built
// from.
std::vector<std::string> copiar_textos(Lista l) { return {l.begin(), l.end()}; }

// One table row. Its views and lists own nothing: a list's elements last only as long as the
// braced expression in the call, so a row must be used up before that call ends.
struct Faixa {
  std::string_view especie;
  std::uint32_t quantas;
  Lista campos;
  Lista grupos;  // empty: no entry
};

// Fills the count and field maps for each row under its kind. State and write level move together:
// confirmed gives full writing, pending gives none. The group map is created before the loop
// because the loop dereferences it, so it is present even if no row has groups; a kind without
// groups, such as "dca", has no key in it.
Capacidades montar(std::initializer_list<Faixa> faixas, bool confirmado) {
  Capacidades c;
  c.estado = confirmado ? EstadoDasCapacidades::confirmado : EstadoDasCapacidades::pendente;
  c.escrita = confirmado ? NivelDeEscrita::completa : NivelDeEscrita::nenhuma;
  c.grupos.emplace();
  for (const auto& f : faixas) {
    const std::string k(f.especie);
    c.faixas[k] = f.quantas;
    c.campos[k] = copiar_textos(f.campos);
    if (f.grupos.size() > 0) (*c.grupos)[k] = copiar_textos(f.grupos);
  }
  return c;
}

}  // namespace

Capacidades capacidades_x32(const ModeloXair* linha, bool confirmado) {
  // A null row selects the fixed X32 table. This is the one that has "matriz" strips, 6 of them,
  // and the one that offers "geq" on aux, master.
  if (!linha)
    return montar(
        {
            {"entrada", 32, {"nome", "fader", "mute", "pan", "link", "solo", "cor", "phantom", "fase", "ganho"},
             {"eq", "eq/banda", "eq/hp", "gate", "comp", "envio", "delay", "membro", "insert", "main", "automix"}},
            {"aux", 16, {"nome", "fader", "mute", "pan", "link", "solo", "cor", "fase"},
             {"membro", "eq", "eq/banda", "comp", "delay", "geq", "geq/banda", "envio", "insert", "main"}},
            {"dca", 8, {"nome", "fader", "mute", "cor"}, {}},
            {"master", 1, {"nome", "fader", "mute", "pan", "solo", "cor", "fase"},
             {"eq", "eq/banda", "comp", "delay", "geq", "geq/banda", "envio", "insert"}},
            {"mute", 6, {"mute"}, {}},
            {"fx", 8, {"nome", "fader", "mute", "pan", "cor", "solo"},
             {"membro", "envio", "eq", "eq/banda", "efeito", "efeito/a", "efeito/b", "main"}},
            {"matriz", 6, {"nome", "fader", "mute", "cor", "solo", "link", "fase"},
             {"eq", "eq/banda", "comp", "delay", "insert"}},
            {"line", 8, {"nome", "fader", "mute", "pan", "cor", "solo", "ganho", "fase"},
             {"main", "eq", "eq/banda", "envio"}},
        },
        confirmado);
  // Here the row must be non-null, and the counts differ by model only for inputs and auxes; the
  // other strips are fixed, for example 4 DCAs and 4 mute groups against 8 and 6 above.
  return montar(
      {
          {"entrada", linha->canais, {"nome", "fader", "mute", "pan", "link", "solo", "cor", "phantom", "fase", "ganho"},
           {"eq", "eq/banda", "eq/hp", "gate", "comp", "envio", "membro", "insert", "main", "automix"}},
          {"aux", linha->auxes, {"nome", "fader", "mute", "pan", "link", "cor"},
           {"membro", "eq", "eq/banda", "comp", "insert", "main"}},
          {"dca", 4, {"nome", "fader", "mute", "cor"}, {}},
          {"master", 1, {"nome", "fader", "mute", "pan", "solo", "cor"}, {"eq", "eq/banda", "comp", "insert"}},
          {"mute", 4, {"mute"}, {}},
          {"fx", 4, {"nome", "fader", "mute", "pan", "cor"},
           {"membro", "envio", "eq", "eq/banda", "efeito", "efeito/a", "efeito/b", "main"}},
          {"line", 1, {"nome", "fader", "mute", "pan", "cor"}, {"eq", "eq/banda", "envio"}},
      },
      confirmado);
}

}  // namespace qz::mesas
