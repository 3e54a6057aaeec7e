#pragma once
// TCP reachability checks of many addresses at once on the calling thread: each check is a
// non-blocking connect, and one poll() watches them all. The searches check their ports here,
// so that a hundred addresses cost no hundred threads; the sockets in flight across the whole
// program are bounded too (a flood of searches waits for places, it never opens without end).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qz::rede {

// Checks in flight at once, every search of the program together.
inline constexpr std::size_t LIMITE_DE_SONDAS_TCP = 1024;

class SondasTcp {
 public:
  using Instante = std::chrono::steady_clock::time_point;

  SondasTcp() = default;
  SondasTcp(const SondasTcp&) = delete;
  SondasTcp& operator=(const SondasTcp&) = delete;
  // What is still in flight is closed (and counts as closed).
  ~SondasTcp();

  // Starts the check of ip:porta, which ends within `prazo`; `indice` names it in `abertas`.
  // While every place of the program is taken it serves its own checks, or waits, first.
  void iniciar(std::size_t indice, std::uint32_t ip, std::uint16_t porta, std::chrono::milliseconds prazo);
  // Serves the checks in flight until `ate`, or until none is left.
  void esperar_ate(Instante ate);
  void esperar_todas();
  std::size_t em_voo() const { return em_voo_.size(); }

  // The indices of the checks that connected, in the order they did.
  std::vector<std::size_t> abertas;

 private:
  struct Sonda {
    int fd;
    std::size_t indice;
    Instante fim;
  };
  // One wait of poll, at most until `ate`; then every check that ended is taken out.
  void servir(Instante ate);
  void encerrar(std::size_t i);

  std::vector<Sonda> em_voo_;
};

// Each address checked on `porta` within `prazo`, all at once; the answers in list order.
std::vector<bool> portas_tcp_abertas(std::span<const std::uint32_t> ips, std::uint16_t porta,
                                     std::chrono::milliseconds prazo);

// Checks in flight now, all callers (tests).
std::size_t sondas_tcp_em_voo();

}  // namespace qz::rede
