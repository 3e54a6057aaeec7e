/*
 * Maps a model code to the name, strip counts, fields and feature groups that the page is told
 * about. The model functions work from the code alone; the two that take the shared mirror first
 * copy the code out under its lock and then call them. A missing or unknown code gives the plain
 * family name and default capabilities, so both can be asked for before the console has named its
 * model.
 */
#include "mesas/ui/ui_capacidades.hpp"

#include <initializer_list>
#include <string_view>

namespace qz::mesas {

namespace {

using Lista = std::initializer_list<std::string_view>;

std::vector<std::string> textos(Lista l) { return {l.begin(), l.end()}; }

void acrescentar(std::vector<std::string>& v, Lista l) { v.insert(v.end(), l.begin(), l.end()); }

}  // namespace

std::string nome_do_modelo_ui(const std::optional<std::string>& modelo) {
  // An absent optional equals none of these texts, so it falls through to the generic name.
  if (modelo == "ui12") return "Ui12";
  if (modelo == "ui16") return "Ui16";
  if (modelo == "ui24") return "Ui24R";
  return "Ui";
}

InfoDaMesa identidade_do_modelo_ui(const std::string& host, const std::optional<std::string>& firmware,
                                   const std::optional<std::string>& modelo) {
  return InfoDaMesa{"uitext", "Soundcraft", nome_do_modelo_ui(modelo), host, firmware, std::nullopt, true};
}

Capacidades capacidades_do_modelo_ui(const std::optional<std::string>& modelo) {
  Capacidades c;
  // The counts double as the test for a known model, so `*modelo` below is reached only when a
  // code is present.
  const auto contagens = modelo ? contagens_do_modelo_ui(*modelo) : std::nullopt;
  if (!contagens) return c;  // pendente, nenhuma, empty maps
  const bool ui24 = *modelo == "ui24";
  c.estado = EstadoDasCapacidades::confirmado;
  c.escrita = NivelDeEscrita::completa;
  // Line inputs and players form one run of "line" strips, as `prefixo_ui` numbers them: 2 + 2
  // gives 4. Only "ui24" has matrix strips, as many as its aux buses, 10.
  c.faixas = {{"entrada", contagens->entradas}, {"line", contagens->linhas + contagens->players},
              {"fx", contagens->fx},           {"aux", contagens->auxes},
              {"sub", contagens->subs},        {"dca", contagens->vcas},
              {"mute", contagens->mutes},      {"master", 1},
              {"matriz", ui24 ? contagens->auxes : 0}};
  c.campos = {
      {"entrada", textos({"nome", "fader", "mute", "pan", "solo", "ganho", "phantom", "fase", "hiz", "link"})},
      {"line", textos({"nome", "fader", "mute", "pan", "solo"})},
      {"fx", textos({"nome", "fader", "mute", "pan", "solo"})},
      {"sub", textos({"nome", "fader", "mute", "pan", "solo"})},
      {"aux", textos({"nome", "fader", "mute", "pan", "solo", "link"})},
      {"dca", textos({"nome", "fader", "mute"})},
      {"mute", textos({"mute"})},
      {"master", textos({"fader", "pan"})},
  };
  Capacidades::Listas g = {
      {"entrada", textos({"eq", "eq/banda", "eq/hp", "envio", "delay", "gate", "comp", "deesser", "membro", "automix"})},
      {"line", textos({"eq", "eq/banda", "eq/hp", "envio", "gate", "comp", "membro"})},
      {"fx", textos({"eq", "eq/banda", "eq/hp", "envio", "efeito", "efeito/a", "efeito/b", "gate", "comp", "membro"})},
      {"aux", textos({"delay", "gate", "comp", "geq", "geq/banda", "membro"})},
      {"sub", textos({"eq", "eq/banda", "eq/hp", "gate", "comp", "envio"})},
      {"master", textos({"gate", "comp", "geq", "geq/banda", "delay"})},
  };
  // The extra groups are appended to lists that already exist above; indexing `g` with a new name
  // would create a list instead.
  if (ui24) {
    acrescentar(g["entrada"], {"eq/lp", "rota"});
    acrescentar(g["line"], {"rota"});
    acrescentar(g["aux"], {"rota", "envio"});
    acrescentar(g["master"], {"envio"});
  }
  c.grupos = std::move(g);
  return c;
}

InfoDaMesa identidade_ui(const std::string& host, const std::optional<std::string>& firmware, TravaDoEstadoUi& estado) {
  // A poisoned lock reads as no known model, so the name becomes "Ui" rather than the call
  // failing.
  return identidade_do_modelo_ui(host, firmware, modelo_conhecido_ui(estado));
}

Capacidades capacidades_ui(TravaDoEstadoUi& estado) { return capacidades_do_modelo_ui(modelo_conhecido_ui(estado)); }

}  // namespace qz::mesas
