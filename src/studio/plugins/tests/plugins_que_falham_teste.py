"""Plug-ins that fail on the way, through the real program without a window and the real
qz-plugins, with Debian's ZamTube on the master behind "Pendura", a bundle of ours that halves
the signal and hangs in its process call on command (a file that QZ_TESTE_PENDURA names):

- Reproducao: what the user hears (an ALSA file device records each playback) and what the page
  is told when, during a playback, Pendura hangs for 3 s, and when the host is stopped for 3 s
  (SIGSTOP, as on a stalled machine): the host is replaced, the page hears "caiu" and then
  "restaurado" (Pendura, that hung, is left out and said so), the panel lists the inserts that
  pass dry while they do, and the inserts are heard again in the same playback and the next.
- Exportacao: an export whose host is killed (SIGKILL at 30 %) or hangs mid-way ends in an
  error naming the plug-ins, and the earlier export of that name stays byte for byte.
- Saida: an exit request (SIGTERM) during an export leaves no half-written file, and the next
  start finds only the earlier export.

Skips, saying so, where zam-plugins is not installed (the test set-up installs it).

usage: plugins_que_falham_teste.py QZ_CONTROL QZ_PLUGINS VST3_DE_TESTE [CLASS]
"""
import array
import math
import os
import signal
import struct
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que  # noqa: E402
from host_de_plugins import estado_do_framework, host_filho_de  # noqa: E402

BINARIO, HOST, BUNDLES = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]
TAXA = 48000
ZAMTUBE = "/usr/lib/vst3/ZamTube.vst3"
# A 240 Hz sine (200 frames a period) at 0.5 on a centred track: 0.354 on each side of the master.
PERIODO = 200
AMPLITUDE = 0.5
SECO = AMPLITUDE * math.cos(math.pi / 4) / math.sqrt(2)  # its RMS on each side, dry


# ZamTube 12 dB down: heard at a fraction of the dry level, whatever its tube does.
TUBO = estado_do_framework([("tubedrive", "0.1"), ("bass", "5"), ("mids", "5"), ("treb", "5"),
                            ("tonestack", "0"), ("gain", "-12"), ("insane", "0")])
CADEIA = [{"tipo": "vst", "id": "t"}, {"tipo": "vst", "id": "z"}]


