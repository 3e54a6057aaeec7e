"""A write the page was told succeeded while the link was late reaches the console once it answers
again, for every family, through the real program without a window: an X32 behind a relay that
loses every datagram both ways for a while, a StudioLive and a Ui that lose every frame both ways.
Also: the X32 link settles after such a cut, and no negative zero reaches the page."""
import json
import math
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que, canal  # noqa: E402
from console_studiolive import ConsoleStudioLive  # noqa: E402
from console_ui import ConsoleUi  # noqa: E402
from console_x32 import ConsoleX32  # noqa: E402
from eventos_da_mesa import CanalDaMesa as Canal  # noqa: E402
from proxy_udp import ProxyUdp  # noqa: E402

BINARIO = sys.argv.pop(1)

# The X32 renews its subscriptions every 1.2 s and the console keeps one 1.8 s: a cut of 1.5 s
# that starts right after a renewal swallows the next and ends before the console drops the
# first; renewed only on the timer, they would lapse 0.3 s after the return.
RENOVACAO, VALIDADE, CORTE = 1.2, 1.8, 1.5
X32 = {"QZ_MESA_DE_TESTE": "1", "QZ_CADENCIA_X32": json.dumps(
    {"atraso": 300, "perda": 6000, "renovacao": int(RENOVACAO * 1000), "repeticao": 100})}
STUDIOLIVE = {"QZ_MESA_DE_TESTE": "1", "QZ_CADENCIA_STUDIOLIVE": json.dumps({"vida": 300, "perda": 6000})}
UI = {"QZ_MESA_DE_TESTE": "1", "QZ_CADENCIA_UI": json.dumps({"atraso": 300, "perda": 6000})}


def positivo(x):
    return math.copysign(1.0, x) > 0


def estados_desde(c, k):
    return [m["data"] for m in c.todas()[k:] if m["type"] == "Status"]


