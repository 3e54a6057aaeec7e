// The capture callback of a recording (libs/qz-studio-motor/tempo_real): packets as a sound
// card's driver hands them over, with device timestamps the tape chooses (in step, ahead,
// far ahead, behind), and the recorder's side draining the rings now and then. A wrong
// timestamp must not turn into more silence than one clock gap may insert.
//
// Tape: channels (1 + byte % 8), rate (32 bits % 192001), ring length byte; then steps:
//   0 a packet: frames (16 bits % 2049), a partial frame's samples, the sample bits (32),
//     whether it has a time, and how the time moves (0 in step, 1 +32 bits ns, 2 +2^32 x
//     32 bits ns, 3 -32 bits ns)
//   1 the recorder takes up to (16 bits) frames and every gap record
#include <bit>
#include <cstdint>
#include <vector>

#include "apoio.hpp"
#include "qz-studio-motor/tempo_real/captura.hpp"

using namespace qz::motor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  qz::fuzz::Fita f(dados, tamanho);
  const std::uint16_t canais = static_cast<std::uint16_t>(1 + f.u8() % 8);
  const std::uint32_t taxa = f.u32() % 192001;
  const float segundos = 0.05f + static_cast<float>(f.u8()) / 255.0f * 0.15f;
  CapturaMontada m = montar_captura(canais, taxa, segundos, 64);
  const std::uint64_t taxa_usada = m.captura.taxa;

  std::vector<float> amostras;
  std::uint64_t tempo = 1'000'000'000;
  std::uint64_t com_tempo = 0, entregues = 0, tirados = 0;
  while (!f.acabou()) {
    if (f.escolha(2) == 0) {
      const std::size_t quadros = f.u16() % 2049;
      const std::size_t quantidade = quadros * canais + f.u8() % canais;
      const float base = std::bit_cast<float>(f.u32());
      amostras.resize(quantidade);
      for (std::size_t i = 0; i < quantidade; ++i) amostras[i] = i % 3 == 0 ? base : i % 3 == 1 ? -base : 0.0f;
      const bool tem_tempo = f.sim();
      switch (f.escolha(4)) {
        case 1: tempo += f.u32(); break;
        case 2: tempo += std::uint64_t{f.u32()} << 32; break;
        case 3: tempo -= f.u32(); break;
        default: break;
      }
      ao_capturar(m.captura, amostras.data(), quantidade, tem_tempo, tempo);
      if (tem_tempo) ++com_tempo;
      entregues += quadros;
      // The next packet in step follows this one.
      tempo += quadros * 1'000'000'000ull / taxa_usada;
    } else {
      const std::size_t n = std::min<std::size_t>(m.anel_de_audio.disponiveis(), std::size_t{f.u16()} * canais);
      (void)m.anel_de_audio.ler(n);
      m.anel_de_audio.liberar(n);
      tirados += n;
      EventoDeLacuna e;
      while (m.anel_de_lacunas.tirar(e)) {
      }
    }
    const auto& c = *m.contadores;
    QZ_EXIGIR(c.quadros_entregues.load() == entregues);
    QZ_EXIGIR(c.quadros_no_anel.load() * canais >= tirados);
    QZ_EXIGIR(c.quadros_de_lacuna.load() <= com_tempo * SEGUNDOS_MAXIMOS_DE_LACUNA * taxa_usada);
  }
  return 0;
}
