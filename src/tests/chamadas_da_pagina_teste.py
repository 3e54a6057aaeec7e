"""What the page's calls may hold of the program, through the headless shell with a fresh home:
one oversized store call does not hold the store; and the programs the program starts (a terminal
browser standing in for xdg-open, the notifier, the sound settings) read nothing of its standard
input and write nothing into its standard output."""
import json
import os
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que  # noqa: E402

BINARIO = sys.argv.pop(1)

# The program's own bounds and texts (src/casca/armazem_duravel.hpp).
CHAVES_DEMAIS = "chaves demais: no máximo 10000 por chamada"


def latencia(q, cmd, args=None, prazo=60):
    """Seconds from the send of a call to its answer, and the answer."""
    antes = time.monotonic()
    r = q.chamar(cmd, args, prazo=prazo)
    return time.monotonic() - antes, r


class ArmazemAtrasDeUmaCargaGrande(unittest.TestCase):
    def test_um_set_nao_espera_uma_carga_enorme(self):
        with tempfile.TemporaryDirectory(prefix="qz-carga-") as tmp, CascaSemJanela(BINARIO, pasta=tmp) as q:
            for k in range(20):
                self.assertIn("ok", q.chamar("durable_set", {"chave": "k%d" % k, "valor": str(k)}))
            milhao = ["chave-%d" % k for k in range(1000000)]
            # The reference: a call of the same length that stops at its first path.
            referencia, r = latencia(q, "demo_som_info", {"arquivos": milhao}, prazo=120)
            self.assertIn("erro", r)

            grande = q.pedir("durable_load_keys", {"chaves": milhao})
            antes = time.monotonic()
            r = q.chamar("durable_set", {"chave": "depois", "valor": "ok"}, prazo=120)
            demora = time.monotonic() - antes
            self.assertIn("ok", r)
            self.assertLess(demora, 2.0 + 3 * referencia, "a set waited behind a load of a million keys")
            self.assertIn("erro", q.esperar(lambda m: m.get("id") == grande, prazo=120))

            # The most one call may ask for is served whole.
            chaves = ["k%d" % k for k in range(20)] + ["nada-%d" % k for k in range(10000 - 20)]
            carga = q.chamar("durable_load_keys", {"chaves": chaves}, prazo=120)["ok"]
            self.assertEqual(carga["valores"], {"k%d" % k: str(k) for k in range(20)})
            self.assertEqual(q.chamar("durable_load_keys", {"chaves": chaves + ["um-a-mais"]}).get("erro"),
                             CHAVES_DEMAIS)
            self.assertEqual(q.chamar("durable_load_all", {"adiar": ["p%d" % k for k in range(1001)]}).get("erro"),
                             "prefixos demais em adiar: no máximo 1000 por chamada")
            self.assertEqual(q.fechar(prazo=60), 0)


# A terminal browser's stand-in, as Debian's xdg-open falls back to without a desktop: it says
# what it was given (its process and group, where its descriptors lead), writes a listing, reads
# a key from its standard input, and leaves a mark when it is done.
AJUDANTE = """#!/usr/bin/python3 -I
import json, os, sys
marca = os.path.join(os.environ["QZ_MARCAS"], "%s.%d" % (os.path.basename(sys.argv[0]), os.getpid()))
fds = {}
for n in os.listdir("/proc/self/fd"):
    try:
        fds[n] = os.readlink("/proc/self/fd/" + n)
    except OSError:
        pass
with open(marca + ".json", "w") as f:
    json.dump({"pid": os.getpid(), "grupo": os.getpgid(0), "fds": fds}, f)
for i in range(300):
    sys.stdout.write("lixo %d: -rw-r--r-- 1 usuario usuario 4096 arquivo-%d.txt\\n" % (i, i))
sys.stdout.flush()
os.read(0, 1)
open(marca + ".fim", "w").close()
"""


class ProgramasIniciados(unittest.TestCase):
    def test_ajudantes_nao_leem_nem_escrevem_nas_chamadas(self):
        with tempfile.TemporaryDirectory(prefix="qz-ajudantes-") as tmp:
            pasta_bin, marcas = os.path.join(tmp, "bin"), os.path.join(tmp, "marcas")
            os.makedirs(pasta_bin)
            os.makedirs(marcas)
            for nome in ("xdg-open", "notify-send", "gnome-control-center"):
                caminho = os.path.join(pasta_bin, nome)
                with open(caminho, "w") as f:
                    f.write(AJUDANTE)
                os.chmod(caminho, 0o755)
            env = {"PATH": pasta_bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "QZ_MARCAS": marcas,
                   "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(tmp, "sem-barramento")}
            with CascaSemJanela(BINARIO, env=env, pasta=tmp) as q:
                documento = os.path.join(tmp, "musica.wav")
                open(documento, "w").close()
                chamadas = [("demo_mostrar_pasta", {}), ("plugin:opener|open_url", {"url": "https://example.org/"}),
                            ("plugin:opener|reveal_item_in_dir", {"path": tmp}),
                            ("plugin:notification|notify", {"title": "QZ", "body": "gravando"}),
                            ("studio_mostrar_no_finder", {"caminho": documento}),
                            ("studio_abrir_ajustes_microfone", {})]
                for c, a in chamadas:
                    r = q.chamar(c, a, prazo=60)
                    self.assertTrue("ok" in r or "erro" in r, (c, r))
                iniciados = len(chamadas)
                self.assertTrue(ate_que(lambda: len([n for n in os.listdir(marcas) if n.endswith(".json")])
                                        >= iniciados, prazo=30), os.listdir(marcas))
                # The calls after them are read whole, and answered.
                for k in range(20):
                    self.assertIn("ok", q.chamar("studio_disponivel", prazo=30), k)
                self.assertTrue(ate_que(lambda: len([n for n in os.listdir(marcas) if n.endswith(".fim")])
                                        >= iniciados, prazo=30), os.listdir(marcas))
                self.assertEqual(q.fechar(prazo=60), 0)
                self.assertEqual(q.estranhas, [], "lines that are not JSON in the answers")

            for nome in sorted(n for n in os.listdir(marcas) if n.endswith(".json")):
                with open(os.path.join(marcas, nome)) as f:
                    visto = json.load(f)
                self.assertEqual(visto["grupo"], visto["pid"], "%s is in a process group of its own" % nome)
                fds = visto["fds"]
                self.assertEqual(fds.get("0"), "/dev/null", nome)
                self.assertEqual(fds.get("1"), "/dev/null", nome)
                outros = {k: v for k, v in fds.items() if k not in ("0", "1", "2") and re.match(r"(pipe|socket):", v)}
                self.assertEqual(outros, {}, "%s holds descriptors of the program" % nome)


if __name__ == "__main__":
    unittest.main()
