#include "qz-comum/arquivos.hpp"
#include "qz-studio-motor/exportar/exportacao.hpp"
#include "qz-studio-motor/mistura/mistura.hpp"

namespace qz::motor {

namespace {

// The block mixer's work state for an export, with no meters. Every file starts from a new
// state: one left over from the file before would hold its tracks' ramps and chains, and each
// later file's track would count as newly added (and fade in).
class MisturaDaExportacao final : public RenderizadorDaExportacao {
 public:
  MisturaDaExportacao(fs::path pasta, std::shared_ptr<ClienteDePlugins> plugins)
      : pasta_(std::move(pasta)), plugins_(std::move(plugins)), e_(nova()) {}
  void comecar_item() override {
    if (usado_) e_ = nova();
    usado_ = false;
  }
  void preparar_bloco(const plano::Plano& plano, std::uint64_t posicao, std::uint64_t quadros, std::uint16_t canais,
                      std::span<float> saida) override {
    usado_ = true;
    motor::preparar_bloco(plano, *e_, posicao, quadros, canais, saida, {});
  }

 private:
  std::unique_ptr<EstadoDaMistura> nova() const {
    auto e = preparar_mistura(pasta_);
    e->plugins = plugins_;
    return e;
  }

  fs::path pasta_;
  std::shared_ptr<ClienteDePlugins> plugins_;
  std::unique_ptr<EstadoDaMistura> e_;
  bool usado_ = false;
};

}  // namespace

Resultado<std::unique_ptr<RenderizadorDaExportacao>> preparar_mistura_da_exportacao(
    const fs::path& pasta_do_projeto, std::shared_ptr<ClienteDePlugins> plugins) {
  (void)arquivos::elevar_limite_de_arquivos_abertos();
  return std::unique_ptr<RenderizadorDaExportacao>(
      std::make_unique<MisturaDaExportacao>(pasta_do_projeto, std::move(plugins)));
}

}  // namespace qz::motor
