"""A simulated Behringer X32/M32 or X-Air console on UDP, for tests on loopback.

It answers what these consoles answer: "/xinfo" (address, name, model, firmware), "/status",
node queries (an address without arguments gets the address and its current value), takes
writes (an address with one argument), keeps "/xremote" subscribers for 10 s (`validade`) and
pushes every change to them, streams the meter banks subscribed with "/meters" and forgets everything on
"/unsubscribe". The address space is the console's as far as the driver asks for it: a
pattern table gives each address its argument type and a default value.

    with ConsoleX32(modelo="X32") as c:        # binds 127.0.0.1 on a free port
        c.porta; c.definir("/ch/01/mix/fader", 0.75); c.esperar(lambda m: m[0] == "/xinfo")

As a program (for benchmarks): console_x32.py [--host H] [--porta P] [--modelo M]; it prints
"PORTA <n>" once it listens and runs until its standard input closes.
"""
import argparse
import re
import socket
import struct
import sys
import threading
import time

XAIR = ("XR18", "XR16", "XR12", "MR18", "MR12")

# ---- OSC ----


def _texto(s):
    b = s.encode("utf-8")
    return b + b"\0" * (4 - len(b) % 4)


def codificar(endereco, args=()):
    dados = _texto(endereco)
    if not args:
        return dados
    tags = ","
    corpo = b""
    for a in args:
        if isinstance(a, bool):
            raise TypeError("no booleans in this subset")
        if isinstance(a, int):
            tags += "i"
            corpo += struct.pack(">i", a)
        elif isinstance(a, float):
            tags += "f"
            corpo += struct.pack(">f", a)
        elif isinstance(a, str):
            tags += "s"
            corpo += _texto(a)
        elif isinstance(a, (bytes, bytearray)):
            tags += "b"
            corpo += struct.pack(">I", len(a)) + bytes(a) + b"\0" * ((4 - len(a) % 4) % 4)
        else:
            raise TypeError(a)
    return dados + _texto(tags) + corpo


def _ler_texto(d, p):
    fim = d.index(b"\0", p)
    return d[p:fim].decode("utf-8", "replace"), (fim - p) // 4 * 4 + 4 + p


def decodificar(d):
    """One message (no bundles from this driver): (address, [args]) or None."""
    try:
        endereco, p = _ler_texto(d, 0)
        if p >= len(d) or d[p:p + 1] != b",":
            return endereco, []
        tags, p = _ler_texto(d, p)
        args = []
        for t in tags[1:]:
            if t == "i":
                args.append(struct.unpack(">i", d[p:p + 4])[0])
                p += 4
            elif t == "f":
                args.append(struct.unpack(">f", d[p:p + 4])[0])
                p += 4
            elif t == "s":
                s, p = _ler_texto(d, p)
                args.append(s)
            elif t == "b":
                n = struct.unpack(">I", d[p:p + 4])[0]
                args.append(d[p + 4:p + 4 + n])
                p += 4 + (n + 3) // 4 * 4
            else:
                return None
        return endereco, args
    except (ValueError, struct.error):
        return None


# ---- the address space ----

_NOME = ("s", "")
_LIGA = ("i", 1)
_DESLIGA = ("i", 0)
_ZERO = ("i", 0)
_METADE = ("f", 0.5)
_FADER = ("f", 0.75)

