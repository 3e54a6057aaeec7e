"""Plug-ins nobody here wrote (Debian's zam-plugins, built on a common open-source plug-in
framework) through the real program without a window and the real qz-plugins:

- HostVivo: a plug-in inserted, then nothing for well past the moment the host used to die (the
  thread that had started it ended about 10 s after its last call, and the host went with it):
  the host is still there, answers, and renders; it never saw the program's application key.
- Renderizacoes: an export through a delay with feedback gives the same file every time (a fresh
  render from the plug-in's saved state, silent where the source is silent), also while a song
  plays through the same plug-in and after it played.

Skips, saying so, where zam-plugins is not installed (the test set-up installs it).

usage: plugins_do_debian_teste.py QZ_CONTROL QZ_PLUGINS [CLASS]
"""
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
from host_de_plugins import estado_do_framework, host_filho_de, vivo  # noqa: E402

BINARIO, HOST = (os.path.abspath(a) for a in sys.argv[1:3])
del sys.argv[1:3]
ZAM = "/usr/lib/vst3"
TAXA = 48000
CHAVE = "5a" * 32  # an application key the host must never see
# Past the ~10 s after which the host used to end, with room for a loaded machine: the cause (the
# death signal bound to the thread that started the host) fires once, when that thread ends.
ESPERA = 25
PLACAS = [
    {"id": "placa", "sentido": "captura", "canais": 2, "interface": "Placa", "nome": "Placa", "padrao": True},
    {"id": "placa-saida", "sentido": "saida", "canais": 2, "interface": "Placa", "padrao": True},
]


def zam(nome):
    return os.path.join(ZAM, nome + ".vst3")


def sem_zam(*nomes):
    faltam = [n for n in nomes if not os.path.isfile(os.path.join(zam(n), "Contents", "x86_64-linux", n + ".so"))]
    return "zam-plugins is not installed (no %s in %s); the test set-up installs it" % (", ".join(faltam), ZAM) \
        if faltam else None


# ZamDelay: a 100 ms delay, half wet, with a long feedback tail.
ECO = estado_do_framework([("inv", "0"), ("time", "100"), ("sync", "0"), ("lpf", "6000"), ("div", "3"),
                           ("gain", "0"), ("drywet", "0.5"), ("feedb", "0.6")])


