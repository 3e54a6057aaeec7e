/*
 * Carries calls from a page to the program and deliveries back. The script posts each call as JSON
 * text with the key, an id and the command, and keeps its promise in `pendentes` until `receber`
 * gets an answer with that id. Channel messages are numbered from 0 and held until their turn: if
 * 1 arrives before 0, both are delivered once 0 is in. Only the first listener of an event
 * subscribes and only the last one leaving unsubscribes. One key must be given to script, receptor
 * and ler_mensagem alike, or calls are dropped and deliveries find no function.
 */
#include "plataforma/ponte_da_pagina.hpp"

#include <array>
#include <cstdint>

#include "qz-comum/aleatorio.hpp"
#include "qz-comum/hex.hpp"

namespace qz::ponte {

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
        if (p) { pendentes.delete(m.id); (m.ok ? p[0] : p[1])(m.v); }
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

// Hex digits matter beyond randomness: the key is pasted unescaped into a JavaScript string
// literal and becomes part of a property name, so it must hold no quotes or backslashes.
std::string nova_chave() {
  std::array<std::uint8_t, 16> b{};
  aleatorio().preencher(b);
  return para_hex(b);
}

std::string script(std::string_view chave) {
  std::string s(MODELO);
  constexpr std::string_view marca = "%CHAVE%";
  auto p = s.find(marca);
  // The mark occurs once in the template and is always found, so the position is not checked; if
  // the template lost it, replace would throw std::out_of_range. Lengths may differ: 7 characters
  // give way to the 32 of a key from nova_chave.
  s.replace(p, marca.size(), chave);
  return s;
}

// Must stay equal to the name the script defines on window: key "ab12" gives "__qzRab12" on both
// sides.
std::string receptor(std::string_view chave) { return "__qzR" + std::string(chave); }

std::optional<Mensagem> ler_mensagem(std::string_view texto, std::string_view chave) {
  auto v = json::analisar(texto);
  if (!v || !v->is_object()) return std::nullopt;
  auto k = v->find("k");
  // The key is checked before any other member is used, and a key that is not a string counts as a
  // mismatch.
  if (k == v->end() || !k->is_string() || k->get_ref<const std::string&>() != chave) return std::nullopt;
  auto cmd = v->find("cmd");
  if (cmd == v->end() || !cmd->is_string()) return std::nullopt;
  Mensagem m;
  // The id is kept as whatever JSON value was sent, without conversion, because the page looks its
  // promise up by that same value; an absent id becomes null.
  m.id = v->contains("id") ? (*v)["id"] : json::Json(nullptr);
  m.comando = cmd->get<std::string>();
  // Only the presence of the member counts, not its value. The script sets it for an ArrayBuffer
  // or a view of one, and posts no content with it.
  if (v->contains("bytes")) {
    m.argumentos = std::nullopt;
  } else {
    auto a = v->find("a");
    if (a == v->end()) {
      // No arguments reads as an empty object, the same as the "{}" the script sends for
      // undefined.
      m.argumentos = json::Json::object();
    } else {
      if (!a->is_string()) return std::nullopt;
      // Arguments are JSON inside JSON: the script stringifies them first and then the whole
      // message, so `a` is a string such as "{\"event\":\"x\"}" that needs a second parse. The
      // result need not be an object; `argumento` treats any other kind as having no members.
      auto args = json::analisar(a->get_ref<const std::string&>());
      if (!args) return std::nullopt;
      m.argumentos = std::move(*args);
    }
  }
  return m;
}

}  // namespace qz::ponte
