"""The WebSocket bridge through the headless shell on a bad link the test makes: the program and
a python3-websockets server (tests/peers/servidor_websocket.py) in two network namespaces joined
by vde_switch and wirefilter (delay and jitter), with nftables for partitions. Skipped where
namespaces cannot be made (no root, no vde)."""
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

RAIZ = os.environ.get("QZ_RAIZ", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que as esperar, canal  # noqa: E402
from enlace_ruim import IP_DO_PAR, PYTHON, EnlaceRuim, encerrar_pela_entrada  # noqa: E402

BINARIO = sys.argv.pop(1) if len(sys.argv) > 1 else None
TEXTO_DEMOROU = "QZ_E35: o envio à mesa passou de 1 s"


class ServidorNoPar:
    """servidor_websocket.py on the peer's side; what it received, as the first word of each text."""

    def __init__(self, enlace, tique):
        argv = [PYTHON, os.path.join(RAIZ, "tests", "peers", "servidor_websocket.py"), "--ip", IP_DO_PAR,
                "--tique", str(tique)]
        self.proc = subprocess.Popen(enlace.no_par(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.recebidas, self.fins = [], []
        self._porta = queue.Queue()
        threading.Thread(target=self._ler, daemon=True).start()
        self.porta = self._porta.get(timeout=30)

    def _ler(self):
        for linha in self.proc.stdout:
            palavras = linha.split()
            if palavras[:1] == ["porta"]:
                self._porta.put(int(palavras[1]))
            elif palavras[:1] == ["recebida"]:
                self.recebidas.append(palavras[1] if len(palavras) > 1 else "")
            elif palavras[:1] == ["fim"]:
                self.fins.append(palavras[1])

    def fechar(self):
        encerrar_pela_entrada(self.proc)


class EnlaceDaPonte(unittest.TestCase):
    def test_envio_respondido_null_chega_ao_servidor_depois_de_um_soluco(self):
        # 4 KiB texts every 30 ms on a 20±10 ms link with a 4 s hiccup in the middle, the
        # server sending a text of its own every 100 ms. Before, sends that went into the
        # socket during the hiccup were answered null; the next write passed its second, the
        # bridge ended the connection and the kernel dropped what it held: 35 of 135 sends
        # answered null never reached the server. Now null means the server's TCP has it.
        with EnlaceRuim(atraso=20, variacao=10) as enlace:
            servidor = ServidorNoPar(enlace, tique=0.1)
            self.addCleanup(servidor.fechar)
            with CascaSemJanela(BINARIO, prefixo=enlace.no_programa([])) as q:
                r = q.chamar("plugin:websocket|connect",
                             {"url": "ws://%s:%d/" % (IP_DO_PAR, servidor.porta), "onMessage": canal(3)},
                             prazo=60)
                self.assertIn("ok", r, r)
                cid = r["ok"]
                enviados, nomes = {}, {}
                cortado = religado = None
                for i in range(135):
                    if i == 20:
                        enlace.cortar()
                        cortado = time.monotonic()
                    if cortado and not religado and time.monotonic() - cortado >= 4.0:
                        enlace.religar()
                        religado = time.monotonic()
                    nome = "m%03d" % i
                    k = q.pedir("plugin:websocket|send",
                                {"id": cid, "message": {"type": "Text", "data": nome + " " + "x" * 4096}})
                    enviados[k], nomes[k] = time.monotonic(), nome
                    time.sleep(0.03)
                if not religado:
                    enlace.religar()
                respostas = q.respostas(enviados, prazo=30)
                ok = [nomes[k] for k, (m, _) in respostas.items() if "ok" in m]
                falhas = [m["erro"] for k, (m, _) in respostas.items() if "erro" in m]
                self.assertTrue(falhas, "the hiccup never held a send past its second")
                # Whatever the server gets, it gets within a generous while once the link is back.
                self.assertTrue(esperar(lambda: set(ok) <= set(servidor.recebidas), 30),
                                "answered null but never on the server: %s"
                                % sorted(set(ok) - set(servidor.recebidas)))
                self.assertEqual(servidor.recebidas, sorted(servidor.recebidas))  # in order, none twice
                # The connection ended for the late send, and the page read why.
                q.esperar(lambda m: m.get("canal") == 3 and m["mensagem"] == TEXTO_DEMOROU, prazo=30)
                sys.stderr.write("%d answered null, %d failed (%s), %d on the server\n"
                                 % (len(ok), len(falhas), sorted(set(falhas)), len(servidor.recebidas)))
                self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
