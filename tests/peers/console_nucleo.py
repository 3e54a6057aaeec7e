"""A simulated console of the maker's link protocol, for tests.

The protocol logic (`MesaSimulada`) takes one received datagram and answers the datagrams to
send back; the transports around it only move bytes. `ServidorDeFluxo` carries datagrams over
a local TCP stream (a 2-byte big-endian length, then the bytes), which is how the program's test
runs reach it; a UDP or WebSocket transport feeds the same `receber`.

    mesa = MesaSimulada(tamanho=200, texto={"DEVNAME": "VELMO16"})
    mesa.leitura = "toda"      # read requests: "toda", "parte" (first half) or "nada"
    mesa.eco = "exato"         # writes: echoed "exato", "alterado" (value + 1) or "nenhum"
    with ServidorDeFluxo(mesa) as servidor:
        ...                    # servidor.porta on 127.0.0.1
    mesa.escritas              # every (id, value) written, in order

Frames: 0x80, a length byte L (payload + 3), a type byte, the payload, and a CRC-16/MODBUS of
the first L bytes sent high byte first.
"""
import socket
import struct
import threading

OLA, PARES, LEITURA, PARES_37, TEXTO, MEDIDORES = 0, 3, 6, 37, 57, 70


def crc16(dados):
    v = 0xFFFF
    for b in dados:
        v ^= b
        for _ in range(8):
            v = (v >> 1) ^ 0xA001 if v & 1 else v >> 1
    return v


def montar_quadro(tipo, carga=b""):
    if len(carga) > 252:
        raise ValueError("payload of %d bytes" % len(carga))
    q = bytes([0x80, len(carga) + 3, tipo]) + bytes(carga)
    c = crc16(q)
    return q + bytes([c >> 8, c & 0xFF])


def separar_quadros(dados):
    """The valid frames at the start of a datagram; the first bad one ends the list."""
    quadros, p = [], 0
    while len(dados) - p >= 5 and dados[p] == 0x80:
        n = dados[p + 1]
        if n < 3 or p + n + 2 > len(dados):
            break
        if crc16(dados[p:p + n]) != (dados[p + n] << 8 | dados[p + n + 1]):
            break
        quadros.append(bytes(dados[p:p + n + 2]))
        p += n + 2
    return quadros


def pares_em_bytes(pares):
    return b"".join(struct.pack(">HH", i, v) for i, v in pares)


def ler_pares(carga):
    return [struct.unpack(">HH", carga[k:k + 4]) for k in range(0, len(carga) - 3, 4)]


def ler_ids(carga):
    return [struct.unpack(">H", carga[k:k + 2])[0] for k in range(0, len(carga) - 1, 2)]


def quadro_de_medidores(leituras):
    """A meter frame: 0x00, 0x1F and 31 readings."""
    leituras = (list(leituras) + [0] * 31)[:31]
    return montar_quadro(MEDIDORES, bytes([0x00, 0x1F] + leituras))


class MesaSimulada:
    def __init__(self, tamanho=64, texto=None, ola=b"\x01\x02"):
        self.tabela = {i: 0 for i in range(tamanho)}
        self.tabela[2] = 0
        self.texto = texto if texto is not None else {"DEVNAME": "VELMO16", "FW_VER": "1.0"}
        self.ola = ola
        self.leitura = "toda"
        self.eco = "exato"
        self.escritas = []
        self.pedidos_de_leitura = []
        self.trava = threading.Lock()

    def valor(self, i):
        with self.trava:
            return self.tabela.get(i)

    def notificar(self, pares):
        """A change on the console's own surface: applied, and the frame to send."""
        with self.trava:
            for i, v in pares:
                self.tabela[i] = v
        return montar_quadro(PARES, pares_em_bytes(pares))

    def receber(self, datagrama):
        respostas = []
        for q in separar_quadros(datagrama):
            tipo, carga = q[2], q[3:-2]
            with self.trava:
                r = self._responder(tipo, carga)
            respostas.extend(r)
        return respostas

    def _responder(self, tipo, carga):
        if tipo == OLA:
            return [montar_quadro(OLA, self.ola)]
        if tipo == TEXTO:
            if self.texto is None:
                return []
            linhas = "\n".join("%s=%s" % kv for kv in self.texto.items())
            return [montar_quadro(TEXTO, linhas.encode("utf-8"))]
        if tipo == LEITURA:
            ids = ler_ids(carga)
            self.pedidos_de_leitura.append(ids)
            if ids == [2]:
                return [montar_quadro(LEITURA, pares_em_bytes([(2, self.tabela.get(2, 0))]))]
            if self.leitura == "nada":
                return []
            if self.leitura == "parte":
                ids = ids[:max(1, len(ids) // 2)]
            pares = [(i, self.tabela[i]) for i in ids if i in self.tabela]
            return [montar_quadro(LEITURA, pares_em_bytes(pares))] if pares else []
        if tipo == PARES:
            pares = ler_pares(carga)
            for i, v in pares:
                self.escritas.append((i, v))
                self.tabela[i] = v
            if self.eco == "nenhum":
                return []
            if self.eco == "alterado":
                pares = [(i, (v + 1) & 0xFFFF) for i, v in pares]
                for i, v in pares:
                    self.tabela[i] = v
            return [montar_quadro(PARES, pares_em_bytes(pares))]
        return []


class ServidorDeFluxo:
    """Serves one connection at a time on 127.0.0.1; each datagram travels as a 2-byte
    big-endian length and its bytes."""

    def __init__(self, mesa):
        self.mesa = mesa
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.s.bind(("127.0.0.1", 0))
        self.s.listen(4)
        self.porta = self.s.getsockname()[1]
        self.conexoes = []
        self.trava = threading.Lock()
        threading.Thread(target=self._aceitar, daemon=True).start()

    def _aceitar(self):
        while True:
            try:
                c, _ = self.s.accept()
            except OSError:
                return
            with self.trava:
                self.conexoes.append(c)
            threading.Thread(target=self._servir, args=(c,), daemon=True).start()

    def _ler(self, c, n):
        b = b""
        while len(b) < n:
            parte = c.recv(n - len(b))
            if not parte:
                return None
            b += parte
        return b

    def _servir(self, c):
        while True:
            cabeca = self._ler(c, 2)
            if cabeca is None:
                return
            d = self._ler(c, struct.unpack(">H", cabeca)[0])
            if d is None:
                return
            for r in self.mesa.receber(d):
                self.enviar(r, c)

    def enviar(self, datagrama, c=None):
        """A datagram of the console's own (to every open connection when none is named)."""
        with self.trava:
            alvos = [c] if c else list(self.conexoes)
        for a in alvos:
            try:
                a.sendall(struct.pack(">H", len(datagrama)) + datagrama)
            except OSError:
                pass

    def fechar(self):
        self.s.close()
        with self.trava:
            for c in self.conexoes:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.fechar()
