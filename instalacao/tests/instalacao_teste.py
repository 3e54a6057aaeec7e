"""Installs the build into a temporary prefix as a user or a package would (`cmake --install`),
validates the desktop entry and the AppStream metadata with Debian's own tools, and starts the
installed qz-control without a window and with no setting: it answers, finds the installed
qz-plugins and its ready-made demo list, and makes its data folders private (0700). The
installed programs are stripped, and gdb reads their symbols through the debug files the install
keeps apart.

usage: instalacao_teste.py CMAKE BUILD_DIR QZ_CONTROL QZ_PLUGINS (the last two: the build's own)
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, bytes_da_resposta  # noqa: E402

CMAKE, BUILD, QZ_CONTROL, QZ_PLUGINS = sys.argv[1:5]
del sys.argv[1:5]
ID = "com.dunmere.velmo16controller"
NAO_ACHOU_O_HOST = "O DO Revera não achou o módulo de plugins. Reinstale o QZ Control."


class Instalacao(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qz-instalacao-")
        cls.prefixo = os.path.join(cls.tmp.name, "prefixo")
        r = subprocess.run([CMAKE, "--install", BUILD, "--prefix", cls.prefixo], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stdout + r.stderr

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def caminho(self, *partes):
        return os.path.join(self.prefixo, *partes)

    def test_os_arquivos_instalados_e_validos(self):
        for partes in (("bin", "qz-control"), ("libexec", "qz-control", "qz-plugins")):
            c = self.caminho(*partes)
            self.assertTrue(os.path.isfile(c) and os.access(c, os.X_OK), c)
        self.assertTrue(os.path.isfile(self.caminho("share", "qz-control", "multipistas-demo", "lista.json")))
        self.assertTrue(os.path.isfile(self.caminho("share", "icons", "hicolor", "scalable", "apps", ID + ".svg")))
        entrada = self.caminho("share", "applications", ID + ".desktop")
        metainfo = self.caminho("share", "metainfo", ID + ".metainfo.xml")
        for argv in (["desktop-file-validate", entrada], ["appstreamcli", "validate", "--no-net", metainfo]):
            with self.subTest(ferramenta=argv[0]):
                if not shutil.which(argv[0]):
                    self.fail(argv[0] + " is not installed (scripts/instalar-dependencias.sh --testes installs it)")
                r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertNotIn("warning", (r.stdout + r.stderr).lower())
        with open(entrada, encoding="utf-8") as f:
            linhas = f.read().splitlines()
        self.assertIn("Exec=qz-control", linhas)
        self.assertIn("Icon=" + ID, linhas)

    def rodar(self, *argv):
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace",
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def test_programas_despidos_e_a_depuracao_a_parte(self):
        depuracao = self.caminho("lib", "debug")
        for partes, do_build in ((("bin", "qz-control"), QZ_CONTROL),
                                 (("libexec", "qz-control", "qz-plugins"), QZ_PLUGINS)):
            with self.subTest(programa=partes[-1]):
                c = self.caminho(*partes)
                self.assertNotRegex(self.rodar("readelf", "-S", "-W", c), r"\.debug_|\.symtab")
                # The size of the build's program stripped, and its debug link's few bytes.
                despido = os.path.join(self.tmp.name, partes[-1] + ".despido")
                self.rodar("objcopy", "--strip-all", do_build, despido)
                self.assertLessEqual(os.path.getsize(c), os.path.getsize(despido) + 4096)
                # The debug link names the file the build id places in PREFIX/lib/debug.
                m = re.search(r"Build ID: ([0-9a-f]{2})([0-9a-f]+)", self.rodar("readelf", "-n", c))
                self.assertTrue(m)
                arquivo = os.path.join(depuracao, ".build-id", m.group(1), m.group(2) + ".debug")
                ligacao = re.search(r"\[\s*0\]\s+(\S+)", self.rodar("readelf", "-p", ".gnu_debuglink", c))
                self.assertTrue(ligacao)
                self.assertEqual(ligacao.group(1), os.path.basename(arquivo))
                self.assertRegex(self.rodar("readelf", "-S", "-W", arquivo), r"\.debug_info")
                # gdb, not running it, finds main's source line through that file alone.
                if not shutil.which("gdb"):
                    self.fail("gdb is not installed (scripts/instalar-dependencias.sh --testes installs it)")
                linha = self.rodar("gdb", "-batch", "-nx", "-iex", "set debug-file-directory " + depuracao,
                                   "-ex", "info line main", c)
                self.assertRegex(linha, r'Line \d+ of "[^"]*/main\.cpp" starts at address')

    def test_o_programa_instalado_acha_o_que_precisa(self):
        # No setting: the program finds its host and resources from where it is installed.
        with mock.patch.dict(os.environ):
            os.environ.pop("QZ_PLUGINS_BIN", None)
            os.environ.pop("QZ_RECURSOS", None)
            q = CascaSemJanela(self.caminho("bin", "qz-control"))
        with q:
            self.assertEqual(q.chamar("studio_disponivel").get("ok"), True)
            # The catalogue is the plug-in host's answer: it is there only if the host was found.
            r = q.chamar("studio_vst_catalogo", {"recarregar": True}, prazo=120)
            self.assertNotEqual(r.get("erro"), NAO_ACHOU_O_HOST)
            self.assertIsInstance(r.get("ok"), list, r)
            # A file of the installed ready-made folder is one of the demo's own.
            lista = self.caminho("share", "qz-control", "multipistas-demo", "lista.json")
            with open(lista, "rb") as f:
                self.assertEqual(bytes_da_resposta(q.chamar("demo_som_arquivo", {"caminho": lista})), f.read())
            self.assertEqual(q.chamar("demo_multipistas", prazo=30).get("ok"), [])
            for pasta in (os.path.join(q.pasta, "data", ID), os.path.join(q.pasta, "config", ID)):
                self.assertEqual(stat.S_IMODE(os.stat(pasta).st_mode), 0o700, pasta)
            self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
