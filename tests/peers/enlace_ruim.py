"""A bad link between two network namespaces made for one test: the program's side and the
peer's side, joined through vde_switch and wirefilter (delay and jitter both ways; this kernel
has no netem), with nftables on the program's side for partitions.

    with EnlaceRuim(atraso_ms=20, variacao_ms=10) as e:   # raises unittest.SkipTest without root
        e.no_programa(["qz-control", "--sem-janela"])     # the argv that runs inside each side
        e.no_par([...]); e.IP_DO_PAR                      # the peer listens on this address
        e.cortar(); e.religar()                           # a partition: nothing passes, both ways

Namespaces, taps and folders are named after the process id and a counter, so that tests run in
parallel; everything is taken down on exit, each helper process by its own id.
"""
import itertools
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

_CONTADOR = itertools.count()
IP = shutil.which("ip") or "/usr/sbin/ip"
NFT = shutil.which("nft") or "/usr/sbin/nft"
PYTHON = "/usr/bin/python3"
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


def encerrar_pela_entrada(proc, prazo=20):
    """Ends a peer that stops at the end of its standard input, and waits for it."""
    try:
        proc.stdin.close()
    except BrokenPipeError:
        pass
    proc.wait(timeout=prazo)


def _rodar(*argv, checar=True):
    r = subprocess.run(list(argv), stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    if checar and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), r.stderr.strip()))
    return r


class EnlaceRuim:
    def __init__(self, atraso_ms=20, variacao_ms=10):
        self.atraso_ms, self.variacao_ms = atraso_ms, variacao_ms
        n = "%d%d" % (os.getpid() % 100000, next(_CONTADOR))
        self.ns_programa, self.ns_par = "qzp" + n, "qzm" + n
        self.tap_programa, self.tap_par = "qzta" + n, "qztb" + n
        # Each side is a namespace of its own: the same addresses serve every test at once.
        self.IP_DO_PROGRAMA, self.IP_DO_PAR = "10.77.0.1", "10.77.0.2"
        self._pasta = None
        self._grupos = []  # process group ids of the helpers we started
        self._feito = []

    @staticmethod
    def disponivel():
        """Why the link cannot be made here, or None."""
        if os.geteuid() != 0:
            return "needs root for network namespaces"
        for p in ("vde_switch", "wirefilter"):
            if not shutil.which(p):
                return "%s is not installed" % p
        if not os.path.exists(NFT):
            return "nft is not installed"
        if subprocess.run([IP, "netns", "list"], capture_output=True).returncode != 0:
            return "no ip netns here"
        return None

    def __enter__(self):
        motivo = self.disponivel()
        if motivo:
            raise unittest.SkipTest(motivo)
        try:
            self._montar()
        except Exception:
            self.__exit__()
            raise
        return self

    def _montar(self):
        self._pasta = tempfile.mkdtemp(prefix="qz-enlace-")
        for ns in (self.ns_programa, self.ns_par):
            _rodar(IP, "netns", "add", ns)
            self._feito.append(lambda ns=ns: _rodar(IP, "netns", "del", ns, checar=False))
            _rodar(IP, "-n", ns, "link", "set", "lo", "up")
        for ns, tap, ip in ((self.ns_programa, self.tap_programa, self.IP_DO_PROGRAMA),
                            (self.ns_par, self.tap_par, self.IP_DO_PAR)):
            _rodar(IP, "-n", ns, "tuntap", "add", "dev", tap, "mode", "tap")
            _rodar(IP, "-n", ns, "addr", "add", ip + "/24", "dev", tap)
            _rodar(IP, "-n", ns, "link", "set", tap, "up")
        sock = os.path.join(self._pasta, "sw")
        log = os.path.join(self._pasta, "vde.log")
        pid_sw = os.path.join(self._pasta, "sw.pid")
        # The switch on the program's tap, the filter between it and the peer's tap.
        with open(log, "w") as saida:
            subprocess.run([IP, "netns", "exec", self.ns_programa, "vde_switch", "--daemon", "--hub", "--tap",
                            self.tap_programa, "--sock", sock, "--pidfile", pid_sw],
                           stdin=subprocess.DEVNULL, stdout=saida, stderr=saida, check=True, timeout=30)
        self._esperar(lambda: os.path.exists(pid_sw) and os.path.getsize(pid_sw) > 0, "vde_switch")
        with open(pid_sw) as f:
            self._grupos.append(("pid", int(f.read().split()[0])))
        pid_wf = os.path.join(self._pasta, "wf.pid")
        filtro = "sleep infinity | wirefilter -v %s:tap://%s -d %d+%d" % (sock, self.tap_par, self.atraso_ms,
                                                                         self.variacao_ms)
        with open(os.path.join(self._pasta, "wf.log"), "w") as saida:
            subprocess.run([IP, "netns", "exec", self.ns_par, "setsid", "-f", "sh", "-c",
                            "echo $$ > %s; %s" % (pid_wf, filtro)],
                           stdin=subprocess.DEVNULL, stdout=saida, stderr=saida, check=True, timeout=30)
        self._esperar(lambda: os.path.exists(pid_wf) and os.path.getsize(pid_wf) > 0, "wirefilter")
        with open(pid_wf) as f:
            self._grupos.append(("grupo", int(f.read().split()[0])))
        # The link carries: one datagram there and back within a generous limit.
        eco = subprocess.Popen(self.no_par([PYTHON, "-c", _ECO, self.IP_DO_PAR]), stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            r = subprocess.run(self.no_programa([PYTHON, "-c", _PERGUNTA, self.IP_DO_PAR]), capture_output=True,
                               timeout=60)
            if r.returncode != 0:
                raise RuntimeError("the link between the namespaces carries nothing")
        finally:
            eco.kill()
            eco.wait()

    def _esperar(self, condicao, oque, prazo=20):
        fim = time.monotonic() + prazo
        while time.monotonic() < fim:
            if condicao():
                return
            time.sleep(0.1)
        raise RuntimeError("%s did not come up" % oque)

    def no_programa(self, argv):
        return [IP, "netns", "exec", self.ns_programa] + list(argv)

    def no_par(self, argv):
        return [IP, "netns", "exec", self.ns_par] + list(argv)

    def cortar(self):
        """Nothing passes between the two sides until religar(), in either direction."""
        arquivo = os.path.join(self._pasta, "corte.nft")
        with open(arquivo, "w") as f:
            f.write("table inet qzcorte {\n"
                    "  chain entrada { type filter hook input priority 0; policy drop; iifname \"lo\" accept; }\n"
                    "  chain saida { type filter hook output priority 0; policy drop; oifname \"lo\" accept; }\n"
                    "}\n")
        _rodar(IP, "netns", "exec", self.ns_programa, NFT, "-f", arquivo)

    def religar(self):
        _rodar(IP, "netns", "exec", self.ns_programa, NFT, "delete table inet qzcorte")

    def __exit__(self, *exc):
        for tipo, n in reversed(self._grupos):
            try:
                if tipo == "grupo":
                    os.killpg(n, signal.SIGTERM)
                else:
                    os.kill(n, signal.SIGTERM)
            except ProcessLookupError:
                pass
        self._grupos = []
        for f in reversed(self._feito):
            f()
        self._feito = []
        if self._pasta:
            shutil.rmtree(self._pasta, ignore_errors=True)
            self._pasta = None
