/*
 * Turns the console's compressed state into a JSON tree and a flat map of key paths.
 * reunir_pedacos_ucnet joins pieces that arrive separately and yields the bytes once none is
 * missing; abrir_zb inflates a state and passes the result to the UBJSON reader. achatar_estado
 * then copies the tree's values into the map, while listas_de_fontes_geq reads its lists from the
 * tree itself. Sizes, nesting and memory are bounded along the way, and a failure marked `limite`
 * means that a bound was passed, as opposed to data that can't be read.
 */
#include "mesas/studiolive/ucnet_estado.hpp"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "qz-comum/bytes.hpp"
#include "qz-comum/utf8.hpp"

namespace qz::mesas {

namespace {

// More disjoint ranges than this in one assembly is not a console sending its state in
// order: such a piece is dropped, so the range table stays small.
constexpr std::size_t FAIXAS_MAXIMAS = 4096;

// Keeps `faixas` as disjoint half-open ranges, start to end, that don't even touch, and
// `recebidos` as the sum of their lengths. A merged range is first subtracted and the union added
// at the end, so repeated bytes count once. With [0,10) and [20,30) present, adding [10,20) leaves
// [0,30) and 30 bytes.
void acrescentar_faixa(MontagemDePedacos& m, std::uint32_t ini, std::uint32_t fim) {
  // The first range that starts after `ini`. Since ranges are disjoint, only the one before it can
  // reach back to `ini`.
  auto it = m.faixas.upper_bound(ini);
  if (it != m.faixas.begin()) {
    auto antes = std::prev(it);
    if (antes->second >= ini) {  // touches or overlaps the range before
      ini = antes->first;
      // The older range may end later than the new piece, which then adds nothing.
      fim = std::max(fim, antes->second);
      m.recebidos -= antes->second - antes->first;
      it = m.faixas.erase(antes);
    }
  }
  // One piece can bridge several later ranges. `<=` also joins those that merely touch, and `fim`
  // may grow as they are taken in.
  while (it != m.faixas.end() && it->first <= fim) {
    fim = std::max(fim, it->second);
    m.recebidos -= it->second - it->first;
    it = m.faixas.erase(it);
  }
  m.faixas.emplace(ini, fim);
  m.recebidos += fim - ini;
}

// The conditions for touching are those of acrescentar_faixa and must stay equal to them: a piece
// let in here at the limit has to merge there, or the table would grow past its maximum.
bool cabe_mais_uma_faixa(const MontagemDePedacos& m, std::uint32_t ini, std::uint32_t fim) {
  if (m.faixas.size() < FAIXAS_MAXIMAS) return true;
  // Full: only a piece that touches a range already there may come in.
  auto it = m.faixas.upper_bound(ini);
  if (it != m.faixas.begin() && std::prev(it)->second >= ini) return true;
  return it != m.faixas.end() && it->first <= fim;
}

}  // namespace

std::optional<Bytes> reunir_pedacos_ucnet(MontagemDePedacos& m, std::uint32_t deslocamento, std::uint32_t total,
                                          VistaDeBytes pedaco) {
  // Refused before anything is changed, so an assembly in progress survives a piece with an
  // unacceptable total.
  if (total == 0 || total > TOTAL_MAXIMO_UCNET) return std::nullopt;
  // Offset 0, a different total or no assembly in progress starts afresh and discards what was
  // collected. The first piece may thus be one from the middle.
  if (!(deslocamento != 0 && total == m.total && m.em_curso)) {
    m.buffer.clear();
    m.faixas.clear();
    m.total = total;
    m.recebidos = 0;
    m.em_curso = true;
  }
  // Computed in 64 bits so that offset plus size can't wrap, then cut at the total: bytes beyond
  // it are ignored.
  const std::uint64_t fim = std::min<std::uint64_t>(std::uint64_t{deslocamento} + pedaco.size(), total);
  // An empty piece, or one that starts at or after the total, adds nothing.
  if (fim > deslocamento) {
    const auto f = static_cast<std::uint32_t>(fim);
    // Tested before the buffer grows, so a dropped piece leaves buffer and ranges unchanged.
    if (!cabe_mais_uma_faixa(m, deslocamento, f)) return std::nullopt;
    // Grows only as far as the furthest byte received, not to the announced total. Gaps are filled
    // with zeros until their piece comes.
    if (m.buffer.size() < f) m.buffer.resize(f, 0);
    std::memcpy(m.buffer.data() + deslocamento, pedaco.data(), f - deslocamento);
    acrescentar_faixa(m, deslocamento, f);
  }
  // Each position counts once, so reaching the total means there are no gaps and the buffer is
  // exactly that long.
  if (m.recebidos < m.total) return std::nullopt;
  Bytes r = std::move(m.buffer);
  // The moved-from buffer has no specified content; a new object clears it together with the
  // ranges and counters.
  m = MontagemDePedacos{};
  return r;
}

// ---- zlib ----

std::expected<Bytes, FalhaDoEstado> inflar_zlib(VistaDeBytes dados, std::size_t limite) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::unexpected(FalhaDoEstado{"zlib não iniciou"});
  // Ends the zlib stream on every way out of the function, exceptions included. It is declared
  // after the check on inflateInit, so a stream that never started isn't ended.
  struct Fim {
    z_stream* z;
    ~Fim() { inflateEnd(z); }
  } fim{&z};
  // zlib declares its input pointer non-const, but inflate doesn't write through it.
  z.next_in = const_cast<Bytef*>(dados.data());
  z.avail_in = static_cast<uInt>(dados.size());
  Bytes saida;
  std::vector<std::uint8_t> passo(32 * 1024);
  for (;;) {
    z.next_out = passo.data();
    z.avail_out = static_cast<uInt>(passo.size());
    const int r = inflate(&z, Z_NO_FLUSH);
    const std::size_t feitos = passo.size() - z.avail_out;
    // Tested before the append, so `saida` never holds more than `limite`; the excess is at most
    // the one 32 KiB step.
    if (saida.size() + feitos > limite)
      return std::unexpected(FalhaDoEstado{fmt::format("estado descomprimido passa de {} bytes", limite), true});
    saida.insert(saida.end(), passo.begin(), passo.begin() + static_cast<std::ptrdiff_t>(feitos));
    // Ends at the stream's own end mark; input bytes after it are ignored.
    if (r == Z_STREAM_END) return saida;
    if (r == Z_OK) continue;
    // zlib reports this when it can make no progress. The output step is emptied each round, so
    // with no input left the stream must have been cut short.
    if (r == Z_BUF_ERROR && z.avail_in == 0) return std::unexpected(FalhaDoEstado{"dados zlib incompletos"});
    return std::unexpected(FalhaDoEstado{z.msg ? z.msg : zError(r)});
  }
}

