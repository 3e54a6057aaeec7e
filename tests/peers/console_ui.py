"""A simulated Soundcraft Ui12, Ui16 or Ui24R console on a WebSocket, for tests on loopback.

Every frame both ways is text beginning with "3:::". On connect the console pushes its whole
state: the "model" and "firmware" lines, then one SETD/SETS line per key, in messages of
`lote` lines. It answers "ALIVE" with "ALIVE", "MEDIA_GET_PLISTS" with a PLISTS line and
"MEDIA_GET_PLIST_TRACKS^name" with that playlist's PLIST_TRACKS line, applies the SETD/SETS
lines it receives and echoes them to the other clients, and streams VU2 meters (and RTA data
once a client set "var.rta") every `intervalo` seconds.

    with ConsoleUi(modelo="ui24") as c:            # 127.0.0.1, a free port
        c.porta; c.definir("i.0.mix", "0.5"); c.esperar(lambda l: l.startswith("SETD^i.0.mix^"))

As a program (for C++ tests and benchmarks):
    console_ui.py [--host H] [--porta P] [--modelo M] [--firmware F | --sem-firmware]
                  [--sem-modelo] [--lote N] [--intervalo S]
prints "PORTA <n>" once it listens, "aberta" per connection, "recebida <line>" per line
received (its first 200 characters) and "fechada" when a connection ends; reads commands from standard input, one a
line: "definir KEY VALUE", "enviar TEXT" (one raw frame to every client), "calar" / "falar"
(stop or resume sending anything), "surdo" (stop reading: the clients' sends pile up),
"fechar" (close every connection), "grande N" (one frame of about N bytes to every client).
Each command is acknowledged with "feito <command>". End of input stops it.
"""
import argparse
import asyncio
import base64
import collections
import os
import sys
import threading
import time

import websockets

PREFIXO = "3:::"

CONTAGENS = {
    "ui12": dict(entradas=8, subs=4, auxes=4, vcas=0),
    "ui16": dict(entradas=12, subs=4, auxes=6, vcas=0),
    "ui24": dict(entradas=24, subs=6, auxes=10, vcas=6),
}

PLAYLISTS = {"Show": ["Intro.mp3", "Final.mp3"], "Ensaio": ["Click.wav"]}


