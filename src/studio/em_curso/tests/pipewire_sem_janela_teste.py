"""The studio through PipeWire, the sound server of a desktop, with the real program without a
window: a PipeWire session of the test's own (tests/peers/sessao_pipewire.py) with virtual
sources of 2, 8 and 32 channels fed with known 24-bit noise and a loopback that hears what is
played; the program reaches it through ALSA's `pipewire` and `default` PCMs, and `arecord` on
the same PCM records beside it as the control.

- takes through `pipewire` and `default` at 48 and 96 kHz, with the graph's period forced to
  2048 and to 1000 frames and at its own, hold every fed frame of every channel the control
  holds, or tell what they lost (silence near it, counted by the stop and the journal);
- a project played through `pipewire` reaches the sink whole and equals its export (what the
  sink hears recorded through a loopback with arecord);
- the device list shows the channels of the nodes behind the PCMs and the graph's rate;
- a daemon restart during a take: the panel, the stop and the journal agree."""
import json
import os
import sys
import tempfile
import unittest
from collections import namedtuple

import numpy

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que, novo_projeto  # noqa: E402
from sessao_pipewire import (SessaoPipewire, comparar, escrever_wav24, faltam_programas, ler_wav,  # noqa: E402
                             ruido24, seguir)

BINARIO = sys.argv.pop(1)

# Long enough for many graph periods at every size and for a slow start to show.
SEGUNDOS = 30
# A run of exact silence this long is no part of the fed noise: the take tells a loss with it.
SILENCIO_DITO = 8
# The fade-in of a playback start (15 ms), and some room.
DEPOIS_DO_FADE = 2000


def ler(caminho):
    with open(caminho, encoding="utf-8") as f:
        return json.load(f)


