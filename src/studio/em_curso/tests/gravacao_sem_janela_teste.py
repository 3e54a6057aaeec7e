"""The recording commands through the real program without a window, on a virtual sound card
that the environment describes: a 3 s take of 4 of 8 inputs with the files, journal and project
it leaves and its playback through the same card, the refusals, the discard, and a card that
stops delivering."""
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que, novo_projeto  # noqa: E402
from logind_de_teste import LogindDeTeste  # noqa: E402

BINARIO = sys.argv.pop(1)

# 300 packets of 480 frames: exactly 3 s at 48 kHz, then the card stops delivering.
PLACA = {"aparelhos": [
    {"id": "v8", "nome": "Virtual 8", "canais": 8, "padrao": True, "pacote": 480, "pacotes": 300, "sinal": "ruido",
     "interface": "Virtual 8"},
    {"id": "v8-saida", "sentido": "saida", "canais": 2, "padrao": True, "interface": "Virtual 8"},
    {"id": "curta", "nome": "Curta", "canais": 2, "pacote": 480, "pacotes": 25},
    {"id": "sempre", "nome": "Sempre", "canais": 2, "pacote": 480},
]}


def ler(caminho):
    with open(caminho, encoding="utf-8") as f:
        return json.load(f)


class GravacaoSemJanela(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qz-gravacao-")
        self.pasta = os.path.join(self.tmp.name, "Ensaio 2026-12-16")
        self.documento = novo_projeto(self.pasta, "Ensaio", "2026-12-16")
        self.q = CascaSemJanela(BINARIO, env={"QZ_STUDIO_PLACA_VIRTUAL": json.dumps(PLACA)})

    def tearDown(self):
        self.q.__exit__(None, None, None)
        self.tmp.cleanup()

    def chamar(self, cmd, args=None):
        r = self.q.chamar(cmd, args or {})
        return {k: v for k, v in r.items() if k != "id"}

    def gravar(self, faixas, **extra):
        return self.chamar("studio_gravar", dict({"projeto": self.documento, "faixas": faixas}, **extra))

    def test_tres_segundos_de_quatro_entradas(self):
        faixas = [{"nome": "Voz", "canal": 0}, {"nome": "Violão: Lead?", "canal": 2},
                  {"nome": "...", "canal": 5}, {"nome": "Baixo", "canal": 7}]
        r = self.gravar(faixas, ponto=96000, buffer=8)
        self.assertEqual(r, {"ok": {"numero": 1, "inicio": 96000}})
        self.assertEqual(self.gravar(faixas), {"erro": "Já tem uma gravação em andamento."})
        painel = {}

        def tres_segundos():
            painel.update(self.chamar("studio_painel_gravacao")["ok"])
            return painel["segundos"] >= 3.0
        self.assertTrue(ate_que(tres_segundos, 30), painel)
        self.assertEqual(list(painel), ["numero", "segundos", "picos_db", "perdidos", "placa_sumiu",
                                        "disco_atrasado", "disco_quase_cheio", "disco_cheio", "disco_falhou",
                                        "silencio", "livre", "projeto", "ponto", "inicio", "parou_por"])
        self.assertEqual(len(painel["picos_db"]), 8)
        self.assertEqual((painel["projeto"], painel["ponto"], painel["parou_por"]), (self.documento, 96000, None))

        r = self.chamar("studio_parar")
        self.assertIn("ok", r, r)
        nomes = ["01 Voz.wav", "02 Violão Lead.wav", "03 Faixa.wav", "04 Baixo.wav"]
        self.assertEqual(r["ok"], {"numero": 1, "aparelho": "Virtual 8", "taxa": 48000, "quadros": 144000,
                                   "faixas": [{"canal": f["canal"], "nome": f["nome"], "arquivo": "Audio/Take 1/" + n}
                                              for f, n in zip(faixas, nomes)], "perdidos": 0})
        take = os.path.join(self.pasta, "Audio", "Take 1")
        self.assertEqual(sorted(os.listdir(take)), sorted(nomes + ["gravando.json"]))
        for n in nomes:
            with wave.open(os.path.join(take, n)) as w:
                self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()),
                                 (1, 3, 48000, 144000), n)
        diario = ler(os.path.join(take, "gravando.json"))
        self.assertEqual(diario["parada"], {"tipo": "parou"})
        self.assertEqual(diario["canais"], 8)
        self.assertEqual([f["arquivo"] for f in diario["faixas"]], nomes)
        tomada = dict(r["ok"])
        del tomada["perdidos"]
        self.assertEqual(ler(self.documento)["tomadas"], [tomada], "the project records the take, not its losses")
        self.assertEqual(self.chamar("studio_parar"), {"erro": "Não tem gravação em andamento."})
        self.assertEqual(self.chamar("studio_painel_gravacao"), {"ok": None})

        # The take plays back through the same card: its noise reaches the output's meters.
        def faixa(i, f):
            return {"id": "f%d" % i, "nome": f["nome"], "mudo": False, "solo": False, "volume_db": 0, "pan": 0,
                    "saida": {"tipo": "master"}, "sends": [], "monitor": None,
                    "regioes": [{"id": "r%d" % i, "arquivo": f["arquivo"], "inicio": 0, "offset": 0,
                                 "duracao": 144000, "fade_in": 0, "fade_out": 0, "ganho_db": 0}]}
        plano = {"taxa": 48000, "faixas": [faixa(i, f) for i, f in enumerate(r["ok"]["faixas"])], "buses": [],
                 "master": {"volume_db": 0, "saida_l": 0, "saida_r": 1, "cadeia": [], "mudo": False}}
        self.assertEqual(self.chamar("studio_tocar", {"pasta": self.pasta, "plano": plano, "aparelhoId": "v8",
                                                      "posicao": 0}), {"ok": None})
        tocando = {}

        def soa():
            tocando.update(self.chamar("studio_painel_reproducao")["ok"] or {})
            return tocando.get("posicao", 0) > 24000 and any(x and x > 0.05 for x in tocando["picos"])
        self.assertTrue(ate_que(soa, 30), tocando)
        self.assertFalse(tocando["placa_sumiu"])
        parou = self.chamar("studio_parar_de_tocar")
        self.assertGreater(parou["ok"], 24000)
        self.assertIsNone(self.chamar("studio_painel_reproducao")["ok"])

    def test_recusas_e_descarte(self):
        casos = [
            ({"faixas": []}, "Arme pelo menos uma faixa para gravar."),
            ({"faixas": [{"nome": "A", "canal": 3}, {"nome": "B", "canal": 3}]}, "Duas faixas pedem a mesma entrada."),
            ({"faixas": [{"nome": "A", "canal": 9}, {"nome": "B", "canal": 9}]},
             "O aparelho tem 8 entradas; a faixa A pede a 10."),
            ({"faixas": [{"nome": "A", "canal": 0}], "aparelhoId": "outro"}, "O aparelho de áudio não está mais ligado."),
            ({"faixas": [{"nome": "A", "canal": 0}], "taxa": 44100},
             "Esta placa não trabalha em 44,1 kHz. Troque a placa ou a taxa do projeto."),
            ({"faixas": [{"nome": "A", "canal": 0}], "projeto": os.path.join(self.pasta, "falta.dorevera")},
             "Não deu para abrir o projeto."),
        ]
        for args, erro in casos:
            self.assertEqual(self.chamar("studio_gravar", dict({"projeto": self.documento}, **args)), {"erro": erro})
        mal = self.chamar("studio_gravar", {"projeto": self.documento, "faixas": [{"nome": "A"}]})
        self.assertIn("faixas", mal["erro"])
        self.assertEqual(os.listdir(os.path.join(self.pasta, "Audio")), [], "nothing written")
        self.assertEqual(self.chamar("studio_descartar_gravacao"), {"ok": None})
        self.assertEqual(self.chamar("studio_painel_gravacao"), {"ok": None})

        self.assertIn("ok", self.gravar([{"nome": "A", "canal": 1}], aparelhoId="sempre"))
        # A reload of the main page silences playback and monitor; the take goes on.
        self.q.carregar("main", "inicio")
        self.q.carregar("main", "fim")
        antes = self.chamar("studio_painel_gravacao")["ok"]["segundos"]
        self.assertTrue(ate_que(lambda: self.chamar("studio_painel_gravacao")["ok"]["segundos"] > antes + 0.2, 30))
        self.assertEqual(self.chamar("studio_descartar_gravacao"), {"ok": None})
        self.assertEqual(os.listdir(os.path.join(self.pasta, "Audio")), [])
        self.assertEqual(ler(self.documento)["tomadas"], [])
        self.assertEqual(self.chamar("studio_painel_gravacao"), {"ok": None})

    def test_placa_que_para(self):
        inicio = time.monotonic()
        self.assertEqual(self.gravar([{"nome": "A", "canal": 0}], aparelhoId="curta")["ok"]["numero"], 1)
        painel = {}

        def parou():
            painel.update(self.chamar("studio_painel_gravacao")["ok"] or {})
            return painel.get("parou_por") is not None
        self.assertTrue(ate_que(parou, 30), painel)
        # 0.25 s of sound, then at least a whole second without a callback.
        self.assertGreaterEqual(time.monotonic() - inicio, 1.2)
        self.assertEqual(painel["parou_por"], "placa_parou")
        self.assertTrue(painel["placa_sumiu"], painel)
        self.assertEqual(painel["segundos"], 0.25)
        r = self.chamar("studio_parar")
        self.assertEqual((r["ok"]["quadros"], r["ok"]["perdidos"]), (12000, 0))
        self.assertEqual(ler(self.documento)["tomadas"], [{k: v for k, v in r["ok"].items() if k != "perdidos"}])
        self.assertEqual(ler(os.path.join(self.pasta, "Audio", "Take 1", "gravando.json"))["parada"],
                         {"tipo": "cabo_saiu"})
        self.assertEqual(self.chamar("studio_painel_gravacao"), {"ok": None})