def escrever_seno(caminho, quadros):
    um = b"".join(struct.pack("<i", int(AMPLITUDE * math.sin(2 * math.pi * i / PERIODO) * 8388607))[:3]
                  for i in range(PERIODO))
    with wave.open(caminho, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(3)
        w.setframerate(TAXA)
        w.writeframes(um * (quadros // PERIODO))


def plano(quadros, cadeia=CADEIA):
    faixa = {"id": "1", "nome": "Seno", "mudo": False, "solo": False, "volume_db": 0, "pan": 0,
             "saida": {"tipo": "master"}, "sends": [],
             "regioes": [{"id": "r1", "arquivo": "Audio/seno.wav", "inicio": 0, "offset": 0, "duracao": quadros,
                          "fade_in": 0, "fade_out": 0, "ganho_db": 0}]}
    return {"taxa": TAXA, "faixas": [faixa], "buses": [],
            "master": {"volume_db": 0, "saida_l": 0, "saida_r": 1, "cadeia": cadeia, "mudo": False}}


def niveis_gravados(caminho, janela=480):
    """The RMS of the left side of a recording (32-bit float WAV), per 10 ms."""
    with wave.open(caminho) as w:
        dados = w.readframes(w.getnframes())
    a = array.array("f")
    a.frombytes(dados[:len(dados) // 8 * 8])
    esquerda = a[0::2]
    return [math.sqrt(sum(x * x for x in esquerda[i:i + janela]) / janela)
            for i in range(0, len(esquerda) - janela + 1, janela)]


def trechos(niveis):
    """The recording as runs of "mudo" (silence), "seco" (the dry level) and "molhado" (the
    inserts heard: well under the dry level, not silent): [(kind, windows), ...]."""
    def tipo(v):
        if v < 0.002:
            return "mudo"
        if abs(v - SECO) < 0.1 * SECO:
            return "seco"
        return "molhado" if v < 0.6 * SECO else "outro"
    runs = []
    for v in niveis:
        t = tipo(v)
        if runs and runs[-1][0] == t:
            runs[-1][1] += 1
        else:
            runs.append([t, 1])
    return [(t, n) for t, n in runs]


def sem_zam():
    if os.path.isfile(os.path.join(ZAMTUBE, "Contents", "x86_64-linux", "ZamTube.so")):
        return None
    return "zam-plugins is not installed (no ZamTube in /usr/lib/vst3); the test set-up installs it"


class ComPluginsQueFalham(unittest.TestCase):
    QUADROS = 20 * TAXA

    def setUp(self):
        falta = sem_zam()
        if falta:
            self.skipTest(falta)
        self.tmp = tempfile.TemporaryDirectory(prefix="qz-plugins-falham-")
        self.pasta = os.path.join(self.tmp.name, "home", "Music", "QZ Control", "Projetos", "Projeto")
        os.makedirs(os.path.join(self.pasta, "Audio"))
        escrever_seno(os.path.join(self.pasta, "Audio", "seno.wav"), self.QUADROS)
        self.gatilho = os.path.join(self.tmp.name, "pendura")
        self.asound = os.path.join(self.tmp.name, "asoundrc")
        with open(self.asound, "w") as f:
            f.write("pcm.null { type null }\n")
            for k in range(1, 4):
                f.write('pcm.gravado%d { type file slave.pcm "null" file "%s" format "wav" '
                        'hint { show on description "Gravado %d" } }\n' % (k, self.gravacao(k), k))
        self.env = {"QZ_PLUGINS_BIN": HOST, "QZ_PLUGINS_PASTAS": BUNDLES, "ALSA_CONFIG_PATH": self.asound,
                    "QZ_TESTE_PENDURA": self.gatilho}

    def tearDown(self):
        self.tmp.cleanup()

    def gravacao(self, k):
        return os.path.join(self.tmp.name, "gravado%d.wav" % k)

    def ok(self, r):
        self.assertIn("ok", r, r)
        return r["ok"]

    def inserir(self, q):
        self.ok(q.chamar("studio_vst_criar", {"inst": "t", "bundle": os.path.join(BUNDLES, "Pendura.vst3")}))
        self.ok(q.chamar("studio_vst_criar", {"inst": "z", "bundle": ZAMTUBE, "estado": TUBO}, prazo=60))

    def pendurar(self, ms=3000):
        with open(self.gatilho + ".novo", "w") as f:
            f.write(str(ms))
        os.rename(self.gatilho + ".novo", self.gatilho)

    def eventos(self, q, nome, desde=0):
        return [m["payload"] for m in q.todas[desde:]
                if m.get("evento") == "studio-vst" and m["payload"].get("evento") == nome]

    def esperar_evento(self, q, nome, prazo=60, **chaves):
        return q.esperar(lambda m: m.get("evento") == "studio-vst" and m["payload"].get("evento") == nome and
                         all(m["payload"].get(k) == v for k, v in chaves.items()), prazo=prazo)["payload"]


class Reproducao(ComPluginsQueFalham):
    def painel(self, q):
        return self.ok(q.chamar("studio_painel_reproducao")) or {}

    def tocar(self, q, k):
        self.assertIsNone(self.ok(q.chamar("studio_tocar", {"pasta": self.pasta, "aparelhoId": "gravado%d" % k,
                                                           "plano": plano(self.QUADROS), "posicao": 0})))

    def tocar_ate(self, q, quadros, vistos):
        """Plays on to `quadros` past the present position, keeping what the panel lists as
        passing dry on the way."""
        alvo = self.painel(q).get("posicao", 0) + quadros

        def adiante():
            p = self.painel(q)
            vistos.append(tuple(p.get("plugins_sem_efeito", ())))
            return p.get("posicao", 0) >= alvo
        self.assertTrue(ate_que(adiante, prazo=60), "the playback did not go on")

    def olhar_ate(self, q, desde, vistos, evento, inst, fim=None):
        """Reads the panel, keeping what it lists as passing dry, until the page has heard
        `evento` for `inst` (or `fim` answers true)."""
        def chegou():
            vistos.append(tuple(self.painel(q).get("plugins_sem_efeito", ())))
            if fim:
                return fim()
            return any(e.get("inst") == inst for e in self.eventos(q, evento, desde))
        self.assertTrue(ate_que(chegou, prazo=60), "no %s for %s" % (evento, inst))

    def parar(self, q):
        q.chamar("studio_parar_de_tocar")

    def test_um_plugin_que_pendura_e_um_host_parado_sao_trocados_e_o_som_volta(self):
        with CascaSemJanela(BINARIO, env=self.env, pasta=self.tmp.name) as q:
            self.inserir(q)
            host = host_filho_de(q.proc.pid)
            casos = {}

            # 1. Pendura hangs 3 s in its process call while the song plays.
            vistos = []
            self.tocar(q, 1)
            self.tocar_ate(q, TAXA, vistos)
            antes = len(q.todas)
            self.pendurar()
            self.olhar_ate(q, antes, vistos, "restaurado", "z")
            self.esperar_evento(q, "caiu")
            restaurado = self.esperar_evento(q, "restaurado", inst="z")
            fora = self.esperar_evento(q, "nao_restaurado", inst="t")
            self.tocar_ate(q, 2 * TAXA, vistos)
            self.parar(q)
            novo = host_filho_de(q.proc.pid)
            casos["pendurou"] = {
                "host trocado": novo is not None and novo != host,
                "z restaurado": restaurado.get("latencia") == 0,
                "t deixado de fora": "travou" in fora.get("erro", ""),
                "painel: t e z secos": any("z" in v and "t" in v for v in vistos),
                "painel: t seco no fim": vistos[-1] == ("t",),
                "uma queda": len(self.eventos(q, "caiu", antes)) == 1,
            }

            # 2. The next playback hears ZamTube from the start; then its host is stopped 3 s.
            vistos = []
            self.tocar(q, 2)
            self.tocar_ate(q, TAXA, vistos)
            casos["seguinte"] = {"painel: t seco": vistos[-1] == ("t",)}
            host = novo
            antes = len(q.todas)
            os.kill(host, signal.SIGSTOP)
            fim = time.monotonic() + 3
            self.olhar_ate(q, antes, vistos, None, None, lambda: time.monotonic() >= fim)
            try:
                os.kill(host, signal.SIGCONT)
            except ProcessLookupError:
                pass  # ended already, as a host past its limit is
            self.esperar_evento(q, "caiu")
            restaurado = self.esperar_evento(q, "restaurado", inst="z")
            self.tocar_ate(q, 2 * TAXA, vistos)
            self.parar(q)
            novo = host_filho_de(q.proc.pid)
            casos["parado"] = {
                "host trocado": novo is not None and novo != host,
                "z restaurado": restaurado.get("latencia") == 0,
                "painel: t e z secos": any("z" in v and "t" in v for v in vistos),
                "painel: z de volta": "z" not in vistos[-1],
            }

            # 3. And the playback after that.
            vistos = []
            self.tocar(q, 3)
            self.tocar_ate(q, TAXA, vistos)
            self.parar(q)
            self.assertEqual(q.fechar(), 0)

        gravados = {k: trechos(niveis_gravados(self.gravacao(k))) for k in (1, 2, 3)}

        def longos(runs):
            # Runs of at least 0.5 s: what the user hears, not a fade or a block's edge.
            return [t for t, n in runs if n >= 50]

        def parou_e_voltou(runs):
            # The inserts heard, then a stretch without them (silence, or the dry mix), then
            # heard again up to the stop.
            v = longos(runs)
            return len(v) >= 3 and v[0] == "molhado" and v[-1] == "molhado" and \
                any(t in ("mudo", "seco") for t in v[1:-1])

        casos["ouvido"] = {"1: parou e voltou": parou_e_voltou(gravados[1]),
                           "2: parou e voltou": parou_e_voltou(gravados[2]),
                           # (a loaded machine may let the device run dry a moment, never the mix)
                           "3: molhado do começo ao fim": "molhado" in longos(gravados[3]) and
                           set(longos(gravados[3])) <= {"molhado", "mudo"}}
        falhas = {c: [k for k, v in d.items() if v is not True] for c, d in casos.items()}
        self.assertEqual({c: f for c, f in falhas.items() if f}, {},
                         "what went wrong, with the recordings as runs of 10 ms: %r" % gravados)


class Exportacao(ComPluginsQueFalham):
    QUADROS = 120 * TAXA

    def exportar(self, q, nome="Show"):
        pedido = {"pasta": self.pasta, "plano": plano(self.QUADROS), "inicio": 0, "fim": self.QUADROS,
                  "o_que": "mix", "formato": "24", "nome": nome}
        self.assertIsNone(self.ok(q.chamar("studio_exportar", {"pedido": pedido})))

    def progresso(self, q):
        return self.ok(q.chamar("studio_progresso_exportar"))

    def ate_o_fim(self, q):
        self.assertTrue(ate_que(lambda: self.progresso(q)["terminou"], prazo=240))
        return self.progresso(q)

    def ler(self, nome="Show.wav"):
        with open(os.path.join(self.pasta, "Exportados", nome), "rb") as f:
            return f.read()

    def test_uma_exportacao_cujos_plugins_caem_nunca_toma_o_nome(self):
        with CascaSemJanela(BINARIO, env=self.env, pasta=self.tmp.name) as q:
            self.inserir(q)
            self.exportar(q)
            p = self.ate_o_fim(q)
            self.assertEqual((p["erro"], p["cancelado"]), (None, False), p)
            sozinha = self.ler()
            casos = {}

            # The host killed at 30 %, then Pendura hanging 3 s in the export's own copy.
            for caso in ("morto", "pendurado"):
                antes = len(q.todas)
                if caso == "pendurado":
                    self.pendurar()
                self.exportar(q)
                if caso == "morto":
                    self.assertTrue(ate_que(lambda: self.progresso(q)["feito"] >= 0.3, prazo=240))
                    os.kill(host_filho_de(q.proc.pid), signal.SIGKILL)
                p = self.ate_o_fim(q)
                casos[caso] = {
                    "erro": p["erro"],
                    "arquivos": p["arquivos"],
                    "igual à de antes": self.ler() == sozinha,
                    "pasta": sorted(os.listdir(os.path.join(self.pasta, "Exportados"))),
                }
                # A fresh host has the instances again (Pendura, after it hung, left out).
                voltaram = ["z", "t"] if caso == "morto" else ["z"]
                casos[caso]["restaurados"] = ate_que(
                    lambda: self.progresso(q) is not None and  # a call, so that the page's events are read
                    sorted(e["inst"] for e in self.eventos(q, "restaurado", antes)) == sorted(voltaram), prazo=60)
                casos[caso]["quedas"] = len(self.eventos(q, "caiu", antes))
                if not casos[caso]["restaurados"]:
                    break
            self.assertEqual(q.fechar(), 0)
        esperado = {"erro": "Plugins que caíram durante a exportação: t, z.", "arquivos": [],
                    "igual à de antes": True, "pasta": ["Show.wav"], "restaurados": True, "quedas": 1}
        self.assertEqual(casos, {"morto": esperado, "pendurado": esperado})


class Saida(ComPluginsQueFalham):
    QUADROS = 120 * TAXA

    def test_sair_durante_uma_exportacao_nao_deixa_arquivo_pela_metade(self):
        exportados = os.path.join(self.pasta, "Exportados")
        pedido = {"pasta": self.pasta, "plano": plano(self.QUADROS, [{"tipo": "vst", "id": "z"}]), "inicio": 0,
                  "fim": self.QUADROS, "o_que": "mix", "formato": "24", "nome": "Show"}
        with CascaSemJanela(BINARIO, env=self.env, pasta=self.tmp.name) as q:
            self.ok(q.chamar("studio_vst_criar", {"inst": "z", "bundle": ZAMTUBE, "estado": TUBO}, prazo=60))
            self.assertIsNone(self.ok(q.chamar("studio_exportar", {"pedido": dict(pedido, nome="Antes")})))
            self.assertTrue(ate_que(lambda: self.ok(q.chamar("studio_progresso_exportar"))["terminou"], prazo=240))
            with open(os.path.join(exportados, "Antes.wav"), "rb") as f:
                antes = f.read()
            self.assertIsNone(self.ok(q.chamar("studio_exportar", {"pedido": pedido})))
            self.assertTrue(ate_que(lambda: self.ok(q.chamar("studio_progresso_exportar"))["feito"] >= 0.3, prazo=240))
            q.proc.send_signal(signal.SIGTERM)
            q.proc.wait(timeout=60)
        self.assertEqual(sorted(os.listdir(exportados)), ["Antes.wav"])
        # The next start finds the earlier export as it was, and nothing of the one cut short.
        with CascaSemJanela(BINARIO, env=self.env, pasta=self.tmp.name) as q:
            previa = self.ok(q.chamar("studio_exportar_previa", {"pedido": pedido}))
            self.assertEqual(previa, [[os.path.join(exportados, "Show.wav"), False]])
            self.assertEqual(q.fechar(), 0)
        self.assertEqual(sorted(os.listdir(exportados)), ["Antes.wav"])
        with open(os.path.join(exportados, "Antes.wav"), "rb") as f:
            self.assertTrue(f.read() == antes, "the earlier export changed")


if __name__ == "__main__":
    unittest.main()
