/*
 * Converts both ways between neutral paths with values and native ids with u16 values. Writing
 * checks the path, finds the channel or output block, turns the value into native units and
 * computes the id; reading divides the id by the block stride to recover channel and offset, then
 * undoes the value law. Both drivers share the input-channel laws, so a change in
 * `traduzir_escrita` needs its mirror in `decodificar`. The fixed-table driver adds sends, output
 * strips and solo masks, and its state-aware write adds the master solo rule. A path or id without
 * a mapping gives an empty result, not an error.
 */
#include "mesas/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qz::mesas {

namespace {

// Values follow the field order of `GradeDeCanais`: here the base is 64 and the stride 62, so the
// fader of channel 2 is 64 + 62 + 12 = 138. The three grids differ in base, stride and the two
// solo offsets.
constexpr GradeDeCanais GRADE_12K{1, 0, 64, 62, 1, 8, 9, 10, 11, 12, 23, 24};
constexpr GradeDeCanais GRADE_32{1, 0, 63, 72, 1, 8, 9, 10, 11, 12, 31, 32};
constexpr GradeDeCanais GRADE_28{1, 0, 63, 76, 1, 8, 9, 10, 11, 12, 31, 32};

const TabelaDaFamilia TABELA_12K{GRADE_12K, 3630, 3007};
const TabelaDaFamilia TABELA_32{GRADE_32, 6147, 4979};
const TabelaDaFamilia TABELA_28{GRADE_28, 6299, 5131};

// The "28" grid spans 32 native channels; the channel map points into it.
constexpr std::uint32_t CANAIS_DA_GRADE_28 = 32;

// `canal` must be at least 1, since the unsigned subtraction would wrap on 0; the callers check
// the range first.
std::uint16_t id_do_canal(const GradeDeCanais& g, std::uint32_t canal, std::uint16_t deslocamento) {
  const std::uint64_t id = std::uint64_t{g.base} + std::uint64_t{canal - 1} * g.passo + deslocamento;
  return static_cast<std::uint16_t>(id);  // the link's ids are 16 bits; larger ones wrap
}

// The switch flag comes before the mask here, the reverse of their order in `EscritaNativa`.
EscritaNativa escrita(std::uint16_t id, std::uint16_t valor, std::uint8_t booleana, std::uint16_t mascara = 0) {
  return EscritaNativa{id, valor, mascara, booleana, 0};
}

std::optional<double> numero_finito(const ValorDaMesa& v) {
  const double* n = v.numero();
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return *n;
}

// Native 0 means no level at all, not -120 dB, so it reads as an empty value. Otherwise 1200 is 0
// dB and each step is 0.1 dB: 1100 reads as -10 dB.
std::optional<double> nivel_lido(std::uint16_t v) {
  if (v == 0) return std::nullopt;
  return (static_cast<double>(v) - 1200.0) / 10.0;
}

// A native input-channel parameter: its channel and its neutral tail and value.
struct ParametroLido {
  // Native channel, counted from 1; a driver with a channel map renumbers it before building the
  // path.
  std::uint32_t canal;
  std::string_view cauda;
  ValorDeMudanca valor;
};

// Inverse of `id_do_canal`. In the "12k" grid id 138 gives d = 74, so channel 74 / 62 + 1 = 2 and
// offset 74 % 62 = 12, the fader. Ids below the base, past the channel limit or at an unmapped
// offset give nothing.
std::optional<ParametroLido> decodificar(const GradeDeCanais& g, std::uint32_t limite, std::uint16_t id,
                                         std::uint16_t v) {
  if (id < g.base || g.passo == 0) return std::nullopt;
  const std::uint32_t d = id - g.base;
  const std::uint32_t canal = d / g.passo + 1;
  const std::uint32_t o = d % g.passo;
  if (canal > limite) return std::nullopt;
  if (o == g.fader) return ParametroLido{canal, "strip/fader", nivel_lido(v)};
  // Native 0 to 200 is -100 to 100, and larger values read as full right.
  if (o == g.pan) return ParametroLido{canal, "strip/pan", std::optional<double>(v < 200 ? double(v) - 100.0 : 100.0)};
  // Mute, like phase below, is stored inverted: native 0 means on. The writes in
  // `traduzir_escrita` invert them the same way.
  if (o == g.mute) return ParametroLido{canal, "strip/mute", v == 0};
  // Either side reports the strip's solo, so a change of both ids yields the same neutral change
  // twice.
  if (o == g.solo_esquerdo || o == g.solo_direito) return ParametroLido{canal, "strip/solo", v != 0};
  if (o == g.ganho) return ParametroLido{canal, "pre/ganho", std::optional<double>(double(v))};
  if (o == g.phantom) return ParametroLido{canal, "pre/phantom", v != 0};
  if (o == g.fase) return ParametroLido{canal, "pre/fase", v == 0};
  if (g.hiz_presente == 1 && o == g.hiz) return ParametroLido{canal, "pre/hiz", v != 0};
  return std::nullopt;
}

// Takes the channel apart from `p` because the neutral input number can differ from the native one
// in the "28" family.
MudancaNeutra mudanca_de_entrada(std::uint32_t canal, const ParametroLido& p) {
  return MudancaNeutra{fmt::format("entrada/{}/{}", canal, p.cauda), p.valor};
}

const CaminhoDaMesa::ParametroDeFaixa* parametro_de_entrada(const CaminhoDaMesa& c) {
  const auto* p = c.como<CaminhoDaMesa::ParametroDeFaixa>();
  if (!p || p->origem.especie != "entrada") return nullptr;
  return p;
}

}  // namespace

