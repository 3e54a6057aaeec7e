"""The stores as a user meets them through the headless shell: two real programs started on one
home (which a user does by accident) lose no acknowledged write, in either store; a value past a
store's bound is refused with a sentence and leaves every other value reachable, while what a set
accepts reads back exactly."""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402

BINARIO = sys.argv.pop(1)
APP = "com.dunmere.velmo16controller"
# No Secret Service and no session bus: the data protection uses its key file.
SEM_SESSAO = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/qz-bus"}

MAIOR_ARQUIVO = 16 << 20  # the bound of a store's file, as written and as read
COFRE_GRANDE = "valor grande demais: o cofre passaria de 16777216 bytes"
CHAVE_GRANDE = "valor grande demais: o arquivo da chave passaria de 16777216 bytes"

SETS = 100                 # sets of each store by each program
CHAVES_COMUNS = 10         # durable keys both programs write over and over
VALOR_COMUM = 32 << 10     # bytes of each of those values: a write takes long enough to overlap


def restos(pasta):
    """Temporaries left anywhere under the folder."""
    achados = []
    for raiz, _, arquivos in os.walk(pasta):
        achados += [os.path.join(raiz, n) for n in arquivos if ".tmp" in n]
    return achados


class DoisProgramasNaMesmaCasa(unittest.TestCase):
    def test_nenhuma_gravacao_confirmada_se_perde(self):
        with tempfile.TemporaryDirectory(prefix="qz-dois-programas-") as pasta:
            with CascaSemJanela(BINARIO, env=SEM_SESSAO, pasta=pasta) as q:
                self.assertIsNone(q.chamar("secure_store_set", {"key": "antes", "value": "de tudo"})["ok"])
                self.assertIsNone(q.chamar("durable_set", {"chave": "antes", "valor": "de tudo"})["ok"])
                self.assertEqual(q.fechar(), 0)

            programas = [CascaSemJanela(BINARIO, env=SEM_SESSAO, pasta=pasta) for _ in range(2)]
            try:
                pedidos = []  # (program, id, store, key, value)
                for i in range(SETS):
                    for n, q in enumerate(programas):
                        k, v = "p%d-%d" % (n, i), "valor %d de %d" % (i, n)
                        pedidos.append((q, q.pedir("secure_store_set", {"key": k, "value": v}), "cofre", k, v))
                        k = "comum-%d" % (i % CHAVES_COMUNS)
                        v = ("p%d-%d:" % (n, i)).ljust(VALOR_COMUM, "x")
                        pedidos.append((q, q.pedir("durable_set", {"chave": k, "valor": v}), "duravel", k, v))
                confirmados = {"cofre": {"antes": "de tudo"}, "duravel": {}}
                for q, i, loja, k, v in pedidos:
                    r = q.esperar(lambda m, i=i: m.get("id") == i, prazo=120)
                    self.assertEqual(r, {"id": i, "ok": None}, (loja, k))
                    if loja == "cofre":
                        confirmados["cofre"][k] = v
                    else:
                        confirmados["duravel"].setdefault(k, set()).add(v)

                for q in programas:
                    self.assertEqual(q.chamar("secure_store_load_all", prazo=60)["ok"], confirmados["cofre"])
                    carga = q.chamar("durable_load_all", prazo=60)["ok"]
                    self.assertEqual(carga["ilegiveis"], [])
                    valores = carga["valores"]
                    self.assertEqual(valores.pop("antes"), "de tudo")
                    self.assertEqual(sorted(valores), sorted(confirmados["duravel"]))
                    for k, v in valores.items():
                        # One whole acknowledged value, never a mixture or a part of one.
                        self.assertIn(v, confirmados["duravel"][k], k)
                for q in programas:
                    self.assertEqual(q.fechar(prazo=60), 0)
                self.assertEqual(restos(os.path.join(pasta, "data")), [])
                self.assertEqual([n for n in os.listdir(os.path.join(pasta, "data", APP))
                                  if n.startswith("secure_store.bin.corrompido-")], [])
            finally:
                for q in programas:
                    q.__exit__(None, None, None)


class ValoresGrandes(unittest.TestCase):
    def test_alem_do_limite_recusado_e_o_resto_segue(self):
        with CascaSemJanela(BINARIO, env=SEM_SESSAO) as q:
            app = os.path.join(q.pasta, "data", APP)
            medio = "m" * (1 << 20)
            self.assertIsNone(q.chamar("secure_store_set", {"key": "token", "value": "s3gr3do"})["ok"])
            self.assertIsNone(q.chamar("secure_store_set", {"key": "medio", "value": medio})["ok"])
            self.assertIsNone(q.chamar("durable_set", {"chave": "tema", "valor": "claro"})["ok"])
            self.assertIsNone(q.chamar("durable_set", {"chave": "medio", "valor": medio})["ok"])
            with open(os.path.join(app, "secure_store.bin"), "rb") as f:
                cofre_antes = f.read()

            # Just past each bound: the secure store's whole file, one durable key's file.
            moldura = len(json.dumps({"k": "", "medio": medio, "token": "s3gr3do"}, separators=(",", ":"))) + 40
            r = q.chamar("secure_store_set", {"key": "k", "value": "x" * (MAIOR_ARQUIVO - moldura + 1)}, prazo=120)
            self.assertEqual(r.get("erro"), COFRE_GRANDE)
            r = q.chamar("durable_set", {"chave": "tema", "valor": "y" * (MAIOR_ARQUIVO + 1)}, prazo=120)
            self.assertEqual(r.get("erro"), CHAVE_GRANDE)

            # Nothing changed, and every value is still within reach.
            with open(os.path.join(app, "secure_store.bin"), "rb") as f:
                self.assertEqual(f.read(), cofre_antes)
            self.assertEqual(q.chamar("secure_store_load_all", prazo=60)["ok"], {"token": "s3gr3do", "medio": medio})
            self.assertEqual(q.chamar("durable_load_all", prazo=60)["ok"],
                             {"valores": {"tema": "claro", "medio": medio}, "adiadas": [], "ilegiveis": []})
            self.assertIsNone(q.chamar("secure_store_remove", {"key": "medio"})["ok"])
            self.assertEqual(q.chamar("secure_store_load_all")["ok"], {"token": "s3gr3do"})
            self.assertEqual(q.fechar(prazo=60), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
