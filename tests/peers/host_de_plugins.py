"""The desktop's side of the plug-in host, for tests: starts `qz-plugins servir tcp RATE`, speaks
its control channel (JSON lines on the child's standard input and output) and its audio channel
(token-guarded TCP on 127.0.0.1).

    with HostDePlugins(binario, env=...) as host:
        r = host.pedir("criar", inst="a", bundle=caminho)   # the reply object
        host.esperar_evento("mudo", inst="a")
        with host.audio() as a:
            status, esq, dir = a.bloco("a", [0.5] * 128, [0.25] * 128)

Control lines: requests {"n", "cmd", "inst", ...}; replies {"n", "ok": true, ...} or
{"n", "ok": false, "erro": text}; events {"evento": name, ...}, the first being
{"evento": "pronto", "porta": P}. Audio frames: u16 L, L bytes of id, u32 n, n f32 left,
n f32 right (little-endian); replies u8 status, n f32 left, n f32 right.
"""
import json
import os
import queue
import secrets
import socket
import struct
import subprocess
import threading
import time


def vivo(pid):
    """Whether process pid runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def estado_do_framework(parametros):
    """A saved state of a plug-in built on the common open-source framework (zam-plugins), in
    that framework's own text form: the program, then each parameter's name and value, as the
    plug-in's own state reads them."""
    b = b"__dpf_program__\0" + b"0\0" + b"__dpf_parameters_begin__\0"
    for nome, valor in parametros:
        b += nome.encode() + b"\0" + valor.encode() + b"\0"
    b += b"__dpf_parameters_end__\0\xfe\0"
    return "c:" + b.hex() + ";e:"


def host_filho_de(pai):
    """The pid of process pai's live qz-plugins child, or None."""
    for nome in os.listdir("/proc"):
        if not nome.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % nome) as f:
                stat = f.read()
        except OSError:
            continue
        comando, resto = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if comando == "qz-plugins" and int(resto[1]) == pai and resto[0] != "Z":
            return int(nome)
    return None


class HostDePlugins:
    def __init__(self, binario, env=None, taxa="48000", token=None, args=None, erro=None):
        self.token = token if token is not None else secrets.token_hex(16)
        ambiente = dict(os.environ if env is None else env)
        ambiente["QZ_PLUGINS_TOKEN"] = self.token
        self.proc = subprocess.Popen(
            [binario] + (args if args is not None else ["servir", "tcp", taxa]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL if erro is None else erro, env=ambiente)
        self.linhas = queue.Queue()
        self.todas = []  # every line, in order, as parsed objects (or raw text)
        self.eventos = []
        self._n = 0
        self._leitor = threading.Thread(target=self._ler, daemon=True)
        self._leitor.start()
        self.pronto = self.proxima(10)
        self.porta = self.pronto.get("porta") if isinstance(self.pronto, dict) else None

    def _ler(self):
        for bruta in self.proc.stdout:
            texto = bruta.decode("utf-8")
            try:
                valor = json.loads(texto)
            except ValueError:
                valor = texto
            self.todas.append(valor)
            self.linhas.put(valor)
        self.linhas.put(None)

    def proxima(self, prazo=10):
        try:
            return self.linhas.get(timeout=prazo)
        except queue.Empty:
            raise AssertionError("no line from the host within %s s" % prazo)

    def enviar_linha(self, texto):
        self.proc.stdin.write(texto.encode("utf-8") + b"\n")
        self.proc.stdin.flush()

    def pedir(self, cmd, prazo=30, **chaves):
        self._n += 1
        n = self._n
        pedido = {"n": n, "cmd": cmd}
        pedido.update(chaves)
        self.enviar_linha(json.dumps(pedido))
        return self.resposta(n, prazo)

    def resposta(self, n, prazo=30):
        fim = time.monotonic() + prazo
        while True:
            resto = fim - time.monotonic()
            if resto <= 0:
                raise AssertionError("no reply to request %r" % n)
            linha = self.proxima(resto)
            if linha is None:
                raise AssertionError("the host's output ended before reply %r" % n)
            if isinstance(linha, dict) and "n" in linha:
                if linha["n"] == n:
                    return linha
                raise AssertionError("reply out of order: %r while waiting for %r" % (linha, n))
            self.eventos.append(linha)

    def esperar_evento(self, nome, prazo=10, **chaves):
        def casa(e):
            return isinstance(e, dict) and e.get("evento") == nome and all(e.get(k) == v for k, v in chaves.items())
        for e in self.eventos:
            if casa(e):
                self.eventos.remove(e)
                return e
        fim = time.monotonic() + prazo
        while True:
            resto = fim - time.monotonic()
            if resto <= 0:
                raise AssertionError("no event %s %r within %s s" % (nome, chaves, prazo))
            linha = self.proxima(resto)
            if linha is None:
                raise AssertionError("the host's output ended while waiting for %s" % nome)
            if casa(linha):
                return linha
            self.eventos.append(linha)

    def fechar_entrada(self, prazo=20):
        """Closes standard input and returns the exit status."""
        self.proc.stdin.close()
        codigo = self.proc.wait(timeout=prazo)
        self._leitor.join(timeout=prazo)
        return codigo

    def audio(self, token=None):
        return ClienteDeAudio(self.porta, self.token if token is None else token)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._leitor.join(timeout=10)
        self.proc.stdout.close()


class ClienteDeAudio:
    def __init__(self, porta, token, enviar_token=True, prazo=10):
        self.s = socket.create_connection(("127.0.0.1", porta), timeout=prazo)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if enviar_token and token:
            self.s.sendall(token.encode() if isinstance(token, str) else token)

    @staticmethod
    def quadro(inst, esquerda, direita, n=None):
        ident = inst.encode("utf-8") if isinstance(inst, str) else inst
        n = len(esquerda) if n is None else n
        return (struct.pack("<H", len(ident)) + ident + struct.pack("<I", n)
                + struct.pack("<%df" % len(esquerda), *esquerda) + struct.pack("<%df" % len(direita), *direita))

    def receber(self, k):
        dados = b""
        while len(dados) < k:
            parte = self.s.recv(k - len(dados))
            if not parte:
                raise ConnectionError("closed after %d of %d bytes" % (len(dados), k))
            dados += parte
        return dados

    def bloco(self, inst, esquerda, direita):
        n = len(esquerda)
        self.s.sendall(self.quadro(inst, esquerda, direita))
        r = self.receber(1 + 8 * n)
        return r[0], list(struct.unpack_from("<%df" % n, r, 1)), list(struct.unpack_from("<%df" % n, r, 1 + 4 * n))

    def fechou(self, prazo=10):
        """True when the host closes the connection without sending anything more."""
        self.s.settimeout(prazo)
        try:
            return self.s.recv(1) == b""
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.s.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
