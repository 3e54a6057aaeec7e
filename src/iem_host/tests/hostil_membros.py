"""Hostile phones for the in-ear-monitor host, written from the phone protocol alone: a raw
WebSocket client (RFC 6455, masked frames, one JSON object per text message) and the attacks
of a stranger on the same network against the member table and the members' rights.

Every attack is a function that drives its phones and returns what it saw, so that another
test can run several of them at once beside phones that keep mixing:

    with TelefoneHostil("10.77.0.1", origem="127.0.0.2") as t:
        t.entrar("dev-x", "IEM-TEST", nome="X")
        t.esperar_tipo("waiting")

Nothing here imports the program's code or the project's simulated phones.
"""
import base64
import json
import os
import socket
import struct
import threading
import time
import uuid

from rfc6455 import aceite, quadro_mascarado

PORTA = 8099


class Fechada(Exception):
    """The host closed the connection."""


class TelefoneHostil:
    """One phone connection. `recebidas` holds every JSON message the host sent, in order;
    Pings are answered; `fechada` is set once the host closed or the socket ended."""

    def __init__(self, host="127.0.0.1", porta=PORTA, origem=None, prazo=5):
        self.s = socket.create_connection((host, porta), timeout=prazo,
                                          source_address=(origem, 0) if origem else None)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        chave = base64.b64encode(os.urandom(16))
        self.s.sendall(b"GET /ws HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host.encode(), porta, chave))
        dados = b""
        while b"\r\n\r\n" not in dados:
            pedaco = self.s.recv(4096)
            if not pedaco:
                raise Fechada("closed during the handshake")
            dados += pedaco
        cabeca, self._resto = dados.split(b"\r\n\r\n", 1)
        linhas = cabeca.split(b"\r\n")
        if not linhas[0].startswith(b"HTTP/1.1 101"):
            raise Fechada("no upgrade: %r" % linhas[0])
        esperado = aceite(chave)
        campos = {l.split(b":", 1)[0].strip().lower(): l.split(b":", 1)[1].strip() for l in linhas[1:] if b":" in l}
        if campos.get(b"sec-websocket-accept") != esperado:
            raise Fechada("bad accept key")
        self.s.settimeout(None)
        self.recebidas = []
        self.pongs = 0
        self.fechada = threading.Event()
        self._cv = threading.Condition()
        self._envio = threading.Lock()
        self._fio = threading.Thread(target=self._ler, daemon=True)
        self._fio.start()

    # ---- frames ----

    def _quadro(self, opcode, carga):
        with self._envio:
            self.s.sendall(quadro_mascarado(opcode, carga))

    def _exato(self, n):
        while len(self._resto) < n:
            pedaco = self.s.recv(65536)
            if not pedaco:
                raise Fechada()
            self._resto += pedaco
        r, self._resto = self._resto[:n], self._resto[n:]
        return r

    def _ler(self):
        partes, tipo = [], None
        try:
            while True:
                b0, b1 = self._exato(2)
                opcode, n = b0 & 0x0F, b1 & 0x7F
                if n == 126:
                    n = struct.unpack("!H", self._exato(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", self._exato(8))[0]
                mascara = self._exato(4) if b1 & 0x80 else None
                carga = self._exato(n)
                if mascara:
                    carga = bytes(b ^ mascara[i % 4] for i, b in enumerate(carga))
                if opcode == 0x9:
                    self._quadro(0xA, carga)
                elif opcode == 0xA:
                    with self._cv:
                        self.pongs += 1
                        self._cv.notify_all()
                elif opcode == 0x8:
                    try:
                        self._quadro(0x8, carga[:2])
                    except OSError:
                        pass
                    break
                else:
                    if opcode in (0x1, 0x2):
                        partes, tipo = [], opcode
                    partes.append(carga)
                    if b0 & 0x80 and tipo == 0x1:
                        m = json.loads(b"".join(partes).decode("utf-8"))
                        with self._cv:
                            self.recebidas.append(m)
                            self._cv.notify_all()
        except (Fechada, OSError, ValueError):
            pass
        self.fechada.set()
        with self._cv:
            self._cv.notify_all()

    # ---- the phone's side ----

    def enviar(self, mensagem):
        """One JSON message; False when the connection is gone."""
        try:
            self._quadro(0x1, json.dumps(mensagem).encode("utf-8"))
            return True
        except OSError:
            return False

    def ping_de_websocket(self):
        try:
            self._quadro(0x9, b"p")
            return True
        except OSError:
            return False

    def entrar(self, dispositivo, codigo, nome=None, token=None, protocolo=None, rotulo=None):
        m = {"type": "join", "device_id": dispositivo, "code": codigo}
        if nome is not None:
            m["name"] = nome
        if token is not None:
            m["ownership_token"] = token
        if protocolo is not None:
            m["protocolo"] = protocolo
        if rotulo is not None:
            m["device_label"] = rotulo
        return self.enviar(m)

    def esperar(self, condicao, prazo=5):
        """Waits until condicao(recebidas) gives something true; returns it, or None."""
        fim = time.monotonic() + prazo
        with self._cv:
            while True:
                r = condicao(self.recebidas)
                if r:
                    return r
                resta = fim - time.monotonic()
                if resta <= 0:
                    return None
                self._cv.wait(min(resta, 0.1))

    def esperar_tipo(self, tipo, prazo=5, depois=0):
        """The first message of the type at index `depois` or later; None after the wait."""
        return self.esperar(lambda ms: next((m for m in ms[depois:] if m.get("type") == tipo), None), prazo)

    def do_tipo(self, tipo):
        with self._cv:
            return [m for m in self.recebidas if m.get("type") == tipo]

    def esperar_fim(self, prazo=5):
        return self.fechada.wait(prazo)

    def fechar(self):
        try:
            self._quadro(0x8, struct.pack("!H", 1000))
        except OSError:
            pass
        self.fechada.wait(2)
        self.s.close()

    def __enter__(self):
        return self

    def __exit__(self, *a):
        self.fechar()


def id_inventado():
    return "x-" + uuid.uuid4().hex


# ---- attacks ----

def conectar_insistindo(host, porta=PORTA, origem=None, prazo=10):
    """A connection as a stranger makes it: one the host refuses (its connection caps) is
    tried again at once, for up to prazo seconds."""
    fim = time.monotonic() + prazo
    while True:
        try:
            return TelefoneHostil(host, porta, origem)
        except (Fechada, OSError):
            if time.monotonic() > fim:
                raise
            time.sleep(0.01)


def ciclos_com_ids_inventados(host, codigo, n, origem=None, porta=PORTA):
    """n rounds of connect, join with a fresh invented device id, leave. Returns the first
    answer of each join by type, counted."""
    contagem = {}
    for _ in range(n):
        with conectar_insistindo(host, porta, origem) as t:
            t.entrar(id_inventado(), codigo, nome="x")
            r = t.esperar(lambda ms: ms[0] if ms else None, 5)
            tipo = r.get("reason", r["type"]) if r else None
            contagem[tipo] = contagem.get(tipo, 0) + 1
            t.enviar({"type": "leave"})
            t.esperar_fim(5)
    return contagem


def um_id_atras_do_outro(telefone, codigo, n):
    """One connection that joins with n invented ids in turn (each join waiting for its
    answer). Returns the answers by type, counted."""
    contagem = {}
    for _ in range(n):
        antes = len(telefone.recebidas)
        telefone.entrar(id_inventado(), codigo)
        r = telefone.esperar(lambda ms: ms[antes] if len(ms) > antes else None, 5)
        tipo = r.get("reason", r["type"]) if r else None
        contagem[tipo] = contagem.get(tipo, 0) + 1
    return contagem


def esperas_de_um_endereco(host, codigo, n, origem, porta=PORTA):
    """n connections from one address, each joining with its own invented id and staying.
    Returns the phones and their first answers (type, the reason of a refusal, or "recusada"
    when the host refused the connection itself)."""
    telefones, respostas = [], []
    for _ in range(n):
        try:
            t = TelefoneHostil(host, porta, origem)
        except (Fechada, OSError):
            respostas.append("recusada")
            continue
        t.entrar(id_inventado(), codigo)
        r = t.esperar(lambda ms: ms[0] if ms else None, 5)
        respostas.append(r.get("reason", r["type"]) if r else None)
        telefones.append(t)
    return telefones, respostas


def tomar_id_sem_token(host, codigo, vitima, origem=None, nome="Intruso", porta=PORTA):
    """A stranger joins with the victim's device id and no token. Returns the phone and its
    first answer."""
    t = TelefoneHostil(host, porta, origem)
    t.entrar(vitima, codigo, nome=nome, rotulo="intruso")
    return t, t.esperar(lambda ms: ms[0] if ms else None, 5)


def agir_como(telefone, aux_index=0):
    """What a stranger bound to someone else's device id tries: the master to the top, a send
    at +10 dB, and then "leave"."""
    enviados = [{"type": "master", "value": 100, "s": 901},
                {"type": "aux_send", "channel": 1, "value": 1300, "s": 902},
                {"type": "escrever", "caminho": "entrada/2/envio/aux/%d/nivel" % (aux_index + 1), "valor": 10, "s": 903},
                {"type": "name", "name": "Intruso"},
                {"type": "leave"}]
    for m in enviados:
        if not telefone.enviar(m):
            break
    return enviados


def prova_recusada_e_insistir(host, tentativas=20, origem=None, porta=PORTA):
    """A manager proof without a challenge, then more tries and pings on the same connection.
    Returns (refusals seen, pongs seen, whether the host closed the connection)."""
    t = TelefoneHostil(host, porta, origem)
    t.enviar({"type": "gerente_prova", "prova": "00" * 32, "nome": "x"})
    t.esperar_tipo("gerente_recusado", 3)
    fechou = t.esperar_fim(3)
    for _ in range(tentativas):
        if not t.enviar({"type": "gerente_prova", "prova": "00" * 32}):
            break
        t.enviar({"type": "ping"})
    time.sleep(0.3)
    r = (len(t.do_tipo("gerente_recusado")), len(t.do_tipo("pong")), fechou or t.fechada.is_set())
    t.fechar()
    return r


# ---- the same attacks, kept running ----

class _Atacante(threading.Thread):
    """An attack that repeats until parar(); `rodadas` counts its rounds, `respostas` the
    first answers of its joins by type (or refusal reason)."""

    def __init__(self, host, codigo, origem, porta=PORTA):
        super().__init__(daemon=True)
        self.host, self.codigo, self.origem, self.porta = host, codigo, origem, porta
        self.rodadas = 0
        self.respostas = {}
        self._fim = threading.Event()

    def contar(self, r):
        tipo = r.get("reason", r["type"]) if r else None
        self.respostas[tipo] = self.respostas.get(tipo, 0) + 1

    def parar(self, prazo=15):
        self._fim.set()
        self.join(prazo)

    def run(self):
        while not self._fim.is_set():
            try:
                self.rodada()
            except (Fechada, OSError):
                self._fim.wait(0.01)
            self.rodadas += 1


class Ciclador(_Atacante):
    """Connect, join with a fresh invented device id, leave; again and again."""

    def rodada(self):
        with conectar_insistindo(self.host, self.porta, self.origem) as t:
            t.entrar(id_inventado(), self.codigo, nome="x")
            self.contar(t.esperar(lambda ms: ms[0] if ms else None, 5))
            t.enviar({"type": "leave"})
            t.esperar_fim(5)


class Impostor(_Atacante):
    """A stranger who copied the device ids of `vitimas`: it joins with one of them (no token),
    then acts as that member (agir_como, which ends in "leave"); again and again, in turn."""

    def __init__(self, host, codigo, origem, vitimas, porta=PORTA):
        super().__init__(host, codigo, origem, porta)
        self.vitimas = list(vitimas)

    def rodada(self):
        vitima = self.vitimas[self.rodadas % len(self.vitimas)]
        with conectar_insistindo(self.host, self.porta, self.origem) as t:
            t.entrar(vitima, self.codigo, nome="Intruso", rotulo="intruso")
            self.contar(t.esperar(lambda ms: ms[0] if ms else None, 5))
            agir_como(t, 0)
            t.esperar_fim(5)
