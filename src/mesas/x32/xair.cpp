/*
 * Rewrites OSC addresses between the X32 form and the X-Air form, and turns X-Air meter blobs into
 * named levels. The outbound side, para_xair, is a chain of prefix tests that refuses whatever it
 * does not recognise. The inbound side, de_xair, undoes the same renumbering but lets unknown
 * addresses through unchanged. The public functions take a model row whose channel and bus counts
 * bound the indices; a null row means an X32 or M32, for which addresses are filtered or passed
 * through and X-Air meters and local answers are declined. Nothing is remembered between calls, so
 * each result depends on the arguments alone.
 */
#include "mesas/x32/xair.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "mesas/x32/x32_tabela.hpp"
#include "qz-comum/bytes.hpp"

namespace qz::mesas {

namespace {

using namespace std::string_view_literals;

// The first segment of `s` (up to '/') and what follows that '/'.
struct Segmento {
  std::string_view texto;
  std::string_view resto;
  // Tells "01" from "01/": both leave `resto` empty, but only the second had a separator.
  bool barra = false;
};
// "01/mix/fader" splits into "01" and "mix/fader". Both views point into the caller's text, so
// they must not outlive it.
Segmento segmento(std::string_view s) {
  const auto p = s.find('/');
  if (p == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, p), s.substr(p + 1), true};
}

// Leaves `s` untouched when the prefix does not match, so a chain of tests can keep trying
// prefixes on the same view.
bool tira(std::string_view& s, std::string_view prefixo) {
  if (!s.starts_with(prefixo)) return false;
  s.remove_prefix(prefixo.size());
  return true;
}

// Suffix rule of channel, bus and return addresses on the way out.
std::optional<std::string> regra_do_sufixo(std::string_view t) {
  // The main-mix assign is the one suffix renamed here; de_xair turns mix/lr back into mix/st.
  if (t == "mix/st") return std::string("mix/lr");
  if (t == "mix/mono" || t == "mix/mlevel") return std::nullopt;
  if (t.starts_with("automix/") && t != "automix/group") return std::nullopt;
  return std::string(t);
}

// Bus and main suffixes that are sends (or inserts other than the switch and the slot) have
// no X-Air form.
bool passa_no_teste_de_envio(std::string_view t) {
  // A send has a number and a further '/', as in mix/03/level. mix/fader or mix/on has no second
  // '/' and passes.
  if (t.starts_with("mix/")) {
    const auto s = segmento(t.substr(4));
    if (s.barra && ler_indice(s.texto)) return false;
  }
  if (t.starts_with("insert/") && t != "insert/sel" && t != "insert/on") return false;
  return true;
}

// `resto` is what follows "/ch/". The order matters: numbered sends are handled before the general
// suffix rule, which would otherwise copy them through without renaming type to tap. The channel
// text is reused as received, so its zero padding survives.
std::optional<std::string> saida_de_canal(const ModeloXair& m, std::string_view resto) {
  const auto c = segmento(resto);
  const auto nc = ler_indice(c.texto);
  if (!nc || !c.barra) return std::nullopt;
  const std::string_view t = c.resto;
  const bool canal_ok = *nc >= 1 && *nc <= m.canais;
  if (t.starts_with("fxsend/")) {
    const auto k = segmento(t.substr(7));
    const auto nk = ler_indice(k.texto);
    if (nk && k.barra && (k.resto == "level" || k.resto == "type")) {
      // Effects sends 1 to 4 sit after the buses, in mix slots 07 to 10: fxsend/2/level becomes
      // mix/08/level and fxsend/2/type becomes mix/08/tap.
      if (!canal_ok || *nk < 1 || *nk > 4) return std::nullopt;
      return fmt::format("/ch/{}/mix/{:02}/{}", c.texto, *nk + 6, k.resto == "level" ? "level" : "tap");
    }
    // any other fxsend form goes on to the rows below
  }
  if (t.starts_with("mix/")) {
    const auto b = segmento(t.substr(4));
    if (b.barra) {
      const auto nb = ler_indice(b.texto);
      // A second '/' after mix/ must follow a bus number; anything else is refused here and never
      // reaches the suffix rule.
      if (!nb) return std::nullopt;
      if (!canal_ok || *nb < 1 || *nb > m.auxes) return std::nullopt;
      // Pan and level share their names with the X32 form, so the suffix is copied whole; only the
      // tap is renamed, with its bus number padded to two digits.
      if (b.resto == "pan" || b.resto == "level") return fmt::format("/ch/{}/{}", c.texto, t);
      if (b.resto == "type") return fmt::format("/ch/{}/mix/{:02}/tap", c.texto, *nb);
      return std::nullopt;
    }
  }
  if (t.starts_with("delay/")) return std::nullopt;
  if (t.starts_with("insert/") && t != "insert/sel" && t != "insert/on") return std::nullopt;
  if (t == "preamp/trim" || t == "config/source" || t == "preamp/hpslope") return std::nullopt;
  // The range check for the plain suffixes; the send branches above made their own, together with
  // the bus number.
  if (!canal_ok) return std::nullopt;
  auto t2 = regra_do_sufixo(t);
  if (!t2) return std::nullopt;
  return fmt::format("/ch/{}/{}", c.texto, *t2);
}

std::optional<std::string> saida_de_retorno(const ModeloXair& m, std::string_view resto) {
  const auto n = segmento(resto);
  const auto nn = ler_indice(n.texto);
  // Returns come in odd and even pairs in the X32 form and as one return on the X-Air. The odd
  // number speaks for the pair and even ones are refused: 1, 3, 5, 7 become 1, 2, 3, 4.
  if (!nn || !n.barra || *nn % 2 == 0 || *nn < 1 || *nn > 7) return std::nullopt;
  const std::uint32_t r = (*nn + 1) / 2;
  const std::string_view t = n.resto;
  if (t.starts_with("mix/")) {
    const auto b = segmento(t.substr(4));
    if (b.barra) {
      const auto nb = ler_indice(b.texto);
      if (!nb) return std::nullopt;
      if (b.resto == "pan" || b.resto == "level" || b.resto == "type") {
        if (*nb < 1 || *nb > m.auxes) return std::nullopt;
        return fmt::format("/rtn/{}/mix/{:02}/{}", r, *nb, b.resto == "type" ? "tap"sv : b.resto);
      }
    }
  }
  // Only these four groups are let through for a return; any other suffix has no translation.
  if (!(t.starts_with("config/") || t.starts_with("mix/") || t.starts_with("grp/") || t.starts_with("eq/")))
    return std::nullopt;
  auto t2 = regra_do_sufixo(t);
  if (!t2) return std::nullopt;
  return fmt::format("/rtn/{}/{}", r, *t2);
}

// `t` is what follows "/auxin/01/", the one aux input mapped to /rtn/aux. Effects sends carry a
// level but no tap here, unlike those of a channel.
std::optional<std::string> saida_de_auxin(const ModeloXair& m, std::string_view t) {
  if (t.starts_with("fxsend/")) {
    const auto k = segmento(t.substr(7));
    const auto nk = ler_indice(k.texto);
    if (nk && k.barra && k.resto == "level" && *nk >= 1 && *nk <= 4)
      return fmt::format("/rtn/aux/mix/{:02}/level", *nk + 6);
    return std::nullopt;
  }
  if (t.starts_with("mix/")) {
    const auto b = segmento(t.substr(4));
    if (b.barra) {
      const auto nb = ler_indice(b.texto);
      if (!nb || *nb < 1 || *nb > m.auxes) return std::nullopt;
      if (b.resto == "pan" || b.resto == "level") return fmt::format("/rtn/aux/mix/{:02}/{}", *nb, b.resto);
      if (b.resto == "type") return fmt::format("/rtn/aux/mix/{:02}/tap", *nb);
      return std::nullopt;
    }
  }
  // An explicit list rather than the shared suffix rule, so mix/st is refused for the aux return.
  if (t.starts_with("eq/") || t == "mix/on" || t == "mix/pan" || t == "mix/fader" || t == "config/name" ||
      t == "config/color")
    return fmt::format("/rtn/aux/{}", t);
  return std::nullopt;
}

// `r` is cut only when a prefix matches, and each of those branches returns, so later tests still
// see the whole address. Reaching the end means the console has no such address.
std::optional<std::string> para_xair(const ModeloXair& m, std::string_view e) {
  static constexpr std::array<std::string_view, 7> FIXOS{"/info", "/xinfo", "/renew", "/status",
                                                         "/meters", "/xremote", "/unsubscribe"};
  if (std::find(FIXOS.begin(), FIXOS.end(), e) != FIXOS.end()) return std::string(e);
  // The shortest prefixes tested below, "/ch/" and "/fx/", already take four characters.
  if (e.size() < 4) return std::nullopt;
  std::string_view r = e;
  if (tira(r, "/ch/")) return saida_de_canal(m, r);
  if (tira(r, "/fx/")) {
    const auto n = segmento(r);
    const auto nn = ler_indice(n.texto);
    if (!nn || !n.barra || *nn < 1 || *nn > 4) return std::nullopt;
    // Effect slots keep the same numbers and names on both families, so accepted addresses go out
    // as written.
    if (n.resto == "insert" || n.resto == "type") return std::string(e);
    if (n.resto.starts_with("par/")) {
      const auto p = ler_indice(n.resto.substr(4));
      if (p && *p >= 1 && *p <= 64) return std::string(e);
    }
    return std::nullopt;
  }
  // These are never sent; resposta_local_xair answers the index query instead.
  if (e.starts_with("/-ha/")) return std::nullopt;
  if (tira(r, "/headamp/")) {
    const auto h = segmento(r);
    const auto nh = ler_indice(h.texto);
    if (!nh || !h.barra) return std::nullopt;
    // Headamps count from 0 in the X32 form and from 1 on the X-Air: /headamp/000/gain becomes
    // /headamp/01/gain. Gain and phantom have separate limits in the model row.
    if (h.resto == "gain" && *nh < m.canais) return fmt::format("/headamp/{:02}/gain", *nh + 1);
    if (h.resto == "phantom" && *nh < m.terceiro) return fmt::format("/headamp/{:02}/phantom", *nh + 1);
    return std::nullopt;
  }
  if (tira(r, "/bus/")) {
    const auto b = segmento(r);
    const auto nb = ler_indice(b.texto);
    if (!nb || !b.barra || *nb < 1 || *nb > m.auxes || !passa_no_teste_de_envio(b.resto)) return std::nullopt;
    auto t = regra_do_sufixo(b.resto);
    if (!t) return std::nullopt;
    // The bus number is written without padding, so /bus/03/mix/fader goes out as
    // /bus/3/mix/fader; de_xair restores the two digits.
    return fmt::format("/bus/{}/{}", *nb, *t);
  }
  if (tira(r, "/main/st/")) {
    if (!passa_no_teste_de_envio(r)) return std::nullopt;
    return fmt::format("/lr/{}", r);
  }
  if (tira(r, "/dca/")) {
    const auto d = ler_indice(segmento(r).texto);
    if (!d || *d < 1 || *d > 4) return std::nullopt;
    return std::string(e);
  }
  if (tira(r, "/config/mute/")) {
    const auto g = ler_indice(r);
    if (!g || *g < 1 || *g > 4) return std::nullopt;
    return std::string(e);
  }
  // Link addresses name a pair such as 1-2. The second number is compared with the model's limit:
  // with 16 channels, 15-16 passes and 17-18 is refused.
  for (auto [prefixo, limite] : {std::pair{"/config/chlink/"sv, m.canais}, std::pair{"/config/buslink/"sv, m.auxes}}) {
    std::string_view s = e;
    if (!tira(s, prefixo)) continue;
    const auto traco = s.find('-');
    if (traco == std::string_view::npos) return std::nullopt;
    const auto a = ler_indice(s.substr(0, traco));
    const auto k = ler_indice(s.substr(traco + 1));
    if (!a || !k || *k > limite) return std::nullopt;
    return std::string(e);
  }
  if (tira(r, "/fxrtn/")) return saida_de_retorno(m, r);
  if (tira(r, "/fxsend/")) {
    const auto n = segmento(r);
    const auto nn = ler_indice(n.texto);
    if (nn && n.barra && *nn >= 1 && *nn <= 4 && (n.resto == "mix/on" || n.resto == "mix/fader")) return std::string(e);
    return std::nullopt;
  }
  if (tira(r, "/-stat/solosw/")) {
    const auto n = ler_indice(r);
    if (!n) return std::nullopt;
    // This switch has a different number on each family; de_xair maps 50 back to 71. Channel
    // switches keep their numbers.
    if (*n == 71) return std::string("/-stat/solosw/50");
    if (*n >= 1 && *n <= m.canais) return std::string(e);
    return std::nullopt;
  }
  if (tira(r, "/-show/showfile/scene/")) {
    const auto n = segmento(r);
    const auto nn = ler_indice(n.texto);
    // Scenes 0 to 63 become snapshots 1 to 64, so scene/000/name is asked for as /-snap/01/name.
    if (!nn || !n.barra || n.resto != "name" || *nn >= 64) return std::nullopt;
    return fmt::format("/-snap/{:02}/name", *nn + 1);
  }
  if (tira(r, "/auxin/01/")) return saida_de_auxin(m, r);
  if (tira(r, "/config/solo/")) {
    static constexpr std::array<std::string_view, 8> SOLO{"dim",    "mono",   "level",   "source",
                                                          "dimatt", "chmode", "busmode", "sourcetrim"};
    if (std::find(SOLO.begin(), SOLO.end(), r) != SOLO.end()) return std::string(e);
    return std::nullopt;
  }
  if (e == "/config/amixenable/X" || e == "/config/amixenable/Y") return std::string(e);
  return std::nullopt;
}

// Nothing means the address should be dropped, as for a channel the model does not have. An
// address no rule covers comes back as it is, the opposite of para_xair.
std::optional<std::string> de_xair(const ModeloXair& m, std::string_view e) {
  if (e.size() < 4) return std::string(e);
  std::string_view r = e;
  if (tira(r, "/ch/")) {
    const auto c = segmento(r);
    const auto nc = ler_indice(c.texto);
    if (!c.barra || !nc || *nc > m.canais) return std::nullopt;
    const std::string_view t = c.resto;
    if (t.starts_with("mix/")) {
      const auto k = segmento(t.substr(4));
      const auto nk = ler_indice(k.texto);
      if (nk && k.barra && k.resto == "tap") {
        // Slots 7 to 10 are tested first because they are effects sends: mix/07/tap becomes
        // fxsend/1/type, while mix/03/tap stays a bus send and becomes mix/03/type.
        if (*nk >= 7 && *nk <= 10) return fmt::format("/ch/{}/fxsend/{}/type", c.texto, *nk - 6);
        return fmt::format("/ch/{}/mix/{}/type", c.texto, k.texto);
      }
      if (nk && k.barra && k.resto == "level" && *nk >= 7 && *nk <= 10)
        return fmt::format("/ch/{}/fxsend/{}/level", c.texto, *nk - 6);
    }
    if (t == "mix/lr") return fmt::format("/ch/{}/mix/st", c.texto);
    return std::string(e);
  }
  if (tira(r, "/lr/")) return fmt::format("/main/st/{}", r);
  if (tira(r, "/headamp/")) {
    const auto h = segmento(r);
    const auto nh = ler_indice(h.texto);
    if (!nh || !h.barra || *nh < 1) return std::nullopt;
    // Back to counting from 0, with three digits: /headamp/01/gain becomes /headamp/000/gain.
    return fmt::format("/headamp/{:03}/{}", *nh - 1, h.resto);
  }
  if (tira(r, "/bus/")) {
    const auto b = segmento(r);
    const auto nb = ler_indice(b.texto);
    if (!nb || !b.barra) return std::nullopt;
    return fmt::format("/bus/{:02}/{}", *nb, b.resto == "mix/lr" ? "mix/st"sv : b.resto);
  }
  // Must come before the "/rtn/" test, which also matches these addresses and would look for a
  // return number in "aux".
  if (tira(r, "/rtn/aux/")) {
    if (r.starts_with("mix/")) {
      const auto k = segmento(r.substr(4));
      const auto nk = ler_indice(k.texto);
      if (nk && k.barra) {
        // Of the aux return's effects sends only the level has an X32 form, so other suffixes on
        // slots 7 to 10 are dropped.
        if (*nk >= 7 && *nk <= 10) {
          if (k.resto == "level") return fmt::format("/auxin/01/fxsend/{}/level", *nk - 6);
          return std::nullopt;
        }
        if (*nk >= 1 && *nk <= m.auxes)
          return fmt::format("/auxin/01/mix/{:02}/{}", *nk, k.resto == "tap" ? "type"sv : k.resto);
        return std::nullopt;
      }
    }
    return fmt::format("/auxin/01/{}", r);
  }
  if (tira(r, "/rtn/")) {
    const auto n = segmento(r);
    const auto nr = ler_indice(n.texto);
    if (nr && n.barra && *nr >= 1) {
      // Inverse of the pairing in saida_de_retorno, giving the odd number of the pair: return 3
      // becomes fxrtn/05.
      const std::uint32_t nn = 2 * *nr - 1;
      const std::string_view t = n.resto;
      if (t.starts_with("mix/")) {
        const auto k = segmento(t.substr(4));
        const auto nk = ler_indice(k.texto);
        if (nk && k.barra && *nk >= 1 && *nk <= 6)
          return fmt::format("/fxrtn/{:02}/mix/{:02}/{}", nn, *nk, k.resto == "tap" ? "type"sv : k.resto);
      }
      if (t == "mix/lr") return fmt::format("/fxrtn/{:02}/mix/st", nn);
      return fmt::format("/fxrtn/{:02}/{}", nn, t);
    }
    return std::string(e);
  }
  if (tira(r, "/-stat/solosw/")) {
    const auto n = ler_indice(r);
    if (n && *n == 50) return std::string("/-stat/solosw/71");
    if (n && *n >= 1 && *n <= m.canais) return std::string(e);
    return std::nullopt;
  }
  if (tira(r, "/-snap/")) {
    const auto n = segmento(r);
    const auto nn = ler_indice(n.texto);
    // Snapshot n is scene n - 1, so number 0 is excluded before the subtraction. Other snapshot
    // addresses pass through unchanged.
    if (nn && n.barra && n.resto == "name" && *nn >= 1) return fmt::format("/-show/showfile/scene/{:03}/name", *nn - 1);
  }
  return std::string(e);
}

std::int16_t i16(const std::uint8_t* p) { return static_cast<std::int16_t>(ler_u16_le(p)); }

// Reads four bytes without a size check; callers must make sure the blob has them.
std::int32_t contagem(std::span<const std::uint8_t> blob) { return static_cast<std::int32_t>(ler_u32_le(blob.data())); }

// A level of -120 dB or less counts as no signal and becomes an empty value instead of a number.
std::optional<float> nivel_xair(float db) {
  if (db > -120.0f) return db;
  return std::nullopt;
}

// Splits "kind/number", the number a signed 32-bit decimal with an optional sign.
std::optional<std::pair<std::string_view, std::int64_t>> ler_fonte(std::string_view fonte) {
  const auto barra = fonte.find('/');
  if (barra == std::string_view::npos) return std::nullopt;
  // The number may be negative or zero here; the callers' range tests reject it.
  auto n = ler_decimal_com_sinal(fonte.substr(barra + 1));
  if (!n) return std::nullopt;
  return std::pair{fonte.substr(0, barra), std::int64_t{*n}};
}

}  // namespace

