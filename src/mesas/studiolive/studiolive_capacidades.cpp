/*
 * Describes a console to the page from its strip counts: which strips, fields and processing
 * groups exist, and one meter reading per neutral strip key. Both functions are pure and use the
 * same strip words ("entrada", "aux", "fx", "line", "sub", "master"), so a change to a word here
 * must be made in both.
 */
#include "mesas/studiolive/studiolive_capacidades.hpp"

#include <fmt/format.h>

#include <cmath>
#include <initializer_list>
#include <string_view>

namespace qz::mesas {

namespace {
using Lista = std::initializer_list<std::string_view>;
std::vector<std::string> textos(Lista l) { return {l.begin(), l.end()}; }
}  // namespace

// Until the state is confirmed the strips, fields and groups are already filled in, but the write
// level is none. The master is always one strip, whatever the counts say.
Capacidades capacidades_studiolive(const ContagensStudioLive& n, bool confirmado) {
  Capacidades c;
  c.estado = confirmado ? EstadoDasCapacidades::confirmado : EstadoDasCapacidades::pendente;
  c.escrita = confirmado ? NivelDeEscrita::completa : NivelDeEscrita::nenhuma;
  c.faixas = {{"entrada", n.entradas}, {"aux", n.auxes}, {"fx", n.fx},      {"line", n.linhas},
              {"dca", n.dcas},         {"mute", n.grupos_de_mute}, {"sub", n.subs}, {"master", 1}};
  const Lista faixa{"nome", "fader", "mute", "pan", "solo", "cor"};
  c.campos = {
      {"entrada", textos({"nome", "fader", "mute", "pan", "solo", "cor", "fase", "ganho"})},
      {"aux", textos(faixa)},
      {"fx", textos(faixa)},
      {"line", textos(faixa)},
      {"dca", textos({"nome", "fader", "mute", "solo"})},
      {"mute", textos({"nome", "mute"})},
      {"master", textos({"nome", "fader", "mute", "pan", "cor"})},
      {"sub", textos(faixa)},
  };
  // "dca" and "mute" have no entry here: they offer fields but no processing groups.
  c.grupos = Capacidades::Listas{
      {"entrada", textos({"eq", "eq/banda", "eq/hp", "gate", "comp", "limitador", "envio", "delay", "membro"})},
      {"aux", textos({"eq", "eq/banda", "eq/hp", "comp", "limitador", "delay", "geq", "geq/banda"})},
      {"master", textos({"eq", "eq/banda", "comp", "limitador", "delay", "geq", "geq/banda"})},
      {"fx", textos({"eq", "eq/banda", "comp", "envio", "membro", "efeito", "efeito/b"})},
      {"line", textos({"eq", "eq/banda", "comp", "limitador", "envio", "membro"})},
      {"sub", textos({"eq", "eq/banda", "comp", "limitador", "envio"})},
  };
  return c;
}

// Walks a fixed table of strip groups rather than the blocks received, so the keys and their order
// depend on the counts alone. A missing or short block leaves its strips without a level instead
// of removing them.
std::vector<LeituraDeMedidor> medidores_studiolive(const std::vector<BlocoDeMedidores>& blocos,
                                                   const ContagensStudioLive& n) {
  struct Grupo {
    std::uint8_t tipo, variante;
    std::uint32_t quantos;
    int forma;  // 0 "{prefixo}{n}", 1 FX return L and R, 2 master L and R
    std::string_view prefixo;
  };
  // The first two numbers select a block by its type pair, and the third says how many strips to
  // report from it. The master takes two measures from its block, left then right.
  const Grupo grupos[] = {
      {0, 0, n.entradas, 0, "entrada/"}, {1, 0, n.linhas, 0, "line/"}, {2, 0, n.fx, 1, "fx/"},
      {4, 5, n.auxes, 0, "aux/"},        {6, 5, n.subs, 0, "sub/"},    {7, 5, 2, 2, "master/"},
  };
  std::vector<LeituraDeMedidor> r;
  r.reserve(static_cast<std::size_t>(n.entradas) + n.linhas + 2 * std::size_t{n.fx} + n.auxes + n.subs + 2);
  for (const auto& g : grupos) {
    const BlocoDeMedidores* bloco = nullptr;
    for (const auto& b : blocos)
      if (b.tipo[0] == g.tipo && b.tipo[1] == g.variante) {
        // The first block with the matching pair wins; later duplicates are ignored.
        bloco = &b;
        break;
      }
    for (std::uint32_t k = 1; k <= g.quantos; ++k) {
      std::optional<float> nivel;
      // Full scale 65535 is 0 dB, and 32768 gives about -6.02 dB. Zero is left without a level
      // because its logarithm would be minus infinity.
      if (bloco && k - 1 < bloco->medidas.size() && bloco->medidas[k - 1] != 0)
        nivel = 20.0f * std::log10(static_cast<float>(bloco->medidas[k - 1]) / 65535.0f);
      if (g.forma == 0) {
        r.push_back({fmt::format("{}{}", g.prefixo, k), nivel});
      } else if (g.forma == 1) {
        // An FX return has a single measure, so left and right carry the same level.
        r.push_back({fmt::format("fx/{}/L", k), nivel});
        r.push_back({fmt::format("fx/{}/R", k), nivel});
      } else {
        r.push_back({k == 1 ? "master/L" : "master/R", nivel});
      }
    }
  }
  return r;
}

}  // namespace qz::mesas
