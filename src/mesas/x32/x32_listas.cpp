/*
 * Builds the ordered lists of OSC addresses a session asks the console for, a short one and a full
 * one, and loads them into the session's query queue. Each address is first offered to the model
 * row: it may be answered locally, be queried, or be dropped if that model has no use for it.
 * Local answers pass through the same dispatch as console messages, and then the queue is
 * replaced. The two standard lists are resolved once per model row and shared between sessions
 * under a mutex, while a list supplied by the caller is resolved on every call.
 */
#include "mesas/x32/x32_listas.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "mesas/x32/x32_leitor.hpp"
#include "mesas/x32/x32_rotas.hpp"
#include "mesas/x32/x32_tabela.hpp"
#include "mesas/x32/xair.hpp"

namespace qz::mesas {

namespace {

// Suffixes shared by channels, main and buses; DCAs have their own three, with no pan and no
// "mix/" segment.
constexpr std::string_view QUATRO[] = {"config/name", "mix/fader", "mix/on", "mix/pan"};

// Both lists start with these 220 addresses (128 channel, 4 main, 24 DCA, 64 bus), so names,
// levels and mutes are at the front of the queue.
void cabecalhos(std::vector<std::string>& l) {
  for (int c = 1; c <= 32; ++c)
    for (auto f : QUATRO) l.push_back(fmt::format("/ch/{:02}/{}", c, f));
  for (auto f : QUATRO) l.push_back(fmt::format("/main/st/{}", f));
  for (int d = 1; d <= 8; ++d)
    for (std::string_view f : {"config/name", "fader", "on"}) l.push_back(fmt::format("/dca/{}/{}", d, f));
  for (int b = 1; b <= 16; ++b)
    for (auto f : QUATRO) l.push_back(fmt::format("/bus/{:02}/{}", b, f));
}

}  // namespace

std::vector<std::string> lista_leve_x32() {
  std::vector<std::string> l;
  // 220 header addresses plus 32 + 16 + 2 solo switches and 6 mute groups make 276; change it
  // along with the loops.
  l.reserve(276);
  cabecalhos(l);
  for (int n = 1; n <= 32; ++n) l.push_back(fmt::format("/-stat/solosw/{:02}", n));
  for (int n = 49; n <= 64; ++n) l.push_back(fmt::format("/-stat/solosw/{:02}", n));
  for (int n : {71, 72}) l.push_back(fmt::format("/-stat/solosw/{}", n));
  for (int g = 1; g <= 6; ++g) l.push_back(fmt::format("/config/mute/{}", g));
  return l;
}

// The order here is the order of the queries, since filtering by model keeps it.
std::vector<std::string> lista_completa_x32() {
  std::vector<std::string> l;
  l.reserve(7153);
  cabecalhos(l);

  std::vector<std::string> fontes;
  for (int c = 1; c <= 32; ++c) fontes.push_back(fmt::format("/ch/{:02}", c));
  for (int r : {1, 3, 5, 7}) fontes.push_back(fmt::format("/fxrtn/{:02}", r));
  for (int a = 1; a <= 8; ++a) fontes.push_back(fmt::format("/auxin/{:02}", a));
  // 44 sources with 16 sends each: on and level for every send, pan and type only for the odd one
  // of each pair, so 48 addresses per source and 2112 in all.
  for (const auto& f : fontes)
    for (int j = 1; j <= 16; ++j) {
      l.push_back(fmt::format("{}/mix/{:02}/on", f, j));
      l.push_back(fmt::format("{}/mix/{:02}/level", f, j));
      if (j % 2 == 1) {
        l.push_back(fmt::format("{}/mix/{:02}/pan", f, j));
        l.push_back(fmt::format("{}/mix/{:02}/type", f, j));
      }
    }
  for (int a = 1; a <= 15; a += 2) l.push_back(fmt::format("/config/buslink/{}-{}", a, a + 1));
  for (int a = 1; a <= 5; a += 2) l.push_back(fmt::format("/config/mtxlink/{}-{}", a, a + 1));

  std::vector<std::string> de_matriz;
  for (int b = 1; b <= 16; ++b) de_matriz.push_back(fmt::format("/bus/{:02}", b));
  de_matriz.push_back("/main/st");
  for (const auto& f : de_matriz)
    for (int w = 1; w <= 6; ++w) {
      l.push_back(fmt::format("{}/mix/{:02}/on", f, w));
      l.push_back(fmt::format("{}/mix/{:02}/level", f, w));
      if (w % 2 == 1) l.push_back(fmt::format("{}/mix/{:02}/type", f, w));
    }
  for (int a = 1; a <= 31; a += 2) l.push_back(fmt::format("/config/chlink/{}-{}", a, a + 1));

  for (int c = 1; c <= 32; ++c) {
    // The index is zero-based while channels count from 1: channel 1 asks for /-ha/00/index,
    // channel 32 for /-ha/31/index.
    l.push_back(fmt::format("/-ha/{:02}/index", c - 1));
    for (std::string_view f : {"preamp/trim", "preamp/hpon", "preamp/hpf", "eq/on", "gate/on", "dyn/on", "dyn/ratio"})
      l.push_back(fmt::format("/ch/{:02}/{}", c, f));
    for (int k = 1; k <= 4; ++k)
      for (std::string_view f : {"type", "f", "g", "q"}) l.push_back(fmt::format("/ch/{:02}/eq/{}/{}", c, k, f));
    for (const auto& d : DINAMICA_X32) l.push_back(fmt::format("/ch/{:02}/{}/{}", c, d.grupo_osc, d.parametro_osc));
  }
  // Headamps are numbered from 0 with three digits, 000 to 127, unlike the one-based strips.
  for (int h = 0; h <= 127; ++h) {
    l.push_back(fmt::format("/headamp/{:03}/gain", h));
    l.push_back(fmt::format("/headamp/{:03}/phantom", h));
  }
  for (int c = 1; c <= 32; ++c) {
    l.push_back(fmt::format("/ch/{:02}/grp/dca", c));
    l.push_back(fmt::format("/ch/{:02}/grp/mute", c));
  }
  for (int b = 1; b <= 16; ++b) {
    l.push_back(fmt::format("/bus/{:02}/grp/dca", b));
    l.push_back(fmt::format("/bus/{:02}/grp/mute", b));
  }
  for (int r : {1, 3, 5, 7}) {
    l.push_back(fmt::format("/fxrtn/{:02}/grp/dca", r));
    l.push_back(fmt::format("/fxrtn/{:02}/grp/mute", r));
  }
  for (int o = 1; o <= 16; ++o)
    for (std::string_view f : {"src", "invert", "delay/on", "delay/time"})
      l.push_back(fmt::format("/outputs/main/{:02}/{}", o, f));
  const auto& tabela = tabela_x32();
  l.insert(l.end(), tabela.enderecos.begin(), tabela.enderecos.end());
  for (int c = 1; c <= 32; ++c)
    for (int k = 1; k <= 4; ++k) {
      l.push_back(fmt::format("/ch/{:02}/fxsend/{}/level", c, k));
      l.push_back(fmt::format("/ch/{:02}/fxsend/{}/type", c, k));
    }
  for (int k = 1; k <= 4; ++k) l.push_back(fmt::format("/auxin/01/fxsend/{}/level", k));
  for (int k = 1; k <= 4; ++k) l.push_back(fmt::format("/fx/{}/insert", k));
  for (const auto& b : BLOCOS_DE_ROTA_X32)
    for (std::uint32_t s = 1; s <= b.vagas; ++s) l.push_back(b.endereco(s));
  l.push_back("/-prefs/card/USBmode");
  return l;
}

namespace {

// What a list asks of one model: the addresses it queries, in order, and the answers it gives
// itself.
struct ConsultasDaLista {
  // Immutable and shared, so every session's queue can be built from the same list.
  std::shared_ptr<const FilaDeConsultasX32::Lista> consultas;
  std::vector<MensagemOsc> locais;
};

// The local answer is tried first, so an address that has one is never queried; an address with
// neither a local answer nor a form on this model is left out.
ConsultasDaLista consultas_da_lista(const ModeloXair* linha, const std::vector<std::string>& lista) {
  ConsultasDaLista r;
  std::vector<std::string> consultas;
  for (const auto& e : lista) {
    if (auto local = resposta_local_xair(linha, e)) r.locais.push_back(std::move(*local));
    else if (endereco_x32(linha, e)) consultas.push_back(e);
  }
  r.consultas = std::make_shared<const FilaDeConsultasX32::Lista>(std::move(consultas));
  return r;
}

// Local answers are dispatched with the echo flag off, so a value equal to the last one reported
// adds no change. The assignment replaces the queue instead of appending to it.
void enfileirar(EstadoDoLacoX32& estado, const ConsultasDaLista& c, std::vector<MudancaNeutra>& mudancas) {
  for (const auto& local : c.locais) receber_osc_x32(estado, local, false, mudancas);
  estado.fila_de_consultas = FilaDeConsultasX32(c.consultas);
}

}  // namespace

void enfileirar_consultas_x32(EstadoDoLacoX32& estado, const std::vector<std::string>& lista,
                              std::vector<MudancaNeutra>& mudancas) {
  enfileirar(estado, consultas_da_lista(estado.linha_xair, lista), mudancas);
}

void enfileirar_lista_x32(EstadoDoLacoX32& estado, ListaX32 lista, std::vector<MudancaNeutra>& mudancas) {
  // One entry per list and model row (the rows are fixed), kept for the process's life and never
  // destroyed: a session still running while the process ends may use them.
  struct Feitas {
    std::mutex trava;
    std::map<std::pair<ListaX32, const ModeloXair*>, ConsultasDaLista> mapa;
  };
  static auto* feitas = new Feitas;
  const ConsultasDaLista* c = nullptr;
  {
    std::lock_guard l(feitas->trava);
    // The entry is filled while the lock is held, so another session asking for the same key waits
    // and then finds it complete.
    auto [it, nova] = feitas->mapa.try_emplace({lista, estado.linha_xair});
    if (nova)
      it->second =
          consultas_da_lista(estado.linha_xair, lista == ListaX32::leve ? lista_leve_x32() : lista_completa_x32());
    // A std::map keeps its elements in place when others are inserted, and a filled entry is not
    // modified again, so the pointer stays valid after the lock is released.
    c = &it->second;
  }
  // Runs outside the lock, so one session's dispatch does not hold up the others.
  enfileirar(estado, *c, mudancas);
}

}  // namespace qz::mesas
