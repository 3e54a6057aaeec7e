"""A simulated console of the maker's link protocol, for tests.

The protocol logic (`MesaSimulada`) takes one received datagram and answers the datagrams to
send back; the transports around it only move bytes. `ServidorDeFluxo` carries datagrams over
a local TCP stream (a 2-byte big-endian length, then the bytes), which is how the program's test
runs reach it; `ServidorUdp` feeds the same `receber` from real datagrams on 127.0.0.1, with the UDP start-up
around it (the answer to the probe, the "full" answer, the direct channel's offer and entry with
X25519 from the cryptography package); a WebSocket transport feeds the same `receber`.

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
        self._envio = threading.Lock()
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
        # One writer at a time: the test's thread and each connection's own send here, and two
        # sendall calls at once interleave their bytes when the link's buffer is full.
        with self._envio:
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


# ---- the UDP start-up and the direct channel, as the console sees them ----

OFERTA, ENTRADA, ACEITE, CHEIA = 161, 162, 163, 164
# The label both sides put at the head of the key derivation's info, and the direction byte at
# the head of every tag the program computes.
ROTULO = b"QZ-NUCLEO-CD1"
DIRECAO = b"\x01"


def _cripto():
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    return hashes, serialization, X25519PrivateKey, X25519PublicKey, HKDF


class CanalDiretoDaMesa:
    """The console's side of the direct channel: an offer (type 161) whose bytes 6 to 37 are the
    salt, the program's entry (type 162: the offer's bytes 3 and 4, then its public key), the
    acceptance (type 163, 39 bytes, the console's public key at bytes 5 to 36), and the check of
    every signed datagram that follows (frame, 4-byte counter, 8-byte HMAC-SHA256 tag)."""

    def __init__(self, vaga=b"\x00\x07\x00"):
        import os
        hashes, serialization, privada, _, _ = _cripto()
        self.sal = os.urandom(32)
        self.vaga = vaga
        self.privada = privada.generate()
        self.publica = self.privada.public_key().public_bytes(serialization.Encoding.Raw,
                                                              serialization.PublicFormat.Raw)
        self.chave = None
        self.publica_do_programa = None
        self.contadores = []
        self.ruins = 0

    def oferta(self):
        return montar_quadro(OFERTA, self.vaga + self.sal)

    def entrar(self, quadro):
        """The acceptance for a good entry frame, or None."""
        hashes, _, _, publica, hkdf = _cripto()
        carga = quadro[3:-2]
        if quadro[2] != ENTRADA or len(carga) != 34 or carga[:2] != self.vaga[:2]:
            return None
        pp = bytes(carga[2:])
        comum = self.privada.exchange(publica.from_public_bytes(pp))
        self.chave = hkdf(algorithm=hashes.SHA256(), length=32, salt=self.sal,
                          info=ROTULO + pp + self.publica).derive(comum)
        self.publica_do_programa = pp
        return montar_quadro(ACEITE, b"\x00\x07" + self.publica)

    def verificar(self, datagrama):
        """The frame of a signed datagram whose tag checks and whose counter moved on, else None."""
        import hashlib
        import hmac
        if self.chave is None or len(datagrama) < 12:
            self.ruins += 1
            return None
        quadro, contador, etiqueta = datagrama[:-12], datagrama[-12:-8], datagrama[-8:]
        certa = hmac.new(self.chave, DIRECAO + contador + quadro, hashlib.sha256).digest()[:8]
        n = int.from_bytes(contador, "big")
        if not hmac.compare_digest(certa, etiqueta) or (self.contadores and n <= self.contadores[-1]):
            self.ruins += 1
            return None
        self.contadores.append(n)
        return quadro


class ServidorUdp:
    """The console on a UDP port of 127.0.0.1. `modo` says how it meets a probe (a type-6 read
    of id 2): "normal" answers it through the table, "mudo" never answers, "cheia" answers
    type 164, "canal" offers the direct channel and, once entered, checks every datagram's tag
    before the table sees its frame. `resposta_da_sonda`, when set, is the list of datagrams
    sent back to a probe instead; `aceite`, when set, replaces the acceptance of an entry."""

    def __init__(self, mesa, modo="normal", ip="127.0.0.1"):
        self.mesa = mesa
        self.modo = modo
        self.resposta_da_sonda = None
        self.aceite = None
        self.canal = None
        self.dentro = False
        self.recebidos = []
        self.cliente = None
        self.trava = threading.Condition()
        familia = socket.AF_INET6 if ":" in ip else socket.AF_INET
        self.s = socket.socket(familia, socket.SOCK_DGRAM)
        self.s.bind((ip, 0))
        self.ip = ip
        self.porta = self.s.getsockname()[1]
        self.outra = socket.socket(familia, socket.SOCK_DGRAM)
        self.outra.bind((ip, 0))
        threading.Thread(target=self._servir, daemon=True).start()

    def _servir(self):
        while True:
            try:
                d, de = self.s.recvfrom(65536)
            except OSError:
                return
            with self.trava:
                self.cliente = de
                self.recebidos.append(d)
                self.trava.notify_all()
                respostas = self._responder(d)
            for r in respostas:
                self.s.sendto(r, de)

    def _responder(self, d):
        if self.dentro:
            quadro = self.canal.verificar(d)
            return self.mesa.receber(quadro) if quadro is not None else []
        quadros = separar_quadros(d)
        sonda = any(q[2] == LEITURA and q[3:-2] == b"\x00\x02" for q in quadros)
        if self.modo == "mudo":
            return []
        if self.modo == "cheia":
            return [montar_quadro(CHEIA)]
        if sonda and self.resposta_da_sonda is not None:
            return list(self.resposta_da_sonda)
        if self.modo == "canal":
            if sonda:
                self.canal = self.canal or CanalDiretoDaMesa()
                return [self.canal.oferta()]
            if quadros and quadros[0][2] == ENTRADA and self.canal:
                if self.aceite is not None:
                    return list(self.aceite)
                aceite = self.canal.entrar(quadros[0])
                if aceite is None:
                    return []
                self.dentro = True
                return [aceite]
            return []
        return self.mesa.receber(d)

    def esperar_recebidos(self, n, prazo=20.0):
        with self.trava:
            self.trava.wait_for(lambda: len(self.recebidos) >= n, timeout=prazo)
            return list(self.recebidos)

    def enviar(self, datagrama, de="mesa"):
        """A datagram to the last client: from the console's own port, from another port of its
        address ("outra"), or from 127.0.0.2 ("outro_ip")."""
        with self.trava:
            alvo = self.cliente
        if alvo is None:
            raise RuntimeError("no client yet")
        if de == "outro_ip":
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                s.bind(("127.0.0.2", self.porta))
                s.sendto(datagrama, alvo)
            finally:
                s.close()
        else:
            (self.outra if de == "outra" else self.s).sendto(datagrama, alvo)

    def fechar(self):
        self.s.close()
        self.outra.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.fechar()


def _servir_por_linhas(entrada, saida, ip="127.0.0.1"):
    """A console on UDP (127.0.0.1, or the address given after "udp", such as ::1) driven by a
    test in another process, one command per line, one answer per line. First line out:
    "porta N".
      modo M | sonda HEX... | aceite HEX... | enviar DE HEX   (DE: mesa, outra, outro_ip)
      recebidos N  (waits up to 20 s for N datagrams; answers their hex, "-" for none)
      cliente      (the source port of the last datagram)
      canal        (answers "chave HEX contadores C,... ruins N" or "sem-canal")
      escritas     (answers "ID=VALOR ...")"""
    mesa = MesaSimulada(tamanho=64)
    srv = ServidorUdp(mesa, ip=ip)
    saida.write("porta %d\n" % srv.porta)
    saida.flush()
    for linha in entrada:
        p = linha.split()
        if not p:
            continue
        c, a = p[0], p[1:]
        r = "ok"
        try:
            if c == "modo":
                srv.modo = a[0]
            elif c == "sonda":
                srv.resposta_da_sonda = [bytes.fromhex(h) for h in a]
            elif c == "aceite":
                srv.aceite = [bytes.fromhex(h) for h in a]
            elif c == "enviar":
                srv.enviar(bytes.fromhex(a[1]), a[0])
            elif c == "recebidos":
                r = " ".join(d.hex() for d in srv.esperar_recebidos(int(a[0]))) or "-"
            elif c == "canal":
                k = srv.canal
                r = ("chave %s contadores %s ruins %d" % (k.chave.hex(), ",".join(map(str, k.contadores)) or "-",
                                                          k.ruins)) if k and k.chave else "sem-canal"
            elif c == "cliente":
                r = str(srv.cliente[1]) if srv.cliente else "-"
            elif c == "escritas":
                r = " ".join("%d=%d" % e for e in mesa.escritas) or "-"
            else:
                r = "?"
        except Exception as e:  # noqa: BLE001 - the driving test reads the text
            r = "erro " + str(e).replace("\n", " ")
        saida.write(r + "\n")
        saida.flush()
    srv.fechar()


if __name__ == "__main__":
    import sys
    if sys.argv[1:2] == ["udp"]:
        _servir_por_linhas(sys.stdin, sys.stdout, *sys.argv[2:3])
