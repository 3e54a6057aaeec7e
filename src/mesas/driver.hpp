#pragma once
// The parameter map of the maker's consoles. Such a console is a flat table of u16 values
// addressed by u16 ids; a `Driver` translates between that table and the neutral vocabulary
// (caminho.hpp): neutral writes become native writes, native changes become neutral changes,
// and it tells the link core the table's size and which id means "read everything again".
//
// Two drivers exist: `DriverDeFamilia` for the three families ("12k", "32", "28"), which maps
// the basic parameters of the input channels, and `DriverDeTabelaFixa` for the 24-channel
// ZUN console, which also maps input sends and the aux and master output strips and keeps
// the master's solo apart from the others. `criar_driver` picks one from the catalogue.
//
// Drivers are immutable after construction and shared (`std::shared_ptr<const Driver>`):
// every operation may be called from any thread without locking.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "mesas/caminho.hpp"
#include "mesas/catalogo.hpp"
#include "mesas/evento.hpp"

namespace qz::mesas {

// One native write.
struct EscritaNativa {
  std::uint16_t id_nativo = 0;
  std::uint16_t valor_nativo = 0;
  // Bits of the current table value the write keeps: with the current value known the link
  // core sends (valor_nativo & ~mascara) | (atual & mascara), else valor_nativo.
  std::uint16_t mascara = 0;
  // 1 for switches (hi-Z, phase, phantom, mute, solo), 0 for levels (fader, pan, gain, send).
  // The link core merges a newer queued level write over an older one of the same id; 2 is
  // its own never-merged value and no driver produces it.
  std::uint8_t booleana = 0;
  std::uint8_t qualquer_eco = 0;  // always 0 from the drivers
  bool operator==(const EscritaNativa&) const = default;
};

// The current native value of an id, when the table mirror knows it.
using ValorAtual = std::function<std::optional<std::uint16_t>(std::uint16_t id)>;

class Driver {
 public:
  virtual ~Driver() = default;
  // The native writes of a neutral write, or nothing when this console does not map it.
  virtual std::optional<std::vector<EscritaNativa>> traduzir(const CaminhoDaMesa& caminho,
                                                             const ValorDaMesa& valor) const = 0;
  // The same, given the current table (called synchronously during the operation).
  virtual std::optional<std::vector<EscritaNativa>> traduzir_com_estado(const CaminhoDaMesa& caminho,
                                                                        const ValorDaMesa& valor,
                                                                        const ValorAtual& atual) const = 0;
  // The neutral changes of a native change (possibly none).
  virtual std::vector<MudancaNeutra> ler_mudanca(std::uint16_t id, std::uint16_t valor) const = 0;
  // The table holds ids 0 to N-1.
  virtual std::uint16_t tamanho_da_tabela() const = 0;
  // A change of this id makes the link core read the whole table again.
  virtual std::uint16_t id_de_releitura() const = 0;
  virtual std::uint32_t canais() const = 0;
};

// The layout of one input channel's block of parameters. The id of offset o on channel c
// (1-based) is base + (c - 1) * stride + o, in 16 bits.
struct GradeDeCanais {
  std::uint16_t hiz_presente;
  std::uint16_t hiz;
  std::uint16_t base;
  std::uint16_t passo;
  std::uint16_t phantom;
  std::uint16_t ganho;
  std::uint16_t fase;
  std::uint16_t mute;
  std::uint16_t pan;
  std::uint16_t fader;
  std::uint16_t solo_esquerdo;
  std::uint16_t solo_direito;
};

struct TabelaDaFamilia {
  GradeDeCanais grade;
  std::uint16_t tamanho_da_tabela;
  std::uint16_t id_de_releitura;
};
const TabelaDaFamilia& tabela_da_familia(Familia f);

// The value laws shared by both drivers. `canal` is the native channel (1-based), valid up
// to `limite`; hi-Z is written only when allowed and the grid has it.
std::optional<std::vector<EscritaNativa>> traduzir_escrita(const GradeDeCanais& grade, std::uint32_t canal,
                                                           std::uint32_t limite, bool hiz_permitido,
                                                           std::string_view grupo, std::string_view folha,
                                                           const ValorDaMesa& valor);
// The neutral change of a native input-channel parameter, as "entrada/<channel>/...".
std::optional<MudancaNeutra> ler_parametro(const GradeDeCanais& grade, std::uint32_t limite, std::uint16_t id,
                                           std::uint16_t valor);
// The fader law: 0 at or below -120 dB or not finite, else round(dB * 10) + 1200 in 0..1300.
std::uint16_t nivel_nativo(double db);

class DriverDeFamilia final : public Driver {
 public:
  // `canais` is the console's channel count; the "28" family gets its channel map from it.
  DriverDeFamilia(Familia familia, std::uint32_t canais);

  std::optional<std::vector<EscritaNativa>> traduzir(const CaminhoDaMesa& caminho,
                                                     const ValorDaMesa& valor) const override;
  std::optional<std::vector<EscritaNativa>> traduzir_com_estado(const CaminhoDaMesa& caminho,
                                                                const ValorDaMesa& valor,
                                                                const ValorAtual& atual) const override;
  std::vector<MudancaNeutra> ler_mudanca(std::uint16_t id, std::uint16_t valor) const override;
  std::uint16_t tamanho_da_tabela() const override { return tamanho_; }
  std::uint16_t id_de_releitura() const override { return releitura_; }
  std::uint32_t canais() const override { return canais_; }

  // "28" only: position n - 1 holds the native channel minus one of neutral input n. The
  // first four inputs are the last four native channels of the 32-channel grid.
  const std::optional<std::vector<std::uint32_t>>& mapa_de_canais() const { return mapa_de_canais_; }

 private:
  std::optional<std::vector<std::uint32_t>> mapa_de_canais_;
  GradeDeCanais grade_;
  std::uint32_t canais_;
  std::uint16_t tamanho_;
  std::uint16_t releitura_;
};

class DriverDeTabelaFixa final : public Driver {
 public:
  std::optional<std::vector<EscritaNativa>> traduzir(const CaminhoDaMesa& caminho,
                                                     const ValorDaMesa& valor) const override;
  // Exclusive solo: soloing a strip other than the master clears the master's four solo
  // values; clearing the last solo sets two of them back.
  std::optional<std::vector<EscritaNativa>> traduzir_com_estado(const CaminhoDaMesa& caminho,
                                                                const ValorDaMesa& valor,
                                                                const ValorAtual& atual) const override;
  std::vector<MudancaNeutra> ler_mudanca(std::uint16_t id, std::uint16_t valor) const override;
  std::uint16_t tamanho_da_tabela() const override { return 6093; }
  std::uint16_t id_de_releitura() const override { return 5131; }
  std::uint32_t canais() const override { return 24; }

  // The solo ids of every strip but the master, in the order the exclusive rule walks them.
  static const std::vector<std::uint16_t>& ids_de_solo();
};

// The driver of a console: by its catalogue row when the code is known (none for BEHRINGER
// and PRESONUS rows, the fixed table for ZUN, else the row's family with the row's channel
// count), else by the channel count (28 -> "28", 32 -> "32", other -> "12k"), else none.
std::shared_ptr<const Driver> criar_driver(std::optional<std::uint8_t> codigo, std::optional<std::uint32_t> canais);

}  // namespace qz::mesas
