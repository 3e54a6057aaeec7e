#!/usr/bin/python3
"""The rooms of src/ keep their layers in the build itself: a probe file compiled with the flags
of one room's own source (from the build's compile_commands.json) may include the headers of the
rooms below it, and fails to compile when it includes a room above it or another console family,
whether the include is quoted, in angle brackets or behind a macro.

  salas_na_compilacao_teste.py [BUILD]   (default: $QZ_BUILD)
"""

import json
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

RAIZ = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("QZ_BUILD", "")

CASOS = [
    # (what, room whose flags the probe takes, probe, compiles?)
    ("a family sees the model and the helpers below it", "src/mesas/ui",
     '#include <mesas/mod.hpp>\n#include "rede/endereco.hpp"\n#include "plataforma/sistema.hpp"\n', True),
    ("a family including another family's table through <...>", "src/mesas/ui",
     "#include <mesas/x32/x32_tabela.hpp>\n", False),
    ("a family including another family's table in quotes", "src/mesas/studiolive",
     '#include "mesas/x32/x32_tabela.hpp"\n', False),
    ("the family-neutral model including a family", "src/mesas",
     '#include "mesas/x32/x32_tabela.hpp"\n', False),
    ("the network helpers including the shell's stores above them", "src/rede",
     "#include <casca/respostas.hpp>\n", False),
    ("the Linux layer including the network helpers above it, behind a macro", "src/plataforma",
     '#define QZ_CABECALHO "rede/endereco.hpp"\n#include QZ_CABECALHO\n', False),
    ("a room including the command table, which only the start-up may", "src/casca",
     '#include "comandos/despachante.hpp"\n', False),
    ("a studio room including one after it", "src/studio/plugins",
     '#include "studio/sessao/microfone.hpp"\n', False),
    ("a studio room sees the rooms before it", "src/studio/sessao",
     '#include "studio/em_curso/vigia.hpp"\n#include "casca/respostas.hpp"\n', True),
    # The window toolkit is on the window's room's include path alone.
    ("the window's room compiles with GTK and WebKitGTK", "src/janela",
     '#include <gtk/gtk.h>\n#include <webkit2/webkit2.h>\n#include "plataforma/janelas.hpp"\n', True),
    ("the start-up opens the window through a header without the toolkit", "src",
     '#include "janela/com_janela.hpp"\n', True),
    ("the start-up without the toolkit's headers", "src", "#include <gtk/gtk.h>\n", False),
    ("the Linux layer below the window, without WebKitGTK", "src/plataforma", "#include <webkit2/webkit2.h>\n", False),
    ("a room below the window including its GTK header", "src/iem_host", '#include "janela/janela_gtk.hpp"\n', False),
] + [
    (f"{sala} without GTK", sala, "#include <gtk/gtk.h>\n", False)
    for sala in ("src/mesas/x32", "src/nucleo", "src/rede", "src/iem_host", "src/plataforma")
] + [
    ("the start-up sees every room", "src",
     '#include "comandos/despachante.hpp"\n#include "mesas/x32/x32_tabela.hpp"\n', True),
]


def comandos_das_salas():
    """Each room's compile command of one of its own sources, by the room's folder."""
    with open(os.path.join(BUILD, "compile_commands.json"), encoding="utf-8") as f:
        entradas = json.load(f)
    salas = {}
    for e in entradas:
        fonte = os.path.relpath(os.path.join(e["directory"], e["file"]), RAIZ)
        if not fonte.startswith("src" + os.sep) or not fonte.endswith(".cpp"):
            continue
        salas.setdefault(os.path.dirname(fonte), e)
    return salas


def compilar(entrada, texto):
    """Compiles `texto` alone with the include flags, definitions and precompiled header of the
    entry's own source, checking syntax only; returns (ok, compiler's output)."""
    argumentos = entrada.get("arguments") or shlex.split(entrada["command"])
    if os.path.basename(argumentos[0]) == "ccache":
        argumentos = argumentos[1:]
    fonte = entrada["file"]
    saida = [argumentos[0]]
    pular = False
    for a in argumentos[1:]:
        if pular:
            pular = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            pular = True
            continue
        if a in ("-c", "-MD", "-MMD") or a == fonte or os.path.join(entrada["directory"], a) == fonte:
            continue
        saida.append(a)
    with tempfile.TemporaryDirectory() as pasta:
        sonda = os.path.join(pasta, "sonda.cpp")
        with open(sonda, "w", encoding="utf-8") as f:
            f.write(texto + "int main() { return 0; }\n")
        r = subprocess.run(saida + ["-fsyntax-only", sonda], cwd=entrada["directory"],
                           capture_output=True, text=True, timeout=120, stdin=subprocess.DEVNULL)
    return r.returncode == 0, r.stdout + r.stderr


class SalasNaCompilacao(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.salas = comandos_das_salas()

    def test_casos(self):
        for nome, sala, texto, compila in CASOS:
            with self.subTest(nome):
                self.assertIn(sala, self.salas, f"no compile command of a source of {sala}")
                ok, saida = compilar(self.salas[sala], texto)
                self.assertEqual(ok, compila, saida)
                if not compila:
                    # Refused for the header it cannot see, not for anything else.
                    self.assertIn("No such file or directory", saida)


if __name__ == "__main__":
    if not BUILD:
        sys.exit("salas_na_compilacao_teste.py BUILD (or QZ_BUILD)")
    unittest.main()
