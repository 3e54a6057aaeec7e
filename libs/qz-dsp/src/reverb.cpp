/*
 * Renders a ten-model stereo reverb in place. processar_reverb sizes the delay lines for the rate,
 * then works in chunks of up to 32 samples: atualizar_tanque refreshes lengths, decay gains and
 * modulation slopes once per chunk, while gains, mix and width move on each sample. A sample
 * enters a mono input line, is read back with pre-delay and early taps, then passes passo_interno
 * (four diffusers, one of three tanks, the active model's extra voice), the width stage, the
 * output cuts and the mix. A model change fades the wet signal out before the tank is cleared.
 */
#include "qz-dsp/reverb.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qz::dsp {

namespace {

using Modelo = ModeloDoReverbQz;

// Each tap is a time in ms, a gain and a pan from -1 (left) to 1 (right). ler_entrada splits it
// linearly: the first hall tap, with gain 0.62 and pan -0.7, gives 0.527 to the left and 0.093 to
// the right.
constexpr ToqueInicial toques_hall[] = {{11, 0.62f, -0.7f}, {17.5f, 0.55f, 0.8f}, {23, 0.5f, -0.3f},
                                        {31, 0.44f, 0.5f},  {39.5f, 0.4f, -0.9f}, {48, 0.34f, 0.6f},
                                        {61, 0.28f, -0.4f}, {77, 0.22f, 0.9f}};
constexpr ToqueInicial toques_room[] = {{3.1f, 0.8f, -0.5f},  {5.3f, 0.72f, 0.6f},  {7.9f, 0.65f, -0.8f},
                                        {10.4f, 0.6f, 0.3f},  {13.2f, 0.52f, 0.9f}, {16.9f, 0.45f, -0.2f},
                                        {21.3f, 0.38f, 0.7f}, {26.8f, 0.3f, -0.6f}};
constexpr ToqueInicial toques_chamber[] = {{6, 0.6f, -0.4f},     {9.7f, 0.55f, 0.7f},  {14.1f, 0.5f, -0.8f},
                                           {19.6f, 0.44f, 0.2f}, {25.9f, 0.38f, 0.8f}, {33.2f, 0.32f, -0.5f},
                                           {41, 0.26f, 0.4f}};
constexpr ToqueInicial toques_cathedral[] = {{24, 0.5f, -0.6f}, {37, 0.46f, 0.7f},  {52, 0.42f, -0.2f},
                                             {68, 0.38f, 0.9f}, {86, 0.33f, -0.8f}, {107, 0.28f, 0.3f},
                                             {131, 0.23f, -0.4f}};
constexpr ToqueInicial toques_ambience[] = {{1.9f, 0.9f, -0.6f}, {3.3f, 0.85f, 0.7f},  {4.6f, 0.78f, -0.2f},
                                            {6.2f, 0.72f, 0.9f}, {7.7f, 0.66f, -0.9f}, {9.5f, 0.58f, 0.4f},
                                            {11.8f, 0.5f, -0.3f}, {14.6f, 0.42f, 0.6f}, {17.9f, 0.34f, -0.7f}};

using N = NucleoDoReverb;

// The model's number is the index, so the row order must match the enum. A row with an empty tap
// list gets no early reflections, and the Placa and Mola rows leave the network's line lengths at
// 0.
const std::array<PresetDoReverb, 10> presets{{
    {N::Fdn, toques_hall, {4.7f, 3.6f, 12.7f, 9.3f}, 31, 97, 0.7f, 0.55f, 0.45f, 1.22f},
    {N::Fdn, toques_room, {2.1f, 3.3f, 5.9f, 4.4f}, 9, 33, 0.65f, 0.18f, 0.6f, 0.74f},
    {N::Placa, {}, {4.77f, 3.6f, 12.73f, 9.31f}, 0, 0, 0.75f, 0, 0, 1.74f},
    {N::Fdn, toques_chamber, {3.4f, 4.9f, 8.6f, 6.8f}, 17, 58, 0.7f, 0.3f, 0.5f, 1.0f},
    {N::Fdn, toques_cathedral, {6.1f, 8.3f, 17.9f, 13.1f}, 58, 171, 0.65f, 0.7f, 0.3f, 1.56f},
    {N::Mola, {}, {1.3f, 2.1f, 0.7f, 1.7f}, 0, 0, 0.4f, 0, 0, 1.45f},
    {N::Fdn, toques_ambience, {1.4f, 2.3f, 3.7f, 2.9f}, 6, 21, 0.6f, 0.12f, 0.7f, 0.64f},
    {N::Fdn, toques_hall, {4.7f, 3.6f, 12.7f, 9.3f}, 31, 97, 0.7f, 0.55f, 0.45f, 1.22f},
    {N::Fdn, toques_room, {2.7f, 3.9f, 6.6f, 5.1f}, 12, 41, 0.75f, 0.15f, 0.6f, 0.73f},
    {N::Fdn, {}, {3.4f, 4.9f, 8.6f, 6.8f}, 17, 58, 0.75f, 0.3f, 0.5f, 1.97f},
}};

constexpr std::array<float, 16> desvios{0,      0.031f, -0.017f, 0.043f, -0.029f, 0.011f, 0.037f, -0.041f,
                                        0.023f, -0.007f, 0.047f, -0.033f, 0.019f, -0.023f, 0.009f, -0.013f};
constexpr std::array<float, 16> sinais_de_entrada{1, -1, 1, 1, -1, 1, -1, -1, 1, 1, -1, 1, -1, 1, 1, -1};

// Nominal plate lengths at 29761 Hz: first all-pass, first delay, second all-pass, second delay.
constexpr std::array<std::array<float, 4>, 2> placa_nominal{{{672, 4453, 1800, 3720}, {908, 4217, 2656, 3163}}};
constexpr float taxa_da_placa = 29761.0f;

// Every time constant divides by the rate: a rate of 0 runs as 1 Hz, as the analysers do, so
// that the output stays finite.
std::uint32_t taxa_util(std::uint32_t taxa) { return taxa == 0 ? 1 : taxa; }

// A value outside the ten models falls back to hall, which keeps the index into presets in range.
Modelo modelo_valido(Modelo m) { return static_cast<std::uint8_t>(m) <= 9 ? m : Modelo::hall; }

std::size_t comprimento(float amostras) {
  return std::max<std::size_t>(static_cast<std::size_t>(amostras), 8);
}

// Gated keeps a fixed 2.5 s tail because its decay setting times the gate in passo_interno
// instead. Reverse runs the tank at 80% of the setting, which also sets the length of its reading
// window.
float alvo_do_decaimento(Modelo m, float valor) {
  switch (m) {
    case Modelo::gated:
      return 2.5f;
    case Modelo::reverse:
      return limitar(0.8f * valor, 0.3f, 2.0f);
    default:
      return limitar(valor, 0.1f, 30.0f);
  }
}

// Maps size 0 to 1 onto 0.6 to 1.4, with 0.5 giving 1.0. The line lengths allocated in
// preparar_reverb count on 1.4 as the maximum.
float fator_de_tamanho(float tamanho) { return 0.6f + 0.8f * limitar(tamanho, 0.0f, 1.0f); }

// The plan's values clamped as the reverb uses them (the model is kept).
ParametrosDoReverb limitados(const ParametrosDoReverb& p) {
  ParametrosDoReverb c = p;
  c.pre_atraso_ms = limitar(p.pre_atraso_ms, 0, 500);
  c.difusao = limitar(p.difusao, 0, 1);
  c.modulacao = limitar(p.modulacao, 0, 1);
  c.graves_mult = limitar(p.graves_mult, 0.25f, 4);
  c.agudos_mult = limitar(p.agudos_mult, 0.05f, 1);
  c.cruzamento_graves_hz = limitar(p.cruzamento_graves_hz, 50, 1000);
  c.cruzamento_agudos_hz = limitar(p.cruzamento_agudos_hz, 1000, 16000);
  c.corte_baixo_hz = limitar(p.corte_baixo_hz, 5, 20000);
  c.corte_alto_hz = limitar(p.corte_alto_hz, 20, 20000);
  c.reflexoes = limitar(p.reflexoes, 0, 1);
  c.mix = limitar(p.mix, 0, 1);
  c.shimmer = limitar(p.shimmer, 0, 1);
  c.largura = limitar(p.largura, 0, 1.5f);
  c.intervalo_st = limitar(p.intervalo_st, 0, 24);
  c.modelo = modelo_valido(p.modelo);
  return c;
}

float alvo_da_linha(const PresetDoReverb& p, std::size_t i, float fs, float tamanho) {
  float razao = p.linha_max_ms / std::max(p.linha_min_ms, 0.1f);
  return fs * 0.001f * p.linha_min_ms * std::pow(razao, static_cast<float>(i) / 15.0f) * (1.0f + desvios[i]) *
         tamanho;
}

inline bool perto(float novo, float guardado) { return std::fabs(novo - guardado) <= 1e-4f * std::fabs(guardado); }

// v moves a share of its distance to the target and snaps within 1e-5 of it.
inline float suavizar(float v, float alvo, float fator) {
  v += (alvo - v) * fator;
  if (std::fabs(v - alvo) <= 1e-5f * std::fabs(alvo)) v = alvo;
  return v;
}

// The same on ln(max(v, 1)), for frequencies.
inline float suavizar_log(float v, float alvo, float fator) {
  float lv = std::log(std::max(v, 1.0f));
  float la = std::log(std::max(alvo, 1.0f));
  lv += (la - lv) * fator;
  if (std::fabs(lv - la) <= 1e-5f * std::fabs(la)) return alvo;
  return std::exp(lv);
}

// sin(2 pi fase) of an LFO phase: by the short series for a phase in [0, 1) (each half of the
// turn is a half turn of the series), the library's sine outside it.
inline float seno(float fase) {
  if (!(fase >= 0.0f && fase < 1.0f)) return std::sin(2.0f * pi_f * fase);
  return fase < 0.5f ? seno_de_meia_volta(2.0f * fase) : -seno_de_meia_volta(2.0f * fase - 1.0f);
}

// Takes off one turn at most, so callers must advance the phase by less than a whole turn at a
// time.
inline float envolver(float fase) { return fase >= 1.0f ? fase - 1.0f : fase; }

void limpar_decaimento(DecaimentoEmBandas& d) { d.estado_graves = d.estado_agudos = 0; }

// Everything that carries sound of the running model, so that the next one starts in silence.
void limpar_tanque(EstadoDoReverb& e) {
  zerar_linha(e.linha_de_entrada);
  for (LinhaDeAtraso& l : e.difusores) zerar_linha(l);
  for (LinhaDaRede& r : e.rede) {
    zerar_linha(r.linha);
    limpar_decaimento(r.decaimento);
  }
  e.decaimentos_rede.estado_graves = {};
  e.decaimentos_rede.estado_agudos = {};
  for (MetadeDaPlaca& m : e.placa) {
    for (LinhaDeAtraso& l : m.linhas) zerar_linha(l);
    m.ultima_saida = 0;
    limpar_decaimento(m.decaimento);
  }
  for (LadoDaMola& m : e.mola) {
    zerar_linha(m.linha);
    m.passa_tudo = {};
    limpar_decaimento(m.decaimento);
    zerar_cortes(m.cortes);
  }
  zerar_linha(e.linha_shimmer);
  e.fase_shimmer = 0;
  for (LeitorReverso& r : e.reverso) {
    zerar_linha(r.linha);
    r.fase = 0;
  }
  for (ParDeCortes& c : e.cortes_saida) zerar_cortes(c);
  zerar_cortes(e.cortes_shimmer);
  e.retorno_shimmer = 0;
  e.envelope_portao = e.segura_portao = e.ganho_portao = 0;
  // The input gain restarts at 0 so that sound entering the emptied lines ramps up over about 10
  // ms instead of starting with a step. LFO phases, line lengths and smoothed settings are kept.
  e.ganho_entrada = 0;
}

}  // namespace

