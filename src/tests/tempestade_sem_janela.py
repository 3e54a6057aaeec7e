"""A storm of state-changing calls through the headless shell, for the ThreadSanitizer build
(scripts/tsan.sh): bursts of calls sent without waiting for their answers, drawn at random from
playback, the live monitor, plan swaps, the stores, the screen lock, the studio remote, the
in-ear-monitor session, link connections to a simulated console and console sessions, so that
the program runs them on its threads at once. Every call is answered exactly once, with a value or
an error, within its limit; at the end everything stops and the program exits cleanly. It runs
inside a network namespace of its own (the remote and the in-ear-monitor host listen on fixed
ports). QZ_TEMPESTADE_SEGUNDOS sets the length (default 20); QZ_TEMPESTADE_SEMENTE the seed."""
import json
import math
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

RAIZ = os.environ.get("QZ_RAIZ", os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
from casca_sem_janela import CascaSemJanela, canal  # noqa: E402
from console_nucleo import MesaSimulada, ServidorDeFluxo  # noqa: E402
from namespace_de_rede import rodar_no_namespace  # noqa: E402

BINARIO = sys.argv.pop(1) if len(sys.argv) > 1 else None
DENTRO = "--no-namespace"
TAXA = 48000
QUADROS = TAXA
SEGUNDOS = float(os.environ.get("QZ_TEMPESTADE_SEGUNDOS", "20"))
SEMENTE = int(os.environ.get("QZ_TEMPESTADE_SEMENTE", "7"))
RAJADA = 24        # calls in flight at once
PRAZO = 120        # seconds for a burst's answers, under the sanitizer's slowdown

PLACAS = [
    {"id": "placa", "sentido": "captura", "canais": 2, "interface": "Placa", "padrao": True, "pacote": 240},
    {"id": "placa-saida", "sentido": "saida", "canais": 2, "interface": "Placa", "padrao": True, "pacote": 240},
    {"id": "fones", "sentido": "captura", "canais": 1, "interface": "Fones", "pacote": 480},
    {"id": "fones-saida", "sentido": "saida", "canais": 2, "interface": "Fones", "pacote": 480},
]


def escrever_wav(caminho):
    with wave.open(caminho, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(TAXA)
        w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440 * i / TAXA)))
                               for i in range(QUADROS)))


def plano(volume=0.0, monitor=None, compressor=False):
    cadeia = []
    if compressor:
        # The compressor runs in the playback thread while the plan is swapped under it.
        cadeia = [{"tipo": "comp", "limiar_db": -20, "razao": 4, "ataque_ms": 5, "solta_ms": 80, "ganho_db": 2,
                   "joelho_db": 6, "rms": False, "teto_db": -0.3}]
    faixa = {"id": "f1", "nome": "Voz", "mudo": False, "solo": False, "volume_db": volume, "pan": 0,
             "saida": {"tipo": "master"}, "sends": [], "monitor": monitor,
             "regioes": [{"id": "r1", "arquivo": "Audio/voz.wav", "inicio": 0, "offset": 0, "duracao": QUADROS,
                          "fade_in": 0, "fade_out": 0, "ganho_db": 0}]}
    return {"taxa": TAXA, "faixas": [faixa], "buses": [],
            "master": {"volume_db": 0, "saida_l": 0, "saida_r": 1, "cadeia": cadeia, "mudo": False}}


def chamadas(pasta, porta_da_mesa, sorte):
    """The calls a burst draws from: (command, arguments)."""
    n = sorte.randrange(1000)
    return [
        # Link connections to a simulated console, written to and closed while they open.
        ("nucleo_teste_ligar", {"porta": porta_da_mesa, "canais": 32, "significado": True,
                                "canal": canal(20 + n % 4)}),
        ("nucleo_escrever", {"id": 1 + n % 6, "caminho": "entrada/%d/strip/fader" % (1 + n % 8),
                             "valor": -float(n % 30)}),
        ("studio_tocar", {"pasta": pasta, "plano": plano(compressor=sorte.random() < 0.5), "aparelhoId": "placa",
                          "posicao": sorte.randrange(QUADROS)}),
        ("studio_parar_de_tocar", {}),
        ("studio_pular", {"posicao": sorte.randrange(QUADROS)}),
        ("studio_painel_reproducao", {}),
        ("studio_trocar_plano", {"plano": plano(volume=-sorte.randrange(20), compressor=sorte.random() < 0.5)}),
        ("studio_monitor_ligar", {"plano": plano(monitor=0), "aparelhoId": "fones"}),
        ("studio_monitor_desligar", {}),
        ("studio_monitor_plano", {"plano": plano(volume=-3, monitor=0)}),
        ("studio_painel_monitor", {"medidores": 2}),
        ("studio_latencia", {}),
        ("durable_set", {"chave": "k%d" % (n % 8), "valor": "v%d" % n}),
        ("durable_remove", {"chave": "k%d" % (n % 8)}),
        ("durable_load_all", {}),
        ("secure_store_set", {"key": "s%d" % (n % 4), "value": "v%d" % n}),
        ("set_keep_screen_on", {"enabled": sorte.random() < 0.5}),
        ("studio_remoto_ligar", {"chave": bytes(range(32)).hex(), "nome": "Estúdio %d" % (n % 3)}),
        ("studio_remoto_desligar", {}),
        ("studio_remoto_clientes", {}),
        ("iem_start_session", {"channelCount": 4, "auxCount": 2, "code": "IEM-TEMP"}),
        ("iem_stop_session", {}),
        ("iem_session_info", {}),
        ("nucleo_abrir", {"ip": "127.0.0.1", "rd": False, "prazoMs": 300, "canal": canal(1 + n % 4)}),
        ("nucleo_fechar", {"id": 1 + n % 4}),
        ("nucleo_conexoes_vivas", {}),
        ("mesa_abrir", {"protocolo": "uitext", "host": "127.0.0.1", "onEvent": canal(10 + n % 4)}),
        ("mesa_fechar", {"id": 1 + n % 4}),
    ]