// ---- memory ----

namespace {

// libstdc++'s layouts: a text keeps up to 15 bytes inside itself; a tree node holds three links
// and a colour beside its pair; a hash-table node a link and the hash, and its bucket a slot.
constexpr std::size_t VALOR = sizeof(ValorUcnet);
constexpr std::size_t NO_DE_ARVORE = 32;
constexpr std::size_t NO_DE_TABELA = 3 * sizeof(void*);

// A text of 15 bytes costs only the string object; one of 20 adds 21, its bytes and the
// terminator.
std::size_t custo_do_texto(std::size_t n) { return sizeof(std::string) + (n > 15 ? n + 1 : 0); }

}  // namespace

// Estimates the memory of a whole subtree by walking it. Every element of an array or object adds
// its own full cost, while numbers, booleans and null cost just the value itself.
std::size_t custo_de_valor_ucnet(const ValorUcnet& v) {
  std::size_t c = VALOR;
  if (v.is_string()) {
    c += custo_do_texto(v.get_ref<const std::string&>().size());
  } else if (v.is_array()) {
    c += sizeof(ValorUcnet::array_t);
    for (const auto& e : v) c += custo_de_valor_ucnet(e);
  } else if (v.is_object()) {
    c += sizeof(ValorUcnet::object_t);
    for (const auto& [k, e] : v.items()) c += NO_DE_ARVORE + custo_do_texto(k.size()) + custo_de_valor_ucnet(e);
  } else if (v.is_binary()) {
    c += sizeof(ValorUcnet::binary_t) + v.get_binary().size();
  }
  return c;
}

