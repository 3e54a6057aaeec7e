#!/usr/bin/python3
"""The folder-arrow check on small trees written by each case: what it must refuse (naming the
include line) and what it must let through."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "verificar-camadas.py")

# Every tree has the program's rooms, seen by their path below src/ as qz_sala makes them.
BASE = {
    "src/CMakeLists.txt": "qz_raiz_da_sala(qz-control-biblioteca)\n",
    "src/casca/CMakeLists.txt": "qz_sala(qz-casca USA qz-plataforma)\n",
    "src/plataforma/janela.hpp": "#pragma once\n",
    "src/casca/cofre.hpp": '#pragma once\n#include "plataforma/janela.hpp"\n',
    "src/mesas/driver.hpp": "#pragma once\n",
    "src/mesas/x32/x32.hpp": '#pragma once\n#include "mesas/driver.hpp"\n',
    "src/mesas/ui/ui.hpp": '#pragma once\n#include "mesas/driver.hpp"\n',
    "src/descoberta/sondagem.hpp": '#pragma once\n#include "mesas/driver.hpp"\n',
    "src/comandos/despachante.hpp": '#pragma once\n#include "casca/cofre.hpp"\n#include "mesas/x32/x32.hpp"\n',
    "src/inicio.cpp": '#include "comandos/despachante.hpp"\n',
    "libs/qz-comum/CMakeLists.txt": "target_include_directories(qz-comum PUBLIC include)\n",
    "libs/qz-comum/include/qz-comum/bytes.hpp": "#pragma once\n",
    "libs/qz-dsp/CMakeLists.txt": "target_include_directories(qz-dsp PUBLIC include)\n",
    "libs/qz-dsp/include/qz-dsp/eq.hpp": '#pragma once\n#include "qz-comum/bytes.hpp"\n',
}

CASOS = [
    # (what, files added to BASE, refused?, texts the output must hold)
    ("the base tree", {}, False, ["no loop, none upward"]),
    ("a loop through the console model and discovery",
     {"src/mesas/quem.cpp": '#include "mesas/driver.hpp"\n#include "descoberta/sondagem.hpp"\n'},
     True, ["folders that include each other", "src/descoberta -> src/mesas",
            'src/mesas/quem.cpp:2: #include "descoberta/sondagem.hpp"']),
    ("a family reaching into another",
     {"src/mesas/ui/ui_busca.cpp": '#include "mesas/x32/x32.hpp"\n'},
     True, ["src/mesas/ui includes another console family, src/mesas/x32",
            'src/mesas/ui/ui_busca.cpp:1: #include "mesas/x32/x32.hpp"']),
    ("a new family, listed nowhere in the check, reaching into another; its fuzz harness too",
     {"src/mesas/nova/nova.hpp": '#pragma once\n#include "mesas/driver.hpp"\n',
      "src/mesas/nova/fuzz/nova.cpp": '#include "mesas/ui/ui.hpp"\n'},
     True, ["src/mesas/nova includes another console family, src/mesas/ui",
            'src/mesas/nova/fuzz/nova.cpp:1: #include "mesas/ui/ui.hpp"']),
    ("a test of a low folder through the dispatcher",
     {"src/casca/tests/cofre_testes.cpp": '#include "comandos/despachante.hpp"\n'},
     True, ["src/casca", 'src/casca/tests/cofre_testes.cpp:1: #include "comandos/despachante.hpp"']),
    ("a shared test kit that reaches the dispatcher ties its users to it",
     {"src/tests/chamador_de_teste.hpp": '#pragma once\n#include "comandos/despachante.hpp"\n',
      "src/casca/tests/cofre_testes.cpp": '#include "tests/chamador_de_teste.hpp"\n'},
     True, ["src/casca -> src/tests/chamador_de_teste.hpp",
            'src/tests/chamador_de_teste.hpp:2: #include "comandos/despachante.hpp"']),
    ("a shared test kit of plain helpers ties nobody",
     {"src/tests/servidor_de_teste.hpp": '#pragma once\n#include "plataforma/janela.hpp"\n',
      "src/casca/tests/cofre_testes.cpp": '#include "tests/servidor_de_teste.hpp"\n'},
     False, ["no loop, none upward"]),
    ("a test kit reaching above its own folder",
     {"src/plataforma/tests/casca_de_teste.hpp": '#pragma once\n#include "casca/cofre.hpp"\n',
      "src/plataforma/tests/janela_testes.cpp": '#include "casca_de_teste.hpp"\n'},
     True, ["src/plataforma includes src/casca, which is above it",
            'src/plataforma/tests/casca_de_teste.hpp:2: #include "casca/cofre.hpp"']),
    ("a family's test using another family's kit",
     {"src/mesas/x32/tests/x32_ajuda.hpp": '#pragma once\n#include "mesas/x32/x32.hpp"\n',
      "src/mesas/ui/tests/ui_testes.cpp": '#include "mesas/x32/tests/x32_ajuda.hpp"\n'},
     True, ["src/mesas/ui includes another console family, src/mesas/x32",
            'src/mesas/ui/tests/ui_testes.cpp:1: #include "mesas/x32/tests/x32_ajuda.hpp"']),
    ("the model's kit shared by the families",
     {"src/mesas/tests/mesas_ajuda.hpp": '#pragma once\n#include "mesas/driver.hpp"\n',
      "src/mesas/ui/tests/ui_testes.cpp": '#include "mesas/tests/mesas_ajuda.hpp"\n',
      "src/mesas/x32/tests/x32_testes.cpp": '#include "mesas/tests/mesas_ajuda.hpp"\n'},
     False, ["no loop, none upward"]),
    ("an arrow upward without a loop",
     {"src/plataforma/janela.cpp": '#include "casca/cofre.hpp"\n'},
     True, ["src/plataforma includes src/casca, which is above it",
            'src/plataforma/janela.cpp:1: #include "casca/cofre.hpp"']),
    ("a library reaching into the program",
     {"libs/qz-dsp/src/eq.cpp": '#include "qz-dsp/eq.hpp"\n#include "mesas/driver.hpp"\n'},
     True, ['libs/qz-dsp/src/eq.cpp:2: #include "mesas/driver.hpp"']),
    ("a header beside the file is the one included",
     {"src/casca/janela.hpp": "#pragma once\n", "src/casca/cofre.cpp": '#include "janela.hpp"\n'},
     False, ["no loop, none upward"]),
    ("a folder the order does not know",
     {"src/novidade/a.cpp": '#include "mesas/driver.hpp"\n'},
     True, ["src/novidade: folder without a place in the order"]),
    ("a family reaching into another through <...>",
     {"src/mesas/ui/ui_busca.cpp": '#include <vector>\n#include <mesas/x32/x32.hpp>\n'},
     True, ["src/mesas/ui includes another console family, src/mesas/x32",
            "src/mesas/ui/ui_busca.cpp:2: #include <mesas/x32/x32.hpp>"]),
    ("an arrow upward through <...>",
     {"src/plataforma/janela.cpp": "#include <casca/cofre.hpp>\n"},
     True, ["src/plataforma includes src/casca, which is above it",
            "src/plataforma/janela.cpp:1: #include <casca/cofre.hpp>"]),
    # A header of casca's own beside the file shadows the model's for a quoted include only.
    ("a quoted include finds the header beside the file first",
     {"src/casca/include/mesas/driver.hpp": "#pragma once\n",
      "src/casca/include/a.hpp": '#pragma once\n#include "mesas/driver.hpp"\n'},
     False, ["no loop, none upward"]),
    ("<...> looks only in the include roots, never beside the file",
     {"src/casca/include/mesas/driver.hpp": "#pragma once\n",
      "src/casca/include/a.hpp": "#pragma once\n#include <mesas/driver.hpp>\n"},
     True, ["src/casca includes src/mesas, which is above it",
            "src/casca/include/a.hpp:2: #include <mesas/driver.hpp>"]),
    ("the program including a test kit, even its own folder's",
     {"src/mesas/tests/mesas_ajuda.hpp": '#pragma once\n#include "mesas/driver.hpp"\n',
      "src/mesas/osc.cpp": '#include "mesas/driver.hpp"\n#include "mesas/tests/mesas_ajuda.hpp"\n',
      "src/tests/servidor_de_teste.hpp": "#pragma once\n",
      "src/casca/cofre.cpp": '#include <tests/servidor_de_teste.hpp>\n'},
     True, ["src/mesas/osc.cpp is not a test, but includes the test kit src/mesas/tests/mesas_ajuda.hpp",
            'src/mesas/osc.cpp:2: #include "mesas/tests/mesas_ajuda.hpp"',
            "src/casca/cofre.cpp is not a test, but includes the test kit src/tests/servidor_de_teste.hpp",
            "src/casca/cofre.cpp:1: #include <tests/servidor_de_teste.hpp>"]),
    ("a library including a kit of the shared tests folder",
     {"tests/apoio/par.hpp": "#pragma once\n",
      "libs/qz-dsp/CMakeLists.txt": "target_include_directories(qz-dsp PUBLIC include PRIVATE ${PROJECT_SOURCE_DIR}/tests)\n",
      "libs/qz-dsp/src/eq.cpp": '#include "qz-dsp/eq.hpp"\n#include "apoio/par.hpp"\n'},
     True, ["libs/qz-dsp/src/eq.cpp is not a test, but includes the test kit tests/apoio/par.hpp"]),
    ("tests, test kits and fuzz harnesses may use kits",
     {"src/mesas/tests/mesas_ajuda.hpp": '#pragma once\n#include "mesas/driver.hpp"\n',
      "src/mesas/x32/tests/x32_ajuda.hpp": '#pragma once\n#include "mesas/tests/mesas_ajuda.hpp"\n',
      "src/mesas/x32/tests/x32_testes.cpp": '#include "mesas/x32/tests/x32_ajuda.hpp"\n',
      "src/mesas/x32/fuzz/x32.cpp": '#include <mesas/tests/mesas_ajuda.hpp>\n'},
     False, ["no loop, none upward"]),
    # The window toolkit stays in the window's room.
    ("rooms other than the window's including GTK or WebKit",
     {"src/mesas/x32/x32_busca.cpp": '#include "mesas/x32/x32.hpp"\n#include <gtk/gtk.h>\n',
      "src/plataforma/moldura.cpp": '#include <webkit2/webkit2.h>\n',
      "src/casca/tests/cofre_testes.cpp": '#include <gdk/gdkx.h>\n'},
     True, ["src/mesas/x32 includes the window toolkit, which only src/janela may:",
            "src/mesas/x32/x32_busca.cpp:2: #include <gtk/gtk.h>",
            "src/plataforma/moldura.cpp:1: #include <webkit2/webkit2.h>",
            "src/casca/tests/cofre_testes.cpp:1: #include <gdk/gdkx.h>"]),
    ("a room below including the window's room",
     {"src/janela/janela_gtk.hpp": '#pragma once\n#include <gtk/gtk.h>\n',
      "src/casca/cofre.cpp": '#include "janela/janela_gtk.hpp"\n'},
     True, ["src/casca includes src/janela, which is above it",
            'src/casca/cofre.cpp:1: #include "janela/janela_gtk.hpp"']),
    ("the window's room and its tests with the toolkit, the start-up's tests through its header",
     {"src/janela/janela_gtk.hpp": '#pragma once\n#include <gtk/gtk.h>\n#include "plataforma/janela.hpp"\n',
      "src/janela/janela_gtk.cpp": '#include "janela/janela_gtk.hpp"\n#include <webkit2/webkit2.h>\n',
      "src/janela/tests/gtk_testes.cpp": '#include <gdk/gdk.h>\n',
      "src/tests/janela_gtk_testes.cpp": '#include "janela/janela_gtk.hpp"\n'},
     False, ["no loop, none upward"]),
    ("system and generated headers are left out",
     {"src/casca/a.cpp": '#include <vector>\n#include "versao.hpp"\n#include "ativos_gerados.hpp"\n'},
     False, ["no loop, none upward"]),
]


def verificar(arvore):
    with tempfile.TemporaryDirectory() as raiz:
        for nome, texto in arvore.items():
            caminho = os.path.join(raiz, nome)
            os.makedirs(os.path.dirname(caminho), exist_ok=True)
            with open(caminho, "w", encoding="utf-8") as f:
                f.write(texto)
        r = subprocess.run([sys.executable, SCRIPT, "--raiz", raiz], capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout + r.stderr


class VerificarCamadas(unittest.TestCase):
    def test_casos(self):
        for nome, extras, recusa, textos in CASOS:
            with self.subTest(nome):
                rc, saida = verificar({**BASE, **extras})
                self.assertEqual(rc, 1 if recusa else 0, saida)
                for t in textos:
                    self.assertIn(t, saida)


if __name__ == "__main__":
    unittest.main()
