"""A tablet for the studio remote (python3-websockets): finds the studio over UDP 8098, opens
the WebSocket on TCP 8098, pairs with the HMAC proofs, and sends and checks signed envelopes.
Its cryptography is Python's own (hashlib, hmac), apart from the program's.

    achar_estudios("127.0.0.1")                  # the parsed answers to "QZSTU?"
    with Tablet("127.0.0.1") as t:
        t.parear(CHAVE, nome="Palco")             # True when the studio proved the key too
        t.comando({"t": "tocar"})                 # one envelope with the next "ch"
        t.esperar_interno("vivo")                 # the first inner message of that "t" not yet taken
        t.internas                                # (ch, inner text, arrival time) in order
        t.fechado                                 # the studio closed the connection
"""
import hashlib
import hmac
import json
import os
import socket
import struct
import time

import websockets

from cliente_websocket import ClienteWebSocket

PORTA = 8098
ROTULO_DA_IMPRESSAO = b"qz-control studio id"
ROTULO_DA_PROVA_DO_CLIENTE = b"qzrc-cli"
ROTULO_DA_PROVA_DO_SERVIDOR = b"qzrc-srv"
ROTULO_DA_CHAVE_DA_SESSAO = b"qz-control studio remote 1"
DIRECAO_DO_ESTUDIO = 1
DIRECAO_DO_TABLET = 2


def impressao(chave):
    return hashlib.sha256(ROTULO_DA_IMPRESSAO + chave).hexdigest()[:8]


def hkdf(ikm, sal, info, n=32):
    prk = hmac.new(sal, ikm, hashlib.sha256).digest()
    saida, t, i = b"", b"", 1
    while len(saida) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        saida += t
        i += 1
    return saida[:n]


def codigo(chave_da_sessao, direcao, ch, m):
    dados = bytes([direcao]) + struct.pack(">Q", ch) + m.encode()
    return hmac.new(chave_da_sessao, dados, hashlib.sha256).digest()[:8].hex()


def consultar(host, dados=b"QZSTU?", porta=PORTA, prazo=1.0, origem=None):
    """Sends one datagram; every answer that arrives within prazo, as bytes."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    if origem:
        s.bind((origem, 0))
    s.settimeout(0.1)
    respostas = []
    fim = time.monotonic() + prazo
    try:
        s.sendto(dados, (host, porta))
        while time.monotonic() < fim:
            try:
                respostas.append(s.recvfrom(2048)[0])
            except socket.timeout:
                pass
        return respostas
    finally:
        s.close()


def achar_estudios(host, porta=PORTA, prazo=1.0):
    return [json.loads(r[6:].decode()) for r in consultar(host, porta=porta, prazo=prazo) if r.startswith(b"QZSTU!")]


class Tablet(ClienteWebSocket):
    def __init__(self, host, porta=PORTA, prazo=10, origem=None):
        self.brutas = []     # the challenge and the answer to the proof, as received
        self.internas = []   # (ch, inner text, arrival) of every envelope after it
        self.erro = None
        self._sessao = None
        self._enviados = 0
        self._antes = []
        extra = {"local_addr": (origem, 0)} if origem else {}
        super().__init__("ws://%s:%d/remoto" % (host, porta), prazo, **extra)

    def chegou(self, m, agora):
        if self._sessao is None and len(self.brutas) < 2:
            self.brutas.append(m)
        elif self._sessao is None:
            # Envelopes that came before the session key was derived.
            self._antes.append((m, agora))
        else:
            self._abrir_envelope(m, agora)

    def relato(self):
        return "%r %r" % (self.brutas[-4:], self.internas[-6:])

    def _abrir_envelope(self, m, agora):
        e = json.loads(m)
        if codigo(self._sessao, DIRECAO_DO_ESTUDIO, e["ch"], e["m"]) != e["h"]:
            self.erro = "envelope with a wrong code: %r" % m
        elif self.internas and e["ch"] <= self.internas[-1][0]:
            self.erro = "envelope counter went back: %r" % m
        self.internas.append((e["ch"], e["m"], agora))

    def enviar_texto(self, texto):
        self._rodar(self.ws.send(texto))

    def enviar(self, objeto):
        self.enviar_texto(json.dumps(objeto, separators=(",", ":")))

    def desafio(self):
        return json.loads(self.esperar(lambda: self.brutas and self.brutas[0]))

    def parear(self, chave, nome=None, prova_errada=False):
        """Answers the challenge; True when accepted with a correct server proof, False when
        refused, None when the studio closed without a word."""
        d = self.desafio()
        ns = bytes.fromhex(d["ns"])
        nc = os.urandom(32)
        p = hmac.new(chave, ROTULO_DA_PROVA_DO_CLIENTE + ns + nc, hashlib.sha256).digest()
        if prova_errada:
            p = bytes([p[0] ^ 1]) + p[1:]
        m = {"t": "prova", "nc": nc.hex(), "p": p.hex()}
        if nome is not None:
            m["nome"] = nome
        try:
            self.enviar(m)
        except websockets.ConnectionClosed:
            pass
        self.esperar(lambda: len(self.brutas) > 1 or self.fechado)
        if len(self.brutas) < 2:
            return None
        r = json.loads(self.brutas[1])
        if r.get("t") != "ok":
            return False
        esperada = hmac.new(chave, ROTULO_DA_PROVA_DO_SERVIDOR + nc + ns, hashlib.sha256).hexdigest()
        if r["p"] != esperada:
            raise AssertionError("the studio's proof is wrong")
        with self._cv:
            self._sessao = hkdf(chave, ns + nc, ROTULO_DA_CHAVE_DA_SESSAO)
            for m, quando in self._antes:
                self._abrir_envelope(m, quando)
            self._cv.notify_all()
        return True

    def envelope(self, m, ch=None, h=None):
        """Sends inner text m (a dict is written as JSON) in one envelope."""
        texto = m if isinstance(m, str) else json.dumps(m, separators=(",", ":"))
        if ch is None:
            self._enviados += 1
            ch = self._enviados
        if h is None:
            h = codigo(self._sessao, DIRECAO_DO_TABLET, ch, texto)
        self.enviar({"ch": ch, "h": h, "m": texto})
        return ch

    def esperar_interno(self, t, prazo=10):
        """The first inner message whose "t" is t (or, with t a text not starting with "{",
        whose text is t) that no earlier call took: (ch, message, arrival)."""
        def achar():
            for i, (ch, m, quando) in enumerate(self.internas):
                if i in self._tomadas:
                    continue
                try:
                    o = json.loads(m)
                except ValueError:
                    o = None
                if m == t or (isinstance(o, dict) and o.get("t") == t):
                    self._tomadas.add(i)
                    return ch, m, quando
            return None
        return self.esperar(achar, prazo)