std::optional<std::string> endereco_x32(const ModeloXair* linha, std::string_view e) {
  if (linha) return para_xair(*linha, e);
  if (!x32_expressa(e)) return std::nullopt;
  return std::string(e);
}

// Refuses channel and aux-input fxsend forms, /fx/N/insert and /fxsend/. It is a list of
// exclusions, so any other address is accepted without checking its indices.
bool x32_expressa(std::string_view e) {
  for (std::string_view prefixo : {"/ch/"sv, "/auxin/"sv}) {
    std::string_view r = e;
    if (!tira(r, prefixo)) continue;
    const auto c = segmento(r);
    if (c.barra && ler_indice(c.texto) && c.resto.starts_with("fxsend/")) return false;
  }
  std::string_view r = e;
  if (tira(r, "/fx/")) {
    const auto n = segmento(r);
    if (n.barra && ler_indice(n.texto) && n.resto == "insert") return false;
  }
  if (e.starts_with("/fxsend/")) return false;
  return true;
}

std::optional<std::string> traduzir_endereco_xair(const ModeloXair* linha, std::string_view endereco) {
  if (!linha) return std::string(endereco);
  return de_xair(*linha, endereco);
}

std::vector<float> blob_para_db(std::span<const std::uint8_t> blob) {
  std::vector<float> r;
  if (blob.size() < 4) return r;
  const std::int32_t n = contagem(blob);
  if (n <= 0) return r;
  const std::size_t pares = (blob.size() - 4) / 2;
  // The blob is a 32-bit count followed by 16-bit values. The count is not relied on alone: a
  // 10-byte blob that announces 100 values yields 3, since (10 - 4) / 2 = 3.
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), pares);
  r.reserve(k);
  // Signed 1/256 dB steps: a raw value of -1536 is -6 dB.
  for (std::size_t i = 0; i < k; ++i) r.push_back(static_cast<float>(i16(blob.data() + 4 + 2 * i)) / 256.0f);
  return r;
}

