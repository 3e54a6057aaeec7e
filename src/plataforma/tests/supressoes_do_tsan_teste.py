"""scripts/tsan.supp and scripts/relatos_do_tsan.py against a race between our code and GLib
(corrida_com_glib.cpp): under the suppressions it is reported as it is without them, once (our
write against GLib's free), and the reader of tsan.sh's reports keeps it."""
import glob
import os
import subprocess
import sys
import tempfile
import unittest

BINARIO, SUPRESSOES = sys.argv.pop(1), sys.argv.pop(1)
LEITOR = os.path.join(os.path.dirname(SUPRESSOES), "relatos_do_tsan.py")
AVISO = "WARNING: ThreadSanitizer: data race"


def rodar(opcoes):
    env = dict(os.environ)
    # Its own options whole: the report this test expects must not reach tsan.sh's folder.
    env["TSAN_OPTIONS"] = "halt_on_error=0 exitcode=66 " + opcoes
    r = subprocess.run([BINARIO], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=120)
    return r.returncode, r.stderr


class SupressoesDoTsan(unittest.TestCase):
    def test_corrida_com_o_free_da_glib_e_relatada(self):
        for nome, opcoes in (("sem supressões", ""), ("com scripts/tsan.supp", "suppressions=" + SUPRESSOES)):
            with self.subTest(nome):
                codigo, erros = rodar(opcoes)
                self.assertEqual(erros.count(AVISO), 1, erros)
                self.assertIn("corrida_com_glib.cpp", erros)
                self.assertIn("(libglib-2.0.so", erros)
                self.assertEqual(codigo, 66, erros)

    def test_o_leitor_dos_relatos_a_mantem(self):
        with tempfile.TemporaryDirectory(prefix="qz-tsan-") as pasta:
            rodar(f"suppressions={SUPRESSOES} log_path={pasta}/tsan")
            relatos = glob.glob(pasta + "/tsan*")
            self.assertTrue(relatos)
            r = subprocess.run(["/usr/bin/python3", LEITOR, *relatos], capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(r.stderr.count(AVISO), 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