def estado_inicial(modelo):
    """A console's keys and value texts, as many as a console of that model reports."""
    c = CONTAGENS[modelo]
    ui24 = modelo == "ui24"
    e = {}

    def faixa(p, nome, eq=True, dyn=True):
        e[p + ".mix"] = "0.76470588235"
        e[p + ".mute"] = "0"
        e[p + ".solo"] = "0"
        e[p + ".pan"] = "0.5"
        e[p + ".name"] = nome
        if eq:
            e[p + ".eq.bypass"] = "0"
            e[p + ".eq.hpf.freq"] = "0"
            for b in range(1, 5):
                e["%s.eq.b%d.gain" % (p, b)] = "0.5"
                e["%s.eq.b%d.freq" % (p, b)] = "0.5"
                e["%s.eq.b%d.q" % (p, b)] = "0.5"
        if dyn:
            for k in ("bypass", "ratio", "attack", "release", "outgain", "softknee", "threshold"):
                e["%s.dyn.%s" % (p, k)] = "0.5" if k != "bypass" else "1"
            for k in ("bypass", "enabled", "depth", "attack", "thresh", "release", "hold"):
                e["%s.gate.%s" % (p, k)] = "0.5" if k not in ("bypass", "enabled") else "0"

    for i in range(c["entradas"]):
        p = "i.%d" % i
        faixa(p, "Canal %d" % (i + 1))
        e[p + ".stereoIndex"] = "-1"
        e[p + ".delay"] = "0"
        e[p + ".invert"] = "0"
        e[p + ".subgroup"] = "-1"
        e[p + ".mgmask"] = "0"
        e[p + ".amix"] = "0.5"
        e[p + ".amixgroup"] = "-1"
        e[p + ".mtkrec"] = "1"
        for k in ("freq", "ratio", "enabled", "threshold"):
            e["%s.deesser.%s" % (p, k)] = "0"
        for j in range(c["auxes"]):
            for k, v in (("value", "0"), ("mute", "0"), ("pan", "0.5"), ("post", "0"), ("postproc", "1")):
                e["%s.aux.%d.%s" % (p, j, k)] = v
        for j in range(4):
            for k, v in (("value", "0"), ("mute", "0"), ("post", "1")):
                e["%s.fx.%d.%s" % (p, j, k)] = v
        if ui24:
            e[p + ".src"] = "hw.%d" % i
            e[p + ".vca"] = "-1"
            e[p + ".eq.hpf.slope"] = "1"
            e[p + ".eq.lpf.freq"] = "1"
            for k in ("gain", "phantom", "hiz"):
                e["hw.%d.%s" % (i, k)] = "0"
        else:
            for k in ("gain", "phantom", "hiz"):
                e["%s.%s" % (p, k)] = "0"
    for n, (letra, quantas) in enumerate((("l", 2), ("p", 2))):
        for i in range(quantas):
            p = "%s.%d" % (letra, i)
            faixa(p, "%s %d" % ("Linha" if letra == "l" else "Player", i + 1))
            e[p + ".mgmask"] = "0"
            if letra == "l":
                e[p + ".mtkrec"] = "0"
            for j in range(c["auxes"]):
                for k, v in (("value", "0"), ("mute", "0"), ("pan", "0.5"), ("post", "0"), ("postproc", "1")):
                    e["%s.aux.%d.%s" % (p, j, k)] = v
    for i in range(4):
        p = "f.%d" % i
        faixa(p, "FX %d" % (i + 1))
        e[p + ".fxtype"] = str([0, 1, 2, 3][i])
        for k in range(1, 7):
            e["%s.par%d" % (p, k)] = "0.5"
        e[p + ".bpm"] = "120"
        e[p + ".bypass"] = "0"
        for j in range(c["auxes"]):
            e["%s.aux.%d.value" % (p, j)] = "0"
            e["%s.aux.%d.mute" % (p, j)] = "0"
    for i in range(c["subs"]):
        p = "s.%d" % i
        faixa(p, "Sub %d" % (i + 1))
        for j in range(4):
            e["%s.fx.%d.value" % (p, j)] = "0"
        if ui24:
            for j in range(c["auxes"]):
                e["%s.mtx.%d.value" % (p, j)] = "0"
    for i in range(c["auxes"]):
        p = "a.%d" % i
        faixa(p, "Aux %d" % (i + 1), eq=False)
        e[p + ".stereoIndex"] = "-1"
        e[p + ".delay"] = "0"
        e[p + ".mgmask"] = "0"
        e[p + ".eq.bypass"] = "0"
        for b in range(31):
            e["%s.eq.peak.%d" % (p, b)] = "0.5"
        if ui24:
            e[p + ".matrix"] = "0"
            e[p + ".vca"] = "-1"
    for i in range(c["vcas"]):
        p = "v.%d" % i
        e[p + ".mix"] = "0.76470588235"
        e[p + ".mute"] = "0"
        e[p + ".name"] = "DCA %d" % (i + 1)
    e.update({"m.mix": "0.76470588235", "m.pan": "0.5", "m.dim": "0", "m.delayL": "0", "m.delayR": "0",
              "m.eq.bypass": "0", "mgmask": "0", "var.isRecording": "0", "var.mtk.rec.currentState": "0",
              "var.currentState": "0", "var.currentTrack": "", "var.currentPlaylist": "",
              "settings.solovol": "0.5", "settings.hpvol.0": "0.5", "settings.hpvol.1": "0.5",
              "automix.a.on": "0", "automix.b.on": "0", "automix.time": "0.5"})
    for lado in ("l", "r"):
        for k in ("ratio", "attack", "release", "outgain", "softknee", "threshold"):
            e["m.dyn.%s.%s" % (lado, k)] = "0.5"
        for b in range(31):
            e["m.eq.peak.%s.%d" % (lado, b)] = "0.5"
    e["m.dyn.bypass"] = "1"
    e["var.rta"] = "m"  # the analyser's source, and the last line of the state
    return e


def vu2(modelo):
    """One VU2 payload: every strip at byte 120 (-40 dB), the master at 240 (0 dB)."""
    c = CONTAGENS[modelo]
    cabecalho = bytes([c["entradas"], 2, c["subs"], 4, c["auxes"], 2, 2, 0])
    corpo = b""
    for tamanho, n, nivel in ((6, c["entradas"], 120), (6, 2, 120), (7, c["subs"], 120), (7, 4, 120),
                              (5, c["auxes"], 120), (5, 2, 240), (6, 2, 120)):
        for _ in range(n):
            item = bytearray(tamanho)
            item[1] = item[2] = nivel
            if tamanho == 7:
                item[3] = nivel
            corpo += bytes(item)
    return base64.b64encode(cabecalho + corpo).decode()


RTA = base64.b64encode(bytes(range(0, 248, 8))).decode()


def linha_de_faixas(nome, faixas=2048, tamanho=1000):
    """A PLIST_TRACKS line of `faixas` track names of `tamanho` bytes each (about 2 MB by default)."""
    return "PLIST_TRACKS^" + nome + "".join("^%s%06d" % ("f" * (tamanho - 6), k) for k in range(faixas))


