"""A bad network link between two network namespaces of the test's own, as a venue's Wi-Fi is:
delay and jitter, loss and duplicates (vde_switch and wirefilter; this kernel has no netem) and
partitions (nftables).

    with EnlaceRuim(atraso=20, variacao=10) as e:  # raises unittest.SkipTest where it cannot be made
        e.falhas(atraso=40, variacao=20, perda=5, duplicados=5)   # changed while the link runs
        e.cortar(); e.religar()                    # a partition: nothing passes, both ways
        e.no_programa(["qz-control", ...])         # the argv that runs a command on the program's side
        e.no_par([...])                            # ... on the peer's side, which holds IP_DO_PAR
        mesa = e.chamar_no_par(lambda: ConsoleX32(host=IP_DO_PAR))   # its sockets made there

The peer's side holds `IP_DO_PAR`, the program's `IP_DO_PROGRAMA`. A third namespace holds the
wire: one bridge per side and, joining the bridges, a vde hub and a wirefilter on two taps (the
filter's faults change through its management socket); a partition drops every frame the bridges
forward, so neither side's own stack changes. Both neighbours are written in as static ARP
entries, so that a lost ARP packet cannot stall the link. Every name carries the pid and a
counter, so that tests run side by side; the helpers end with this process or on exit, each by
its own process group."""
import ctypes
import itertools
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

IP_DO_PAR = "10.77.0.1"
IP_DO_PROGRAMA = "10.77.0.2"
PYTHON = "/usr/bin/python3"

FERRAMENTAS = ("ip", "nft", "vde_switch", "wirefilter")
_CONTADOR = itertools.count()
_ECO = """import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 9))
while True:
    d, a = s.recvfrom(64)
    s.sendto(d, a)
"""
_PERGUNTA = """import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
for _ in range(40):
    s.sendto(b"?", (sys.argv[1], 9))
    try:
        s.recvfrom(64)
        sys.exit(0)
    except OSError:
        pass
sys.exit(1)
"""


def _exe(nome):
    return shutil.which(nome) or "/usr/sbin/" + nome


