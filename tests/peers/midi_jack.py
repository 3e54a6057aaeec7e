"""A JACK server with the dummy driver and a MIDI peer on it, for the MIDI tests.

    with ServidorJack() as j:              # jackd -n <unique name> -d dummy, started here
        with ParMidi(j.nome) as p:         # client "qzpar": ports "saida" (to us), "entrada" (from us)
            p.enviar([0x90, 60, 100])      # sent in the next process cycle
            p.enviar_lote([[0xB0, 7, v] for v in ...])   # all in one cycle
            p.recebidas                    # what reached "entrada", in order
            p.nova_porta("extra") / p.remover_porta("extra")

The program under test reaches the server with JACK_DEFAULT_SERVER=<name>. A test calls
executar_com_shm_propria() before anything else, so that the server's files live in a /dev/shm of
its own.
"""
import os
import shutil
import subprocess
import sys
import threading
import time

import jack

_MARCA_SHM = "QZ_SHM_PROPRIA"


def executar_com_shm_propria():
    """Runs this test process again in a mount namespace of its own with an empty /dev/shm, so
    that its JACK server's files (the server registry, its sockets) are the test's alone and go
    with it. A server that cannot be stopped cleanly leaves its entry in the registry, and eight
    such entries keep any further server from starting. Returns when no namespace can be made
    here: the test then runs on the machine's /dev/shm."""
    if os.environ.get(_MARCA_SHM) == "1":
        return
    unshare = shutil.which("unshare")
    if not unshare or subprocess.run([unshare, "-m", "sh", "-c", "mount -t tmpfs qz-shm /dev/shm"],
                                     capture_output=True).returncode != 0:
        return
    os.environ[_MARCA_SHM] = "1"
    os.execv(unshare, [unshare, "-m", "sh", "-c", 'mount -t tmpfs -o mode=1777 qz-shm /dev/shm && exec "$0" "$@"',
                       sys.executable] + sys.argv)


class ServidorJack:
    # Synchronous, with a long client timeout: a cycle starts only once every client has finished
    # the one before. A loaded machine can hold a client past its period; in the default
    # asynchronous mode the peer would then clear and rewrite the port buffer that client is
    # still reading.
    def __init__(self, periodo=1024):
        self.nome = "qzteste-%d-%d" % (os.getpid(), int(time.monotonic() * 1000) % 100000)
        self.periodo = periodo
        self.proc = None

    @staticmethod
    def disponivel():
        return shutil.which("jackd") is not None

    def __enter__(self):
        self.proc = subprocess.Popen(
            ["jackd", "-n", self.nome, "--no-realtime", "--sync", "--timeout", "10000", "-d", "dummy", "-r", "48000", "-p", str(self.periodo)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=dict(os.environ, JACK_NO_AUDIO_RESERVATION="1"))
        fim = time.monotonic() + 15
        while time.monotonic() < fim:
            try:
                c = jack.Client("qzsonda", servername=self.nome, no_start_server=True)
                c.close()
                return self
            except jack.JackError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.1)
        self.__exit__()
        raise RuntimeError("jackd did not start")

    def __exit__(self, *a):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)

    def ambiente(self):
        return {"JACK_DEFAULT_SERVER": self.nome, "JACK_NO_START_SERVER": "1"}


class ParMidi:
    def __init__(self, servidor, nome="qzpar"):
        self.cliente = jack.Client(nome, servername=servidor, no_start_server=True)
        self.saida = self.cliente.midi_outports.register("saida")
        self.entrada = self.cliente.midi_inports.register("entrada")
        self.extras = {}
        self._m = threading.Lock()
        self._fila = []
        self.recebidas = []
        self.cliente.set_process_callback(self._processar)

    def __enter__(self):
        self.cliente.activate()
        return self

    def __exit__(self, *a):
        self.cliente.deactivate()
        self.cliente.close()

    def _processar(self, _quadros):
        self.saida.clear_buffer()
        with self._m:
            lote = self._fila.pop(0) if self._fila else []
        for m in lote:
            self.saida.write_midi_event(0, bytes(m))
        for _desvio, dados in self.entrada.incoming_midi_events():
            self.recebidas.append(list(bytes(dados)))

    def enviar(self, m):
        self.enviar_lote([m])

    def enviar_lote(self, ms):
        with self._m:
            self._fila.append(list(ms))

    def nova_porta(self, nome):
        self.extras[nome] = self.cliente.midi_outports.register(nome)

    def remover_porta(self, nome):
        self.extras.pop(nome).unregister()
