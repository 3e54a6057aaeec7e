"""X32 and X-Air sessions through the real program without a window, against simulated
consoles on loopback; and the console search inside a network namespace of its own."""
import json
import os
import shutil
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que, canal  # noqa: E402
from console_x32 import ConsoleX32  # noqa: E402
from eventos_da_mesa import CanalDaMesa as Canal  # noqa: E402

BINARIO = sys.argv.pop(1)
BUSCA = "--busca-no-namespace"

# Short silences so that a quiet console goes atrasada and perdida within a second.
CADENCIA = {"atraso": 300, "perda": 900, "renovacao": 2000, "repeticao": 100}
AMBIENTE = {"QZ_MESA_DE_TESTE": "1", "QZ_CADENCIA_X32": json.dumps(CADENCIA)}


def f32(x):
    return struct.unpack(">f", struct.pack(">f", x))[0]


class SessaoX32(unittest.TestCase):
    def test_x32_abre_sincroniza_escreve_ouve_e_fica_muda(self):
        with ConsoleX32(modelo="X32", firmware="4.06") as mesa, CascaSemJanela(BINARIO, env=AMBIENTE) as q:
            mesa.definir("/ch/05/config/name", "Voz")
            mesa.definir("/ch/01/mix/fader", 0.75)
            r = q.chamar("mesa_abrir", {"protocolo": "x32osc", "host": "127.0.0.1", "porta": mesa.porta,
                                        "onEvent": canal(1)})
            self.assertEqual(r["ok"], 1, r)
            c = Canal(q, 1)
            c.status("ao-vivo", prazo=120)
            self.assertEqual(c.ordem_dos_estados()[:7],
                             ["Identidade", "Capacidades", "conectando", "Identidade", "Capacidades",
                              "sincronizando", "ao-vivo"])
            identidade = [m for m in c.todas() if m["type"] == "Identidade"]
            self.assertEqual(identidade[0]["data"]["modelo"], "X32")
            self.assertEqual(identidade[1]["data"], {"protocolo": "x32osc", "marca": "Behringer", "modelo": "X32",
                                                     "firmware": "4.06", "host": "127.0.0.1", "experimental": True})
            capacidades = [m for m in c.todas() if m["type"] == "Capacidades"]
            self.assertEqual([x["data"]["estado"] for x in capacidades], ["pendente", "confirmado"])

            # The full read arrived as changes.
            mudancas = {}
            for m in c.todas():
                if m["type"] == "Mudancas":
                    mudancas.update({k: v for k, v in m["data"]})
            self.assertEqual(mudancas["entrada/5/strip/nome"], "Voz")
            self.assertEqual(mudancas["entrada/1/strip/fader"], 0.0)
            self.assertGreater(len(mudancas), 3000)
            self.assertNotIn("SemResposta", [m["type"] for m in c.todas()])
            medidor = c.esperar(lambda m: m["type"] == "Medidores" and m["data"] and m["data"][0][0] == "entrada/1")
            self.assertAlmostEqual(medidor["data"][0][1], -20.0, places=4)

            def escrever(caminho, valor):
                return q.chamar("mesa_escrever", {"id": 1, "caminho": caminho, "valor": valor})["ok"]

            casos = [
                ("entrada/1/strip/fader", 0, "/ch/01/mix/fader", [f32(767 / 1023)]),
                ("entrada/2/strip/mute", True, "/ch/02/mix/on", [0]),
                ("entrada/3/strip/pan", -50, "/ch/03/mix/pan", [0.25]),
                ("entrada/1/eq/banda/2/ganho", 3, "/ch/01/eq/2/g", [f32(0.6)]),
                ("entrada/4/envio/aux/3/nivel", -10, "/ch/04/mix/03/level", [0.5]),
                ("rota/p16/2/fonte", 20, "/outputs/p16/02/src", [20]),
                ("rota/saida/1/fonte", 5, "/outputs/main/01/src", [8]),
            ]
            for caminho, valor, endereco, args in casos:
                desde = mesa.contagem()
                self.assertEqual(escrever(caminho, valor), "ok", caminho)
                self.assertEqual(mesa.esperar(lambda m: m[0] == endereco and m[1], desde=desde), (endereco, args))
            self.assertEqual(escrever("entrada/33/strip/fader", 0), "recusada")
            self.assertEqual(escrever("entrada/1/strip/fader", True), "recusada")
            # The write reaches the page at once as the console's new state.
            ultima = [m for m in c.todas() if m["type"] == "Mudancas" and
                      any(x[0] == "rota/saida/1/fonte" for x in m["data"])][-1]
            self.assertIn(["rota/saida/1/fonte", 5], ultima["data"])

            # A change made on the console.
            mesa.definir("/ch/07/mix/fader", 0.25)
            self.assertEqual(c.mudanca("entrada/7/strip/fader"), -30.0)
            mesa.definir("/ch/07/config/name", "Baixo")
            self.assertEqual(c.mudanca("entrada/7/strip/nome"), "Baixo")

            # The console falls silent.
            mesa.calada = True
            c.status("atrasada")
            c.status("perdida")
            self.assertEqual(escrever("entrada/1/strip/fader", -5), "sem-conexao")
            self.assertNotIn({"type": "Status", "data": "desconectada"}, c.todas())
            self.assertIsNone(q.chamar("mesa_fechar", {"id": 1})["ok"])
            self.assertEqual(q.fechar(), 0)

    def test_mesa_perdida_e_reaberta_devolve_os_descritores(self):
        # A console that goes silent until the session is lost, then answers again and is opened
        # anew, the lost session left as the page leaves it (never closed), cycle after cycle.
        with ConsoleX32(modelo="X32") as mesa, CascaSemJanela(BINARIO, env=AMBIENTE) as q:
            def ciclo(n):
                mesa.calada = False
                r = q.chamar("mesa_abrir", {"protocolo": "x32osc", "host": "127.0.0.1", "porta": mesa.porta,
                                            "onEvent": canal(n)})
                self.assertIn("ok", r, r)
                c = Canal(q, n)
                c.status("sincronizando", prazo=60)
                mesa.calada = True
                c.status("perdida", prazo=60)

            antes = q.descritores()
            ciclo(1)
            # The lost loop has ended once its socket is closed.
            self.assertTrue(ate_que(lambda: q.descritores().get("socket") == antes.get("socket"), prazo=30),
                            (antes, q.descritores()))
            base = q.descritores()

            def acima():
                return {k: n for k, n in q.descritores().items() if n > base.get(k, 0)}
            for n in range(2, 5):
                ciclo(n)
                ate_que(lambda: not acima(), prazo=30)
                self.assertEqual(acima(), {}, "cycle %d, from %r" % (n, base))
            self.assertEqual(q.fechar(), 0)

    def test_escritas_rapidas_chegam_na_ordem(self):
        # Forty moves of one fader sent at once: the console ends at the last one.
        with ConsoleX32(modelo="X32") as mesa, CascaSemJanela(BINARIO, env=AMBIENTE) as q:
            r = q.chamar("mesa_abrir", {"protocolo": "x32osc", "host": "127.0.0.1", "porta": mesa.porta,
                                        "onEvent": canal(1)})
            self.assertEqual(r["ok"], 1, r)
            Canal(q, 1).status("ao-vivo", prazo=120)
            valores = list(range(-50, -10))
            ids = [q.pedir("mesa_escrever", {"id": 1, "caminho": "entrada/1/strip/fader", "valor": v})
                   for v in valores]
            for i in ids:
                self.assertEqual(q.esperar(lambda m, i=i: m.get("id") == i)["ok"], "ok")
            # -11 dB on the fader law is step 498 of 1023.
            esperado = f32(498 / 1023)
            self.assertTrue(ate_que(lambda: mesa.valor("/ch/01/mix/fader") == esperado),
                            (mesa.valor("/ch/01/mix/fader"), esperado))
            escritas = [a[0] for e, a in mesa.mensagens("/ch/01/mix/fader") if a]
            self.assertEqual(escritas[-1], esperado)
            self.assertEqual(escritas, sorted(escritas))  # never back to an older position
            self.assertEqual(q.fechar(), 0)

    def test_fechar_manda_unsubscribe_e_desconectada(self):
        with ConsoleX32(modelo="M32") as mesa, CascaSemJanela(BINARIO, env=AMBIENTE) as q:
            r = q.chamar("mesa_abrir", {"protocolo": "x32osc", "host": "127.0.0.1", "porta": mesa.porta,
                                        "modelo": "M32", "onEvent": canal(2)})
            self.assertEqual(r["ok"], 1, r)
            c = Canal(q, 2)
            c.status("ao-vivo", prazo=120)
            desde = mesa.contagem()
            self.assertIsNone(q.chamar("mesa_fechar", {"id": 1})["ok"])
            mesa.esperar(lambda m: m[0] == "/unsubscribe", desde=desde)
            c.status("desconectada")
            self.assertEqual(c.ordem_dos_estados()[-1], "desconectada")
            self.assertEqual(q.chamar("mesa_escrever", {"id": 1, "caminho": "entrada/1/strip/mute", "valor": True})["ok"],
                             "sem-conexao")
            erro = q.chamar("mesa_abrir", {"protocolo": "x32osc", "host": "::1", "onEvent": canal(3)})
            self.assertEqual(erro.get("erro"), "endereço da mesa sem IPv4")
            self.assertEqual(q.fechar(), 0)

    def test_xair_na_porta_dada(self):
        with ConsoleX32(modelo="XR18", firmware="1.18") as mesa, CascaSemJanela(BINARIO, env=AMBIENTE) as q:
            mesa.definir("/lr/mix/fader", 0.75)
            r = q.chamar("mesa_abrir", {"protocolo": "x32osc", "host": "127.0.0.1", "porta": mesa.porta,
                                        "modelo": "XR18", "onEvent": canal(1)})
            self.assertEqual(r["ok"], 1, r)
            c = Canal(q, 1)
            c.status("ao-vivo", prazo=120)
            confirmado = [m for m in c.todas() if m["type"] == "Capacidades"][-1]["data"]
            self.assertEqual(confirmado["faixas"]["entrada"], 16)
            self.assertNotIn("matriz", confirmado["faixas"])
            mudancas = {}
            for m in c.todas():
                if m["type"] == "Mudancas":
                    mudancas.update({k: v for k, v in m["data"]})
            self.assertEqual(mudancas["master/1/strip/fader"], 0.0)
            self.assertEqual(mudancas["entrada/16/rota/fonte"], "Local 16")
            self.assertNotIn("entrada/17/strip/fader", mudancas)
            # The subscriptions went out in the X-Air's own banks.
            bancos = {m[1][0] for m in mesa.mensagens("/meters")}
            self.assertEqual(bancos, {"/meters/1", "/meters/6"})
            c.esperar(lambda m: m["type"] == "Medidores" and m["data"] and m["data"][0][0] == "entrada/1")

            def escrever(caminho, valor):
                return q.chamar("mesa_escrever", {"id": 1, "caminho": caminho, "valor": valor})["ok"]

            casos = [
                ("master/1/strip/fader", 0, "/lr/mix/fader", [f32(767 / 1023)]),
                ("entrada/2/envio/fx/1/nivel", 0, "/ch/02/mix/07/level", [0.75]),
                ("aux/3/strip/mute", True, "/bus/3/mix/on", [0]),
                ("cena.chamar", {"slot": 3}, "/-snap/load", [3]),
            ]
            for caminho, valor, endereco, args in casos:
                desde = mesa.contagem()
                self.assertEqual(escrever(caminho, valor), "ok", caminho)
                self.assertEqual(mesa.esperar(lambda m: m[0] == endereco and m[1], desde=desde), (endereco, args))
            self.assertEqual(escrever("entrada/17/strip/fader", 0), "recusada")
            self.assertEqual(escrever("rota/saida/3/fonte", 5), "recusada")

            mesa.definir("/ch/01/mix/08/level", 0.75)  # FX send 2 in the X-Air's own form
            self.assertEqual(c.mudanca("entrada/1/envio/fx/2/nivel"), 0.0)

            desde = mesa.contagem()
            self.assertIsNone(q.chamar("mesa_fechar", {"id": 1})["ok"])
            mesa.esperar(lambda m: m[0] == "/unsubscribe", desde=desde)
            c.status("desconectada")
            self.assertEqual(q.fechar(), 0)