// Makes one entry per channel even when the data is short; channels without a value get an entry
// with no level.
std::vector<Medidor> medidores_de_entrada_xair(std::span<const float> db, std::uint32_t canais) {
  std::vector<Medidor> r;
  for (std::uint32_t i = 0; i < canais; ++i)
    r.push_back(Medidor{fmt::format("entrada/{}", i + 1), i < db.size() ? nivel_xair(db[i]) : std::nullopt});
  return r;
}

std::vector<Medidor> ler_rta_xair(std::span<const std::uint8_t> blob) {
  std::vector<Medidor> r;
  if (blob.size() < 4) return r;
  const std::int32_t n = contagem(blob);
  // Here the count is in 4-byte words, each holding two bands. A negative count is raised to 0
  // before the cast, since it would otherwise become a huge size. The cap of 50 words gives the
  // 100-band limit.
  const std::size_t w = std::min<std::size_t>({static_cast<std::size_t>(std::max(n, 0)), (blob.size() - 4) / 4, 50});
  for (std::size_t g = 0; g < w; ++g) {
    const std::uint8_t* p = blob.data() + 4 + 4 * g;
    r.push_back(Medidor{fmt::format("rta/{}", 2 * g + 1), static_cast<float>(i16(p)) / 256.0f});
    r.push_back(Medidor{fmt::format("rta/{}", 2 * g + 2), static_cast<float>(i16(p + 2)) / 256.0f});
  }
  return r;
}

