"""The files the program reads or appends to for itself (XDG's user-dirs.dirs, the start-up log,
the stores and their locks) replaced by a FIFO, a link to /dev/zero or a link to /dev/urandom,
through the headless shell with a fresh home: start-up goes on, each call answers promptly with a
clear error or the documented fallback, memory stays small, and the program ends with its input."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402

BINARIO = sys.argv.pop(1)
APP = "com.dunmere.velmo16controller"
SEM_SESSAO = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/qz-bus"}

# Generous against a loaded machine under AddressSanitizer; the faults these catch never answered.
PRONTO = 15.0             # seconds for a call that reads one small file
MEMORIA_MAXIMA = 1 << 30  # bytes of peak resident memory (the /dev/zero fault passed 6 GB)


def tornar_hostil(caminho, tipo):
    os.makedirs(os.path.dirname(caminho), exist_ok=True)
    if tipo == "fifo":
        os.mkfifo(caminho)
    else:
        os.symlink(tipo, caminho)


def pico_de_memoria(pid):
    with open("/proc/%d/status" % pid) as f:
        for linha in f:
            if linha.startswith("VmHWM:"):
                return int(linha.split()[1]) * 1024
    raise AssertionError("no VmHWM")


class ArquivosDoProprioPrograma(unittest.TestCase):
    def chamar_a_tempo(self, q, cmd, args=None):
        inicio = time.monotonic()
        r = q.chamar(cmd, args, prazo=PRONTO * 4)
        demora = time.monotonic() - inicio
        self.assertLess(demora, PRONTO, (cmd, r))
        return r

    def test_user_dirs_registro_e_armazens_hostis(self):
        # Both stores' files, or both stores' locks: each home gets one of the two sets.
        grupos = {
            "arquivos": ["data/%s/secure_store.bin" % APP, "data/%s/ss_seed" % APP,
                         "data/%s/conta/_aparelho/tema.val" % APP],
            "travas": ["data/%s/secure_store.bin.lock" % APP, "data/%s/conta.lock" % APP],
        }
        for tipo in ("fifo", "/dev/zero", "/dev/urandom"):
            for grupo, caminhos in grupos.items():
                with self.subTest(tipo=tipo, grupo=grupo), tempfile.TemporaryDirectory(prefix="qz-proprios-") as pasta:
                    # In place before the program starts: start-up itself reads some of them.
                    for relativo in ["config/user-dirs.dirs", "localappdata/%s/abertura.log" % APP] + caminhos:
                        tornar_hostil(os.path.join(pasta, relativo), tipo)
                    self.rodar(pasta, tipo, grupo)

    def rodar(self, pasta, tipo, grupo):
        with CascaSemJanela(BINARIO, env=SEM_SESSAO, pasta=pasta) as q:
            home = os.path.join(q.pasta, "home")
            # Start-up went on past the log.
            self.assertIn("ok", self.chamar_a_tempo(q, "studio_disponivel"))
            # No user folders to be read: the documented fallback under the home.
            self.assertEqual(self.chamar_a_tempo(q, "studio_pasta_projetos").get("ok"),
                             os.path.join(home, "Music", "QZ Control", "Projetos"))
            self.assertIn("ok", self.chamar_a_tempo(q, "studio_recentes"))
            self.assertIn("ok", self.chamar_a_tempo(q, "demo_multipistas"))
            conjunto = self.chamar_a_tempo(q, "secure_store_set", {"key": "k", "value": "v"})
            duravel = self.chamar_a_tempo(q, "durable_set", {"chave": "outra", "valor": "v"})
            carga = self.chamar_a_tempo(q, "durable_load_keys", {"chaves": ["tema", "outra"]})
            if grupo == "arquivos":
                self.assertEqual(conjunto.get("erro"), "read error: not a regular file")
                self.assertEqual(self.chamar_a_tempo(q, "secure_store_load_all").get("erro"),
                                 "read error: not a regular file")
                self.assertIsNone(duravel["ok"])
                self.assertEqual(carga["ok"], {"valores": {"outra": "v"}, "adiadas": [],
                                               "ilegiveis": ["tema"]})
            else:
                self.assertRegex(conjunto.get("erro", ""), r"^lock error: ")
                self.assertRegex(duravel.get("erro", ""), r"^lock error: ")
                self.assertEqual(carga["ok"], {"valores": {}, "adiadas": [], "ilegiveis": []})
            self.assertLess(pico_de_memoria(q.proc.pid), MEMORIA_MAXIMA)
            self.assertEqual(q.fechar(prazo=60), 0)
            # Nothing was put in the hostile files' places, nor appended through them.
            for relativo in ["config/user-dirs.dirs", "localappdata/%s/abertura.log" % APP]:
                caminho = os.path.join(q.pasta, relativo)
                if tipo == "fifo":
                    self.assertTrue(os.path.exists(caminho) and not os.path.isfile(caminho), relativo)
                else:
                    self.assertEqual(os.readlink(caminho), tipo, relativo)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
