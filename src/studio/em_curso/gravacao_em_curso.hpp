#pragma once
// The recording slot's content, for the recording commands and the take recovery (which
// leaves out the take that records).
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qz-comum/trava.hpp"
#include "qz-studio-motor/disco/sessao.hpp"
#include "qz-studio-projeto/documento.hpp"
#include "studio/em_curso/gravacao.hpp"

namespace qz::studio {

struct GravacaoEmCurso {
  struct Vigia {
    bool vigiando = false;
    std::uint64_t contador = 0;
    Relogio::Instante desde{};
  } vigia;
  std::unique_ptr<motor::SessaoDeGravacao> sessao;
  std::filesystem::path projeto;
  std::string aparelho;
  std::vector<motor::FaixaPedida> faixas;
  std::uint64_t ponto = 0;
  std::int64_t inicio = 0;
  std::uint32_t numero = 0;
  std::uint32_t taxa = 0;
};

TravaEnvenenavel<std::optional<GravacaoEmCurso>>& gravacao_em_curso();

// A take taken out of the slot, whose finish may still be writing its files and journal. Made
// while the slot's lock is held, so that a take is always either in the slot or listed here
// until it is finished and dropped: the recovery leaves both alone.
class TomadaRetirada {
 public:
  explicit TomadaRetirada(std::optional<GravacaoEmCurso> g);
  TomadaRetirada(const TomadaRetirada&) = delete;
  TomadaRetirada& operator=(const TomadaRetirada&) = delete;
  ~TomadaRetirada();
  std::optional<GravacaoEmCurso> g;

 private:
  std::optional<std::filesystem::path> pasta_;
};
// The folders of the take in the slot and of those still being finished.
std::vector<std::filesystem::path> pastas_com_escritor();

// The outcome of the last automatic stop, until the page collects it.
struct GravacaoParada {
  json::Json painel;
  Resultado<projeto::Tomada> resultado;
};
TravaEnvenenavel<std::optional<GravacaoParada>>& ultima_gravacao();

// The panel of a take ("parou_por" as given); reading it takes the peaks.
json::Json montar_painel(GravacaoEmCurso& g, std::optional<ParadaDaPlaca> parou_por);
// Finishes the session with the reason and adds the take to its project.
// `perdidos`, when given, receives the frames the take lost: dropped on a full ring, or filled
// with silence where the device skipped.
Resultado<projeto::Tomada> fechar_e_acrescentar(GravacaoEmCurso g, motor::MotivoDaParada motivo,
                                                std::uint64_t* perdidos = nullptr);

}  // namespace qz::studio
