/*
 * Carries calls between the page and the program. script gives the page the JavaScript that posts
 * each call as a JSON text, and receptor names the function there that takes deliveries back, such
 * as those entrega_da_resposta writes. ler_mensagem turns a posted text into a Mensagem; one too
 * long, too full or malformed falls back on a loose scan of its top-level members, so the call can
 * still be answered by its id. MembrosEmPedacos does a similar scan on text arriving in pieces.
 * script, receptor and ler_mensagem must be given the same key.
 */
#include "plataforma/ipc_da_pagina.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <unordered_set>

#include "plataforma/texto_no_canal.hpp"
#include "qz-comum/aleatorio.hpp"
#include "qz-comum/cripto.hpp"
#include "qz-comum/hex.hpp"

namespace qz::plataforma {

namespace {

// %CHAVE% is replaced by the key.
constexpr std::string_view MODELO = R"JS((function () {
  "use strict";
  if (window.__qz) return;
  var proprio = location.protocol === "qz:" || location.href.indexOf("about:") === 0;
  var canal = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qz;
  if (!proprio || !canal) return;
  var CHAVE = "%CHAVE%";
  var postar = canal.postMessage.bind(canal);
  var proximaChamada = 1, proximoCanal = 1, proximoOuvinte = 1;
  var pendentes = new Map(), canais = new Map(), ouvintes = new Map();

  function relancar(e) { setTimeout(function () { throw e; }, 0); }
  // A raw byte reply arrives as base64 and reaches the promise as an ArrayBuffer.
  function bytesDe(b64) {
    var t = atob(b64), u = new Uint8Array(t.length);
    for (var i = 0; i < t.length; i++) u[i] = t.charCodeAt(i);
    return u.buffer;
  }

  function invoke(cmd, args) {
    return new Promise(function (resolver, rejeitar) {
      var corpo;
      try {
        corpo = JSON.stringify(args === undefined ? {} : args);
      } catch (e) {
        rejeitar(String(e));
        return;
      }
      var id = proximaChamada++;
      pendentes.set(id, [resolver, rejeitar]);
      var m = { k: CHAVE, id: id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) m.bytes = true;
      else m.a = corpo === undefined ? "{}" : corpo;
      postar(JSON.stringify(m));
    });
  }

  function Channel(aoReceber) {
    this.id = proximoCanal++;
    this.onmessage = aoReceber || function () {};
    this._proxima = 0;
    this._adiadas = new Map();
    canais.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return "__CHANNEL__:" + this.id; };
  Channel.prototype._receber = function (i, m) {
    this._adiadas.set(i, m);
    while (this._adiadas.has(this._proxima)) {
      var v = this._adiadas.get(this._proxima);
      this._adiadas.delete(this._proxima);
      this._proxima++;
      try { this.onmessage(v); } catch (e) { relancar(e); }
    }
  };

  function unlisten(evento, id) {
    var lista = ouvintes.get(evento);
    if (!lista || !lista.delete(id) || lista.size) return;
    ouvintes.delete(evento);
    invoke("plugin:event|unlisten", { event: evento }).catch(function () {});
  }
  function listen(evento, f) {
    evento = String(evento);
    var id = proximoOuvinte++;
    var lista = ouvintes.get(evento);
    var primeiro = !lista;
    if (primeiro) { lista = new Map(); ouvintes.set(evento, lista); }
    lista.set(id, f);
    var pronto = primeiro ? invoke("plugin:event|listen", { event: evento }) : Promise.resolve();
    return pronto.then(
      function () { return function () { unlisten(evento, id); }; },
      function (e) { lista.delete(id); if (!lista.size) ouvintes.delete(evento); throw e; });
  }
  function once(evento, f) {
    var desligar = null, feito = false;
    return listen(evento, function (ev) {
      if (feito) return;
      feito = true;
      if (desligar) desligar();
      f(ev);
    }).then(function (u) { desligar = u; if (feito) u(); return u; });
  }

