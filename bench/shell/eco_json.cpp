// The bare reference of the shell's round trip: one thread that reads a JSON call a line, parses
// it with nlohmann and writes the answer the shell gives to get_network_permission under the
// call's id, one write a line, as soon as the line is read.
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

bool escrever_tudo(std::string_view s) {
  while (!s.empty()) {
    const ssize_t k = ::write(STDOUT_FILENO, s.data(), s.size());
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(k));
  }
  return true;
}

}  // namespace

int main() {
  std::string linha;
  char bloco[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, bloco, sizeof bloco);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    std::string saida;
    for (std::string_view resto(bloco, static_cast<std::size_t>(n)); !resto.empty();) {
      const auto fim = resto.find('\n');
      linha.append(resto.substr(0, fim));
      if (fim == std::string_view::npos) break;
      resto.remove_prefix(fim + 1);
      const nlohmann::json chamada = nlohmann::json::parse(linha, nullptr, false);
      linha.clear();
      if (chamada.is_discarded() || !chamada.is_object()) continue;
      nlohmann::json r = nlohmann::json::object();
      r["id"] = chamada.value("id", nlohmann::json());
      r["ok"] = {{"status", nullptr}, {"canRequest", nullptr}};
      saida += r.dump();
      saida += '\n';
    }
    if (!saida.empty() && !escrever_tudo(saida)) return 1;
  }
}
