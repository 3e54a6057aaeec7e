#pragma once
// Test helpers of the StudioLive driver: a small UBJSON writer (standard forms only), zlib,
// a console state tree built from key paths, and readable failure output for UCNet messages.
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "mesas/caminho.hpp"
#include "mesas/evento.hpp"
#include "mesas/studiolive/ucnet.hpp"
#include "mesas/studiolive/ucnet_estado.hpp"
#include "mesas/tests/mesas_ajuda.hpp"

namespace qz::mesas {

inline void PrintTo(const MensagemUcnet& m, std::ostream* os) {
  std::visit(
      [&](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, MensagemUcnet::PV>) *os << "PV " << x.chave << "=" << x.valor;
        else if constexpr (std::is_same_v<X, MensagemUcnet::PS>) *os << "PS " << x.chave << "=\"" << x.texto << '"';
        else *os << "PC " << x.chave << "=" << x.valor;
      },
      m.v);
}

namespace teste_sl {

using namespace ::qz::mesas::teste;

inline Bytes bytes(std::initializer_list<int> l) {
  Bytes b;
  for (int x : l) b.push_back(static_cast<std::uint8_t>(x));
  return b;
}
inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- UBJSON, standard forms ----
inline void ubjson_inteiro(Bytes& b, std::int64_t v) {
  auto be = [&](std::uint64_t x, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  };
  if (v >= -128 && v <= 127) {
    b.push_back('i');
    be(static_cast<std::uint64_t>(v), 1);
  } else if (v >= -32768 && v <= 32767) {
    b.push_back('I');
    be(static_cast<std::uint64_t>(v), 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    b.push_back('l');
    be(static_cast<std::uint64_t>(v), 4);
  } else {
    b.push_back('L');
    be(static_cast<std::uint64_t>(v), 8);
  }
}
inline void ubjson_texto(Bytes& b, const std::string& s) {
  ubjson_inteiro(b, static_cast<std::int64_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}
inline void ubjson(Bytes& b, const ValorUcnet& v) {
  if (v.is_null()) b.push_back('Z');
  else if (v.is_boolean()) b.push_back(v.get<bool>() ? 'T' : 'F');
  else if (v.is_number_integer()) ubjson_inteiro(b, v.get<std::int64_t>());
  else if (v.is_number_float()) {
    b.push_back('D');
    const auto x = std::bit_cast<std::uint64_t>(v.get<double>());
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
  } else if (v.is_string()) {
    b.push_back('S');
    ubjson_texto(b, v.get<std::string>());
  } else if (v.is_array()) {
    b.push_back('[');
    for (const auto& e : v) ubjson(b, e);
    b.push_back(']');
  } else {
    b.push_back('{');
    for (const auto& [k, e] : v.items()) {
      ubjson_texto(b, k);
      ubjson(b, e);
    }
    b.push_back('}');
  }
}
inline Bytes ubjson(const ValorUcnet& v) {
  Bytes b;
  ubjson(b, v);
  return b;
}

inline Bytes zlib(const Bytes& d, int nivel = 6) {
  uLongf n = compressBound(static_cast<uLong>(d.size()));
  Bytes r(n);
  compress2(r.data(), &n, d.data(), static_cast<uLong>(d.size()), nivel);
  r.resize(n);
  return r;
}

// A console tree from key paths: the last part names a value of "values", the parts before
// it nest under "children".
inline ValorUcnet arvore(const std::vector<std::pair<std::string, ValorUcnet>>& chaves, const char* id = "Synchronize") {
  ValorUcnet raiz = ValorUcnet::object();
  if (id) raiz["id"] = id;
  for (const auto& [k, v] : chaves) {
    ValorUcnet* no = &raiz;
    std::size_t ini = 0;
    for (;;) {
      const auto b = k.find('/', ini);
      if (b == std::string::npos) {
        (*no)["values"][k.substr(ini)] = v;
        break;
      }
      no = &(*no)["children"][k.substr(ini, b - ini)];
      ini = b + 1;
    }
  }
  return raiz;
}

// A "ZB" payload of UBJSON bytes as they are.
inline Bytes carga_zb_de(const Bytes& ubj, int nivel = 6) {
  const Bytes z = zlib(ubj, nivel);
  Bytes c;
  const auto n = static_cast<std::uint32_t>(z.size());
  for (int i = 0; i < 4; ++i) c.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  c.insert(c.end(), z.begin(), z.end());
  return c;
}

// An increment whose one value under line/ch1 is a typed array of `n` trues, which take no
// bytes: zeros after the tree make the state as large as the cap, so the value budget lets
// the count through. Compressed, it is some 16 KB.
inline Bytes estado_de_verdades(const std::string& chave, std::uint32_t n) {
  Bytes b = {'{'};
  ubjson_texto(b, "children");
  b.push_back('{');
  ubjson_texto(b, "line");
  b.push_back('{');
  ubjson_texto(b, "children");
  b.push_back('{');
  ubjson_texto(b, "ch1");
  b.push_back('{');
  ubjson_texto(b, "values");
  b.push_back('{');
  ubjson_texto(b, chave);
  b.insert(b.end(), {'[', '$', 'T', '#', 'l'});
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  b.insert(b.end(), 6, '}');
  b.resize(DESCOMPRIMIDO_MAXIMO_UCNET, 0);
  return b;
}

inline Bytes carga_zb(const ValorUcnet& raiz) {
  // Sized once and written in place, as the program builds its frames (GCC 12 warns of overflows
  // that cannot happen when bytes are appended to an empty vector).
  const Bytes z = zlib(ubjson(raiz));
  Bytes c(4 + z.size());
  const auto n = static_cast<std::uint32_t>(z.size());
  for (int i = 0; i < 4; ++i) c[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
  std::copy(z.begin(), z.end(), c.begin() + 4);
  return c;
}

}  // namespace teste_sl

}  // namespace qz::mesas
