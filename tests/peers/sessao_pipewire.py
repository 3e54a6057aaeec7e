"""A real PipeWire session of the test's own, started headless: a session D-Bus, `pipewire` and
`wireplumber` run directly with a runtime folder in a fresh temporary folder (no systemd, no
seat, no sound card), virtual devices made with `pw-loopback` and `pw-cli`, fed with `pw-cat`. Every process gets /dev/null as input, runs in a process group
of its own and is ended by its id with that group.

    with SessaoPipewire() as pw:
        pw.fonte("mic", 8)                   # an 8-channel source, fed through its sink "mic_in"
        pw.saida("alto", 2)                  # a null sink
        pw.periodo(2048); pw.taxa(96000)     # the graph's forced period and rate
        pw.tocar("ruido.wav", "mic_in")      # pw-cat into the source
        env = pw.cliente                     # what a client of this session needs
"""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import wave

import numpy

PROGRAMAS = ["dbus-daemon", "pipewire", "wireplumber", "pw-cli", "pw-cat", "pw-loopback", "pw-metadata", "pw-dump",
             "arecord"]


POSICOES_DO_ALSA = {1: ["MONO"], 2: ["FL", "FR"], 4: ["FL", "FR", "RL", "RR"], 5: ["FL", "FR", "RL", "RR", "FC"],
                    6: ["FL", "FR", "RL", "RR", "FC", "LFE"], 8: ["FL", "FR", "RL", "RR", "FC", "LFE", "SL", "SR"]}


def faltam_programas():
    """The programs this session needs that the machine lacks (empty when it can run)."""
    return [p for p in PROGRAMAS if shutil.which(p) is None]


def esperar(condicao, prazo=30, passo=0.05):
    fim = time.monotonic() + prazo
    while time.monotonic() < fim:
        if condicao():
            return True
        time.sleep(passo)
    return condicao()


def escrever_wav24(caminho, amostras, taxa):
    """Frames x channels of int32 samples (24-bit values) as a plain PCM WAV."""
    u = amostras.astype(numpy.uint32)
    b = numpy.empty(amostras.shape + (3,), numpy.uint8)
    b[..., 0] = u & 255
    b[..., 1] = (u >> 8) & 255
    b[..., 2] = (u >> 16) & 255
    with wave.open(caminho, "wb") as w:
        w.setnchannels(amostras.shape[1])
        w.setsampwidth(3)
        w.setframerate(taxa)
        w.writeframes(b.tobytes())


def ler_wav(caminho):
    """A PCM WAV of 16, 24 or 32 bits (plain or extensible) as frames x channels of int32 with
    the 24-bit scale (16-bit samples shifted up, 32-bit ones shifted down), and its rate."""
    with open(caminho, "rb") as f:
        dados = f.read()
    p = 12
    canais = largura = taxa = None
    corpo = b""
    while p + 8 <= len(dados):
        nome, tamanho = dados[p:p + 4], int.from_bytes(dados[p + 4:p + 8], "little")
        if nome == b"fmt ":
            canais = int.from_bytes(dados[p + 10:p + 12], "little")
            taxa = int.from_bytes(dados[p + 12:p + 16], "little")
            largura = int.from_bytes(dados[p + 22:p + 24], "little") // 8
        elif nome == b"data":
            corpo = dados[p + 8:p + 8 + tamanho]
        p += 8 + tamanho + (tamanho & 1)
    n = len(corpo) // (largura * canais)
    if largura == 3:
        a = numpy.frombuffer(corpo[:n * 3 * canais], numpy.uint8).reshape(-1, 3).astype(numpy.int32)
        v = a[:, 0] | (a[:, 1] << 8) | (a[:, 2] << 16)
        v = numpy.where(v >= 1 << 23, v - (1 << 24), v)
    elif largura == 2:
        v = numpy.frombuffer(corpo[:n * 2 * canais], "<i2").astype(numpy.int32) << 8
    else:
        v = numpy.frombuffer(corpo[:n * 4 * canais], "<i4") >> 8
    return v.reshape(-1, canais), taxa


def ruido24(quadros, canais, semente):
    """Reproducible 24-bit noise, -12 dBFS peak: its values are near-unique, so a window of it
    finds its place in the feed."""
    g = numpy.random.default_rng(semente)
    return g.integers(-(1 << 21), 1 << 21, size=(quadros, canais), dtype=numpy.int32)


