"""Playback, live monitor and latency commands through the real program without a window, on
virtual sound cards that run in real time (QZ_STUDIO_PLACA_VIRTUAL): a small project of one mono track
plays back, every steering command shows in the panel, the monitor switches on and off, and a
song played on a loop for a while keeps its memory flat."""
import json
import math
import os
import struct
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que  # noqa: E402

BINARIO = sys.argv.pop(1)

TAXA = 48000
QUADROS = 3 * TAXA
TRAVOU = "O Studio travou; feche e abra de novo."
TAXA_RECUSADA = "Esta placa não trabalha em 48 kHz. Troque a placa ou a taxa do projeto."
FORA_DA_FAIXA = "A taxa de amostragem tem que ficar entre 8000 e 384000 Hz."
PLANO_ILEGIVEL = "O projeto está com um formato que esta versão não toca."

PLACAS = [
    {"id": "mic", "sentido": "captura", "canais": 1, "interface": "Microfone", "nome": "Microfone"},
    {"id": "placa", "sentido": "captura", "canais": 2, "interface": "Placa", "nome": "Placa", "padrao": True,
     "latencia": 480},
    {"id": "placa-saida", "sentido": "saida", "canais": 2, "interface": "Placa", "padrao": True, "latencia": 96},
    {"id": "fones", "sentido": "captura", "canais": 2, "interface": "Fones"},
    {"id": "fones-saida", "sentido": "saida", "canais": 2, "interface": "Fones", "latencia": 4800},
    # An interface whose output stops asking for sound after half a second.
    {"id": "cansada", "sentido": "captura", "canais": 2, "interface": "Cansada"},
    {"id": "cansada-saida", "sentido": "saida", "canais": 2, "interface": "Cansada", "pacote": 480, "pacotes": 50},
    {"id": "lenta", "sentido": "captura", "canais": 2, "taxa": 44100, "interface": "Lenta"},
    {"id": "lenta-saida", "sentido": "saida", "canais": 2, "taxa": 44100, "interface": "Lenta"},
]


