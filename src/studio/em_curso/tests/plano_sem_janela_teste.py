"""The plan commands through the real program without a window: set lists and plans read,
refused with the page's sentences, and taken while no engine runs."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402

BINARIO = sys.argv.pop(1)

ROTEIRO_ILEGIVEL = "O roteiro do Verad veio num formato que esta versão não lê."
PLANO_ILEGIVEL = "O projeto está com um formato que esta versão não toca."

PLANO = {
    "taxa": 48000,
    "faixas": [],
    "master": {"volume_db": 0, "saida_l": 0, "saida_r": 1, "cadeia": [], "mudo": False},
    "buses": [],
}

ROTEIRO = {"musicas": [{"id": "m1", "inicio": 0, "fim": 48000, "partes": [[0, 24000]],
                        "passos": [{"parte": 0, "depois": {"tipo": "nada"}}]}]}


def resposta(r):
    """The answer without its request id."""
    return {k: v for k, v in r.items() if k != "id"}


class PlanoSemJanela(unittest.TestCase):
    def chamar(self, cmd, args):
        return resposta(self.casca.chamar(cmd, args))

    def test_roteiro_e_planos(self):
        with CascaSemJanela(BINARIO) as casca:
            self.casca = casca
            self.assertEqual(self.chamar("studio_roteiro", {"roteiro": None}), {"ok": None})
            self.assertEqual(self.chamar("studio_roteiro", {}), {"ok": None})
            r = self.chamar("studio_roteiro", {"roteiro": ROTEIRO})
            self.assertEqual(r, {"ok": None}, r)
            self.assertEqual(self.chamar("studio_roteiro", {"roteiro": {"musicas": "x"}}), {"erro": ROTEIRO_ILEGIVEL})

            for comando in ("studio_trocar_plano", "studio_monitor_plano"):
                faltando = self.chamar(comando, {})
                self.assertIn("erro", faltando)
                self.assertIn("plano", faltando["erro"])
                self.assertNotEqual(faltando["erro"], PLANO_ILEGIVEL)
                self.assertEqual(self.chamar(comando, {"plano": None}), {"erro": PLANO_ILEGIVEL})
                self.assertEqual(self.chamar(comando, {"plano": dict(PLANO, taxa=0)}), {"erro": PLANO_ILEGIVEL})
                r = self.chamar(comando, {"plano": PLANO})
                self.assertEqual(r, {"ok": None}, r)


if __name__ == "__main__":
    unittest.main()