_X32 = [
    (r"/ch/\d\d/config/(name|color|source)", None),
    (r"/ch/\d\d/(preamp/(trim|hpf)|gate/(thr|range|attack|hold|release|filter/f)|"
     r"dyn/(thr|knee|mgain|attack|release|mix)|delay/time|automix/weight|mix/(fader|pan|mlevel))", _METADE),
    (r"/ch/\d\d/(preamp/(invert|hpon|hpslope)|delay/on|eq/on|gate/(on|mode|keysrc|filter/on)|"
     r"dyn/(on|ratio|det|keysrc|auto)|insert/(on|pos|sel)|mix/(on|st|mono)|automix/group|grp/(dca|mute))", _ZERO),
    (r"/ch/\d\d/eq/[1-4]/type", ("i", 2)),
    (r"/ch/\d\d/eq/[1-4]/[fgq]", _METADE),
    (r"/(ch|auxin|fxrtn)/\d\d/mix/\d\d/(on|type)", _ZERO),
    (r"/(ch|auxin|fxrtn)/\d\d/mix/\d\d/(level|pan)", _METADE),
    (r"/auxin/\d\d/(config/(name|color)|preamp/(trim|invert)|eq/on|eq/[1-4]/(type|f|g|q)|mix/(fader|on|pan|st|mono|mlevel))", None),
    (r"/fxrtn/\d\d/(config/(name|color)|eq/on|eq/[1-4]/(type|f|g|q)|mix/(fader|on|pan|st|mono|mlevel)|grp/(dca|mute))", None),
    (r"/bus/\d\d/(config/(name|color)|eq/on|eq/[1-6]/(type|f|g|q)|mix/(fader|on|pan|st|mono|mlevel)|"
     r"dyn/(on|thr|ratio|knee|mgain|attack|release|det|auto|mix)|insert/(on|pos|sel)|grp/(dca|mute))", None),
    (r"/bus/\d\d/mix/0[1-6]/(on|level|type)", None),
    (r"/mtx/0[1-6]/(config/(name|color)|eq/on|eq/[1-6]/(type|f|g|q)|mix/(fader|on)|"
     r"dyn/(on|thr|ratio|knee|mgain|attack|release|det|auto|mix)|insert/(on|pos|sel))", None),
    (r"/main/st/(config/(name|color)|eq/on|eq/[1-6]/(type|f|g|q)|mix/(fader|on|pan)|"
     r"dyn/(on|thr|ratio|knee|mgain|attack|release|det|auto|mix)|insert/(on|pos|sel)|mix/0[1-6]/(on|level|type))", None),
    (r"/main/m/mix/(fader|on)", None),
    (r"/dca/[1-8]/(config/(name|color)|fader|on)", None),
    (r"/config/(chlink|buslink|mtxlink)/\d+-\d+", _ZERO),
    (r"/config/mute/[1-6]", _ZERO),
    (r"/config/routing/(IN|AES50A|AES50B|CARD)/[0-9A-Z-]+", _ZERO),
    (r"/config/(solo/(level|source|sourcetrim|dim|dimatt|mono|chmode|busmode|exclusive)|"
     r"talk/A/(latch|level|destmap)|talk/source|osc/(level|type|f1|dest)|amixenable/[XY])", None),
    (r"/-stat/(solosw/\d\d|solo|talk/A|osc/on|tape/state)", _ZERO),
    (r"/-ha/\d\d/index", None),
    (r"/headamp/\d\d\d/(gain|phantom)", None),
    (r"/outputs/main/\d\d/(src|invert|delay/on|delay/time)", None),
    (r"/outputs/(p16|aux)/\d\d/src", _ZERO),
    (r"/fx/[1-8]/type", ("i", 0)),
    (r"/fx/[1-8]/par/\d\d", _METADE),
    (r"/-show/showfile/scene/\d\d\d/name", _NOME),
    (r"/-show/prepos/current", ("i", -1)),
    (r"/-prefs/card/USBmode", _ZERO),
    (r"/-prefs/rta/source", ("i", 4)),
]