const PresetDoReverb& preset_do_reverb(ModeloDoReverbQz modelo) {
  return presets[static_cast<std::size_t>(modelo_valido(modelo))];
}

// Finds the gain per trip round a loop of laco samples that loses 60 dB in D seconds, then the
// same for lows and highs with their own multiplied times. A 4800-sample loop at 48000 Hz with D =
// 1 gives 10^(-0.3), about 0.501; a bass multiplier of 2 gives about 0.708, stored as the ratio
// 1.41 that decair applies.
void ajustar_decaimento(DecaimentoEmBandas& d, float laco, float fs, const ParametrosDoReverb& s, float D) {
  float gm = s.graves_mult, am = s.agudos_mult;
  float chave = 7.0f * gm + am;
  float xg = s.cruzamento_graves_hz, xa = s.cruzamento_agudos_hz;
  // The stored values are those of the last full calculation, not of the last call, so a slow
  // drift adds up until it passes the tolerance and is then taken in. Returning here saves three
  // pow calls.
  if (perto(laco, d.laco) && perto(fs, d.taxa) && perto(D, d.decaimento) && perto(chave, d.chave) &&
      perto(xg, d.graves_cache) && perto(xa, d.agudos_cache)) {
    return;
  }
  d.laco = laco;
  d.taxa = fs;
  d.decaimento = D;
  d.chave = chave;
  d.graves_cache = xg;
  d.agudos_cache = xa;
  float limite = std::max(0.49f * fs, 1.0f);
  float cg = limitar(xg, 50, 1000);
  if (cg != d.graves_hz || fs != d.taxa_graves) {
    d.graves_hz = cg;
    d.taxa_graves = fs;
    d.coef_graves = 1.0f - std::exp(-2.0f * pi_f * std::clamp(cg, 1.0f, limite) / fs);
  }
  float ca = limitar(xa, 1000, 16000);
  if (ca != d.agudos_hz || fs != d.taxa_agudos) {
    d.agudos_hz = ca;
    d.taxa_agudos = fs;
    d.coef_agudos = 1.0f - std::exp(-2.0f * pi_f * std::clamp(ca, 1.0f, limite) / fs);
  }
  // Times are held at 0.05 s or more, and NaN becomes 0.05, so the divisor in the exponents stays
  // above zero.
  float Dv = std::isnan(D) ? 0.05f : D;
  float w = std::pow(10.0f, -3.0f * laco / (std::max(Dv, 0.05f) * fs));
  float graves = std::pow(10.0f, -3.0f * laco / (std::max(Dv * limitar(gm, 0.25f, 4), 0.05f) * fs));
  float agudos = std::pow(10.0f, -3.0f * laco / (std::max(Dv * limitar(am, 0.05f, 1), 0.05f) * fs));
  d.ganho_medio = w;
  // w can underflow to 0 when the loop is much longer than the decay time; ratios of 0 then avoid
  // dividing by zero.
  d.razao_graves = w > 0 ? graves / w : 0;
  d.razao_agudos = w > 0 ? agudos / w : 0;
}

