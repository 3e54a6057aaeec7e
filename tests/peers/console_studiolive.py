"""A simulated PreSonus StudioLive console speaking UCNet, for tests on loopback.

It listens on TCP (the control link) and, once a client has sent "UM" with its meter port and
"JM" Subscribe, sends its whole state as a "Synchronize" tree: UBJSON written by py-ubjson,
zlib-compressed, cut into "CK" pieces. It echoes every PV/PS/PC it receives (the console's
report of the change), sends "fdrs" fader frames over TCP and "levl" meter datagrams over UDP
every 50 ms, and can announce itself with "DA" datagrams for the search.

    with ConsoleStudioLive(canais=32) as c:   # binds 127.0.0.1 on a free port
        c.porta; c.definir("line/ch7/mute", 1.0); c.esperar(lambda q: q[0] == "PV")

As a program (for benchmarks): console_studiolive.py [--host H] [--porta P] [--canais N];
it prints "PORTA <n>" once it listens and runs until its standard input closes. With --estado
it writes its compressed state tree to standard output instead.
"""
import argparse
import socket
import struct
import sys
import threading
import time
import zlib

import ubjson

MAGIA = b"UC\x00\x01"
ENDERECO = 0x0065006A


def quadro(tipo, carga=b"", endereco=ENDERECO):
    return MAGIA + struct.pack("<H", len(carga) + 6) + tipo.encode("ascii") + struct.pack("<I", endereco) + carga


def carga_pv(chave, valor):
    return chave.encode("utf-8") + b"\0\0\0" + struct.pack("<f", valor)


def carga_pc(chave, valor):
    return chave.encode("utf-8") + b"\0\0\0" + struct.pack("<I", valor)


def carga_ps(chave, texto):
    return chave.encode("utf-8") + b"\0\0\0" + texto.encode("utf-8") + b"\0"


def ler_parametro(tipo, carga):
    """(type, key, value) of a PV, PC or PS payload, or None."""
    zero = carga.find(b"\0")
    if zero < 0:
        return None
    chave = carga[:zero].decode("utf-8", "replace")
    if tipo == "PS":
        resto = carga[zero + 3:]
        fim = resto.find(b"\0")
        return tipo, chave, (resto if fim < 0 else resto[:fim]).decode("utf-8", "replace")
    if len(carga) - zero - 1 < 6:
        return None
    formato = "<f" if tipo == "PV" else "<I"
    return tipo, chave, struct.unpack(formato, carga[zero + 3:zero + 7])[0]


def separar(buffer):
    """Cuts whole frames off a bytearray: [(type, payload)]."""
    r = []
    while len(buffer) >= 12:
        p = buffer.find(MAGIA)
        if p < 0:
            del buffer[:-3]
            break
        if p:
            del buffer[:p]
            continue
        n = struct.unpack("<H", buffer[4:6])[0]
        if n < 6:
            del buffer[:4]
            continue
        if len(buffer) < n + 6:
            break
        r.append((bytes(buffer[6:8]).decode("ascii", "replace"), bytes(buffer[12:n + 6])))
        del buffer[:n + 6]
    return r