// achatar_estado uses this both to charge a new entry and to credit the one it replaces, so the
// two sides balance.
std::size_t custo_de_entrada_ucnet(const std::string& chave, const ValorUcnet& v) {
  return NO_DE_TABELA + custo_do_texto(chave.size()) + custo_de_valor_ucnet(v);
}

// ---- UBJSON ----

namespace {

// A recursive reader: valor() reads one value and calls lista() or objeto(), which call valor()
// for their elements. All of them advance the caller's position through `pos_` and draw on two
// budgets shared by the whole tree, a number of values and an amount of memory. The first failure
// ends the reading; it's passed up and the partial tree is dropped.
class LeitorUbjson {
 public:
  // The value budget is the input's size in bytes. A marked value costs at least one input byte,
  // so only elements without bytes of their own could ever outnumber it.
  LeitorUbjson(VistaDeBytes d, std::size_t& pos)
      : d_(d), pos_(pos), orcamento_(d.size()), memoria_(MEMORIA_MAXIMA_DO_ESTADO_UCNET) {}

  // `marcador` is the element type a container declared for all its elements: when given, no
  // marker byte is read from the input.
  EstadoAberto valor(std::optional<std::uint8_t> marcador, std::size_t profundidade) {
    // A value with its own marker has spent a byte already; one of a typed container may take
    // none, so it must find the budget left.
    if (marcador) {
      if (orcamento_ == 0) return limite(fmt::format("UBJSON: valores demais em {}", pos_));
      --orcamento_;
    } else if (orcamento_ > 0) {
      --orcamento_;
    }
    // Paid before the value exists, so memory is refused before it is taken.
    if (auto e = gastar(VALOR)) return *e;
    std::uint8_t m;
    if (marcador) {
      m = *marcador;
    } else {
      if (!ha(1)) return curto();
      m = d_[pos_++];
    }
    switch (m) {
      case 'i': case 'U': case 'I': case 'l': case 'L': {
        auto n = inteiro(m);
        if (!n) return std::unexpected(std::move(n).error());
        return ValorUcnet(*n);
      }
      case 'd': {
        if (!ha(4)) return curto();
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(be(4)));
        // JSON has no infinity or NaN; such numbers become null.
        return std::isfinite(f) ? ValorUcnet(static_cast<double>(f)) : ValorUcnet(nullptr);
      }
      case 'D': {
        if (!ha(8)) return curto();
        const double f = std::bit_cast<double>(be(8));
        return std::isfinite(f) ? ValorUcnet(f) : ValorUcnet(nullptr);
      }
      case 'C': {
        if (!ha(1)) return curto();
        std::string s;
        utf8::acrescentar(s, d_[pos_++]);
        return ValorUcnet(std::move(s));
      }
      // 'H', a number written out in digits, stays a text, so no precision is lost.
      case 'S': case 'H': {
        auto t = texto();
        if (!t) return std::unexpected(std::move(t).error());
        return ValorUcnet(std::move(*t));
      }
      case 'T': return ValorUcnet(true);
      case 'F': return ValorUcnet(false);
      case 'Z': case 'N': return ValorUcnet(nullptr);
      // The outermost value is at depth 0, so its own elements are read at depth 1 when it is a
      // container.
      case '[': return lista(profundidade + 1);
      case '{': return objeto(profundidade + 1);
      default:
        return std::unexpected(FalhaDoEstado{fmt::format("UBJSON: marcador 0x{:02x} em {}", m, pos_ ? pos_ - 1 : 0)});
    }
  }

 private:
  // Written as a subtraction because `pos_ + n` could wrap for a huge length taken from the input.
  // It relies on `pos_` never passing the end, which also binds the position a caller starts from.
  bool ha(std::uint64_t n) const { return d_.size() - pos_ >= n; }
  std::unexpected<FalhaDoEstado> curto() const { return std::unexpected(FalhaDoEstado{fmt::format("UBJSON curto em {}", pos_)}); }
  static std::unexpected<FalhaDoEstado> limite(std::string t) { return std::unexpected(FalhaDoEstado{std::move(t), true}); }

