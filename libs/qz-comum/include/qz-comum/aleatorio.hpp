#pragma once
// The random source. The real one reads the kernel's generator; tests install a seeded one.
#include <cstdint>
#include <span>

namespace qz {

class FonteAleatoria {
 public:
  virtual ~FonteAleatoria() = default;
  virtual void preencher(std::span<std::uint8_t> destino) = 0;
  std::uint64_t u64();
  // Uniform in [0, n), n > 0.
  std::uint64_t abaixo(std::uint64_t n);
};

class AleatorioDoSistema final : public FonteAleatoria {
 public:
  void preencher(std::span<std::uint8_t> destino) override;
};

// Deterministic (splitmix64) for tests.
class AleatorioDeTeste final : public FonteAleatoria {
 public:
  explicit AleatorioDeTeste(std::uint64_t semente) : estado_(semente) {}
  void preencher(std::span<std::uint8_t> destino) override;

 private:
  std::uint64_t estado_;
};

FonteAleatoria& aleatorio();
void instalar_aleatorio(FonteAleatoria* f);  // nullptr: back to the system's

}  // namespace qz
