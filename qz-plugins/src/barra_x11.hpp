#pragma once
// Editor windows on X11: a top-level window with the host bar (cairo) above a child window
// that the plug-in's view embeds into, the frame object that views resize through, and the
// run loop that Linux editors register their descriptors and timers with. Everything runs on
// the server's main thread, except resizeView, which touches only the two windows.
#include <poll.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "barra.hpp"
#include "objeto.hpp"
#include "qz-comum/relogio.hpp"
#include "qz-comum/resultado.hpp"

namespace qz::plugins {

using JanelaX = unsigned long;  // an X window id

inline constexpr int LARGURA_PADRAO_DA_VISTA = 600;
inline constexpr int ALTURA_PADRAO_DA_VISTA = 400;

class MolduraDaJanela final : public vst3::IPlugFrame, public vst3::IRunLoop {
 public:
  MolduraDaJanela(JanelaX topo, JanelaX filho) : topo_(topo), filho_(filho) {}
  ~MolduraDaJanela() = default;

  vst3::tresult queryInterface(const char* iid, void** obj) noexcept override;
  std::uint32_t addRef() noexcept override;
  std::uint32_t release() noexcept override;

  vst3::tresult resizeView(vst3::IPlugView* vista, vst3::ViewRect* retangulo) noexcept override;

  vst3::tresult registerEventHandler(vst3::IEventHandler* h, vst3::FileDescriptor fd) noexcept override;
  vst3::tresult unregisterEventHandler(vst3::IEventHandler* h) noexcept override;
  vst3::tresult registerTimer(vst3::ITimerHandler* h, vst3::TimerInterval ms) noexcept override;
  vst3::tresult unregisterTimer(vst3::ITimerHandler* h) noexcept override;

  JanelaX topo() const { return topo_; }
  JanelaX filho() const { return filho_; }

 private:
  std::atomic<std::int64_t> conta_{1};
  JanelaX topo_, filho_;
};

struct JanelaAberta {
  Ref<vst3::IPlugView> vista;
  Ref<MolduraDaJanela> moldura;
  JanelaX janela = 0;
};

// Once, before any other thread may call Xlib: thread support and an error handler that only
// records (the default one would end the process).
void preparar_x11();

Resultado<JanelaAberta> abrir_janela(std::string_view inst, vst3::IEditController* controlador,
                                     std::string_view titulo, BarraDoHost barra);
void reabrir_janela(const JanelaAberta& janela, const BarraDoHost& nova);
void mostrar_janela(JanelaX janela);
void fechar_editor(JanelaAberta janela);
void fechar_janela(JanelaX janela);
void atualizar_barra(JanelaX janela, std::optional<bool> ligado, std::optional<std::vector<OpcaoDaBarra>> opcoes);
// False once the user has closed it (the window is only hidden then), or when unknown.
bool janela_visivel(JanelaX janela);

// The main loop's side.
int descritor_da_tela();  // the X connection, -1 while no display is open
void bombear_mensagens();
std::vector<Json> tirar_eventos_da_barra();
void encerrar_tela();

// The run loop: descriptors to wait on, what to call when they are ready, and the timers.
struct EsperaDoLaco {
  std::vector<pollfd> descritores;
  std::vector<std::uint64_t> registros;  // one per descriptor
};
void acrescentar_descritores_do_laco(EsperaDoLaco& espera);
void despachar_descritores_do_laco(const EsperaDoLaco& espera);
void despachar_temporizadores(Relogio::Instante agora);
std::optional<Relogio::Instante> proximo_temporizador();

}  // namespace qz::plugins
