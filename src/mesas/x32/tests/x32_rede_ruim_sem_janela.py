"""An X32 session through the real program without a window, on a link as a venue's Wi-Fi is:
40 +- 20 ms each way, 5 % lost and 5 % duplicated (wirefilter between network namespaces), and
partitions (nftables). What the page is told is what the console holds: every write answered
"ok" lands or the page hears `NaoConfirmada`; a write made in the first seconds of an outage
lands after it; the writes held for a console that is then lost are named to the page; a console
back from a reboot is subscribed again at once."""
import json
import os
import stat
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, canal  # noqa: E402
from console_x32 import ConsoleX32  # noqa: E402
from eventos_da_mesa import CanalDaMesa as Canal  # noqa: E402
from enlace_ruim import IP_DO_PAR, EnlaceRuim  # noqa: E402

BINARIO = sys.argv.pop(1)

# The renewal is put out of reach, so that only the return from an outage can renew; the loss is
# short enough for a test.
PERDA_MS = 8000
AMBIENTE = {"QZ_MESA_DE_TESTE": "1",
            "QZ_CADENCIA_X32": json.dumps({"perda": PERDA_MS, "renovacao": 600000})}
RUIM = {"atraso": 40, "variacao": 20, "perda": 5, "duplicados": 5}


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


def posicao(db):
    """The console's fader position for a level from -30 to +10 dB (1024 steps)."""
    return f32(int((db + 30) / 40 * 1023.5) / 1023)


def faders():
    """(neutral path, console address) of the 32 input and 16 aux faders."""
    return ([("entrada/%d/strip/fader" % n, "/ch/%02d/mix/fader" % n) for n in range(1, 33)] +
            [("aux/%d/strip/fader" % n, "/bus/%02d/mix/fader" % n) for n in range(1, 17)])


class VistaDaPagina:
    """What the page knows of the faders, from the session's messages as they arrive: the last
    value each path was shown, and the writes it was told never landed."""

    def __init__(self, c):
        self.c, self.lidas, self.valores, self.nao_confirmadas = c, 0, {}, {}

    def atualizar(self):
        todas = self.c.todas()
        for m in todas[self.lidas:]:
            if m["type"] == "Mudancas":
                self.valores.update((x[0], x[1]) for x in m["data"])
            elif m["type"] == "NaoConfirmada":
                self.nao_confirmadas.update((x[0], x[1]) for x in m["data"])
        self.lidas = len(todas)

    def ate_que(self, condicao, prazo):
        """Reads what the page is sent (meters arrive many times a second) until condicao() holds
        or prazo seconds pass; condicao()'s last answer."""
        def pronto():
            self.atualizar()
            return condicao()
        if pronto():
            return True
        try:
            self.c.esperar(lambda m: pronto(), prazo)
            return True
        except TimeoutError:
            return pronto()