@unittest.skipIf(faltam_programas(), "PipeWire's programs are missing here: %s" % " ".join(faltam_programas()))
class PipewireSemJanela(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pw = SessaoPipewire()
        try:
            cls.criar_aparelhos()
        except BaseException:
            cls.pw.fechar()
            raise

    @classmethod
    def criar_aparelhos(cls):
        # Sources fed through their sinks "NAME_in"; "escuta" hears what is played into
        # "escuta_in", for arecord (whose buffer rides out a busy machine).
        for nome, canais in (("mic2", 2), ("mic8", 8), ("mic32", 32), ("escuta", 2)):
            cls.pw.fonte(nome, canais, padrao=False)
        cls.pw.saida("alto", 2)

    @classmethod
    def tearDownClass(cls):
        cls.pw.fechar()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qz-pipewire-studio-")
        self.addCleanup(self.tmp.cleanup)
        self.pw.periodo(0)
        self.pw.taxa(0)

    def casca(self):
        q = CascaSemJanela(BINARIO, env=self.pw.cliente, pasta=os.path.join(self.tmp.name, "casa"))
        self.addCleanup(q.__exit__, None, None, None)
        return q

    def chamar(self, q, cmd, args=None):
        r = q.chamar(cmd, args or {})
        return {k: v for k, v in r.items() if k != "id"}

    def arecord(self, pcm, canais, taxa, segundos, destino):
        return self.pw.iniciar_processo(["arecord", "-q", "-D", pcm, "-f", "S24_3LE", "-c", str(canais), "-r",
                                         str(taxa), "-d", str(segundos), destino])

    def conferir_canal(self, rotulo, alimentado, gravado, controle, taxa, ditos):
        """The take's channel is the fed signal, unconverted, and holds every frame the PCM
        delivered from its first sound to its end, but where it says it lost frames: whatever
        of the feed it lacks, the control (arecord on the same PCM in the same run, started
        before it and stopped after it) lacks too (the session itself may skip some of the feed
        before the PCM on a busy machine, and each stream meets that where its periods fall),
        or the take told it (`ditos`, the journal's count): silence, near the loss (within
        half a second), at least as long. Both are walked along the feed itself."""
        c = comparar(alimentado, gravado)
        self.assertIsNotNone(c["inicio"], "%s: the take holds none of the fed signal" % rotulo)
        # Unconverted: it runs on as the feed for more than a graph period at least.
        self.assertGreaterEqual(c["iguais"], min(c["comparados"], taxa // 10),
                                "%s: the take is not the fed signal: %r" % (rotulo, c))
        k = seguir(alimentado, gravado, silencio=SILENCIO_DITO)
        ck = seguir(alimentado, controle, silencio=SILENCIO_DITO)
        self.assertEqual((k["diferentes"], k["do_controle"], ck["diferentes"]), (None, [], None),
                         "%s: the take or the control parts from the feed: %r; %r" % (rotulo, k, ck))
        self.assertEqual(k["comparados"], len(gravado) - k["inicio"], "%s: the feed ended first: %r" % (rotulo, k))
        # The feed's frames the control holds (from its first sound to its last compared).
        tem = numpy.zeros(len(alimentado), bool)
        inicio = comparar(alimentado, controle)["desde"]
        tem[inicio:inicio + len(controle) + sum(n for _, n in ck["perdidos"])] = True
        for j, n in ck["perdidos_no_controle"]:
            tem[j:j + n] = False
        resta = [list(s) for s in k["silencios"]]
        calados = []
        for (kk, _), (j, n) in zip(k["perdidos"], k["perdidos_no_controle"]):
            proprio = int(tem[j:j + n].sum())
            if proprio == 0:
                continue
            perto = [s for s in resta if abs(s[0] - kk) <= taxa // 2 and s[1] > 0]
            if sum(s[1] for s in perto) < proprio:
                calados.append([kk, proprio])
                continue
            for s in perto:
                usado = min(s[1], proprio)
                s[1] -= usado
                proprio -= usado
        proprios = sum(int(tem[j:j + n].sum()) for j, n in k["perdidos_no_controle"])
        self.assertEqual(calados, [], "%s: the take lacks frames the control holds and does not say so ([frame of "
                         "the take, frames]): %r; the control %r" % (rotulo, k, ck))
        self.assertLessEqual(proprios, ditos, "%s: the take lost more than it says: %r" % (rotulo, k))
        self.assertLessEqual(ditos, sum(n for _, n in k["silencios"]),
                             "%s: the take says it lost more than the silence it holds: %r" % (rotulo, k))

    def test_tomadas_exatas(self):
        Caso = namedtuple("Caso", "pcm fonte canais taxa periodo")
        casos = [
            # The way it was found: the graph at 2048 frames; then at a period of no power of two.
            Caso("pipewire", "mic2", 2, 48000, 2048),
            Caso("default", "mic32", 32, 48000, 1000),
            # At 96 kHz, with the graph at its own period.
            Caso("default", "mic8", 8, 96000, 0),
        ]
        for i, caso in enumerate(casos):
            with self.subTest(caso=caso):
                self.pw.padrao("audio.source", caso.fonte)
                self.pw.taxa(caso.taxa)
                self.pw.periodo(caso.periodo)
                pasta = os.path.join(self.tmp.name, "take%d" % i)
                documento = novo_projeto(pasta)
                feed = ruido24((SEGUNDOS + 12) * caso.taxa, caso.canais, 100 + i)
                arquivo = os.path.join(self.tmp.name, "ruido%d.wav" % i)
                escrever_wav24(arquivo, feed, caso.taxa)
                controle_wav = os.path.join(self.tmp.name, "controle%d.wav" % i)
                q = self.casca()
                tocando = self.pw.tocar(arquivo, caso.fonte + "_in", caso.canais)
                self.addCleanup(self.pw.parar, tocando)
                controle = self.arecord(caso.pcm, caso.canais, caso.taxa, SEGUNDOS + 6, controle_wav)
                self.addCleanup(self.pw.parar, controle)
                # The control runs before the take starts.
                self.assertTrue(ate_que(lambda: os.path.exists(controle_wav) and
                                        os.path.getsize(controle_wav) > 3 * caso.canais * caso.taxa // 10, 30))
                faixas = [{"nome": "C%d" % c, "canal": c} for c in range(caso.canais)]
                r = self.chamar(q, "studio_gravar", {"projeto": documento, "aparelhoId": caso.pcm, "faixas": faixas,
                                                     "taxa": caso.taxa})
                self.assertIn("ok", r, r)
                painel = {}

                def gravou():
                    painel.update(self.chamar(q, "studio_painel_gravacao")["ok"])
                    return painel["segundos"] >= SEGUNDOS
                self.assertTrue(ate_que(gravou, SEGUNDOS + 60), painel)
                self.assertFalse(painel["placa_sumiu"], painel)
                r = self.chamar(q, "studio_parar")
                self.assertIn("ok", r, r)
                diario = ler(os.path.join(pasta, "Audio", "Take 1", "gravando.json"))
                # What the take says it lost, the panel said so far and the stop says whole.
                self.assertEqual(r["ok"]["perdidos"], diario["quadros_de_lacuna"] + diario["quadros_perdidos"], r)
                self.assertLessEqual(painel["perdidos"], r["ok"]["perdidos"], painel)
                self.assertEqual(controle.wait(SEGUNDOS + 60), 0, "arecord failed")
                self.pw.parar(tocando)
                controle_lido, _ = ler_wav(controle_wav)
                self.assertEqual(len(r["ok"]["faixas"]), caso.canais)
                for faixa in r["ok"]["faixas"]:
                    gravado, taxa = ler_wav(os.path.join(pasta, faixa["arquivo"]))
                    self.assertEqual((taxa, len(gravado)), (caso.taxa, r["ok"]["quadros"]))
                    self.conferir_canal("%s, %d channels at %d Hz, channel %d"
                                        % (caso.pcm, caso.canais, caso.taxa, faixa["canal"]),
                                        feed[:, faixa["canal"]], gravado[:, 0], controle_lido[:, faixa["canal"]],
                                        caso.taxa, diario["quadros_de_lacuna"])
                q.fechar()

    def test_reproducao_igual_a_exportacao(self):
        self.pw.periodo(2048)
        q = self.casca()
        pasta = os.path.join(q.pasta, "home", "Music", "QZ Control", "Projetos", "Tocar")
        os.makedirs(os.path.join(pasta, "Audio"))
        n = 10 * 48000
        for i in range(2):
            escrever_wav24(os.path.join(pasta, "Audio", "t%d.wav" % i), ruido24(n, 1, 200 + i), 48000)
        faixas = [{"id": "f%d" % i, "nome": "T%d" % i, "mudo": False, "solo": False, "volume_db": 0,
                   "pan": -1 if i == 0 else 1, "saida": {"tipo": "master"}, "sends": [], "monitor": None,
                   "regioes": [{"id": "r%d" % i, "arquivo": "Audio/t%d.wav" % i, "inicio": 0, "offset": 0,
                                "duracao": n, "fade_in": 0, "fade_out": 0, "ganho_db": 0}]} for i in range(2)]
        plano = {"taxa": 48000, "faixas": faixas, "buses": [],
                 "master": {"volume_db": 0, "saida_l": 0, "saida_r": 1, "cadeia": [], "mudo": False}}
        self.pw.padrao("audio.sink", "escuta_in")
        self.pw.padrao("audio.source", "escuta")
        self.addCleanup(self.pw.padrao, "audio.sink", "alto")
        monitor_wav = os.path.join(self.tmp.name, "ouvido.wav")
        gravador = self.arecord("default", 2, 48000, 60, monitor_wav)
        self.addCleanup(self.pw.parar, gravador)
        self.assertTrue(ate_que(lambda: os.path.exists(monitor_wav) and os.path.getsize(monitor_wav) > 48000, 30))
        self.assertEqual(self.chamar(q, "studio_tocar", {"pasta": pasta, "plano": plano, "aparelhoId": "pipewire",
                                                         "posicao": 0}), {"ok": None})
        painel = {}

        def ate_o_fim():
            painel.update(self.chamar(q, "studio_painel_reproducao")["ok"] or {})
            return painel.get("posicao", 0) >= n + 48000
        self.assertTrue(ate_que(ate_o_fim, 90), painel)
        self.assertFalse(painel["placa_sumiu"])
        self.assertIn("ok", self.chamar(q, "studio_parar_de_tocar"))
        self.pw.parar(gravador)
        self.assertIsNone(self.chamar(q, "studio_exportar", {"pedido": {
            "pasta": pasta, "plano": plano, "inicio": 0, "fim": n, "o_que": "mix", "formato": "24",
            "nome": "Mix"}})["ok"])
        self.assertTrue(ate_que(lambda: self.chamar(q, "studio_progresso_exportar")["ok"]["terminou"], 60))
        progresso = self.chamar(q, "studio_progresso_exportar")["ok"]
        self.assertIsNone(progresso["erro"], progresso)
        exportado, _ = ler_wav(progresso["arquivos"][0])
        ouvido, _ = ler_wav(monitor_wav)
        for canal in range(2):
            c = comparar(exportado[:, canal], ouvido[:, canal], tolerancia=1, pular=DEPOIS_DO_FADE)
            self.assertIsNotNone(c["inicio"], "channel %d: the sink heard none of the project" % canal)
            self.assertEqual(c["desde"], DEPOIS_DO_FADE, c)
            self.assertEqual(c["comparados"], n - DEPOIS_DO_FADE, "channel %d: the sink heard part of it: %r"
                             % (canal, c))
            self.assertEqual(c["iguais"], c["comparados"], "channel %d: a gap or a change at %r" % (canal, c))

    def test_lista_ao_lado_dos_nos(self):
        nos = self.pw.nos()
        for nome in ("mic8", "mic32", "alto"):
            self.assertIn(nome, nos)
        q = self.casca()
        for fonte, canais in (("mic32", 32), ("mic8", 8)):
            self.pw.padrao("audio.source", fonte)
            por_id = {}

            def mostra():
                por_id.update({a["id"]: a for a in self.chamar(q, "studio_aparelhos")["ok"]})
                return por_id["default"]["canais_entrada"] == canais
            self.assertTrue(ate_que(mostra, 30), por_id)
            for pcm in ("default", "pipewire"):
                a = por_id[pcm]
                self.assertEqual((a["canais_entrada"], a["canais_saida"]), (canais, 2), a)
                self.assertTrue(a["nome"].endswith(" — servidor de som a 48000 Hz"), a)
                self.assertEqual(a["taxas"], [44100, 48000, 88200, 96000], "the server converts the others")
        self.pw.taxa(96000)
        self.assertTrue(ate_que(lambda: all(a["nome"].endswith("a 96000 Hz")
                                            for a in self.chamar(q, "studio_aparelhos")["ok"]), 30))

    def test_reinicio_do_servidor_durante_a_tomada(self):
        self.pw.padrao("audio.source", "mic2")
        q = self.casca()
        pasta = os.path.join(self.tmp.name, "reinicio")
        documento = novo_projeto(pasta)
        r = self.chamar(q, "studio_gravar", {"projeto": documento, "aparelhoId": "default",
                                             "faixas": [{"nome": "A", "canal": 0}]})
        self.assertIn("ok", r, r)
        self.assertTrue(ate_que(lambda: self.chamar(q, "studio_painel_gravacao")["ok"]["segundos"] > 0.5, 30))
        type(self).pw.reiniciar_pipewire()
        try:
            painel = {}

            def parou():
                painel.update(self.chamar(q, "studio_painel_gravacao")["ok"] or {})
                return painel.get("parou_por") is not None
            self.assertTrue(ate_que(parou, 30), painel)
            self.assertEqual((painel["parou_por"], painel["placa_sumiu"]), ("placa_parou", True), painel)
            r = self.chamar(q, "studio_parar")
            self.assertIn("ok", r, r)
            self.assertEqual(ler(os.path.join(pasta, "Audio", "Take 1", "gravando.json"))["parada"],
                             {"tipo": "cabo_saiu"})
        finally:
            # The loopbacks left with the daemon: the class's devices again.
            self.criar_aparelhos()
        # The next take works.
        self.pw.padrao("audio.source", "mic2")
        r = self.chamar(q, "studio_gravar", {"projeto": documento, "aparelhoId": "default",
                                             "faixas": [{"nome": "A", "canal": 0}]})
        self.assertEqual(r["ok"]["numero"], 2, r)
        self.assertTrue(ate_que(lambda: self.chamar(q, "studio_painel_gravacao")["ok"]["segundos"] > 0.5, 30))
        self.assertEqual(self.chamar(q, "studio_parar")["ok"]["numero"], 2)


if __name__ == "__main__":
    unittest.main()
