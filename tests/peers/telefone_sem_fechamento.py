"""A musician's phone for the in-ear-monitor host that never finishes a close the host starts,
written from RFC 6455 and the phone protocol alone (no WebSocket library, nothing of the
program): the upgrade, masked text frames of one JSON object each, pings answered with pongs.
When the host sends its Close frame the phone does not answer it, as a phone gone to sleep,
or answers only after `responder_close_apos` seconds, and it keeps its TCP connection open
until the host drops it, so that the host has to finish its own close without the phone.

    t = TelefoneSemFechamento("10.77.0.1", origem="10.77.0.5")
    t.entrar("dev-a", "IEM-TEST", nome="Ana")
    t.esperar_tipo("waiting")
    ...
    t.esperar_close(15)    # the host's Close frame came (t.close_em), not answered
    t.esperar_fim(5)       # the host dropped the TCP connection (t.fim_em)
    t.fechar()
"""
import base64
import json
import os
import socket
import struct
import threading
import time

from rfc6455 import aceite, quadro_mascarado

PORTA = 8099


class Recusada(Exception):
    """The host refused the connection or its upgrade."""


class TelefoneSemFechamento:
    """One phone connection. `recebidas` holds the host's JSON messages in order; `close_em`
    and `fim_em` the monotonic times of the host's Close frame and of the end of the stream."""

    def __init__(self, host, porta=PORTA, origem=None, responder_close_apos=None, prazo=5.0):
        self.responder_close_apos = responder_close_apos
        self.s = socket.create_connection((host, porta), timeout=prazo,
                                          source_address=(origem, 0) if origem else None)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        chave = base64.b64encode(os.urandom(16))
        self.s.sendall(b"GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host.encode(), porta, chave))
        dados = b""
        try:
            while b"\r\n\r\n" not in dados:
                pedaco = self.s.recv(4096)
                if not pedaco:
                    raise Recusada("closed during the upgrade")
                dados += pedaco
        except OSError as e:
            self.s.close()
            raise Recusada(str(e))
        cabeca, self._resto = dados.split(b"\r\n\r\n", 1)
        linhas = cabeca.split(b"\r\n")
        campos = {l.split(b":", 1)[0].strip().lower(): l.split(b":", 1)[1].strip() for l in linhas[1:] if b":" in l}
        if not linhas[0].startswith(b"HTTP/1.1 101") or \
                campos.get(b"sec-websocket-accept") != aceite(chave):
            self.s.close()
            raise Recusada("no upgrade: %r" % linhas[0])
        self.s.settimeout(None)
        self.recebidas = []
        self.close_em = None
        self.fim_em = None
        self._cv = threading.Condition()
        self._envio = threading.Lock()
        threading.Thread(target=self._ler, daemon=True).start()

    def _quadro(self, opcode, carga):
        with self._envio:
            self.s.sendall(quadro_mascarado(opcode, carga))

    def _exato(self, n):
        while len(self._resto) < n:
            pedaco = self.s.recv(65536)
            if not pedaco:
                raise EOFError()
            self._resto += pedaco
        r, self._resto = self._resto[:n], self._resto[n:]
        return r

    def _responder_close(self, carga):
        time.sleep(self.responder_close_apos)
        try:
            self._quadro(0x8, carga[:2])
        except OSError:
            pass

    def _ler(self):
        partes = []
        try:
            while True:
                b0, b1 = self._exato(2)
                opcode, n = b0 & 0x0F, b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", self._exato(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", self._exato(8))[0]
                carga = self._exato(n)
                if opcode == 0x9:
                    self._quadro(0xA, carga)
                elif opcode == 0x8:
                    with self._cv:
                        self.close_em = time.monotonic()
                        self._cv.notify_all()
                    if self.responder_close_apos is not None:
                        threading.Thread(target=self._responder_close, args=(carga,), daemon=True).start()
                    # Nothing more is read as a message; the connection stays open until the
                    # host drops it.
                elif opcode in (0x0, 0x1) and self.close_em is None:
                    partes.append(carga)
                    if b0 & 0x80:
                        m = json.loads(b"".join(partes).decode("utf-8"))
                        partes = []
                        with self._cv:
                            self.recebidas.append(m)
                            self._cv.notify_all()
        except (EOFError, OSError, ValueError):
            pass
        with self._cv:
            self.fim_em = time.monotonic()
            self._cv.notify_all()

    def enviar(self, mensagem):
        """One JSON message; False when the connection is gone."""
        try:
            self._quadro(0x1, json.dumps(mensagem).encode("utf-8"))
            return True
        except OSError:
            return False

    def entrar(self, dispositivo, codigo, nome=None, token=None):
        m = {"type": "join", "device_id": dispositivo, "code": codigo}
        if nome is not None:
            m["name"] = nome
        if token is not None:
            m["ownership_token"] = token
        return self.enviar(m)

    def _esperar(self, condicao, prazo):
        fim = time.monotonic() + prazo
        with self._cv:
            while True:
                r = condicao()
                if r:
                    return r
                resta = fim - time.monotonic()
                if resta <= 0:
                    return None
                self._cv.wait(resta)

    def esperar_tipo(self, tipo, prazo=5):
        """The first message of that type, or None after the wait."""
        return self._esperar(lambda: next((m for m in self.recebidas if m.get("type") == tipo), None), prazo)

    def esperar_close(self, prazo=5):
        return self._esperar(lambda: self.close_em is not None, prazo)

    def esperar_fim(self, prazo=5):
        return self._esperar(lambda: self.fim_em is not None, prazo)

    def fechar(self):
        try:
            self.s.close()
        except OSError:
            pass
