"""Strangers who churn connections, and real clients on a slow link, against the in-ear-monitor
host (TCP 8099) and the studio remote (TCP 8098), written from the protocols (RFC 6455 upgrade
and framing by hand, the phones' JSON messages, the tablet's HMAC-SHA256 proof, the manager's
challenge), like hostil_conexoes.py, whose WebSocket client they use.

    with Rodizio(LAN, origens, por_origem=2) as r:      # 2 silent connections per address,
        ...                                             # each reopened as soon as it is cut
    with Rodizio(LAN, origens, codigo=CODIGO) as c:     # each connection joins with a new id
        ...                                             # and leaves once answered
    telefone_lento(LAN, origem, join(...), atraso=0.1)  # a phone 100 ms away, its join sent
    tablet_lento(LAN, CHAVE, origem, atraso=0.05)       # a tablet that proves 50 ms after

The churn runs on one thread over non-blocking sockets, so that hundreds of addresses cost the
test one thread. The slow peers add their link's delay themselves, before each thing they send
(the upgrade half a round trip after the connect, each later message a whole round trip after
the answer it follows), which is what the host sees of a slow link: the time between its accept
and the message that proves something.
"""
import base64
import hashlib
import hmac
import json
import os
import selectors
import socket
import time

from hostil_conexoes import Fechada, ConexaoWs, PORTA_IEM, PORTA_REMOTO, _Fio, join, provar_tablet
from rfc6455 import quadro_mascarado