std::optional<std::vector<Medidor>> ler_medidores_xair(const ModeloXair* linha, const MensagemOsc& m, bool rta_ligado) {
  if (!linha) return std::nullopt;
  std::string_view e = m.endereco;
  while (e.starts_with('/')) e.remove_prefix(1);
  if (e != "meters/1" && e != "meters/6" && e != "meters/4") return std::nullopt;
  // Stands in when the message has no blob as its first argument, so `blob` is never null and the
  // decoders simply see no data.
  static const std::vector<std::uint8_t> vazio;
  const std::vector<std::uint8_t>* blob = &vazio;
  if (!m.args.empty())
    if (const auto* b = std::get_if<std::vector<std::uint8_t>>(&m.args.front())) blob = b;

  std::vector<Medidor> r;
  if (e == "meters/4") {
    // With the analyser off the bank is still recognised, but gives an empty list rather than
    // nothing.
    if (rta_ligado) r = ler_rta_xair(*blob);
    return r;
  }
  const auto t = blob_para_db(*blob);
  const std::size_t n = t.size();
  if (e == "meters/6") {
    // Gate values start at 0 and compressor values at 16. Requiring i + 16 < n stops the loop as
    // soon as either half of a channel's pair is missing.
    for (std::size_t i = 0; i < linha->canais && i < n && i + 16 < n; ++i) {
      // The blob holds gain change as negative dB and the meter shows reduction as a positive
      // number: -6 becomes 6, and anything above 0 dB becomes 0.
      r.push_back(Medidor{fmt::format("gr:gate/{}", i + 1), std::clamp(-t[i], 0.0f, 60.0f)});
      r.push_back(Medidor{fmt::format("gr:comp/{}", i + 1), std::clamp(-t[i + 16], 0.0f, 60.0f)});
    }
    return r;
  }
  r = medidores_de_entrada_xair(t, linha->canais);
  if (n >= 18) {
    const auto a = nivel_xair(t[16]);
    const auto b = nivel_xair(t[17]);
    std::optional<float> l;
    // The two sides of the line input are shown as one meter with the louder level. If one side
    // has no signal the other is used, and if neither has, the entry has no level.
    if (a && b) l = std::max(*a, *b);
    else l = a ? a : b;
    r.push_back(Medidor{"line/1", l});
  }
  for (std::size_t k = 1; k <= 4; ++k) {
    // Effects returns follow in left and right pairs: k = 1 reads 18 and 19, k = 4 reads 24 and
    // 25. Each side has its own bound test, so a short blob can still give a left side.
    if (16 + 2 * k < n) r.push_back(Medidor{fmt::format("fx/{}/L", k), nivel_xair(t[16 + 2 * k])});
    if (17 + 2 * k < n) r.push_back(Medidor{fmt::format("fx/{}/R", k), nivel_xair(t[17 + 2 * k])});
  }
  // Bus levels start at 26, right after the last effects pair.
  for (std::size_t i = 0; i < linha->auxes && 26 + i < n; ++i)
    r.push_back(Medidor{fmt::format("aux/{}", i + 1), nivel_xair(t[26 + i])});
  if (n >= 38) {
    r.push_back(Medidor{"master/L", nivel_xair(t[36])});
    r.push_back(Medidor{"master/R", nivel_xair(t[37])});
  }
  return r;
}