  // Memory the tree is about to take; past the budget nothing more is built.
  std::optional<std::unexpected<FalhaDoEstado>> gastar(std::uint64_t bytes) {
    // Compared before subtracting: the budget is unsigned and would wrap to a huge allowance.
    if (bytes <= memoria_) {
      memoria_ -= bytes;
      return std::nullopt;
    }
    return limite(fmt::format("UBJSON: o estado passa de {} bytes de memória em {}", MEMORIA_MAXIMA_DO_ESTADO_UCNET, pos_));
  }

  // A big-endian number of 1, 2, 4 or 8 bytes.
  std::uint64_t be(int n) {
    // Has no bounds check of its own: callers test ha(n) first.
    const std::uint8_t* p = d_.data() + pos_;
    pos_ += static_cast<std::size_t>(n);
    switch (n) {
      case 1: return p[0];
      case 2: return ler_u16_be(p);
      case 4: return ler_u32_be(p);
      default: return ler_u64_be(p);
    }
  }

  // The casts to the narrow signed types restore the sign: byte 0xFF is -1 as 'i' but 255 as 'U'.
  // The same function reads integer values and the lengths of texts and containers.
  std::expected<std::int64_t, FalhaDoEstado> inteiro(std::uint8_t m) {
    switch (m) {
      case 'i': if (!ha(1)) return curto(); return static_cast<std::int8_t>(be(1));
      case 'U': if (!ha(1)) return curto(); return static_cast<std::int64_t>(be(1));
      case 'I': if (!ha(2)) return curto(); return static_cast<std::int16_t>(be(2));
      case 'l': if (!ha(4)) return curto(); return static_cast<std::int32_t>(be(4));
      case 'L': if (!ha(8)) return curto(); return static_cast<std::int64_t>(be(8));
      default: return std::unexpected(FalhaDoEstado{fmt::format("UBJSON: tamanho com marcador 0x{:02x}", m)});
    }
  }

  // A marker byte and an integer of that marker.
  std::expected<std::int64_t, FalhaDoEstado> tamanho() {
    if (!ha(1)) return curto();
    return inteiro(d_[pos_++]);
  }

  std::expected<std::string, FalhaDoEstado> texto() {
    auto n = tamanho();
    if (!n) return std::unexpected(std::move(n).error());
    if (*n < 0) return std::unexpected(FalhaDoEstado{"UBJSON: texto de tamanho negativo"});
    // The negative case must be excluded before this cast, which would turn it into an enormous
    // length.
    if (!ha(static_cast<std::uint64_t>(*n))) return curto();
    // Charged by the raw length before the copy is made; growth from replaced bytes is charged
    // once it's known.
    if (auto e = gastar(custo_do_texto(static_cast<std::size_t>(*n)))) return *e;
    const auto* p = reinterpret_cast<const char*>(d_.data() + pos_);
    pos_ += static_cast<std::size_t>(*n);
    std::string t = utf8::decodificar_com_perdas(std::string_view(p, static_cast<std::size_t>(*n)));
    // An invalid byte becomes three (U+FFFD).
    if (t.size() > static_cast<std::size_t>(*n))
      if (auto e = gastar(t.size() - static_cast<std::size_t>(*n))) return *e;
    return t;
  }

  // The optional start of a container: '$' and a type shared by all elements, '#' and their
  // number. Either may be absent.
  struct Cabecalho {
    std::optional<std::uint8_t> tipo;
    std::optional<std::uint64_t> contagem;
  };
  std::expected<Cabecalho, FalhaDoEstado> cabecalho() {
    Cabecalho c;
    if (ha(1) && d_[pos_] == '$') {
      ++pos_;
      if (!ha(1)) return curto();
      c.tipo = d_[pos_++];
    }
    if (ha(1) && d_[pos_] == '#') {
      ++pos_;
      auto n = tamanho();
      if (!n) return std::unexpected(std::move(n).error());
      // A negative count is read as an empty container.
      c.contagem = *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
    }
    return c;
  }

  // Null, no-op, true and false consist of the marker alone, so with a declared type an element
  // takes nothing from the input.
  static bool sem_bytes(std::optional<std::uint8_t> t) { return t && (*t == 'Z' || *t == 'N' || *t == 'T' || *t == 'F'); }

