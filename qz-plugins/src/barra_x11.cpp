/*
 * Puts plug-in editors on the screen with Xlib: each gets a top-level window with the cairo-drawn
 * host bar at the top and a child window below it that the plug-in draws in. abrir_janela builds
 * and registers the pair, mostrar_janela maps it, and bombear_mensagens feeds X events to the
 * painting, click and menu code, whose results wait in g_eventos until tirar_eventos_da_barra
 * takes them. The windows share one display connection and the registry g_registro.
 * MolduraDaJanela also gives plug-ins a run loop: their descriptors and timers go into lists under
 * g_m_laco, and the caller's loop collects, waits and dispatches them. fechar_editor undoes all of
 * this in a fixed order.
 */
#include "barra_x11.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "qz-comum/log.hpp"
#include "qz-comum/utf8.hpp"

// Xlib's macros (None, Bool, Status, True, False) stay in this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo/cairo-xlib.h>

namespace qz::plugins {

using namespace vst3;

namespace {

constexpr int BARRA = ALTURA_DA_BARRA;
// Floors for the size a view reports when it opens. A later resizeView may go below them, down to
// 1 x 1.
constexpr int MENOR_LARGURA = 100, MENOR_ALTURA = 60;
constexpr const char* FONTE = "sans-serif";

struct Rgb {
  double r, g, b;
};
constexpr Rgb rgb(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }
constexpr Rgb FUNDO = rgb(10, 22, 40);
constexpr Rgb LINHA_DE_BAIXO = rgb(32, 48, 75);
constexpr Rgb TEXTO = rgb(241, 245, 249);
constexpr Rgb CINZA = rgb(100, 116, 139);
constexpr Rgb LIGADO = rgb(0, 200, 83);
constexpr Rgb FUNDO_DO_MENU = rgb(20, 34, 58);
constexpr Rgb DESTAQUE_DO_MENU = rgb(32, 48, 75);

// ---- the display ----

struct Tela {
  Display* dpy = nullptr;
  int tela = 0;
  Atom wm_protocols = 0, wm_delete = 0, net_wm_name = 0, utf8 = 0, net_wm_state = 0, net_wm_state_above = 0,
       net_active_window = 0, gtk_tema = 0, motif_hints = 0;
};
// Filled by tela() on first use and emptied by encerrar_tela. A null dpy means there is no
// connection; the drawing helpers do not test for it and count on a window being open.
Tela g_tela;
bool g_preparado = false;

// The default visual fits because the windows drawn on copy theirs from the root window.
// terminar_desenho destroys the surface.
cairo_surface_t* superficie(JanelaX w, int largura, int altura) {
  return cairo_xlib_surface_create(g_tela.dpy, w, DefaultVisual(g_tela.dpy, g_tela.tela), largura, altura);
}

// Drawings go to a group first and reach the window in one paint, without flicker.
void terminar_desenho(cairo_t* cr, cairo_surface_t* s) {
  cairo_pop_group_to_source(cr);
  cairo_paint(cr);
  // The context goes before its surface, and the flush hands cairo's pending drawing to Xlib
  // before XFlush sends it to the server.
  cairo_destroy(cr);
  cairo_surface_flush(s);
  cairo_surface_destroy(s);
  XFlush(g_tela.dpy);
}
int g_ultimo_erro = 0;

// Replaces Xlib's default handler, which would end the process on a protocol error. Errors arrive
// late, so code that needs the outcome of a request sets g_ultimo_erro to 0, calls XSync and then
// reads it, as abrir_janela does.
int tratar_erro_do_x(Display*, XErrorEvent* e) {
  g_ultimo_erro = e->error_code;
  return 0;
}

// Connects on the first call and returns the same display afterwards. On failure nothing is
// stored, so the next call tries again. The socket is marked close-on-exec so that programs
// started from this process do not inherit it.
Display* tela() {
  if (g_tela.dpy) return g_tela.dpy;
  preparar_x11();
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  ::fcntl(ConnectionNumber(d), F_SETFD, FD_CLOEXEC);
  g_tela.dpy = d;
  g_tela.tela = DefaultScreen(d);
  auto atomo = [&](const char* n) { return XInternAtom(d, n, False); };
  g_tela.wm_protocols = atomo("WM_PROTOCOLS");
  g_tela.wm_delete = atomo("WM_DELETE_WINDOW");
  g_tela.net_wm_name = atomo("_NET_WM_NAME");
  g_tela.utf8 = atomo("UTF8_STRING");
  g_tela.net_wm_state = atomo("_NET_WM_STATE");
  g_tela.net_wm_state_above = atomo("_NET_WM_STATE_ABOVE");
  g_tela.net_active_window = atomo("_NET_ACTIVE_WINDOW");
  g_tela.gtk_tema = atomo("_GTK_THEME_VARIANT");
  g_tela.motif_hints = atomo("_MOTIF_WM_HINTS");
  return d;
}

// Fits each channel into the bits that the visual's mask gives it. With mask 0xff00 the shift is 8
// and the maximum 255, so a green of 22/255 becomes 22 << 8 = 0x1600; with the common 8-bit masks
// FUNDO comes out as 0x0a1628.
unsigned long pixel(Rgb c) {
  Visual* v = DefaultVisual(g_tela.dpy, g_tela.tela);
  auto canal = [](double x, unsigned long mascara) {
    // __builtin_ctzl is undefined for 0, so a visual without this mask must leave here.
    if (!mascara) return 0UL;
    int desloc = __builtin_ctzl(mascara);
    unsigned long max = mascara >> desloc;
    return (static_cast<unsigned long>(std::lround(x * static_cast<double>(max))) << desloc) & mascara;
  };
  return canal(c.r, v->red_mask) | canal(c.g, v->green_mask) | canal(c.b, v->blue_mask);
}

// ---- the registry of open editor windows ----

struct JanelaDoPlugin {
  std::string inst;
  BarraDoHost barra;
  // Written by pintar_barra, because they depend on the drawn name and the window's width. They
  // are empty until the first painting, so no click matches before it.
  Retangulo area_do_menu, area_do_botao;
  JanelaX filho = 0;
  // Follows mostrar_janela and esconder only; minimising the window does not change it.
  bool visivel = false;
};
// Keyed by the top-level window, not the child. A hidden editor keeps its entry; fechar_janela
// removes it.
std::map<JanelaX, JanelaDoPlugin> g_registro;
std::vector<Json> g_eventos;  // FilaDeEventosDaBarra: main thread only

struct LinhaDoMenu {
  int topo, base;
  int opcao;    // index into the snapshot; -1 for a separator
  int comando;  // position + 1; 0 for a title or a separator
};
struct MenuAberto {
  JanelaX janela = 0, dono = 0;
  std::string inst;
  std::vector<OpcaoDaBarra> opcoes;
  std::vector<LinhaDoMenu> linhas;
  // `destacada` is an index into `linhas`, separators included, not into `opcoes`; -1 means that
  // no row is highlighted.
  int largura = 0, altura = 0, destacada = -1;
};
std::optional<MenuAberto> g_menu;

// ---- drawing ----

void cor(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

void fonte(cairo_t* cr, double px, bool negrito) {
  cairo_select_font_face(cr, FONTE, CAIRO_FONT_SLANT_NORMAL, negrito ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, px);
}

// The font must already be set on `cr`. The advance is used rather than the ink width, so that
// trailing spaces count.
double medir(cairo_t* cr, const std::string& t) {
  cairo_text_extents_t e;
  cairo_text_extents(cr, t.c_str(), &e);
  return e.x_advance;
}

// One line, vertically centred in (x0, topo)-(x1, base), with an ellipsis when it does not
// fit; the drawn width is min(the rectangle's width, the measured width).
int desenhar_texto(cairo_t* cr, const std::string& texto, int x0, int topo, int x1, int base, double px,
                   bool negrito, Rgb c) {
  fonte(cr, px, negrito);
  const int caixa = std::max(x1 - x0, 0);
  const double medida = medir(cr, texto);
  std::string mostrado = texto;
  if (medida > caixa) {
    // The longest prefix (whole characters) that fits with the ellipsis after it.
    std::vector<std::size_t> cortes{0};
    // Gathers the byte offsets where characters end, so that a cut never splits one: "aé" gives 0,
    // 1 and 3.
    for (std::size_t p = 0; p < texto.size();) {
      utf8::proximo(texto, p);
      cortes.push_back(p);
    }
    mostrado = "…";
    // Tries the longest prefix first. If even the ellipsis alone is too wide it stays chosen, and
    // the clip below cuts it.
    for (auto it = cortes.rbegin(); it != cortes.rend(); ++it) {
      std::string tentativa = texto.substr(0, *it) + "…";
      if (medir(cr, tentativa) <= caixa) {
        mostrado = std::move(tentativa);
        break;
      }
    }
  }
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  const double linha = fe.ascent + fe.descent;
  // cairo places text by its baseline. In a row from 0 to 36 with ascent 14 and descent 4, the
  // line is 18 high, starts at 9 and has its baseline at 23.
  const double y = topo + ((base - topo) - linha) / 2.0 + fe.ascent;
  cairo_save(cr);
  cairo_rectangle(cr, x0, topo, caixa, base - topo);
  cairo_clip(cr);
  cor(cr, c);
  cairo_move_to(cr, x0, std::round(y));
  cairo_show_text(cr, mostrado.c_str());
  cairo_restore(cr);
  // Rounded up, so that what is placed after the text does not touch it: a measure of 80.3 in a
  // box of 200 returns 81.
  return std::max(0, std::min(caixa, static_cast<int>(std::ceil(medida))));
}

// Asks the server, so the answer follows a resize. It is 0 when the window cannot be queried, and
// pintar_barra then draws nothing.
int largura_de(JanelaX w) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(g_tela.dpy, w, &a)) return 0;
  return a.width;
}

// Paints the whole bar and, on the way, works out the two click areas, so what reacts to a click
// matches what was last drawn. An unknown window is ignored.
void pintar_barra(JanelaX w) {
  auto it = g_registro.find(w);
  if (it == g_registro.end()) return;
  JanelaDoPlugin& j = it->second;
  const int W = largura_de(w);
  if (W <= 0) return;
  cairo_surface_t* s = superficie(w, W, BARRA);
  cairo_t* cr = cairo_create(s);
  cairo_push_group(cr);

  cor(cr, FUNDO);
  cairo_rectangle(cr, 0, 0, W, BARRA);
  cairo_fill(cr);
  cor(cr, LINHA_DE_BAIXO);
  cairo_rectangle(cr, 0, BARRA - 1, W, 1);
  cairo_fill(cr);

  // Colour dot: a rounded 10 x 10 square, corner ellipse 4 x 4.
  const auto b = cor_em_bytes(j.barra.cor);
  // Starts a fresh path, so that no line joins an earlier point to the first arc.
  cairo_new_sub_path(cr);
  const double x0 = 12, y0 = 13, x1 = 22, y1 = 23, r = 2;
  cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cor(cr, rgb(b[0], b[1], b[2]));
  cairo_fill(cr);

  // With W = 400 the name may use x from 30 to 324. The max keeps the box from turning negative in
  // a narrow window. The returned width positions the arrow, the menu area and the grey label.
  const int w_nome = desenhar_texto(cr, j.barra.nome, 30, 0, std::max(30, W - 76), BARRA, 15, true, TEXTO);
  cairo_set_line_width(cr, 2);
  cor(cr, TEXTO);
  cairo_move_to(cr, w_nome + 36, 16);
  cairo_line_to(cr, w_nome + 40, 20);
  cairo_line_to(cr, w_nome + 44, 16);
  cairo_stroke(cr);
  j.area_do_menu = area_do_menu(w_nome);

  const std::string rotulo = rotulo_da_barra(j.barra);
  // The label is left out when no room remains between the arrow and the button: a name 100 wide
  // needs W above 210.
  if (!rotulo.empty() && W - 56 > w_nome + 54)
    desenhar_texto(cr, rotulo, w_nome + 54, 0, W - 56, BARRA, 14, false, CINZA);

  // On/off: a ring open at the top, and its stem.
  cor(cr, j.barra.ligado ? LIGADO : CINZA);
  cairo_set_line_width(cr, 2);
  const double cx = W - 23.5, cy = 19.5, raio = 7.5;
  // The ring's ends lie in the directions of (W - 28, 12) and (W - 20, 12) from the centre, about
  // -121 and -65 degrees. cairo_arc_negative goes the long way round between them, some 304
  // degrees, and leaves the gap at the top, where the stem stands.
  const double de = std::atan2(12 - cy, (W - 28) - cx), ate = std::atan2(12 - cy, (W - 20) - cx);
  cairo_new_sub_path(cr);
  cairo_arc_negative(cr, cx, cy, raio, de, ate);
  cairo_stroke(cr);
  cairo_move_to(cr, W - 24, 10);
  cairo_line_to(cr, W - 24, 18);
  cairo_stroke(cr);
  j.area_do_botao = area_do_botao(W);

  terminar_desenho(cr, s);
}

// ---- the options menu ----

constexpr int LINHA_DO_MENU = 26, SEPARADOR = 9, MARGEM_DO_MENU = 28;

void pintar_menu() {
  if (!g_menu) return;
  MenuAberto& m = *g_menu;
  cairo_surface_t* s = superficie(m.janela, m.largura, m.altura);
  cairo_t* cr = cairo_create(s);
  cairo_push_group(cr);
  cor(cr, FUNDO_DO_MENU);
  cairo_paint(cr);
  for (std::size_t i = 0; i < m.linhas.size(); ++i) {
    const LinhaDoMenu& l = m.linhas[i];
    if (l.opcao < 0) {
      cor(cr, LINHA_DE_BAIXO);
      cairo_rectangle(cr, 6, l.topo + SEPARADOR / 2, m.largura - 12, 1);
      cairo_fill(cr);
      continue;
    }
    const OpcaoDaBarra& o = m.opcoes[static_cast<std::size_t>(l.opcao)];
    // Separators and titles have command 0 and are never highlighted, although the pointer may be
    // over them.
    if (static_cast<int>(i) == m.destacada && l.comando) {
      cor(cr, DESTAQUE_DO_MENU);
      cairo_rectangle(cr, 0, l.topo, m.largura, l.base - l.topo);
      cairo_fill(cr);
    }
    if (o.marcada && !o.titulo) desenhar_texto(cr, "✓", 8, l.topo, MARGEM_DO_MENU, l.base, 14, false, TEXTO);
    desenhar_texto(cr, o.nome, MARGEM_DO_MENU, l.topo, m.largura - 10, l.base, 14, o.titulo, o.titulo ? CINZA : TEXTO);
  }
  terminar_desenho(cr, s);
}

// Does nothing without an open menu. References into g_menu are dead after this call, so callers
// copy what they still need first.
void fechar_menu() {
  if (!g_menu) return;
  XUngrabPointer(g_tela.dpy, CurrentTime);
  XDestroyWindow(g_tela.dpy, g_menu->janela);
  XFlush(g_tela.dpy);
  g_menu.reset();
}

// Lays out the rows, measures the names, then creates, maps and grabs the menu window. A menu that
// is already open closes first, so there is at most one.
void abrir_menu(JanelaX dono, const JanelaDoPlugin& j) {
  fechar_menu();
  MenuAberto m;
  m.dono = dono;
  m.inst = j.inst;
  m.opcoes = j.barra.opcoes;  // a snapshot: later "barra" commands do not change an open menu
  int y = 4;
  for (std::size_t i = 0; i < m.opcoes.size(); ++i) {
    // `separa` puts a line before its option, except at the top. Three options with `separa` on
    // the third give rows 4-30 and 30-56, a separator 56-65 and a row 65-91, for a height of 95.
    if (i > 0 && m.opcoes[i].separa) {
      m.linhas.push_back({y, y + SEPARADOR, -1, 0});
      y += SEPARADOR;
    }
    m.linhas.push_back({y, y + LINHA_DO_MENU, static_cast<int>(i), m.opcoes[i].titulo ? 0 : static_cast<int>(i + 1)});
    y += LINHA_DO_MENU;
  }
  // An empty list still gives a height of 8; X refuses a window with a zero side.
  m.altura = std::max(y + 4, 8);
  {
    // The menu window does not exist yet, so the names are measured on a throwaway 1 x 1 image,
    // with the size and weight that pintar_menu uses.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(s);
    double maior = 120;
    for (const auto& o : m.opcoes) {
      fonte(cr, 14, o.titulo);
      maior = std::max(maior, medir(cr, o.nome));
    }
    // Names are drawn from x = 28 to the width less 10, so the 16 added here leaves 6 pixels to
    // spare; the narrowest menu is 120 + 28 + 16 = 164.
    m.largura = static_cast<int>(std::ceil(maior)) + MARGEM_DO_MENU + 16;
    cairo_destroy(cr);
    cairo_surface_destroy(s);
  }
  int rx = 0, ry = 0;
  Window filho;
  // The menu is a child of the root window, so the point just below the bar has to be turned into
  // root coordinates.
  XTranslateCoordinates(g_tela.dpy, dono, RootWindow(g_tela.dpy, g_tela.tela), j.area_do_menu.esquerda, BARRA, &rx,
                        &ry, &filho);
  XSetWindowAttributes a{};
  // Keeps the window manager from placing, framing or focusing the menu.
  a.override_redirect = True;
  a.background_pixel = pixel(FUNDO_DO_MENU);
  a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask;
  m.janela = XCreateWindow(g_tela.dpy, RootWindow(g_tela.dpy, g_tela.tela), rx, ry, static_cast<unsigned>(m.largura),
                           static_cast<unsigned>(m.altura), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(g_tela.dpy, m.janela);
  // A pointer grab needs a viewable window, so the mapping has to reach the server first.
  XSync(g_tela.dpy, False);
  // With the grab, presses outside the menu arrive here too, in menu coordinates, and
  // tratar_evento_do_menu can close it on them.
  XGrabPointer(g_tela.dpy, m.janela, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
               GrabModeAsync, None, None, CurrentTime);
  // pintar_menu draws from g_menu, so the menu must be stored before the first painting.
  g_menu = std::move(m);
  pintar_menu();
}

// Gives the index of the row at the point, or -1 beside the rows and in the 4-pixel margins above
// and below them.
int linha_em(const MenuAberto& m, int x, int y) {
  if (x < 0 || x >= m.largura) return -1;
  for (std::size_t i = 0; i < m.linhas.size(); ++i)
    if (y >= m.linhas[i].topo && y < m.linhas[i].base) return static_cast<int>(i);
  return -1;
}

// Needs an open menu. Any branch that calls fechar_menu must not use `m` afterwards.
void tratar_evento_do_menu(const XEvent& ev) {
  MenuAberto& m = *g_menu;
  switch (ev.type) {
    case Expose:
      // Expose events come in runs; a count of 0 marks the last one, so a run costs one painting.
      if (ev.xexpose.count == 0) pintar_menu();
      break;
    case MotionNotify: {
      const int l = linha_em(m, ev.xmotion.x, ev.xmotion.y);
      if (l != m.destacada) {
        m.destacada = l;
        pintar_menu();
      }
      break;
    }
    case ButtonPress:
      if (ev.xbutton.x < 0 || ev.xbutton.y < 0 || ev.xbutton.x >= m.largura || ev.xbutton.y >= m.altura) fechar_menu();
      break;
    case ButtonRelease: {
      const int l = linha_em(m, ev.xbutton.x, ev.xbutton.y);
      if (l < 0 || m.linhas[static_cast<std::size_t>(l)].comando == 0)
        break;  // outside, a separator or a greyed title: the menu stays
      const int comando = m.linhas[static_cast<std::size_t>(l)].comando;
      // The copies outlive the menu: fechar_menu destroys `m`, while the option's key is still to
      // be read.
      const std::string inst = m.inst;
      const auto opcoes = m.opcoes;
      fechar_menu();
      // A choice that is already checked closes the menu without an event. The check mark does not
      // move here; it changes when new options arrive through atualizar_barra or reabrir_janela.
      if (const OpcaoDaBarra* o = opcao_escolhida(opcoes, comando)) g_eventos.push_back(evento_trocar(inst, o->chave));
      break;
    }
    default:
      break;
  }
}

// ---- the top-level window's messages ----

void invalidar(JanelaX w) { pintar_barra(w); }

void tratar_clique(JanelaX w, int x, int y) {
  auto it = g_registro.find(w);
  if (it == g_registro.end()) return;
  JanelaDoPlugin& j = it->second;
  switch (classificar_clique(x, y, j.area_do_menu, j.area_do_botao)) {
    case Clique::botao:
      // The switch flips at once and the event reports the new state; atualizar_barra can still
      // set it otherwise later.
      j.barra.ligado = !j.barra.ligado;
      invalidar(w);
      g_eventos.push_back(evento_ligar(j.inst, j.barra.ligado));
      break;
    case Clique::menu:
      abrir_menu(w, j);
      break;
    case Clique::nada:
      break;
  }
}

// Takes the window off the screen but keeps its registry entry and the attached view, so
// mostrar_janela can bring the editor back as it was.
void esconder(JanelaX w) {
  auto it = g_registro.find(w);
  if (it == g_registro.end()) return;
  if (g_menu && g_menu->dono == w) fechar_menu();
  it->second.visivel = false;
  XWithdrawWindow(g_tela.dpy, w, g_tela.tela);
  XFlush(g_tela.dpy);
}

void tratar_evento(const XEvent& ev) {
  // The menu's window is not in g_registro, so its events have to be picked out before the
  // top-level handling.
  if (g_menu && ev.xany.window == g_menu->janela) {
    tratar_evento_do_menu(ev);
    return;
  }
  const JanelaX w = ev.xany.window;
  switch (ev.type) {
    case Expose:
      if (ev.xexpose.count == 0) pintar_barra(w);
      break;
    case ButtonRelease:
      if (ev.xbutton.button == Button1) tratar_clique(w, static_cast<std::int16_t>(ev.xbutton.x), static_cast<std::int16_t>(ev.xbutton.y));
      break;
    case ClientMessage:
      // The close box only hides the editor; destroying it is left to fechar_editor.
      if (ev.xclient.message_type == g_tela.wm_protocols &&
          static_cast<Atom>(ev.xclient.data.l[0]) == g_tela.wm_delete)
        esconder(w);
      break;
    default:
      break;
  }
}

// Sends a request to the window manager, which listens on the root window for events with these
// masks. A format of 32 means that the data is read as longs.
void enviar_ao_raiz(JanelaX w, Atom tipo, long a, long b, long c) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = tipo;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = a;
  ev.xclient.data.l[1] = b;
  ev.xclient.data.l[2] = c;
  XSendEvent(g_tela.dpy, RootWindow(g_tela.dpy, g_tela.tela), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

// Equal minimum and maximum sizes keep the user from resizing the window. Without a position no
// placement hint is set, which is what resizeView wants for a window already in place.
void fixar_tamanho(JanelaX w, int largura, int altura, std::optional<std::pair<int, int>> posicao) {
  XSizeHints* h = XAllocSizeHints();
  h->flags = PMinSize | PMaxSize;
  h->min_width = h->max_width = largura;
  h->min_height = h->max_height = altura;
  if (posicao) {
    h->flags |= PPosition | USPosition;
    h->x = posicao->first;
    h->y = posicao->second;
  }
  XSetWMNormalHints(g_tela.dpy, w, h);
  XFree(h);
}

// ---- the run loop ----

struct RegistroDeDescritor {
  // Ids are handed out once and not reused, so a dispatcher can look a registration up again after
  // it has let go of the lock.
  std::uint64_t id;
  Ref<IEventHandler> h;
  int fd;
  // Serves only for comparison, to find the registrations of one window; it holds no reference.
  const MolduraDaJanela* dono;
};
struct RegistroDeTemporizador {
  std::uint64_t id;
  Ref<ITimerHandler> h;
  std::uint64_t ms;
  Relogio::Instante proximo;
  const MolduraDaJanela* dono;
};
// Guards the two lists and g_proximo_id. It is not held while a handler runs, because handlers may
// register or unregister, and that would lock it a second time.
std::mutex g_m_laco;
std::vector<RegistroDeDescritor> g_descritores;
std::vector<RegistroDeTemporizador> g_temporizadores;
std::uint64_t g_proximo_id = 1;

// Takes the matching registrations out (under the lock) and gives them to the caller, whose
// release of the handlers then happens outside it: a release may call back.
template <class R, class Criterio>
std::vector<R> retirar(std::vector<R>& lista, Criterio criterio) {
  std::vector<R> fora;
  std::lock_guard l(g_m_laco);
  for (auto it = lista.begin(); it != lista.end();)
    if (criterio(*it)) {
      fora.push_back(std::move(*it));
      it = lista.erase(it);
    } else {
      ++it;
    }
  return fora;
}

// Drops what the plug-in has left registered for this window. The returned vectors die at the end
// of each statement, after the lock is gone.
void esquecer_registros_de(const MolduraDaJanela* dono) {
  retirar(g_descritores, [&](const auto& r) { return r.dono == dono; });
  retirar(g_temporizadores, [&](const auto& r) { return r.dono == dono; });
}

}  // namespace

// ---- MolduraDaJanela ----

tresult MolduraDaJanela::queryInterface(const char* iid, void** obj) noexcept {
  if (!obj) return kInvalidArgument;
  if (mesmo_iid(iid, FUnknown_iid) || mesmo_iid(iid, IPlugFrame_iid)) {
    addRef();
    *obj = static_cast<IPlugFrame*>(this);
    return kResultOk;
  }
  // This is how a plug-in reaches the run loop: it asks the frame for IRunLoop. Both interfaces
  // share one reference count.
  if (mesmo_iid(iid, IRunLoop_iid)) {
    addRef();
    *obj = static_cast<IRunLoop*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

std::uint32_t MolduraDaJanela::addRef() noexcept {
  const std::int64_t depois = conta_.fetch_add(1) + 1;
  if (depois <= 0) std::abort();
  return static_cast<std::uint32_t>(depois);
}

std::uint32_t MolduraDaJanela::release() noexcept {
  // fetch_sub returns the count before the subtraction, so 1 means that this was the last
  // reference. No member may be touched after the delete.
  const std::int64_t antes = conta_.fetch_sub(1);
  if (antes == 1) delete this;
  return static_cast<std::uint32_t>(antes - 1);
}

// The rectangle is the view's own size, without the bar: 600 x 400 makes the top-level window 600
// x 436 and puts the child at (0, 36) with 600 x 400.
tresult MolduraDaJanela::resizeView(IPlugView* vista, ViewRect* r) noexcept {
  if (!vista || !r) return kInvalidArgument;
  const int w = std::max(r->right - r->left, 1), h = std::max(r->bottom - r->top, 1);
  Display* d = g_tela.dpy;
  if (d) {
    // The hints go first, since the old ones pin the window to its former size.
    fixar_tamanho(topo_, w, h + BARRA, std::nullopt);
    XResizeWindow(d, topo_, static_cast<unsigned>(w), static_cast<unsigned>(h + BARRA));
    XMoveResizeWindow(d, filho_, 0, BARRA, static_cast<unsigned>(w), static_cast<unsigned>(h));
    // Zero sizes with True clear the whole window and raise an Expose, so the bar is painted again
    // at the new width.
    XClearArea(d, topo_, 0, 0, 0, 0, True);
    XFlush(d);
  }
  // Holds the view for the length of the call, in case onSize drops other references to it.
  vista->addRef();
  vista->onSize(r);
  vista->release();
  return kResultOk;
}

tresult MolduraDaJanela::registerEventHandler(IEventHandler* h, FileDescriptor fd) noexcept {
  if (!h || fd < 0) return kInvalidArgument;
  std::lock_guard l(g_m_laco);
  g_descritores.push_back({g_proximo_id++, Ref<IEventHandler>::compartilhar(h), fd, this});
  return kResultOk;
}

tresult MolduraDaJanela::unregisterEventHandler(IEventHandler* h) noexcept {
  if (!h) return kInvalidArgument;
  // Removes all registrations of this handler, whatever their descriptors; kResultFalse means that
  // there were none.
  return retirar(g_descritores, [&](const auto& r) { return r.h.get() == h; }).empty() ? kResultFalse : kResultOk;
}

tresult MolduraDaJanela::registerTimer(ITimerHandler* h, TimerInterval ms) noexcept {
  if (!h) return kInvalidArgument;
  // An interval of 0 becomes 1 ms, so a timer's due time always moves forward.
  const std::uint64_t intervalo = std::max<std::uint64_t>(ms, 1);
  std::lock_guard l(g_m_laco);
  g_temporizadores.push_back({g_proximo_id++, Ref<ITimerHandler>::compartilhar(h), intervalo,
                              relogio().agora() + std::chrono::milliseconds(intervalo), this});
  return kResultOk;
}

tresult MolduraDaJanela::unregisterTimer(ITimerHandler* h) noexcept {
  if (!h) return kInvalidArgument;
  return retirar(g_temporizadores, [&](const auto& r) { return r.h.get() == h; }).empty() ? kResultFalse : kResultOk;
}

// ---- windows ----

void preparar_x11() {
  if (g_preparado) return;
  g_preparado = true;
  // XInitThreads has to precede the other Xlib calls, which is why tela() comes through here
  // before it connects.
  XInitThreads();
  XSetErrorHandler(tratar_erro_do_x);
}

// Returns an editor that is attached but not yet on the screen; mostrar_janela maps it. Each
// failure undoes the steps before it and returns a message.
Resultado<JanelaAberta> abrir_janela(std::string_view inst, IEditController* controlador, std::string_view titulo,
                                     BarraDoHost barra) {
  if (!controlador) return falha("o plugin não tem janela");
  auto vista = Ref<IPlugView>::adotar(controlador->createView(kEditor));
  if (!vista) return falha("o plugin não tem janela");
  if (vista->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultTrue)
    return falha("a janela do plugin não serve para o Linux");
  // The default size stands if getSize leaves the rectangle as it is.
  ViewRect r{0, 0, LARGURA_PADRAO_DA_VISTA, ALTURA_PADRAO_DA_VISTA};
  vista->getSize(&r);
  const int w = std::max(r.right - r.left, MENOR_LARGURA), h = std::max(r.bottom - r.top, MENOR_ALTURA);

  Display* d = tela();
  if (!d) return falha("o sistema não abriu a janela do plugin");
  const int W = w, H = h + BARRA;
  const int sw = DisplayWidth(d, g_tela.tela), sh = DisplayHeight(d, g_tela.tela);
  std::optional<std::pair<int, int>> posicao;
  // Centres the window only when it fits: on 1920 x 1080 a view of 800 x 600 needs 800 x 636 and
  // goes to (560, 222).
  if (sw > W && sh > H) posicao = std::pair{(sw - W) / 2, (sh - H) / 2};

  g_ultimo_erro = 0;
  XSetWindowAttributes a{};
  a.background_pixel = pixel(FUNDO);
  a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  const Window topo = XCreateWindow(d, RootWindow(d, g_tela.tela), posicao ? posicao->first : 0,
                                    posicao ? posicao->second : 0, static_cast<unsigned>(W), static_cast<unsigned>(H), 0,
                                    CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &a);
  // XCreateWindow returns an id before the server has accepted the request; the round trip brings
  // in any error to be tested.
  XSync(d, False);
  if (!topo || g_ultimo_erro) {
    if (topo) XDestroyWindow(d, topo);
    return falha("o sistema não abriu a janela do plugin");
  }
  const std::string t(titulo);
  XStoreName(d, topo, t.c_str());
  // XStoreName alone does not declare UTF-8, so the title is also set as _NET_WM_NAME for accented
  // letters.
  XChangeProperty(d, topo, g_tela.net_wm_name, g_tela.utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  XClassHint classe{const_cast<char*>("qz-plugins"), const_cast<char*>("QzPlugins")};
  XSetClassHint(d, topo, &classe);
  // With this protocol the close box sends a message; without it the window manager may cut the
  // whole connection.
  Atom protocolos[] = {g_tela.wm_delete};
  XSetWMProtocols(d, topo, protocolos, 1);
  fixar_tamanho(topo, W, H, posicao);
  // Always on top, no maximise box (move, minimise and close only), and a dark title bar.
  XChangeProperty(d, topo, g_tela.net_wm_state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&g_tela.net_wm_state_above), 1);
  // Xlib takes format 32 data as an array of long, even where long has 64 bits.
  const long motif[5] = {1, 4 | 8 | 32, 0, 0, 0};
  XChangeProperty(d, topo, g_tela.motif_hints, g_tela.motif_hints, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(motif), 5);
  XChangeProperty(d, topo, g_tela.gtk_tema, g_tela.utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>("dark"), 4);

  XSetWindowAttributes af{};
  af.background_pixel = pixel(FUNDO);
  // The plug-in gets a window of its own below the bar, so its drawing and its coordinates stay
  // clear of the bar.
  const Window filho = XCreateWindow(d, topo, 0, BARRA, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                     CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &af);
  XMapWindow(d, filho);
  XSync(d, False);
  if (!filho || g_ultimo_erro) {
    // Destroying the top-level window takes the child with it.
    XDestroyWindow(d, topo);
    XFlush(d);
    return falha("o sistema não abriu a janela do plugin");
  }

  g_registro[topo] = JanelaDoPlugin{std::string(inst), std::move(barra), {}, {}, filho, false};
  auto moldura = Ref<MolduraDaJanela>::adotar(new MolduraDaJanela(topo, filho));
  // The frame is set before attaching, because the plug-in may ask for the run loop or a new size
  // from within attached().
  vista->setFrame(moldura.get());
  if (vista->attached(reinterpret_cast<void*>(static_cast<std::uintptr_t>(filho)), kPlatformTypeX11EmbedWindowID) !=
      kResultOk) {
    vista->setFrame(nullptr);
    fechar_janela(topo);
    esquecer_registros_de(moldura.get());
    moldura.reset();
    vista.reset();
    return falha("o plugin não desenhou a janela");
  }
  XFlush(d);
  return JanelaAberta{std::move(vista), std::move(moldura), topo};
}

void mostrar_janela(JanelaX w) {
  Display* d = g_tela.dpy;
  if (!d) return;
  if (auto it = g_registro.find(w); it != g_registro.end()) it->second.visivel = true;
  XMapRaised(d, w);
  // Asked for on each showing, since a window manager may drop the state when the window is
  // withdrawn.
  enviar_ao_raiz(w, g_tela.net_wm_state, 1 /* add */, static_cast<long>(g_tela.net_wm_state_above), 0);
  enviar_ao_raiz(w, g_tela.net_active_window, 1, CurrentTime, 0);
  XFlush(d);
}

void reabrir_janela(const JanelaAberta& janela, const BarraDoHost& nova) {
  auto it = g_registro.find(janela.janela);
  if (it != g_registro.end()) {
    // Only the options and the switch are taken from `nova`; the name, owner, position and colour
    // stay as they were at opening.
    it->second.barra.opcoes = nova.opcoes;
    it->second.barra.ligado = nova.ligado;
    invalidar(janela.janela);
  }
  mostrar_janela(janela.janela);
}

void fechar_janela(JanelaX w) {
  if (g_menu && g_menu->dono == w) fechar_menu();
  // Once the entry is gone, events still queued for this window find nothing and are ignored.
  g_registro.erase(w);
  if (g_tela.dpy) {
    XDestroyWindow(g_tela.dpy, w);
    XFlush(g_tela.dpy);
  }
}

void fechar_editor(JanelaAberta janela) {
  // The view leaves the window while it still exists. It is released before the registrations are
  // dropped, so that it can still unregister its handlers itself, and the frame goes last because
  // the view may use it until then.
  if (janela.vista) janela.vista->removed();
  fechar_janela(janela.janela);
  janela.vista.reset();
  esquecer_registros_de(janela.moldura.get());
  janela.moldura.reset();
}

void atualizar_barra(JanelaX w, std::optional<bool> ligado, std::optional<std::vector<OpcaoDaBarra>> opcoes) {
  auto it = g_registro.find(w);
  if (it == g_registro.end()) return;
  if (ligado) it->second.barra.ligado = *ligado;
  // An absent value leaves the old one in place, whereas an empty list clears the options.
  if (opcoes) it->second.barra.opcoes = std::move(*opcoes);
  invalidar(w);
}

bool janela_visivel(JanelaX w) {
  auto it = g_registro.find(w);
  return it != g_registro.end() && it->second.visivel;
}

int descritor_da_tela() { return g_tela.dpy ? ConnectionNumber(g_tela.dpy) : -1; }

void bombear_mensagens() {
  Display* d = g_tela.dpy;
  if (!d) return;
  // XPending also counts events that Xlib has already read, for example during XSync, when the
  // socket itself shows nothing to read.
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    tratar_evento(ev);
  }
}

// Hands the events over in the order of the clicks and leaves the queue empty, so each is
// delivered once.
std::vector<Json> tirar_eventos_da_barra() { return std::exchange(g_eventos, {}); }

void encerrar_tela() {
  fechar_menu();
  if (g_tela.dpy) {
    XCloseDisplay(g_tela.dpy);
    // Back to a null display, so that a later tela() connects again and fetches new atoms.
    g_tela = Tela{};
  }
}

// Appends one descriptor and one id per registration, in the same order. The caller's own
// descriptors must come before them and nothing may be added after, because the dispatch counts
// from the end.
void acrescentar_descritores_do_laco(EsperaDoLaco& espera) {
  std::lock_guard l(g_m_laco);
  for (const auto& r : g_descritores) {
    espera.descritores.push_back({r.fd, POLLIN, 0});
    espera.registros.push_back(r.id);
  }
}

void despachar_descritores_do_laco(const EsperaDoLaco& espera) {
  for (std::size_t i = 0; i < espera.registros.size(); ++i) {
    // With 5 descriptors and 2 registrations, the plug-ins' entries are at 3 and 4.
    const pollfd& p = espera.descritores[espera.descritores.size() - espera.registros.size() + i];
    if (!(p.revents & (POLLIN | POLLERR | POLLHUP))) continue;
    Ref<IEventHandler> h;
    {
      // Looked up again by id, because a handler called earlier in this round may have
      // unregistered this one. The copied reference keeps it alive during the call.
      std::lock_guard l(g_m_laco);
      for (const auto& r : g_descritores)
        if (r.id == espera.registros[i]) h = r.h;
    }
    if (h) h->onFDIsSet(p.fd);
  }
}

void despachar_temporizadores(Relogio::Instante agora) {
  // The due timers are listed first and called afterwards, so a timer registered by a callback
  // waits for the next round.
  std::vector<std::uint64_t> vencidos;
  {
    std::lock_guard l(g_m_laco);
    for (const auto& t : g_temporizadores)
      if (t.proximo <= agora) vencidos.push_back(t.id);
  }
  for (std::uint64_t id : vencidos) {
    Ref<ITimerHandler> h;
    {
      std::lock_guard l(g_m_laco);
      for (auto& t : g_temporizadores)
        if (t.id == id) {
          h = t.h;
          // Counted from now, not from the missed time: a 10 ms timer due at 100 and served at 135
          // fires once and is next due at 145.
          t.proximo = agora + std::chrono::milliseconds(t.ms);
        }
    }
    if (h) h->onTimer();  // still registered at this moment
  }
}

// The earliest due time, possibly already past, for the caller to limit its wait; empty when no
// timer is registered.
std::optional<Relogio::Instante> proximo_temporizador() {
  std::lock_guard l(g_m_laco);
  std::optional<Relogio::Instante> r;
  for (const auto& t : g_temporizadores)
    if (!r || t.proximo < *r) r = t.proximo;
  return r;
}

}  // namespace qz::plugins