def no_namespace():
    suite = unittest.TestLoader().loadTestsFromTestCase(Tempestade)
    r = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if r.wasSuccessful() else 1)


class Tempestade(unittest.TestCase):
    def test_rajadas_de_chamadas_que_mudam_estado(self):
        sorte = random.Random(SEMENTE)
        with tempfile.TemporaryDirectory(prefix="qz-tempestade-") as tmp:
            pasta = os.path.join(tmp, "Projeto")
            os.makedirs(os.path.join(pasta, "Audio"))
            escrever_wav(os.path.join(pasta, "Audio", "voz.wav"))
            env = {"QZ_STUDIO_PLACA_VIRTUAL": json.dumps({"aparelhos": PLACAS}), "QZ_NUCLEO_DE_TESTE": "1",
                   "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(tmp, "sem-barramento")}
            with ServidorDeFluxo(MesaSimulada(tamanho=6147)) as mesa, \
                    CascaSemJanela(BINARIO, env=env, pasta=tmp) as q:
                fim = time.monotonic() + SEGUNDOS
                rajadas = 0
                respostas = {}  # command: [values, errors]
                erros = set()
                while time.monotonic() < fim:
                    pedidos = {}
                    for _ in range(RAJADA):
                        cmd, args = sorte.choice(chamadas(pasta, mesa.porta, sorte))
                        pedidos[q.pedir(cmd, args)] = cmd
                    limite = time.monotonic() + PRAZO
                    while pedidos:
                        m = q.esperar(lambda m: m.get("id") in pedidos, prazo=max(limite - time.monotonic(), 0.1))
                        cmd = pedidos.pop(m["id"])
                        self.assertTrue(("ok" in m) != ("erro" in m), "%s: %r" % (cmd, m))
                        respostas.setdefault(cmd, [0, 0])[0 if "ok" in m else 1] += 1
                        if "erro" in m:
                            erros.add("%s: %s" % (cmd, m["erro"]))
                    rajadas += 1
                for cmd in ("studio_parar_de_tocar", "studio_monitor_desligar", "studio_remoto_desligar",
                            "iem_stop_session"):
                    self.assertIn("ok", q.chamar(cmd, {}, prazo=PRAZO), cmd)
                self.assertEqual(q.fechar(prazo=PRAZO), 0, "".join(q.erros[-40:]))
                # No id was answered twice.
                ids = [m["id"] for m in q.todas if "id" in m]
                self.assertEqual(len(ids), len(set(ids)))
                sys.stderr.write("%d bursts; values/errors: %s\n" % (rajadas, ", ".join(
                    "%s %d/%d" % (c, *respostas[c]) for c in sorted(respostas))))
                sys.stderr.write("".join("  %s\n" % e for e in sorted(erros)))
                self.assertGreater(rajadas, 0)
                self.assertFalse([e for e in q.erros if "ThreadSanitizer" in e], "".join(q.erros[-40:]))


class NoNamespace(unittest.TestCase):
    def test_tempestade(self):
        rodar_no_namespace(self, __file__, BINARIO, DENTRO, prazo=SEGUNDOS + 600)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == DENTRO:
        sys.argv.pop(1)
        ip = shutil.which("ip") or "/usr/sbin/ip"
        subprocess.run([ip, "addr", "add", "10.77.0.1/24", "dev", "lo"], check=True)
        no_namespace()
    else:
        unittest.main(defaultTest="NoNamespace")
