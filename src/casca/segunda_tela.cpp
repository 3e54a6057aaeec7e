/*
 * Chooses a monitor other than the main window's for a detail window, builds the window there and
 * tears such windows down again. mostrar_segunda_tela closes earlier detail windows first, which
 * writes the monitor they stood on to a small file; abrir_segunda_tela then reads that file to
 * choose the target. Monitors are recognised by position and physical size. A close request on a
 * detail window is held back while the main window is told, and a detached thread destroys the
 * window after a pause. The label counter is the one piece of state kept in memory here.
 */
#include "casca/segunda_tela.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

#include "qz-comum/arquivos.hpp"
#include "qz-comum/log.hpp"
#include "qz-comum/pastas.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/threads.hpp"
#include "plataforma/colocacao.hpp"

namespace qz::casca {

namespace {

// Labels are not reused within a process, so the late destroy in destruir_em_seguida cannot hit a
// newer window that took over the old label.
std::atomic<std::uint64_t> PROXIMO_DETALHE{1};

constexpr double MINIMO_UTIL_LARGURA = 640, MINIMO_UTIL_ALTURA = 400;
constexpr auto ESPERA_ANTES_DE_DESTRUIR = std::chrono::milliseconds(1500);
constexpr plataforma::CorRgba FUNDO{2, 6, 23, 255};

// Position and size stay in physical pixels because mesma compares them with a stored identity;
// just the work area is divided by the scale.
ResumoDaTela resumir(const plataforma::Monitor& m) {
  return ResumoDaTela{m.x, m.y, m.largura, m.altura, m.area_largura / m.escala, m.area_altura / m.escala};
}

// Judged in logical pixels: a 1920x1080 work area at scale 2 is 960x540 and passes, while at scale
// 3 it is 640x360 and fails on height.
bool grande_o_bastante(const ResumoDaTela& r) {
  return r.largura_util >= MINIMO_UTIL_LARGURA && r.altura_util >= MINIMO_UTIL_ALTURA;
}

// The casts keep unsigned sizes from being compared with signed ones. A monitor that was moved or
// changed resolution no longer matches its stored identity.
bool mesma(const ResumoDaTela& r, const IdentidadeDaTela& t) {
  return r.x == t.x && r.y == t.y && std::int64_t(r.largura) == t.largura && std::int64_t(r.altura) == t.altura;
}

// from_chars takes a leading minus but not a plus, so a plus is dropped by hand. The digits are
// checked before that: otherwise "+-5" would reach from_chars as "-5" and be accepted.
std::optional<std::int64_t> ler_inteiro(std::string_view s) {
  std::string_view digitos = s;
  if (!digitos.empty() && (digitos.front() == '+' || digitos.front() == '-')) digitos.remove_prefix(1);
  if (digitos.empty()) return std::nullopt;
  for (char c : digitos)
    if (c < '0' || c > '9') return std::nullopt;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number too large for 64 bits ends here as nothing, since from_chars reports it as out of
  // range.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Best effort: a missing folder path or a disk error costs the preference and is not reported to
// the caller.
void lembrar(const IdentidadeDaTela& t) {
  auto caminho = caminho_da_tela_preferida();
  if (!caminho) return;
  std::error_code ec;
  std::filesystem::create_directories(caminho->parent_path(), ec);
  (void)arquivos::gravar_arquivo(*caminho, escrever_identidade(t));
}

}  // namespace

bool eh_janela_de_detalhe(std::string_view label) { return label.starts_with(PREFIXO_DA_JANELA); }

IdentidadeDaTela identidade(const plataforma::Monitor& m) { return {m.x, m.y, m.largura, m.altura}; }

TelasDoSistema listar_telas(plataforma::Janela& app) {
  TelasDoSistema t;
  auto lista = app.listar_monitores();
  if (!lista) return t;
  t.monitores = std::move(*lista);
  // resumos keeps the order and length of monitores, so one index serves both; escolher_tela
  // relies on this.
  for (const auto& m : t.monitores) t.resumos.push_back(resumir(m));
  // From here on the list is known, so each early return below means "main monitor not found"
  // rather than "no list".
  t.principal = TelasDoSistema::Principal::nao_achada;
  auto abertas = app.janelas();
  if (std::find(abertas.begin(), abertas.end(), "main") == abertas.end()) return t;
  auto da_principal = app.monitor_da_janela("main");
  if (!da_principal) return t;
  auto id = identidade(*da_principal);
  for (std::size_t i = 0; i < t.resumos.size(); ++i)
    if (mesma(t.resumos[i], id)) {
      t.principal = TelasDoSistema::Principal::achada;
      t.indice_da_principal = i;
      break;
    }
  return t;
}

std::optional<IdentidadeDaTela> ler_identidade(std::string_view texto) {
  std::int64_t v[4];
  std::size_t n = 0;
  for (;;) {
    auto virgula = texto.find(',');
    // At the last field virgula is npos, and substr then takes the whole rest.
    std::string_view campo = texto.substr(0, virgula);
    // Checked before storing, so a fifth field, even the empty one after "1,2,3,4,", is refused
    // instead of being written past the end of v.
    if (n == 4) return std::nullopt;
    auto x = ler_inteiro(campo);
    if (!x) return std::nullopt;
    v[n++] = *x;
    if (virgula == std::string_view::npos) break;
    texto.remove_prefix(virgula + 1);
  }
  if (n != 4) return std::nullopt;
  return IdentidadeDaTela{v[0], v[1], v[2], v[3]};
}

std::string escrever_identidade(const IdentidadeDaTela& t) {
  return std::to_string(t.x) + "," + std::to_string(t.y) + "," + std::to_string(t.largura) + "," +
         std::to_string(t.altura);
}

std::optional<std::filesystem::path> caminho_da_tela_preferida() {
  auto pasta = pastas::pasta_roaming_do_app();
  if (!pasta) return std::nullopt;
  return *pasta / ARQUIVO_DA_TELA;
}

// No path, an unreadable file and malformed text all come out as no preference, and escolher_tela
// then goes by area.
std::optional<IdentidadeDaTela> ler_tela_preferida() {
  auto caminho = caminho_da_tela_preferida();
  if (!caminho) return std::nullopt;
  auto texto = arquivos::ler_texto_aparado(*caminho);
  if (!texto) return std::nullopt;
  return ler_identidade(*texto);
}

// The preferred monitor wins while it is still connected, large enough and not the main one.
// Otherwise the largest logical work area wins: 1920x1040 at scale 1 (1996800) beats 2560x1400 at
// scale 2 (1280x700, 896000).
Resultado<plataforma::Monitor> escolher_tela(const TelasDoSistema& telas, const std::optional<IdentidadeDaTela>& preferida) {
  using P = TelasDoSistema::Principal;
  if (telas.principal == P::lista_indisponivel) return falha("sem acesso às telas");
  // Without knowing the main window's monitor, no other can be told apart from it, so nothing is
  // chosen.
  if (telas.principal == P::nao_achada) return falha("sem segunda tela");
  auto candidata = [&](std::size_t i) { return i != telas.indice_da_principal && grande_o_bastante(telas.resumos[i]); };
  if (preferida)
    for (std::size_t i = 0; i < telas.resumos.size(); ++i)
      if (candidata(i) && mesma(telas.resumos[i], *preferida)) return telas.monitores[i];
  std::optional<std::size_t> melhor;
  double maior = 0;
  for (std::size_t i = 0; i < telas.resumos.size(); ++i) {
    if (!candidata(i)) continue;
    double area = telas.resumos[i].largura_util * telas.resumos[i].altura_util;
    // The strict comparison keeps the earlier monitor in the list when two areas are equal.
    if (!melhor || area > maior) {
      melhor = i;
      maior = area;
    }
  }
  if (!melhor) return falha("sem segunda tela");
  return telas.monitores[*melhor];
}

Resultado<std::string> abrir_segunda_tela(plataforma::Janela& app, plataforma::PedidoDeJanela pedido) {
  auto telas = listar_telas(app);
  auto preferida = ler_tela_preferida();
  QZ_TENTAR(auto monitor, escolher_tela(telas, preferida));
  auto c = plataforma::colocar_janela_de_detalhe(monitor);
  pedido.fundo = FUNDO;
  pedido.largura = c.largura_inicial;
  pedido.altura = c.altura_inicial;
  // The window is created hidden, moved to its monitor, sized, maximized there and shown last, so
  // the steps in between are not seen. The results of the three placement calls are dropped: a
  // refused move still leaves a usable window.
  QZ_VERIFICAR(app.criar_janela(pedido));
  (void)app.mover_janela(pedido.label, c.x, c.y);
  (void)app.redimensionar_janela(pedido.label, c.largura_fisica, c.altura_fisica);
  (void)app.maximizar_janela(pedido.label, true);
  QZ_VERIFICAR(app.mostrar_janela(pedido.label));
  return pedido.label;
}

std::optional<std::string> mostrar_segunda_tela(plataforma::Janela& app, const plataforma::PedidoDeJanela& base,
                                                const plataforma::PedidoDeNovaJanela& pedido) {
  // The fragment's "#" may arrive percent-encoded, so both spellings count; another address is
  // denied.
  if (pedido.url != ENDERECO_DO_DETALHE && pedido.url != ENDERECO_DO_DETALHE_CODIFICADO) return std::nullopt;
  // Must come before abrir_segunda_tela: closing stores the old window's monitor, which is the
  // preference read there.
  fechar_segundas_telas(app);
  std::uint64_t numero = PROXIMO_DETALHE.fetch_add(1);

  // Starts from the main window's configuration, then resets what must not carry over: its label,
  // address, visibility, new-window handler and area limit.
  plataforma::PedidoDeJanela p = base;
  p.label = std::string(PREFIXO_DA_JANELA) + std::to_string(numero);
  p.url = "about:blank";
  p.maximizada = false;
  p.visivel = false;
  p.tema_escuro = true;
  p.nova_janela = nullptr;
  p.manter_na_area_de.reset();
  p.resposta_a = pedido.abridora;
  // The request's hints; the placement overrides both.
  p.posicao = pedido.posicao;
  if (pedido.tamanho) {
    p.largura = pedido.tamanho->first;
    p.altura = pedido.tamanho->second;
  }
  auto r = abrir_segunda_tela(app, std::move(p));
  if (!r) return std::nullopt;  // the reason stays here: the page only sees no window
  return *r;
}

void fechar_segundas_telas(plataforma::Janela& app) {
  for (const auto& label : app.janelas()) {
    if (!eh_janela_de_detalhe(label)) continue;
    if (auto m = app.monitor_da_janela(label)) {
      auto telas = listar_telas(app);
      using P = TelasDoSistema::Principal;
      auto id = identidade(*m);
      // With the main window gone its monitor is unknown, and the detail window's is remembered
      // all the same. When the monitor list cannot be had, nothing is stored.
      bool lembrar_esta = telas.principal == P::nao_achada ||
                          (telas.principal == P::achada && !mesma(telas.resumos[telas.indice_da_principal], id));
      if (lembrar_esta) lembrar(id);
    }
    app.destruir_janela(label);
  }
}

void destruir_em_seguida(std::string label) {
  relogio().dormir(ESPERA_ANTES_DE_DESTRUIR);
  // The shell is looked up again after the sleep, as it may have gone in the meantime.
  if (auto* c = plataforma::atual()) c->destruir_janela(label);
}

bool ao_evento_da_segunda_tela(std::string_view janela, EventoDeJanela evento) {
  auto* app = plataforma::atual();
  if (!app) return false;
  if (janela == "main") {
    // Detail windows go along with the main one; the false below lets the main window's own
    // closing proceed.
    if (evento == EventoDeJanela::pedido_de_fechar || evento == EventoDeJanela::destruida) fechar_segundas_telas(*app);
    return false;
  }
  if (!eh_janela_de_detalhe(janela)) return false;
  if (evento == EventoDeJanela::pedido_de_fechar) {
    app->emitir_para("main", EVENTO_FECHADA, nullptr);
    // A copy, because the detached thread outlives this call and perhaps the text behind the view.
    std::string label(janela);
    try {
      std::thread([label] {
        // An exception leaving a thread's function would end the whole process.
        try {
          destruir_em_seguida(label);
        } catch (...) {
        }
      }).detach();
    } catch (const std::system_error&) {
      app->destruir_janela(label);  // no thread for the pause: the window goes at once
    }
    return true;
  }
  if (evento == EventoDeJanela::destruida) {
    // The page is told once the last detail window is gone. The window being destroyed may still
    // be listed, so it is left out of the search.
    for (const auto& outra : app->janelas())
      if (eh_janela_de_detalhe(outra) && outra != janela) return false;
    app->emitir_para("main", EVENTO_FECHADA, nullptr);
  }
  return false;
}

Resultado<json::Json> second_screen_available(contrato::App app) {
  if (!app.casca) return falha("");
  auto telas = listar_telas(*app.casca);
  if (telas.principal == TelasDoSistema::Principal::lista_indisponivel) return falha("");
  // With the main monitor unknown, the first in the list stands in for it, so a single monitor
  // still answers false.
  std::size_t principal = telas.principal == TelasDoSistema::Principal::achada ? telas.indice_da_principal : 0;
  for (std::size_t i = 0; i < telas.resumos.size(); ++i)
    if (i != principal && grande_o_bastante(telas.resumos[i])) return json::Json(true);
  return json::Json(false);
}

// Nothing to do here: the window is opened through the new-window request that
// mostrar_segunda_tela handles.
json::Json second_screen_show(contrato::App) { return nullptr; }

json::Json second_screen_close(contrato::App app) {
  if (app.casca) fechar_segundas_telas(*app.casca);
  return nullptr;
}

}  // namespace qz::casca