namespace {

// Applies the three band gains with two one-pole low-passes. The low state is added back scaled by
// razao_graves - 1, so a steady signal is multiplied by razao_graves; then what lies above the
// second low-pass is multiplied by razao_agudos, and ganho_medio scales the whole. The network
// branch of passo_interno repeats these steps on arrays, so a change here must be made there too.
inline float decair(DecaimentoEmBandas& d, float y) {
  d.estado_graves = guardar(d.estado_graves + (y - d.estado_graves) * d.coef_graves);
  float x = y + d.estado_graves * (d.razao_graves - 1.0f);
  d.estado_agudos = guardar(d.estado_agudos + (x - d.estado_agudos) * d.coef_agudos);
  return d.ganho_medio * ((1.0f - d.razao_agudos) * d.estado_agudos + d.razao_agudos * x);
}

}  // namespace

void preparar_reverb(EstadoDoReverb& e, std::uint32_t taxa) {
  taxa = taxa_util(taxa);
  if (e.taxa == taxa && e.linha_de_entrada.amostras.size() > 8) return;
  e.taxa = taxa;
  const float fs = static_cast<float>(taxa);
  // 0.696 s covers the longest read: 500 ms of pre-delay plus the 131 ms cathedral tap at size
  // 1.4, together 683.4 ms.
  e.linha_de_entrada = criar_linha(comprimento(std::floor(0.696f * fs)) + 8);
  for (LinhaDeAtraso& l : e.difusores) l = criar_linha(std::max<std::size_t>(static_cast<std::size_t>(0.0262f * fs) + 8, 8));
  for (std::size_t i = 0; i < e.rede.size(); ++i) {
    e.rede[i].linha = criar_linha(static_cast<std::size_t>(0.25337f * fs) + 8);
    e.rede[i].fase_lfo = static_cast<float>(i) / 16.0f;
  }
  for (std::size_t h = 0; h < 2; ++h) {
    for (std::size_t j = 0; j < 4; ++j) {
      // 1.4 is the largest size factor, and 32 is twice the modulation depth of 16 used in
      // passo_interno.
      float n = (1.4f * placa_nominal[h][j] + 32.0f) * fs / taxa_da_placa;
      e.placa[h].linhas[j] = criar_linha(static_cast<std::size_t>(n) + 8);
    }
  }
  e.placa[0].fase_lfo = 0;
  e.placa[1].fase_lfo = 0.25f;
  for (LadoDaMola& m : e.mola) m.linha = criar_linha(static_cast<std::size_t>(0.084f * fs) + 8);
  auto curta = static_cast<std::size_t>(0.07f * fs);
  e.linha_shimmer = criar_linha(curta + 16);
  e.janela_shimmer = static_cast<float>(curta + 8);
  e.fase_shimmer = 0;
  auto longa = static_cast<std::size_t>(2.5f * fs);
  float janela = static_cast<float>(std::max<std::size_t>(longa / 2, 64));
  for (LeitorReverso& r : e.reverso) {
    // Each reversed read reaches back two windows, so a window of up to 2.5 s needs twice that in
    // the line. atualizar_tanque recovers the limit as (size - 16) / 2.
    r.linha = criar_linha(2 * longa + 16);
    r.fase = 0;
    r.janela = r.janela_a = r.janela_b = janela;
  }
  // What the filters and feedback paths still hold belongs to the old rate's tail.
  limpar_tanque(e);
  // Makes the next pass of processar_reverb take its settings at once instead of gliding from
  // those in force at the old rate.
  e.fresco = true;
}