_XAIR = [
    (r"/ch/\d\d/(config/(name|color)|preamp/hpf|gate/(thr|range|attack|hold|release|filter/f)|"
     r"dyn/(thr|knee|mgain|attack|release|mix)|automix/weight|mix/(fader|pan))", None),
    (r"/ch/\d\d/(preamp/(invert|hpon)|eq/on|gate/(on|mode|keysrc|filter/on)|dyn/(on|ratio|det|keysrc|auto)|"
     r"insert/(on|sel)|mix/(on|lr)|automix/group|grp/(dca|mute))", _ZERO),
    (r"/ch/\d\d/eq/[1-4]/type", ("i", 2)),
    (r"/ch/\d\d/eq/[1-4]/[fgq]", _METADE),
    (r"/ch/\d\d/mix/\d\d/(level|pan)", _METADE),
    (r"/ch/\d\d/mix/\d\d/tap", ("i", 4)),
    (r"/rtn/aux/(config/(name|color)|eq/on|eq/[1-4]/(type|f|g|q)|mix/(fader|on|pan|lr)|mix/\d\d/(level|pan|tap))", None),
    (r"/rtn/[1-4]/(config/(name|color)|eq/on|eq/[1-4]/(type|f|g|q)|mix/(fader|on|pan|lr)|mix/\d\d/(level|pan|tap|on)|grp/(dca|mute))", None),
    (r"/bus/[1-6]/(config/(name|color)|eq/on|eq/[1-6]/(type|f|g|q)|mix/(fader|on|pan|lr)|"
     r"dyn/(on|thr|ratio|knee|mgain|attack|release|det|auto|mix)|insert/(on|sel)|grp/(dca|mute))", None),
    (r"/lr/(config/(name|color)|eq/on|eq/[1-6]/(type|f|g|q)|mix/(fader|on|pan)|"
     r"dyn/(on|thr|ratio|knee|mgain|attack|release|det|auto|mix)|insert/(on|sel))", None),
    (r"/dca/[1-4]/(config/(name|color)|fader|on)", None),
    (r"/config/(chlink|buslink)/\d+-\d+", _ZERO),
    (r"/config/mute/[1-4]", _ZERO),
    (r"/config/(solo/(level|source|sourcetrim|dim|dimatt|mono|chmode|busmode)|amixenable/[XY])", None),
    (r"/-stat/solosw/\d\d", _ZERO),
    (r"/headamp/\d\d/(gain|phantom)", None),
    (r"/fx/[1-4]/(type|insert)", ("i", 0)),
    (r"/fx/[1-4]/par/\d\d", _METADE),
    (r"/fxsend/[1-4]/mix/(fader|on)", None),
    (r"/-snap/\d\d/name", _NOME),
    (r"/-show/prepos/current", ("i", -1)),
    (r"/-stat/rta/source", ("i", 4)),
]

_FLOATS = ("fader", "level", "pan", "trim", "gain", "thr", "range", "attack", "hold", "release", "knee", "mgain",
           "mix", "weight", "time", "mlevel", "sourcetrim", "dimatt", "f1", "hpf", "f", "g", "q")


def _tipo_pela_folha(endereco):
    folha = endereco.rsplit("/", 1)[-1]
    if folha == "name":
        return _NOME
    if folha in _FLOATS:
        return _FADER if folha in ("fader", "level", "mlevel") else _METADE
    if folha == "mix" and "/dyn/" in endereco:
        return _METADE
    return _ZERO