def buscar_no_namespace():
    """Runs inside a fresh network namespace: only loopback exists, so nothing leaves."""
    with ConsoleX32(host="127.0.0.3", porta=10024, modelo="XR18", nome="monitor") as xair, \
            ConsoleX32(host="127.0.0.2", porta=10023, modelo="X32", nome="palco") as x32, \
            CascaSemJanela(BINARIO) as q:
        r = q.chamar("osc_buscar_x32", {"ips": [" 127.0.0.3 ", "127.0.0.2", "console.local", "127.0.0.2:10023"],
                                        "esperaMs": 250})
        assert r.get("ok") == [
            {"ip": "127.0.0.2", "nome": "palco", "modelo": "X32", "firmware": "4.06"},
            {"ip": "127.0.0.3", "nome": "monitor", "modelo": "XR18", "firmware": "4.06"},
        ], r
        # Each console heard the query once, on its own port.
        assert len(x32.mensagens("/xinfo")) == 1 and len(xair.mensagens("/xinfo")) == 1
        vazio = q.chamar("osc_buscar_x32", {"esperaMs": 0})
        assert vazio.get("ok") == [], vazio
        erro = q.chamar("osc_buscar_x32", {"esperaMs": -1})
        assert "esperaMs" in erro.get("erro", ""), erro
        assert q.fechar() == 0


class BuscaX32(unittest.TestCase):
    def test_acha_dois_consoles_no_loopback(self):
        unshare = shutil.which("unshare")
        if not unshare or subprocess.run([unshare, "--net", "true"], capture_output=True).returncode != 0:
            self.skipTest("no network namespace can be made here; the search would reach real interfaces")
        ip = shutil.which("ip") or "/usr/sbin/ip"
        script = "%s link set lo up && exec %s %s %s %s" % (ip, sys.executable, os.path.abspath(__file__), BINARIO, BUSCA)
        r = subprocess.run([unshare, "--net", "sh", "-c", script], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == BUSCA:
        buscar_no_namespace()
    else:
        unittest.main()
