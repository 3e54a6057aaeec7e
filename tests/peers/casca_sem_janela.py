"""Drives `qz-control --sem-janela` over standard input and output, as the page would.

    with CascaSemJanela(binario) as q:
        r = q.chamar("studio_disponivel")        # {"id": 1, "ok": ...} or {"id": 1, "erro": ...}
        b = bytes_da_resposta(q.chamar("demo_som_arquivo", {...}))   # a raw byte reply
        q.carregar("main", "fim")
        q.esperar(lambda m: m.get("evento") == "x")

`prefixo` is an argv that runs the program (inside a test's network namespace, say).
"""
import base64
import binascii
import json
import os
import queue
import subprocess
import tempfile
import threading
import time


def canal(n):
    """The argument that opens channel n of a call."""
    return "__CHANNEL__:%d" % n


def bytes_da_resposta(m):
    """The bytes of a raw byte reply ({"id": N, "bytes": BASE64}); None for any other answer."""
    if "bytes" not in m:
        return None
    try:
        return base64.b64decode(m["bytes"], validate=True)
    except binascii.Error as e:
        raise AssertionError("a raw byte reply that is not base64: %r" % m) from e


def ate_que(condicao, prazo=20):
    """Polls condicao() every 20 ms for up to prazo seconds; its last answer."""
    fim = time.monotonic() + prazo
    while time.monotonic() < fim:
        if condicao():
            return True
        time.sleep(0.02)
    return condicao()


def novo_projeto(pasta, nome="Sessao", criado_em="2026-12-17"):
    """An empty studio project in `pasta` (with its Audio folder); the document's path."""
    os.makedirs(os.path.join(pasta, "Audio"))
    documento = os.path.join(pasta, nome + ".dorevera")
    with open(documento, "w", encoding="utf-8") as f:
        json.dump({"formato": "qz-studio", "versao": 1, "id": "p1", "nome": nome, "tipo": "vazio",
                   "criado_em": criado_em, "tomadas": [], "sessao": None}, f)
    return documento


def limite_da_maquina(piso, referencia, fator=25):
    """A bound on a time that grows with a loaded machine: `fator` times this run's reference (see
    CascaSemJanela.referencia), never under `piso` seconds."""
    return max(piso, fator * referencia)