  function receber(lote) {
    for (var k = 0; k < lote.length; k++) {
      var m = lote[k];
      if (m.t === "r") {
        var p = pendentes.get(m.id);
        if (p) { pendentes.delete(m.id); (m.ok ? p[0] : p[1])("b" in m ? bytesDe(m.b) : m.v); }
      } else if (m.t === "c") {
        var c = canais.get(m.c);
        if (c) c._receber(m.i, m.m);
      } else if (m.t === "e") {
        var l = ouvintes.get(m.n);
        if (!l) continue;
        Array.from(l.values()).forEach(function (f) {
          try { f({ event: m.n, payload: m.p }); } catch (e) { relancar(e); }
        });
      }
    }
  }
  Object.defineProperty(window, "__qzR" + CHAVE, { value: receber });
  Object.defineProperty(window, "__qz", {
    value: Object.freeze({
      invoke: invoke,
      Channel: Channel,
      listen: listen,
      once: once,
      emit: function (e, p) { return invoke("plugin:event|emit", { event: e, payload: p }); },
      emitTo: function (alvo, e, p) { return invoke("plugin:event|emit_to", { target: alvo, event: e, payload: p }); },
    }),
  });

  // Links that open outside: a plain left click on a target="_blank" link, or any left click
  // with Ctrl or Shift, on an http, https, mailto or tel address.
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var caminho = e.composedPath ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < caminho.length; i++) {
      if (caminho[i] instanceof HTMLAnchorElement) { a = caminho[i]; break; }
    }
    if (!a || !a.href) return;
    if (!(a.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var u;
    try { u = new URL(a.href, location.href); } catch (x) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(u.protocol) < 0) return;
    e.preventDefault();
    invoke("plugin:opener|open_url", { url: u.href }).catch(function () {});
  });
})();
)JS";

}  // namespace

// The key is hex because it goes unescaped into a JavaScript string and into a property name.
std::string nova_chave() {
  std::array<std::uint8_t, 16> b{};
  aleatorio().preencher(b);
  return para_hex(b);
}

std::string script(std::string_view chave) {
  std::string s(MODELO);
  constexpr std::string_view marca = "%CHAVE%";
  // The mark stands once in MODELO, so one replacement is enough; the script reads the key from
  // its CHAVE variable everywhere else.
  auto p = s.find(marca);
  s.replace(p, marca.size(), chave);
  return s;
}

// Must match the property name the script defines from "__qzR" and its CHAVE, or deliveries find
// no function.
std::string receptor(std::string_view chave) { return "__qzR" + std::string(chave); }

// The script's receber tells a reply by t "r", finds the promise by id, and resolves or rejects it
// by ok. Bytes of a successful reply go as base64 in b, which the page turns into an ArrayBuffer;
// anything else goes as JSON in v.
std::string entrega_da_resposta(const json::Json& id, bool ok, const json::Json& valor) {
  std::string m = "{\"t\":\"r\",\"id\":" + texto_do_id(id) + (ok ? ",\"ok\":true" : ",\"ok\":false");
  if (ok && valor.is_binary()) m += ",\"b\":\"" + cripto::para_base64(valor.get_binary(), cripto::Base64::padrao) + "\"}";
  else m += ",\"v\":" + json::escrever(valor) + "}";
  return m;
}

namespace {

// Counts the values of a text without building them, and stops past the limit. A text that breaks
// off first is left to the strict reader, which tells what is wrong with it.
class ContadorDeValores final : public nlohmann::json_sax<json::Json> {
 public:
  // Objects, arrays, keys and plain values each count one, and closing brackets count nothing:
  // {"a":[1,2]} counts 5. A limit of 5 lets it through and a sixth value would set demais_.
  explicit ContadorDeValores(std::size_t limite) : restantes_(limite) {}
  bool demais() const { return demais_; }

  bool null() override { return contar(); }
  bool boolean(bool) override { return contar(); }
  bool number_integer(number_integer_t) override { return contar(); }
  bool number_unsigned(number_unsigned_t) override { return contar(); }
  bool number_float(number_float_t, const string_t&) override { return contar(); }
  bool string(string_t&) override { return contar(); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return contar(); }
  bool key(string_t&) override { return contar(); }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return contar(); }
  bool end_array() override { return true; }
  // Stops without setting demais_, which is how analisar_chamada tells a broken text from one with
  // too many values.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Returning false makes the parser stop at once, so the rest of an oversized text is not read.
  bool contar() {
    if (restantes_ == 0) {
      demais_ = true;
      return false;
    }
    --restantes_;
    return true;
  }
  std::size_t restantes_;
  bool demais_ = false;
};

}  // namespace

