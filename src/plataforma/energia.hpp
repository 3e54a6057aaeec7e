#pragma once
// Keep-awake requests to the system. Each request keeps the system (and, when asked, the
// display) awake until it is released. On Linux: a logind inhibitor lock over D-Bus ("sleep"
// for the system, "idle" for the display) and, for the display, the session's screen-saver
// inhibit where the desktop offers it (screen blankers mostly ignore logind's "idle"); a
// recording backend serves the tests. Every bus wait has a limit.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qz::plataforma {

// The execution-state flags of a request (their values as the rest of the program knows them).
inline constexpr std::uint32_t ES_CONTINUOUS = 0x80000000u;
inline constexpr std::uint32_t ES_SYSTEM_REQUIRED = 0x00000001u;
inline constexpr std::uint32_t ES_DISPLAY_REQUIRED = 0x00000002u;

struct DadosDoPedido {
  std::uint32_t bandeiras = 0;
  std::string motivo;
  std::string nome_do_app;
  std::string id_do_app;
};

class Inibidor {
 public:
  virtual ~Inibidor() = default;
  // A new request; its handle, or nothing when the system refused it.
  virtual std::optional<std::uint64_t> pedir(const DadosDoPedido& d) = 0;
  virtual void liberar(std::uint64_t pedido) = 0;
};

// logind's Inhibit on the system bus, in "block" mode; a request is its file descriptor.
class InibidorLogind final : public Inibidor {
 public:
  std::optional<std::uint64_t> pedir(const DadosDoPedido& d) override;
  void liberar(std::uint64_t pedido) override;
  // What the flags ask of logind: "sleep", "sleep:idle".
  static std::string o_que_inibir(std::uint32_t bandeiras);
};

// The session's org.freedesktop.ScreenSaver Inhibit, for requests that keep the display on; a
// request is its cookie, held on the connection that took it (desktops drop the inhibits of a
// connection that goes).
class InibidorDaTela final : public Inibidor {
 public:
  ~InibidorDaTela() override;
  std::optional<std::uint64_t> pedir(const DadosDoPedido& d) override;
  void liberar(std::uint64_t pedido) override;

 private:
  struct Mantido;
  static void liberar_mantido(Mantido& m);
  std::mutex m_;
  std::map<std::uint64_t, std::shared_ptr<Mantido>> mantidos_;
  std::uint64_t proximo_ = 1;
};

// What the program uses: logind, and the screen saver too for the display; one request holds
// both and is released as one. Granted when either took it.
class InibidorDoSistema final : public Inibidor {
 public:
  std::optional<std::uint64_t> pedir(const DadosDoPedido& d) override;
  void liberar(std::uint64_t pedido) override;

 private:
  struct Par {
    std::optional<std::uint64_t> logind, tela;
  };
  InibidorLogind logind_;
  InibidorDaTela tela_;
  std::mutex m_;
  std::map<std::uint64_t, Par> pares_;
  std::uint64_t proximo_ = 1;
};

// Records what is asked and the flags in force (the union of the requests held).
class InibidorGravado final : public Inibidor {
 public:
  std::optional<std::uint64_t> pedir(const DadosDoPedido& d) override;
  void liberar(std::uint64_t pedido) override;

  std::uint32_t em_vigor();
  std::vector<DadosDoPedido> vigentes();
  std::size_t pedidos_feitos();
  std::size_t liberacoes();
  void falhar_proximos(bool falhar);

 private:
  std::mutex m_;
  std::map<std::uint64_t, DadosDoPedido> vigentes_;
  std::uint64_t proximo_ = 1;
  std::size_t feitos_ = 0, liberados_ = 0;
  bool falhar_ = false;
};

Inibidor& inibidor_atual();
void instalar_inibidor(Inibidor* i);  // nullptr: the system's (InibidorDoSistema)

}  // namespace qz::plataforma