void atualizar_tanque(EstadoDoReverb& e, const ParametrosDoReverb& s, float D, float S, const PresetDoReverb& p) {
  const float fs = static_cast<float>(e.taxa);
  switch (p.nucleo) {
    case N::Fdn: {
      const float M = limitar(s.modulacao, 0, 1) * p.modulacao_ms * 0.001f * fs;
      for (std::size_t i = 0; i < e.rede.size(); ++i) {
        LinhaDaRede& r = e.rede[i];
        // The length covers 8% of the remaining way per chunk; the read point moves with it, so a
        // sudden jump would be heard as a click.
        r.comprimento += (alvo_da_linha(p, i, fs, S) - r.comprimento) * 0.08f;
        ajustar_decaimento(r.decaimento, r.comprimento, fs, s, D);
        DecaimentosDaRede& v = e.decaimentos_rede;
        // Coefficients are copied into arrays that passo_interno can run through lane by lane. The
        // network's running filter states live in those arrays, not in r.decaimento.
        v.coef_graves[i] = r.decaimento.coef_graves;
        v.coef_agudos[i] = r.decaimento.coef_agudos;
        v.razao_graves[i] = r.decaimento.razao_graves;
        v.razao_agudos[i] = r.decaimento.razao_agudos;
        v.ganho_medio[i] = r.decaimento.ganho_medio;
        if (M > 0) {
          r.fase_lfo = envolver(r.fase_lfo + (0.7f + 0.0375f * static_cast<float>(i)) * p.fator_lfo * 32.0f / fs);
          // The LFO is evaluated once per chunk, and passo is the slope that reaches its value in
          // 32 samples. Starting from the actual deslocamento means that a chunk cut short just
          // leaves the rest of the way to the next one.
          r.passo = (M * seno(r.fase_lfo) - r.deslocamento) / 32.0f;
        } else {
          r.passo = (0.0f - r.deslocamento) / 32.0f;
        }
      }
      break;
    }
    case N::Placa:
      // 10645 and 10944 are the sums of the four nominal lengths of each half: 672 + 4453 + 1800 +
      // 3720 and 908 + 4217 + 2656 + 3163.
      ajustar_decaimento(e.placa[0].decaimento, 10645.0f * S * fs / taxa_da_placa, fs, s, D);
      ajustar_decaimento(e.placa[1].decaimento, 10944.0f * S * fs / taxa_da_placa, fs, s, D);
      break;
    case N::Mola:
      e.mola[0].atraso = 0.033f * fs * S;
      e.mola[1].atraso = 0.041f * fs * S;
      for (LadoDaMola& m : e.mola) {
        ajustar_decaimento(m.decaimento, m.atraso + 160.0f, fs, s, D);
        ajustar_cortes(m.cortes, 120.0f, 4500.0f, fs);
      }
      break;
  }
  // The voices after the tank read these per sample; they move only with the chunk's values.
  switch (e.modelo_ativo) {
    case Modelo::shimmer:
      e.razao_shimmer = std::exp2(limitar(s.intervalo_st, 0, 24) / 12.0f);
      break;
    case Modelo::reverse: {
      const float janela = std::max(64.0f, fs * limitar(s.decaimento_s, 0.1f, 2.5f));
      for (LeitorReverso& r : e.reverso) {
        float P = static_cast<float>((r.linha.amostras.size() - 16) / 2);
        // The window may not exceed half of what the line holds. ler_reverso takes the new value
        // only at the moment the head concerned is silent.
        r.janela = std::min(P, janela);
      }
      break;
    }
    default:
      break;
  }
}

