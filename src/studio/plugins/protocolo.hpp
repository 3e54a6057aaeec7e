#pragma once
// The host's line protocol: numbered JSON requests on the child's input, and the reader thread
// that takes the child's output apart into replies, "pronto", latencies and events.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "qz-comum/json.hpp"
#include "studio/plugins/plugins.hpp"

namespace qz::studio::plugins {

inline constexpr std::size_t BUFFER_DE_LEITURA = 8192;

// The host's output taken apart into lines as it comes: each whole line is handled (a reply
// wakes its request; "pronto", "latencia" and the other events), a line longer than
// MAIOR_LINHA is dropped whole. False once a line is not UTF-8: the reader stops there.
class LinhasDoHost {
 public:
  static constexpr std::size_t MAIOR_LINHA = 16u << 20;
  explicit LinhasDoHost(LadoDoLeitor& lado) : lado_(lado) {}
  bool tomar(std::string_view bytes);

 private:
  LadoDoLeitor& lado_;
  std::string linha_;
  bool descartando_ = false;
};

// Reads the host's output until it ends, then marks the host gone, ends its group, collects the
// child and wakes every waiting request (the reader thread's body).
void ler_linhas_do_host(std::shared_ptr<LadoDoLeitor> lado, int fd);

// A request {"cmd":cmd,"inst":inst}.
json::Json pedido(std::string_view cmd, std::string_view inst);
// A reply's "latencia": a non-negative integer, else 0.
std::uint32_t latencia_da_resposta(const json::Json& r);

}  // namespace qz::studio::plugins
