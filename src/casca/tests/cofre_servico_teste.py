"""The secure store's seed wrapped through a real Secret Service (gnome-keyring on a private
session bus), and kept when the service is not there."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

BINARIO = sys.argv.pop(1)
APP = "com.dunmere.velmo16controller"

SESSAO = """
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
printf %s "$SENHA" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null || exit 90
i=0
while ! dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
  i=$((i+1)); [ $i -gt 200 ] && exit 91; sleep 0.05
done
"$QZ_BINARIO" --sem-janela < "$QZ_ENTRADA"
"""


@unittest.skipUnless(shutil.which("gnome-keyring-daemon") and shutil.which("dbus-run-session"),
                     "gnome-keyring or dbus-run-session is missing")
class CofreComServicoDeSegredos(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qz-segredos-")
        self.pasta = self.tmp.name
        self.dados = os.path.join(self.pasta, "data")
        self.app = os.path.join(self.dados, APP)

    def tearDown(self):
        self.tmp.cleanup()

    def rodar(self, chamadas, com_servico=True):
        entrada = os.path.join(self.pasta, "entrada")
        with open(entrada, "w") as f:
            for i, (cmd, args) in enumerate(chamadas, 1):
                f.write(json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n")
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(self.pasta, "home"),
            "XDG_DATA_HOME": self.dados,
            "XDG_CONFIG_HOME": os.path.join(self.pasta, "config"),
            "XDG_RUNTIME_DIR": os.path.join(self.pasta, "run"),
            "LOCALAPPDATA": os.path.join(self.pasta, "local"),
            "QZ_BINARIO": BINARIO, "QZ_ENTRADA": entrada, "SENHA": "senha-do-teste",
        }
        if com_servico:
            p = subprocess.run(["dbus-run-session", "--", "sh", "-c", SESSAO], env=env, capture_output=True,
                               timeout=120)
        else:
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.pasta, "nenhum-barramento")
            with open(entrada) as f:
                p = subprocess.run([BINARIO, "--sem-janela"], env=env, stdin=f, capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        respostas = {}
        for linha in p.stdout.decode().splitlines():
            m = json.loads(linha)
            if "id" in m:
                respostas[m["id"]] = m
        return [respostas[i] for i in range(1, len(chamadas) + 1)], p.stderr.decode(errors="replace")

    def ler(self, nome):
        with open(os.path.join(self.app, nome), "rb") as f:
            return f.read()

    def test_semente_no_servico_e_guardada_sem_ele(self):
        # One call per run: the calls of one run are tasks that may run in any order.
        r, _ = self.rodar([("secure_store_set", {"key": "token", "value": "v1"})])
        self.assertIsNone(r[0]["ok"])
        r, _ = self.rodar([("secure_store_load_all", {})])
        self.assertEqual(r[0]["ok"], {"token": "v1"})
        semente, cofre = self.ler("ss_seed"), self.ler("secure_store.bin")
        self.assertTrue(semente.startswith(b"QZP1S"), semente[:8])
        self.assertFalse(os.path.exists(os.path.join(self.app, ".chave-de-protecao")))

        # The service is briefly missing: an error, and nothing is replaced.
        r, _ = self.rodar([("secure_store_load_all", {}), ("secure_store_set", {"key": "x", "value": "y"})],
                          com_servico=False)
        for resposta in r:
            self.assertEqual(resposta.get("erro"), "data protection error: the Secret Service is not running")
        self.assertEqual(self.ler("ss_seed"), semente)
        self.assertEqual(self.ler("secure_store.bin"), cofre)

        # Back with the service (its keyring unlocked again): everything is there.
        r, _ = self.rodar([("secure_store_load_all", {})])
        self.assertEqual(r[0]["ok"], {"token": "v1"})

        # A keyring that no longer holds our key (another user's, or a new one): the seed does
        # not unwrap, a new one is made and the old store is moved aside.
        shutil.rmtree(os.path.join(self.dados, "keyrings"))
        r, erros = self.rodar([("secure_store_load_all", {})])
        self.assertEqual(r[0]["ok"], {})
        self.assertNotEqual(self.ler("ss_seed"), semente)
        self.assertIn("[secure_store] arquivo ilegível movido para ", erros)


ESPERA_PELO_MUDO = """
/usr/bin/python3 "$QZ_RAIZ/tests/peers/servico_de_segredos_mudo.py" > "$QZ_PRONTO" &
i=0
while ! grep -q pronto "$QZ_PRONTO" 2>/dev/null; do
  i=$((i+1)); [ $i -gt 400 ] && exit 91; sleep 0.05
done
exec "$QZ_BINARIO" --sem-janela
"""


@unittest.skipUnless(shutil.which("dbus-run-session"), "dbus-run-session is missing")
class CofreComServicoMudo(unittest.TestCase):
    """A Secret Service that owns its name and never replies."""

    def test_chamadas_ao_mesmo_tempo_respondem_dentro_do_limite(self):
        sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
        from casca_sem_janela import CascaSemJanela
        with tempfile.TemporaryDirectory(prefix="qz-segredos-mudo-") as pasta:
            envoltorio = os.path.join(pasta, "com-servico-mudo")
            with open(envoltorio, "w") as f:
                f.write("#!/bin/sh\nexec dbus-run-session -- sh -c '%s'\n" % ESPERA_PELO_MUDO.replace("'", "'\\''"))
            os.chmod(envoltorio, 0o755)
            env = {"QZ_BINARIO": BINARIO, "QZ_PRONTO": os.path.join(pasta, "pronto")}
            with CascaSemJanela(envoltorio, env=env, pasta=pasta) as q:
                self.assertIsNone(q.chamar("studio_segurar_saida", {"segurar": False}, prazo=60)["ok"])
                inicio = time.monotonic()
                ids = [q.pedir("secure_store_set", {"key": "k%d" % n, "value": "v"}) for n in range(9)]
                # Unrelated blocking-pool work is not queued behind the store: it is answered
                # before the first store call has waited out its limit.
                outros = [q.pedir(cmd, args) for cmd, args in
                          [("durable_load_all", {}), ("studio_cabecalhos_importar", {"arquivos": []})]]
                # The first call waits out the one limit (a few seconds); those that arrived
                # meanwhile share its error. Before, the ninth answered after some 450 s.
                erros = set()
                for i in ids + outros:
                    q.esperar(lambda m, i=i: m.get("id") == i, prazo=30)
                self.assertLess(time.monotonic() - inicio, 30.0)
                ordem = [m["id"] for m in q.todas if m.get("id") in ids + outros]
                primeira_do_cofre = min(ordem.index(i) for i in ids)
                for i in outros:
                    self.assertLess(ordem.index(i), primeira_do_cofre, q.todas)
                for m in q.todas:
                    if m.get("id") in ids:
                        erros.add(m.get("erro"))
                    elif m.get("id") in outros:
                        self.assertIn("ok", m)
                self.assertEqual(erros, {"data protection error: the Secret Service did not answer in time"})
                self.assertFalse(os.path.exists(os.path.join(pasta, "data", APP, "ss_seed")))
                self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