def linha_de(chave, valor):
    try:
        float(valor)
        return "SETD^%s^%s" % (chave, valor)
    except ValueError:
        return "SETS^%s^%s" % (chave, valor)


class ConsoleUi:
    def __init__(self, host="127.0.0.1", porta=0, modelo="ui24", firmware="1.0.7890", com_modelo=True, lote=200,
                 intervalo=0.05, relatar=None):
        self.host, self.porta_pedida = host, porta
        self.modelo, self.firmware, self.com_modelo = modelo, firmware, com_modelo
        self.lote, self.intervalo = lote, intervalo
        self.estado = estado_inicial(modelo)
        self.clientes = set()
        self._filas = {}
        self.linhas = []          # every line received, in order
        self.enviados = collections.deque(maxlen=256)  # the start of each frame whose send completed
        self.calada = False
        self.surda = False
        # True: as across a link that is down, nothing is sent and every frame that arrives is
        # dropped unread.
        self.perdendo = False
        self.conexoes = 0
        self.relatar = relatar    # a callable for report lines (program mode)
        self._cv = threading.Condition()
        self._laco = None
        self._pronto = threading.Event()

    # ---- test side (any thread) ----

    def __enter__(self):
        threading.Thread(target=self._rodar, daemon=True).start()
        if not self._pronto.wait(10):
            raise RuntimeError("the simulated console did not start")
        return self

    def __exit__(self, *exc):
        if self._laco:
            self._laco.call_soon_threadsafe(self._parar.set)
            self._fim.wait(10)

    def definir(self, chave, valor):
        """A change made on the console: applied and pushed to every client."""
        self._chamar(self._definir, chave, valor)

    def enviar(self, texto):
        self._chamar(self._enviar_a_todos, texto)

    def fechar_clientes(self):
        self._chamar(self._fechar)

    def contagem(self):
        with self._cv:
            return len(self.linhas)

    def recebidas(self, desde=0):
        with self._cv:
            return list(self.linhas[desde:])

    def esperar(self, condicao, prazo=20, desde=0):
        fim = time.monotonic() + prazo
        with self._cv:
            while True:
                for linha in self.linhas[desde:]:
                    if condicao(linha):
                        return linha
                resta = fim - time.monotonic()
                if resta <= 0:
                    raise TimeoutError("no such line; last: %r" % self.linhas[-10:])
                self._cv.wait(resta)

    def esperar_enviado(self, condicao, prazo=20):
        """Waits until the send of a frame whose start satisfies the condition has completed (the
        client took it in)."""
        fim = time.monotonic() + prazo
        with self._cv:
            while not any(condicao(f) for f in self.enviados):
                resta = fim - time.monotonic()
                if resta <= 0:
                    raise TimeoutError("no such frame sent; last: %r" % list(self.enviados)[-5:])
                self._cv.wait(resta)

    def esperar_conexoes(self, n, prazo=20):
        fim = time.monotonic() + prazo
        with self._cv:
            while self.conexoes < n:
                resta = fim - time.monotonic()
                if resta <= 0:
                    raise TimeoutError("%d connections, not %d" % (self.conexoes, n))
                self._cv.wait(resta)

    # ---- the console (its own event loop) ----

    def _chamar(self, f, *args):
        pronto = threading.Event()

        def feito():
            f(*args)
            pronto.set()
        self._laco.call_soon_threadsafe(feito)
        pronto.wait(10)

    def _rodar(self):
        asyncio.run(self._principal())

    async def _principal(self):
        self._laco = asyncio.get_running_loop()
        self._parar = asyncio.Event()
        self._fim = threading.Event()
        # A small receive queue, so that a deaf console soon stops taking frames.
        async with websockets.serve(self._atender, self.host, self.porta_pedida, max_size=None, max_queue=2,
                                    ping_interval=None, compression=None) as servidor:
            self.porta = servidor.sockets[0].getsockname()[1]
            self._pronto.set()
            await self._parar.wait()
            for ws in list(self.clientes):
                ws.transport.abort()
        self._fim.set()

    def _relatar(self, texto):
        if self.relatar:
            self.relatar(texto)

    def _mandar(self, ws, corpo):
        if not self.calada and not self.perdendo and ws in self._filas:
            self._filas[ws].put_nowait(PREFIXO + corpo)

    async def _escrever(self, ws, fila):
        """One writer per connection keeps the frames in order."""
        try:
            while True:
                texto = await fila.get()
                await ws.send(texto)
                with self._cv:
                    self.enviados.append(texto[:80])
                    self._cv.notify_all()
        except websockets.ConnectionClosed:
            pass

    def _enviar_a_todos(self, texto):
        for ws in list(self.clientes):
            if ws in self._filas:
                self._filas[ws].put_nowait(texto)

    def _definir(self, chave, valor, de=None):
        self.estado[chave] = valor
        for ws in list(self.clientes):
            if ws is not de:
                self._mandar(ws, linha_de(chave, valor))

    def _fechar(self):
        for ws in list(self.clientes):
            asyncio.ensure_future(ws.close())

    async def _atender(self, ws, _caminho=None):
        self.clientes.add(ws)
        self._filas[ws] = asyncio.Queue()
        escritor = asyncio.ensure_future(self._escrever(ws, self._filas[ws]))
        with self._cv:
            self.conexoes += 1
            self._cv.notify_all()
        self._relatar("aberta")
        linhas = []
        if self.com_modelo:
            linhas.append("SETS^model^%s" % self.modelo)
        if self.firmware is not None:
            linhas.append("SETS^firmware^%s" % self.firmware)
        linhas += [linha_de(k, v) for k, v in self.estado.items()]
        for k in range(0, len(linhas), self.lote):
            self._mandar(ws, "\n".join(linhas[k:k + self.lote]))
        medidores = asyncio.ensure_future(self._medir(ws))
        try:
            while True:
                while self.surda:
                    await asyncio.sleep(0.02)
                texto = await ws.recv()
                if self.perdendo or isinstance(texto, bytes) or not texto.startswith(PREFIXO):
                    continue
                for linha in texto[len(PREFIXO):].split("\n"):
                    self._receber(ws, linha)
        except websockets.ConnectionClosed:
            pass
        finally:
            medidores.cancel()
            escritor.cancel()
            self.clientes.discard(ws)
            self._filas.pop(ws, None)
            self._relatar("fechada")

    def _receber(self, ws, linha):
        with self._cv:
            self.linhas.append(linha)
            self._cv.notify_all()
        self._relatar("recebida " + linha[:200])  # a long line does not flood the report
        if linha == "ALIVE":
            self._mandar(ws, "ALIVE")
        elif linha == "MEDIA_GET_PLISTS":
            self._mandar(ws, "PLISTS^" + "^".join(PLAYLISTS))
        elif linha.startswith("MEDIA_GET_PLIST_TRACKS^"):
            nome = linha[len("MEDIA_GET_PLIST_TRACKS^"):]
            self._mandar(ws, "PLIST_TRACKS^%s^%s" % (nome, "^".join(PLAYLISTS.get(nome, []))))
        elif linha.startswith("SETD^") or linha.startswith("SETS^"):
            partes = linha[5:].split("^", 1)
            if len(partes) == 2 and partes[0]:
                self._definir(partes[0], partes[1], de=ws)

    async def _medir(self, ws):
        carga = vu2(self.modelo)
        while True:
            await asyncio.sleep(self.intervalo)
            self._mandar(ws, "VU2^" + carga)
            if self.estado.get("var.rta", "m") != "m":
                self._mandar(ws, "RTA^" + RTA)


