/*
 * Turns the plan's list of equaliser bands and cuts into the effect's fixed set of eight band
 * slots and runs it on stereo or mono blocks. Active blocks rebuild the parameters from the plan
 * and look up a side-chain key per band; slot k of the parameters and slot k of the keys both
 * belong to band k of the list. A leaving stage goes on with the parameters built earlier and with
 * no keys. One heap-held state serves both channels and also supplies the gain readings.
 */
#pragma once
// "eq-qz": the eight-band equaliser with dynamic bands and cuts.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qz-dsp/eq.hpp"
#include "qz-studio-motor/etapas/etapa.hpp"

namespace qz::plano {

// Converted to dsp::TipoDaBanda by numeric value, so the order here must match the effect's enum,
// and the name table below must follow the same order.
enum class TipoDaBandaNoPlano : std::uint8_t { bell, low_shelf, high_shelf, notch, band_pass, tilt };

// Also cast by value to the effect's enum, so the same rule of order holds.
enum class CanalDaBandaNoPlano : std::uint8_t { stereo, l, r, mid, side };

struct DinamicaNoPlano {
  float limiar_db = -30;
  float faixa_db = -6;
  float ataque_ms = 5;
  float solta_ms = 120;
  bool operator==(const DinamicaNoPlano&) const = default;
};

// A band with no keys given reads as an enabled bell at 1000 Hz with 0 dB of gain and no dynamics.
struct BandaNoPlano {
  bool ligada = true;
  TipoDaBandaNoPlano tipo = TipoDaBandaNoPlano::bell;
  float freq_hz = 1000;
  float ganho_db = 0;
  float q = 1;
  CanalDaBandaNoPlano canal = CanalDaBandaNoPlano::stereo;
  std::optional<DinamicaNoPlano> dinamica{};
  std::optional<std::string> fonte{};
  bool operator==(const BandaNoPlano&) const = default;
};

struct CorteNoPlano {
  bool ligado = false;
  float freq_hz = 80;
  std::uint8_t inclinacao = 24;  // dB per octave
  bool operator==(const CorteNoPlano&) const = default;
};

struct EqQzDoPlano {
  std::vector<BandaNoPlano> bandas{};
  // An absent cut is off at its own corner; a cut that is present reads with the field
  // defaults of CorteNoPlano (so a present `lpf` without `freq_hz` sits at 80 Hz).
  CorteNoPlano hpf{false, 80, 24};
  CorteNoPlano lpf{false, 18000, 24};
  float saida_db = 0;
  bool auto_ganho = false;
  // Zero-based index into bandas; an index that cannot be honoured is dropped when the parameters
  // are built.
  std::optional<std::uint64_t> solo{};
  bool operator==(const EqQzDoPlano&) const = default;
};

template <>
struct leitura::NomesDoEnum<TipoDaBandaNoPlano> {
  static constexpr std::string_view nome = "TipoDaBandaNoPlano";
  static constexpr std::array<std::string_view, 6> nomes{"bell",  "low-shelf", "high-shelf",
                                                         "notch", "band-pass", "tilt"};
};
template <>
struct leitura::NomesDoEnum<CanalDaBandaNoPlano> {
  static constexpr std::string_view nome = "CanalDaBandaNoPlano";
  static constexpr std::array<std::string_view, 5> nomes{"stereo", "l", "r", "mid", "side"};
};

template <>
struct leitura::Descricao<DinamicaNoPlano> {
  using R = DinamicaNoPlano;
  static constexpr std::string_view nome = "DinamicaNoPlano";
  static constexpr auto campos = std::tuple(
      json::campo_com_padrao("limiar_db", &R::limiar_db), json::campo_com_padrao("faixa_db", &R::faixa_db),
      json::campo_com_padrao("ataque_ms", &R::ataque_ms), json::campo_com_padrao("solta_ms", &R::solta_ms));
};

template <>
struct leitura::Descricao<BandaNoPlano> {
  using R = BandaNoPlano;
  static constexpr std::string_view nome = "BandaNoPlano";
  static constexpr auto campos = std::tuple(
      json::campo_com_padrao("ligada", &R::ligada), json::campo_com_padrao("tipo", &R::tipo),
      json::campo_com_padrao("freq_hz", &R::freq_hz), json::campo_com_padrao("ganho_db", &R::ganho_db),
      json::campo_com_padrao("q", &R::q), json::campo_com_padrao("canal", &R::canal),
      json::campo("dinamica", &R::dinamica), json::campo("fonte", &R::fonte));
};

template <>
struct leitura::Descricao<CorteNoPlano> {
  using R = CorteNoPlano;
  static constexpr std::string_view nome = "CorteNoPlano";
  static constexpr auto campos =
      std::tuple(json::campo_com_padrao("ligado", &R::ligado), json::campo_com_padrao("freq_hz", &R::freq_hz),
                 json::campo_com_padrao("inclinacao", &R::inclinacao));
};

template <>
struct leitura::Descricao<EqQzDoPlano> {
  using R = EqQzDoPlano;
  static constexpr std::string_view nome = "EqQzDoPlano";
  static constexpr auto campos = std::tuple(
      json::campo_com_padrao("bandas", &R::bandas), json::campo_com_padrao("hpf", &R::hpf),
      json::campo_com_padrao("lpf", &R::lpf), json::campo_com_padrao("saida_db", &R::saida_db),
      json::campo_com_padrao("auto_ganho", &R::auto_ganho), json::campo("solo", &R::solo));
};

}  // namespace qz::plano

