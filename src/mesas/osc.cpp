/*
 * Turns messages into OSC datagrams and back, and reads words out of little-endian meter blobs.
 * Encoding writes the address, the type tags and then the argument data, each padded to four
 * bytes; decoding walks the same layout with one read position and calls itself for the elements
 * of a bundle. Messages are appended to the caller's vector as they are completed, so those found
 * before a malformed part stay there. The blob readers work on the bytes of a blob argument, which
 * the OSC code carries without looking inside.
 */
#include "mesas/osc.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "qz-comum/bytes.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

namespace {

// Depth is tested with > and starts at 0, so depths 0 to 4 are decoded: a message inside four
// nested bundles is read, the contents of a fifth are not.
constexpr std::uint8_t MAX_PROFUNDIDADE = 4;

// An OSC string: the bytes and 1 to 4 NULs, up to a multiple of four.
void por_texto(std::vector<std::uint8_t>& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
  // A length that is already a multiple of four still gets four NULs, since the reader needs one
  // to find the end: 4 bytes take 8, and so do 6.
  const std::size_t nuls = 4 - (s.size() & 3);
  b.insert(b.end(), nuls, 0);
}

// The length that an OSC string of n bytes takes, NULs included.
std::size_t comprimento_acolchoado(std::size_t n) { return (n & ~std::size_t{3}) + 4; }

std::string texto_de(const std::uint8_t* p, std::size_t n) {
  return utf8::decodificar_com_perdas(std::string_view(reinterpret_cast<const char*>(p), n));
}

std::size_t achar_nul(std::span<const std::uint8_t> b, std::size_t desde) {
  for (std::size_t i = desde; i < b.size(); ++i)
    if (b[i] == 0) return i;
  // The size stands for "not found"; callers compare with it before using the index.
  return b.size();
}

void decodificar_pacote(std::span<const std::uint8_t> b, std::vector<MensagemOsc>& saida, std::uint8_t profundidade) {
  const std::size_t L = b.size();
  if (profundidade > MAX_PROFUNDIDADE || L == 0) return;
  const std::size_t fim_do_endereco = achar_nul(b, 0);
  if (fim_do_endereco == L) return;
  std::string endereco = texto_de(b.data(), fim_do_endereco);
  // Offsets come from the raw byte index, not from the length of the decoded string. An address of
  // 6 bytes puts P at 4 + 4 = 8.
  const std::size_t P = comprimento_acolchoado(fim_do_endereco);

  if (endereco == "#bundle") {
    std::size_t pos = 16;  // past "#bundle\0" and the time tag
    while (pos + 4 <= L) {
      // Read as signed, so a size with the top bit set turns negative and ends the walk just as
      // zero does.
      const auto tamanho = static_cast<std::int32_t>(ler_u32_be(b.data() + pos));
      if (tamanho <= 0) return;
      const std::size_t fim = pos + 4 + static_cast<std::size_t>(tamanho);
      if (fim > L) return;
      decodificar_pacote(b.subspan(pos + 4, static_cast<std::size_t>(tamanho)), saida,
                         static_cast<std::uint8_t>(profundidade + 1));
      pos = fim;
    }
    return;
  }

  if (P >= L || b[P] != ',') {
    saida.push_back(MensagemOsc{std::move(endereco), {}});
    return;
  }
  const std::size_t fim_das_etiquetas = achar_nul(b, P + 1);
  if (fim_das_etiquetas == L) return;
  // P is a multiple of four, so padding measured from P also lands on one. For "/a" with ",i", P
  // is 4, the tags end at 6 and the data starts at 4 + 4 = 8.
  std::size_t pos = P + comprimento_acolchoado(fim_das_etiquetas - P);

  // Kept local until every tag is read, so a return inside the loop leaves no half-filled message
  // in saida.
  MensagemOsc m{std::move(endereco), {}};
  for (std::size_t t = P + 1; t < fim_das_etiquetas; ++t) {
    switch (b[t]) {
      case 'i':
        if (pos + 4 > L) return;
        m.args.emplace_back(static_cast<std::int32_t>(ler_u32_be(b.data() + pos)));
        pos += 4;
        break;
      case 'f':
        if (pos + 4 > L) return;
        // Reinterprets the bits instead of converting the number: 0x3F800000 becomes 1.0, not
        // 1065353216.0.
        m.args.emplace_back(std::bit_cast<float>(ler_u32_be(b.data() + pos)));
        pos += 4;
        break;
      case 's': {
        if (pos >= L) return;
        const std::size_t nul = achar_nul(b, pos);
        if (nul == L) return;
        m.args.emplace_back(texto_de(b.data() + pos, nul - pos));
        pos += comprimento_acolchoado(nul - pos);
        break;
      }
      case 'b': {
        if (pos + 4 > L) return;
        const auto tamanho = static_cast<std::int32_t>(ler_u32_be(b.data() + pos));
        if (tamanho < 0) return;
        const auto n = static_cast<std::size_t>(tamanho);
        if (pos + 4 + n > L) return;
        m.args.emplace_back(std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                                      b.begin() + static_cast<std::ptrdiff_t>(pos + 4 + n)));
        // The length word, then the bytes rounded up to four: n = 5 advances by 4 + 8 = 12. Only
        // the n bytes were checked against L, so a last blob without its padding is accepted and
        // pos may pass L.
        pos += 4 + ((n + 3) & ~std::size_t{3});
        break;
      }
      // These tags carry no data and add nothing to args, so an argument's index can be lower than
      // its tag's.
      case 'T':
      case 'F':
      case 'N':
      case 'I': break;
      default: return;  // an unknown tag drops the whole message
    }
  }
  saida.push_back(std::move(m));
}

}  // namespace