class ConsoleX32:
    def __init__(self, host="127.0.0.1", porta=0, modelo="X32", nome="qz-sim", firmware="4.06",
                 intervalo_de_medidores=0.05, validade=10.0, nivel_dos_medidores=0.1):
        self.modelo = modelo
        self.validade = validade  # seconds a "/xremote" or "/meters" subscription lasts
        self.nivel_dos_medidores = nivel_dos_medidores  # every float of the X32 meter banks
        self.nome = nome
        self.firmware = firmware
        self.xair = modelo.upper() in XAIR
        self.intervalo_de_medidores = intervalo_de_medidores
        self._padroes = [(re.compile(p + r"\Z"), t) for p, t in (_XAIR if self.xair else _X32)]
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, porta))
        self.host, self.porta = self.sock.getsockname()
        self.sock.settimeout(0.02)
        self._trava = threading.Lock()
        self.estado = {}
        self.xremote = {}      # client -> expiry
        self.medidores = {}    # (client, bank) -> expiry
        self.recebidas = []    # (monotonic time, client, address, args), in arrival order
        self._novas = threading.Condition(self._trava)
        self.calada = False    # a silent console answers and streams nothing
        self.sem_resposta = set()  # addresses whose queries go unanswered
        self.modelo_no_xinfo = modelo
        self._parar = False
        self._fio = threading.Thread(target=self._servir, daemon=True)
        self._fio_medidores = threading.Thread(target=self._medir, daemon=True)
        self._fio.start()
        self._fio_medidores.start()

    # ---- what a test does ----

    def definir(self, endereco, valor, empurrar=True):
        """A change made on the console: stored and pushed to the /xremote subscribers."""
        with self._trava:
            self.estado[endereco] = valor
            alvos = self._vivos(self.xremote)
        if empurrar:
            for c in alvos:
                self._enviar(codificar(endereco, [valor]), c)

    def reiniciar(self):
        """The console restarts: it keeps its values (a console restores its last state) and
        forgets every subscriber, so it pushes and streams nothing until it is asked again."""
        with self._trava:
            self.xremote.clear()
            self.medidores.clear()

    def valor(self, endereco):
        with self._trava:
            return self._valor(endereco)

    def mensagens(self, endereco=None):
        with self._trava:
            return [(e, a) for _, _, e, a in self.recebidas if endereco is None or e == endereco]

    def esperar(self, condicao, prazo=10.0, desde=0):
        """Waits for a received (address, args) that satisfies the condition; returns it."""
        fim = time.monotonic() + prazo
        with self._novas:
            i = desde
            while True:
                while i < len(self.recebidas):
                    _, _, e, a = self.recebidas[i]
                    i += 1
                    if condicao((e, a)):
                        return e, a
                resta = fim - time.monotonic()
                if resta <= 0:
                    raise TimeoutError("console never received it; last: %r" % [r[2:] for r in self.recebidas[-8:]])
                self._novas.wait(resta)

    def contagem(self):
        with self._trava:
            return len(self.recebidas)

    def fechar(self):
        self._parar = True
        self._fio.join()
        self._fio_medidores.join()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.fechar()

    # ---- the console ----

    def _vivos(self, tabela):
        agora = time.monotonic()
        return [k for k, fim in tabela.items() if fim > agora]

    def _enviar(self, dados, cliente):
        try:
            self.sock.sendto(dados, cliente)
        except OSError:
            pass

    def _valor(self, endereco):
        if endereco in self.estado:
            return self.estado[endereco]
        for padrao, tipo in self._padroes:
            if padrao.match(endereco):
                tipo = tipo or _tipo_pela_folha(endereco)
                self.estado[endereco] = tipo[1]
                return tipo[1]
        return None

    def _servir(self):
        while not self._parar:
            try:
                dados, cliente = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            m = decodificar(dados)
            if m is None:
                continue
            endereco, args = m
            with self._novas:
                self.recebidas.append((time.monotonic(), cliente, endereco, args))
                self._novas.notify_all()
            if not self.calada:
                self._tratar(endereco, args, cliente)

    def _tratar(self, endereco, args, cliente):
        agora = time.monotonic()
        if endereco == "/xinfo":
            self._enviar(codificar("/xinfo", [self.host, self.nome, self.modelo_no_xinfo, self.firmware]), cliente)
        elif endereco == "/status":
            self._enviar(codificar("/status", ["active", self.host, self.nome]), cliente)
        elif endereco == "/xremote":
            with self._trava:
                self.xremote[cliente] = agora + self.validade
        elif endereco == "/unsubscribe":
            with self._trava:
                self.xremote.pop(cliente, None)
                for k in [k for k in self.medidores if k[0] == cliente]:
                    del self.medidores[k]
        elif endereco == "/meters":
            if args and isinstance(args[0], str):
                with self._trava:
                    self.medidores[(cliente, args[0])] = agora + self.validade
        elif not args:
            with self._trava:
                v = None if endereco in self.sem_resposta else self._valor(endereco)
            if v is not None:
                self._enviar(codificar(endereco, [v]), cliente)
        else:
            with self._trava:
                conhecido = self._valor(endereco) is not None
                if conhecido:
                    self.estado[endereco] = args[0]
                outros = [c for c in self._vivos(self.xremote) if c != cliente]
            if conhecido:
                for c in outros:
                    self._enviar(codificar(endereco, args[:1]), c)

    def _blob(self, banco):
        if banco in ("/meters/4", "/meters/15"):  # analyser: 50 words of two 16-bit bands
            return struct.pack("<i", 50) + struct.pack("<100h", *[-30 * 256] * 100)
        if self.xair:
            n = 40 if banco == "/meters/1" else 32
            return struct.pack("<i", n) + struct.pack("<%dh" % n, *[-20 * 256] * n)
        n = {"/meters/0": 70, "/meters/1": 96, "/meters/2": 49}.get(banco, 0)
        return struct.pack("<i", n) + struct.pack("<%df" % n, *[self.nivel_dos_medidores] * n)

    def _medir(self):
        while not self._parar:
            time.sleep(self.intervalo_de_medidores)
            if self.calada:
                continue
            with self._trava:
                vivos = self._vivos(self.medidores)
            for cliente, banco in vivos:
                self._enviar(codificar(banco, [self._blob(banco)]), cliente)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--porta", type=int, default=0)
    p.add_argument("--modelo", default="X32")
    a = p.parse_args()
    with ConsoleX32(a.host, a.porta, a.modelo) as c:
        print("PORTA %d" % c.porta, flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main()