// A text holds at most about as many values as bytes: only a longer one can pass the bound, and only
// such a one is counted before it is built.
Resultado<json::Json> analisar_chamada(std::string_view texto) {
  if (texto.size() > MAXIMO_DE_VALORES_DA_CHAMADA) {
    ContadorDeValores contador(MAXIMO_DE_VALORES_DA_CHAMADA);
    try {
      (void)json::Json::sax_parse(texto.begin(), texto.end(), &contador, nlohmann::json::input_format_t::json, true,
                                  false);
    } catch (const std::exception&) {
      // The strict reader below tells it.
    }
    // Only the count decides here; the outcome of the parse itself is ignored.
    if (contador.demais()) return falha(texto_da_chamada_grande_demais());
  }
  return json::analisar(texto);
}

// Looks at this object's own members and not at nested ones. The set holds views of the object's
// keys, so nothing is copied until a repeated name is returned.
std::optional<std::string> chave_repetida(const json::Json& objeto) {
  if (!objeto.is_object()) return std::nullopt;
  std::unordered_set<std::string_view> vistas;
  for (const auto& [chave, _] : objeto.get_ref<const json::Json::object_t&>())
    if (!vistas.insert(chave).second) return chave;
  return std::nullopt;
}

// An id read as a double might be written back differently, for instance 1.0, 1e3 or an integer
// too long for 64 bits. Such an id is kept as its original text, which texto_do_id later writes
// out unchanged. Text that is not JSON gives a null id.
json::Json id_do_texto(std::string_view bruto) {
  auto v = json::analisar(bruto);
  if (!v) return nullptr;
  if (!v->is_number_float()) return std::move(*v);
  // The text has just parsed as a number, so both searches find a byte.
  const auto inicio = bruto.find_first_not_of(" \t\r\n");
  const auto fim = bruto.find_last_not_of(" \t\r\n");
  const std::string_view numero = bruto.substr(inicio, fim - inicio + 1);
  return plataforma::mensagem_em_texto_json(std::vector<std::uint8_t>(numero.begin(), numero.end()));
}

json::Json id_da_chamada(json::Json lido, std::string_view texto_da_chamada) {
  // Other ids are returned as parsed; only a fractional or very large one costs a second scan of
  // the text. If that scan finds no id, the parsed value stands.
  if (!lido.is_number_float()) return lido;
  if (auto membros = membros_sem_validar(texto_da_chamada))
    if (auto bruto = membro_sem_validar(*membros, "id")) return id_do_texto(*bruto);
  return lido;
}

// Undoes the wrapping made by id_do_texto: an id kept as text goes out as that text, others are
// serialised.
std::string texto_do_id(const json::Json& id) {
  if (const auto texto = plataforma::texto_json_da_mensagem(id)) return std::string(*texto);
  return json::escrever(id);
}

namespace {

// Both the scanners' mark for a text that ended too soon and the result of a string_view search
// that found nothing.
constexpr auto FIM = std::string_view::npos;

std::size_t pular_espacos(std::string_view t, std::size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Just past the closing quote of the string that opens at i; FIM when the text ends first.
std::size_t fim_do_texto(std::string_view t, std::size_t i) {
  // The first step passes the opening quote.
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return FIM;
}

// Just past the value that starts at i (brackets counted, nothing checked); FIM when the text
// ends first.
std::size_t fim_do_valor(std::string_view t, std::size_t i) {
  if (i >= t.size()) return FIM;
  if (t[i] == '"') return fim_do_texto(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // The value opens with a bracket, so the level is 1 after the first byte and reaches 0 only at
    // its close. The two kinds of bracket are counted alike, and strings are jumped over whole: in
    // {"a":"}"} the brace inside the quotes does not count.
    std::size_t nivel = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = fim_do_texto(t, i);
        if (i == FIM) return FIM;
        continue;
      }
      if (c == '{' || c == '[') ++nivel;
      else if ((c == '}' || c == ']') && --nivel == 0) return i + 1;
      ++i;
    }
    return FIM;
  }
  while (i < t.size() && std::string_view(",}] \t\r\n").find(t[i]) == FIM) ++i;
  // A number or word that runs to the end of the text counts as complete, so this branch does not
  // give FIM.
  return i;
}

}  // namespace