class RecuperacaoSemJanela(unittest.TestCase):
    """Takes left outside the project: after kill -9 and after a quit during the take."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qz-recuperar-")
        self.pasta = os.path.join(self.tmp.name, "Ensaio 2026-12-16")
        self.documento = novo_projeto(self.pasta, "Ensaio", "2026-12-16")
        self.env = {"QZ_STUDIO_PLACA_VIRTUAL": json.dumps(PLACA)}

    def tearDown(self):
        self.tmp.cleanup()

    def chamar(self, q, cmd, args=None):
        r = q.chamar(cmd, args or {})
        return {k: v for k, v in r.items() if k != "id"}

    def gravar_por(self, q, segundos):
        r = self.chamar(q, "studio_gravar", {"projeto": self.documento, "aparelhoId": "sempre",
                                             "faixas": [{"nome": "A", "canal": 0}, {"nome": "B", "canal": 1}]})
        self.assertIn("ok", r, r)
        painel = {}

        def bastante():
            painel.update(self.chamar(q, "studio_painel_gravacao")["ok"])
            return painel["segundos"] >= segundos
        self.assertTrue(ate_que(bastante, 30), painel)
        return painel["segundos"]

    def conferir_com_leitores(self, caminho, quadros):
        sonda = subprocess.run(["ffprobe", "-v", "error", "-show_streams", "-of", "json", caminho],
                               capture_output=True, text=True, timeout=60)
        self.assertEqual(sonda.returncode, 0, sonda.stderr)
        fluxo = json.loads(sonda.stdout)["streams"][0]
        self.assertEqual((fluxo["codec_name"], fluxo["channels"], fluxo["sample_rate"]), ("pcm_s24le", 1, "48000"))
        self.assertEqual(int(fluxo["duration_ts"]), quadros)
        info = subprocess.run(["sndfile-info", caminho], capture_output=True, text=True, timeout=60)
        self.assertEqual(info.returncode, 0, info.stderr)
        self.assertRegex(info.stdout, r"Frames\s*:\s*%d\b" % quadros)

    def test_morte_no_meio_da_tomada(self):
        with CascaSemJanela(BINARIO, env=self.env) as q:
            segundos = self.gravar_por(q, 2.5)
            q.proc.kill()
            q.proc.wait()
        take = os.path.join(self.pasta, "Audio", "Take 1")
        self.assertIsNone(ler(os.path.join(take, "gravando.json"))["parada"])
        with CascaSemJanela(BINARIO, env=self.env) as q:
            pendentes = self.chamar(q, "studio_pendentes", {"arquivo": self.documento})["ok"]
            self.assertEqual([(p["numero"], p["faixas"]) for p in pendentes], [(1, 2)])
            self.assertGreater(pendentes[0]["segundos"], 0)
            r = self.chamar(q, "studio_recuperar", {"arquivo": self.documento, "numero": 1})
            self.assertIn("ok", r, r)
            tomada = r["ok"]
            # At most the last checkpoint (one second) and what the ring still held is lost.
            self.assertGreaterEqual(tomada["quadros"], int((segundos - 1.5) * 48000))
            self.assertEqual([f["arquivo"] for f in tomada["faixas"]], ["Audio/Take 1/01 A.wav", "Audio/Take 1/02 B.wav"])
            self.assertEqual(ler(os.path.join(take, "gravando.json"))["parada"], {"tipo": "interrompida"})
            self.assertEqual(ler(self.documento)["tomadas"], [tomada])
            for f in tomada["faixas"]:
                caminho = os.path.join(self.pasta, f["arquivo"])
                with wave.open(caminho) as w:
                    self.assertGreaterEqual(w.getnframes(), tomada["quadros"])
                self.conferir_com_leitores(caminho, wave.open(caminho).getnframes())
            self.assertEqual(self.chamar(q, "studio_recuperar", {"arquivo": self.documento, "numero": 1}),
                             {"erro": "Esta gravação já está no projeto."})
            self.assertEqual(self.chamar(q, "studio_pendentes", {"arquivo": self.documento}), {"ok": []})

            # A copy under another spelling of its number is recovered from its own folder.
            subprocess.run(["cp", "-r", take, os.path.join(self.pasta, "Audio", "Take 07")], check=True)
            os.makedirs(os.path.join(self.pasta, "Audio", "Take 7a"))
            r = self.chamar(q, "studio_recuperar", {"arquivo": self.documento, "numero": 7})
            self.assertEqual(r["ok"]["faixas"][0]["arquivo"], "Audio/Take 07/01 A.wav")

    def test_saida_normal_durante_a_tomada(self):
        with CascaSemJanela(BINARIO, env=self.env) as q:
            self.gravar_por(q, 1.2)
            self.assertEqual(q.fechar(), 0)
        take = os.path.join(self.pasta, "Audio", "Take 1")
        diario = ler(os.path.join(take, "gravando.json"))
        self.assertEqual(diario["parada"], {"tipo": "parou"})
        self.assertEqual(ler(self.documento)["tomadas"], [], "a take ended by the exit is not added")
        with CascaSemJanela(BINARIO, env=self.env) as q:
            pendentes = self.chamar(q, "studio_pendentes", {"arquivo": self.documento})["ok"]
            self.assertEqual([p["numero"] for p in pendentes], [1])
            self.assertEqual(pendentes[0]["segundos"], diario["quadros_confirmados"] / 48000)
            r = self.chamar(q, "studio_recuperar", {"arquivo": self.documento, "numero": 1})
            self.assertEqual(r["ok"]["quadros"], diario["quadros_confirmados"])
            self.assertEqual(ler(os.path.join(take, "gravando.json"))["parada"], {"tipo": "parou"}, "no repair")
            self.assertEqual(self.chamar(q, "studio_recuperar", {"arquivo": self.documento, "numero": 2}),
                             {"erro": "Esta gravação já está no projeto."})


class SonoSemJanela(unittest.TestCase):
    """PrepareForSleep from a mock logind on a private system bus."""

    @classmethod
    def setUpClass(cls):
        cls.logind = LogindDeTeste()

    @classmethod
    def tearDownClass(cls):
        cls.logind.parar()

    def dormir(self, vai):
        self.logind.dormir(vai)

    def test_dormir_durante_a_tomada(self):
        tmp = tempfile.TemporaryDirectory(prefix="qz-sono-")
        self.addCleanup(tmp.cleanup)
        pasta = os.path.join(tmp.name, "Ensaio")
        documento = novo_projeto(pasta, "Ensaio", "2026-12-16")
        env = {"QZ_STUDIO_PLACA_VIRTUAL": json.dumps(PLACA),
               "DBUS_SYSTEM_BUS_ADDRESS": os.environ["DBUS_SYSTEM_BUS_ADDRESS"]}
        with CascaSemJanela(BINARIO, env=env) as q:
            self.assertTrue(ate_que(lambda: any("vigiando o sono" in e for e in q.erros), 30), q.erros)

            def chamar(cmd, args=None):
                return q.chamar(cmd, args or {})

            def gravar_e_dormir(numero):
                r = chamar("studio_gravar", {"projeto": documento, "aparelhoId": "sempre",
                                             "faixas": [{"nome": "A", "canal": 0}]})
                self.assertEqual(r["ok"]["numero"], numero, r)
                self.assertTrue(ate_que(lambda: chamar("studio_painel_gravacao")["ok"]["segundos"] > 0.1, 30))
                self.dormir(True)
                painel = {}

                def dormiu():
                    painel.update(chamar("studio_painel_gravacao")["ok"] or {})
                    return painel.get("parou_por") == "dormiu"
                self.assertTrue(ate_que(dormiu, 30), painel)
                return painel

            painel = gravar_e_dormir(1)
            self.assertEqual(painel["numero"], 1)
            self.assertGreater(painel["segundos"], 0.1)
            self.dormir(False)
            acordou = q.esperar(lambda m: m.get("evento") == "studio-acordou", 30)
            self.assertEqual(acordou["payload"], {"tocava": False, "gravava": True, "monitor": False})
            self.assertEqual(list(acordou["payload"]), ["tocava", "gravava", "monitor"])
            self.dormir(False)
            # The second wake went first (one connection keeps the order): the next sleep's stop
            # shows that it was handled, and it sent nothing.
            gravar_e_dormir(2)
            self.assertEqual(len([m for m in q.todas if m.get("evento") == "studio-acordou"]), 1)
            self.assertEqual(ler(documento)["tomadas"][0]["numero"], 1, "the sleep's take is in the project")
            self.assertEqual(chamar("studio_parar")["ok"]["numero"], 2)


if __name__ == "__main__":
    unittest.main()