const TabelaDaFamilia& tabela_da_familia(Familia f) {
  switch (f) {
    case Familia::f12k: return TABELA_12K;
    case Familia::f32: return TABELA_32;
    case Familia::f28: return TABELA_28;
  }
  return TABELA_12K;
}

// Positive infinity also gives 0 rather than the top of the range, so a broken number silences
// instead of going loud. A finite 15 dB becomes 1350 and is held at 1300, which is +10 dB.
std::uint16_t nivel_nativo(double db) {
  if (!std::isfinite(db) || db <= -120.0) return 0;
  const double n = std::round(db * 10.0) + 1200.0;
  return static_cast<std::uint16_t>(std::clamp(n, 0.0, 1300.0));
}

// The value's type must suit the leaf: a number for a switch, or a boolean for a level, falls
// through to the empty result at the end, as does an unknown group or leaf.
std::optional<std::vector<EscritaNativa>> traduzir_escrita(const GradeDeCanais& g, std::uint32_t canal,
                                                           std::uint32_t limite, bool hiz_permitido,
                                                           std::string_view grupo, std::string_view folha,
                                                           const ValorDaMesa& valor) {
  if (canal < 1 || canal > limite) return std::nullopt;
  auto id = [&](std::uint16_t o) { return id_do_canal(g, canal, o); };
  const bool* b = valor.booleano();
  if (grupo == "strip") {
    // A non-finite fader is still written, as 0, whereas pan and gain refuse such a number.
    if (folha == "fader" && valor.numero()) return std::vector{escrita(id(g.fader), nivel_nativo(*valor.numero()), 0)};
    if (folha == "pan") {
      if (auto n = numero_finito(valor)) {
        const double pan = std::round(std::clamp(*n, -100.0, 100.0)) + 100.0;
        return std::vector{escrita(id(g.pan), static_cast<std::uint16_t>(pan), 0)};
      }
    }
    if (folha == "mute" && b) return std::vector{escrita(id(g.mute), *b ? 0 : 1, 1)};
    if (folha == "solo" && b) {
      // Solo on is written as 1200, the number the level law gives for 0 dB; reading accepts any
      // nonzero value as on.
      const std::uint16_t v = *b ? 1200 : 0;
      return std::vector{escrita(id(g.solo_esquerdo), v, 1), escrita(id(g.solo_direito), v, 1)};
    }
  } else if (grupo == "pre") {
    if (folha == "ganho") {
      if (auto n = numero_finito(valor)) {
        // Gain is passed on in whole units without scaling. The clamp comes before the cast
        // because converting an out-of-range double to u16 is undefined.
        const double ganho = std::clamp(std::round(*n), 0.0, 65535.0);
        return std::vector{escrita(id(g.ganho), static_cast<std::uint16_t>(ganho), 0)};
      }
    }
    if (folha == "phantom" && b) return std::vector{escrita(id(g.phantom), *b ? 1 : 0, 1)};
    if (folha == "fase" && b) return std::vector{escrita(id(g.fase), *b ? 0 : 1, 1)};
    if (folha == "hiz" && b && hiz_permitido && g.hiz_presente == 1)
      return std::vector{escrita(id(g.hiz), *b ? 1 : 0, 1)};
  }
  return std::nullopt;
}

