"""What the page's calls may hold of the program, through the headless shell with a fresh home:
one oversized store call does not hold the store."""
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402

BINARIO = sys.argv.pop(1)

# The program's own bounds and texts (src/casca/armazem_duravel.hpp).
CHAVES_DEMAIS = "chaves demais: no máximo 10000 por chamada"


def latencia(q, cmd, args=None, prazo=60):
    """Seconds from the send of a call to its answer, and the answer."""
    antes = time.monotonic()
    r = q.chamar(cmd, args, prazo=prazo)
    return time.monotonic() - antes, r


class ArmazemAtrasDeUmaCargaGrande(unittest.TestCase):
    def test_um_set_nao_espera_uma_carga_enorme(self):
        with tempfile.TemporaryDirectory(prefix="qz-carga-") as tmp, CascaSemJanela(BINARIO, pasta=tmp) as q:
            for k in range(20):
                self.assertIn("ok", q.chamar("durable_set", {"chave": "k%d" % k, "valor": str(k)}))
            milhao = ["chave-%d" % k for k in range(1000000)]
            # The reference: a call of the same length that stops at its first path.
            referencia, r = latencia(q, "demo_som_info", {"arquivos": milhao}, prazo=120)
            self.assertIn("erro", r)

            grande = q.pedir("durable_load_keys", {"chaves": milhao})
            antes = time.monotonic()
            r = q.chamar("durable_set", {"chave": "depois", "valor": "ok"}, prazo=120)
            demora = time.monotonic() - antes
            self.assertIn("ok", r)
            self.assertLess(demora, 2.0 + 3 * referencia, "a set waited behind a load of a million keys")
            self.assertIn("erro", q.esperar(lambda m: m.get("id") == grande, prazo=120))

            # The most one call may ask for is served whole.
            chaves = ["k%d" % k for k in range(20)] + ["nada-%d" % k for k in range(10000 - 20)]
            carga = q.chamar("durable_load_keys", {"chaves": chaves}, prazo=120)["ok"]
            self.assertEqual(carga["valores"], {"k%d" % k: str(k) for k in range(20)})
            self.assertEqual(q.chamar("durable_load_keys", {"chaves": chaves + ["um-a-mais"]}).get("erro"),
                             CHAVES_DEMAIS)
            self.assertEqual(q.chamar("durable_load_all", {"adiar": ["p%d" % k for k in range(1001)]}).get("erro"),
                             "prefixos demais em adiar: no máximo 1000 por chamada")
            self.assertEqual(q.fechar(prazo=60), 0)


if __name__ == "__main__":
    unittest.main()