// Builds the answerable part of a call that will not run: its id, its command and, in ilegivel,
// the reason. Without a matching key or any cmd member there is nothing to answer, and the result
// is empty.
std::optional<Mensagem> mensagem_recusada(std::string_view texto, std::string_view chave, std::string erro) {
  auto membros = membros_sem_validar(texto);
  if (!membros) return std::nullopt;
  auto k = membro_sem_validar(*membros, "k");
  if (!k) return std::nullopt;
  // The key is decoded as JSON before it is compared, so escapes in it do not matter.
  auto kv = json::analisar(*k);
  if (!kv || !kv->is_string() || kv->get_ref<const std::string&>() != chave) return std::nullopt;
  auto cmd = membro_sem_validar(*membros, "cmd");
  if (!cmd) return std::nullopt;
  Mensagem m;
  m.id = nullptr;
  if (auto id = membro_sem_validar(*membros, "id")) m.id = id_do_texto(*id);
  // A cmd that is cut short or is not a string leaves comando as it was constructed; the refusal
  // still goes out.
  if (auto c = json::analisar(*cmd); c && c->is_string()) m.comando = c->get<std::string>();
  m.ilegivel = std::move(erro);
  return m;
}

// Lists the top-level members as decoded names and raw values. The values are views into t, which
// must outlive them. Only a text that does not open with a brace gives nothing; at the first thing
// out of place the scan stops and what was found so far is returned, so {"k":"x","id":3 ! gives k
// and id. Repeated names are all kept, in order.
std::optional<std::vector<std::pair<std::string, std::string_view>>> membros_sem_validar(std::string_view t) {
  std::size_t i = pular_espacos(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  std::vector<std::pair<std::string, std::string_view>> membros;
  i = pular_espacos(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const std::size_t fim = fim_do_texto(t, i);
    if (fim == FIM) break;
    const std::string_view bruto = t.substr(i, fim - i);
    auto lido = json::analisar(bruto);
    // A name that is not valid JSON is kept raw, without its quotes. The scan found both quotes,
    // so there are at least two bytes to take off.
    std::string nome = lido && lido->is_string() ? lido->get<std::string>() : std::string(bruto.substr(1, bruto.size() - 2));
    i = pular_espacos(t, fim);
    if (i >= t.size() || t[i] != ':') break;
    i = pular_espacos(t, i + 1);
    if (i >= t.size()) break;
    const std::size_t fim_do_membro = fim_do_valor(t, i);
    if (fim_do_membro == FIM) {
      membros.emplace_back(std::move(nome), t.substr(i));  // cut short: what there is of it
      break;
    }
    membros.emplace_back(std::move(nome), t.substr(i, fim_do_membro - i));
    i = pular_espacos(t, fim_do_membro);
    if (i >= t.size() || t[i] != ',') break;
    i = pular_espacos(t, i + 1);
  }
  return membros;
}

std::optional<std::string_view> membro_sem_validar(const std::vector<std::pair<std::string, std::string_view>>& membros,
                                                   std::string_view chave) {
  // With repeated names the first one wins, as it does in MembrosEmPedacos.
  for (const auto& [nome, valor] : membros)
    if (nome == chave) return valor;
  return std::nullopt;
}

std::string texto_da_chamada_longa_demais() {
  return fmt::format("the call is longer than {} bytes, the most the program reads for one call", MAXIMO_DA_CHAMADA);
}

std::string texto_da_chamada_grande_demais() {
  return fmt::format("the call holds more than {} values, the most the program builds for one call",
                     MAXIMO_DE_VALORES_DA_CHAMADA);
}

// achados_ and vistos_ are sized from nomes_ after the move, so nomes_ has to be declared before
// them in the class.
MembrosEmPedacos::MembrosEmPedacos(std::vector<std::string> nomes)
    : nomes_(std::move(nomes)), achados_(nomes_.size()), vistos_(nomes_.size(), false) {}

// Called at the comma or brace that ends a top-level value. Leading blanks were dropped on the way
// in and trailing ones go here, so "id": 7 , keeps 7. A value that was too long leaves its place
// in achados_ empty.
void MembrosEmPedacos::fechar_valor() {
  if (guardando_ && !valor_longo_) {
    while (!valor_.empty() && std::string_view(" \t\r\n").find(valor_.back()) != FIM) valor_.pop_back();
    achados_[*guardando_] = std::move(valor_);
  }
  guardando_.reset();
  valor_.clear();
}

namespace {

// The first quote or backslash from i on: one plain pass over the bytes (a set search tests each
// byte against the set through a call).
std::size_t proximo_fim_de_texto(std::string_view t, std::size_t i) {
  for (const char* p = t.data() + i; p != t.data() + t.size(); ++p)
    if (*p == '"' || *p == '\\') return static_cast<std::size_t>(p - t.data());
  return FIM;
}

}  // namespace

// Takes the next piece of the text. The whole state is in the fields, so a piece may end anywhere,
// even inside a name or after a backslash. With {"i and then d":7} as pieces, chave_ grows from i
// to id, the colon starts keeping, and the brace stores 7. Names are compared as their raw bytes.
void MembrosEmPedacos::ler(std::string_view t) {
  auto guardar = [&](std::string_view bytes) {
    if (!guardando_ || valor_longo_) return;
    if (valor_.empty()) {
      const auto i = bytes.find_first_not_of(" \t\r\n");
      if (i == FIM) return;
      bytes.remove_prefix(i);
    }
    // A value past the bound is dropped whole and not cut, and its memory is emptied; valor_longo_
    // lasts until the next member's colon.
    if (valor_.size() + bytes.size() > MAXIMO_DO_MEMBRO) {
      valor_longo_ = true;
      valor_.clear();
      return;
    }
    valor_.append(bytes);
  };
  std::size_t i = 0;
  while (i < t.size()) {
    if (onde_ == Onde::depois) return;
    if (no_texto_) {
      // Text bytes go to the name or to the value being kept, depending on where the reader
      // stands.
      auto emitir = [&](std::string_view bytes) {
        if (onde_ != Onde::texto_da_chave) guardar(bytes);
        else if (chave_.size() + bytes.size() <= MAXIMO_DO_MEMBRO) chave_.append(bytes);
      };
      // escape_ is a field because the backslash may have been the last byte of the piece before.
      if (escape_) {  // the byte after a backslash
        escape_ = false;
        emitir(t.substr(i, 1));
        ++i;
        continue;
      }
      // Inside a text: straight to its next quote or backslash.
      const auto j = proximo_fim_de_texto(t, i);
      emitir(t.substr(i, (j == FIM ? t.size() : j) - i));
      // The piece ended inside the text; no_texto_ stays set and the next piece goes on from
      // there.
      if (j == FIM) return;
      i = j + 1;
      if (t[j] == '\\') {
        escape_ = true;
        emitir(t.substr(j, 1));
        continue;
      }
      // The closing quote of a value is kept, since values are stored as raw JSON, while the
      // quotes around a name are left out.
      no_texto_ = false;
      if (onde_ == Onde::texto_da_chave) onde_ = Onde::dois_pontos;
      else guardar(t.substr(j, 1));
      continue;
    }
    // Only below the top level can commas be skipped; at level 0 a comma ends the member and has
    // to be seen.
    if (onde_ == Onde::valor && nivel_ > 0 && !guardando_) {
      // Deep inside a value no one keeps: straight to the next bracket or text.
      const auto j = t.find_first_of("\"{}[]", i);
      if (j == FIM) return;
      i = j;
    }
    const char c = t[i++];
    switch (onde_) {
      case Onde::antes:
        // Blanks may come before the opening brace. Any other byte means the text is not an
        // object, and the rest is ignored.
        if (c == '{') onde_ = Onde::chave;
        else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') onde_ = Onde::depois;
        break;
      case Onde::chave:
        if (c == '"') {
          onde_ = Onde::texto_da_chave;
          no_texto_ = true;
          chave_.clear();
        } else if (c == '}') {
          onde_ = Onde::depois;
        }
        break;
      case Onde::dois_pontos:
        if (c == ':') {
          onde_ = Onde::valor;
          nivel_ = 0;
          valor_longo_ = false;
          // vistos_ makes the first member of a name the one that counts, even if its value proved
          // too long; later ones are passed over.
          for (std::size_t k = 0; k < nomes_.size(); ++k)
            if (nomes_[k] == chave_ && !vistos_[k]) {
              guardando_ = k;
              vistos_[k] = true;
            }
        }
        break;
      case Onde::valor:
        // Brackets nested inside the value raise nivel_, so in {"a":[1,2],"b":3} the comma between
        // 1 and 2 does not end a.
        if (nivel_ == 0 && (c == ',' || c == '}')) {
          fechar_valor();
          onde_ = c == ',' ? Onde::chave : Onde::depois;
          break;
        }
        if (c == '"') no_texto_ = true;
        else if (c == '{' || c == '[') ++nivel_;
        else if ((c == '}' || c == ']') && nivel_ > 0) --nivel_;
        guardar(std::string_view(&t[i - 1], 1));
        break;
      case Onde::texto_da_chave:
      case Onde::depois:
        break;
    }
  }
}

// Gives the member's raw JSON text, quotes and escapes included, and may be called before the text
// is complete. A value that was too long gives nothing.
std::optional<std::string> MembrosEmPedacos::membro(std::string_view nome) const {
  for (std::size_t k = 0; k < nomes_.size(); ++k) {
    if (nomes_[k] != nome) continue;
    if (achados_[k]) return achados_[k];
    // Cut short by the end of the text: what there is of it.
    if (guardando_ == k && !valor_longo_ && !valor_.empty()) return valor_;
  }
  return std::nullopt;
}

// There are three outcomes. An empty result means no usable call with this key was found; a
// Mensagem with ilegivel set is to be answered with that error; otherwise the call is ready with
// its id, command and arguments.
std::optional<Mensagem> ler_mensagem(std::string_view texto, std::string_view chave) {
  // Past the limit nothing is parsed: the call is answered, when its key, id and command can be
  // found, and runs nothing.
  if (texto.size() > MAXIMO_DA_CHAMADA) return mensagem_recusada(texto, chave, texto_da_chamada_longa_demais());
  auto v = analisar_chamada(texto);
  if (!v) return mensagem_recusada(texto, chave, std::move(v).error());
  if (!v->is_object()) return std::nullopt;
  // Checked before any member is read, since with two ids or two commands a lookup would silently
  // settle on one.
  if (auto repetida = chave_repetida(*v)) return mensagem_recusada(texto, chave, json::texto_campo_duplicado(*repetida));
  auto k = v->find("k");
  if (k == v->end() || !k->is_string() || k->get_ref<const std::string&>() != chave) return std::nullopt;
  auto cmd = v->find("cmd");
  if (cmd == v->end() || !cmd->is_string()) return std::nullopt;
  Mensagem m;
  // The text is passed along so that an id read as a double can be recovered as the page wrote it.
  m.id = id_da_chamada(v->contains("id") ? (*v)["id"] : json::Json(nullptr), texto);
  m.comando = cmd->get<std::string>();
  // The member's presence is what counts, not its value. The script sends it in place of a when
  // the arguments are raw bytes, and empty argumentos tells the caller so.
  if (v->contains("bytes")) {
    m.argumentos = std::nullopt;
  } else {
    auto a = v->find("a");
    if (a == v->end()) {
      // No a means no arguments, the same as the "{}" the script sends when invoke gets none.
      m.argumentos = json::Json::object();
    } else {
      if (!a->is_string()) return std::nullopt;
      // The arguments are JSON inside a JSON string, so "{\"n\":1}" is parsed again into {"n":1}.
      // The outer parse counted that string as one value, so the bound is applied anew here. If it
      // fails, the id and command are already set and the call can be answered with the error.
      auto args = analisar_chamada(a->get_ref<const std::string&>());
      if (args) m.argumentos = std::move(*args);
      else m.ilegivel = std::move(args).error();
    }
  }
  return m;
}

}  // namespace qz::plataforma