// Reports the native channel number unchanged, so it suits grids used without a channel map.
std::optional<MudancaNeutra> ler_parametro(const GradeDeCanais& g, std::uint32_t limite, std::uint16_t id,
                                           std::uint16_t valor) {
  auto p = decodificar(g, limite, id, valor);
  if (!p) return std::nullopt;
  return mudanca_de_entrada(p->canal, *p);
}

// ---- family driver ----

DriverDeFamilia::DriverDeFamilia(Familia familia, std::uint32_t canais) : canais_(canais) {
  const auto& t = tabela_da_familia(familia);
  grade_ = t.grade;
  tamanho_ = t.tamanho_da_tabela;
  releitura_ = t.id_de_releitura;
  if (familia == Familia::f28) {
    std::vector<std::uint32_t> mapa{28, 29, 30, 31};
    // For 28 channels the map becomes 28, 29, 30, 31, 0, 1, ... 23, so input 5 is native channel
    // 1. The test for more than 4 keeps `canais - 4` from wrapping.
    for (std::uint32_t n = 0; canais > 4 && n < canais - 4; ++n) mapa.push_back(n);
    mapa_de_canais_ = std::move(mapa);
  }
}

std::optional<std::vector<EscritaNativa>> DriverDeFamilia::traduzir(const CaminhoDaMesa& caminho,
                                                                    const ValorDaMesa& valor) const {
  const auto* p = parametro_de_entrada(caminho);
  if (!p) return std::nullopt;
  std::uint32_t canal = p->origem.indice_da_faixa;
  std::uint32_t limite = canais_;
  if (mapa_de_canais_) {
    if (canal < 1 || canal > mapa_de_canais_->size()) return std::nullopt;
    canal = (*mapa_de_canais_)[canal - 1] + 1;
    // The limit must be that of the grid: input 1 maps to native channel 29, which the console's
    // own count of 28 would refuse.
    limite = CANAIS_DA_GRADE_28;
  }
  // Hi-Z is passed as not allowed, so this driver reports hi-Z changes but does not write them.
  return traduzir_escrita(grade_, canal, limite, false, p->grupo_canonico, p->folha, valor);
}

// The current table is ignored, since this driver has no rule linking one strip's solo to
// another's.
std::optional<std::vector<EscritaNativa>> DriverDeFamilia::traduzir_com_estado(const CaminhoDaMesa& caminho,
                                                                               const ValorDaMesa& valor,
                                                                               const ValorAtual&) const {
  return traduzir(caminho, valor);
}

std::vector<MudancaNeutra> DriverDeFamilia::ler_mudanca(std::uint16_t id, std::uint16_t valor) const {
  if (!mapa_de_canais_) {
    auto p = decodificar(grade_, canais_, id, valor);
    if (!p) return {};
    return {mudanca_de_entrada(p->canal, *p)};
  }
  auto p = decodificar(grade_, CANAIS_DA_GRADE_28, id, valor);
  if (!p) return {};
  const auto& mapa = *mapa_de_canais_;
  // Searches the map backwards: native channel 29 is stored as 28, found at position 0, and
  // becomes input 1. Native channels outside the map, such as 25 to 28 on a 28-channel console,
  // are dropped.
  auto it = std::find(mapa.begin(), mapa.end(), p->canal - 1);
  if (it == mapa.end()) return {};
  return {mudanca_de_entrada(static_cast<std::uint32_t>(it - mapa.begin()) + 1, *p)};
}

// ---- fixed-table driver ----

