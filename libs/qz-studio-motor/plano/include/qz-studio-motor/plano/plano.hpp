#pragma once
// The mix plan: what the engine plays, monitors or exports, and how.
//
// The front-end sends it as JSON; the program only reads it into these records, hands the
// result on by move and keeps nothing of the JSON. Reading is all or nothing: a refused
// value refuses the whole plan, and nothing is clamped or corrected on the way in.
//
// Frame counts are at the plan's `taxa`; channel numbers are zero-based; levels are dB.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qz-studio-motor/plano/etapas.hpp"

namespace qz::plano {

// Where a track or a bus goes: tagged by "tipo", in the declared order of the kinds
// "master", "direta", "estereo", "bus".
struct SaidaDaFaixa {
  struct Master {
    bool operator==(const Master&) const = default;
  };
  struct Direta {
    std::uint16_t canal = 0;
    bool operator==(const Direta&) const = default;
  };
  struct Estereo {
    std::uint16_t canal = 0;  // and canal + 1
    bool operator==(const Estereo&) const = default;
  };
  struct Bus {
    std::string id{};
    bool operator==(const Bus&) const = default;
  };
  std::variant<Master, Direta, Estereo, Bus> destino{};
  bool operator==(const SaidaDaFaixa&) const = default;
};

struct Regiao {
  std::string id{};
  std::string arquivo{};  // relative to the project folder
  std::uint64_t inicio = 0;
  std::uint64_t offset = 0;
  std::uint64_t duracao = 0;
  std::uint64_t fade_in = 0;
  std::uint64_t fade_out = 0;
  float ganho_db = 0;
  float curva_in = 0;
  float curva_out = 0;
  float normalizar_db = 0;
  std::uint64_t ate_loop = 0;
  bool operator==(const Regiao&) const = default;
};

struct SendDoPlano {
  std::string bus{};
  float nivel_db = 0;
  bool pre = false;
  bool operator==(const SendDoPlano&) const = default;
};

struct ProcessamentoDaFaixa {
  bool inverter = false;
  std::vector<SecaoDoFiltro> eq{};
  std::optional<GateDoPlano> gate{};
  std::optional<CompDoPlano> comp{};
  std::vector<EtapaDoPlano> cadeia{};
  bool operator==(const ProcessamentoDaFaixa&) const = default;
};

struct FaixaDoPlano {
  std::string id{};
  std::string nome{};
  bool mudo = false;
  bool solo = false;
  float volume_db = 0;
  float pan = 0;
  SaidaDaFaixa saida{};
  std::vector<Regiao> regioes{};
  std::vector<SendDoPlano> sends{};
  std::optional<ProcessamentoDaFaixa> processamento{};
  std::optional<std::uint16_t> monitor{};  // capture channel added while monitoring live
  bool operator==(const FaixaDoPlano&) const = default;
};

struct MasterDoPlano {
  float volume_db = 0;
  std::uint16_t saida_l = 0;
  std::uint16_t saida_r = 0;
  std::vector<EtapaDoPlano> cadeia{};
  bool mudo = false;
  bool operator==(const MasterDoPlano&) const = default;
};

struct BusDoPlano {
  std::string id{};
  std::string nome{};
  bool mudo = false;
  bool solo = false;
  float volume_db = 0;
  float pan = 0;
  SaidaDaFaixa saida{};
  std::vector<EtapaDoPlano> cadeia{};
  bool operator==(const BusDoPlano&) const = default;
};

struct TrechoDeTempo {
  std::uint64_t inicio = 0;
  double bpm = 0;
  std::uint32_t tempos = 0;  // beats per bar; 0 counts as 1
  bool operator==(const TrechoDeTempo&) const = default;
};

struct Clique {
  std::vector<TrechoDeTempo> trechos{};
  float volume_db = 0;
  std::optional<std::vector<std::uint16_t>> canais{};  // none: the master's two outputs
  bool operator==(const Clique&) const = default;
};

struct AnaliseDoPlano {
  std::string dono{};  // a track or bus id, or "__master"
  std::uint64_t posicao = 0;
  bool ativo = true;
  bool operator==(const AnaliseDoPlano&) const = default;
};

struct MedidorDePasta {
  std::string id{};
  std::vector<std::string> faixas{};
  bool operator==(const MedidorDePasta&) const = default;
};

struct Plano {
  std::uint32_t taxa = 0;
  std::vector<FaixaDoPlano> faixas{};
  MasterDoPlano master{};
  std::optional<Clique> clique{};
  std::vector<BusDoPlano> buses{};
  std::optional<AnaliseDoPlano> analise{};
  std::vector<MedidorDePasta> medidores_de_pasta{};
  bool operator==(const Plano&) const = default;
};

// ---- readers: each takes a JSON value and gives its record or the reading error ----
// The error texts are the JSON reader's own descriptions; no user ever sees them.
Resultado<Plano> ler_plano(const Json& valor);
Resultado<FaixaDoPlano> ler_faixa_do_plano(const Json& valor);
Resultado<Regiao> ler_regiao(const Json& valor);
Resultado<SendDoPlano> ler_send_do_plano(const Json& valor);
Resultado<SaidaDaFaixa> ler_saida_da_faixa(const Json& valor);
Resultado<MasterDoPlano> ler_master_do_plano(const Json& valor);
Resultado<BusDoPlano> ler_bus_do_plano(const Json& valor);
Resultado<ProcessamentoDaFaixa> ler_processamento_da_faixa(const Json& valor);

Resultado<Clique> ler_clique(const Json& valor);
Resultado<TrechoDeTempo> ler_trecho_de_tempo(const Json& valor);
Resultado<AnaliseDoPlano> ler_analise_do_plano(const Json& valor);
Resultado<MedidorDePasta> ler_medidor_de_pasta(const Json& valor);

// ---- what the commands that carry a plan answer ----
inline constexpr std::string_view TEXTO_PLANO_QUE_NAO_TOCA =
    "O projeto está com um formato que esta versão não toca.";
inline constexpr std::string_view TEXTO_PLANO_QUE_NAO_EXPORTA =
    "O projeto está com um formato que esta versão não exporta.";
// An engine slot whose lock a failed thread left broken.
inline constexpr std::string_view TEXTO_STUDIO_TRAVOU = "O Studio travou; feche e abra de novo.";

// `ler_plano` with the reader's description replaced by the command's fixed sentence; a plan
// whose `taxa` is 0 is refused too, since it is handed to an engine:
// for studio_tocar, studio_monitor_ligar, studio_trocar_plano and studio_monitor_plano...
Resultado<Plano> ler_plano_para_tocar(const Json& valor);
// ... and for studio_exportar and studio_exportar_previa (key "plano" of the request).
Resultado<Plano> ler_plano_para_exportar(const Json& valor);

}  // namespace qz::plano
