"""A plug-in restored from a saved state, then exported through the real program without a
window and the real qz-plugins: the restored latency is the one the export compensates from its
first block.

The plug-in ("Latencia Adiada", one of our test bundles) handles its latency as plug-ins built
on a common open-source framework do: a restored latency takes effect only when it is activated
or processes a block, and it asks for the restart a moment later from a thread of its own.

usage: plugins_sem_janela_teste.py QZ_CONTROL QZ_PLUGINS VST3_DE_TESTE
"""
import os
import struct
import sys
import tempfile
import unittest
import wave

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que  # noqa: E402

BINARIO, HOST, BUNDLES = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]
TAXA = 48000
QUADROS = 72000
MASTER = {"volume_db": 0, "saida_l": 0, "saida_r": 1}


def gravar_sinal(caminho):
    """1.5 s of 24-bit mono noise: no shift of it looks like another."""
    x, amostras = 12345, bytearray()
    for _ in range(QUADROS):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        amostras += struct.pack("<i", (x >> 8) - (1 << 22))[:3]
    with wave.open(caminho, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(3)
        w.setframerate(TAXA)
        w.writeframes(bytes(amostras))


def pedido(pasta, nome, cadeia):
    faixa = {"id": "1", "nome": "Sinal", "mudo": False, "solo": False, "volume_db": 0, "pan": 0,
             "saida": {"tipo": "master"},
             "regioes": [{"id": "r1", "arquivo": "Audio/sinal.wav", "inicio": 0, "offset": 0, "duracao": QUADROS,
                          "fade_in": 0, "fade_out": 0, "ganho_db": 0}]}
    return {"pasta": pasta, "plano": {"taxa": TAXA, "faixas": [faixa], "master": dict(MASTER, cadeia=cadeia)},
            "inicio": 0, "fim": QUADROS, "o_que": "mix", "formato": "24", "nome": nome}


def quadros_do_wav(caminho):
    with wave.open(caminho) as w:
        return w.getnframes(), w.readframes(w.getnframes())


class LatenciaRestaurada(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qz-plugins-sem-janela-")
        self.pasta = os.path.join(self.tmp.name, "home", "Music", "QZ Control", "Projetos", "Projeto")
        os.makedirs(os.path.join(self.pasta, "Audio"))
        gravar_sinal(os.path.join(self.pasta, "Audio", "sinal.wav"))

    def tearDown(self):
        self.tmp.cleanup()

    def exportar(self, q, nome, cadeia):
        r = q.chamar("studio_exportar", {"pedido": pedido(self.pasta, nome, cadeia)})
        self.assertIsNone(r.get("ok", r), r)
        self.assertTrue(ate_que(lambda: q.chamar("studio_progresso_exportar")["ok"]["terminou"], prazo=60))
        p = q.chamar("studio_progresso_exportar")["ok"]
        self.assertEqual((p["erro"], p["cancelado"]), (None, False), p)
        return quadros_do_wav(os.path.join(self.pasta, "Exportados", nome + ".wav"))

    def test_a_primeira_exportacao_depois_de_restaurar_e_igual_a_segunda_e_alinhada(self):
        env = {"QZ_PLUGINS_BIN": HOST, "QZ_PLUGINS_PASTAS": BUNDLES}
        with CascaSemJanela(BINARIO, env=env, pasta=self.tmp.name) as q:
            estado = "c:" + struct.pack("<i", 1000).hex() + ";e:"
            r = q.chamar("studio_vst_criar", {"inst": "lat", "bundle": os.path.join(BUNDLES, "LatenciaAdiada.vst3"),
                                              "estado": estado})
            self.assertEqual(r.get("ok", r)["latencia"], 1000)
            vst = [{"tipo": "vst", "id": "lat"}]
            primeira = self.exportar(q, "Primeira", vst)
            segunda = self.exportar(q, "Segunda", vst)
            seca = self.exportar(q, "Seca", [])
            self.assertEqual(q.fechar(), 0)
        self.assertEqual(primeira[0], QUADROS)
        # Sample for sample: the same as the second, and as the mix without the plug-in (a pure
        # delay, compensated), so the track is neither late nor cut by a gap.
        self.assertTrue(primeira == segunda, "the first export after restoring differs from the second")
        self.assertTrue(primeira == seca, "the export through the plug-in is not aligned with the dry mix")


if __name__ == "__main__":
    unittest.main()