namespace {

constexpr std::uint32_t CANAIS_FIXOS = 24;
constexpr std::uint16_t BASE_DE_SAIDAS = 3042;
constexpr std::uint16_t BLOCO_DE_SAIDA = 109;
constexpr std::uint32_t BLOCO_MASTER_L = 16;
constexpr std::uint32_t BLOCO_MASTER_R = 17;
constexpr std::uint16_t SAIDA_FADER = 0, SAIDA_MUTE = 2, SAIDA_SOLO_L = 12, SAIDA_SOLO_R = 13;
// The solo pairs of the two master blocks: 3042 + 109 * 16 + 12 = 4798 and its neighbour, then the
// same for block 17. They must agree with the block constants above.
constexpr std::array<std::uint16_t, 4> SOLOS_DO_MASTER{4798, 4799, 4907, 4908};
constexpr std::uint16_t MASCARA_DE_SOLO = 0x8000;
// Sends keep the top two bits of the current value; `ler_mudanca` strips the same bits before
// reading the level.
constexpr std::uint16_t MASCARA_DE_ENVIO = 0xC000;

bool e_id_de_solo(std::uint16_t id) {
  const auto& l = DriverDeTabelaFixa::ids_de_solo();
  return std::find(l.begin(), l.end(), id) != l.end() ||
         std::find(SOLOS_DO_MASTER.begin(), SOLOS_DO_MASTER.end(), id) != SOLOS_DO_MASTER.end();
}

std::uint16_t id_de_saida(std::uint32_t bloco, std::uint16_t deslocamento) {
  return static_cast<std::uint16_t>(BASE_DE_SAIDAS + BLOCO_DE_SAIDA * bloco + deslocamento);
}

// The send offsets within an input block for a send target, in write order.
std::vector<std::uint16_t> deslocamentos_de_envio(const RefDeFaixa& alvo) {
  // A master target without a side writes both left and right. Aux 1 to 10 use offsets 13 to 22
  // and fx 1 to 4 use 33 to 36; other targets give an empty list, which the caller takes as
  // unmapped.
  if (alvo.especie == "master") {
    if (!alvo.lado) return {29, 30};
    return {static_cast<std::uint16_t>(*alvo.lado == "L" ? 29 : 30)};
  }
  if (alvo.especie == "aux" && alvo.indice_da_faixa >= 1 && alvo.indice_da_faixa <= 10)
    return {static_cast<std::uint16_t>(12 + alvo.indice_da_faixa)};
  if (alvo.especie == "fx" && alvo.indice_da_faixa >= 1 && alvo.indice_da_faixa <= 4)
    return {static_cast<std::uint16_t>(32 + alvo.indice_da_faixa)};
  return {};
}

// Aux 1 to 10 are blocks 0 to 9. A master without a side covers both of its blocks, so one neutral
// write becomes a write for each.
std::vector<std::uint32_t> blocos_de_saida(const RefDeFaixa& faixa) {
  if (faixa.especie == "master") {
    if (!faixa.lado) return {BLOCO_MASTER_L, BLOCO_MASTER_R};
    return {*faixa.lado == "L" ? BLOCO_MASTER_L : BLOCO_MASTER_R};
  }
  if (faixa.especie == "aux" && faixa.indice_da_faixa >= 1 && faixa.indice_da_faixa <= 10)
    return {faixa.indice_da_faixa - 1};
  return {};
}

// Tries the shared input laws first, then sends, then output strips; each later step runs just
// when the earlier ones gave nothing.
std::optional<std::vector<EscritaNativa>> traduzir_fixa(const CaminhoDaMesa& caminho, const ValorDaMesa& valor) {
  const auto* p = caminho.como<CaminhoDaMesa::ParametroDeFaixa>();
  if (!p) return std::nullopt;
  const auto& g = GRADE_28;
  std::optional<std::vector<EscritaNativa>> r;
  if (p->origem.especie == "entrada")
    r = traduzir_escrita(g, p->origem.indice_da_faixa, CANAIS_FIXOS, true, p->grupo_canonico, p->folha, valor);

  if (!r && p->origem.especie == "entrada" && p->grupo_canonico == "envio" && p->folha == "nivel" &&
      p->faixa_destino && valor.numero() && p->origem.indice_da_faixa >= 1 &&
      p->origem.indice_da_faixa <= CANAIS_FIXOS) {
    auto deslocamentos = deslocamentos_de_envio(*p->faixa_destino);
    if (!deslocamentos.empty()) {
      const std::uint16_t nivel = nivel_nativo(*valor.numero());
      std::vector<EscritaNativa> w;
      // Input 3 to aux 2 writes id 63 + 2 * 76 + 14 = 229.
      for (auto o : deslocamentos)
        w.push_back(escrita(id_do_canal(g, p->origem.indice_da_faixa, o), nivel, 0, MASCARA_DE_ENVIO));
      r = std::move(w);
    }
  }

  if (!r && p->grupo_canonico == "strip" && (p->origem.especie == "master" || p->origem.especie == "aux")) {
    const auto blocos = blocos_de_saida(p->origem);
    const bool* b = valor.booleano();
    std::vector<EscritaNativa> w;
    for (auto bloco : blocos) {
      if (p->folha == "mute" && b) {
        w.push_back(escrita(id_de_saida(bloco, SAIDA_MUTE), *b ? 0 : 1, 1));
      } else if (p->folha == "solo" && b) {
        const std::uint16_t v = *b ? 1200 : 0;
        w.push_back(escrita(id_de_saida(bloco, SAIDA_SOLO_L), v, 1, MASCARA_DE_SOLO));
        w.push_back(escrita(id_de_saida(bloco, SAIDA_SOLO_R), v, 1, MASCARA_DE_SOLO));
      } else if (p->folha == "fader" && valor.numero()) {
        w.push_back(escrita(id_de_saida(bloco, SAIDA_FADER), nivel_nativo(*valor.numero()), 0));
      } else {
        // An unmapped leaf or a value of the wrong type refuses the whole write.
        return std::nullopt;
      }
    }
    if (!w.empty()) r = std::move(w);
  }

  // `traduzir_escrita` leaves the mask at 0, so input solos get theirs here; without it the top
  // bit of the current value would be overwritten.
  if (r)
    for (auto& e : *r)
      if (e_id_de_solo(e.id_nativo)) e.mascara = MASCARA_DE_SOLO;
  return r;
}

}  // namespace