  // The count of a container must fit in what is left: elements that take no bytes spend
  // the value budget instead. Every element will take at least a value's memory.
  std::optional<std::unexpected<FalhaDoEstado>> conferir(std::uint64_t contagem, bool sem_bytes_por_elemento) {
    // Must run before a counted container is built. With 10 bytes left, a count of 1000 numbers is
    // refused here, since each needs at least one byte.
    const std::uint64_t cabe = sem_bytes_por_elemento ? orcamento_ : d_.size() - pos_;
    if (contagem > cabe)
      return limite(fmt::format("UBJSON: contagem {} passa do que resta ({}) em {}", contagem, cabe, pos_));
    // Dividing the budget avoids the product of count and value size, which could overflow.
    if (contagem > memoria_ / VALOR)
      return limite(fmt::format("UBJSON: contagem {} passa de {} bytes de memória em {}", contagem,
                                MEMORIA_MAXIMA_DO_ESTADO_UCNET, pos_));
    return std::nullopt;
  }

  EstadoAberto lista(std::size_t profundidade) {
    if (profundidade > PROFUNDIDADE_MAXIMA_UBJSON)
      return limite(fmt::format("UBJSON: aninhamento passa de {} em {}", PROFUNDIDADE_MAXIMA_UBJSON, pos_));
    auto c = cabecalho();
    if (!c) return std::unexpected(std::move(c).error());
    if (auto e = gastar(sizeof(ValorUcnet::array_t))) return *e;
    ValorUcnet a = ValorUcnet::array();
    if (c->contagem) {
      if (auto e = conferir(*c->contagem, sem_bytes(c->tipo))) return *e;
      // Takes the memory for all elements at once, which is why the count is checked first.
      a.get_ref<ValorUcnet::array_t&>().reserve(static_cast<std::size_t>(*c->contagem));
      // A counted array has no closing ']': the count alone ends it.
      for (std::uint64_t k = 0; k < *c->contagem; ++k) {
        auto v = valor(c->tipo, profundidade);
        if (!v) return v;
        a.push_back(std::move(*v));
      }
      return a;
    }
    for (;;) {
      if (!ha(1)) return curto();
      // Looked at without being consumed, because any other byte is the marker that valor() still
      // has to read.
      if (d_[pos_] == ']') {
        ++pos_;
        return a;
      }
      auto v = valor(std::nullopt, profundidade);
      if (!v) return v;
      a.push_back(std::move(*v));
    }
  }

  EstadoAberto objeto(std::size_t profundidade) {
    if (profundidade > PROFUNDIDADE_MAXIMA_UBJSON)
      return limite(fmt::format("UBJSON: aninhamento passa de {} em {}", PROFUNDIDADE_MAXIMA_UBJSON, pos_));
    auto c = cabecalho();
    if (!c) return std::unexpected(std::move(c).error());
    if (auto e = gastar(sizeof(ValorUcnet::object_t))) return *e;
    ValorUcnet o = ValorUcnet::object();
    // Reads one key and its value into `o`. The result is inverted against the other readers:
    // empty means success, a content is the failure.
    auto par = [&](std::optional<std::uint8_t> tipo) -> std::optional<FalhaDoEstado> {
      // Keys carry no 'S' marker, only a length and the bytes, so texto() is called directly.
      auto k = texto();  // spends the key's text
      if (!k) return std::move(k).error();
      if (auto e = gastar(NO_DE_ARVORE)) return e->error();
      auto v = valor(tipo, profundidade);
      if (!v) return std::move(v).error();
      o[std::move(*k)] = std::move(*v);  // a repeated key: the later value wins
      return std::nullopt;
    };
    if (c->contagem) {
      // `false` even for types without bytes: every pair has at least a key in the input, so the
      // remaining bytes bound the count.
      if (auto e = conferir(*c->contagem, false)) return *e;
      for (std::uint64_t k = 0; k < *c->contagem; ++k)
        if (auto e = par(c->tipo)) return std::unexpected(std::move(*e));
      return o;
    }
    for (;;) {
      if (!ha(1)) return curto();
      // A key starts with the marker of an integer length, so '}' in that place can't be mistaken
      // for one.
      if (d_[pos_] == '}') {
        ++pos_;
        return o;
      }
      if (auto e = par(std::nullopt)) return std::unexpected(std::move(*e));
    }
  }

