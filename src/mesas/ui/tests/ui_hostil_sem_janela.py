"""A hostile Soundcraft Ui console against the real program without a window, written here from
the protocol (a WebSocket server of RFC 6455 on raw sockets, text frames of "3:::" lines): a
player library far over the program's bound, line after line, must not stop the program reading
the console."""
import base64
import hashlib
import json
import os
import re
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, canal  # noqa: E402
from eventos_da_mesa import CanalDaMesa  # noqa: E402

BINARIO = sys.argv.pop(1)
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"  # RFC 6455, section 1.3
AMBIENTE = {"QZ_MESA_DE_TESTE": "1"}
# Far longer than a 2 MB line takes on loopback, far shorter than the 30 s it was held.
ENVIO_LONGO = 10.0


def quadro_de_texto(texto):
    """A server text frame (unmasked)."""
    dados = texto.encode("utf-8")
    n = len(dados)
    if n < 126:
        cabecalho = bytes([0x81, n])
    elif n < 65536:
        cabecalho = bytes([0x81, 126]) + struct.pack(">H", n)
    else:
        cabecalho = bytes([0x81, 127]) + struct.pack(">Q", n)
    return cabecalho + dados


class ConsoleHostil:
    """One Ui24R that answers the upgrade, tells its model and every input fader at once, and
    then sends what the test asks; the client's text frames are read (unmasked) as they come."""

    def __init__(self):
        self.escuta = socket.socket()
        self.escuta.bind(("127.0.0.1", 0))
        self.escuta.listen(1)
        self.porta = self.escuta.getsockname()[1]
        self.recebidas = []
        self.conectado = threading.Event()
        self.c = None
        threading.Thread(target=self._servir, daemon=True).start()

    def _servir(self):
        c, _ = self.escuta.accept()
        pedido = b""
        while b"\r\n\r\n" not in pedido:
            parte = c.recv(4096)
            if not parte:
                return
            pedido += parte
        chave = re.search(rb"(?im)^sec-websocket-key:[ \t]*(\S+)", pedido).group(1)
        aceite = base64.b64encode(hashlib.sha1(chave + GUID).digest())
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Accept: " + aceite + b"\r\n\r\n")
        estado = ["SETS^model^ui24", "SETD^m.mix^0.5", "SETD^i.0.mute^0"] + ["SETD^i.%d.mix^0.25" % i for i in range(24)]
        c.sendall(quadro_de_texto("3:::" + "\n".join(estado)))
        self.c = c
        self.conectado.set()
        self._ler(c)

    def _ler(self, c):
        dados = b""

        def receber(n):
            nonlocal dados
            while len(dados) < n:
                parte = c.recv(65536)
                if not parte:
                    raise EOFError
                dados += parte
            r, dados = dados[:n], dados[n:]
            return r

        try:
            while True:
                b0, b1 = receber(2)
                n = b1 & 0x7F
                if n == 126:
                    n = struct.unpack(">H", receber(2))[0]
                elif n == 127:
                    n = struct.unpack(">Q", receber(8))[0]
                mascara = receber(4) if b1 & 0x80 else b"\0\0\0\0"
                carga = bytes(x ^ mascara[k % 4] for k, x in enumerate(receber(n)))
                if b0 & 0x0F == 0x1:
                    self.recebidas.append(carga.decode("utf-8"))
                elif b0 & 0x0F == 0x8:
                    return
        except (EOFError, OSError):
            return

    def enviar(self, texto):
        """Sends one message; how long the send took, in seconds."""
        inicio = time.monotonic()
        self.c.sendall(quadro_de_texto(texto))
        return time.monotonic() - inicio

    def esperar(self, condicao, prazo=20):
        fim = time.monotonic() + prazo
        while time.monotonic() < fim:
            if any(condicao(x) for x in list(self.recebidas)):
                return True
            time.sleep(0.02)
        return False

    def fechar(self):
        self.escuta.close()
        if self.c:
            self.c.close()


def linha_de_faixas(nome, faixas=2048, tamanho=1000):
    return "PLIST_TRACKS^" + nome + "".join("^%s%06d" % ("t" * (tamanho - 6), k) for k in range(faixas))


class UiHostil(unittest.TestCase):
    def test_biblioteca_acima_do_limite_nao_para_a_leitura(self):
        # Before: after the fifth of these lines the program stopped reading the console, whose
        # send then blocked for 30 s, while the shell went on answering.
        mesa = ConsoleHostil()
        with CascaSemJanela(BINARIO, env=AMBIENTE) as q:
            r = q.chamar("mesa_abrir", {"protocolo": "uitext", "host": "127.0.0.1", "porta": mesa.porta,
                                        "onEvent": canal(1)})
            self.assertIn("ok", r, r)
            sessao, c = r["ok"], CanalDaMesa(q, 1)
            self.assertTrue(mesa.conectado.wait(20))
            c.status("ao-vivo")
            nomes = ["Lista %d" % k for k in range(1, 9)]
            tempos = [mesa.enviar("3:::" + linha_de_faixas(nome)) for nome in nomes]
            self.assertLess(max(tempos), ENVIO_LONGO, ["%.2f" % t for t in tempos])
            # Later lines still arrive: a fader and a name the console changes.
            self.assertLess(mesa.enviar("3:::SETD^i.2.mix^0.5\nSETS^i.3.name^Depois"), ENVIO_LONGO)
            self.assertEqual(c.mudanca("entrada/4/strip/nome", prazo=60), "Depois")
            estado = {}
            for m in c.todas():
                if m["type"] == "Mudancas":
                    estado.update({k: v for k, v in m["data"]})
            self.assertEqual(estado["entrada/3/strip/fader"], -11.6)
            # The library kept to its bound, and the session never went quiet or lost.
            self.assertNotIn({"type": "Status", "data": "perdida"}, c.todas())
            self.assertNotIn({"type": "Status", "data": "atrasada"}, c.todas())
            biblioteca = []
            for m in c.todas():
                for caminho, valor in (m["data"] if m["type"] == "Mudancas" else []):
                    if caminho == "sistema/playerBiblioteca":
                        v = json.loads(valor)
                        if isinstance(v, list):
                            biblioteca = v
                        elif "lista" in v:
                            biblioteca = [x for x in biblioteca if x["lista"] != v["lista"]] + [v]
            self.assertEqual(biblioteca[0], {"lista": "Lista 1", "faixas": biblioteca[0]["faixas"]})
            self.assertEqual(len(biblioteca[0]["faixas"]), 2048)
            self.assertLess(sum(len(x["faixas"]) for x in biblioteca), 8 * 2048)
            # And the page's writes still reach the console.
            self.assertEqual(q.chamar("mesa_escrever", {"id": sessao, "caminho": "entrada/1/strip/mute",
                                                        "valor": True})["ok"], "ok")
            self.assertTrue(mesa.esperar(lambda x: x == "3:::SETD^i.0.mute^1"))
            self.assertIsNone(q.chamar("mesa_fechar", {"id": sessao})["ok"])
            self.assertEqual(q.fechar(), 0)
        mesa.fechar()


if __name__ == "__main__":
    unittest.main()