const std::vector<std::uint16_t>& DriverDeTabelaFixa::ids_de_solo() {
  // Built once, on first use; C++ makes the initialisation of a local static thread-safe, which
  // lets shared drivers call this without a lock.
  static const std::vector<std::uint16_t> ids = [] {
    std::vector<std::uint16_t> v;
    // Covers 34 blocks of the input stride, more than the 24 inputs this driver maps, so a solo in
    // the further blocks also counts for the exclusive rule.
    for (std::uint16_t j = 1; j <= 34; ++j) {
      const std::uint16_t inicio = static_cast<std::uint16_t>(63 + (j - 1) * 76);
      v.push_back(inicio + 31);
      v.push_back(inicio + 32);
    }
    for (std::uint16_t k = 0; k <= 15; ++k) {
      v.push_back(id_de_saida(k, SAIDA_SOLO_L));
      v.push_back(id_de_saida(k, SAIDA_SOLO_R));
    }
    for (std::uint16_t k = 0; k <= 3; ++k) {
      v.push_back(static_cast<std::uint16_t>(5045 + 22 * k));
      v.push_back(static_cast<std::uint16_t>(5046 + 22 * k));
    }
    return v;
  }();
  return ids;
}

std::optional<std::vector<EscritaNativa>> DriverDeTabelaFixa::traduzir(const CaminhoDaMesa& caminho,
                                                                       const ValorDaMesa& valor) const {
  return traduzir_fixa(caminho, valor);
}

std::optional<std::vector<EscritaNativa>> DriverDeTabelaFixa::traduzir_com_estado(const CaminhoDaMesa& caminho,
                                                                                  const ValorDaMesa& valor,
                                                                                  const ValorAtual& atual) const {
  // The strip's own writes come first and the master's are appended. Soloing input 1 gives 94 and
  // 95 at 1200, then 4798, 4799, 4907 and 4908 at 0.
  auto r = traduzir_fixa(caminho, valor);
  if (!r) return r;
  const auto* p = caminho.como<CaminhoDaMesa::ParametroDeFaixa>();
  const bool* b = valor.booleano();
  if (!p || p->folha != "solo" || p->origem.especie == "master" || !b) return r;
  if (*b) {
    for (auto id : SOLOS_DO_MASTER) r->push_back(escrita(id, 0, 1, MASCARA_DE_SOLO));
    return r;
  }
  for (auto id : ids_de_solo()) {
    const bool escrito = std::any_of(r->begin(), r->end(), [&](const EscritaNativa& e) { return e.id_nativo == id; });
    // Ids being cleared by this very write are skipped, because the table may still show them on.
    // Ids with no known value count as off, so without a table the master solo is set back.
    if (escrito || !atual) continue;
    auto v = atual(id);
    if (v && (*v & 0x7FFF) != 0) return r;  // another solo is still on
  }
  // Sets the left solo of the master's left block and the right solo of its right block; the other
  // two stay as they are.
  r->push_back(escrita(4798, 1200, 1, MASCARA_DE_SOLO));
  r->push_back(escrita(4908, 1200, 1, MASCARA_DE_SOLO));
  return r;
}