def estado_padrao(canais=32, auxes=16, fx=4, retornos=4, dcas=8, subs=4, modelo="StudioLive 32S"):
    """The console's flat state: native key -> value."""
    v = {"global/mixer_name": modelo, "global/mixer_version": "2.7.1", "talkback/ch1/volume": 0.5,
         "talkback/ch1/mute": 0.0, "talkback/ch1/lr": 0.0}
    for a in range(1, min(auxes, 16) + 1):
        v["talkback/ch1/aux%d" % a] = 0.0

    def faixa(p, n, nome):
        v[p + "/name"] = nome
        v[p + "/chnum"] = n
        v[p + "/username"] = nome
        for k, x in (("volume", 48190 / 65535), ("mute", 0.0), ("solo", 0.0), ("pan", 0.5), ("color", 0)):
            v[p + "/" + k] = x
        for b in range(1, 5):
            for k, x in (("eqgain", 0.5), ("eqfreq", 0.5), ("eqq", 0.5), ("eqbandon", 1.0), ("eqtype", 0.0),
                         ("eqbandop", 0.0)):
                v["%s/eq/%s%d" % (p, k, b)] = x
        v[p + "/eq/eqallon"] = 1.0
        v[p + "/opt/eqmodel"] = 0
        v[p + "/comp/on"] = 0.0
        v[p + "/comp/threshold"] = 0.5
        v[p + "/comp/ratio"] = 0.5
        v[p + "/limit/limiteron"] = 0.0

    for n in range(1, canais + 1):
        p = "line/ch%d" % n
        faixa(p, n, "Canal %d" % n)
        v[p + "/filter/hpf"] = 0.0
        v[p + "/gate/on"] = 0.0
        v[p + "/preampgain"] = 0.25
        v[p + "/polarity"] = 0.0
        v[p + "/48v"] = 0.0
        v[p + "/lr"] = 1.0
        for a in range(1, auxes + 1):
            v["%s/aux%d" % (p, a)] = 0.0
            v["%s/assign_aux%d" % (p, a)] = 1.0
        for a in range(1, auxes + 1, 2):
            v["%s/aux%d%d_pan" % (p, a, a + 1)] = 0.5
        for f in range(fx):
            v["%s/FX%s" % (p, chr(ord("A") + f))] = 0.0
        for s in range(1, subs + 1):
            v["%s/sub%d" % (p, s)] = 0.0
    for n in range(1, auxes + 1):
        faixa("aux/ch%d" % n, n, "Aux %d" % n)
        v["aux/ch%d/auxpremode" % n] = 1.0
        v["aux/ch%d/busdelay" % n] = 0.0
    for n in range(1, fx + 1):
        faixa("fxreturn/ch%d" % n, n, "FX %d" % n)
        v["fx/ch%d/type" % n] = 0.0
        v["fx/ch%d/plugin/predelay" % n] = 0.1
        v["fx/ch%d/plugin/size" % n] = 0.5
    for n in range(1, retornos + 1):
        faixa("return/ch%d" % n, n, "Retorno %d" % n)
    for n in range(1, subs + 1):
        faixa("sub/ch%d" % n, n, "Sub %d" % n)
    for n in range(1, dcas + 1):
        p = "filtergroup/ch%d" % n
        v[p + "/name"] = "DCA %d" % n
        v[p + "/volume"] = 48190 / 65535
        v[p + "/mute"] = 0.0
        v[p + "/solo"] = 0.0
        for c in range(1, canais + 1):
            v["%s/line%d" % (p, c)] = 0.0
    for n in range(1, 9):
        v["mutegroup/mutegroup%d" % n] = 0.0
        v["mutegroup/mutegroup%dusername" % n] = "Mute %d" % n
    faixa("main/ch1", 1, "Main")
    return v


def arvore(valores, ident="Synchronize"):
    """The console's tree of a flat state: parents under "children", the last part in "values"."""
    raiz = {"id": ident} if ident else {}
    for chave, valor in valores.items():
        partes = chave.split("/")
        no = raiz
        for p in partes[:-1]:
            no = no.setdefault("children", {}).setdefault(p, {})
        no.setdefault("values", {})[partes[-1]] = valor
    return raiz


def pedacos_ck(dados, tamanho=16384):
    """"CK" payloads (header layout A: 4 unread bytes, offset, total, length) of a transfer."""
    r = []
    for ini in range(0, len(dados), tamanho):
        p = dados[ini:ini + tamanho]
        r.append(struct.pack("<IIII", 0, ini, len(dados), len(p)) + p)
    return r


def carga_zb(dados):
    return struct.pack("<I", len(dados)) + dados


def ub_texto(t):
    """A UBJSON length-prefixed text (the length as "l", big-endian)."""
    b = t.encode("utf-8")
    return b"l" + struct.pack(">i", len(b)) + b