class X32NumaRedeRuim(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rede = cls.enterClassContext(EnlaceRuim())
        cls.pasta = tempfile.TemporaryDirectory(prefix="qz-x32-rede-")
        # The program runs in its own namespace, behind the bad link.
        cls.programa = os.path.join(cls.pasta.name, "qz-control")
        with open(cls.programa, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n" % " ".join(cls.rede.no_programa([BINARIO])))
        os.chmod(cls.programa, stat.S_IRWXU)

    @classmethod
    def tearDownClass(cls):
        cls.pasta.cleanup()

    def abrir(self, ruim=RUIM):
        """A console and the program, live over a clean link; then the link turns bad."""
        self.rede.falhas()
        mesa = self.rede.chamar_no_par(lambda: ConsoleX32(host=IP_DO_PAR, validade=3600))
        self.addCleanup(mesa.fechar)
        q = CascaSemJanela(self.programa, env=AMBIENTE)
        self.addCleanup(q.fechar)
        r = q.chamar("mesa_abrir", {"protocolo": "x32osc", "host": IP_DO_PAR, "porta": mesa.porta,
                                    "onEvent": canal(1)}, prazo=60)
        self.assertEqual(r["ok"], 1, r)
        c = Canal(q, 1)
        c.status("ao-vivo", prazo=120)
        self.rede.falhas(**ruim)
        self.addCleanup(self.rede.religar)
        return mesa, q, c

    def escrever(self, q, caminho, db):
        return q.chamar("mesa_escrever", {"id": 1, "caminho": caminho, "valor": db}, prazo=60)["ok"]

    def test_rampa_de_faders_chega_ou_a_pagina_sabe(self):
        mesa, q, c = self.abrir()
        alvo = -5.0
        # Each fader moves from -30 to -5 dB in 11 steps, all faders together, as hands on a
        # control surface would.
        ids = []
        for passo in range(11):
            db = -30.0 + passo * 2.5
            for caminho, _ in faders():
                ids.append(q.pedir("mesa_escrever", {"id": 1, "caminho": caminho, "valor": db}))
        for i in ids:
            self.assertEqual(q.esperar(lambda m, i=i: m.get("id") == i, prazo=60)["ok"], "ok")

        pagina = VistaDaPagina(c)

        def resolvido(caminho, endereco):
            return mesa.valor(endereco) == posicao(alvo) or caminho in pagina.nao_confirmadas
        self.assertTrue(pagina.ate_que(lambda: all(resolvido(*x) for x in faders()), prazo=60),
                        [(e, mesa.valor(e)) for p, e in faders() if not resolvido(p, e)])

        # The page ends where the console is, or knows why not: no move is undone in silence.
        def na_pagina(caminho):
            return pagina.nao_confirmadas.get(caminho, pagina.valores.get(caminho))
        self.assertTrue(pagina.ate_que(lambda: all(abs(na_pagina(p) - alvo) < 0.05 for p, _ in faders()), 30),
                        [(p, na_pagina(p)) for p, _ in faders()])

    def test_escrita_no_comeco_de_um_corte_chega_depois(self):
        mesa, q, c = self.abrir()
        self.rede.cortar()
        time.sleep(1.5)  # into the outage, while the link still reads ao-vivo
        self.assertEqual(self.escrever(q, "entrada/5/strip/fader", -5.0), "ok")
        c.esperar(lambda m: m == {"type": "Status", "data": "atrasada"}, prazo=30)
        self.rede.religar()
        pagina = VistaDaPagina(c)
        self.assertTrue(pagina.ate_que(lambda: mesa.valor("/ch/05/mix/fader") == posicao(-5.0) or
                                       "entrada/5/strip/fader" in pagina.nao_confirmadas, prazo=30),
                        mesa.valor("/ch/05/mix/fader"))

    def test_mesa_perdida_diz_quais_escritas_nao_chegaram(self):
        mesa, q, c = self.abrir()
        self.rede.cortar()
        c.esperar(lambda m: m == {"type": "Status", "data": "atrasada"}, prazo=30)
        escritas = {"entrada/%d/strip/fader" % n: -10.0 - n for n in range(1, 7)}
        for caminho, db in escritas.items():
            self.assertEqual(self.escrever(q, caminho, db), "ok")
        c.status("perdida", prazo=60)
        eventos = c.todas()
        self.assertLess(eventos.index(next(m for m in eventos if m["type"] == "NaoConfirmada")),
                        eventos.index({"type": "Status", "data": "perdida"}))
        pagina = VistaDaPagina(c)
        pagina.atualizar()
        nao = pagina.nao_confirmadas
        self.assertEqual(sorted(nao), sorted(escritas))
        for caminho, db in escritas.items():
            self.assertAlmostEqual(nao[caminho], db, delta=0.1, msg=caminho)  # as the fader's steps tell it

    def test_mesa_reiniciada_no_corte_assinada_ao_voltar(self):
        # Delay and jitter without loss: what this checks is when the renewal leaves, and one lost
        # /xremote would leave it to the next periodic renewal, past the test's reach.
        mesa, q, c = self.abrir(ruim=dict(RUIM, perda=0, duplicados=0))
        self.rede.cortar()
        mesa.reiniciar()  # it forgets its subscribers
        c.esperar(lambda m: m == {"type": "Status", "data": "atrasada"}, prazo=30)
        desde = mesa.contagem()
        self.rede.religar()
        mesa.esperar(lambda m: m[0] == "/xremote", desde=desde, prazo=30)
        c.esperar(lambda m: m == {"type": "Status", "data": "ao-vivo"}, prazo=30, so_novas=True)
        c.esperar(lambda m: m["type"] == "Medidores", prazo=30, so_novas=True)


if __name__ == "__main__":
    unittest.main()