class CascaSemJanela:
    def __init__(self, binario, env=None, pasta=None, prefixo=()):
        self._pasta_tmp = None
        if pasta is None:
            self._pasta_tmp = tempfile.TemporaryDirectory(prefix="qz-sem-janela-")
            pasta = self._pasta_tmp.name
        self.pasta = pasta
        ambiente = dict(os.environ)
        ambiente.update({
            "HOME": os.path.join(pasta, "home"),
            "XDG_DATA_HOME": os.path.join(pasta, "data"),
            "XDG_CONFIG_HOME": os.path.join(pasta, "config"),
            "LOCALAPPDATA": os.path.join(pasta, "localappdata"),
        })
        ambiente.pop("DISPLAY", None)
        ambiente.pop("WAYLAND_DISPLAY", None)
        if env:
            ambiente.update(env)
        self.proc = subprocess.Popen(
            list(prefixo) + [binario, "--sem-janela"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=ambiente)
        self._saidas = queue.Queue()
        self.todas = []
        self._vistos = set()
        self.erros = []
        self.estranhas = []  # lines of the standard output that are not JSON
        self._proximo_id = 1
        self._lendo = threading.Event()
        self._lendo.set()
        threading.Thread(target=self._ler, daemon=True).start()
        threading.Thread(target=self._ler_erros, daemon=True).start()

    def _ler(self):
        for linha in self.proc.stdout:
            self._lendo.wait()
            texto = linha.decode("utf-8", "replace").strip()
            if not texto:
                continue
            try:
                m = json.loads(texto)
            except ValueError:
                # Not the program's: something it started wrote into its answers.
                self.estranhas.append(linha)
                continue
            self._saidas.put(m)
        self._saidas.put(None)

    def _ler_erros(self):
        for linha in self.proc.stderr:
            self.erros.append(linha.decode("utf-8", "replace"))

    def parar_de_ler(self):
        """The page stops reading the program's output (busy drawing, say): what the program writes
        piles up in the pipe until it stops taking more."""
        self._lendo.clear()

    def voltar_a_ler(self):
        self._lendo.set()

    def enviar(self, objeto):
        self.proc.stdin.write((json.dumps(objeto, ensure_ascii=False) + "\n").encode("utf-8"))
        self.proc.stdin.flush()

    def enviar_bruto(self, texto):
        self.proc.stdin.write(texto.encode("utf-8") + b"\n")
        self.proc.stdin.flush()

    def pedir(self, cmd, args=None, janela=None, bytes_=False):
        """Sends a call and returns its id without waiting."""
        i = self._proximo_id
        self._proximo_id += 1
        m = {"id": i, "cmd": cmd}
        if bytes_:
            m["bytes"] = ""
        elif args is not None:
            m["args"] = args
        if janela is not None:
            m["janela"] = janela
        self.enviar(m)
        return i

    def chamar(self, cmd, args=None, janela=None, bytes_=False, prazo=20):
        i = self.pedir(cmd, args, janela, bytes_)
        return self.esperar(lambda m: m.get("id") == i, prazo)

    def referencia(self, cmd="studio_disponivel", args=None, vezes=50):
        """This run's machine as it is now: the ninetieth percentile of the answer times, in
        seconds, of `vezes` calls of a cheap `cmd` (one that waits on nothing), one after another."""
        tempos = []
        for _ in range(vezes):
            antes = time.monotonic()
            self.chamar(cmd, args, prazo=60)
            tempos.append(time.monotonic() - antes)
        tempos.sort()
        return tempos[len(tempos) * 9 // 10]

    def respostas(self, enviados, prazo):
        """{id: (answer, seconds from `enviados[id]`)} for every id of `enviados` (id: monotonic
        time of its send), each within `prazo` of the last one seen."""
        r = {}
        while len(r) < len(enviados):
            m = self.esperar(lambda m: m.get("id") in enviados and m["id"] not in r, prazo=prazo)
            r[m["id"]] = (m, time.monotonic() - enviados[m["id"]])
        return r

    def carregar(self, janela, fase):
        self.enviar({"carregar": janela, "fase": fase})

    def esperar(self, condicao, prazo=20):
        for k, m in enumerate(self.todas):
            if k not in self._vistos and condicao(m):
                self._vistos.add(k)
                return m
        fim = time.monotonic() + prazo
        while True:
            resta = fim - time.monotonic()
            if resta <= 0:
                raise TimeoutError("no matching output; seen: %r; stderr: %r" % (self.todas[-10:], self.erros[-5:]))
            try:
                m = self._saidas.get(timeout=resta)
            except queue.Empty:
                continue
            if m is None:
                raise EOFError("qz-control ended; stderr: %r" % self.erros[-5:])
            self.todas.append(m)
            if condicao(m):
                self._vistos.add(len(self.todas) - 1)
                return m

    def memoria(self, pico=False, anonima=False):
        """The program's resident memory in bytes, from /proc; with pico, the most it has held;
        with anonima, only its anonymous part (RssAnon: the heap and the stacks, no mapped files)."""
        campo = "VmHWM:" if pico else "RssAnon:" if anonima else "VmRSS:"
        with open("/proc/%d/status" % self.proc.pid) as f:
            for linha in f:
                if linha.startswith(campo):
                    return int(linha.split()[1]) * 1024
        raise AssertionError("no %s for the program" % campo)

    def descritores(self):
        """The program's open descriptors by kind: {"anon_inode:[eventfd]": 2, "socket": 9, a file's
        path: 1, ...} (a socket's or pipe's inode left out)."""
        tipos = {}
        pasta = "/proc/%d/fd" % self.proc.pid
        for n in os.listdir(pasta):
            try:
                alvo = os.readlink(os.path.join(pasta, n))
            except FileNotFoundError:
                continue  # closed meanwhile
            if ":[" in alvo and not alvo.startswith("anon_inode:"):
                alvo = alvo[:alvo.index(":[")]
            tipos[alvo] = tipos.get(alvo, 0) + 1
        return tipos

    def bytes_do_canal(self, n):
        """How many bytes of messages the program has sent so far on channel n, as JSON text."""
        return sum(len(json.dumps(m["mensagem"], ensure_ascii=False).encode("utf-8"))
                   for m in self.todas if m.get("canal") == n)

    def fechar(self, prazo=40):
        """Ends the input and waits for the program; returns its exit code."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        codigo = self.proc.wait(timeout=prazo)
        while True:
            m = self._saidas.get(timeout=5)
            if m is None:
                break
            self.todas.append(m)
        return codigo

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except (OSError, ValueError):
                pass
        if self._pasta_tmp:
            self._pasta_tmp.cleanup()
