"""A WebSocket server (python3-websockets) for the bridge's tests: ws, or wss with a certificate
that the test makes (`fazer_certificados`).

    with ServidorWs() as s:                # or ServidorWs(tls=contexto)
        url = s.url("/caminho")
        s.esperar(lambda: s.conexoes)       # the open connections, oldest first
        c = s.conexoes[0]
        c.recebidas                         # what the program sent: str or bytes, in order
        s.enviar(c, "oi") / s.enviar(c, b"\\x00")
        s.fechar(c, 4000, "tchau")
        s.parar_leitura(c) / s.voltar_a_ler(c)
        s.enviar_bruto(c, b"\x81\x02oi")   # bytes on the socket as they are (a frame of our making)
        c.codigo_do_fim                     # after the end: the close code received (1006: none)

`ip` is the address it listens on (127.0.0.1 by default), `tique` (seconds) has it send each
connection a text that often. Run as a program (`servidor_websocket.py --ip IP [--tique S]`),
it prints "porta N", then "recebida TEXT" per text message and "fim CODE" per connection end.

Handshake: `atraso_do_pedido` (seconds) holds each upgrade back before it is answered;
`recusar` answers it with an HTTP status instead.
"""
import asyncio
import http
import os
import ssl
import subprocess
import threading
import time

import websockets


class Conexao:
    def __init__(self, ws):
        self.ws = ws
        self.caminho = ws.path
        self.cabecalhos = ws.request_headers
        self.recebidas = []
        self.fim = threading.Event()
        self.codigo_do_fim = None


class ServidorWs:
    def __init__(self, tls=None, atraso_do_pedido=0.0, recusar=None, ip="127.0.0.1", tique=None):
        self.ip = ip
        self.tique = tique  # seconds: a text "tique N" to each connection this often
        self.tls = tls
        self.atraso_do_pedido = atraso_do_pedido
        self.recusar = recusar
        self.conexoes = []
        self.pedidos = []
        self._loop = asyncio.new_event_loop()
        self._pronto = threading.Event()
        self._fio = threading.Thread(target=self._rodar, daemon=True)

    def __enter__(self):
        self._fio.start()
        if not self._pronto.wait(10):
            raise RuntimeError("the WebSocket server did not start")
        return self

    def __exit__(self, *a):
        self._loop.call_soon_threadsafe(self._parar.set_result, None)
        self._fio.join(10)

    def url(self, caminho="/"):
        esquema = "wss" if self.tls else "ws"
        host = "localhost" if self.tls else "127.0.0.1"
        return "%s://%s:%d%s" % (esquema, host, self.porta, caminho)

    def _rodar(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._servir())

    async def _pedido(self, caminho, cabecalhos):
        self.pedidos.append((caminho, cabecalhos))
        if self.atraso_do_pedido:
            await asyncio.sleep(self.atraso_do_pedido)
        if self.recusar:
            return (http.HTTPStatus(self.recusar), [], b"")
        return None

    async def _tratar(self, ws, _caminho=None):
        c = Conexao(ws)
        self.conexoes.append(c)
        tique = asyncio.ensure_future(self._tiques(ws)) if self.tique else None
        try:
            async for m in ws:
                c.recebidas.append(m)
                if self.ao_receber:
                    self.ao_receber(m)
        except websockets.ConnectionClosed:
            pass
        if tique:
            tique.cancel()
        c.codigo_do_fim = ws.close_code
        c.fim.set()
        if self.ao_fim:
            self.ao_fim(c.codigo_do_fim)

    ao_receber = None  # called on the server's loop with each message, and with each end's code
    ao_fim = None

    async def _tiques(self, ws):
        n = 0
        try:
            while True:
                await asyncio.sleep(self.tique)
                n += 1
                await ws.send("tique %d" % n)
        except websockets.ConnectionClosed:
            pass

    async def _servir(self):
        self._parar = self._loop.create_future()
        async with websockets.serve(self._tratar, self.ip, 0, ssl=self.tls, max_size=None,
                                    process_request=self._pedido, ping_interval=None) as srv:
            self.porta = srv.sockets[0].getsockname()[1]
            self._pronto.set()
            await self._parar

    def _no_loop(self, coro, prazo=10):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(prazo)

    def enviar(self, c, m):
        self._no_loop(c.ws.send(m))

    def enviar_bruto(self, c, dados):
        self._loop.call_soon_threadsafe(c.ws.transport.write, dados)

    def ping(self, c, dados):
        self._no_loop(c.ws.ping(dados))

    def fechar(self, c, codigo=1000, razao=""):
        self._no_loop(c.ws.close(codigo, razao))

    def parar_leitura(self, c):
        self._loop.call_soon_threadsafe(c.ws.transport.pause_reading)

    def voltar_a_ler(self, c):
        self._loop.call_soon_threadsafe(c.ws.transport.resume_reading)

    @staticmethod
    def esperar(condicao, prazo=10):
        fim = time.monotonic() + prazo
        while time.monotonic() < fim:
            if condicao():
                return True
            time.sleep(0.02)
        return condicao()


def fazer_certificados(pasta):
    """A test authority and a certificate for localhost and 127.0.0.1 signed by it, plus a
    self-signed one nobody trusts. Returns (ca.pem, server context, untrusted server context)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=pasta)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
            "-days", "2", "-subj", "/CN=QZ teste CA")
    with open(os.path.join(pasta, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "srv.key", "-out", "srv.csr", "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "srv.pem", "-days", "2", "-extfile", "ext.cnf")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "outro.key", "-out", "outro.pem",
            "-days", "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost")

    def contexto(cert, chave):
        c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        c.load_cert_chain(os.path.join(pasta, cert), os.path.join(pasta, chave))
        return c
    return os.path.join(pasta, "ca.pem"), contexto("srv.pem", "srv.key"), contexto("outro.pem", "outro.key")


def _principal():
    import argparse
    import sys
    p = argparse.ArgumentParser()
    p.add_argument("--ip", default="127.0.0.1")
    p.add_argument("--tique", type=float, default=None)
    a = p.parse_args()

    def dizer(t):
        sys.stdout.write(t + "\n")
        sys.stdout.flush()

    s = ServidorWs(ip=a.ip, tique=a.tique)
    s.ao_receber = lambda m: dizer("recebida %s" % (m if isinstance(m, str) else m.hex()))
    s.ao_fim = lambda codigo: dizer("fim %s" % codigo)
    with s:
        dizer("porta %d" % s.porta)
        while sys.stdin.readline():
            pass  # end of input stops the server


if __name__ == "__main__":
    _principal()