std::optional<MensagemOsc> resposta_local_xair(const ModeloXair* linha, std::string_view endereco) {
  // The prefix and the suffix can share a '/': "/-ha/index" has 10 characters and matches both.
  // Requiring more than 10 keeps the length computed below from wrapping under zero.
  if (!linha || endereco.size() <= 10 || !endereco.starts_with("/-ha/") || !endereco.ends_with("/index"))
    return std::nullopt;
  const auto n = ler_indice(endereco.substr(5, endereco.size() - 5 - 6));
  if (!n || *n >= linha->canais) return std::nullopt;
  // The reply repeats the queried address and gives the index itself as the headamp, still counted
  // from 0 as in the X32 form.
  return MensagemOsc{std::string(endereco), {ArgOsc{static_cast<std::int32_t>(*n)}}};
}

// Each kind has its own range of codes: entrada/1 gives 2, line/1 gives 34, aux/1 gives 50 and
// matriz/1 gives 66. Effects advance by two per unit, so fx/1 is 42 and fx/4 is 48.
std::optional<std::uint32_t> fonte_rta_x32(std::string_view fonte) {
  const auto f = ler_fonte(fonte);
  if (!f) return std::nullopt;
  const auto [tipo, n] = *f;
  if (tipo == "entrada" && n >= 1 && n <= 32) return static_cast<std::uint32_t>(n + 1);
  if (tipo == "line" && n >= 1 && n <= 8) return static_cast<std::uint32_t>(n + 33);
  if (tipo == "fx" && n >= 1 && n <= 4) return static_cast<std::uint32_t>(2 * n + 40);
  if (tipo == "aux" && n >= 1 && n <= 16) return static_cast<std::uint32_t>(n + 49);
  if (tipo == "matriz" && n >= 1 && n <= 6) return static_cast<std::uint32_t>(n + 65);
  if (tipo == "master" && n == 1) return 72;
  return std::nullopt;
}

