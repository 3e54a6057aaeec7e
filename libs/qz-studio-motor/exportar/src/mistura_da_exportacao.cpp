#include "qz-studio-motor/exportar/exportacao.hpp"
#include "qz-studio-motor/mistura/mistura.hpp"

namespace qz::motor {

namespace {

// The block mixer's work state for an export: one state serves every file of the job, in turn,
// with no meters.
class MisturaDaExportacao final : public RenderizadorDaExportacao {
 public:
  explicit MisturaDaExportacao(std::unique_ptr<EstadoDaMistura> e) : e_(std::move(e)) {}
  void preparar_bloco(const plano::Plano& plano, std::uint64_t posicao, std::uint64_t quadros, std::uint16_t canais,
                      std::span<float> saida) override {
    motor::preparar_bloco(plano, *e_, posicao, quadros, canais, saida, {});
  }

 private:
  std::unique_ptr<EstadoDaMistura> e_;
};

}  // namespace

Resultado<std::unique_ptr<RenderizadorDaExportacao>> preparar_mistura_da_exportacao(const fs::path& pasta_do_projeto) {
  return std::unique_ptr<RenderizadorDaExportacao>(std::make_unique<MisturaDaExportacao>(preparar_mistura(pasta_do_projeto)));
}

}  // namespace qz::motor
