/*
 * Turns each device packet into stored audio, peaks and gap records without waiting for the
 * consumer. A packet passes the clock check, then the peak and first-signal scans, and only then
 * goes into the audio ring, as far as whole frames fit. Missing frames, whether the device or a
 * full ring lost them, collect in one pending gap, which must enter the gap ring before more audio
 * is stored. Everything the callback writes to is sized beforehand by montar_captura.
 */
#include "qz-studio-motor/tempo_real/captura.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace qz::motor {

namespace {

constexpr std::uint64_t NS_POR_SEGUNDO = 1'000'000'000;

// Adjacent losses merge into one record. Keeping the first start is right because ao_capturar
// stores no audio while a gap is pending, so quadros_guardados has not moved since.
void guardar_lacuna(CapturaEmTempoReal& e, std::uint64_t quadros) {
  if (e.lacuna_pendente) {
    e.comprimento_pendente += quadros;
  } else {
    e.lacuna_pendente = true;
    e.inicio_pendente = e.quadros_guardados;
    e.comprimento_pendente = quadros;
  }
}

// Predicts the packet's time from the last reference and the frames counted since, and takes a
// late time as lost frames. At 48000 Hz with l = d = 480, the next time is expected 10 ms on; 20
// ms gives 480 extra frames, above the limiar of 240, so a gap of 480. A time only 1 ms late gives
// 48 and is ignored.
void conferir_relogio(CapturaEmTempoReal& e, std::uint64_t t, std::uint64_t d) {
  if (e.relogio_definido) {
    const std::uint64_t l = e.quadros_desde_o_tempo;
    const auto esperado = static_cast<unsigned __int128>(e.ultimo_tempo_ns) +
                          static_cast<unsigned __int128>(l) * NS_POR_SEGUNDO / e.taxa;
    if (static_cast<unsigned __int128>(t) >= esperado) {
      const unsigned __int128 sobra =
          ((static_cast<unsigned __int128>(t) - esperado) * e.taxa + NS_POR_SEGUNDO / 2) / NS_POR_SEGUNDO;
      const std::uint64_t v = sobra > std::numeric_limits<std::uint64_t>::max()
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : static_cast<std::uint64_t>(sobra);
      const std::uint64_t limiar = std::max<std::uint64_t>(16, std::min(std::max<std::uint64_t>(l, 1), d) / 2);
      if (v >= limiar) {
        // 128 bits: the cap of a rate near the u32 limit still fits, and saturates in 64.
        const unsigned __int128 teto = static_cast<unsigned __int128>(SEGUNDOS_MAXIMOS_DE_LACUNA) * e.taxa;
        // At 48000 Hz the cap is 240000 frames, so a jump of 480000 becomes a gap of 240000 plus
        // 240000 lost frames.
        const std::uint64_t lacuna = teto < v ? static_cast<std::uint64_t>(teto) : v;
        e.contadores->quadros_de_lacuna.fetch_add(lacuna, std::memory_order_relaxed);
        guardar_lacuna(e, lacuna);
        if (v > lacuna) e.contadores->quadros_perdidos.fetch_add(v - lacuna, std::memory_order_relaxed);
      }
    }
  }
  // The reference moves to t even when the difference was ignored or t came early, so small errors
  // do not add up to a false gap.
  e.relogio_definido = true;
  e.ultimo_tempo_ns = t;
  e.quadros_desde_o_tempo = 0;
}

void atualizar_picos(CapturaEmTempoReal& e, const float* a, std::uint64_t d) {
  if (!e.picos) return;
  const std::size_t c = static_cast<std::size_t>(e.canais);
  const std::size_t n = std::min({c, e.picos->size(), e.maximos.size()});
  if (n == 0) return;
  std::fill_n(e.maximos.begin(), n, 0.0f);
  for (std::uint64_t f = 0; f < d; ++f) {
    const float* quadro = a + f * c;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = std::fabs(quadro[i]);
      if (v > e.maximos[i]) e.maximos[i] = v;  // NaN never compares greater
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float p = e.maximos[i];
    if (!std::isfinite(p) || p == 0.0f) continue;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(p);
    auto& celula = (*e.picos)[i];
    // A failed exchange reloads atual, so if a reader zeroes the cell midway the loop tries again
    // and the peak is kept for the next reading.
    std::uint32_t atual = celula.load(std::memory_order_relaxed);
    // Unsigned order of the patterns is the numeric order of non-negative floats.
    while (bits > atual && !celula.compare_exchange_weak(atual, bits, std::memory_order_relaxed)) {
    }
  }
}

}  // namespace

std::shared_ptr<PicosDaCaptura> criar_picos_zerados(std::size_t n) {
  auto p = std::make_shared<PicosDaCaptura>(n);
  for (auto& c : *p) c.store(0);
  return p;
}

float tirar_pico(std::atomic<std::uint32_t>& celula) { return std::bit_cast<float>(celula.exchange(0)); }

