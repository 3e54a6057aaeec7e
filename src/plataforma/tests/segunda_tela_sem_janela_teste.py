"""Second-screen windows in the headless shell, on virtual monitors."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402

BINARIO = sys.argv.pop(1)
MONITORES = {
    "monitores": [
        {"nome": "principal", "x": 0, "y": 0, "largura": 1920, "altura": 1080, "area_altura": 1040},
        {"nome": "segundo", "x": 1920, "y": 0, "largura": 2560, "altura": 1440, "escala": 1.5,
         "area_altura": 1392},
    ],
    "cursor": [100, 100],
}


class SegundaTelaSemJanela(unittest.TestCase):
    def test_abre_lembra_e_fecha(self):
        with CascaSemJanela(BINARIO, env={"QZ_MONITORES_VIRTUAIS": json.dumps(MONITORES)}) as q:
            principal = q.esperar(lambda m: m.get("janela_mostrada") == "main")
            self.assertEqual((principal["x"], principal["y"], principal["largura"], principal["altura"],
                              principal["maximizada"]), (152, 50, 1600, 900, True))
            self.assertIs(q.chamar("second_screen_available")["ok"], True)

            q.enviar({"nova_janela": "about:blank#qz-detalhe ", "janela": "main"})
            self.assertIsNone(q.esperar(lambda m: "nova_janela" in m)["janela"])
            q.enviar({"nova_janela": "about:blank#qz-detalhe", "janela": "main"})
            aberta = q.esperar(lambda m: "nova_janela" in m)["janela"]
            self.assertEqual(aberta, "detalhe-1")
            d = q.esperar(lambda m: m.get("janela_mostrada") == "detalhe-1")
            # The scale-1.5 monitor: restored to 2304 x 1253 physical at (1920 + 116, 40).
            self.assertEqual((d["x"], d["y"], d["largura"], d["altura"]), (2036, 40, 2304, 1253))

            # A detail window's page holds no framework operation; the program's commands it may call.
            r = q.chamar("plugin:window|maximize", janela="detalhe-1")
            self.assertEqual(r["erro"], "window.maximize not allowed on window detalhe-1")
            self.assertIsNone(q.chamar("nucleo_registrar_medicao", {"texto": "x"}, janela="detalhe-1")["ok"])

            self.assertIsNone(q.chamar("second_screen_close")["ok"])
            fechada = q.esperar(lambda m: m.get("evento") == "second-screen-closed")
            self.assertEqual(fechada, {"evento": "second-screen-closed", "payload": None, "janela": "main"})
            alvo = os.path.join(q.pasta, "config", "com.dunmere.velmo16controller", "second-screen-target")
            with open(alvo) as f:
                self.assertEqual(f.read(), "1920,0,2560,1440")

            # The user closes the next one: told at once, gone about 1.5 s later, told again.
            q.enviar({"nova_janela": "about:blank%23qz-detalhe", "janela": "main"})
            self.assertEqual(q.esperar(lambda m: "nova_janela" in m)["janela"], "detalhe-2")
            inicio = time.monotonic()
            q.enviar({"janela_evento": "detalhe-2", "evento": "fechar"})
            q.esperar(lambda m: m.get("evento") == "second-screen-closed")
            q.esperar(lambda m: m.get("evento") == "second-screen-closed", prazo=10)
            self.assertGreaterEqual(time.monotonic() - inicio, 1.4)

            # One monitor left: nothing opens.
            q.enviar({"monitores": MONITORES["monitores"][:1], "cursor": [1, 1]})
            self.assertIs(q.chamar("second_screen_available")["ok"], False)
            q.enviar({"nova_janela": "about:blank#qz-detalhe", "janela": "main"})
            self.assertIsNone(q.esperar(lambda m: "nova_janela" in m)["janela"])
            q.enviar({"monitores": None})
            self.assertEqual(q.chamar("second_screen_available")["erro"], "")
            self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
