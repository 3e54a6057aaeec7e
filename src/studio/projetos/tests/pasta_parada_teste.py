"""A project folder on a share that stopped answering (a FUSE double of our own, qz-pasta-parada,
whose chosen paths never answer until the test releases them): many project lists at once are
answered within the limit of a page read with the projects that could be read, the stores and the
quick calls answer meanwhile, and the end of input ends the program while the read still waits."""
import contextlib
import ctypes
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from fuse_parado import executar_em_montagem_propria  # noqa: E402

# The mount is the test's alone where a mount namespace can be made.
executar_em_montagem_propria()

from casca_sem_janela import CascaSemJanela, ate_que, novo_projeto  # noqa: E402

BINARIO = sys.argv.pop(1)
DUPLA = sys.argv.pop(1)
PRAZO_DA_LEITURA = 4.0  # seconds, through QZ_PRAZO_DA_LEITURA_MS
LISTAS = 40  # more than the blocking pool has threads on any machine this runs on
MNT_DETACH = 2


def sem_fuse():
    """Why /dev/fuse cannot be used here, or None."""
    try:
        os.close(os.open("/dev/fuse", os.O_RDWR))
    except OSError as e:
        return "/dev/fuse cannot be used here: %s" % e
    return None


class PastaParada:
    """qz-pasta-parada serving `fonte` at `ponto`, with `parados` never answering. Leaving always
    releases what waits, kills the double and takes the mount away (lazily)."""

    def __init__(self, fonte, ponto, parados):
        self.fonte, self.ponto, self.parados = fonte, ponto, parados
        self.proc = None
        self._linhas = queue.Queue()

    def __enter__(self):
        self.proc = subprocess.Popen([DUPLA, self.fonte, self.ponto] + self.parados, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self._ler, daemon=True).start()
        try:
            pronto = self._linhas.get(timeout=60)
        except queue.Empty:
            pronto = None
        if pronto != "pronto":
            erro = self.proc.stderr.read() if self.proc.poll() is not None else "no answer"
            self.encerrar()
            raise unittest.SkipTest("the FUSE double could not mount: %s" % erro.strip())
        return self

    def __exit__(self, *_):
        self.encerrar()
        libc = ctypes.CDLL(None, use_errno=True)
        libc.umount2(self.ponto.encode(), MNT_DETACH)

    def _ler(self):
        for linha in self.proc.stdout:
            self._linhas.put(linha.strip())

    def presos(self):
        """Requests that wait in the double now."""
        self.proc.stdin.write("contar\n")
        self.proc.stdin.flush()
        return int(self._linhas.get(timeout=30))

    def encerrar(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        with contextlib.suppress(OSError):
            self.proc.stdin.write("soltar\n")
            self.proc.stdin.flush()
        self.proc.kill()
        self.proc.wait(timeout=30)


class PastaQueNaoResponde(unittest.TestCase):
    @unittest.skipIf(sem_fuse(), sem_fuse())
    def test_a_lista_de_projetos_nao_espera_uma_pasta_parada(self):
        with tempfile.TemporaryDirectory(prefix="qz-pasta-parada-") as tmp:
            projetos = os.path.join(tmp, "home", "Music", "QZ Control", "Projetos")
            locais = ["Ensaio %d" % i for i in range(3)]
            for nome in locais:
                novo_projeto(os.path.join(projetos, nome), nome)
            fonte = os.path.join(tmp, "nas")
            novo_projeto(fonte, "Na NAS")
            ponto = os.path.join(projetos, "Na NAS")
            os.makedirs(ponto)
            env = {"QZ_PRAZO_DA_LEITURA_MS": str(int(PRAZO_DA_LEITURA * 1000)),
                   "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(tmp, "sem-barramento")}
            with PastaParada(fonte, ponto, ["/Na NAS.dorevera"]) as nas, \
                    CascaSemJanela(BINARIO, env=env, pasta=tmp) as q, contextlib.ExitStack() as antes_de_fechar:
                # A program held by a read that never returns cannot end: on a failure the double
                # goes first, so the test fails instead of waiting for it.
                antes_de_fechar.callback(nas.encerrar)
                rapidas = [("durable_set", {"chave": "tema", "valor": "claro"}), ("durable_load_all", {}),
                           ("secure_store_load_all", {}), ("demo_multipistas", {}),
                           ("studio_criar_projeto", {"nome": "Novo", "tipo": "vazio", "data": "2026-12-18"})]

                enviadas = [(q.pedir("studio_recentes", {"todos": True}), time.monotonic()) for _ in range(LISTAS)]
                self.assertTrue(ate_que(lambda: nas.presos() >= 1, prazo=60), "nothing reached the stalled file")

                # The stores and the quick calls answer while the lists wait.
                for c, a in rapidas:
                    r = q.chamar(c, a, prazo=60)
                    self.assertIn("ok", r, (c, r))

                # Every list is answered within its limit with the projects that could be read.
                for i, enviada in enviadas:
                    r = q.esperar(lambda m, i=i: m.get("id") == i, prazo=PRAZO_DA_LEITURA + 60)
                    self.assertIn("ok", r, r)
                    nomes = {p["nome"] for p in r["ok"]}
                    self.assertTrue(set(locais) <= nomes, nomes)
                    self.assertNotIn("Na NAS", nomes)
                # One read of the stalled file, however many lists asked.
                self.assertEqual(nas.presos(), 1)

                # A list made after that read's limit leaves the folder out as well.
                r = q.chamar("studio_recentes", {"todos": True}, prazo=PRAZO_DA_LEITURA + 60)
                self.assertTrue(set(locais) | {"Novo"} <= {p["nome"] for p in r["ok"]}, r)

                # The end of input ends the program while the read still waits.
                self.assertEqual(nas.presos(), 1)
                self.assertEqual(q.fechar(prazo=60), 0)


if __name__ == "__main__":
    unittest.main()