def alinhar(alimentado, gravado, janela=32, pular=0, tolerancia=0):
    """Where `gravado` (one channel) follows `alimentado`: (index in gravado, `pular` frames
    after its first sound, index in alimentado of the same frame), or None."""
    som = numpy.nonzero(gravado)[0]
    if len(som) == 0:
        return None
    k = int(som[0]) + pular
    if k + janela > len(gravado):
        return None
    trecho = gravado[k:k + janela].astype(numpy.int64)
    for j in numpy.nonzero(numpy.abs(alimentado.astype(numpy.int64) - trecho[0]) <= tolerancia)[0]:
        j = int(j)
        if j + janela <= len(alimentado) and numpy.all(numpy.abs(alimentado[j:j + janela] - trecho) <= tolerancia):
            return k, j
    return None


def comparar(alimentado, gravado, tolerancia=0, pular=0):
    """How a recorded channel follows the fed one: a dict with `inicio` (where in gravado the
    comparison starts: `pular` frames after its first sound), `desde` (the same frame in
    alimentado), `iguais` (frames from there on that match, to within the tolerance, before the
    first that does not) and `comparados` (frames both cover from there on)."""
    posicao = alinhar(alimentado, gravado, pular=pular, tolerancia=tolerancia)
    if posicao is None:
        return {"inicio": None, "desde": None, "iguais": 0, "comparados": 0}
    k, j = posicao
    m = min(len(gravado) - k, len(alimentado) - j)
    diferente = numpy.abs(alimentado[j:j + m].astype(numpy.int64) - gravado[k:k + m]) > tolerancia
    erros = numpy.nonzero(diferente)[0]
    return {"inicio": k, "desde": j, "iguais": int(erros[0]) if len(erros) else m, "comparados": m}


def seguir(controle, gravado, janela=32, silencio=None):
    """Walks a recorded channel along a control recording of the same stream (one channel
    each), from the recording's first sound: a dict with `inicio` (that first sound's index, or
    None where the control does not hold it), `perdidos` (runs the recording lacks and the
    control holds: [index in gravado, frames]), `perdidos_no_controle` (the same runs as
    [index in controle, frames]), `do_controle` (runs the control lacks),
    `silencios` (with `silencio` set: runs of at least that many frames of exact silence the
    recording holds where the control has sound, [index in gravado, frames], walked past),
    `diferentes` (the first index in gravado where the two part with neither lacking a run,
    or None) and `comparados` (frames of gravado walked)."""
    r = {"inicio": None, "perdidos": [], "perdidos_no_controle": [], "do_controle": [], "silencios": [],
         "diferentes": None, "comparados": 0}
    posicao = alinhar(controle, gravado, janela)
    if posicao is None:
        return r
    k, j = posicao
    r["inicio"] = k
    while k < len(gravado) and j < len(controle):
        m = min(len(gravado) - k, len(controle) - j)
        erros = numpy.nonzero(gravado[k:k + m] != controle[j:j + m])[0]
        if len(erros) == 0:
            k += m
            break
        k += int(erros[0])
        j += int(erros[0])
        if silencio and not gravado[k:k + silencio].any() and controle[j:j + silencio].any():
            som = numpy.nonzero(gravado[k:])[0]
            n = int(som[0]) if len(som) else len(gravado) - k
            if n >= silencio:
                r["silencios"].append([k, n])
                k += n
                continue
        if k + janela > len(gravado) or j + janela > len(controle):
            break
        adiante = alinhar(controle[j:], gravado[k:k + janela], janela)
        if adiante is not None and adiante[0] == 0:
            r["perdidos"].append([k, adiante[1]])
            r["perdidos_no_controle"].append([j, adiante[1]])
            j += adiante[1]
            continue
        atras = alinhar(gravado[k:], controle[j:j + janela], janela)
        if atras is not None and atras[0] == 0:
            r["do_controle"].append([k, atras[1]])
            k += atras[1]
            continue
        r["diferentes"] = k
        break
    r["comparados"] = k - r["inicio"]
    return r


