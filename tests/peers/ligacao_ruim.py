"""A bad network link between two network namespaces of the test's own, as a venue's Wi-Fi is:
delay and jitter, loss and duplicates (vde_switch and wirefilter; this kernel has no netem) and
partitions (nftables).

    with LigacaoRuim() as rede:                  # skips the unittest case when it cannot be made
        rede.falhas(atraso=40, variacao=20, perda=5, duplicados=5)
        rede.cortar(); rede.religar()
        mesa = rede.na_mesa(lambda: ConsoleX32(host=IP_DA_MESA))   # built (its sockets made) there
        rede.no_programa(["qz-control", ...])    # the argv that runs a command on the program's side

The console's side holds `IP_DA_MESA`, the program's `IP_DO_PROGRAMA`; between them one bridge
per side and, joining the bridges, a vde hub and a wirefilter on two taps (the filter's faults
change while it runs, through its management socket). Both neighbours are
written in as static ARP entries, so that a lost ARP packet cannot stall the link. Every name
carries the pid, so that tests run side by side."""
import ctypes
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

IP_DA_MESA = "10.77.0.1"
IP_DO_PROGRAMA = "10.77.0.2"

FERRAMENTAS = ("ip", "nft", "vde_switch", "wirefilter")


def sem_suporte():
    """Why the link cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root (network namespaces)"
    for f in FERRAMENTAS:
        if not shutil.which(f) and not os.path.exists("/usr/sbin/" + f):
            return "%s is not installed" % f
    return None


def _exe(nome):
    return shutil.which(nome) or "/usr/sbin/" + nome


class LigacaoRuim:
    def __init__(self):
        base = "qzr%d" % os.getpid()
        self.ns_mesa, self.ns_programa, self.ns_fio = base + "m", base + "p", base + "f"
        self._pasta = None
        self._feitos = []
        self._cortado = False

    # ---- what a test does ----

    def falhas(self, atraso=0, variacao=0, perda=0, duplicados=0):
        """Delay (ms, each way) plus or minus a jitter, and per cent lost and duplicated, each way."""
        for comando in ("delay %d+%d" % (atraso, variacao), "loss %g" % perda, "dup %g" % duplicados):
            self._gerir(comando)

    def cortar(self):
        """Every datagram between the two sides is dropped, both ways."""
        self._nft("table inet qz_corte {\n"
                  " chain e { type filter hook input priority 0; policy drop; }\n"
                  " chain s { type filter hook output priority 0; policy drop; }\n}\n")
        self._cortado = True

    def religar(self):
        self._nft("delete table inet qz_corte\n")
        self._cortado = False

    def religar_se_cortado(self):
        if self._cortado:
            self.religar()

    def na_mesa(self, fazer):
        """fazer() run on a thread of its own that has entered the console's namespace: the
        sockets it makes live there, whatever thread uses them later."""
        saida = {}

        def corpo():
            try:
                fd = os.open("/run/netns/" + self.ns_mesa, os.O_RDONLY)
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

    def no_programa(self, argv):
        return [_exe("ip"), "netns", "exec", self.ns_programa] + list(argv)

    # ---- the link ----

    def _ip(self, *args):
        r = subprocess.run([_exe("ip")] + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=30)
        if r.returncode != 0:
            raise RuntimeError("ip %s: %s" % (" ".join(args), r.stderr.strip()))
        return r.stdout

    def _nft(self, regras):
        r = subprocess.run([_exe("ip"), "netns", "exec", self.ns_mesa, _exe("nft"), "-f", "-"], input=regras,
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError("nft: %s" % r.stderr.strip())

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
        try:
            self._montar()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _montar(self):
        self._pasta = tempfile.mkdtemp(prefix="qz-ligacao-")
        for ns in (self.ns_mesa, self.ns_programa, self.ns_fio):
            self._ip("netns", "add", ns)
            self._feitos.append(ns)
        f = self.ns_fio
        for lado, ns, ip in (("m", self.ns_mesa, IP_DA_MESA), ("p", self.ns_programa, IP_DO_PROGRAMA)):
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
        for ns, outro, ip in ((self.ns_mesa, self.ns_programa, IP_DO_PROGRAMA),
                              (self.ns_programa, self.ns_mesa, IP_DA_MESA)):
            self._ip("-n", ns, "neigh", "replace", ip, "lladdr", self._mac(outro, "eth0"), "dev", "eth0",
                     "nud", "permanent")
        # The hub and the filter read their consoles on standard input: a pipe this process holds,
        # so that both end with it, however it ends.
        hub = os.path.join(self._pasta, "hub")
        self._processos = []
        for nome, argv in (("hub", ["vde_switch", "--hub", "--tap", "tm", "--sock", hub]),
                           ("filtro", ["wirefilter", "-v", hub + ":tap://tp", "-M",
                                       os.path.join(self._pasta, "gerencia")])):
            with open(os.path.join(self._pasta, nome + ".log"), "w") as log:
                self._processos.append(subprocess.Popen(self._no_fio(argv), stdin=subprocess.PIPE, stdout=log,
                                                        stderr=log))
            alvo = hub if nome == "hub" else os.path.join(self._pasta, "gerencia")
            fim = time.monotonic() + 30
            while not os.path.exists(alvo):
                if time.monotonic() > fim or self._processos[-1].poll() is not None:
                    raise RuntimeError("%s never started" % argv[0])
                time.sleep(0.05)

    def _no_fio(self, argv):
        return [_exe("ip"), "netns", "exec", self.ns_fio] + argv

    def __exit__(self, *exc):
        for p in reversed(getattr(self, "_processos", [])):
            p.stdin.close()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self._processos = []
        for ns in reversed(self._feitos):
            subprocess.run([_exe("ip"), "netns", "del", ns], capture_output=True)
        self._feitos = []
        if self._pasta:
            shutil.rmtree(self._pasta, ignore_errors=True)
            self._pasta = None