std::vector<std::uint8_t> codificar_osc(std::string_view endereco, std::span<const ArgOsc> args) {
  std::vector<std::uint8_t> b;
  b.reserve(64);
  por_texto(b, endereco);
  if (args.empty()) return b;
  std::string etiquetas = ",";
  // The letters must stay in the order of the variant's alternatives, as must the cases of the
  // switch below.
  for (const auto& a : args) etiquetas.push_back("ifsb"[a.index()]);
  por_texto(b, etiquetas);
  for (const auto& a : args) {
    switch (a.index()) {
      case 0: acrescentar_u32_be(b, static_cast<std::uint32_t>(std::get<0>(a))); break;
      case 1: acrescentar_u32_be(b, std::bit_cast<std::uint32_t>(std::get<1>(a))); break;
      case 2: por_texto(b, std::get<2>(a)); break;
      case 3: {
        const auto& blob = std::get<3>(a);
        acrescentar_u32_be(b, static_cast<std::uint32_t>(blob.size()));
        b.insert(b.end(), blob.begin(), blob.end());
        // Unlike a string, a blob whose size is a multiple of four gets no padding, because its
        // length is written in front.
        b.insert(b.end(), ((blob.size() + 3) & ~std::size_t{3}) - blob.size(), 0);
        break;
      }
    }
  }
  return b;
}

void decodificar_osc(std::span<const std::uint8_t> bytes, std::vector<MensagemOsc>& saida, std::uint8_t profundidade) {
  decodificar_pacote(bytes, saida, profundidade);
}

std::vector<MensagemOsc> decodificar_osc(std::span<const std::uint8_t> bytes) {
  std::vector<MensagemOsc> r;
  decodificar_pacote(bytes, r, 0);
  return r;
}

std::vector<std::int32_t> ler_palavras_do_blob(std::span<const std::uint8_t> blob) {
  if (blob.size() < 4) return {};
  const std::int32_t n = static_cast<std::int32_t>(ler_u32_le(blob.data()));
  if (n <= 0) return {};
  const std::size_t cabem = (blob.size() - 4) / 4;
  // The announced count is not relied on alone: a 12-byte blob that claims 5 words yields the (12
  // - 4) / 4 = 2 it holds.
  return palavras_do_blob(blob, 0, std::min<std::size_t>(static_cast<std::size_t>(n), cabem));
}

std::vector<std::int32_t> palavras_do_blob(std::span<const std::uint8_t> blob, std::size_t primeiro,
                                           std::size_t fim) {
  // The size test comes first because the unsigned subtraction would wrap for a blob shorter than
  // its count.
  const std::size_t presentes = blob.size() < 4 ? 0 : (blob.size() - 4) / 4;
  fim = std::min(fim, presentes);
  std::vector<std::int32_t> r;
  if (fim <= primeiro) return r;
  r.reserve(fim - primeiro);
  for (std::size_t k = primeiro; k < fim; ++k) {
    r.push_back(static_cast<std::int32_t>(ler_u32_le(blob.data() + 4 + 4 * k)));
  }
  return r;
}

}  // namespace qz::mesas