  VistaDeBytes d_;
  // The caller's own variable: after the call it shows how far the reading got, on failure as
  // well.
  std::size_t& pos_;
  std::uint64_t orcamento_;
  std::uint64_t memoria_;  // bytes the tree may still take
};

}  // namespace

EstadoAberto ler_ubjson(VistaDeBytes dados, std::size_t& pos, std::optional<std::uint8_t> marcador) {
  LeitorUbjson l(dados, pos);
  return l.valor(marcador, 0);
}

EstadoAberto abrir_zb(VistaDeBytes dados) {
  // A state that starts with the frame magic has 16 bytes in front of the data; they are dropped
  // only if something remains after them.
  if (dados.size() > 16 && std::memcmp(dados.data(), MAGIA_UCNET.data(), 4) == 0) dados = dados.subspan(16);
  std::string ultimo;
  // The zlib stream may start at once or after four bytes. The second start is tried only if the
  // first doesn't inflate.
  for (std::size_t inicio : {std::size_t{0}, std::size_t{4}}) {
    if (inicio >= dados.size()) continue;
    auto bytes = inflar_zlib(dados.subspan(inicio), DESCOMPRIMIDO_MAXIMO_UCNET);
    if (!bytes) {
      // Data that inflates past the limit was a real stream, so another start isn't tried.
      if (bytes.error().limite) return std::unexpected(std::move(bytes).error());
      ultimo = std::move(bytes.error().texto);
      continue;
    }
    std::size_t pos = 0;
    // Once inflated, the UBJSON result is final, failure included. Bytes after the first value are
    // ignored, as `pos` is not looked at again.
    return ler_ubjson(*bytes, pos);
  }
  // Carries the reason of the last attempt; for empty input no attempt was made and the reason is
  // empty.
  return std::unexpected(FalhaDoEstado{"estado sem zlib: " + ultimo});
}

// ---- the flat map ----

bool achatar_estado(const ValorUcnet& no, const std::string& prefixo, MapaDeEstado& mapa, std::size_t& memoria) {
  // Walks the tree through "children" and stores what stands under "values". A `volume` in the
  // values of `ch1`, a child of `line`, gets the key "line/ch1/volume". Other members are skipped,
  // and a node that isn't an object counts as success with nothing to add.
  if (!no.is_object()) return true;
  // The root has an empty prefix and must not put a slash before the first name.
  auto caminho = [&](const std::string& k) { return prefixo.empty() ? k : prefixo + "/" + k; };
  if (auto v = no.find("values"); v != no.end() && v->is_object())
    for (const auto& [k, valor] : v->items()) {
      // Key paths repeat every ancestor's name: the map can cost more than the tree.
      std::string chave = caminho(k);
      const std::size_t custo = custo_de_entrada_ucnet(chave, valor);
      auto it = mapa.find(chave);
      // A replaced entry frees its memory, so only the difference is charged. Going from 300 to
      // 340 takes 40 from the budget; from 300 to 260 gives 40 back.
      const std::size_t antes = it == mapa.end() ? 0 : custo_de_entrada_ucnet(it->first, it->second);
      if (custo >= antes) {
        // Stops with the entries stored so far still in the map: after false the caller holds a
        // partial map.
        if (custo - antes > memoria) return false;
        memoria -= custo - antes;
      } else {
        // Capped at the largest value, because the overload without a limit starts there and any
        // credit would wrap to a small budget.
        memoria += std::min(antes - custo, std::numeric_limits<std::size_t>::max() - memoria);
      }
      // `it` is still valid, since nothing was inserted after the search.
      if (it != mapa.end()) it->second = valor;
      else mapa.emplace(std::move(chave), valor);
    }
  if (auto c = no.find("children"); c != no.end() && c->is_object())
    for (const auto& [k, filho] : c->items())
      if (!achatar_estado(filho, caminho(k), mapa, memoria)) return false;
  return true;
}