def escrever_wav(caminho, amostras):
    with wave.open(caminho, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(3)
        w.setframerate(TAXA)
        w.writeframes(b"".join(struct.pack("<i", int(max(-1.0, min(1.0, x)) * 8388607))[:3] for x in amostras))


def ruido(n, semente=12345):
    x, v = semente, []
    for _ in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        v.append(((x >> 8) / float(1 << 22) - 1.0) * 0.5)
    return v


def faixa(arquivo, quadros):
    return {"id": "1", "nome": "Faixa", "mudo": False, "solo": False, "volume_db": 0, "pan": 0,
            "saida": {"tipo": "master"}, "sends": [],
            "regioes": [{"id": "r1", "arquivo": arquivo, "inicio": 0, "offset": 0, "duracao": quadros,
                         "fade_in": 0, "fade_out": 0, "ganho_db": 0}]}


def plano(arquivo, quadros, cadeia):
    return {"taxa": TAXA, "faixas": [faixa(arquivo, quadros)], "buses": [],
            "master": {"volume_db": 0, "saida_l": 0, "saida_r": 1, "cadeia": cadeia, "mudo": False}}


def host_de(q):
    """The pid of the program's qz-plugins child."""
    return host_filho_de(q.proc.pid)


class ComOPrograma(unittest.TestCase):
    ZAM_USADOS = ()

    def setUp(self):
        falta = sem_zam(*self.ZAM_USADOS)
        if falta:
            self.skipTest(falta)
        self.tmp = tempfile.TemporaryDirectory(prefix="qz-plugins-debian-")
        self.pasta = os.path.join(self.tmp.name, "home", "Music", "QZ Control", "Projetos", "Projeto")
        os.makedirs(os.path.join(self.pasta, "Audio"))

    def tearDown(self):
        self.tmp.cleanup()

    def ok(self, r):
        self.assertIn("ok", r, r)
        return r["ok"]

    def exportar(self, q, nome, arquivo, quadros, cadeia):
        pedido = {"pasta": self.pasta, "plano": plano(arquivo, quadros, cadeia), "inicio": 0, "fim": quadros,
                  "o_que": "mix", "formato": "24", "nome": nome}
        self.assertIsNone(self.ok(q.chamar("studio_exportar", {"pedido": pedido})))
        self.assertTrue(ate_que(lambda: q.chamar("studio_progresso_exportar")["ok"]["terminou"], prazo=90))
        p = q.chamar("studio_progresso_exportar")["ok"]
        self.assertEqual((p["erro"], p["cancelado"]), (None, False), p)
        with wave.open(os.path.join(self.pasta, "Exportados", nome + ".wav")) as w:
            return w.readframes(w.getnframes())


class HostVivo(ComOPrograma):
    ZAM_USADOS = ("ZamAutoSat",)

    def test_o_host_fica_de_pe_sem_nada_acontecendo(self):
        quadros = TAXA // 2
        escrever_wav(os.path.join(self.pasta, "Audio", "seno.wav"),
                     [0.25 * math.sin(2 * math.pi * 220 * i / TAXA) for i in range(quadros)])
        with CascaSemJanela(BINARIO, env={"QZ_PLUGINS_BIN": HOST, "QZ_CHAVE_DO_APP": CHAVE},
                            pasta=self.tmp.name) as q:
            self.assertEqual(self.ok(q.chamar("studio_vst_criar", {"inst": "sat", "bundle": zam("ZamAutoSat")}))["nome"],
                             "ZamAutoSat")
            host = host_de(q)
            self.assertIsNotNone(host, "no qz-plugins child")
            with open("/proc/%d/environ" % host, "rb") as f:
                ambiente = f.read()
            self.assertNotIn(CHAVE.encode(), ambiente, "the plug-in host inherited the application key")
            self.assertFalse([v for v in ambiente.split(b"\0") if v.startswith(b"QZ_CHAVE_DO_APP=")])

            # Nothing at all, as a user who inserts a plug-in and waits before pressing play.
            time.sleep(ESPERA)
            self.assertTrue(vivo(host), "the plug-in host ended while nothing happened")
            estado = self.ok(q.chamar("studio_vst_estado", {"inst": "sat"}))
            self.assertTrue(estado.startswith("c:"), estado)
            caidas = [m for m in q.todas if m.get("evento") == "studio-vst" and m["payload"].get("evento") == "caiu"]
            self.assertEqual(caidas, [])
            self.assertEqual(host_de(q), host, "another host in its place")
            # The insert is still there for the render.
            self.exportar(q, "Depois", "Audio/seno.wav", quadros, [{"tipo": "vst", "id": "sat"}])
            self.assertEqual(q.fechar(), 0)
        self.assertTrue(ate_que(lambda: not vivo(host), prazo=20), "the host outlived the program")


class Renderizacoes(ComOPrograma):
    ZAM_USADOS = ("ZamDelay",)

    def test_cada_exportacao_e_a_mesma_com_ou_sem_uma_musica_tocando(self):
        silencio, som = TAXA // 2, TAXA
        quadros = silencio + som
        escrever_wav(os.path.join(self.pasta, "Audio", "ruido.wav"), [0.0] * silencio + ruido(som))
        tocada = 4 * TAXA
        escrever_wav(os.path.join(self.pasta, "Audio", "seno.wav"),
                     [0.25 * math.sin(2 * math.pi * 220 * i / TAXA) for i in range(tocada)])
        eco = [{"tipo": "vst", "id": "eco"}]
        env = {"QZ_PLUGINS_BIN": HOST, "QZ_STUDIO_PLACA_VIRTUAL": json.dumps({"aparelhos": PLACAS})}
        with CascaSemJanela(BINARIO, env=env, pasta=self.tmp.name) as q:
            self.ok(q.chamar("studio_vst_criar", {"inst": "eco", "bundle": zam("ZamDelay"), "estado": ECO}))
            exportar = lambda nome: self.exportar(q, nome, "Audio/ruido.wav", quadros, eco)  # noqa: E731

            primeira = exportar("Primeira")
            quadro = 2 * 3  # two channels of 24 bits
            self.assertEqual(len(primeira), quadro * quadros)
            # Silent before the source sounds: nothing of an earlier render in it.
            self.assertEqual(primeira[:quadro * silencio], bytes(quadro * silencio))
            self.assertNotEqual(primeira[quadro * silencio:], bytes(quadro * som))
            iguais = {"Segunda": exportar("Segunda") == primeira}

            # A song plays through the same instance meanwhile, in real time.
            self.assertIsNone(self.ok(q.chamar("studio_tocar", {"pasta": self.pasta, "aparelhoId": "placa",
                                                                "plano": plano("Audio/seno.wav", tocada, eco),
                                                                "posicao": 0})))
            self.assertTrue(ate_que(lambda: (q.chamar("studio_painel_reproducao")["ok"] or {}).get("posicao", 0) > 4800))
            for k in range(3):
                iguais["Tocando%d" % k] = exportar("Tocando%d" % k) == primeira
            self.assertIsNotNone(self.ok(q.chamar("studio_painel_reproducao")), "the playback stopped")
            q.chamar("studio_parar_de_tocar")
            iguais["Depois"] = exportar("Depois") == primeira
            self.assertEqual(q.fechar(), 0)
        self.assertEqual([k for k, v in iguais.items() if v is not True], [], "exports that differ from the first")


if __name__ == "__main__":
    unittest.main()