def estado_de_verdades(chave, contagem=16776000, tamanho=16 << 20):
    """An increment whose one value, line/ch1/<chave>, is a typed array of `contagem` trues: such
    elements take no bytes, and zero bytes after the tree make the decompressed state `tamanho`
    long (the reader leaves bytes after the first value alone). Compressed it is some 16 KB."""
    def objeto(*pares):
        return b"{" + b"".join(ub_texto(k) + v for k, v in pares) + b"}"
    verdades = b"[$T#l" + struct.pack(">i", contagem)
    arvore_ = objeto(("children", objeto(("line", objeto(("children", objeto(("ch1", objeto(
        ("values", objeto((chave, verdades))))))))))))
    return zlib.compress(arvore_ + bytes(tamanho - len(arvore_)), 9)


class ConsoleStudioLive:
    def __init__(self, host="127.0.0.1", porta=0, canais=32, modelo="StudioLive 32S", medidores=True,
                 estado=None, em_pedacos=True):
        self.valores = estado if estado is not None else estado_padrao(canais, modelo=modelo)
        self.canais = canais
        self.recebidos = []  # (type, key or None, value or payload), in arrival order
        self.calada = False   # True: sends nothing any more, on TCP or UDP
        # True: as across a link that is down, nothing is sent and every frame that arrives is
        # dropped unread (the stream stays framed).
        self.perdendo = False
        self.sincronizar = True  # False: never sends its state
        self.em_pedacos = em_pedacos
        self.medidores = medidores
        self._trava = threading.Condition()
        # One writer at a time on a client's stream: the echo, the state, the fader frames and the
        # test's own changes come from different threads, and two sendall calls at once interleave
        # their bytes whenever the link's buffer is full (the program then sees broken frames).
        self._envio = threading.Lock()
        self._clientes = []
        self._fim = False
        self._servidor = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._servidor.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._servidor.bind((host, porta))
        self._servidor.listen(4)
        self.host = host
        self.porta = self._servidor.getsockname()[1]
        self._udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._udp.bind((host, 0))
        threading.Thread(target=self._aceitar, daemon=True).start()
        threading.Thread(target=self._pulsar, daemon=True).start()

    # ---- what tests use ----

    def contagem(self):
        with self._trava:
            return len(self.recebidos)

    def esperar(self, condicao, desde=0, prazo=20):
        fim = time.monotonic() + prazo
        with self._trava:
            while True:
                for m in self.recebidos[desde:]:
                    if condicao(m):
                        return m
                resta = fim - time.monotonic()
                if resta <= 0:
                    raise TimeoutError("the console never got it; last: %r" % self.recebidos[-10:])
                self._trava.wait(resta)

    def parametros(self, desde=0):
        with self._trava:
            return [m for m in self.recebidos[desde:] if m[0] in ("PV", "PS", "PC")]

    def definir(self, chave, valor):
        """A change made on the console: stored and reported to the client."""
        self.valores[chave] = valor
        if isinstance(valor, str):
            self.enviar(quadro("PS", carga_ps(chave, valor)))
        else:
            self.enviar(quadro("PV", carga_pv(chave, float(valor))))

    def enviar(self, dados):
        """Raw bytes on every client's TCP link."""
        with self._trava:
            clientes = list(self._clientes)
        for c in clientes:
            self._mandar(c, dados)

    def _mandar(self, c, *quadros):
        if self.perdendo:
            return
        with self._envio:
            try:
                for q in quadros:
                    c["sock"].sendall(q)
            except OSError:
                pass

    def fechar_clientes(self):
        with self._trava:
            clientes, self._clientes = self._clientes, []
        for c in clientes:
            try:
                c["sock"].shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def anunciar(self, destino=("127.0.0.1", 47809), nome="Palco", serie="SL123", modelo=None):
        d = MAGIA + struct.pack("<H", self.porta) + b"DA" + b"\0" * 24
        for t in (modelo or self.valores.get("global/mixer_name", "StudioLive"), "x", serie, nome):
            d += t.encode("utf-8") + b"\0"
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.bind((self.host, 0))
        s.sendto(d, destino)
        s.close()

    def estado_em_bytes(self):
        return zlib.compress(ubjson.dumpb(arvore(self.valores)))

    # ---- the console ----

    def _aceitar(self):
        while not self._fim:
            try:
                s, endereco = self._servidor.accept()
            except OSError:
                return
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            c = {"sock": s, "ip": endereco[0], "porta_udp": None, "inscrito": False}
            with self._trava:
                self._clientes.append(c)
            threading.Thread(target=self._servir, args=(c,), daemon=True).start()

    def _registrar(self, m):
        with self._trava:
            self.recebidos.append(m)
            self._trava.notify_all()

    def _servir(self, c):
        buffer = bytearray()
        while True:
            try:
                d = c["sock"].recv(65536)
            except OSError:
                d = b""
            if not d:
                with self._trava:
                    if c in self._clientes:
                        self._clientes.remove(c)
                c["sock"].close()
                return
            buffer += d
            for tipo, carga in separar(buffer):
                if self.perdendo:
                    continue
                if tipo == "UM":
                    c["porta_udp"] = struct.unpack("<H", carga[:2])[0]
                    self._registrar(("UM", None, c["porta_udp"]))
                elif tipo == "JM":
                    texto = carga[4:4 + struct.unpack("<I", carga[:4])[0]].decode("utf-8")
                    self._registrar(("JM", None, texto))
                    if '"Subscribe"' in texto and self.sincronizar and not self.calada:
                        c["inscrito"] = True
                        self._mandar_estado(c)
                elif tipo == "KA":
                    self._registrar(("KA", None, None))
                elif tipo in ("PV", "PS", "PC"):
                    p = ler_parametro(tipo, carga)
                    if p:
                        self.valores[p[1]] = p[2]
                        self._registrar(p)
                        if not self.calada:  # the console's report of the change
                            self._mandar(c, quadro(tipo, carga))
                else:
                    self._registrar((tipo, None, carga))

    def _mandar_estado(self, c):
        dados = self.estado_em_bytes()
        if self.em_pedacos:
            self._mandar(c, *[quadro("CK", p) for p in pedacos_ck(dados)])
        else:
            self._mandar(c, quadro("ZB", carga_zb(dados)))

    def _levl(self):
        n = self.canais
        valores = [int(65535 * 0.1)] * n + [65535, 32768]
        blocos = struct.pack("<BBHH", 0, 0, 0, n) + struct.pack("<BBHH", 7, 5, n, 2)
        return b"levl" + b"\0\0" + struct.pack("<H", len(valores)) + struct.pack("<%dH" % len(valores), *valores) + \
            bytes([2]) + blocos

    def _fdrs(self):
        vol = [int(round(float(self.valores.get("line/ch%d/volume" % i, 0)) * 65535)) for i in range(1, self.canais + 1)]
        return b"fdrs" + b"\0\0" + struct.pack("<H", len(vol)) + struct.pack("<%dH" % len(vol), *vol) + bytes([1]) + \
            struct.pack("<BBHH", 0, 0, 0, len(vol))

    def _pulsar(self):
        while not self._fim:
            time.sleep(0.05)
            if self.calada:
                continue
            with self._trava:
                clientes = [c for c in self._clientes if c["inscrito"]]
            for c in clientes:
                self._mandar(c, quadro("MS", self._fdrs()))
                try:
                    if self.medidores and c["porta_udp"] and not self.perdendo:
                        self._udp.sendto(quadro("MS", self._levl()), (c["ip"], c["porta_udp"]))
                except OSError:
                    pass

    def close(self):
        self._fim = True
        self.fechar_clientes()
        try:
            self._servidor.shutdown(socket.SHUT_RDWR)  # wakes the accept, which a close alone does not
        except OSError:
            pass
        self._servidor.close()
        self._udp.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--host", default="127.0.0.1")
    a.add_argument("--porta", type=int, default=0)
    a.add_argument("--canais", type=int, default=32)
    a.add_argument("--estado", action="store_true", help="write the compressed state to standard output and end")
    o = a.parse_args()
    if o.estado:
        sys.stdout.buffer.write(zlib.compress(ubjson.dumpb(arvore(estado_padrao(o.canais)))))
        return
    with ConsoleStudioLive(o.host, o.porta, o.canais) as c:
        print("PORTA %d" % c.porta, flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    main()
