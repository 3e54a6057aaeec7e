#pragma once
// The UDP discovery engine: hellos and device-text requests to the consoles' link port, the
// collection of their answers for a bounded time, and the three probes built on them (by
// broadcast, by sweep, and of one address). Every probe blocks: callers run them off the
// runtime's workers.
//
// Probes share one process-wide socket with the console link when they get the probe lock
// within 300 ms, and use a private socket otherwise.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "descoberta/memorias.hpp"
#include "descoberta/alvos.hpp"
#include "mesas/texto_do_aparelho.hpp"

namespace qz::descoberta {

// A probe keeps at most this many answering addresses; a flood beyond it is dropped.
inline constexpr std::size_t MAXIMO_DE_RESPOSTAS = 1024;

struct RespostaOla {
  bool tem_codigo = false;
  std::uint8_t codigo = 0;
  std::optional<std::string> nome;
  bool operator==(const RespostaOla&) const = default;
};

enum class EstadoDoSocket : std::uint8_t { ok, quebrado, nenhum };

// One probe in progress. Dropping it ends it: a shared socket that sent and heard nothing at
// all, or that broke, is closed so that the next user opens a fresh one; then the handle is
// closed and the probe lock released.
class Sondagem {
 public:
  Sondagem() = default;
  Sondagem(Sondagem&& o) noexcept;
  Sondagem& operator=(Sondagem&& o) noexcept;
  Sondagem(const Sondagem&) = delete;
  Sondagem& operator=(const Sondagem&) = delete;
  ~Sondagem();

  std::map<std::uint32_t, RespostaColhida> respostas;  // the first hello of an address wins
  std::map<std::uint32_t, mesas::TextoDoAparelho> textos;  // the last text of an address wins
  std::uint32_t enviados = 0;
  int fd = -1;
  bool compartilhado = false;
  EstadoDoSocket estado = EstadoDoSocket::nenhum;

 private:
  void terminar();
};

Sondagem iniciar_sondagem();
// One datagram to the address's link port; a broken-socket error marks the probe.
void enviar_ao_console(Sondagem& s, std::span<const std::uint8_t> quadro, std::uint32_t ip);
void colher_respostas(Sondagem& s, std::uint32_t espera_ms, std::uint32_t minimo_ms, std::string_view via,
                      const std::vector<std::uint32_t>& esperados, bool por_texto);
// A type-0 frame with a good checksum; its model code (bytes 4, 5 = E0 01) and name.
std::optional<RespostaOla> ler_resposta_ola(std::span<const std::uint8_t> datagrama);
// The known addresses whose hello reply still matches what was remembered of it; the others
// have their identity forgotten.
std::set<std::uint32_t> podar_conhecidos(Sondagem& s, const std::set<std::uint32_t>& conhecidos);
void pedir_textos_direto(Sondagem& s, const std::set<std::uint32_t>& excluidos);

// Nothing when no socket could be opened.
std::optional<Sondagem> sondar_broadcast(const AlvosDaDescoberta& alvos, const std::set<std::uint32_t>& conhecidos);
struct ResultadoDaVarredura {
  std::vector<std::uint32_t> tcp;  // addresses that accepted a connection on the link port
  Sondagem sondagem;
};
ResultadoDaVarredura sondar_varredura(const std::vector<std::uint32_t>& enderecos,
                                      const std::set<std::uint32_t>& conhecidos);
// The device text of one address, from its own 10 s memory when the address was probed (or
// asked by discovery) shortly before; `fresca` always asks the console.
std::optional<mesas::TextoDoAparelho> sondar_endereco_direto(std::uint32_t ip, bool fresca = false);

// ---- direct-probe memory ----
struct EntradaDireta {
  std::chrono::steady_clock::time_point quando;
  std::optional<mesas::TextoDoAparelho> texto;
};
std::optional<EntradaDireta> ler_cache_direto(std::uint32_t ip);
// A probe that found nothing refreshes the time and keeps the last good text.
void guardar_no_cache_direto(std::uint32_t ip, std::chrono::steady_clock::time_point quando,
                             std::optional<mesas::TextoDoAparelho> texto);
// Tests: forgets every address the direct probe remembers.
void esquecer_cache_direto_para_teste();

}  // namespace qz::descoberta
