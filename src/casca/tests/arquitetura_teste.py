"""The updater names the architecture the program was built for: the header that names it,
compiled for each target the update server knows."""
import os
import shutil
import subprocess
import unittest

CABECALHO = os.path.join(os.environ["QZ_RAIZ"], "src", "casca", "arquitetura.hpp")
ALVOS = [
    ("x86_64-linux-gnu", "x86_64"),
    ("aarch64-linux-gnu", "aarch64"),
    ("i686-linux-gnu", "i686"),
    ("armv7a-linux-gnueabihf", "armv7"),
    ("riscv64-linux-gnu", "riscv64"),
    ("powerpc64le-linux-gnu", "powerpc64le"),
]
TESTE = """#include "%s"
constexpr bool igual(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}
static_assert(igual(qz::casca::ARQUITETURA, "%s"), "wrong architecture name");
"""


def compilar(compilador, alvo, esperado):
    argv = [compilador, "-std=c++2b", "-fsyntax-only", "-x", "c++", "-"]
    if alvo:
        argv[1:1] = ["--target=" + alvo]
    return subprocess.run(argv, input=(TESTE % (CABECALHO, esperado)).encode(), capture_output=True, timeout=60)


class Arquitetura(unittest.TestCase):
    @unittest.skipUnless(shutil.which("clang++"), "clang++ is missing")
    def test_cada_alvo_tem_o_seu_nome(self):
        for alvo, esperado in ALVOS:
            with self.subTest(alvo=alvo):
                p = compilar("clang++", alvo, esperado)
                self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))
        # The check does tell names apart.
        self.assertNotEqual(compilar("clang++", "aarch64-linux-gnu", "x86_64").returncode, 0)

    def test_o_compilador_da_casa(self):
        maquina = os.uname().machine
        esperado = {"i386": "i686", "i586": "i686", "ppc64le": "powerpc64le"}.get(maquina, maquina)
        if esperado.startswith("armv7"):
            esperado = "armv7"
        p = compilar("g++", None, esperado)
        self.assertEqual(p.returncode, 0, p.stderr.decode(errors="replace"))


if __name__ == "__main__":
    unittest.main()
