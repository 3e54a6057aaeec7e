"""The audio channel as the desktop's client meets it: the token first, then one reply per block, in
order; a refused token, bounds on the frame size, unknown instances, mono plug-ins, non-finite
output, plug-ins with more channels than stereo, the cap on connections without a token, and the
control side naming the instance a connection hangs in.

usage: audio_teste.py QZ_PLUGINS VST3_DE_TESTE
"""
import math
import os
import socket
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "peers"))
from host_de_plugins import ClienteDeAudio, HostDePlugins  # noqa: E402

BINARIO, BUNDLES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
PRAZO_DO_TOKEN_MS = 400


def bundle(nome):
    return os.path.join(BUNDLES, nome + ".vst3")


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


class Audio(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.casa = tempfile.TemporaryDirectory()
        env = {k: v for k, v in os.environ.items() if not k.startswith("QZ_PLUGINS")}
        cls.gatilho = os.path.join(cls.casa.name, "pendura")
        env.update(HOME=cls.casa.name, QZ_PLUGINS_PASTAS=BUNDLES, QZ_PLUGINS_PRAZO_DO_TOKEN_MS=str(PRAZO_DO_TOKEN_MS),
                   QZ_TESTE_PENDURA=cls.gatilho)
        cls.host = HostDePlugins(BINARIO, env=env)
        h = cls.host
        for inst, nome, classe in (("ganho", "Ganho", 0), ("51", "Ganho", 1), ("mono", "Atraso", 1), ("nan", "NaN", 0),
                                   ("atraso", "Atraso", 0), ("pendura", "Pendura", 0)):
            r = h.pedir("criar", inst=inst, bundle=bundle(nome), classe=classe)
            assert r["ok"], r

    @classmethod
    def tearDownClass(cls):
        cls.host.__exit__(None, None, None)
        cls.casa.cleanup()

    def cliente(self):
        return self.host.audio()

    def test_token_errado_fecha_sem_um_byte(self):
        errado = "f" * len(self.host.token)
        with ClienteDeAudio(self.host.porta, errado) as c:
            c.s.sendall(ClienteDeAudio.quadro("ganho", [0.0], [0.0]))
            self.assertTrue(c.fechou())

    def test_quem_nao_manda_nada_cai_depois_do_prazo(self):
        with ClienteDeAudio(self.host.porta, None, enviar_token=False) as c:
            inicio = time.monotonic()
            self.assertTrue(c.fechou(prazo=10))
            self.assertGreaterEqual(time.monotonic() - inicio, PRAZO_DO_TOKEN_MS / 1000 * 0.9)

    def test_token_em_pedacos_dentro_do_prazo(self):
        with ClienteDeAudio(self.host.porta, None, enviar_token=False) as c:
            t = self.host.token.encode()
            for i in range(0, len(t), 5):
                c.s.sendall(t[i:i + 5])
                time.sleep(PRAZO_DO_TOKEN_MS / 1000 / 4)
            self.assertEqual(c.bloco("ninguem", [1.0], [2.0]), (0, [1.0], [2.0]))

    def test_bloco_ida_e_volta_pelo_ganho(self):
        esq = [f32(math.sin(i / 10)) for i in range(128)]
        dir_ = [f32(-x / 2) for x in esq]
        with self.cliente() as c:
            for _ in range(3):
                self.assertEqual(c.bloco("ganho", esq, dir_), (1, esq, dir_))  # gain 1

    def test_processando_nomeia_a_instancia_em_que_a_conexao_esta_presa(self):
        h = self.host
        self.assertEqual(h.pedir("processando")["processando"], [])
        with open(self.gatilho, "w") as f:
            f.write("1500")
        with self.cliente() as c, self.cliente() as outra:
            c.s.sendall(ClienteDeAudio.quadro("pendura", [0.5] * 64, [0.5] * 64))
            # While that block hangs, the control side and the other connections go on.
            presas = []
            fim = time.monotonic() + 20
            while not presas and time.monotonic() < fim:
                self.assertEqual(outra.bloco("ganho", [0.5] * 8, [0.5] * 8)[0], 1)
                presas = [e for e in h.pedir("processando")["processando"] if e["inst"] == "pendura"]
            self.assertEqual(len(presas), 1, "no connection inside Pendura's process call")
            self.assertIsInstance(presas[0]["ms"], int)
            self.assertEqual(c.receber(1 + 8 * 64)[0], 1)  # it ends, processed
            self.assertEqual(h.pedir("processando")["processando"], [])

    def test_limites_do_quadro(self):
        with self.cliente() as c:
            self.assertEqual(c.bloco("ganho", [], []), (1, [], []))
            c.s.sendall(ClienteDeAudio.quadro("ganho", [], []))
            self.assertEqual(c.receber(1), b"\x01")  # n = 0: one byte
            um = [0.25] * 4096
            status, e, d = c.bloco("ganho", um, um)
            self.assertEqual((status, e[4095], len(d)), (1, 0.25, 4096))
        with self.cliente() as c:
            cabeca = struct.pack("<H", 5) + b"ganho" + struct.pack("<I", 4097)
            c.s.sendall(cabeca + b"\0" * 4097 * 8)
            self.assertTrue(c.fechou())
        with self.cliente() as c:
            c.s.sendall(ClienteDeAudio.quadro(b"\xff\xfe", [0.5], [0.5]))  # an id that is not UTF-8
            self.assertTrue(c.fechou())

    def test_instancia_desconhecida_devolve_as_amostras(self):
        esq, dir_ = [f32(0.1), -2.0, 3.5], [f32(1e-3), 0.0, -0.0]
        with self.cliente() as c:
            self.assertEqual(c.bloco("nao-criada", esq, dir_), (0, esq, dir_))

    def test_mono_mistura_e_duplica(self):
        with self.cliente() as c:
            self.assertEqual(c.bloco("mono", [1.0, 0.5], [0.0, 0.5]), (1, [0.5, 0.5], [0.5, 0.5]))

    def test_saida_nao_finita_vira_zero(self):
        with self.cliente() as c:
            status, e, d = c.bloco("nan", [1.0] * 8, [1.0] * 8)
            self.assertEqual((status, e, d), (1, [0.0] * 8, [0.0] * 8))
            self.assertTrue(all(math.copysign(1, x) == 1 for x in e + d))  # +0.0

    def test_plugin_de_seis_canais_e_side_chain(self):
        with self.cliente() as c:
            self.assertEqual(c.bloco("51", [0.25] * 64, [-0.5] * 64), (1, [0.25] * 64, [-0.5] * 64))

    def test_atraso_atrasa_pelo_que_informa(self):
        with self.cliente() as c:
            impulso = [1.0] + [0.0] * 127
            status, e, _ = c.bloco("atraso", impulso, impulso)
            self.assertEqual((status, e.index(1.0)), (1, 64))

    def test_depois_de_remover_status_0_na_mesma_conexao(self):
        h = self.host
        self.assertTrue(h.pedir("criar", inst="tchau", bundle=bundle("Ganho"))["ok"])
        with self.cliente() as c:
            self.assertEqual(c.bloco("tchau", [0.5], [0.5])[0], 1)
            self.assertTrue(h.pedir("remover", inst="tchau")["ok"])
            self.assertEqual(c.bloco("tchau", [0.5], [0.25]), (0, [0.5], [0.25]))
            self.assertEqual(c.bloco("ganho", [0.5], [0.25])[0], 1)

    def test_duas_conexoes_ao_mesmo_tempo(self):
        with self.cliente() as a, self.cliente() as b:
            for i in range(5):
                self.assertEqual(a.bloco("ganho", [i / 8], [0.0])[1], [i / 8])
                self.assertEqual(b.bloco("mono", [i / 8], [i / 8])[1], [i / 8])


class ConexoesSemToken(unittest.TestCase):
    def test_limite_de_pendentes(self):
        with tempfile.TemporaryDirectory() as casa:
            env = {k: v for k, v in os.environ.items() if not k.startswith("QZ_PLUGINS")}
            env.update(HOME=casa, QZ_PLUGINS_PRAZO_DO_TOKEN_MS="20000")
            with HostDePlugins(BINARIO, env=env) as h:
                caladas = [ClienteDeAudio(h.porta, None, enviar_token=False) for _ in range(8)]
                time.sleep(0.3)  # let the host take all eight in
                extra = ClienteDeAudio(h.porta, h.token)
                self.assertTrue(extra.fechou(prazo=5))  # refused at once, token or not
                extra.close()
                for c in caladas:
                    c.close()
                fim = time.monotonic() + 10
                while True:  # the slots come back as the silent ones go
                    try:
                        with h.audio() as c:
                            c.s.settimeout(2)
                            self.assertEqual(c.bloco("x", [1.0], [1.0]), (0, [1.0], [1.0]))
                            break
                    except (ConnectionError, socket.timeout, OSError):
                        if time.monotonic() > fim:
                            raise
                        time.sleep(0.1)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