class EscritasNoAtraso(unittest.TestCase):
    def escrever_no_atraso(self, q, c, mesa, sessao):
        """Mutes input 2 while the console is lost and the link `atrasada`, then brings the console
        back as soon as the program has taken the write, and waits for `ao-vivo`; the console's
        count of what it had received before the write."""
        mesa.perdendo = True
        c.esperar(lambda m: m == {"type": "Status", "data": "atrasada"}, prazo=20, so_novas=True)
        desde = mesa.contagem()
        # The answer comes once the write is queued: the late link holds it for the console.
        r = q.chamar("mesa_escrever", {"id": sessao, "caminho": "entrada/2/strip/mute", "valor": True})
        self.assertEqual(r["ok"], "ok", r)
        mesa.perdendo = False
        c.esperar(lambda m: m == {"type": "Status", "data": "ao-vivo"}, prazo=20, so_novas=True)
        return desde

    def test_x32_escrita_no_atraso_chega_e_a_ligacao_assenta(self):
        with ConsoleX32(modelo="X32", validade=VALIDADE) as mesa, ProxyUdp(("127.0.0.1", mesa.porta)) as rede, \
                CascaSemJanela(BINARIO, env=X32) as q:
            r = q.chamar("mesa_abrir", {"protocolo": "x32osc", "host": "127.0.0.1", "porta": rede.porta,
                                        "onEvent": canal(1)})
            self.assertEqual(r["ok"], 1, r)
            c = Canal(q, 1)
            c.status("ao-vivo", prazo=120)
            self.assertEqual(mesa.valor("/ch/04/mix/fader"), 0.5)  # -10 dB
            antes = len(c.todas())
            # Right after a whole renewal (its last message asks for meter bank 1).
            rede.cortar_apos(lambda d: d.startswith(b"/meters\0") and b"/meters/1\0" in d, CORTE)
            c.esperar(lambda m: m == {"type": "Status", "data": "atrasada"}, prazo=20, so_novas=True)
            self.assertTrue(rede.cortado(), "late only after the cut")
            r = q.chamar("mesa_escrever", {"id": 1, "caminho": "entrada/4/strip/fader", "valor": -20})
            self.assertEqual(r["ok"], "ok", r)
            # The page is told at once, as for any write.
            eco = [x[1] for x in c.esperar(lambda m: m["type"] == "Mudancas" and any(
                x[0] == "entrada/4/strip/fader" and abs(x[1] + 20) < 0.1 for x in m["data"]))["data"]
                if x[0] == "entrada/4/strip/fader"][-1]
            _, fim = rede.esperar_fim_do_corte()

            # The write lands once the console answers again.
            self.assertTrue(ate_que(lambda: mesa.valor("/ch/04/mix/fader") != 0.5, prazo=10),
                            "the console never got the late write")
            self.assertAlmostEqual(mesa.valor("/ch/04/mix/fader"), 0.375, delta=0.002)
            # Its read-back keeps the page where the console is.
            desde = mesa.contagem()
            mesa.esperar(lambda m: m == ("/ch/04/mix/fader", []), desde=desde, prazo=10)
            # No flap: past the moment the subscriptions of before the cut would have lapsed, and
            # past another renewal, the link stayed live.
            time.sleep(max(0.0, fim + (VALIDADE - CORTE) + RENOVACAO + 0.3 - time.monotonic()))
            q.chamar("nucleo_registrar_medicao", {"texto": "depois do corte"})  # reads the output so far
            self.assertEqual(estados_desde(c, antes), ["atrasada", "ao-vivo"])
            valores = [x[1] for m in c.todas()[antes:] if m["type"] == "Mudancas"
                       for x in m["data"] if x[0] == "entrada/4/strip/fader"]
            self.assertEqual(set(valores), {eco}, "the page's fader moved away from the write")
            self.assertIsNone(q.chamar("mesa_fechar", {"id": 1})["ok"])
            self.assertEqual(q.fechar(), 0)

    def test_x32_reducao_de_ganho_em_1_sai_como_zero(self):
        with ConsoleX32(modelo="X32", nivel_dos_medidores=1.0) as mesa, CascaSemJanela(BINARIO, env=X32) as q:
            r = q.chamar("mesa_abrir", {"protocolo": "x32osc", "host": "127.0.0.1", "porta": mesa.porta,
                                        "onEvent": canal(1)})
            self.assertEqual(r["ok"], 1, r)
            c = Canal(q, 1)
            m = c.esperar(lambda m: m["type"] == "Medidores" and m["data"] and m["data"][0][0] == "gr:gate/1",
                          prazo=60)
            self.assertEqual(m["data"][0], ["gr:gate/1", 0.0])
            self.assertTrue(all(positivo(v) for _, v in m["data"]), m["data"][:4])
            self.assertEqual(q.fechar(), 0)

    def test_studiolive_escrita_no_atraso_chega(self):
        with ConsoleStudioLive(canais=32) as mesa, CascaSemJanela(BINARIO, env=STUDIOLIVE) as q:
            r = q.chamar("mesa_abrir", {"protocolo": "ucnet", "host": "127.0.0.1", "porta": mesa.porta,
                                        "onEvent": canal(1)})
            self.assertIn("ok", r)
            c = Canal(q, 1)
            c.status("ao-vivo", prazo=60)
            # A fader at 0 dB reads as a plain 0.
            estado = {}
            for m in c.todas():
                if m["type"] == "Mudancas":
                    estado.update({k: v for k, v in m["data"]})
            self.assertEqual(estado["entrada/1/strip/fader"], 0.0)
            self.assertTrue(positivo(estado["entrada/1/strip/fader"]), "the page got -0.0")

            desde = self.escrever_no_atraso(q, c, mesa, r["ok"])
            self.assertEqual(mesa.esperar(lambda m: m[:2] == ("PV", "line/ch2/mute"), desde=desde, prazo=30),
                             ("PV", "line/ch2/mute", 1.0))
            self.assertEqual(q.fechar(), 0)

    def test_ui_escrita_no_atraso_chega(self):
        with ConsoleUi(modelo="ui24") as mesa, CascaSemJanela(BINARIO, env=UI) as q:
            r = q.chamar("mesa_abrir", {"protocolo": "uitext", "host": "127.0.0.1", "porta": mesa.porta,
                                        "onEvent": canal(1)})
            self.assertIn("ok", r)
            c = Canal(q, 1)
            c.status("ao-vivo", prazo=60)
            desde = self.escrever_no_atraso(q, c, mesa, r["ok"])
            self.assertEqual(mesa.esperar(lambda l: l.startswith("SETD^i.1.mute^"), desde=desde, prazo=30),
                             "SETD^i.1.mute^1")
            self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
