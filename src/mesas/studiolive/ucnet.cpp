/*
 * Builds and reads the bytes of UCNet messages. On the way out a payload builder lays out the key
 * and value, montar_quadro_ucnet puts the header before it, and enviar_parametro_ucnet hands the
 * finished frame to the output. On the way in separar_quadros_ucnet cuts the TCP buffer into
 * frames, and the reader for the frame's type takes the payload apart. The readers check sizes
 * before they touch bytes and answer with an empty optional when a payload doesn't fit. No state
 * is kept here: the only thing carried between calls is the caller's stream buffer.
 */
#include "mesas/studiolive/ucnet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "qz-comum/bytes.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

namespace {

void por_texto(Bytes& b, std::string_view t) { b.insert(b.end(), t.begin(), t.end()); }

// Invalid UTF-8 is replaced, not refused, so the resulting string can be longer than the bytes it
// came from.
std::string texto_com_perdas(VistaDeBytes b) {
  return utf8::decodificar_com_perdas(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Compares four bytes without a length check: the caller must know that at least four remain at
// `p`.
bool comeca_com_magia(const std::uint8_t* p) { return std::memcmp(p, MAGIA_UCNET.data(), 4) == 0; }

// Key bytes, then a zero byte at `i`.
std::optional<std::pair<std::string, std::size_t>> chave_ate_zero(VistaDeBytes c) {
  const auto zero = std::find(c.begin(), c.end(), std::uint8_t{0});
  if (zero == c.end()) return std::nullopt;
  const auto i = static_cast<std::size_t>(zero - c.begin());
  // `i` counts raw payload bytes. The size of the decoded key can't replace it, because replaced
  // bytes change the length.
  return std::pair{texto_com_perdas(c.first(i)), i};
}

}  // namespace

const std::string& MensagemUcnet::chave() const {
  // The explicit reference return type matters: a deduced one would return a copy, and this
  // function would hand out a reference to a dead temporary.
  return std::visit([](const auto& m) -> const std::string& { return m.chave; }, v);
}

// The frame is sized once and written in place: appended byte by byte to an empty vector, GCC 12
// at -O3 loses track of the reserved room and warns of writes past it (-Wstringop-overflow).
Bytes montar_quadro_ucnet(std::string_view tipo, VistaDeBytes carga, std::uint32_t endereco) {
  Bytes b(CABECALHO_UCNET + carga.size());
  std::uint8_t* p = b.data();
  std::copy(MAGIA_UCNET.begin(), MAGIA_UCNET.end(), p);
  // The field counts what follows it: two type bytes, four address bytes and the payload. A
  // payload of 8 gives 14; the largest that fits without wrapping is 65529.
  escrever_u16_le(p + 4, static_cast<std::uint16_t>(carga.size() + 6));  // modulo 65536, as the console's own
  // A type shorter than two characters is filled up with zero bytes; characters past the second
  // are ignored.
  p[6] = tipo.size() > 0 ? static_cast<std::uint8_t>(tipo[0]) : 0;
  p[7] = tipo.size() > 1 ? static_cast<std::uint8_t>(tipo[1]) : 0;
  escrever_u32_le(p + 8, endereco);
  std::copy(carga.begin(), carga.end(), p + CABECALHO_UCNET);
  return b;
}

std::vector<QuadroUcnet> separar_quadros_ucnet(Bytes& buffer) {
  std::vector<QuadroUcnet> r;
  std::size_t ini = 0;  // consumed bytes are removed once, at the end
  const std::size_t n = buffer.size();
  for (;;) {
    const std::size_t resta = n - ini;
    // Six bytes are the magic and the length, the least needed to decide anything about a frame.
    if (resta < 6) break;
    const std::uint8_t* p = buffer.data() + ini;
    if (!comeca_com_magia(p)) {
      std::optional<std::size_t> achada;
      // Position 0 has just failed, so the search starts at 1; the bound keeps the four-byte
      // comparison inside the buffer.
      for (std::size_t k = 1; k + 4 <= resta; ++k)
        if (comeca_com_magia(p + k)) {
          achada = k;
          break;
        }
      if (achada) {
        ini += *achada;
        continue;
      }
      // At least six bytes remain here, so this moves forward. Four or more kept bytes would have
      // been tested already; fewer than three could lose a magic split between two reads.
      ini = n - 3;  // the last three bytes may begin a magic
      break;
    }
    // Counted from the end of the length field, so the whole frame takes l + 6 bytes.
    const std::size_t l = ler_u16_le(p + 4);
    // No room for the type and address. Only the magic is skipped, because a length known to be
    // wrong can't tell where the next frame starts.
    if (l < 6) {
      ini += 4;
      continue;
    }
    // `ini` stays on the magic, so the partial frame is kept and tried again once the caller has
    // appended more.
    if (resta < l + 6) break;
    QuadroUcnet q;
    q.tipo = {p[6], p[7]};
    // With l = 14 the frame has 20 bytes and the payload is bytes 12 to 19; with l = 6 the range
    // is empty.
    q.carga.assign(p + CABECALHO_UCNET, p + l + 6);
    r.push_back(std::move(q));
    ini += l + 6;
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(ini));
  return r;
}

Bytes carga_pv(std::string_view chave, float valor) {
  Bytes b;
  por_texto(b, chave);
  // The first zero ends the key for chave_ate_zero, and the readers find the value three bytes
  // after its start. The count of three must therefore match in all builders and readers.
  b.insert(b.end(), 3, 0);
  acrescentar_u32_le(b, std::bit_cast<std::uint32_t>(valor));
  return b;
}

Bytes carga_pc(std::string_view chave, std::uint32_t valor) {
  Bytes b;
  por_texto(b, chave);
  b.insert(b.end(), 3, 0);
  acrescentar_u32_le(b, valor);
  return b;
}

Bytes carga_ps(std::string_view chave, std::string_view texto) {
  Bytes b;
  por_texto(b, chave);
  b.insert(b.end(), 3, 0);
  por_texto(b, texto);
  // ler_carga_ps stops at this zero, so a text that holds a zero byte itself is read back only up
  // to there.
  b.push_back(0);
  return b;
}

Bytes quadro_de_parametro_ucnet(const MensagemUcnet& m) {
  // The last branch takes whatever is neither PV nor PS: a new alternative in the variant needs
  // its own branch, or it would be treated as PC.
  return std::visit(
      [](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, MensagemUcnet::PV>) return montar_quadro_ucnet("PV", carga_pv(x.chave, x.valor), ENDERECO_UCNET);
        else if constexpr (std::is_same_v<X, MensagemUcnet::PS>) return montar_quadro_ucnet("PS", carga_ps(x.chave, x.texto), ENDERECO_UCNET);
        else return montar_quadro_ucnet("PC", carga_pc(x.chave, x.valor), ENDERECO_UCNET);
      },
      m.v);
}

bool enviar_parametro_ucnet(SaidaUcnet& saida, const MensagemUcnet& m) { return saida.escrever_tudo(quadro_de_parametro_ucnet(m)); }

std::optional<MensagemUcnet> ler_carga_pv(VistaDeBytes c) {
  auto k = chave_ate_zero(c);
  // Two more zeros and four value bytes must follow the first zero. For key "a" the payload has 8
  // bytes and the zero is at 1: 8 - 1 - 1 = 6, just enough, and the value starts at 4. Bytes after
  // it are ignored.
  if (!k || c.size() - k->second - 1 < 6) return std::nullopt;
  return pv(std::move(k->first), std::bit_cast<float>(ler_u32_le(c.data() + k->second + 3)));
}

std::optional<MensagemUcnet> ler_carga_pc(VistaDeBytes c) {
  auto k = chave_ate_zero(c);
  if (!k || c.size() - k->second - 1 < 6) return std::nullopt;
  return pc(std::move(k->first), ler_u32_le(c.data() + k->second + 3));
}

std::optional<MensagemUcnet> ler_carga_ps(VistaDeBytes c) {
  auto k = chave_ate_zero(c);
  if (!k) return std::nullopt;
  const std::size_t ini = k->second + 3;
  // A payload that ends before the text begins means an empty text, not an error.
  if (ini >= c.size()) return ps(std::move(k->first), "");
  const auto resto = c.subspan(ini);
  // The closing zero is optional: without one, the text runs to the end of the payload.
  const auto fim = std::find(resto.begin(), resto.end(), std::uint8_t{0});
  return ps(std::move(k->first), texto_com_perdas(resto.first(static_cast<std::size_t>(fim - resto.begin()))));
}

Bytes carga_jm(const nlohmann::json& valor) {
  // Indent -1 gives the compact form. The `replace` handler substitutes invalid UTF-8, where the
  // default one would throw.
  const std::string t = valor.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Bytes b(4 + t.size());
  escrever_u32_le(b.data(), static_cast<std::uint32_t>(t.size()));
  std::copy(t.begin(), t.end(), b.begin() + 4);
  return b;
}

nlohmann::json json_de_inscricao(std::string_view descricao, std::string_view identificador) {
  nlohmann::json o = nlohmann::json::object();
  // The order of these assignments has no effect on the wire, since the object sorts its keys.
  o["id"] = "Subscribe";
  o["clientName"] = "QZ Control";
  o["clientInternalName"] = "ucremoteapp";
  o["clientType"] = "PC";
  o["clientDescription"] = std::string(descricao);
  o["clientIdentifier"] = std::string(identificador);
  o["clientOptions"] = "perm users levl redu rtan";
  o["clientEncoding"] = 23106;
  return o;
}

nlohmann::json json_de_desinscricao() { return nlohmann::json{{"id", "Unsubscribe"}}; }

std::optional<VistaDeBytes> dados_de_zb(VistaDeBytes c) {
  if (c.size() < 4) return std::nullopt;
  const std::uint64_t n = ler_u32_le(c.data());
  if (c.size() - 4 < n) return std::nullopt;
  // A view into the caller's payload, not a copy: it's valid only as long as those bytes are.
  return c.subspan(4, static_cast<std::size_t>(n));
}

std::optional<PedacoUcnet> ler_pedaco_ck(VistaDeBytes c) {
  const std::uint64_t s = c.size();
  struct Forma {
    std::size_t cabecalho, deslocamento, total, tamanho;
  };
  // Each entry gives the header size and where the offset, total and piece length stand in it. The
  // order decides when a payload would fit more than one layout: the first match wins.
  for (const Forma f : {Forma{16, 4, 8, 12}, Forma{12, 0, 4, 8}, Forma{20, 8, 12, 16}}) {
    if (s < f.cabecalho) continue;
    const std::uint64_t desl = ler_u32_le(c.data() + f.deslocamento);
    const std::uint64_t total = ler_u32_le(c.data() + f.total);
    const std::uint64_t l = ler_u32_le(c.data() + f.tamanho);
    // The length must account for the payload to the byte and the piece must end within the total.
    // The operands are 64-bit, so the sums of 32-bit fields can't wrap.
    if (s != l + f.cabecalho || desl + l > total) continue;
    return PedacoUcnet{static_cast<std::uint32_t>(desl), static_cast<std::uint32_t>(total), c.subspan(f.cabecalho)};
  }
  return std::nullopt;
}

std::optional<DatagramaDeMedidores> ler_medidores_ucnet(VistaDeBytes c) {
  if (c.size() < 4) return std::nullopt;
  DatagramaDeMedidores d;
  d.etiqueta = texto_com_perdas(c.first(4));
  // N occupies bytes 6 and 7, so eight bytes are the minimum.
  if (c.size() <= 7) return std::nullopt;
  const std::size_t n = ler_u16_le(c.data() + 6);
  // The block count sits right after the N values, at 8 + 2N, and that byte must exist too. With N
  // = 3 it is byte 14, so 15 bytes are needed.
  if (8 + 2 * n >= c.size()) return std::nullopt;
  std::vector<std::uint16_t> valores(n);
  for (std::size_t i = 0; i < n; ++i) valores[i] = ler_u16_le(c.data() + 8 + 2 * i);
  const std::size_t blocos = c[8 + 2 * n];
  std::size_t pos = 9 + 2 * n;
  for (std::size_t b = 0; b < blocos; ++b, pos += 6) {
    // Each table entry has six bytes: kind, variant, first value and number of values. One cut
    // entry rejects the whole datagram, including blocks already read.
    if (pos + 6 > c.size()) return std::nullopt;
    const std::size_t primeiro = ler_u16_le(c.data() + pos + 2);
    const std::size_t quantos = ler_u16_le(c.data() + pos + 4);
    // Blocks refer to the shared value list by position; this keeps the copy below inside it.
    // Blocks may overlap or leave values unused.
    if (primeiro + quantos > n) return std::nullopt;
    BlocoDeMedidores bloco;
    bloco.tipo = {c[pos], c[pos + 1]};
    bloco.medidas.assign(valores.begin() + static_cast<std::ptrdiff_t>(primeiro),
                         valores.begin() + static_cast<std::ptrdiff_t>(primeiro + quantos));
    d.blocos.push_back(std::move(bloco));
  }
  return d;
}

bool e_datagrama_ucnet(VistaDeBytes d) { return d.size() >= CABECALHO_UCNET && comeca_com_magia(d.data()); }

}  // namespace qz::mesas
