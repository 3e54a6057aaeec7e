// "Janela": a stereo pass-through with an editor of 320 x 200 that draws into the host's
// window through a display connection of its own, as Linux editors do. It waits for its
// connection through the host's run loop, and a run-loop timer turns it from red to green and
// makes one parameter edit. A click inside it asks the host to resize it to 360 x 220.
// "Janela Zero" reports a 0 x 0 editor (and never turns green); "Janela Recusa" fails to attach.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>

#include "base.hpp"

using namespace qz::plugins::teste;

namespace {

// The variants share all of the code and part in three places: attached() fails for recusa, only
// normal gets a timer, and zero changes the size reported before the first onSize. A zero view
// still opens its window and handles clicks.
enum class Tipo { normal, zero, recusa };

// X colour channels are 16 bits wide, so multiplying by 257 spreads 0..255 over the full range:
// 255 becomes 65535 and 200 becomes 51400.
unsigned long pixel_de(Display* d, int r, int g, int b) {
  XColor c{};
  c.red = static_cast<unsigned short>(r * 257);
  c.green = static_cast<unsigned short>(g * 257);
  c.blue = static_cast<unsigned short>(b * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
  return c.pixel;
}

class Vista final : public Implementa<Vista, IPlugView, ITimerHandler, IEventHandler> {
 public:
  Vista(Tipo tipo, IComponentHandler* manipulador) : tipo_(tipo), manipulador_(manipulador) {
    if (manipulador_) manipulador_->addRef();
  }
  // Detaching comes first, so a view destroyed without removed() still leaves the run loop before
  // its references go.
  ~Vista() {
    desligar();
    if (moldura_) moldura_->release();
    if (manipulador_) manipulador_->release();
  }
  // Each interface is a separate base with its own address, so the cast must match the iid asked
  // for. FUnknown goes through IPlugView to name one base.
  void* procurar(const char* iid) {
    if (e(iid, FUnknown_iid) || e(iid, IPlugView_iid)) return static_cast<IPlugView*>(this);
    if (e(iid, ITimerHandler_iid)) return static_cast<ITimerHandler*>(this);
    if (e(iid, IEventHandler_iid)) return static_cast<IEventHandler*>(this);
    return nullptr;
  }

  tresult isPlatformTypeSupported(FIDString t) override {
    return t && std::strcmp(t, kPlatformTypeX11EmbedWindowID) == 0 ? kResultTrue : kResultFalse;
  }
  tresult attached(void* pai, FIDString t) override {
    // A non-null dpy_ means already attached, so a second attach without removed() is refused.
    if (tipo_ == Tipo::recusa || isPlatformTypeSupported(t) != kResultTrue || dpy_) return kResultFalse;
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return kResultFalse;
    vermelho_ = pixel_de(dpy_, 200, 30, 30);
    verde_ = pixel_de(dpy_, 30, 200, 30);
    // It fills the host's window, whatever size it asked for.
    const Window mae = static_cast<Window>(reinterpret_cast<std::uintptr_t>(pai));
    Window raiz;
    int x, y;
    // The size starts at 1 x 1 because X rejects windows with a zero side, should the geometry
    // query leave these untouched.
    unsigned w = 1, h = 1, borda, prof;
    XGetGeometry(dpy_, mae, &raiz, &x, &y, &w, &h, &borda, &prof);
    XSetWindowAttributes a{};
    a.background_pixel = vermelho_;
    a.event_mask = ExposureMask | ButtonPressMask;
    janela_ = XCreateWindow(dpy_, mae, 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWBackPixel | CWEventMask, &a);
    XMapWindow(dpy_, janela_);
    // Xlib buffers requests; without the flush the window might not appear until some later call.
    XFlush(dpy_);
    // The run loop is reached through the frame, so setFrame() must come before attached().
    // Without a frame the window shows but stays red and ignores clicks.
    if (moldura_) {
      void* l = nullptr;
      if (moldura_->queryInterface(ptr(IRunLoop_iid), &l) == kResultOk && l) {
        // The reference obtained by the query is kept here and released in desligar().
        laco_ = static_cast<IRunLoop*>(l);
        laco_->registerEventHandler(static_cast<IEventHandler*>(this), ConnectionNumber(dpy_));
        if (tipo_ == Tipo::normal) laco_->registerTimer(static_cast<ITimerHandler*>(this), 30);
      }
    }
    return kResultOk;
  }
  tresult removed() override {
    desligar();
    return kResultOk;
  }
  tresult onWheel(float) override { return kResultOk; }
  tresult onKeyDown(char16, std::int16_t, std::int16_t) override { return kResultFalse; }
  tresult onKeyUp(char16, std::int16_t, std::int16_t) override { return kResultFalse; }
  tresult getSize(ViewRect* r) override {
    if (!r) return kInvalidArgument;
    *r = ViewRect{0, 0, largura(), altura()};
    return kResultOk;
  }
  tresult onSize(ViewRect* r) override {
    if (!r) return kInvalidArgument;
    // Only the extent counts: a rectangle from (10, 10) to (370, 230) gives 360 x 220. The raw
    // value is stored, and only the X call below raises it to at least 1.
    lw_ = r->right - r->left;
    lh_ = r->bottom - r->top;
    if (dpy_ && janela_) {
      XResizeWindow(dpy_, janela_, static_cast<unsigned>(std::max(lw_, 1)), static_cast<unsigned>(std::max(lh_, 1)));
      XFlush(dpy_);
    }
    return kResultOk;
  }
  tresult onFocus(TBool) override { return kResultOk; }
  tresult setFrame(IPlugFrame* f) override {
    // Taking the new reference before dropping the old one keeps the frame alive when the same one
    // is set again.
    if (f) f->addRef();
    if (moldura_) moldura_->release();
    moldura_ = f;
    return kResultOk;
  }
  tresult canResize() override { return kResultFalse; }
  tresult checkSizeConstraint(ViewRect*) override { return kResultOk; }

  void onTimer() override {
    // Only the first tick acts; the timer stays registered and later ticks return here.
    if (++ticks_ != 1 || !dpy_) return;
    XSetWindowBackground(dpy_, janela_, verde_);
    // Changing the background repaints nothing by itself; clearing the window makes the green
    // visible.
    XClearWindow(dpy_, janela_);
    XFlush(dpy_);
    if (manipulador_) {
      manipulador_->beginEdit(0);
      manipulador_->performEdit(0, 0.25);
      manipulador_->endEdit(0);
    }
  }
  void onFDIsSet(FileDescriptor) override {
    if (!dpy_) return;
    // Drain everything: events Xlib has already read into its queue would not make the descriptor
    // readable again.
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == ButtonPress && moldura_) {
        ViewRect r{0, 0, 360, 220};
        // This only asks; the stored size and the window change when the host calls onSize().
        moldura_->resizeView(this, &r);
      }
    }
  }

