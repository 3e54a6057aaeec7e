#pragma once
// Keep-awake requests to the system. Each request keeps the system (and, when asked, the
// display) awake until it is released. On Linux: a logind inhibitor lock over D-Bus ("sleep"
// for the system, "idle" for the display); a recording backend serves the tests.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qz::energia {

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

Inibidor& atual();
void instalar(Inibidor* i);  // nullptr: logind

}  // namespace qz::energia