class SessaoPipewire:
    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qz-pipewire-")
        self.pasta = self._tmp.name
        runtime = os.path.join(self.pasta, "runtime")
        os.makedirs(runtime, mode=0o700)
        for sub in ("home", "config", "state", "data"):
            os.makedirs(os.path.join(self.pasta, sub))
        self.ambiente = {
            "XDG_RUNTIME_DIR": runtime,
            "PIPEWIRE_RUNTIME_DIR": runtime,
            "HOME": os.path.join(self.pasta, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.pasta, "config"),
            "XDG_STATE_HOME": os.path.join(self.pasta, "state"),
            "XDG_DATA_HOME": os.path.join(self.pasta, "data"),
        }
        self._processos = []
        try:
            self._iniciar()
        except BaseException:
            self.fechar()
            raise

    @property
    def cliente(self):
        """What a client of this session needs in its environment (and nothing of its home)."""
        return {k: self.ambiente[k] for k in ("XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS")}

    def _env(self):
        e = dict(os.environ)
        e.pop("PIPEWIRE_REMOTE", None)
        e.pop("PIPEWIRE_NODE", None)
        e.update(self.ambiente)
        return e

    def iniciar_processo(self, argv, saida=None):
        """A child of the session: /dev/null in, its own process group, ended at the close."""
        log = open(os.path.join(self.pasta, os.path.basename(argv[0]) + ".log"), "ab")
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=saida or log, stderr=log, env=self._env(),
                             start_new_session=True)
        log.close()
        self._processos.append(p)
        return p

    def executar(self, argv, prazo=30):
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, env=self._env(),
                           timeout=prazo, start_new_session=True)
        if r.returncode != 0:
            raise RuntimeError("%s: %s" % (" ".join(argv), r.stderr.strip()))
        return r.stdout

    def _iniciar(self):
        dbus = self.iniciar_processo(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1",
                                      "--address=unix:path=" + os.path.join(self.ambiente["XDG_RUNTIME_DIR"], "bus")],
                                     saida=subprocess.PIPE)
        endereco = dbus.stdout.readline().decode().strip()
        if not endereco:
            raise RuntimeError("dbus-daemon gave no address")
        self.ambiente["DBUS_SESSION_BUS_ADDRESS"] = endereco
        self.iniciar_processo(["pipewire"])
        if not esperar(lambda: self._responde(), 30):
            raise RuntimeError("pipewire did not answer: " + self._log("pipewire"))
        self.iniciar_processo(["wireplumber"])
        # The session manager is up once it has published the default metadata.
        if not esperar(lambda: "default" in self._metadados(), 30):
            raise RuntimeError("wireplumber did not start: " + self._log("wireplumber"))

    def _log(self, nome):
        try:
            with open(os.path.join(self.pasta, nome + ".log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def _responde(self):
        try:
            self.executar(["pw-cli", "info", "0"], prazo=10)
            return True
        except (RuntimeError, subprocess.TimeoutExpired):
            return False

    def _metadados(self):
        try:
            return self.executar(["pw-cli", "ls", "Metadata"], prazo=10)
        except (RuntimeError, subprocess.TimeoutExpired):
            return ""

    def nos(self):
        """The nodes `pw-cli ls Node` lists: {node.name: {property: value}}."""
        r = {}
        atual = None
        for linha in self.executar(["pw-cli", "ls", "Node"]).splitlines():
            linha = linha.strip()
            if linha.startswith("id "):
                atual = {}
                continue
            if atual is not None and " = " in linha:
                k, v = linha.split(" = ", 1)
                atual[k] = v.strip('"')
                if k == "node.name":
                    r[atual[k]] = atual
        return r

    def _esperar_no(self, nome):
        if not esperar(lambda: nome in self.nos(), 30):
            raise RuntimeError("node %s did not appear" % nome)

    @staticmethod
    def posicoes(canais):
        """The channel positions PipeWire's ALSA plugin gives a stream of that many channels:
        a device with the same ones is copied channel for channel, without a mix."""
        return POSICOES_DO_ALSA.get(canais, ["UNK"] * canais)

    def _posicoes(self, canais):
        return "[" + " ".join(self.posicoes(canais)) + "]"

    def fonte(self, nome, canais, padrao=True):
        """A source of `canais` channels fed through the sink `nome`_in, copied bit for bit."""
        posicoes = self._posicoes(canais)
        self.iniciar_processo([
            "pw-loopback", "-n", nome, "--channels", str(canais),
            "--capture-props", "media.class=Audio/Sink node.name=%s_in audio.position=%s" % (nome, posicoes),
            "--playback-props", "media.class=Audio/Source node.name=%s audio.position=%s" % (nome, posicoes)])
        self._esperar_no(nome)
        self._esperar_no(nome + "_in")
        if padrao:
            self.padrao("audio.source", nome)

    def saida(self, nome, canais, padrao=True):
        """A null sink of `canais` channels that lingers after pw-cli."""
        self.executar(["pw-cli", "create-node", "adapter",
                       "{ factory.name=support.null-audio-sink node.name=%s media.class=Audio/Sink "
                       "object.linger=true audio.channels=%d audio.position=%s }" % (nome, canais,
                                                                                   self._posicoes(canais))])
        self._esperar_no(nome)
        if padrao:
            self.padrao("audio.sink", nome)

    def padrao(self, tipo, nome):
        valor = json.dumps({"name": nome})
        self.executar(["pw-metadata", "-n", "default", "0", "default.configured." + tipo, valor])
        self.executar(["pw-metadata", "-n", "default", "0", "default." + tipo, valor])
        if not esperar(lambda: valor.replace(" ", "") in self.executar(
                ["pw-metadata", "-n", "default", "0", "default." + tipo]).replace(" ", ""), 30):
            raise RuntimeError("the default %s is not %s" % (tipo, nome))

    def periodo(self, quadros):
        """Forces the graph's period (0: its own again)."""
        self.executar(["pw-metadata", "-n", "settings", "0", "clock.force-quantum", str(quadros)])

    def taxa(self, taxa):
        """Forces the graph's rate (0: its own again)."""
        self.executar(["pw-metadata", "-n", "settings", "0", "clock.force-rate", str(taxa)])

    def tocar(self, arquivo, alvo, canais):
        """pw-cat plays a file of `canais` channels into a node, with the node's positions."""
        return self.iniciar_processo(["pw-cat", "-p", "--target", alvo, "--channels", str(canais),
                                      "--channel-map", ",".join(self.posicoes(canais)), arquivo])

    def parar(self, p, prazo=20):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGINT)
            except ProcessLookupError:
                pass
            try:
                p.wait(prazo)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()

    def reiniciar_pipewire(self):
        """Ends the daemon and starts it again (the session manager with it)."""
        for nome in ("wireplumber", "pipewire"):
            for p in list(self._processos):
                if os.path.basename(p.args[0]) == nome:
                    self._matar(p)
                    self._processos.remove(p)
        self.iniciar_processo(["pipewire"])
        if not esperar(lambda: self._responde(), 30):
            raise RuntimeError("pipewire did not come back")
        self.iniciar_processo(["wireplumber"])
        if not esperar(lambda: "default" in self._metadados(), 30):
            raise RuntimeError("wireplumber did not come back")

    @staticmethod
    def _matar(p):
        if p.poll() is None:
            for s in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(p.pid, s)
                except ProcessLookupError:
                    break
                try:
                    p.wait(10)
                    break
                except subprocess.TimeoutExpired:
                    continue
        if p.stdout:
            p.stdout.close()

    def fechar(self):
        for p in reversed(self._processos):
            self._matar(p)
        self._processos = []
        self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.fechar()


def servir(taxa, periodo, segundos):
    """A session for a benchmark: the graph at `taxa` Hz and `periodo` frames (0: its own), the
    default source a 2-channel one fed with a ramp (frame i holds i in both channels, 24-bit),
    for `segundos` seconds. Prints one JSON line with the environment a client needs, then
    holds the session until its standard input ends."""
    import sys
    with SessaoPipewire() as pw:
        pw.fonte("rampa", 2)
        pw.saida("alto", 2)
        pw.taxa(taxa)
        if periodo:
            pw.periodo(periodo)
        quadros = int(taxa * segundos)
        rampa = numpy.repeat((numpy.arange(quadros, dtype=numpy.int64) % (1 << 23)).astype(numpy.int32)[:, None], 2, 1)
        arquivo = os.path.join(pw.pasta, "rampa.wav")
        escrever_wav24(arquivo, rampa, taxa)
        pw.tocar(arquivo, "rampa_in", 2)
        print(json.dumps(pw.cliente), flush=True)
        sys.stdin.read()


if __name__ == "__main__":
    import sys
    if len(sys.argv) != 5 or sys.argv[1] != "--servir":
        sys.exit("usage: sessao_pipewire.py --servir RATE PERIOD SECONDS")
    servir(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]))