std::vector<MudancaNeutra> DriverDeTabelaFixa::ler_mudanca(std::uint16_t id, std::uint16_t valor) const {
  // The top bit is not part of a solo's state: 0x8000 alone must read as off.
  if (e_id_de_solo(id)) valor &= 0x7FFF;
  if (auto m = ler_parametro(GRADE_28, CANAIS_FIXOS, id, valor)) return {std::move(*m)};

  // The range is 24 blocks of 76 ids, 63 to 1886. Id 229 gives d = 166, so channel 3 and offset
  // 14, which is aux/2. Offsets of the basic parameters were already handled above.
  if (id > 62 && id - 63 < 1824) {
    const std::uint32_t d = id - 63;
    const std::uint32_t canal = d / 76 + 1;
    const std::uint32_t o = d % 76;
    std::string alvo;
    if (o >= 13 && o <= 22) alvo = fmt::format("aux/{}", o - 12);
    else if (o >= 33 && o <= 36) alvo = fmt::format("fx/{}", o - 32);
    else if (o == 29) alvo = "master/L";
    else if (o == 30) alvo = "master/R";
    else return {};
    return {MudancaNeutra{fmt::format("entrada/{}/envio/{}/nivel", canal, alvo),
                          nivel_lido(static_cast<std::uint16_t>(valor & 0x3FFF))}};
  }

  // Id 4788 lies 1746 past the base: block 16, offset 2, the mute of master/L. Blocks 10 to 15
  // yield no change, although their solos take part in the exclusive rule.
  if (id >= BASE_DE_SAIDAS) {
    const std::uint32_t a = id - BASE_DE_SAIDAS;
    const std::uint32_t bloco = a / BLOCO_DE_SAIDA;
    std::string faixa;
    if (bloco < 10) faixa = fmt::format("aux/{}", bloco + 1);
    else if (bloco == BLOCO_MASTER_L) faixa = "master/L";
    else if (bloco == BLOCO_MASTER_R) faixa = "master/R";
    else return {};
    switch (a % BLOCO_DE_SAIDA) {
      case SAIDA_SOLO_L:
      case SAIDA_SOLO_R: return {MudancaNeutra{faixa + "/strip/solo", valor != 0}};
      case SAIDA_FADER: return {MudancaNeutra{faixa + "/strip/fader", nivel_lido(valor)}};
      case SAIDA_MUTE: return {MudancaNeutra{faixa + "/strip/mute", valor == 0}};
      default: return {};
    }
  }
  return {};
}

// ---- factory ----

std::shared_ptr<const Driver> criar_driver(std::optional<std::uint8_t> codigo, std::optional<std::uint32_t> canais) {
  // A code without a row falls through to the channel count. When a row is found it settles the
  // choice, and the `canais` argument is ignored.
  if (codigo) {
    if (const auto* e = buscar_no_catalogo(*codigo)) {
      switch (e->marca) {
        case Marca::BEHRINGER:
        case Marca::PRESONUS: return nullptr;
        case Marca::ZUN: return std::make_shared<const DriverDeTabelaFixa>();
        default: return std::make_shared<const DriverDeFamilia>(e->familia, e->canais);
      }
    }
  }
  if (!canais) return nullptr;
  // A count of 24 gives the "12k" family; the fixed table is reached through a catalogue code
  // alone.
  const Familia f = *canais == 28 ? Familia::f28 : *canais == 32 ? Familia::f32 : Familia::f12k;
  return std::make_shared<const DriverDeFamilia>(f, *canais);
}

}  // namespace qz::mesas
