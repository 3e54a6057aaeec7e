/*
 * Builds and reads the frames exchanged with the console. Common frames carry a type and a payload
 * behind a length byte, while data frames carry a mark in place of the length and have a fixed
 * size. One reader expects the frame at the start of a datagram, the other picks frames out of a
 * byte stream that may hold noise or partial frames.
 */
#include "korva-updater/quadro.hpp"

#include <algorithm>
#include <stdexcept>

#include "qz-comum/bytes.hpp"
#include "qz-comum/quadro_de_ligacao.hpp"

namespace qz::korva {

Bytes montar_quadro_comum(std::uint8_t tipo, Vista payload) {
  if (payload.size() > CARGA_MAXIMA_COMUM) throw std::logic_error("payload grande demais para quadro comum");
  return ligacao::montar_quadro(tipo, payload);
}

std::array<std::uint8_t, TAMANHO_DO_QUADRO_DE_DADOS> montar_quadro_de_dados(
    std::uint32_t endereco, std::span<const std::uint8_t, TAMANHO_DO_BLOCO> dados) {
  std::array<std::uint8_t, TAMANHO_DO_QUADRO_DE_DADOS> q{};
  q[0] = ligacao::INICIO_DO_QUADRO;
  q[1] = MARCA_DE_DADOS;
  q[2] = MARCA_DE_DADOS;
  // The address takes three bytes, high byte first: 0x012345 is written as 01 23 45. The seal
  // comes last because it depends on the bytes before it.
  escrever_u24_be(q.data() + 3, endereco);
  std::copy(dados.begin(), dados.end(), q.begin() + 6);
  ligacao::selar(q);
  return q;
}

std::optional<QuadroRecebido> decodificar_quadro(Vista d) {
  if (d.size() >= 2 && d[1] == MARCA_DE_DADOS) return std::nullopt;
  const std::size_t n = ligacao::quadro_no_inicio(d);
  if (n == 0) return std::nullopt;
  return QuadroRecebido{d[2], Bytes(d.begin() + 3, d.begin() + static_cast<std::ptrdiff_t>(n - 2))};
}

// Returns at most one frame per call, so call it until it gives nothing. An incomplete frame stays
// in the buffer until more bytes arrive.
std::optional<QuadroRecebido> ler_quadro_do_fluxo(Bytes& buffer) {
  // Works on an offset and drops the consumed front once, so noise costs linear time.
  std::size_t ini = 0;
  std::optional<QuadroRecebido> r;
  const Vista b(buffer);
  while (ini < b.size()) {
    auto it = std::find(b.begin() + static_cast<std::ptrdiff_t>(ini), b.end(), ligacao::INICIO_DO_QUADRO);
    if (it == b.end()) {
      ini = b.size();
      break;
    }
    ini = static_cast<std::size_t>(it - b.begin());
    const std::size_t resto = b.size() - ini;
    if (resto < 2) break;
    const std::size_t l = b[ini + 1];
    // The length is the payload size plus 3, so 3 means an empty payload in a frame of 5 bytes. A
    // smaller value would put the payload's end before its beginning.
    if (l < 3) {
      ++ini;
      continue;
    }
    const std::size_t f = l == MARCA_DE_DADOS ? TAMANHO_DO_QUADRO_DE_DADOS : l + 2;
    if (resto < f) break;
    const auto q = b.subspan(ini, f);
    if (!ligacao::selo_confere(q)) {
      // Advances only past the false start byte, because a real frame may begin inside the
      // rejected span.
      ++ini;
      continue;
    }
    r = QuadroRecebido{q[2], Bytes(q.begin() + 3, q.end() - 2)};
    ini += f;
    break;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(ini));
  return r;
}

}  // namespace qz::korva
