"""Hostile peers of the in-ear-monitor host (TCP and UDP 8099) and of the studio remote (TCP
and UDP 8098), written from the protocols themselves: RFC 6455 framing by hand, the phones'
JSON messages tagged by "type", the tablet's challenge and HMAC-SHA256 proof, and the
discovery datagrams "QZIEM?" / "QZIEM!". Nothing here comes from the program's simulators, so
that a test that uses them checks the program against an outside reading of the protocol.

Each attacker is a thread with start() and parar(); a combined test can run several at once:

    with Segurador("10.77.0.1", origem="10.77.0.11", quantas=6) as s:   # holds 6 sockets
        ...
    ruido = TelefoneBarulhento("10.77.0.1", origem="10.77.0.30", codigo="IEM-TEST")
    ruido.start(); ...; ruido.parar()
    t = Telefone("10.77.0.1", origem="10.77.0.50"); t.abrir(); t.entrar("dev", "IEM-TEST")

Sources: a TCP client takes a source address that lies on the namespace's loopback (for
example 10.77.0.0/24 added to lo); `enviar_de` sends UDP datagrams with any such address as
their source through IP_PKTINFO, so that one socket answers as thousands of hosts.
"""
import base64
import hashlib
import hmac
import json
import os
import select
import socket
import struct
import threading
import time

from rfc6455 import aceite, quadro_mascarado

PORTA_IEM = 8099
PORTA_REMOTO = 8098
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux's value, where Python does not name it

# The studio remote's fixed texts, shared by every tablet client.
ROTULO_DA_PROVA_DO_CLIENTE = b"qzrc-cli"
ROTULO_DA_PROVA_DO_SERVIDOR = b"qzrc-srv"


# ---- a WebSocket client, by hand ----

class Fechada(Exception):
    """The peer closed the connection (or broke the protocol)."""


