"""scripts/tsan.supp against a race between our code and GLib (corrida_com_glib.cpp): it is
reported under the suppressions as it is without them, once: our write against GLib's free."""
import os
import subprocess
import sys
import unittest

BINARIO, SUPRESSOES = sys.argv.pop(1), sys.argv.pop(1)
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


if __name__ == "__main__":
    unittest.main()