def sem_suporte():
    """Why the link cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root (network namespaces)"
    for f in FERRAMENTAS:
        if not shutil.which(f) and not os.path.exists("/usr/sbin/" + f):
            return "%s is not installed" % f
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun here"
    if subprocess.run([_exe("unshare"), "-n", "true"], stdin=subprocess.DEVNULL, capture_output=True,
                      timeout=30).returncode != 0:
        return "no network namespaces here"
    return None


def encerrar_pela_entrada(proc, prazo=20):
    """Ends a peer that stops at the end of its standard input, and waits for it."""
    try:
        proc.stdin.close()
    except BrokenPipeError:
        pass
    proc.wait(timeout=prazo)


class EnlaceRuim:
    def __init__(self, atraso=0, variacao=0, perda=0, duplicados=0):
        self._falhas_iniciais = dict(atraso=atraso, variacao=variacao, perda=perda, duplicados=duplicados)
        base = "qzr%d-%d" % (os.getpid(), next(_CONTADOR))
        self.ns_par, self.ns_programa, self.ns_fio = base + "a", base + "p", base + "f"
        self._pasta = None
        self._feitos = []
        self._processos = []
        self._cortado = False

    # ---- what a test does ----

    def falhas(self, atraso=0, variacao=0, perda=0, duplicados=0):
        """Delay (ms, each way) plus or minus a jitter, and per cent lost and duplicated, each way."""
        for comando in ("delay %d+%d" % (atraso, variacao), "loss %g" % perda, "dup %g" % duplicados):
            self._gerir(comando)

    def cortar(self):
        """Every frame between the two sides is dropped, both ways, until religar()."""
        self._nft("table bridge qz_corte {\n"
                  " chain f { type filter hook forward priority 0; policy drop; }\n}\n")
        self._cortado = True

    def religar(self):
        """Ends a partition; nothing to do without one."""
        if self._cortado:
            self._nft("delete table bridge qz_corte\n")
            self._cortado = False

    def no_programa(self, argv):
        return [_exe("ip"), "netns", "exec", self.ns_programa] + list(argv)

    def no_par(self, argv):
        return [_exe("ip"), "netns", "exec", self.ns_par] + list(argv)

    def chamar_no_par(self, fazer):
        """fazer() run on a thread of its own that has entered the peer's namespace: the sockets it
        makes live there, whatever thread uses them later."""
        saida = {}

        def corpo():
            try:
                fd = os.open("/run/netns/" + self.ns_par, os.O_RDONLY)
                try:
                    libc = ctypes.CDLL(None, use_errno=True)
                    if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
                        raise OSError(ctypes.get_errno(), "setns")
                finally:
                    os.close(fd)
                saida["r"] = fazer()
            except BaseException as e:  # handed back to the caller
                saida["e"] = e
        t = threading.Thread(target=corpo)
        t.start()
        t.join()
        if "e" in saida:
            raise saida["e"]
        return saida["r"]

    # ---- the link ----

    def _rodar(self, argv, entrada=None):
        r = subprocess.run(argv, input=entrada, stdin=None if entrada else subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("%s: %s" % (" ".join(argv), r.stderr.strip()))
        return r.stdout

    def _ip(self, *args):
        return self._rodar([_exe("ip")] + list(args))

    def _nft(self, regras):
        self._rodar([_exe("ip"), "netns", "exec", self.ns_fio, _exe("nft"), "-f", "-"], entrada=regras)

    def _gerir(self, comando):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        try:
            s.connect(os.path.join(self._pasta, "gerencia"))
            resposta = b""
            s.sendall(comando.encode() + b"\n")
            while b"1000 Success" not in resposta:
                parte = s.recv(4096)
                if not parte or b" Error" in resposta:
                    raise RuntimeError("wirefilter refused %r: %r" % (comando, resposta))
                resposta += parte
        finally:
            s.close()

    def _mac(self, ns, dev):
        return self._ip("-n", ns, "-o", "link", "show", dev).split("link/ether ")[1].split()[0]

    def __enter__(self):
        motivo = sem_suporte()
        if motivo:
            raise unittest.SkipTest(motivo)
        try:
            self._montar()
            self._conferir()
            self.falhas(**self._falhas_iniciais)
        except BaseException:
            self.__exit__()
            raise
        return self

    def _montar(self):
        self._pasta = tempfile.mkdtemp(prefix="qz-enlace-")
        for ns in (self.ns_par, self.ns_programa, self.ns_fio):
            self._ip("netns", "add", ns)
            self._feitos.append(ns)
        f = self.ns_fio
        for lado, ns, ip in (("a", self.ns_par, IP_DO_PAR), ("p", self.ns_programa, IP_DO_PROGRAMA)):
            self._ip("-n", f, "link", "add", "v" + lado, "type", "veth", "peer", "name", "eth0", "netns", ns)
            self._ip("-n", f, "link", "add", "b" + lado, "type", "bridge")
            self._ip("-n", f, "tuntap", "add", "dev", "t" + lado, "mode", "tap")
            for dev in ("v" + lado, "t" + lado):
                self._ip("-n", f, "link", "set", dev, "master", "b" + lado)
            for dev in ("v" + lado, "t" + lado, "b" + lado):
                self._ip("-n", f, "link", "set", dev, "up")
            self._ip("-n", ns, "addr", "add", ip + "/24", "dev", "eth0")
            self._ip("-n", ns, "link", "set", "eth0", "up")
            self._ip("-n", ns, "link", "set", "lo", "up")
        for ns, outro, ip in ((self.ns_par, self.ns_programa, IP_DO_PROGRAMA),
                              (self.ns_programa, self.ns_par, IP_DO_PAR)):
            self._ip("-n", ns, "neigh", "replace", ip, "lladdr", self._mac(outro, "eth0"), "dev", "eth0",
                     "nud", "permanent")
        # The hub and the filter read their consoles on standard input: a pipe this process holds,
        # so that both end with it, however it ends. Each leads a process group of its own.
        hub = os.path.join(self._pasta, "hub")
        gerencia = os.path.join(self._pasta, "gerencia")
        for nome, argv, alvo in (("hub", ["vde_switch", "--hub", "--tap", "ta", "--sock", hub], hub),
                                 ("filtro", ["wirefilter", "-v", hub + ":tap://tp", "-M", gerencia], gerencia)):
            with open(os.path.join(self._pasta, nome + ".log"), "w") as log:
                self._processos.append(subprocess.Popen([_exe("ip"), "netns", "exec", f] + argv,
                                                        stdin=subprocess.PIPE, stdout=log, stderr=log,
                                                        start_new_session=True))
            fim = time.monotonic() + 30
            while not os.path.exists(alvo):
                if time.monotonic() > fim or self._processos[-1].poll() is not None:
                    raise RuntimeError("%s never started" % argv[0])
                time.sleep(0.05)

    def _conferir(self):
        """The link carries: one datagram there and back within a generous limit."""
        eco = subprocess.Popen(self.no_par([PYTHON, "-c", _ECO, IP_DO_PAR]), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            r = subprocess.run(self.no_programa([PYTHON, "-c", _PERGUNTA, IP_DO_PAR]), stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=60)
            if r.returncode != 0:
                raise RuntimeError("the link between the namespaces carries nothing")
        finally:
            eco.kill()
            eco.wait()

    def __exit__(self, *exc):
        for p in reversed(self._processos):
            p.stdin.close()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(p.pid, signal.SIGKILL)  # whatever of its group is left
            except ProcessLookupError:
                pass
            p.wait()
        self._processos = []
        for ns in reversed(self._feitos):
            subprocess.run([_exe("ip"), "netns", "del", ns], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=30)
        self._feitos = []
        if self._pasta:
            shutil.rmtree(self._pasta, ignore_errors=True)
            self._pasta = None