class ConexaoWs:
    """One client WebSocket on a plain TCP socket: the upgrade, masked frames out, frames in
    (fragmented or not), pings answered with pongs."""

    def __init__(self, host, porta, origem=None, prazo=5.0):
        self.s = socket.create_connection((host, porta), timeout=prazo,
                                          source_address=(origem, 0) if origem else None)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.host = host
        self.buf = b""
        self.partes = []
        self.tipo_em_curso = None
        self.aberta = False

    def abrir(self, prazo=5.0):
        """The upgrade; True when the server answered 101 with the right accept key."""
        chave = base64.b64encode(os.urandom(16))
        pedido = (b"GET / HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (self.host.encode(), chave))
        try:
            self.s.sendall(pedido)
            fim = time.monotonic() + prazo
            while b"\r\n\r\n" not in self.buf:
                resta = fim - time.monotonic()
                if resta <= 0:
                    return False
                self.s.settimeout(resta)
                d = self.s.recv(4096)
                if not d:
                    return False
                self.buf += d
        except OSError:
            return False
        cabecalho, _, self.buf = self.buf.partition(b"\r\n\r\n")
        linhas = cabecalho.split(b"\r\n")
        if not linhas[0].startswith(b"HTTP/1.1 101"):
            return False
        esperado = aceite(chave)
        campos = {}
        for l in linhas[1:]:
            k, _, v = l.partition(b":")
            campos[k.strip().lower()] = v.strip()
        self.aberta = campos.get(b"sec-websocket-accept") == esperado
        return self.aberta

    def _quadro(self, opcode, dados):
        self.s.settimeout(5)
        self.s.sendall(quadro_mascarado(opcode, dados))

    def enviar_texto(self, texto):
        self._quadro(0x1, texto.encode("utf-8"))

    def enviar_json(self, objeto):
        self.enviar_texto(json.dumps(objeto, separators=(",", ":")))

    def _um_quadro_do_buffer(self):
        if len(self.buf) < 2:
            return None
        b0, b1 = self.buf[0], self.buf[1]
        n = b1 & 0x7F
        pos = 2
        if n == 126:
            if len(self.buf) < 4:
                return None
            n = struct.unpack("!H", self.buf[2:4])[0]
            pos = 4
        elif n == 127:
            if len(self.buf) < 10:
                return None
            n = struct.unpack("!Q", self.buf[2:10])[0]
            pos = 10
        if b1 & 0x80:
            raise Fechada("a masked frame from the server")
        if len(self.buf) < pos + n:
            return None
        dados = self.buf[pos:pos + n]
        self.buf = self.buf[pos + n:]
        return b0 & 0x80 != 0, b0 & 0x0F, dados

    def _ler_mais(self, espera):
        try:
            if not select.select([self.s], [], [], max(espera, 0))[0]:
                return False
            self.s.settimeout(1)
            d = self.s.recv(65536)
        except socket.timeout:
            return False
        except (OSError, ValueError) as e:
            raise Fechada(str(e))
        if not d:
            raise Fechada("end of stream")
        self.buf += d
        return True

    def ler(self, espera=0.0):
        """The next whole text or binary message within `espera` seconds (pings answered on the
        way), or None; raises Fechada when the server closed."""
        fim = time.monotonic() + espera
        while True:
            q = self._um_quadro_do_buffer()
            if q is None:
                if not self._ler_mais(fim - time.monotonic()):
                    return None
                continue
            final, opcode, dados = q
            if opcode == 0x9:
                self._quadro(0xA, dados)
                continue
            if opcode == 0xA:
                continue
            if opcode == 0x8:
                raise Fechada("close frame")
            if opcode in (0x1, 0x2):
                self.partes = [dados]
                self.tipo_em_curso = opcode
            elif opcode == 0x0:
                self.partes.append(dados)
            if final:
                m = b"".join(self.partes)
                self.partes = []
                return m.decode("utf-8") if self.tipo_em_curso == 0x1 else m

    def ler_json(self, espera=0.0):
        m = self.ler(espera)
        return json.loads(m) if isinstance(m, str) else None

    def servir_pings(self):
        """Takes in whatever has arrived, answering pings, without waiting; the messages read."""
        lidas = []
        while True:
            m = self.ler(0.0)
            if m is None:
                return lidas
            lidas.append(m)

    def fechar(self):
        try:
            self.s.close()
        except OSError:
            pass


def conectar(host, porta, origem, prazo=3.0):
    """A ConexaoWs whose upgrade the server answered, or None when it refused or closed it."""
    try:
        c = ConexaoWs(host, porta, origem, prazo)
    except OSError:
        return None
    if c.abrir(prazo):
        return c
    c.fechar()
    return None


# ---- the in-ear-monitor host's phones ----

def join(dispositivo, codigo, nome="", **extra):
    m = {"type": "join", "device_id": dispositivo, "code": codigo, "name": nome}
    m.update(extra)
    return m


class Telefone:
    """A musician's phone, minimal and honest: it joins and reads what the host sends, with
    the time each message arrived."""

    def __init__(self, host, origem=None):
        self.host = host
        self.origem = origem
        self.c = None
        self.recebidas = []  # (time, message)

    def abrir(self, prazo=3.0):
        self.c = conectar(self.host, PORTA_IEM, self.origem, prazo)
        return self.c is not None

    def entrar(self, dispositivo, codigo, nome=""):
        self.c.enviar_json(join(dispositivo, codigo, nome))

    def enviar(self, m):
        self.c.enviar_json(m)

    def esperar(self, condicao, prazo=30.0):
        for t, m in self.recebidas:
            if condicao(m):
                return m
        fim = time.monotonic() + prazo
        while time.monotonic() < fim:
            m = self.c.ler_json(min(0.1, max(fim - time.monotonic(), 0.001)))
            if m is not None:
                self.recebidas.append((time.monotonic(), m))
                if condicao(m):
                    return m
        raise TimeoutError("nothing matched; got %r" % [m for _, m in self.recebidas[-5:]])

    def esperar_tipo(self, tipo, prazo=30.0):
        return self.esperar(lambda m: m.get("type") == tipo, prazo)

    def fechar(self):
        if self.c:
            self.c.fechar()


class _Fio(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self._fim = threading.Event()

    def parar(self, prazo=10):
        self._fim.set()
        self.join(prazo)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.parar()


class Segurador(_Fio):
    """Keeps up to `quantas` WebSocket connections from `origem` open on the host, answering
    every ping so that none ends for silence, and opens a new one as soon as the host closes
    one or refuses it. With `codigo`, the first `em_espera` of them join with invented device
    ids and stay waiting for the operator. `vivas` is how many it holds now, `maximo_vivas` the
    most it held at once, `recusadas` how many the host refused or dropped."""

    def __init__(self, host, origem, quantas=6, codigo=None, em_espera=0, porta=PORTA_IEM):
        super().__init__()
        self.host, self.origem, self.quantas, self.porta = host, origem, quantas, porta
        self.codigo, self.em_espera = codigo, em_espera
        self.conexoes = [None] * quantas
        self.vivas = 0
        self.maximo_vivas = 0
        self.recusadas = 0
        self.abertas = 0
        self.juntadas = 0
        self.respostas = []

    def run(self):
        while not self._fim.is_set():
            for i in range(self.quantas):
                c = self.conexoes[i]
                if c is None:
                    c = conectar(self.host, self.porta, self.origem, prazo=1.0)
                    if c is None:
                        self.recusadas += 1
                        continue
                    self.abertas += 1
                    if self.codigo and i < self.em_espera:
                        self.juntadas += 1
                        c.enviar_json(join("estranho-%s-%d-%d" % (self.origem, i, self.abertas), self.codigo,
                                           "Estranho %s %d" % (self.origem, self.abertas)))
                    self.conexoes[i] = c
                self._servir(i)
            # Counted after a look at each of them, so that one the host closed while a newer
            # one opened is not counted beside it.
            for i in range(self.quantas):
                self._servir(i)
            self.vivas = sum(c is not None for c in self.conexoes)
            self.maximo_vivas = max(self.maximo_vivas, self.vivas)
            self._fim.wait(0.05)
        for c in self.conexoes:
            if c:
                c.fechar()

    def _servir(self, i):
        """Answers connection i's pings; it goes once the host has closed it."""
        c = self.conexoes[i]
        if c is None:
            return
        try:
            for m in c.servir_pings():
                if isinstance(m, str) and len(self.respostas) < 1000:
                    self.respostas.append(m)
        except (Fechada, OSError):
            c.fechar()
            self.conexoes[i] = None
            self.recusadas += 1


class TelefoneBarulhento(_Fio):
    """One phone that never gets approved and repeats "join", "name" and "bridge_gap" as fast
    as its socket takes them, reading (and dropping) what the host answers so that it is
    never dropped as a slow reader. With `ids_novos`, every join names a device id of its own
    (`dispositivo` followed by a number). `acalmar()` ends the flood and keeps the connection
    open, answering pings; `enviar(m)` then sends one more message from the thread."""

    def __init__(self, host, origem, codigo, dispositivo="barulho", porta=PORTA_IEM, ids_novos=False):
        super().__init__()
        self.host, self.origem, self.codigo, self.dispositivo, self.porta = host, origem, codigo, dispositivo, porta
        self.ids_novos = ids_novos
        self.enviadas = 0
        self.pronta = threading.Event()
        self.caiu = False
        self._ruido = threading.Event()
        self._ruido.set()
        self._extras = []
        self._trava = threading.Lock()

    def acalmar(self):
        self._ruido.clear()

    def enviar(self, m):
        with self._trava:
            self._extras.append(m)

    def run(self):
        c = conectar(self.host, self.porta, self.origem)
        if c is None:
            self.caiu = True
            self.pronta.set()
            return
        # A small send buffer: the flood goes as fast as the host reads it, without a backlog
        # of seconds in the kernel's buffers.
        c.s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
        self.pronta.set()
        k = 0
        try:
            while not self._fim.is_set():
                with self._trava:
                    extras, self._extras = self._extras, []
                for m in extras:
                    c.enviar_json(m)
                if not self._ruido.is_set():
                    c.servir_pings()
                    self._fim.wait(0.02)
                    continue
                k += 1
                nome = "Ruido %d" % k
                dispositivo = "%s-%d" % (self.dispositivo, k) if self.ids_novos else self.dispositivo
                for m in (join(dispositivo, self.codigo, nome), {"type": "name", "name": nome},
                          {"type": "bridge_gap", "duration_ms": k, "reason": "x" * 150, "phone_platform": "android"}):
                    c.enviar_json(m)
                    self.enviadas += 1
                if k % 20 == 0:
                    c.servir_pings()
        except (Fechada, OSError):
            self.caiu = True
        finally:
            c.fechar()


# ---- the studio remote's tablets ----

def provar_tablet(c, chave, nome, prazo, antes_da_prova=None):
    """A tablet's handshake on an upgraded connection: the challenge, the proof (after
    `antes_da_prova()`, when given) and the host's own proof checked. True when paired."""
    desafio = c.ler_json(prazo)
    if not desafio or desafio.get("t") != "desafio":
        return False
    ns = bytes.fromhex(desafio["ns"])
    nc = os.urandom(32)
    prova = hmac.new(chave, ROTULO_DA_PROVA_DO_CLIENTE + ns + nc, hashlib.sha256).hexdigest()
    if antes_da_prova:
        antes_da_prova()
    c.enviar_json({"t": "prova", "nc": nc.hex(), "p": prova, "nome": nome})
    ok = c.ler_json(prazo)
    esperada = hmac.new(chave, ROTULO_DA_PROVA_DO_SERVIDOR + nc + ns, hashlib.sha256).hexdigest()
    return bool(ok) and ok.get("t") == "ok" and ok.get("p") == esperada


def parear_tablet(host, chave, origem=None, nome="Tablet de teste", porta=PORTA_REMOTO, prazo=5.0):
    """One real tablet's first try: the upgrade, then its handshake. True when paired; False
    when the host refused or closed at any step. The open connection is closed at the end."""
    c = conectar(host, porta, origem, prazo)
    if c is None:
        return False
    try:
        return provar_tablet(c, chave, nome, prazo)
    except (Fechada, OSError, ValueError, KeyError):
        return False
    finally:
        c.fechar()


class AtacanteDoRemoto(_Fio):
    """From `origem`, keeps `quantas` connections to the remote that never give a proof: each
    does the upgrade (or, with `so_tcp`, nothing at all) and sits until the host closes it,
    and is opened again at once. `maximo_vivas` is the most it held at once that the remote
    answered (a so_tcp connection is never answered and so never counted)."""

    def __init__(self, host, origem, quantas=3, so_tcp=False, porta=PORTA_REMOTO):
        super().__init__()
        self.host, self.origem, self.quantas, self.so_tcp, self.porta = host, origem, quantas, so_tcp, porta
        self.conexoes = [None] * quantas
        self.maximo_vivas = 0
        self.abertas = 0

    def _abrir(self):
        try:
            c = ConexaoWs(self.host, self.porta, self.origem, prazo=1.0)
        except OSError:
            return None
        if not self.so_tcp:
            c.s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" %
                        base64.b64encode(os.urandom(16)))
        return c

    def run(self):
        servidas = [False] * self.quantas
        while not self._fim.is_set():
            for i in range(self.quantas):
                c = self.conexoes[i]
                if c is None:
                    c = self._abrir()
                    if c is None:
                        continue
                    self.conexoes[i] = c
                    servidas[i] = False
                    self.abertas += 1
                try:
                    if select.select([c.s], [], [], 0)[0]:
                        if not c.s.recv(4096):
                            raise Fechada("closed")
                        servidas[i] = True
                except (Fechada, OSError):
                    c.fechar()
                    self.conexoes[i] = None
            # A connection counts as held once the remote has answered on it (a refused one is
            # closed without a byte).
            vivas = sum(c is not None and servidas[i] for i, c in enumerate(self.conexoes))
            self.maximo_vivas = max(self.maximo_vivas, vivas)
            self._fim.wait(0.02)
        for c in self.conexoes:
            if c:
                c.fechar()


# ---- discovery ----

def perguntar(destino, origem, consulta=b"QZIEM?", porta=PORTA_IEM, prazo=0.5):
    """One query from `origem` (an address on this machine); the answer's bytes or None."""
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind((origem, 0))
        u.settimeout(prazo)
        u.sendto(consulta, (destino, porta))
        return u.recvfrom(4096)[0]
    except socket.timeout:
        return None
    finally:
        u.close()


def enviar_de(soquete, dados, origem, destino):
    """Sends one datagram from `soquete` with `origem` as its source address (IP_PKTINFO)."""
    info = struct.pack("I4s4s", 0, socket.inet_aton(origem), b"\0" * 4)
    soquete.sendmsg([dados], [(socket.IPPROTO_IP, IP_PKTINFO, info)], 0, destino)


class RespostasForjadas(_Fio):
    """Binds UDP 8099 and answers the first "QZIEM?" it receives with `quantas` session
    answers, each from another source address of `rede` (the first three octets of a network
    on this machine's loopback: rede.x.y for y from 1), paced so that the searcher's socket
    can take them. `origens` lists the sources in the order they were sent."""

    def __init__(self, rede, quantas, por_rajada=50, pausa=0.01, porta=PORTA_IEM):
        super().__init__()
        self.rede, self.quantas, self.por_rajada, self.pausa = rede, quantas, por_rajada, pausa
        self.u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.u.bind(("0.0.0.0", porta))
        self.u.settimeout(0.1)
        self.origens = []
        self.respondido = threading.Event()
        # Made before the query comes, so that a loaded machine sends them as fast as it can.
        self.respostas = []
        for k in range(quantas):
            corpo = json.dumps({"code": "FALSA-%d" % k, "inst": "%016x" % (k + 1), "mesa_id": None,
                                "mixer_name": "Mesa forjada %d" % k, "musicians_online": 0}, separators=(",", ":"))
            self.respostas.append((self.origem(k), b"QZIEM!" + corpo.encode()))

    def origem(self, k):
        return "%s.%d.%d" % (self.rede, 1 + k // 250, 1 + k % 250)

    def run(self):
        try:
            while not self._fim.is_set() and not self.respondido.is_set():
                try:
                    dados, de = self.u.recvfrom(512)
                except socket.timeout:
                    continue
                if not dados.startswith(b"QZIEM?"):
                    continue
                for k, (o, resposta) in enumerate(self.respostas):
                    enviar_de(self.u, resposta, o, de)
                    self.origens.append(o)
                    if k % self.por_rajada == self.por_rajada - 1:
                        time.sleep(self.pausa)
                self.respondido.set()
        finally:
            self.u.close()
