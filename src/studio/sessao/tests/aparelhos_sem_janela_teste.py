"""studio_aparelhos through the real program without a window, on an ALSA configuration the
test writes (no sound card needed): the list as the page reads it, and a broken configuration."""
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402

BINARIO = sys.argv.pop(1)

CONFIGURACAO = """
pcm.null { type null }
pcm.!default { type null hint { show on description "Padrão de teste" } }
pcm.mesa { type null hint { show on description "Mesa PXQ32CH de teste" } }
pcm.escondido { type null }
"""


class Aparelhos(unittest.TestCase):
    def chamar(self, configuracao):
        with tempfile.TemporaryDirectory(prefix="qz-aparelhos-") as pasta:
            arquivo = os.path.join(pasta, "asoundrc")
            with open(arquivo, "w", encoding="utf-8") as f:
                f.write(configuracao)
            with CascaSemJanela(BINARIO, env={"ALSA_CONFIG_PATH": arquivo}) as q:
                return q.chamar("studio_aparelhos")

    def test_lista_do_alsa(self):
        r = self.chamar(CONFIGURACAO)
        self.assertIn("ok", r, r)
        lista = r["ok"]
        self.assertEqual([a["id"] for a in lista], ["default", "mesa"])
        chaves = ["id", "nome", "canais_entrada", "canais_saida", "taxas", "padrao_do_sistema", "e_a_mesa",
                  "buffer_min", "buffer_max"]
        for a in lista:
            self.assertEqual(list(a.keys()), chaves)
        self.assertEqual(lista[0], {
            "id": "default", "nome": "Padrão de teste", "canais_entrada": 2, "canais_saida": 2,
            "taxas": [44100, 48000, 88200, 96000],
            "padrao_do_sistema": True, "e_a_mesa": False, "buffer_min": None, "buffer_max": None})
        mesa = lista[1]
        self.assertTrue(mesa["e_a_mesa"])
        self.assertEqual(mesa["taxas"], [48000])
        self.assertEqual(mesa["buffer_max"], 4096)
        self.assertIsInstance(mesa["buffer_min"], int)

    def test_configuracao_quebrada(self):
        r = self.chamar("pcm.quebrado { type null\n")
        self.assertIn("erro", r, r)
        self.assertTrue(r["erro"].startswith("ALSA: "), r)


if __name__ == "__main__":
    unittest.main()
