/*
 * Turns the loosely typed JSON that describes an editor's bar into a BarraDoHost, and turns clicks
 * on that bar back into JSON events. Reading goes through small helpers that substitute a default
 * for a missing or wrongly typed member, so a bad request still gives a usable bar. The geometry
 * functions hold the layout that the drawing code and the hit test share. Nothing here keeps
 * changing state or touches a window.
 */
#include "barra.hpp"

#include <algorithm>
#include <cmath>

#include "qz-comum/hex.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::plugins {

namespace {

// The pointer leads into `objeto` and lives no longer than it does. A value that is not an object
// counts as having no members, which lets callers pass null.
const Json* membro(const Json& objeto, std::string_view chave) {
  if (!objeto.is_object()) return nullptr;
  auto it = objeto.find(std::string(chave));
  return it == objeto.end() ? nullptr : &*it;
}

std::string texto_ou(const Json& objeto, std::string_view chave, std::string_view padrao) {
  const Json* v = membro(objeto, chave);
  return v && v->is_string() ? v->get<std::string>() : std::string(padrao);
}

bool booleano_ou(const Json& objeto, std::string_view chave, bool padrao) {
  const Json* v = membro(objeto, chave);
  return v && v->is_boolean() ? v->get<bool>() : padrao;
}

}  // namespace

// Works on pairs of hex digits: "#ff8000" loses its "#" and gives 255/255, 128/255 and 0/255, or
// about {1.0, 0.502, 0.0}. A wrong length or one bad digit rejects the whole text, never a single
// channel.
std::array<double, 3> ler_cor(std::string_view texto) {
  // Trimming is done on valid UTF-8 only; other text goes on as it is and meets the length and
  // digit checks.
  std::string_view t = utf8::valido(texto) ? utf8::aparar(texto) : texto;
  while (!t.empty() && t.front() == '#') t.remove_prefix(1);
  if (t.size() == 6) {
    std::array<double, 3> cor{};
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
      const int a = valor_hex(t[2 * i]), b = valor_hex(t[2 * i + 1]);
      if (a < 0 || b < 0) {
        ok = false;
        break;
      }
      cor[static_cast<std::size_t>(i)] = (a * 16 + b) / 255.0;
    }
    if (ok) return cor;
  }
  return {0.39, 0.45, 0.55};
}

std::array<std::uint8_t, 3> cor_em_bytes(const std::array<double, 3>& cor) {
  std::array<std::uint8_t, 3> r{};
  for (std::size_t i = 0; i < 3; ++i)
    r[i] = static_cast<std::uint8_t>(std::round(std::clamp(cor[i], 0.0, 1.0) * 255.0));
  return r;
}

OpcaoDaBarra ler_opcao(const Json& v) {
  OpcaoDaBarra o;
  o.chave = texto_ou(v, "chave", "");
  o.nome = texto_ou(v, "nome", "");
  o.marcada = booleano_ou(v, "marcada", false);
  o.titulo = booleano_ou(v, "titulo", false);
  o.separa = booleano_ou(v, "separa", false);
  return o;
}

std::vector<OpcaoDaBarra> ler_opcoes(const Json& valor) {
  std::vector<OpcaoDaBarra> opcoes;
  if (valor.is_array())
    for (const auto& e : valor) opcoes.push_back(ler_opcao(e));
  return opcoes;
}

BarraDoHost ler_barra(const Json& pedido, std::string_view nome_padrao) {
  // Stands in for a missing "barra", so that the reads below all find nothing and take their
  // defaults.
  static const Json nulo;
  const Json* pb = membro(pedido, "barra");
  const Json& b = pb ? *pb : nulo;
  BarraDoHost barra;
  barra.nome = texto_ou(b, "nome", nome_padrao);
  barra.dono = texto_ou(b, "dono", "");
  // A negative, fractional or textual position leaves 0, which rotulo_da_barra takes as "no
  // position".
  if (const Json* p = membro(b, "posicao"); p && p->is_number_unsigned()) barra.posicao = p->get<std::uint64_t>();
  barra.ligado = booleano_ou(b, "ligado", true);
  const Json* cor = membro(b, "cor");
  barra.cor = ler_cor(cor && cor->is_string() ? cor->get_ref<const std::string&>() : std::string_view{});
  if (const Json* o = membro(b, "opcoes")) barra.opcoes = ler_opcoes(*o);
  return barra;
}

std::string rotulo_da_barra(const BarraDoHost& barra) {
  if (!barra.dono.empty() && barra.posicao > 0) return barra.dono + " · Insert " + std::to_string(barra.posicao);
  if (!barra.dono.empty()) return barra.dono;
  if (barra.posicao > 0) return "Insert " + std::to_string(barra.posicao);
  return {};
}

Json evento_ligar(std::string_view inst, bool ligado) {
  return Json{{"evento", "ligar"}, {"inst", std::string(inst)}, {"ligado", ligado}};
}

Json evento_trocar(std::string_view inst, std::string_view chave) {
  return Json{{"chave", std::string(chave)}, {"evento", "trocar"}, {"inst", std::string(inst)}};
}

// For a name 100 wide the area runs from x = 26 to 147, which takes in the arrow that pintar_barra
// draws from 136 to 144.
Retangulo area_do_menu(std::int32_t w) { return {26, 0, w + 48, ALTURA_DA_BARRA}; }
Retangulo area_do_botao(std::int32_t largura) { return {largura - 42, 0, largura - 6, ALTURA_DA_BARRA}; }

Clique classificar_clique(std::int32_t x, std::int32_t y, const Retangulo& menu, const Retangulo& botao) {
  if (y >= ALTURA_DA_BARRA) return Clique::nada;
  // The button is tested first, so it wins where the two areas overlap in a very narrow window.
  if (botao.contem(x, y)) return Clique::botao;
  if (menu.contem(x, y)) return Clique::menu;
  return Clique::nada;
}

const OpcaoDaBarra* opcao_escolhida(const std::vector<OpcaoDaBarra>& opcoes, std::int64_t comando) {
  // Commands count from 1, so 0 can mean "nothing chosen"; with three options, 3 gives index 2 and
  // 4 gives null.
  if (comando < 1 || comando > static_cast<std::int64_t>(opcoes.size())) return nullptr;
  const OpcaoDaBarra& o = opcoes[static_cast<std::size_t>(comando - 1)];
  return (o.marcada || o.titulo) ? nullptr : &o;
}

}  // namespace qz::plugins
