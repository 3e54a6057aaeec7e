"""The WebSocket bridge through the headless shell against a hostile server written here from
RFC 6455 with raw sockets: large binary messages in many frames (the program's memory, the
shell's answer times, the bytes the page receives), and oversized frame headers that arrive in the
same write as the handshake's answer."""
import base64
import fcntl
import hashlib
import json
import os
import queue
import random
import re
import socket
import struct
import sys
import threading
import time
import unittest

RAIZ = os.environ.get("QZ_RAIZ", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
from casca_sem_janela import CascaSemJanela, canal  # noqa: E402

BINARIO = sys.argv.pop(1) if len(sys.argv) > 1 else None
MIB = 1 << 20
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"  # RFC 6455, section 1.3
# Memory is measured on the program's own blocks: the sanitizer's quarantine of freed ones kept small.
AMBIENTE = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"}
# A page call that waits on nothing: the shell answers it at once unless its output is held.
BARATA = ("plugin:websocket|force_disconnect", {"id": 1})
# Answer times of the cheap calls while a long message passes, against the same calls' times
# measured just before in the same run (REFERENCIA of them, the ninetieth percentile): nine in
# ten within FATOR_DA_RESPOSTA times it, every one within FATOR_DE_TODAS times it, and never held
# to less than the seconds beside them. Before, answers waited up to 6.9 s on an idle machine.
REFERENCIA = 50
FATOR_DA_RESPOSTA, LIMITE_DA_RESPOSTA = 25, 0.1
FATOR_DE_TODAS, LIMITE_DE_TODAS = 100, 0.5
# Under ThreadSanitizer (scripts/tsan.sh) the program's memory holds the sanitizer's shadow of it,
# several times its own, and its threads run many times slower: the bounds on memory and answer
# times are left to the other builds, the bytes and the exit are still checked.
SOB_TSAN = os.environ.get("QZ_TSAN") == "1"


def quadro(opcode, dados=b"", fim=True, anunciado=None):
    """A server frame (never masked), announcing len(dados) or `anunciado` bytes."""
    n = len(dados) if anunciado is None else anunciado
    b0 = (0x80 if fim else 0) | opcode
    if n < 126:
        cabecalho = bytes([b0, n])
    elif n < 65536:
        cabecalho = bytes([b0, 126]) + struct.pack(">H", n)
    else:
        cabecalho = bytes([b0, 127]) + struct.pack(">Q", n)
    return cabecalho + dados


class ServidorHostil:
    """Answers each upgrade with 101 and, in the same write, the bytes `junto`; then hands the
    socket to the test and throws away whatever the client sends."""

    def __init__(self, junto=b""):
        self.junto = junto
        self.escuta = socket.socket()
        self.escuta.bind(("127.0.0.1", 0))
        self.escuta.listen(4)
        self.porta = self.escuta.getsockname()[1]
        self.conexoes = queue.Queue()
        threading.Thread(target=self._aceitar, daemon=True).start()

    def url(self):
        return "ws://127.0.0.1:%d/" % self.porta

    def _aceitar(self):
        while True:
            try:
                c, _ = self.escuta.accept()
            except OSError:
                return
            threading.Thread(target=self._servir, args=(c,), daemon=True).start()

    def _servir(self, c):
        pedido = b""
        while b"\r\n\r\n" not in pedido and len(pedido) < 65536:
            parte = c.recv(4096)
            if not parte:
                c.close()
                return
            pedido += parte
        chave = re.search(rb"(?im)^sec-websocket-key:[ \t]*(\S+)", pedido).group(1)
        aceite = base64.b64encode(hashlib.sha1(chave + GUID).digest())
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Accept: " + aceite + b"\r\n\r\n" + self.junto)
        self.conexoes.put(c)
        while True:
            try:
                if not c.recv(65536):
                    return
            except OSError:
                return

    def conexao(self, prazo=20):
        return self.conexoes.get(timeout=prazo)

    def fechar(self):
        self.escuta.close()


class Casca(CascaSemJanela):
    """The headless shell, read in large pieces: each line's arrival time is kept, and a long line
    (a large channel message) is kept as its raw bytes instead of being parsed."""

    def __init__(self, binario, env=None):
        self.chegadas = {}   # call id -> when its answer arrived
        self.brutas = queue.Queue()  # (channel, raw line, arrival) of the long lines
        self._trava_da_entrada = threading.RLock()
        super().__init__(binario, env=env)

    def enviar(self, objeto):
        with self._trava_da_entrada:
            super().enviar(objeto)

    def pedir(self, cmd, args=None, janela=None, bytes_=False):
        with self._trava_da_entrada:
            return super().pedir(cmd, args, janela, bytes_)

    def _ler(self):
        fd = self.proc.stdout.fileno()
        try:
            fcntl.fcntl(fd, 1031, MIB)  # F_SETPIPE_SZ: fewer, larger reads of a long line
        except OSError:
            pass
        espaco = memoryview(bytearray(4 * MIB))
        pedacos = []
        inicio = None  # when the first piece of the line being read came
        while True:
            n = os.readv(fd, [espaco])
            agora = time.monotonic()
            if not n:
                break
            bloco = bytes(espaco[:n])
            while bloco:
                if inicio is None:
                    inicio = agora
                fim = bloco.find(b"\n")
                if fim < 0:
                    pedacos.append(bloco)
                    break
                pedacos.append(bloco[:fim])
                bloco = bloco[fim + 1:]
                linha = b"".join(pedacos)
                pedacos = []
                self._linha(linha, inicio, time.monotonic())
                inicio = None
        self._saidas.put(None)

    def _linha(self, linha, inicio, quando):
        if len(linha) > MIB:
            n = int(re.match(rb'\{"canal":(\d+),', linha).group(1))
            self.brutas.put((n, linha, inicio, quando))
            return
        if not linha.strip():
            return
        m = json.loads(linha)
        if "id" in m:
            self.chegadas[m["id"]] = quando
        self._saidas.put(m)


class Pingos:
    """Cheap calls every 20 ms from another thread while `ativo`; answer times in seconds."""

    def __init__(self, q):
        self.q = q
        self.enviados = {}
        self.ativo = True
        self.t = threading.Thread(target=self._correr, daemon=True)
        self.t.start()

    def _correr(self):
        while self.ativo:
            self.enviados[self.q.pedir(*BARATA)] = time.monotonic()
            time.sleep(0.02)

    def parar(self, linha_de, linha_ate):
        """Each call's answer time, less the time it overlapped the long line's own passage
        through the pipe: nothing else can be written in the middle of a line."""
        self.ativo = False
        self.t.join()
        fim = time.monotonic() + 30
        while time.monotonic() < fim and any(i not in self.q.chegadas for i in self.enviados):
            time.sleep(0.05)
        r = []
        for i, t in self.enviados.items():
            chegada = self.q.chegadas.get(i, float("inf"))
            r.append(chegada - t - max(0.0, min(chegada, linha_ate) - max(t, linha_de)))
        return r


def cargas_e_textos(tamanho, por_quadro, semente):
    """The frames' payloads, and for each the text the page must get for its bytes. Each frame
    repeats its own shuffle of the 256 byte values, so that every number is written and frames
    cannot trade places unseen, and each text is made without a Python object per byte."""
    sorteio = random.Random(semente)
    cargas, textos = [], []
    for k in range(0, tamanho, por_quadro):
        n = min(por_quadro, tamanho - k)
        bloco = list(range(256))
        sorteio.shuffle(bloco)
        vezes, resto = divmod(n, 256)
        cargas.append(bytes(bloco) * vezes + bytes(bloco[:resto]))
        numeros = ",".join(map(str, bloco)).encode()
        textos.append(lambda numeros=numeros, vezes=vezes, resto=bloco[:resto]:
                      ((numeros + b",") * vezes + b"".join(b"%d," % b for b in resto))[:-1])
    return cargas, textos


def mesmo_texto(linha, antes, textos, depois):
    """Whether the line is `antes`, the frames' texts joined by commas, then `depois`."""
    if not linha.startswith(antes) or not linha.endswith(depois):
        return False
    pos = len(antes)
    for k, texto in enumerate(textos):
        t = texto() + (b"," if k < len(textos) - 1 else b"")
        if linha[pos:pos + len(t)] != t:
            return False
        pos += len(t)
    return pos == len(linha) - len(depois)


class PonteHostil(unittest.TestCase):
    def conectar(self, q, url, n, config=None):
        args = {"url": url, "onMessage": canal(n)}
        if config is not None:
            args["config"] = config
        return q.chamar("plugin:websocket|connect", args, prazo=30)

    def test_mensagens_binarias_grandes_em_muitos_quadros(self):
        # Before: 64 MiB took the program from 67 MB to 3.38 GB and reached the page after 41.9 s,
        # holding the shell's answers up to 6.9 s; 16 MiB cost 0.9 GB and 1 MiB 85 MB.
        for tamanho, por_quadro in ((1 * MIB, 1 * MIB), (16 * MIB, 8 * MIB), (64 * MIB, 8 * MIB)):
            with self.subTest(tamanho=tamanho):
                cargas, textos = cargas_e_textos(tamanho, por_quadro, tamanho)
                servidor = ServidorHostil()
                with Casca(BINARIO, env=AMBIENTE) as q:
                    r = self.conectar(q, servidor.url(), 7)
                    self.assertIn("ok", r, r)
                    c = servidor.conexao()
                    antes = q.memoria()
                    pingos = Pingos(q)
                    fim = time.monotonic() + 60
                    while sum(i in q.chegadas for i in list(pingos.enviados)) < REFERENCIA and time.monotonic() < fim:
                        time.sleep(0.02)
                    referencia = sorted(pingos.parar(0, 0))
                    self.assertLess(referencia[-1], float("inf"), "a cheap call was never answered")
                    referencia = referencia[len(referencia) * 9 // 10]
                    pingos = Pingos(q)
                    inicio = time.monotonic()
                    for k, carga in enumerate(cargas):
                        c.sendall(quadro(0x2 if k == 0 else 0x0, carga, fim=k == len(cargas) - 1))
                    c.sendall(quadro(0x1, b"depois"))
                    n, linha, comeco, chegada = q.brutas.get(timeout=120)
                    self.assertEqual(q.esperar(lambda m: m.get("canal") == 7, prazo=30)["mensagem"],
                                     {"data": "depois", "type": "Text"})
                    tempos = pingos.parar(comeco, chegada)
                    pico = q.memoria(pico=True)
                    self.assertEqual(n, 7)
                    self.assertTrue(mesmo_texto(linha, b'{"canal":7,"mensagem":{"data":[', textos,
                                                b'],"type":"Binary"}}'),
                                    "the page got other bytes than the server sent: %r...%r"
                                    % (linha[:60], linha[-60:]))
                    del linha
                    tempos.sort()
                    sys.stderr.write("%d MiB: reached the page in %.2f s (its line took %.0f ms), peak %+.0f MB, "
                                     "%d cheap calls, p90 %.0f ms, slowest answer %.0f ms (before: p90 %.0f ms)\n"
                                     % (tamanho // MIB, chegada - inicio, (chegada - comeco) * 1000,
                                        (pico - antes) / 1e6, len(tempos), tempos[len(tempos) * 9 // 10] * 1000,
                                        tempos[-1] * 1000, referencia * 1000))
                    if not SOB_TSAN:
                        # At most a few times the message: the text the page gets is about 3.6 times it.
                        self.assertLess(pico - antes, 6 * tamanho + 32 * MIB)
                        self.assertLess(tempos[len(tempos) * 9 // 10],
                                        max(LIMITE_DA_RESPOSTA, FATOR_DA_RESPOSTA * referencia), tempos[-10:])
                        self.assertLess(tempos[-1], max(LIMITE_DE_TODAS, FATOR_DE_TODAS * referencia), tempos[-10:])
                    self.assertEqual(q.fechar(), 0)
                servidor.fechar()

    def test_cabecalho_grande_junto_da_resposta_do_upgrade(self):
        # Before: the read that brought the 101 answer failed, and so did connect, with
        # "IO error: Message too long".
        casos = [
            (quadro(0x2, anunciado=17 * MIB), None, "Space limit exceeded: Frame too big: 17825792 > 16777216"),
            (quadro(0x2, b"\xab" * 2000), {"maxFrameSize": 1024}, "Space limit exceeded: Frame too big: 2000 > 1024"),
            (quadro(0x1, b"oi") + quadro(0x2, b"\x01" * 2000), {"maxFrameSize": 1024},
             [{"data": "oi", "type": "Text"}, "Space limit exceeded: Frame too big: 2000 > 1024"]),
            (quadro(0x1, b"oi"), None, [{"data": "oi", "type": "Text"}]),
        ]
        with Casca(BINARIO) as q:
            for n, (junto, config, esperado) in enumerate(casos, start=20):
                with self.subTest(junto=junto[:16], config=config):
                    servidor = ServidorHostil(junto)
                    r = self.conectar(q, servidor.url(), n, config)
                    self.assertIn("ok", r, r)
                    servidor.conexao()
                    esperados = esperado if isinstance(esperado, list) else [esperado]
                    for e in esperados:
                        self.assertEqual(q.esperar(lambda m: m.get("canal") == n, prazo=20)["mensagem"], e)
                    if isinstance(esperado, str):
                        # The stream has ended: the connection has left the table, and nothing more came.
                        fora = "connection not found for the given id: %d" % r["ok"]
                        envio = {"id": r["ok"], "message": {"type": "Text", "data": "x"}}
                        fim = time.monotonic() + 20
                        while q.chamar("plugin:websocket|send", envio).get("erro") != fora:
                            self.assertLess(time.monotonic(), fim)
                            time.sleep(0.05)
                        self.assertEqual([m["mensagem"] for m in q.todas if m.get("canal") == n], esperados)
                    else:
                        q.chamar("plugin:websocket|force_disconnect", {"id": r["ok"]})
                    servidor.fechar()
            self.assertEqual(q.fechar(), 0)

    def test_violacao_do_servidor_encerra_a_conexao_com_erro(self):
        # A server that breaks the protocol and keeps the connection open (it goes on reading).
        # Before, the library sent its close frame and waited for the server to end TCP: the page
        # heard nothing for 35 s and the connection seemed open. Now the read ends at once, the
        # page reads the error and the connection leaves the table.
        casos = [
            ("mascarado", bytes([0x81, 0x82, 1, 2, 3, 4, ord("o") ^ 1, ord("i") ^ 2]), "WebSocket protocol error: "),
            ("opcode reservado", quadro(0x3, b"x"), "WebSocket protocol error: "),
            ("bits reservados", bytes([0xC1, 1]) + b"x", "WebSocket protocol error: "),
            ("controle fragmentado", bytes([0x09, 1]) + b"x", "WebSocket protocol error: "),
            ("continuacao sem inicio", quadro(0x0, b"x"), "WebSocket protocol error: "),
            ("codigo de close invalido", quadro(0x8, b"\x03\xe7"), "WebSocket protocol error: "),
            ("texto que nao e UTF-8", quadro(0x1, b"\xff\xfe"), "UTF-8 encoding error: "),
        ]
        with Casca(BINARIO) as q:
            for n, (nome, dados, prefixo) in enumerate(casos, start=40):
                with self.subTest(nome):
                    servidor = ServidorHostil()
                    r = self.conectar(q, servidor.url(), n)
                    self.assertIn("ok", r, r)
                    c = servidor.conexao()
                    c.sendall(quadro(0x1, b"antes") + dados)
                    self.assertEqual(q.esperar(lambda m: m.get("canal") == n, prazo=20)["mensagem"],
                                     {"data": "antes", "type": "Text"})
                    erro = q.esperar(lambda m: m.get("canal") == n, prazo=20)["mensagem"]
                    self.assertIsInstance(erro, str)
                    self.assertTrue(erro.startswith(prefixo), erro)
                    fora = "connection not found for the given id: %d" % r["ok"]
                    envio = {"id": r["ok"], "message": {"type": "Text", "data": "x"}}
                    fim = time.monotonic() + 20
                    while q.chamar("plugin:websocket|send", envio).get("erro") != fora:
                        self.assertLess(time.monotonic(), fim, "the connection stayed open")
                        time.sleep(0.05)
                    servidor.fechar()
            self.assertEqual(q.fechar(), 0)

    def test_enxurradas_do_servidor_chegam_em_ordem_e_a_casca_responde(self):
        # Floods of small texts and of pings: every cheap call is answered, and the page gets the
        # server's messages in order, each one or counted among the dropped. The slowest answer
        # is reported (it is a figure, measured in the users' build): before, a million 3-byte
        # texts held the shell's answers 1.2-1.75 s and a 10 s ping flood 0.6-1.15 s.
        def texto(i):
            return b"%06d" % i

        casos = [
            ("textos", 100000, lambda i: quadro(0x1, texto(i)), "Text", lambda d: int(d)),
            ("pings", 60000, lambda i: quadro(0x9, texto(i)), "Ping", lambda d: int(bytes(d))),
        ]
        for nome, total, fazer, tipo, numero in casos:
            with self.subTest(nome), Casca(BINARIO) as q:
                servidor = ServidorHostil()
                r = self.conectar(q, servidor.url(), 9)
                self.assertIn("ok", r, r)
                c = servidor.conexao()
                pingos = Pingos(q)
                for k in range(0, total, 5000):
                    c.sendall(b"".join(fazer(i) for i in range(k, min(total, k + 5000))))
                c.sendall(quadro(0x1, b"depois"))
                q.esperar(lambda m: m.get("canal") == 9 and m["mensagem"] == {"data": "depois", "type": "Text"},
                          prazo=240)
                tempos = pingos.parar(0, 0)
                self.assertTrue(all(t < float("inf") for t in tempos), "a call was never answered")
                vistos, descartados = [], 0
                for m in q.todas:
                    if m.get("canal") != 9:
                        continue
                    mensagem = m["mensagem"]
                    if mensagem.get("type") == "Descartadas":
                        descartados += mensagem["data"]["mensagens"]
                    elif mensagem.get("type") == tipo and mensagem["data"] != "depois":
                        vistos.append(numero(mensagem["data"]))
                self.assertEqual(vistos, sorted(set(vistos)), "out of order or twice")
                self.assertEqual(len(vistos) + descartados, total)
                sys.stderr.write("%s: %d messages (%d dropped), %d cheap calls, slowest answer %.0f ms\n"
                                 % (nome, total, descartados, len(tempos), max(tempos) * 1000))
                q.chamar("plugin:websocket|force_disconnect", {"id": r["ok"]})
                self.assertEqual(q.fechar(), 0)
                servidor.fechar()


if __name__ == "__main__":
    unittest.main()