std::uint64_t quadros_do_anel_de_captura(float segundos, std::uint32_t taxa) {
  // NaN needs its own test: std::max would return it, since it compares false with everything.
  const float s = std::isnan(segundos) ? 0.05f : std::max(segundos, 0.05f);
  const float produto = s * static_cast<float>(taxa);
  std::uint64_t q;
  // Converting a float of 2^64 or more to this type is undefined, so the range is tested first;
  // infinity saturates here too.
  if (!(produto < 18446744073709551616.0f)) q = std::numeric_limits<std::uint64_t>::max();
  else q = static_cast<std::uint64_t>(produto);
  return std::max<std::uint64_t>(64, q);
}

CapturaMontada montar_captura(std::uint16_t canais, std::uint32_t taxa, float segundos_de_anel,
                              std::size_t entradas_de_lacunas, std::uint64_t quadros_prontos) {
  const std::uint64_t c = std::max<std::uint16_t>(canais, 1);
  CapturaMontada m;
  m.quadros_do_anel = quadros_do_anel_de_captura(segundos_de_anel, taxa);
  // Clamped before the product with c, which the default UINT64_MAX would overflow.
  const std::uint64_t prontos = std::min(quadros_prontos, m.quadros_do_anel);
  auto [audio_p, audio_c] =
      criar_anel<float>(static_cast<std::size_t>(c * m.quadros_do_anel), static_cast<std::size_t>(c * prontos));
  auto [lac_p, lac_c] = criar_anel<EventoDeLacuna>(entradas_de_lacunas);
  m.contadores = std::make_shared<ContadoresDaCaptura>();
  m.picos = criar_picos_zerados(static_cast<std::size_t>(c));
  m.captura.anel_de_audio = std::move(audio_p);
  m.captura.anel_de_lacunas = std::move(lac_p);
  m.captura.contadores = m.contadores;
  m.captura.picos = m.picos;
  m.captura.canais = c;
  m.captura.taxa = std::max<std::uint32_t>(taxa, 1);
  m.captura.maximos.assign(static_cast<std::size_t>(c), 0.0f);
  m.anel_de_audio = std::move(audio_c);
  m.anel_de_lacunas = std::move(lac_c);
  return m;
}

// A moved-from state keeps lacuna_pendente but has lost its ring, so valido() stops it from
// queuing the same gap twice.
CapturaEmTempoReal::~CapturaEmTempoReal() {
  if (lacuna_pendente && anel_de_lacunas.valido())
    if (anel_de_lacunas.empurrar(EventoDeLacuna{inicio_pendente, comprimento_pendente})) lacuna_pendente = false;
}

void ao_capturar(CapturaEmTempoReal& e, const float* amostras, std::size_t quantidade, bool tem_tempo,
                 std::uint64_t tempo_ns, std::uint64_t quadros_perdidos) noexcept {
  ContadoresDaCaptura& cont = *e.contadores;
  const std::uint64_t c = e.canais;
  if (quadros_perdidos > 0) {
    if (tem_tempo) conferir_relogio(e, tempo_ns, quadros_perdidos);
    // Counted as elapsed, so the next clock check does not find the same loss again.
    e.quadros_desde_o_tempo += quadros_perdidos;
    cont.quadros_de_lacuna.fetch_add(quadros_perdidos, std::memory_order_relaxed);
    guardar_lacuna(e, quadros_perdidos);
    // The time belonged to the lost frames; checking it again for the audio after them would
    // compare against the wrong frame.
    tem_tempo = false;
  }
  const std::uint64_t d = quantidade / c;
  if (d == 0) {
    cont.chamadas.fetch_add(1, std::memory_order_relaxed);
    return;
  }

  if (tem_tempo) conferir_relogio(e, tempo_ns, d);
  e.quadros_desde_o_tempo += d;

  atualizar_picos(e, amostras, d);

  if (!e.sinal_visto) {
    const std::uint64_t n = d * c;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (amostras[i] != 0.0f) {  // NaN counts as not zero
        e.sinal_visto = true;
        cont.sinal.store(true, std::memory_order_relaxed);
        break;
      }
    }
  }

  std::uint64_t r = e.anel_de_audio.livres() / c;

  // No audio may pass a gap that is not yet queued.
  if (r >= 1 && e.lacuna_pendente) {
    // Queued only once a frame fits, so a long overflow takes one record. If the gap ring is full,
    // this packet's audio is dropped and lengthens the same gap.
    if (e.anel_de_lacunas.empurrar(EventoDeLacuna{e.inicio_pendente, e.comprimento_pendente})) {
      e.lacuna_pendente = false;
    } else {
      r = 0;
    }
  }

  const std::uint64_t k = std::min(d, r);
  if (k > 0) {
    e.anel_de_audio.escrever(amostras, static_cast<std::size_t>(k * c));
    e.quadros_guardados += k;
  }
  cont.quadros_no_anel.store(e.quadros_guardados, std::memory_order_relaxed);

  if (d > r) {
    const std::uint64_t perdidos = d - k;
    cont.quadros_perdidos.fetch_add(perdidos, std::memory_order_relaxed);
    // Runs after quadros_guardados has advanced: with d = 480 and r = 100, the gap of 380 starts
    // right after the 100 stored frames.
    guardar_lacuna(e, perdidos);
  }

  cont.quadros_entregues.fetch_add(d, std::memory_order_relaxed);
  cont.chamadas.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qz::motor
