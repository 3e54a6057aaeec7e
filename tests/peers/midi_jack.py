"""A JACK server with the dummy driver and a MIDI peer on it, for the MIDI tests.

    with ServidorJack() as j:              # jackd -n <a free name> -d dummy, started here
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
import tempfile
import threading
import time

import jack

from namespace_de_montagem import reexecutar_em_montagem_propria

_MARCA_SHM = "QZ_SHM_PROPRIA"


# Makes the mount that holds /dev/shm private to the new namespace (so that nothing mounted here
# reaches the machine's), then mounts an empty tmpfs on /dev/shm.
_SHM_PROPRIA = ('m=$(findmnt -n -o TARGET -T /dev/shm | head -n 1) && mount --make-rprivate "$m" '
                '&& mount -t tmpfs -o mode=1777 qz-shm /dev/shm')
# Ways to get a mount namespace, in order: as root; as root inside a chroot, whose root is no
# mount point, so unshare cannot make "/" private (the line above makes /dev/shm's mount private
# instead); as a user, inside a user namespace of its own.
_UNSHARE = (["-m"], ["-m", "--propagation", "unchanged"], ["-r", "-m"])


def executar_com_shm_propria():
    """Runs this test process again in a mount namespace of its own with an empty /dev/shm, so
    that its JACK server's files (the server registry, its sockets) are the test's alone and go
    with it. A server that cannot be stopped cleanly leaves its entry in the registry, and eight
    such entries keep any further server from starting (ServidorJack's names make that rarer
    where no namespace can be made). Returns when no namespace can be made here: the test then
    runs on the machine's /dev/shm."""
    reexecutar_em_montagem_propria(_MARCA_SHM, _SHM_PROPRIA, _UNSHARE)


class ServidorJack:
    # Synchronous, with a long client timeout: a cycle starts only once every client has finished
    # the one before. A loaded machine can hold a client past its period; in the default
    # asynchronous mode the peer would then clear and rewrite the port buffer that client is
    # still reading.
    # Names come from a small set: JACK's registry holds eight servers, and an entry left by a
    # server that did not stop cleanly (jackd 1.9 does not end on SIGTERM once a client has
    # gone, so it is killed) is reclaimed only by a new server of the same name. A name that
    # another test's server holds is skipped.
    NOMES = 8

    def __init__(self, periodo=1024):
        self.nome = None
        self.periodo = periodo
        self.proc = None
        self._saida = None

    @staticmethod
    def disponivel():
        return shutil.which("jackd") is not None

    @staticmethod
    def _responde(nome):
        try:
            jack.Client("qzsonda", servername=nome, no_start_server=True).close()
            return True
        except jack.JackError:
            return False

    def __enter__(self):
        for k in range(self.NOMES):
            nome = "qzteste-%d-%d" % (os.getuid(), k)
            if self._responde(nome):
                continue  # another test's server
            codigo, texto = self._iniciar(nome)
            if codigo is None:
                return self
            if "already active" in texto and "Too many" not in texto:
                continue  # taken by a server that came up in between
            raise RuntimeError("jackd did not start (exit %s); it said:\n%s" % (codigo, texto))
        raise RuntimeError("jackd did not start: every one of its %d names is taken" % self.NOMES)

    def _iniciar(self, nome):
        """Starts a server called nome: (None, "") once it answers, else its exit code (or
        "no answer in 15 s") and what it said."""
        self.nome = nome
        # The server's own words go to a file of this test's, shown if it does not come up.
        self._saida = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            ["jackd", "-n", nome, "--no-realtime", "--sync", "--timeout", "10000", "-d", "dummy", "-r", "48000", "-p", str(self.periodo)],
            stdout=self._saida, stderr=subprocess.STDOUT, env=dict(os.environ, JACK_NO_AUDIO_RESERVATION="1"))
        fim = time.monotonic() + 15
        while time.monotonic() < fim:
            if self._responde(nome):
                time.sleep(0.2)
                if self.proc.poll() is None:  # ours, not one that held the name a moment
                    return None, ""
            if self.proc.poll() is not None:
                break
            time.sleep(0.1)
        codigo = self.proc.poll()
        self._parar()
        self._saida.seek(0)
        texto = self._saida.read().decode(errors="replace")
        self.__exit__()
        return (codigo if codigo is not None else "no answer in 15 s"), texto

    def __exit__(self, *a):
        self._parar()
        if self._saida:
            self._saida.close()
            self._saida = None

    def _parar(self):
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