def principal():
    a = argparse.ArgumentParser()
    a.add_argument("--host", default="127.0.0.1")
    a.add_argument("--porta", type=int, default=0)
    a.add_argument("--modelo", default="ui24")
    a.add_argument("--firmware", default="1.0.7890")
    a.add_argument("--sem-firmware", action="store_true")
    a.add_argument("--sem-modelo", action="store_true")
    a.add_argument("--lote", type=int, default=200)
    a.add_argument("--intervalo", type=float, default=0.05)
    args = a.parse_args()

    def dizer(texto):
        sys.stdout.write(texto + "\n")
        sys.stdout.flush()
    c = ConsoleUi(args.host, args.porta, args.modelo, None if args.sem_firmware else args.firmware,
                  not args.sem_modelo, args.lote, args.intervalo, relatar=dizer)
    with c:
        dizer("PORTA %d" % c.porta)
        for linha in sys.stdin:
            linha = linha.rstrip("\n")
            cmd, _, resto = linha.partition(" ")
            if cmd == "definir":
                k, _, v = resto.partition(" ")
                c.definir(k, v)
            elif cmd == "enviar":
                c.enviar(resto)
            elif cmd == "calar":
                c.calada = True
            elif cmd == "falar":
                c.calada = False
            elif cmd == "surdo":
                c.surda = True
            elif cmd == "fechar":
                c.fechar_clientes()
            elif cmd == "grande":
                c.enviar(PREFIXO + "SETS^i.0.name^" + "x" * int(resto))
            dizer("feito " + cmd)
    os._exit(0)


if __name__ == "__main__":
    principal()