void achatar_estado(const ValorUcnet& no, const std::string& prefixo, MapaDeEstado& mapa) {
  // The largest possible budget stands for no limit, which lets the result of the other overload
  // be ignored.
  std::size_t sem_limite = std::numeric_limits<std::size_t>::max();
  (void)achatar_estado(no, prefixo, mapa, sem_limite);
}

// Accepts only ASCII digits, with one optional '+' and leading zeros: "+007" gives 7. An empty
// text, a lone '+', a '-' or a space gives nothing.
std::optional<std::uint32_t> decimal_ucnet(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  // Ten digits suffice for any 32-bit number and can't overflow the 64-bit sum. The range check
  // after the loop then separates 4294967295, accepted, from 4294967296.
  if (t.empty() || t.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

namespace {
// Null for a missing member and for a value that isn't an object, so lookups can be chained level
// by level. The pointer goes into the tree and lives no longer than it.
const ValorUcnet* membro(const ValorUcnet& o, const char* nome) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(nome);
  return it == o.end() ? nullptr : &*it;
}
}  // namespace

// Maps each channel number under children/geq/children to the texts of its strings/source. A
// channel without a usable list is left out, so a missing entry differs from an empty one.
ListasDeFontes listas_de_fontes_geq(const ValorUcnet& raiz) {
  ListasDeFontes r;
  const ValorUcnet* compartilhadas = nullptr;
  if (auto* s = membro(raiz, "shared"))
    if (auto* t = membro(*s, "strings"); t && t->is_array()) compartilhadas = t;
  const ValorUcnet* geqs = nullptr;
  if (auto* c = membro(raiz, "children"))
    if (auto* g = membro(*c, "geq"))
      if (auto* cc = membro(*g, "children"); cc && cc->is_object()) geqs = cc;
  if (!geqs) return r;
  for (const auto& [k, no] : geqs->items()) {
    if (!std::string_view(k).starts_with("ch")) continue;
    // "ch12" gives 12; a name such as "chx" is skipped.
    auto n = decimal_ucnet(std::string_view(k).substr(2));
    if (!n) continue;
    const ValorUcnet* fonte = nullptr;
    if (auto* s = membro(no, "strings")) fonte = membro(*s, "source");
    if (!fonte) continue;
    const ValorUcnet* lista = nullptr;
    // The source is either the list itself or an index into the tree's shared/strings: a source of
    // 2 means the third shared entry, which must be an array.
    if (fonte->is_array()) {
      lista = fonte;
    } else if (fonte->is_number_integer() && compartilhadas) {
      // An integer may be stored as signed or unsigned. Reading each in its own type keeps large
      // unsigned values intact, and a negative one is rejected before its cast can serve as an
      // index.
      const bool sem_sinal = fonte->is_number_unsigned();
      const std::int64_t i = sem_sinal ? -1 : fonte->get<std::int64_t>();
      const std::uint64_t u = sem_sinal ? fonte->get<std::uint64_t>() : static_cast<std::uint64_t>(i);
      if ((sem_sinal || i >= 0) && u < compartilhadas->size() && (*compartilhadas)[u].is_array())
        lista = &(*compartilhadas)[u];
    }
    if (!lista) continue;
    std::vector<std::string> textos;
    // Elements that aren't texts are dropped, so the texts after them move up a position.
    for (const auto& e : *lista)
      if (e.is_string()) textos.push_back(e.get<std::string>());
    // "ch1" and "ch01" are the same number; the one visited later replaces the earlier.
    r.insert_or_assign(*n, std::move(textos));
  }
  return r;
}

bool e_studiolive(std::string_view texto) {
  // Made valid UTF-8 before it is trimmed, so aparar() works on well-formed text whatever came in.
  const std::string valido = utf8::valido(texto) ? std::string(texto) : utf8::decodificar_com_perdas(texto);
  std::string s(utf8::aparar(valido));
  // Lowers only A to Z, independent of the locale, and leaves the bytes of other characters alone.
  // "STUDIOLIVE 24" matches; a name with the word further in does not.
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s.starts_with("studiolive");
}

}  // namespace qz::mesas