PEDIDO = (b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n")


class Rodizio(_Fio):
    """From every address of `origens`, keeps `por_origem` connections open that prove nothing:
    each does the upgrade and sits, and is opened again as soon as the host closes it or
    refuses it (no sooner than `pausa` after its last opening). With `codigo`, each connection
    instead joins with a device id of its own once upgraded, reports an audio gap, and closes as
    soon as the host has answered the join: strangers cycling through the waiting list. `abertas` counts upgrades
    answered, `cortadas` connections closed by the host after their upgrade, `juntadas` joins
    answered."""

    def __init__(self, host, origens, por_origem=1, porta=PORTA_IEM, codigo=None, pausa=0.1):
        super().__init__()
        self.host, self.porta, self.codigo, self.pausa = host, porta, codigo, pausa
        self.vagas = [(o, k) for o in origens for k in range(por_origem)]
        self.abertas = self.cortadas = self.juntadas = self.tentativas = 0
        self.sel = selectors.DefaultSelector()
        self.ultima = {}

    def _abrir(self, vaga):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        try:
            s.bind((vaga[0], 0))
            s.connect_ex((self.host, self.porta))
        except OSError:
            s.close()
            return
        self.tentativas += 1
        self.ultima[vaga] = time.monotonic()
        estado = {"vaga": vaga, "fase": "ligando", "buf": b""}
        self.sel.register(s, selectors.EVENT_WRITE, estado)

    def _fechar(self, s, estado):
        try:
            self.sel.unregister(s)
        except (KeyError, ValueError):
            pass
        s.close()
        self.cortadas += estado["fase"] == "aberta"
        estado["fase"] = "fechada"

    def _passo(self, s, estado):
        if estado["fase"] == "ligando":
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                return self._fechar(s, estado)
            s.sendall(PEDIDO % base64.b64encode(os.urandom(16)))
            estado["fase"] = "pedindo"
            self.sel.modify(s, selectors.EVENT_READ, estado)
            return
        d = s.recv(65536)
        if not d:
            return self._fechar(s, estado)
        estado["buf"] += d
        if estado["fase"] == "pedindo" and b"\r\n\r\n" in estado["buf"]:
            cabecalho, _, estado["buf"] = estado["buf"].partition(b"\r\n\r\n")
            if not cabecalho.startswith(b"HTTP/1.1 101"):
                return self._fechar(s, estado)
            self.abertas += 1
            estado["fase"] = "aberta"
            if self.codigo:
                n = self.tentativas
                m = join("giro-%s-%d" % (estado["vaga"][0], n), self.codigo, "Giro %d" % n)
                falha = {"type": "bridge_gap", "duration_ms": n, "reason": "giro", "phone_platform": "android"}
                s.sendall(quadro_mascarado(0x1, json.dumps(m).encode()) + quadro_mascarado(0x1, json.dumps(falha).encode()))
                estado["fase"] = "juntou"
                estado["buf"] = b""
        elif estado["fase"] == "juntou" and estado["buf"]:
            # Any answer to the join (waiting, or a refusal): the stranger leaves at once.
            self.juntadas += 1
            self._fechar(s, estado)

    def run(self):
        while not self._fim.is_set():
            agora = time.monotonic()
            vivas = {k.data["vaga"] for k in self.sel.get_map().values()}
            for vaga in self.vagas:
                if vaga not in vivas and agora - self.ultima.get(vaga, 0) >= self.pausa:
                    self._abrir(vaga)
            for k, mascara in self.sel.select(0.02):
                try:
                    self._passo(k.fileobj, k.data)
                except OSError:
                    self._fechar(k.fileobj, k.data)
        for k in list(self.sel.get_map().values()):
            k.fileobj.close()
        self.sel.close()


def _conectar_lento(host, porta, origem, atraso, prazo):
    """A ConexaoWs whose upgrade went half a round trip after the connect; None if refused."""
    try:
        c = ConexaoWs(host, porta, origem, prazo)
    except OSError:
        return None
    time.sleep(atraso / 2)
    if c.abrir(prazo):
        return c
    c.fechar()
    return None


def esperar_tipo(c, tipos, prazo=10.0):
    """The next message from `c` whose "type" is in `tipos`, within `prazo`; None when none came
    or the host closed the connection."""
    return _esperar(c, lambda m: m.get("type") in tipos, prazo)


def _esperar(c, condicao, prazo):
    fim = time.monotonic() + prazo
    try:
        while time.monotonic() < fim:
            m = c.ler_json(min(0.2, max(fim - time.monotonic(), 0.001)))
            if m is not None and condicao(m):
                return m
    except (Fechada, OSError):
        pass
    return None


def telefone_lento(host, origem, mensagem, atraso=0.1, prazo=10.0):
    """A phone `atraso` seconds of round trip away sends `mensagem` (a join) one round trip after
    its upgrade was answered: the open connection, or None when the host refused or cut it."""
    c = _conectar_lento(host, PORTA_IEM, origem, atraso, prazo)
    if c is None:
        return None
    try:
        time.sleep(atraso)
        c.enviar_json(mensagem)
        return c
    except (Fechada, OSError):
        c.fechar()
        return None


def gerente_lento(host, origem, chave, atraso=0.1, prazo=10.0):
    """A manager `atraso` away: asks for the challenge and proves the key, each a round trip
    after what it answers; the open connection once "gerente_ok" came, else None."""
    c = _conectar_lento(host, PORTA_IEM, origem, atraso, prazo)
    if c is None:
        return None
    try:
        time.sleep(atraso)
        c.enviar_json({"type": "gerente_pedido"})
        desafio = _esperar(c, lambda m: m.get("type") == "gerente_desafio", prazo)
        if desafio is None:
            raise Fechada("no challenge")
        time.sleep(atraso)
        prova = hmac.new(chave, b"QZ-GERENTE1" + bytes.fromhex(desafio["nonce"]), hashlib.sha256).hexdigest()
        c.enviar_json({"type": "gerente_prova", "prova": prova, "nome": "Gerente"})
        r = _esperar(c, lambda m: m.get("type") in ("gerente_ok", "gerente_recusado"), prazo)
        if not r or r["type"] != "gerente_ok":
            raise Fechada("refused")
        return c
    except (Fechada, OSError, ValueError, KeyError, TypeError):
        c.fechar()
        return None



def tablet_lento(host, chave, origem, atraso, nome="Tablet", prazo=5.0):
    """The real tablet, which sends its proof `atraso` seconds after its connect (the upgrade
    half of that after it): True when the remote let it pair and proved the key back."""
    try:
        c = ConexaoWs(host, PORTA_REMOTO, origem, prazo)
    except OSError:
        return False
    inicio = time.monotonic()
    try:
        time.sleep(atraso / 2)
        if not c.abrir(prazo):
            return False
        return provar_tablet(c, chave, nome, prazo,
                             antes_da_prova=lambda: time.sleep(max(0.0, inicio + atraso - time.monotonic())))
    except (Fechada, OSError, ValueError, KeyError):
        return False
    finally:
        c.fechar()