namespace {

// The spring's all-pass chains over a whole chunk. Four stages share a vector, lane k one
// sample behind lane k - 1 (each stage needs the one before at the same sample), so that four
// stages step at once; every lane does the same f32 steps as the stage alone, so the output is
// the same to the bit as stage by stage, sample by sample.
typedef float Quatro __attribute__((vector_size(16)));
typedef std::int32_t QuatroInt __attribute__((vector_size(16)));

// Zeroes each lane whose magnitude is below 1e-15, infinite or NaN, since one of the comparisons
// fails for those; the bit mask does it without branching. Otherwise a fading chain could sink
// into denormal numbers, or keep a NaN in its feedback.
inline Quatro guardar4(Quatro x) {
  const QuatroInt mascara_abs = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
  const Quatro minimo = {1e-15f, 1e-15f, 1e-15f, 1e-15f};
  constexpr float M = std::numeric_limits<float>::max();
  const Quatro maximo = {M, M, M, M};
  const Quatro a = reinterpret_cast<Quatro>(reinterpret_cast<QuatroInt>(x) & mascara_abs);
  const QuatroInt manter = (a >= minimo) & (a <= maximo);
  return reinterpret_cast<Quatro>(reinterpret_cast<QuatroInt>(x) & manter);
}

// atualizar_tanque and the a1 and a2 factors in processar_reverb use a literal 32 for the same
// chunk length, so they have to change together with this.
constexpr std::size_t maximo_do_pedaco = 32;

// x[0..B) enter stage 0 and leave as stage 39's outputs.
void cadeia_da_mola(std::array<PassaTudoDaMola, 40>& pt, float* x, std::size_t B) {
  const Quatro g = {0.62f, 0.62f, 0.62f, 0.62f};
  const QuatroInt lanes = {0, 1, 2, 3};
  for (std::size_t base = 0; base < pt.size(); base += 4) {
    Quatro ent = {pt[base].entrada, pt[base + 1].entrada, pt[base + 2].entrada, pt[base + 3].entrada};
    Quatro sai = {pt[base].saida, pt[base + 1].saida, pt[base + 2].saida, pt[base + 3].saida};
    Quatro X = {x[0], 0, 0, 0};
    // Lane k runs sample t - k at step t: only lanes with 0 <= t - k < B move their state.
    auto passo = [&](std::size_t t, bool todas) {
      const Quatro Y = guardar4(g * (sai - X) + ent);
      if (todas) {
        ent = X;
        sai = Y;
      } else {
        const auto ti = static_cast<std::int32_t>(t), bi = static_cast<std::int32_t>(B);
        // With B = 32, step 33 has lanes 2 and 3 active: lanes 0 and 1 have finished sample 31,
        // and their state must stay as it is for the next chunk.
        const QuatroInt ativa = (lanes <= ti) & (lanes > ti - bi);
        ent = reinterpret_cast<Quatro>((reinterpret_cast<QuatroInt>(X) & ativa) |
                                       (reinterpret_cast<QuatroInt>(ent) & ~ativa));
        sai = reinterpret_cast<Quatro>((reinterpret_cast<QuatroInt>(Y) & ativa) |
                                       (reinterpret_cast<QuatroInt>(sai) & ~ativa));
      }
      // Lane 3 finishes sample t - 3, and x has been read up to t by then, so the write lands on a
      // slot already consumed.
      if (t >= 3) x[t - 3] = Y[3];
      X = __builtin_shufflevector(Y, Y, 0, 0, 1, 2);
      X[0] = t + 1 < B ? x[t + 1] : 0.0f;
    };
    std::size_t t = 0;
    // It takes B + 3 steps: the lanes fill, run together, then drain. For B of 3 or less the
    // middle loop does not run and the masked loops do the work.
    for (; t < 3 && t < B; ++t) passo(t, false);
    for (; t < B; ++t) passo(t, true);
    for (; t < B + 3; ++t) passo(t, false);
    for (std::size_t k = 0; k < 4; ++k) {
      pt[base + k].entrada = ent[k];
      pt[base + k].saida = sai[k];
    }
  }
}

// The chunk's B reads of a spring line at delay d, when they all come from before the chunk
// (the writes of the chunk would be read otherwise: then false, and the chunk runs per sample).
bool ler_pedaco_da_mola(const LinhaDeAtraso& linha, float d, std::size_t B, float* y) {
  const std::size_t n = linha.amostras.size();
  if (n < 5) {
    std::fill(y, y + B, 0.0f);
    return true;
  }
  const float maximo = static_cast<float>(n - 3);
  if (!(d >= 1.0f)) d = 1.0f;
  if (d > maximo) d = maximo;
  const auto i = static_cast<std::size_t>(d);
  const float f = d - static_cast<float>(i);
  // The last read, at t = B - 1, needs delay i - B, which must still be a sample from before the
  // chunk. For a full chunk at 48000 Hz and size 1 the left side has i near 1584 and passes; at
  // 900 Hz it is about 29 and the per-sample path runs instead.
  if (i < B + 1) return false;
  const float* a = linha.amostras.data();
  for (std::size_t t = 0; t < B; ++t) {
    // After t writes, delay j is delay j - t of the chunk's start.
    y[t] = interpolar_cubica(a[slot_do_atraso(linha, i - 1 - t)], a[slot_do_atraso(linha, i - t)],
                             a[slot_do_atraso(linha, i + 1 - t)], a[slot_do_atraso(linha, i + 2 - t)], f);
  }
  return true;
}

// mola: the two sides' chain outputs for this sample when the chunk ran them ahead, or null.
std::pair<float, float> passo_interno(EstadoDoReverb& e, const ParametrosDoReverb& s, const PresetDoReverb& p,
                                      float fs, float k, float u, float eL, float eR, const float* mola) {
  const float S = e.tamanho_atual;
  const float dif = limitar(s.difusao, 0, 1);
  const float mod = limitar(s.modulacao, 0, 1);

  float z = u;
  const float g_dif = p.difusao_max * dif;
  const float escala = std::min(S, 1.2f);
  for (std::size_t j = 0; j < 4; ++j) {
    LinhaDeAtraso& linha = e.difusores[j];
    float y = ler_linear(linha, escala * p.difusores_ms[j] * k);
    float v = z - g_dif * y;
    escrever(linha, v);
    z = y + g_dif * v;
  }

  float esq = 0, dir = 0;
  switch (p.nucleo) {
    case N::Fdn: {
      const float M = mod * p.modulacao_ms * k;
      // The sixteen reads gather their four points first; the interpolation and the decay
      // filters then run lane by lane, each lane the same f32 steps as one line alone.
      alignas(16) std::array<float, 16> ym1, y0, y1, y2, fr;
      for (std::size_t i = 0; i < 16; ++i) {
        LinhaDaRede& r = e.rede[i];
        r.deslocamento += r.passo;
        // With deslocamento between -M and M, the read lies between comprimento - 2 - 2M and
        // comprimento - 2, so modulation does not push it past the line's length.
        const float d = r.comprimento - 2.0f - M + r.deslocamento;
        pontos_cubicos(r.linha, d, ym1[i], y0[i], y1[i], y2[i], fr[i]);
        // Each read moves on one slot a sample through audio written a whole line ago, long out
        // of the cache, and sixteen such streams are more than the hardware follows: ask for the
        // cache line the read reaches sixteen samples from now.
        if (d >= 17.0f && d < static_cast<float>(r.linha.amostras.size()))
          __builtin_prefetch(r.linha.amostras.data() + slot_do_atraso(r.linha, static_cast<std::size_t>(d) - 16));
      }
      alignas(16) std::array<float, 16> o;
      for (std::size_t i = 0; i < 16; ++i) o[i] = interpolar_cubica(ym1[i], y0[i], y1[i], y2[i], fr[i]);
      DecaimentosDaRede& v = e.decaimentos_rede;
      for (std::size_t i = 0; i < 16; ++i) {
        const float y = o[i];
        const float g = guardar(v.estado_graves[i] + (y - v.estado_graves[i]) * v.coef_graves[i]);
        v.estado_graves[i] = g;
        const float x = y + g * (v.razao_graves[i] - 1.0f);
        const float a = guardar(v.estado_agudos[i] + (x - v.estado_agudos[i]) * v.coef_agudos[i]);
        v.estado_agudos[i] = a;
        o[i] = v.ganho_medio[i] * ((1.0f - v.razao_agudos[i]) * a + v.razao_agudos[i] * x);
      }
      std::array<float, 16> m = o;
      // Hadamard matrix in natural order, as a fast Walsh-Hadamard transform.
      for (std::size_t h = 1; h < 16; h <<= 1) {
        for (std::size_t i = 0; i < 16; i += h << 1) {
          for (std::size_t j = i; j < i + h; ++j) {
            float a = m[j], b = m[j + h];
            m[j] = a + b;
            m[j + h] = a - b;
          }
        }
      }
      // 0.25 is 1 / sqrt(16), which makes the mixing matrix preserve energy, so the loss per trip
      // comes from the decay filters alone. The sixteen reads are done before these writes.
      for (std::size_t j = 0; j < 16; ++j) escrever(e.rede[j].linha, 0.25f * m[j] + sinais_de_entrada[j] * 0.5f * z);
      // Even lines feed the left and odd lines the right, with alternating signs, so the two
      // outputs share no line.
      esq = 0.35f * (o[0] - o[2] + o[4] - o[6] + o[8] - o[10] + o[12] - o[14]);
      dir = 0.35f * (o[1] - o[3] + o[5] - o[7] + o[9] - o[11] + o[13] - o[15]);
      break;
    }
    case N::Placa: {
      const float g = S * fs / taxa_da_placa;
      const float X = mod * 16.0f * fs / taxa_da_placa;
      const float q = 0.5f + 0.2f * dif;
      // Both outputs are copied before the loop because each half is fed by the other's previous
      // sample; reading them inside it would give the second half a value one sample newer.
      const float anteriores[2] = {e.placa[0].ultima_saida, e.placa[1].ultima_saida};
      constexpr float taxas_lfo[2] = {0.9f, 0.73f};
      for (std::size_t h = 0; h < 2; ++h) {
        MetadeDaPlaca& m = e.placa[h];
        const auto& nominal = placa_nominal[h];
        m.fase_lfo = envolver(m.fase_lfo + taxas_lfo[h] / fs);
        float a = z + anteriores[1 - h];
        float y = ler_linear(m.linhas[0], nominal[0] * g + X + X * seno(m.fase_lfo) + 2.0f);
        float v = a + 0.7f * y;
        escrever(m.linhas[0], v);
        float b = y - 0.7f * v;
        float d = ler_cubica(m.linhas[1], nominal[1] * g);
        escrever(m.linhas[1], b);
        float c = decair(m.decaimento, d);
        y = ler_linear(m.linhas[2], nominal[2] * g);
        v = c - q * y;
        escrever(m.linhas[2], v);
        float sa = y + q * v;
        m.ultima_saida = ler_cubica(m.linhas[3], nominal[3] * g);
        escrever(m.linhas[3], sa);
      }
      auto A = [&](std::size_t j, float n) { return ler_cubica(e.placa[0].linhas[j], n * g); };
      auto B = [&](std::size_t j, float n) { return ler_cubica(e.placa[1].linhas[j], n * g); };
      // Tap positions are in nominal samples and scaled by g like the lines themselves. The left
      // takes four taps from the second half and three from the first, and the right does the
      // reverse.
      esq = 0.3f * (B(1, 266) + B(1, 2974) - B(2, 1913) + B(3, 1996) - A(1, 1990) - A(2, 187) - A(3, 1066));
      dir = 0.3f * (A(1, 353) + A(1, 3627) - A(2, 1228) + A(3, 2673) - B(1, 2111) - B(2, 335) - B(3, 121));
      break;
    }
    case N::Mola: {
      const float h = 0.6f * z;
      float saidas[2];
      // The two sides' all-pass chains are independent: stepping them together keeps two chains
      // of dependent adds in flight instead of one.
      std::array<PassaTudoDaMola, 40>& pe = e.mola[0].passa_tudo;
      std::array<PassaTudoDaMola, 40>& pd = e.mola[1].passa_tudo;
      float ye = mola ? mola[0] : ler_cubica(e.mola[0].linha, e.mola[0].atraso);
      float yd = mola ? mola[1] : ler_cubica(e.mola[1].linha, e.mola[1].atraso);
      for (std::size_t j = 0; !mola && j < pe.size(); ++j) {
        const float se = guardar(0.62f * (pe[j].saida - ye) + pe[j].entrada);
        const float sd = guardar(0.62f * (pd[j].saida - yd) + pd[j].entrada);
        pe[j].entrada = ye;
        pe[j].saida = se;
        ye = se;
        pd[j].entrada = yd;
        pd[j].saida = sd;
        yd = sd;
      }
      const float ys[2] = {ye, yd};
      for (std::size_t lado = 0; lado < 2; ++lado) {
        LadoDaMola& m = e.mola[lado];
        float r = aplicar_cortes(m.cortes, decair(m.decaimento, ys[lado]));
        escrever(m.linha, h + r);
        saidas[lado] = r;
      }
      esq = saidas[0];
      dir = saidas[1];
      break;
    }
  }
  esq *= p.ganho_de_saida;
  dir *= p.ganho_de_saida;

  switch (e.modelo_ativo) {
    case Modelo::shimmer: {
      const float rho = e.razao_shimmer;
      const float W = e.janela_shimmer;
      escrever(e.linha_shimmer, aplicar_cortes(e.cortes_shimmer, (esq + dir) / 2.0f));
      // The delay shrinks by rho - 1 samples per sample as the phase rises, so a head reads rho
      // times faster: an octave up has rho = 2. Two heads half a window apart cover each other's
      // jump, because the squared-sine weight is 0 at the wrap and the pair adds up to 1.
      e.fase_shimmer += (rho - 1.0f) / W;
      e.fase_shimmer -= std::floor(e.fase_shimmer);
      float soma = 0;
      for (float fase : {e.fase_shimmer, envolver(e.fase_shimmer + 0.5f)}) {
        float peso = seno_de_meia_volta(fase);
        soma += ler_cubica(e.linha_shimmer, (1.0f - fase) * W + 2.0f) * peso * peso;
      }
      // tanh holds the return below 1 / 1.5, about 0.67, so the loop through the input line cannot
      // grow without limit.
      e.retorno_shimmer = guardar(std::tanh(1.05f * e.shimmer_atual * soma) / 1.5f);
      break;
    }
    case Modelo::gated: {
      const float au = std::fabs(u);
      // The gate listens to the delayed input u, not to the tail: its envelope rises with a 1 ms
      // time constant and falls with 10 ms. Above 0.01 the hold time is reloaded, below it counts
      // down one per sample, and the gain follows with 2 ms up and 4 ms down.
      const float a = std::exp(-1.0f / ((au > e.envelope_portao ? 0.001f : 0.01f) * fs));
      e.envelope_portao = guardar(e.envelope_portao + (au - e.envelope_portao) * (1.0f - a));
      if (e.envelope_portao > 0.01f) {
        e.segura_portao = limitar(s.decaimento_s, 0.05f, 2.0f) * fs;
      } else if (e.segura_portao > 0) {
        e.segura_portao -= 1.0f;
      }
      const float alvo = e.segura_portao > 0 ? 1.0f : 0.0f;
      const float t = alvo > e.ganho_portao ? 0.002f : 0.004f;
      e.ganho_portao = guardar(e.ganho_portao + (alvo - e.ganho_portao) * (1.0f - std::exp(-1.0f / (fs * t))));
      esq *= e.ganho_portao;
      dir *= e.ganho_portao;
      eL *= e.ganho_portao;
      eR *= e.ganho_portao;
      break;
    }
    case Modelo::reverse: {
      esq = ler_reverso(e.reverso[0], esq);
      dir = ler_reverso(e.reverso[1], dir);
      eL = eR = 0;
      break;
    }
    default:
      break;
  }
  return {esq + eL, dir + eR};
}

}  // namespace

