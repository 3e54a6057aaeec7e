"""The page's file access (plugin:fs) through the headless shell with a fresh home: what is not a
regular file is refused at once (a FIFO in scenes/ never holds a thread of the blocking pool, so
the studio's own pool commands still answer), and one read returns at most a bounded size."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402

BINARIO = sys.argv.pop(1)
APP = "com.dunmere.velmo16controller"

LIMITE = 16 << 20                   # what one read may return
NAO_E_ARQUIVO = "read error: not a regular file"
GRANDE = "read error: the file is larger than %d bytes" % LIMITE
PRESOS = 12                         # more reads of a FIFO than the blocking pool has threads
ESPERA = 10.0                       # seconds to any answer; a read stuck on a FIFO never answers
MEMORIA = 1 << 30                   # peak resident memory; a 200 MB file took 2.4 GB


def resposta(q, i):
    r = q.esperar(lambda m: m.get("id") == i, prazo=ESPERA)
    return {k: v for k, v in r.items() if k != "id"}


class ArquivosDaPagina(unittest.TestCase):
    def test_fifo_e_arquivo_grande(self):
        with CascaSemJanela(BINARIO) as q:
            local = os.path.join(q.pasta, "data", APP)
            cenas, presets = os.path.join(local, "scenes"), os.path.join(local, "presets")
            os.makedirs(os.path.join(cenas, "show"))
            os.makedirs(presets)
            fifo = os.path.join(cenas, "show", "cena.json")
            os.mkfifo(fifo)
            # 200 MB the page's own folder holds (sparse: nothing is written to the disk).
            grande = os.path.join(cenas, "grande.json")
            with open(grande, "wb") as f:
                f.truncate(200 << 20)
            pequeno = os.path.join(presets, "mesa.json")
            with open(pequeno, "w") as f:
                f.write('{"fader": 0.5}')

            inicio = time.monotonic()
            presos = [q.pedir("plugin:fs|read_text_file", {"path": fifo}) for _ in range(PRESOS)]
            casos = [
                ("plugin:fs|read_text_file", {"path": "scenes/show/cena.json", "options": {"baseDir": "appLocalData"}},
                 {"erro": NAO_E_ARQUIVO}),
                ("plugin:fs|write_text_file", {"path": fifo, "data": "x", "options": {"append": True}},
                 {"erro": "write error: not a regular file"}),
                ("plugin:fs|read_text_file", {"path": grande}, {"erro": GRANDE}),
                ("plugin:fs|read_text_file", {"path": pequeno}, {"ok": '{"fader": 0.5}'}),
                # Pool commands of the studio behind them.
                ("studio_recentes", {}, {"ok": []}),
                ("studio_passagem_diario", {}, None),
            ]
            ids = [q.pedir(cmd, args) for cmd, args, _ in casos]
            for i, (cmd, args, esperado) in zip(ids, casos):
                r = resposta(q, i)
                if esperado is None:
                    self.assertIn("ok", r, cmd)
                else:
                    self.assertEqual(r, esperado, (cmd, args))
            for i in presos:
                self.assertEqual(resposta(q, i), {"erro": NAO_E_ARQUIVO})
            self.assertLess(time.monotonic() - inicio, ESPERA)

            # Nothing became of the FIFO: it is still one, and never written to.
            self.assertTrue(os.path.exists(fifo) and not os.path.isfile(fifo))
            self.assertLess(q.memoria(pico=True), MEMORIA)
            self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
