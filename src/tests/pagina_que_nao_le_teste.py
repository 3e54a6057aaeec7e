"""A page that stops reading, through the headless shell, with a Soundcraft Ui console on loopback
sending its player library as 2 MB lines (eight playlists of 2048 tracks of 1000-byte names) and
its meters: for 30 s the page reads nothing, and meanwhile the console's sends never wait, the
link's keep-alives go on, and the program's memory stays bounded; once the page reads again the
later lines and new meters arrive, with the library as the console has it."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, canal, limite_da_maquina  # noqa: E402
from console_ui import ConsoleUi, linha_de_faixas  # noqa: E402
from eventos_da_mesa import CanalDaMesa  # noqa: E402

BINARIO = sys.argv.pop(1)

PAUSA = 30.0  # seconds the page reads nothing
# Memory is measured on the program's own blocks: the sanitizer's quarantine of freed ones kept small.
AMBIENTE = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"}


class PaginaQueNaoLe(unittest.TestCase):
    def test_console_segue_enquanto_a_pagina_nao_le(self):
        with ConsoleUi(modelo="ui24") as mesa, CascaSemJanela(BINARIO, env=AMBIENTE) as q:
            r = q.chamar("mesa_abrir", {"protocolo": "uitext", "host": "127.0.0.1", "porta": mesa.porta,
                                        "onEvent": canal(1)})
            self.assertIn("ok", r, r)
            c = CanalDaMesa(q, 1)
            c.status("ao-vivo")
            # This run's machine before anything piles up: how soon new meters may come back.
            limite = limite_da_maquina(10, q.referencia())
            antes = q.memoria()

            q.parar_de_ler()
            inicio = time.monotonic()
            desde = mesa.contagem()
            linhas = [linha_de_faixas("Lista %d" % i) for i in range(8)]
            for linha in linhas:
                mesa.enviar("3:::" + linha)
            mesa.enviar("3:::SETS^i.3.name^Fim")
            # The program goes on reading its console: every line is taken in long before the pause
            # ends (a console thread waiting on the page stopped taking them after the third).
            mesa.esperar_enviado(lambda f: "i.3.name^Fim" in f, prazo=PAUSA - 5)
            pico = 0
            while time.monotonic() - inicio < PAUSA:
                time.sleep(1)
                pico = max(pico, q.memoria())
            # Its keep-alives went on all the while (one a second).
            vivos = sum(1 for x in mesa.recebidas(desde) if x == "ALIVE")
            self.assertGreaterEqual(vivos, PAUSA / 2, "keep-alives stopped while the page did not read")
            sys.stderr.write("paused %.0f s: %d keep-alives, %d MiB more at the most\n"
                             % (PAUSA, vivos, (pico - antes) >> 20))
            # The 16 MB of lines (more of JSON) and 600 meter events did not pile up for the page.
            self.assertLess(pico - antes, 64 << 20)

            q.voltar_a_ler()
            self.assertEqual(c.mudanca("entrada/4/strip/nome", prazo=60), "Fim")
            depois = time.monotonic()
            c.esperar(lambda m: m["type"] == "Medidores", prazo=limite + 30, so_novas=True)
            depois = time.monotonic() - depois
            sys.stderr.write("new meters %.2f s after the page read again (bound %.1f s)\n" % (depois, limite))
            self.assertLess(depois, limite)
            # The library the page pieced together is the console's: the first playlists whole, as
            # far as the program's bound for the library goes.
            biblioteca = c.biblioteca()
            self.assertEqual([x["lista"] for x in biblioteca][:4], ["Show", "Ensaio", "Lista 0", "Lista 1"])
            self.assertEqual(biblioteca[2]["faixas"], linhas[0].split("^")[2:])
            self.assertTrue(all(m.get("mensagem", {}).get("type") != "Descartadas" for m in q.todas))
            # The console's link stayed up, and a write still goes through at once.
            self.assertNotIn({"type": "Status", "data": "perdida"}, c.todas())
            desde = mesa.contagem()
            self.assertEqual(q.chamar("mesa_escrever", {"id": r["ok"], "caminho": "entrada/1/strip/mute",
                                                        "valor": True})["ok"], "ok")
            mesa.esperar(lambda x: x == "SETD^i.0.mute^1", desde=desde)
            self.assertIsNone(q.chamar("mesa_fechar", {"id": r["ok"]})["ok"])
            self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