namespace qz::motor {

struct EfeitoEqQz { std::unique_ptr<dsp::EstadoDoEq> s; };

using ParametrosDoEqQz = dsp::ParametrosDoEq;

// Fills all eight slots whatever the length of the list: with 3 bands, slots 0 to 2 come from the
// plan and 3 to 7 are switched off; with 10 bands, the last two are left out. Band sources are not
// carried over, as chaves_do_eq resolves them separately.
inline ParametrosDoEqQz montar_parametros_do_eq_qz(const plano::EqQzDoPlano& eq) {
  ParametrosDoEqQz p;
  const std::size_t n = eq.bandas.size();
  // The solo band must exist both in the list and among the eight slots. With 3 bands, solo 2 is
  // kept and solo 5 is ignored; with 10 bands, solo 9 is ignored too.
  if (eq.solo && *eq.solo < 8 && *eq.solo < n) p.solo = *eq.solo;
  for (std::size_t k = 0; k < 8; ++k) {
    auto& b = p.bandas[k];
    if (k < n) {
      const auto& o = eq.bandas[k];
      b.ligada = o.ligada;
      b.tipo = static_cast<dsp::TipoDaBanda>(o.tipo);
      b.freq_hz = o.freq_hz;
      b.ganho_db = o.ganho_db;
      b.q = o.q;
      b.canal = static_cast<dsp::CanalDaBanda>(o.canal);
      // A band without dynamics leaves the slot's dinamica as the fresh parameter record made it.
      // The values are passed by position, so their order matters.
      if (o.dinamica)
        b.dinamica = dsp::DinamicaDaBanda{o.dinamica->limiar_db, o.dinamica->faixa_db, o.dinamica->ataque_ms,
                                          o.dinamica->solta_ms};
    } else {
      // The unused slot is set explicitly to a disabled neutral bell, so these fields do not
      // depend on the effect's own defaults.
      b = dsp::BandaDoEq{};
      b.ligada = false;
      b.tipo = dsp::TipoDaBanda::bell;
      b.canal = dsp::CanalDaBanda::stereo;
      b.freq_hz = 1000;
      b.ganho_db = 0;
      b.q = 1;
    }
  }
  // The effect's cut takes frequency, slope and switch, while the plan's record starts with the
  // switch. An absent hpf thus becomes 80, 24, false.
  p.hpf = dsp::CorteDoEq{eq.hpf.freq_hz, eq.hpf.inclinacao, eq.hpf.ligado};
  p.lpf = dsp::CorteDoEq{eq.lpf.freq_hz, eq.lpf.inclinacao, eq.lpf.ligado};
  p.saida_db = eq.saida_db;
  p.auto_ganho = eq.auto_ganho;
  return p;
}

template <>
struct EfeitoDaEtapa<plano::EqQzDoPlano> {
  using Estado = EfeitoEqQz;
  using Parametros = ParametrosDoEqQz;
  static constexpr bool passa_no_mono = false;
  static Estado criar() { return {std::make_unique<dsp::EstadoDoEq>(dsp::criar_estado_de_eq())}; }
  static Parametros parametros(const plano::EqQzDoPlano& eq) { return montar_parametros_do_eq_qz(eq); }
  // Walks the whole list and hands over each band's source, an empty optional included, so the
  // callback must accept one.
  template <class Marcar>
  static void fontes_de_chave(const plano::EqQzDoPlano& eq, Marcar&& marcar) {
    for (const auto& banda : eq.bandas) marcar(banda.fonte);
  }

  // Resolves the keys for at most eight bands, matching the parameter slots. A band with no
  // source, or whose source has no block ready, leaves its slot value-initialised, and the later
  // bands keep their own positions.
  static dsp::ChavesDoEq chaves_do_eq(const plano::EqQzDoPlano& eq, const ContextoDaCadeia& ctx) {
    dsp::ChavesDoEq chaves{};
    const std::size_t n = std::min<std::size_t>(eq.bandas.size(), 8);
    for (std::size_t k = 0; k < n; ++k)
      if (auto c = chave_de(eq.bandas[k].fonte, ctx)) chaves[k] = *c;
    return chaves;
  }

  static void rodar(EfeitoEqQz& s, const plano::EqQzDoPlano& eq, const BlocoEstereo& b) {
    dsp::processar_eq(*s.s, montar_parametros_do_eq_qz(eq), static_cast<float>(b.taxa), b.l, b.r,
                      chaves_do_eq(eq, *b.ctx));
  }
  static void rodar(EfeitoEqQz& s, const plano::EqQzDoPlano& eq, const BlocoMono& b) {
    // The empty optional takes the place of the right channel. Unlike the compressor's row, mono
    // and stereo share the same single state.
    dsp::processar_eq(*s.s, montar_parametros_do_eq_qz(eq), b.taxa, b.m, std::nullopt, chaves_do_eq(eq, *b.ctx));
  }
  static void sair(EfeitoEqQz& s, const ParametrosDoEqQz& p, const BlocoEstereo& b) {
    // No keys are looked up, since a leaving stage has no context to read them from.
    dsp::processar_eq(*s.s, p, static_cast<float>(b.taxa), b.l, b.r, {});
  }
  static void sair(EfeitoEqQz& s, const ParametrosDoEqQz& p, const BlocoMono& b) {
    dsp::processar_eq(*s.s, p, b.taxa, b.m, std::nullopt, {});
  }
  static void preparar(EfeitoEqQz&, const plano::EqQzDoPlano&, std::uint32_t) {}
  static float reducao(const EfeitoEqQz& s) { return s.s->maior_corte_db; }
  // Returns a reference into the heap state, so it must not outlive the stage, and its values
  // change as further blocks run.
  static const std::array<float, 8>& ganhos_das_bandas(const EfeitoEqQz& s) { return s.s->ganho_dinamico_db; }
};

}  // namespace qz::motor