def escrever_wav(caminho, quadros):
    """Mono 16-bit: a 440 Hz sine at half scale."""
    with wave.open(caminho, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(TAXA)
        w.writeframes(b"".join(struct.pack("<h", int(16000 * math.sin(2 * math.pi * 440 * i / TAXA)))
                               for i in range(quadros)))


def plano(quadros=QUADROS, monitor=None):
    faixa = {"id": "f1", "nome": "Voz", "mudo": False, "solo": False, "volume_db": 0, "pan": 0,
             "saida": {"tipo": "master"}, "sends": [], "monitor": monitor,
             "regioes": [{"id": "r1", "arquivo": "Audio/voz.wav", "inicio": 0, "offset": 0, "duracao": quadros,
                          "fade_in": 0, "fade_out": 0, "ganho_db": 0}]}
    return {"taxa": TAXA, "faixas": [faixa], "buses": [],
            "master": {"volume_db": 0, "saida_l": 0, "saida_r": 1, "cadeia": [], "mudo": False}}


class Studio(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qz-tocar-")
        cls.pasta = os.path.join(cls.tmp.name, "Projeto")
        os.makedirs(os.path.join(cls.pasta, "Audio"))
        escrever_wav(os.path.join(cls.pasta, "Audio", "voz.wav"), QUADROS)
        cls.q = CascaSemJanela(BINARIO, env={"QZ_STUDIO_PLACA_VIRTUAL": json.dumps({"aparelhos": PLACAS})}).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.q.__exit__(None, None, None)
        cls.tmp.cleanup()

    def tearDown(self):
        self.ok("studio_parar_de_tocar")
        self.ok("studio_monitor_desligar")

    def chamar(self, cmd, args=None):
        r = self.q.chamar(cmd, args or {})
        return {k: v for k, v in r.items() if k != "id"}

    def ok(self, cmd, args=None):
        r = self.chamar(cmd, args)
        self.assertIn("ok", r, "%s: %s" % (cmd, r))
        return r["ok"]

    def erro(self, cmd, args=None):
        r = self.chamar(cmd, args)
        self.assertIn("erro", r, "%s: %s" % (cmd, r))
        return r["erro"]

    def tocar(self, posicao=0, **extra):
        args = {"pasta": self.pasta, "plano": plano(), "aparelhoId": "placa", "posicao": posicao}
        args.update(extra)
        self.assertIsNone(self.ok("studio_tocar", args))

    def painel(self):
        return self.ok("studio_painel_reproducao")

    def esperar_painel(self, condicao, prazo=20):
        visto = {}

        def teste():
            visto["p"] = self.painel()
            return visto["p"] is not None and condicao(visto["p"])
        self.assertTrue(ate_que(teste, prazo), visto.get("p"))
        return visto["p"]

    def test_nada_tocando(self):
        self.assertIsNone(self.painel())
        self.assertEqual(self.ok("studio_parar_de_tocar"), 0)
        for cmd, args in [("studio_pular", {"posicao": 5}), ("studio_repetir", {"trecho": [1, 2]}),
                          ("studio_repetir", {}), ("studio_parar_em", {"quadro": 9}),
                          ("studio_agendar_pulo", {"em": 1, "para": 2}), ("studio_cancelar_pulo", {}),
                          ("studio_agendar_cruzamento", {"em": 1, "para": 2, "quadros": 3}),
                          ("studio_fade_da_banda", {"fade": None})]:
            self.assertIsNone(self.ok(cmd, args), cmd)
        # The argument reader refuses before any body runs.
        for trecho in ([1000], [1, 2, 3], [-1, 2]):
            self.assertIn("trecho", self.erro("studio_repetir", {"trecho": trecho}))
        self.assertIn("fade", self.erro("studio_fade_da_banda", {"fade": {"desce": True}}))
        self.assertIn("posicao", self.erro("studio_pular", {"posicao": 1.5}))

    def test_recusas_de_tocar(self):
        self.tocar()
        self.esperar_painel(lambda p: p["posicao"] > 0)
        # An unreadable plan is refused before anything stops.
        for ruim in (None, {"taxa": 48000}, dict(plano(), taxa=0)):
            self.assertEqual(self.erro("studio_tocar", {"pasta": self.pasta, "plano": ruim, "posicao": 0}),
                             PLANO_ILEGIVEL)
        self.assertIsNotNone(self.painel(), "the running playback goes on")
        # A listed device without the plan's rate: the text, and the playback that ran is gone.
        self.assertEqual(self.erro("studio_tocar", {"pasta": self.pasta, "plano": plano(), "aparelhoId": "lenta",
                                                    "posicao": 0}),
                         TAXA_RECUSADA)
        self.assertIsNone(self.painel())
        self.assertEqual(self.ok("studio_parar_de_tocar"), 0)

    def test_toca_e_para(self):
        self.tocar(posicao=24000, buffer=5000)
        p = self.esperar_painel(lambda p: p["posicao"] > 24000 + 4800 and any(x and x > 0.1 for x in p["picos"]))
        self.assertEqual(list(p), ["posicao", "picos", "placa_sumiu", "faltas", "pulo_pendente", "pulos_atrasados",
                                   "parou_no_fim", "parou_por", "roteiro", "plugins_sem_efeito"])
        self.assertEqual(len(p["picos"]), 2)
        self.assertEqual(p["plugins_sem_efeito"], [])
        self.assertFalse(p["placa_sumiu"])
        self.assertIsNone(p["parou_por"])
        self.assertIsNone(p["roteiro"])
        self.assertLess(max(p["picos"]), 1.0)
        # A new studio_tocar replaces the running one and starts from its own position.
        self.tocar(posicao=120000, buffer=16)
        self.esperar_painel(lambda p: p["posicao"] >= 120000)
        # Device without outputs, or unknown: the default output with two channels.
        self.tocar(aparelhoId="mic")
        self.esperar_painel(lambda p: p["posicao"] > 0 and len(p["picos"]) == 2)
        self.tocar(aparelhoId="sumiu")
        self.esperar_painel(lambda p: p["posicao"] > 0)
        # A stop at the end of the project: the panel says so, the playback stays until stopped.
        self.tocar(posicao=QUADROS - 9600)
        self.ok("studio_parar_em", {"quadro": QUADROS})
        p = self.esperar_painel(lambda p: p["parou_no_fim"])
        self.assertEqual(p["posicao"], QUADROS)
        self.assertEqual(self.ok("studio_parar_de_tocar"), QUADROS)
        self.assertIsNone(self.painel())
        self.assertEqual(self.ok("studio_parar_de_tocar"), 0)

    def test_placa_que_para(self):
        # The watchdog stops the playback whose card stopped: the panel keeps the position and
        # the cause, studio_parar_de_tocar answers that position once.
        self.tocar(aparelhoId="cansada")
        p = self.esperar_painel(lambda p: p["parou_por"] is not None)
        self.assertEqual(p["parou_por"], "placa_parou")
        self.assertGreater(p["posicao"], 0)
        self.assertLessEqual(p["posicao"], 50 * 480)
        self.assertEqual((p["picos"], p["faltas"], p["roteiro"]), ([], 0, None))
        self.assertEqual(self.painel(), p, "read again: the cause stays")
        for cmd in ("studio_pular", "studio_cancelar_pulo"):
            self.assertIsNone(self.ok(cmd, {"posicao": 0} if cmd == "studio_pular" else {}))
        self.assertEqual(self.ok("studio_parar_de_tocar"), p["posicao"])
        self.assertEqual(self.ok("studio_parar_de_tocar"), 0)
        self.assertIsNone(self.painel())
        # A new playback clears the cause too.
        self.tocar(aparelhoId="cansada")
        self.esperar_painel(lambda p: p["parou_por"] == "placa_parou")
        self.tocar()
        self.assertIsNone(self.esperar_painel(lambda p: p["posicao"] > 0)["parou_por"])

    def test_comandos_de_conducao(self):
        # Positions run on past the project's end (as silence), so frames far ahead stay ahead
        # however slowly the machine answers; targets are set from the position seen.
        self.tocar()
        self.esperar_painel(lambda p: p["posicao"] > 0)
        # A jump now.
        self.ok("studio_pular", {"posicao": 96000})
        self.esperar_painel(lambda p: p["posicao"] >= 96000)
        # A scheduled jump far ahead is pending until cancelled.
        self.ok("studio_agendar_pulo", {"em": 50 * TAXA, "para": 0})
        self.esperar_painel(lambda p: p["pulo_pendente"])
        self.ok("studio_cancelar_pulo")
        self.esperar_painel(lambda p: not p["pulo_pendente"])
        # A scheduled jump a second ahead takes place.
        em = self.painel()["posicao"] + TAXA
        self.ok("studio_agendar_pulo", {"em": em, "para": em + 100 * TAXA})
        self.esperar_painel(lambda p: p["posicao"] >= em + 100 * TAXA and not p["pulo_pendente"])
        # A crossfade back to an earlier frame.
        em = self.painel()["posicao"] + TAXA
        self.ok("studio_agendar_cruzamento", {"em": em, "para": 4800, "quadros": 2400})
        self.esperar_painel(lambda p: p["posicao"] < em and not p["pulo_pendente"])
        # A repeated stretch: the position stays inside it and comes round again.
        self.ok("studio_repetir", {"trecho": [24000, 33600]})
        self.esperar_painel(lambda p: 24000 <= p["posicao"] <= 33600)
        vistos = []
        self.assertTrue(ate_que(lambda: vistos.append(self.painel()["posicao"]) or
                                (len(vistos) > 3 and any(b < a for a, b in zip(vistos, vistos[1:]))), 20), vistos)
        self.assertTrue(all(24000 <= v <= 33600 for v in vistos), vistos)
        self.ok("studio_repetir", {"trecho": None})
        # A stop frame: the position rests there.
        fim = self.painel()["posicao"] + TAXA
        self.ok("studio_parar_em", {"quadro": fim})
        self.esperar_painel(lambda p: p["posicao"] == fim and p["parou_no_fim"])
        time.sleep(0.3)
        self.assertEqual(self.painel()["posicao"], fim)
        # A jump before the stop frame plays on.
        self.ok("studio_pular", {"posicao": fim - TAXA})
        self.esperar_painel(lambda p: fim - TAXA < p["posicao"] < fim and not p["parou_no_fim"])
        self.ok("studio_parar_em", {"quadro": None})

    def test_fade_da_banda(self):
        self.tocar()
        # The whole take over and over, so that there is sound for as long as the test needs.
        self.ok("studio_repetir", {"trecho": [0, QUADROS]})
        self.esperar_painel(lambda p: p["picos"][-1] > 0.1)
        self.ok("studio_fade_da_banda", {"fade": {"desce": True, "quadros": 0, "de": 0, "ate": QUADROS}})
        # The fade acts on the master only: once the audio rendered before it drains, the track
        # still sounds on its meter while the master (the last meter) stays silent.
        self.esperar_painel(lambda p: p["picos"][0] > 0.1 and p["picos"][-1] == 0)
        for _ in range(5):
            p = self.esperar_painel(lambda p: p["picos"][0] > 0.1)
            self.assertEqual(p["picos"][-1], 0, p)
        self.ok("studio_fade_da_banda", {"fade": None})
        self.esperar_painel(lambda p: p["picos"][-1] > 0.1)

    def test_roteiro_chega_a_cada_reproducao(self):
        roteiro = {"musicas": [{"id": "m1", "inicio": 0, "fim": QUADROS, "partes": [[0, QUADROS]],
                                "passos": [{"parte": 0, "depois": {"tipo": "nada"}}]}]}
        self.assertIsNone(self.ok("studio_roteiro", {"roteiro": roteiro}))
        try:
            for _ in range(2):
                self.tocar()
                p = self.esperar_painel(lambda p: p["roteiro"] is not None)
                self.assertEqual(p["roteiro"][0], 0)
        finally:
            self.ok("studio_roteiro", {"roteiro": None})

    def test_monitor(self):
        self.assertIsNone(self.ok("studio_painel_monitor", {"medidores": 4}))
        self.assertEqual(self.ok("studio_latencia"), {"entrada_ms": None, "saida_ms": None})
        m = plano(monitor=0)
        self.assertEqual(self.erro("studio_monitor_ligar", {"plano": None}), PLANO_ILEGIVEL)
        self.assertEqual(self.erro("studio_monitor_ligar", {"plano": m, "aparelhoId": "nenhum"}),
                         "O aparelho de áudio não está mais ligado.")
        self.assertEqual(self.erro("studio_monitor_ligar", {"plano": m, "aparelhoId": "lenta"}),
                         TAXA_RECUSADA)
        self.assertEqual(self.erro("studio_monitor_ligar", {"plano": m, "saidaId": "lenta"}),
                         TAXA_RECUSADA)
        # No input named: the system's default device, listed second, with its 480 frames.
        atraso = self.ok("studio_monitor_ligar", {"plano": m, "buffer": 5000})
        self.assertIsInstance(atraso, float)
        self.assertGreater(atraso, 0)
        lat = self.ok("studio_latencia")
        self.assertEqual(list(lat), ["entrada_ms", "saida_ms"])
        self.assertGreaterEqual(lat["entrada_ms"], 10.0)
        self.assertIsNotNone(lat["saida_ms"])
        for valor in lat.values():
            self.assertAlmostEqual(valor * 10, round(valor * 10), places=3)

        def painel_com_som():
            p = self.ok("studio_painel_monitor", {"medidores": 4})
            return p if p and p["picos"] and max(x or 0 for x in p["picos"]) > 0.05 else None
        self.assertTrue(ate_que(painel_com_som, 20))
        p = self.ok("studio_painel_monitor", {"medidores": 4})
        self.assertEqual(list(p), ["atraso_ms", "descartados", "faltas", "picos", "placa_sumiu"])
        self.assertEqual(len(p["picos"]), 4)
        self.assertFalse(p["placa_sumiu"])
        self.assertEqual(len(self.ok("studio_painel_monitor", {"medidores": 1000})["picos"]), 256)
        self.assertEqual(self.ok("studio_painel_monitor", {"medidores": 0})["picos"], [])

        # A playback beside it gives the output latency; the input stays the monitor's.
        self.tocar(aparelhoId="fones")
        self.esperar_painel(lambda p: p["posicao"] > 0)
        com_reproducao = self.ok("studio_latencia")
        self.assertEqual(com_reproducao["entrada_ms"], lat["entrada_ms"])
        self.assertGreaterEqual(com_reproducao["saida_ms"], 100.0)
        self.assertLess(lat["saida_ms"], 100.0)
        self.ok("studio_parar_de_tocar")

        # The microphone named: the one-channel device without the 480 frames.
        self.assertIsInstance(self.ok("studio_monitor_ligar", {"plano": m, "aparelhoId": "mic",
                                                               "saidaId": "placa"}), float)
        self.assertLess(self.ok("studio_latencia")["entrada_ms"], lat["entrada_ms"])
        # A failed start leaves nothing running.
        self.erro("studio_monitor_ligar", {"plano": m, "aparelhoId": "nenhum"})
        self.assertIsNone(self.ok("studio_painel_monitor", {"medidores": 4}))
        self.ok("studio_monitor_ligar", {"plano": m})
        for _ in range(2):
            self.assertIsNone(self.ok("studio_monitor_desligar"))
            self.assertIsNone(self.ok("studio_painel_monitor", {"medidores": 4}))
        self.assertEqual(self.ok("studio_latencia"), {"entrada_ms": None, "saida_ms": None})


class TaxaAbsurda(unittest.TestCase):
    """A plan at a rate no card works at is refused before the player or the monitor sizes a ring
    from it (2^31 Hz held 4 GB for seconds; 2^32 - 1 grew past 6 GB and was never answered), with
    or without a device, from a plan of either form or from a project document's session; and a
    running engine is not handed one."""
    ESPERA = 5.0           # seconds to the answer; the refusal itself takes milliseconds
    MEMORIA = 1 << 30      # peak resident memory of the program

    def test_recusada_antes_do_anel(self):
        with CascaSemJanela(BINARIO, env={"QZ_STUDIO_PLACA_VIRTUAL": json.dumps({"aparelhos": PLACAS})}) as q:
            p = q.chamar("studio_criar_projeto", {"nome": "Taxa", "tipo": "vazio", "data": "2026-01-02"})["ok"]
            pasta = os.path.dirname(p["arquivo"])
            self.assertIn("ok", q.chamar("studio_salvar", {"arquivo": p["arquivo"], "carimbo": "1",
                                                          "sessao": {"taxa": 2 ** 32 - 1, "faixas": []}}))
            do_documento = q.chamar("studio_abrir_projeto", {"arquivo": p["arquivo"]})["ok"]["sessao"]["taxa"]

            def em_objeto(taxa):
                return dict(plano(), taxa=taxa)

            def em_lista(taxa):
                m = plano()
                return [taxa, m["faixas"], m["master"]]
            for taxa, forma, aparelho in [(2 ** 32 - 1, em_objeto, None), (2 ** 31, em_objeto, None),
                                          (2 ** 31, em_lista, "placa"), (do_documento, em_objeto, "nenhum"),
                                          (384001, em_lista, None), (1, em_objeto, None),
                                          (7999, em_lista, "placa")]:
                texto = FORA_DA_FAIXA
                args = {"pasta": pasta, "plano": forma(taxa), "posicao": 0}
                if aparelho:
                    args["aparelhoId"] = aparelho
                for cmd, a in (("studio_tocar", args), ("studio_monitor_ligar", {"plano": forma(taxa)})):
                    antes = time.monotonic()
                    r = q.chamar(cmd, a, prazo=60)
                    self.assertEqual(r.get("erro"), texto, (cmd, taxa, aparelho))
                    self.assertLess(time.monotonic() - antes, self.ESPERA, (cmd, taxa, aparelho))
                self.assertIsNone(q.chamar("studio_painel_reproducao")["ok"])
            # A running playback and monitor handed such a plan keep theirs: the mix would size a
            # delay's lines from the rate (17 GB at 2^31 Hz).
            self.assertIsNone(q.chamar("studio_tocar", {"pasta": pasta, "plano": plano(), "aparelhoId": "placa",
                                                        "posicao": 0})["ok"])
            self.assertIsInstance(q.chamar("studio_monitor_ligar", {"plano": plano(monitor=0), "saidaId": "fones"})["ok"],
                                  float)
            com_delay = dict(plano(), taxa=2 ** 31)
            com_delay["master"] = dict(com_delay["master"], cadeia=[{"tipo": "delay-qz"}])
            for cmd in ("studio_trocar_plano", "studio_monitor_plano"):
                self.assertEqual(q.chamar(cmd, {"plano": com_delay})["erro"], FORA_DA_FAIXA)
            posicao = q.chamar("studio_painel_reproducao")["ok"]["posicao"]
            self.assertTrue(ate_que(lambda: q.chamar("studio_painel_reproducao")["ok"]["posicao"] > posicao))
            self.assertIsNotNone(q.chamar("studio_painel_monitor", {"medidores": 2})["ok"])
            q.chamar("studio_parar_de_tocar")
            q.chamar("studio_monitor_desligar")
            # The top of the range reaches the device, which answers with its own rate.
            self.assertEqual(q.chamar("studio_tocar", {"pasta": pasta, "plano": em_objeto(384000), "posicao": 0})["erro"],
                             "Não deu para tocar: o aparelho recusou a configuração: o sistema está a 48000 Hz neste "
                             "aparelho")
            self.assertLess(q.memoria(pico=True), self.MEMORIA)
            self.assertEqual(q.fechar(), 0)


class MemoriaTocando(unittest.TestCase):
    """A song played on a loop for a while, the panel read as the page reads it: the anonymous
    memory stays flat after the first seconds. The output has sixteen channels, so that what a
    playback kept per block played (3 MB a second of it here) stands well above what the
    allocator and AddressSanitizer move about on their own."""
    # Seconds of playback; the samples of the first seconds settle the rings and caches.
    SEGUNDOS = 20
    ACOMODAR = 4
    # Bytes the memory may move between the settled and the last samples.
    FOLGA = 12 * 1024 * 1024

    def test_memoria_plana(self):
        placas = [{"id": "larga", "sentido": "captura", "canais": 2, "interface": "Larga", "padrao": True},
                  {"id": "larga-saida", "sentido": "saida", "canais": 16, "interface": "Larga", "padrao": True}]
        with tempfile.TemporaryDirectory(prefix="qz-memoria-") as tmp:
            pasta = os.path.join(tmp, "Projeto")
            os.makedirs(os.path.join(pasta, "Audio"))
            escrever_wav(os.path.join(pasta, "Audio", "voz.wav"), QUADROS)
            with CascaSemJanela(BINARIO, env={"QZ_STUDIO_PLACA_VIRTUAL": json.dumps({"aparelhos": placas})}) as q:
                for cmd, args in [("studio_tocar", {"pasta": pasta, "plano": plano(), "aparelhoId": "larga", "posicao": 0}),
                                  ("studio_repetir", {"trecho": [0, QUADROS]})]:
                    r = q.chamar(cmd, args)
                    self.assertIn("ok", r, r)
                inicio = time.monotonic()
                amostras = []  # (seconds since the start, bytes)
                posicoes = set()
                while time.monotonic() - inicio < self.SEGUNDOS:
                    painel = q.chamar("studio_painel_reproducao")["ok"]
                    self.assertIsNotNone(painel)
                    posicoes.add(painel["posicao"] * 4 // QUADROS)
                    amostras.append((time.monotonic() - inicio, q.memoria(anonima=True)))
                    time.sleep(0.25)
                # It played, and went round the loop.
                self.assertEqual(posicoes, {0, 1, 2, 3})
                acomodada = max(b for s, b in amostras if self.ACOMODAR <= s < self.ACOMODAR + 2)
                ultima = max(b for s, b in amostras if s >= self.SEGUNDOS - 2)
                curva = " ".join("%.0fs:%.1fMB" % (s, b / 1e6) for s, b in amostras[::8])
                self.assertLess(ultima - acomodada, self.FOLGA, curva)
                self.assertIn("ok", q.chamar("studio_parar_de_tocar"))
                self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