 private:
  // Negative means no onSize() yet, so a size of 0 set by the host is kept rather than replaced by
  // the default.
  int largura() const { return lw_ >= 0 ? lw_ : (tipo_ == Tipo::zero ? 0 : 320); }
  int altura() const { return lh_ >= 0 ? lh_ : (tipo_ == Tipo::zero ? 0 : 200); }
  // Runs from both removed() and the destructor; the nulled pointers make a repeat harmless. The
  // handlers leave the loop before the display closes, so the loop never watches a closed
  // descriptor.
  void desligar() {
    if (laco_) {
      laco_->unregisterTimer(static_cast<ITimerHandler*>(this));
      laco_->unregisterEventHandler(static_cast<IEventHandler*>(this));
      laco_->release();
      laco_ = nullptr;
    }
    if (dpy_) {
      XDestroyWindow(dpy_, janela_);
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
      janela_ = 0;
    }
  }

  Tipo tipo_;
  IComponentHandler* manipulador_;
  IPlugFrame* moldura_ = nullptr;
  IRunLoop* laco_ = nullptr;
  Display* dpy_ = nullptr;
  Window janela_ = 0;
  unsigned long vermelho_ = 0, verde_ = 0;
  int ticks_ = 0;
  int lw_ = -1, lh_ = -1;
};

class Janela : public Componente {
 public:
  explicit Janela(Tipo tipo) : Componente(Config{{2}, {2}, true, true, nullptr}), tipo_(tipo) {}
  // The view takes the handler held at this moment; one set later does not reach a view already
  // made.
  IPlugView* vista() override { return new Vista(tipo_, manipulador_); }

 private:
  Tipo tipo_;
};

}  // namespace

QZ_ENTRADAS_DO_MODULO

QZ_EXPORTAR IPluginFactory* GetPluginFactory() {
  return fabrica_unica([] {
    return std::vector<ClasseDeTeste>{
        {cid_de(0x500), kVstAudioEffectClass, "Janela", [] { return static_cast<IComponent*>(new Janela(Tipo::normal)); }},
        {cid_de(0x501), kVstAudioEffectClass, "Janela Zero",
         [] { return static_cast<IComponent*>(new Janela(Tipo::zero)); }},
        {cid_de(0x502), kVstAudioEffectClass, "Janela Recusa",
         [] { return static_cast<IComponent*>(new Janela(Tipo::recusa)); }},
    };
  });
}