// Codes start at 0 and effects advance by one: entrada/1 gives 0, fx/1 gives 17 and aux/1 gives
// 21. There is no matrix kind, so matriz/1 yields nothing.
std::optional<std::uint32_t> fonte_rta_xair(const ModeloXair& linha, std::string_view fonte) {
  const auto f = ler_fonte(fonte);
  if (!f) return std::nullopt;
  const auto [tipo, n] = *f;
  if (tipo == "entrada" && n >= 1 && n <= linha.canais) return static_cast<std::uint32_t>(n - 1);
  if (tipo == "line" && n == 1) return 16;
  if (tipo == "fx" && n >= 1 && n <= 4) return static_cast<std::uint32_t>(n + 16);
  if (tipo == "aux" && n >= 1 && n <= linha.auxes) return static_cast<std::uint32_t>(n + 20);
  if (tipo == "master" && n == 1) return 31;
  return std::nullopt;
}

std::optional<std::string> par_de_tap_xair(const ModeloXair& linha, std::string_view endereco) {
  const auto mix = endereco.find("/mix/");
  if (mix == std::string_view::npos) return std::nullopt;
  const std::string_view fonte = endereco.substr(0, mix);
  if (!(fonte.starts_with("/ch/") || fonte.starts_with("/fxrtn/") || fonte.starts_with("/auxin/"))) return std::nullopt;
  const auto b = segmento(endereco.substr(mix + 5));
  const auto nb = ler_indice(b.texto);
  if (!nb || !b.barra || b.resto != "type") return std::nullopt;
  // The bus must be odd and have a successor within the model: with 6 buses, 5 pairs with 06,
  // while 6 and 7 give nothing.
  if (*nb % 2 == 0 || *nb >= linha.auxes) return std::nullopt;
  // The result is in the X32 form like the input, so it still has to go through endereco_x32
  // before it is sent.
  return fmt::format("{}/mix/{:02}/type", fonte, *nb + 1);
}

}  // namespace qz::mesas
