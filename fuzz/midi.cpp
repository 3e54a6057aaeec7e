// MIDI bytes from a controller (src/midi/midi.cpp), in pieces of the sizes the input's first
// byte gives, through one reader: every message is a whole one (a status byte, then data bytes
// below 0x80, as many as its status takes; a system exclusive from 0xF0 to 0xF7 within its
// bound), and the messages and the count dropped are the same however the bytes were cut. A
// batch is then thinned as the page receives it: what stays keeps its order.
#include <cstdint>
#include <span>
#include <vector>

#include "apoio.hpp"
#include "midi/midi.hpp"

using namespace qz::midi;

namespace {

std::size_t comprimento(std::uint8_t s) {
  if ((s >= 0xC0 && s <= 0xDF) || s == 0xF1 || s == 0xF3) return 2;
  return 3;
}

void conferir(const Mensagem& m) {
  QZ_EXIGIR(!m.empty() && m[0] >= 0x80);
  if (m[0] == 0xF0) {
    QZ_EXIGIR(m.size() >= 2 && m.back() == 0xF7 && m.size() <= MAIOR_SYSEX + 1);
    for (std::size_t i = 1; i + 1 < m.size(); ++i) QZ_EXIGIR(m[i] < 0x80);
    return;
  }
  if (m.size() == 1) {
    QZ_EXIGIR(m[0] == 0xF6 || m[0] == 0xFA || m[0] == 0xFB || m[0] == 0xFC || m[0] == 0xFF);
    return;
  }
  QZ_EXIGIR(m[0] != 0xF7 && m.size() == comprimento(m[0]));
  for (std::size_t i = 1; i < m.size(); ++i) QZ_EXIGIR(m[i] < 0x80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  if (tamanho == 0) return 0;
  const std::size_t pedaco = dados[0] % 32 + 1;
  const std::span<const std::uint8_t> bytes(dados + 1, tamanho - 1);

  LeitorMidi inteiro;
  const Lidas todas = ler_bytes_midi(inteiro, bytes);
  LeitorMidi aos_pedacos;
  Lidas somadas;
  for (std::size_t i = 0; i < bytes.size(); i += pedaco) {
    auto l = ler_bytes_midi(aos_pedacos, bytes.subspan(i, std::min(pedaco, bytes.size() - i)));
    for (auto& m : l.mensagens) somadas.mensagens.push_back(std::move(m));
    somadas.descartadas += l.descartadas;
  }
  QZ_EXIGIR(somadas.mensagens == todas.mensagens && somadas.descartadas == todas.descartadas);
  for (const auto& m : todas.mensagens) conferir(m);

  const Enxuto e = enxugar_lote_midi(todas.mensagens);
  QZ_EXIGIR(e.mensagens.size() <= todas.mensagens.size());
  std::size_t j = 0;
  for (const auto& m : e.mensagens) {
    while (j < todas.mensagens.size() && todas.mensagens[j] != m) ++j;
    QZ_EXIGIR(j < todas.mensagens.size());
    ++j;
  }
  return 0;
}