void processar_reverb(EstadoDoReverb& e, const ParametrosDoReverb& plano, std::uint32_t taxa, std::span<float> esq,
                      std::span<float> dir) {
  taxa = taxa_util(taxa);
  preparar_reverb(e, taxa);
  const ParametrosDoReverb alvo = limitados(plano);
  const Modelo pedido = alvo.modelo;
  const float fs = static_cast<float>(taxa);
  const float tamanho_alvo = fator_de_tamanho(plano.tamanho);

  if (e.fresco) {
    e.modelo_ativo = pedido;
    e.suavizados = alvo;
    e.suavizados.decaimento_s = plano.decaimento_s;
    e.suavizados.tamanho = plano.tamanho;
    e.suavizados_vazio = false;
    e.ganho_modelo = e.ganho_entrada = 1;
    e.pre_atual = alvo.pre_atraso_ms;
    e.cruzamento_restante = 0;
    e.decaimento_atual = alvo_do_decaimento(pedido, plano.decaimento_s);
    e.mix_atual = alvo.mix;
    e.largura_atual = alvo.largura;
    e.reflexoes_atual = alvo.reflexoes;
    e.shimmer_atual = alvo.shimmer;
    e.tamanho_atual = tamanho_alvo;
    const PresetDoReverb& p = preset_do_reverb(pedido);
    for (std::size_t i = 0; i < e.rede.size(); ++i) e.rede[i].comprimento = alvo_da_linha(p, i, fs, tamanho_alvo);
    e.fresco = false;
  }

  // The first two factors are applied once per chunk, so their time constants count chunks: 60 ms
  // at 48000 Hz is 90 chunks. a3 is applied per sample.
  const float a1 = std::exp(-1.0f / (0.06f * fs / 32.0f));
  const float a2 = std::exp(-1.0f / (0.15f * fs / 32.0f));
  const float a3 = std::exp(-1.0f / (0.03f * fs));
  const auto N_cruz = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::floor(0.01f * fs)));
  const float passo = 1.0f / std::max(0.01f * fs, 1.0f);
  const float k = 0.001f * fs;

  const std::size_t total = std::min(esq.size(), dir.size());
  for (std::size_t inicio = 0; inicio < total; inicio += maximo_do_pedaco) {
    const std::size_t fim = std::min(total, inicio + maximo_do_pedaco);
    // A model change waits here until the per-sample ramp below has brought the wet gain to 0,
    // about 10 ms from full level; clearing sooner would cut the tail off audibly.
    if (e.modelo_ativo != pedido && e.ganho_modelo <= 0.0f) {
      limpar_tanque(e);
      e.modelo_ativo = pedido;
    }
    ParametrosDoReverb& s = e.suavizados;
    if (e.suavizados_vazio) {
      s = alvo;
      e.suavizados_vazio = false;
    }
    const float f1 = 1.0f - a1;
    s.difusao = suavizar(s.difusao, alvo.difusao, f1);
    s.modulacao = suavizar(s.modulacao, alvo.modulacao, f1);
    s.graves_mult = suavizar(s.graves_mult, alvo.graves_mult, f1);
    s.agudos_mult = suavizar(s.agudos_mult, alvo.agudos_mult, f1);
    s.intervalo_st = suavizar(s.intervalo_st, alvo.intervalo_st, f1);
    s.cruzamento_graves_hz = suavizar_log(s.cruzamento_graves_hz, alvo.cruzamento_graves_hz, f1);
    s.cruzamento_agudos_hz = suavizar_log(s.cruzamento_agudos_hz, alvo.cruzamento_agudos_hz, f1);
    s.corte_baixo_hz = suavizar_log(s.corte_baixo_hz, alvo.corte_baixo_hz, f1);
    s.corte_alto_hz = suavizar_log(s.corte_alto_hz, alvo.corte_alto_hz, f1);
    s.decaimento_s = plano.decaimento_s;
    s.pre_atraso_ms = plano.pre_atraso_ms;
    s.tamanho = plano.tamanho;
    s.reflexoes = plano.reflexoes;
    s.largura = plano.largura;
    s.mix = plano.mix;
    s.shimmer = plano.shimmer;
    s.modelo = e.modelo_ativo;

    const PresetDoReverb& preset = preset_do_reverb(e.modelo_ativo);
    e.decaimento_atual += (alvo_do_decaimento(e.modelo_ativo, plano.decaimento_s) - e.decaimento_atual) * f1;
    e.tamanho_atual += (tamanho_alvo - e.tamanho_atual) * (1.0f - a2);
    atualizar_tanque(e, s, e.decaimento_atual, e.tamanho_atual, preset);
    for (ParDeCortes& c : e.cortes_saida) ajustar_cortes(c, s.corte_baixo_hz, s.corte_alto_hz, fs);
    const float rho = std::exp2(s.intervalo_st / 12.0f);
    // The shimmer's input is cut at 0.4 fs / rho so that, once raised by rho, it stays below about
    // 0.4 fs. At 48000 Hz an octave allows 9600 and the 9000 cap applies; two octaves allow 4800.
    ajustar_cortes(e.cortes_shimmer, 300.0f, std::min(0.4f * fs / rho, 9000.0f), fs);

    // The spring's chains run ahead over the whole chunk when its reads all come from before it.
    float mola_pronta[2][maximo_do_pedaco];
    bool mola_adiantada = false;
    if (preset.nucleo == N::Mola) {
      const std::size_t B = fim - inicio;
      // Reading ahead changes no state, so when either side refuses, the per-sample path starts
      // from the same point.
      mola_adiantada = ler_pedaco_da_mola(e.mola[0].linha, e.mola[0].atraso, B, mola_pronta[0]) &&
                       ler_pedaco_da_mola(e.mola[1].linha, e.mola[1].atraso, B, mola_pronta[1]);
      if (mola_adiantada) {
        cadeia_da_mola(e.mola[0].passa_tudo, mola_pronta[0], B);
        cadeia_da_mola(e.mola[1].passa_tudo, mola_pronta[1], B);
      }
    }

    const bool com_reflexoes_no_preset = !preset.toques_iniciais.empty();
    auto ler_entrada = [&](float P, float& u, float& eL, float& eR) {
      u = ler_cubica(e.linha_de_entrada, P);
      eL = eR = 0;
      if (e.reflexoes_atual > 1e-4f && com_reflexoes_no_preset) {
        for (const ToqueInicial& t : preset.toques_iniciais) {
          // The tap time scales with the size and is added to the pre-delay P, so the reflections
          // move along with both.
          float y = t.ganho * ler_linear(e.linha_de_entrada,
                                         std::max(1.0f, t.tempo_ms * 0.001f * fs * e.tamanho_atual + P));
          eL += 0.5f * (1.0f - t.pan) * y;
          eR += 0.5f * (1.0f + t.pan) * y;
        }
        eL *= e.reflexoes_atual;
        eR *= e.reflexoes_atual;
      }
    };

    for (std::size_t i = inicio; i < fim; ++i) {
      const float l = entrada_finita(esq[i]);
      const float r = entrada_finita(dir[i]);
      e.ganho_modelo = e.modelo_ativo == pedido ? std::min(e.ganho_modelo + passo, 1.0f)
                                                : std::max(e.ganho_modelo - passo, 0.0f);
      e.ganho_entrada = std::min(e.ganho_entrada + passo, 1.0f);
      const float f3 = 1.0f - a3;
      e.mix_atual += (alvo.mix - e.mix_atual) * f3;
      e.largura_atual += (alvo.largura - e.largura_atual) * f3;
      e.reflexoes_atual += (alvo.reflexoes - e.reflexoes_atual) * f3;
      e.shimmer_atual += (alvo.shimmer - e.shimmer_atual) * f3;

      // The shimmer return was made by the previous sample. Entering here, it passes the
      // pre-delay, diffusers and tank again and rises by the interval on each round.
      escrever(e.linha_de_entrada, (l + r) / 2.0f * e.ganho_entrada + e.retorno_shimmer);

      // A pre-delay change crossfades two reads over N_cruz samples, and a further change waits
      // for the fade to end. t starts at 1, all old, and falls to 1 / N_cruz.
      if (e.cruzamento_restante == 0 && alvo.pre_atraso_ms != e.pre_atual) {
        e.pre_anterior = e.pre_atual;
        e.pre_atual = alvo.pre_atraso_ms;
        e.cruzamento_restante = N_cruz;
      }
      float u, eL, eR;
      ler_entrada(std::max(e.pre_atual * 0.001f * fs, 1.0f), u, eL, eR);
      if (e.cruzamento_restante > 0) {
        const std::uint32_t c = e.cruzamento_restante;
        float u2, eL2, eR2;
        ler_entrada(std::max(e.pre_anterior * 0.001f * fs, 1.0f), u2, eL2, eR2);
        const float t = static_cast<float>(c) / static_cast<float>(N_cruz);
        u = u + (u2 - u) * t;
        eL = eL + (eL2 - eL) * t;
        eR = eR + (eR2 - eR) * t;
        e.cruzamento_restante = c - 1;
      }

      const float mola_agora[2] = {mola_pronta[0][i - inicio], mola_pronta[1][i - inicio]};
      auto [wL, wR] = passo_interno(e, s, preset, fs, k, u, eL, eR, mola_adiantada ? mola_agora : nullptr);
      const float m = (wL + wR) / 2.0f;
      // Width scales the side signal: with wL = 1, wR = 0 and width 1.5, m is 0.5 and lado is
      // 0.75, giving 1.25 and -0.25 before the cuts. Width 0 gives mono.
      const float lado = (wL - wR) / 2.0f * e.largura_atual;
      float L = aplicar_cortes(e.cortes_saida[0], m + lado);
      float R = aplicar_cortes(e.cortes_saida[1], m - lado);
      // ganho_modelo scales only the wet part, so the dry signal holds its level through a model
      // change.
      esq[i] = l * (1.0f - e.mix_atual) + L * e.ganho_modelo * e.mix_atual;
      dir[i] = r * (1.0f - e.mix_atual) + R * e.ganho_modelo * e.mix_atual;
    }
  }
}

}  // namespace qz::dsp
