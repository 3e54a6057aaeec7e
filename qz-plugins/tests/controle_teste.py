"""The serve mode's control channel as the desktop drives it: "pronto" first, one reply per request in
order, instances created, their state saved and restored, removed, the "mudo" and "latencia"
events, and the end when standard input closes.

usage: controle_teste.py QZ_PLUGINS VST3_DE_TESTE
"""
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "peers"))
from host_de_plugins import HostDePlugins  # noqa: E402

BINARIO, BUNDLES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])


def bundle(nome):
    return os.path.join(BUNDLES, nome + ".vst3")


def ambiente(casa):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QZ_PLUGINS")}
    env.pop("DISPLAY", None)
    env["HOME"] = casa
    env["QZ_PLUGINS_PASTAS"] = BUNDLES
    return env


class Controle(unittest.TestCase):
    def setUp(self):
        self.casa = tempfile.TemporaryDirectory()
        self.host = HostDePlugins(BINARIO, env=ambiente(self.casa.name))

    def tearDown(self):
        self.host.__exit__(None, None, None)
        self.casa.cleanup()

    def test_pronto_primeiro_e_uma_resposta_por_pedido_em_ordem(self):
        h = self.host
        self.assertEqual(h.todas[0], h.pronto)
        self.assertEqual(sorted(h.pronto), ["evento", "porta"])
        self.assertEqual(h.pronto["evento"], "pronto")
        self.assertTrue(1 <= h.porta <= 65535)
        # Several requests written at once, with lines that are not JSON between them.
        h.enviar_linha('{"cmd":"ping","n":7}\nnao e json\n\n{"cmd":"ping"}\r\n[1]\n{"n":9,"cmd":"sumir"}')
        self.assertEqual(h.proxima(), {"n": 7, "ok": True})
        self.assertEqual(h.proxima(), {"n": None, "ok": True})
        self.assertEqual(h.proxima(), {"erro": "comando desconhecido", "n": None, "ok": False})
        self.assertEqual(h.proxima(), {"erro": "comando desconhecido", "n": 9, "ok": False})
        # Lines are compact with sorted keys.
        h.enviar_linha('{"n":10,"cmd":"criar","inst":"z","bundle":%s}' % ('"' + bundle("Ganho") + '"'))
        bruta = h.proxima()
        self.assertEqual(list(bruta), ["entradas", "latencia", "n", "nome", "ok", "saidas"])

    def test_criar_estado_e_remover(self):
        h = self.host
        r = h.pedir("criar", inst="a", bundle=bundle("Estado"), classe=None, estado=None)
        self.assertEqual(r, {"n": 1, "ok": True, "nome": "Estado", "latencia": 0, "entradas": 2, "saidas": 2})
        padrao = h.pedir("estado", inst="a")["estado"]
        self.assertTrue(padrao.startswith("c:000000000000e03f"), padrao)
        self.assertTrue(padrao.endswith(";e:" + b"nota inicial".hex()))

        # Another multiplier and note, restored into a new instance and read back unchanged.
        outro = "c:" + struct.pack("<d", 0.75).hex() + padrao[18:padrao.index(";e:")] + ";e:" + b"outra".hex()
        self.assertTrue(h.pedir("criar", inst="b", bundle=bundle("Estado"), classe=0, estado=outro)["ok"])
        self.assertEqual(h.pedir("estado", inst="b")["estado"], outro)
        # Restoring made the controller announce its parameter: one "mudo" after the edits stop.
        self.assertEqual(h.esperar_evento("mudo", inst="b"), {"evento": "mudo", "inst": "b"})

        self.assertEqual(h.pedir("remover", inst="b"), {"n": 5, "ok": True})
        self.assertEqual(h.pedir("estado", inst="b"), {"n": 6, "ok": False, "erro": "plugin não carregado"})
        self.assertEqual(h.pedir("remover", inst="b"), {"n": 7, "ok": True})
        self.assertTrue(h.pedir("estado", inst="a")["ok"])
        # The bundle prints while it loads: that never reaches the control channel.
        self.assertTrue(all(isinstance(l, dict) for l in h.todas), h.todas)

    def test_latencia_quando_o_estado_muda_o_atraso(self):
        h = self.host
        r = h.pedir("criar", inst="d", bundle=bundle("Atraso"), estado="c:" + struct.pack("<i", 100).hex() + ";e:")
        self.assertEqual(r["latencia"], 64)  # before the state
        self.assertEqual(h.esperar_evento("latencia", inst="d"), {"evento": "latencia", "inst": "d", "latencia": 100})
        self.assertEqual(h.pedir("estado", inst="d")["estado"], "c:64000000;e:")

    def test_recusas(self):
        h = self.host
        self.assertTrue(h.pedir("criar", inst="a", bundle=bundle("Ganho"))["ok"])
        self.assertEqual(h.pedir("criar", inst="a")["erro"], "falta o bundle")
        self.assertTrue(h.pedir("estado", inst="a")["ok"])  # untouched
        self.assertEqual(h.pedir("criar", inst="a", bundle="/tmp/Ganho.vst3")["erro"],
                         "o bundle não está numa pasta de plugins VST3")
        self.assertEqual(h.pedir("estado", inst="a")["erro"], "plugin não carregado")  # removed first
        self.assertEqual(h.pedir("criar", inst="a", bundle=os.path.join(BUNDLES, "..", "vst3-de-teste", "Ganho.vst3"))["erro"],
                         "o bundle não está numa pasta de plugins VST3")
        self.assertEqual(h.pedir("criar", inst="a", bundle=bundle("SemBinario"))["erro"],
                         "não achei o binário dentro do bundle")
        self.assertEqual(h.pedir("criar", inst="a", bundle=bundle("Ganho"), classe=2)["erro"],
                         "o plugin não tem essa classe de áudio")
        self.assertEqual(h.pedir("criar", inst="a", bundle=bundle("Ganho"), classe=-1)["nome"], "Ganho")
        self.assertEqual(h.pedir("abrir", inst="x")["erro"], "plugin não carregado")
        self.assertEqual(h.pedir("abrir", inst="a", titulo="Ganho")["erro"], "o plugin não tem janela")
        r = h.pedir("fechar", inst="a")
        self.assertEqual(r, {"n": h._n, "ok": True})
        r = h.pedir("barra", inst="a", ligado=False)
        self.assertEqual(r, {"n": h._n, "ok": True})

    def test_fechar_a_entrada_encerra_com_0(self):
        h = self.host
        self.assertTrue(h.pedir("criar", inst="a", bundle=bundle("Janela"))["ok"])
        self.assertTrue(h.pedir("criar", inst="b", bundle=bundle("Atraso"))["ok"])
        self.assertEqual(h.fechar_entrada(), 0)
        self.assertFalse(any(isinstance(l, dict) and l.get("evento") == "fechou" for l in h.todas))


class Token(unittest.TestCase):
    def test_dezesseis_bytes_bastam(self):
        with tempfile.TemporaryDirectory() as casa:
            with HostDePlugins(BINARIO, env=ambiente(casa), token="0123456789abcdef") as h:
                self.assertEqual(h.pronto["evento"], "pronto")
                self.assertEqual(h.fechar_entrada(), 0)

    def test_quinze_bytes_nao(self):
        with tempfile.TemporaryDirectory() as casa:
            with HostDePlugins(BINARIO, env=ambiente(casa), token="0123456789abcde") as h:
                self.assertEqual(h.pronto, "  ✗ falta o token do app (QZ_PLUGINS_TOKEN)\n")
                self.assertEqual(h.proc.wait(timeout=20), 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
