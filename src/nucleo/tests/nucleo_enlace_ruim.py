"""A link connection through the real program without a window, on a bad link the test makes:
the program and the simulated console (tests/peers/console_nucleo_ws.py) in two network
namespaces joined by vde_switch and wirefilter (delay and jitter), with nftables for partitions.
Skipped where namespaces cannot be made (no root, no vde)."""
import os
import queue
import subprocess
import sys
import threading
import time
import unittest

RAIZ = os.environ.get("QZ_RAIZ", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
from casca_sem_janela import CascaSemJanela, canal, ate_que  # noqa: E402
from enlace_ruim import IP_DO_PAR, PYTHON, EnlaceRuim, encerrar_pela_entrada  # noqa: E402

BINARIO = sys.argv.pop(1) if len(sys.argv) > 1 else None
FADER = "entrada/1/strip/fader"


class ConsoleNoPar:
    """console_nucleo_ws.py on the peer's side of the link, on the link's own port 8088."""

    def __init__(self, enlace):
        argv = [PYTHON, os.path.join(RAIZ, "tests", "peers", "console_nucleo_ws.py"), "--ip", IP_DO_PAR,
                "--porta", "8088", "--tamanho", "6147"]
        self.proc = subprocess.Popen(enlace.no_par(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.linhas = queue.Queue()
        threading.Thread(target=self._ler, daemon=True).start()
        self.esperar(lambda l: l.startswith("porta "))

    def _ler(self):
        for linha in self.proc.stdout:
            self.linhas.put(linha.strip())

    def esperar(self, condicao, prazo=30):
        fim = time.monotonic() + prazo
        while time.monotonic() < fim:
            try:
                linha = self.linhas.get(timeout=0.1)
            except queue.Empty:
                continue
            if condicao(linha):
                return linha
        raise TimeoutError("the console said nothing that matched")

    def escritas(self):
        """Every (id, value) the program wrote so far, in order."""
        self.proc.stdin.write("escritas\n")
        self.proc.stdin.flush()
        linha = self.esperar(lambda l: l.startswith("escritas"))
        return [tuple(int(x) for x in p.split(":")) for p in linha.split()[1:]]

    def fechar(self):
        encerrar_pela_entrada(self.proc)


def dados(q, n, chave):
    """The "Nucleo" records' values under `chave` that channel n carried so far, in order."""
    try:
        q.esperar(lambda m: False, prazo=0.05)
    except TimeoutError:
        pass
    return [m["mensagem"]["data"][chave] for m in q.todas
            if m.get("canal") == n and m["mensagem"].get("type") == "Nucleo" and chave in m["mensagem"]["data"]]


def faders_na_pagina(q, n):
    """The fader values the page was shown on channel n, in order."""
    return [valor for lista in dados(q, n, "mudancas") for caminho, valor in lista if caminho == FADER]


def tabela_lida(q, n, prazo=90):
    """Waits until the page has had no read answer of the table (a type-6 frame longer than a
    keep-alive's) for a second and a half."""
    fim = time.monotonic() + prazo
    vistos, desde = -1, time.monotonic()
    while time.monotonic() < fim:
        agora = sum(1 for quadro in dados(q, n, "quadro") if len(quadro) > 16 and quadro[2] == 6)
        if agora != vistos:
            vistos, desde = agora, time.monotonic()
        elif time.monotonic() - desde >= 1.5:
            return True
        time.sleep(0.1)
    return False


class EnlaceDoNucleo(unittest.TestCase):
    def test_valor_que_a_mesa_guarda_depois_da_particao_chega_a_pagina(self):
        # A write during a 2 s partition is sent three times, given up ("naoConfirmada") and the
        # page put back; after the heal TCP delivers the copies and the console holds the value
        # and echoes it. Before, that echo was dropped (no write waited for it) and the page kept
        # the old value for good.
        with EnlaceRuim(atraso=20, variacao=10) as enlace:
            console = ConsoleNoPar(enlace)
            self.addCleanup(console.fechar)
            with CascaSemJanela(BINARIO, prefixo=enlace.no_programa([])) as q:
                r = q.chamar("nucleo_abrir", {"ip": IP_DO_PAR, "rd": False, "canal": canal(1),
                                              "canais": 32, "significado": True}, prazo=60)
                self.assertIn("ok", r, r)
                conexao = r["ok"]
                self.assertTrue(ate_que(lambda: faders_na_pagina(q, 1), 60), "the table never reached the page")
                # The whole table read first: a read answer after the heal would show the value anyway.
                self.assertTrue(tabela_lida(q, 1), "the table read never ended")
                antes = faders_na_pagina(q, 1)[-1]
                enlace.cortar()
                cortado = time.monotonic()
                r = q.chamar("nucleo_escrever", {"id": conexao, "caminho": FADER, "valor": -12.0})
                self.assertEqual(r.get("ok"), "ok", r)
                self.assertTrue(ate_que(lambda: dados(q, 1, "naoConfirmada"), 30))
                fader, nativo = dados(q, 1, "naoConfirmada")[0]
                self.assertTrue(ate_que(lambda: faders_na_pagina(q, 1)[-1] == antes, 10), "the page was not put back")
                time.sleep(max(0.0, 2.0 - (time.monotonic() - cortado)))
                enlace.religar()
                # The copies land: the console holds -12 dB.
                self.assertTrue(ate_que(lambda: (fader, nativo) in console.escritas(), 60),
                                "the write never reached the console")
                def mostra_o_da_mesa():
                    v = faders_na_pagina(q, 1)[-1]
                    return v is not None and abs(v - (-12.0)) < 0.05
                self.assertTrue(ate_que(mostra_o_da_mesa, 30),
                                "the page shows %r, the console holds -12 dB" % faders_na_pagina(q, 1)[-1:])
                self.assertIsNone(q.chamar("nucleo_fechar", {"id": conexao}).get("ok", 1))
                self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
