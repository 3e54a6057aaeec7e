"""Soundcraft Ui sessions through the real program without a window, against the simulated
console on loopback; and the Ui search inside a network namespace of its own."""
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, canal  # noqa: E402
from console_ui import ConsoleUi, linha_de_faixas  # noqa: E402
from eventos_da_mesa import CanalDaMesa  # noqa: E402
from namespace_de_rede import rodar_no_namespace  # noqa: E402

BINARIO = sys.argv.pop(1)
BUSCA = "--busca-no-namespace"

# Short silences so that a quiet console goes atrasada and perdida within a second; the
# synchronisation keeps its 300 ms of quiet.
CADENCIA = {"atraso": 300, "perda": 900}
AMBIENTE = {"QZ_MESA_DE_TESTE": "1", "QZ_CADENCIA_UI": json.dumps(CADENCIA)}
# Memory is measured on the program's own blocks: the sanitizer's quarantine of freed ones kept small.
# The console's own cadence: on a loaded machine a 2 MB line can take longer to read than the short
# silences above, and the session would end as perdida in the middle of the case.
MEDIDA = {"QZ_MESA_DE_TESTE": "1", "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4"}


class Canal(CanalDaMesa):
    def mudancas_de(self, caminho, prazo=30):
        """The data of the next Mudancas event from now on that holds the path."""
        def casa(m):
            return m["type"] == "Mudancas" and any(x[0] == caminho for x in m["data"])
        return self.esperar(casa, prazo, so_novas=True)["data"]

    def ordem(self):
        """As ordem_dos_estados, with the Mudancas events in their places."""
        r = []
        for m in self.todas():
            if m["type"] in ("Identidade", "Capacidades", "Mudancas"):
                r.append(m["type"])
            elif m["type"] == "Status":
                r.append(m["data"])
        return r


def abrir(q, mesa, n=1):
    r = q.chamar("mesa_abrir", {"protocolo": "uitext", "host": "127.0.0.1", "porta": mesa.porta, "onEvent": canal(n)})
    assert "ok" in r, r
    return r["ok"], Canal(q, n)


class SessaoUi(unittest.TestCase):
    def test_sincroniza_escreve_ouve_mede_e_fica_muda(self):
        with ConsoleUi(modelo="ui24", firmware="1.0.7890") as mesa, CascaSemJanela(BINARIO, env=AMBIENTE) as q:
            mesa.definir("i.0.name", "Voz")
            sessao, c = abrir(q, mesa)
            c.status("ao-vivo")
            ordem = c.ordem()
            self.assertEqual(ordem[:5], ["conectando", "Identidade", "Capacidades", "sincronizando", "Identidade"])
            self.assertEqual(ordem[ordem.index("ao-vivo") - 1], "Mudancas")
            identidades = [m["data"] for m in c.todas() if m["type"] == "Identidade"]
            self.assertEqual(identidades[0], {"protocolo": "uitext", "marca": "Soundcraft", "modelo": "Ui",
                                              "host": "127.0.0.1", "experimental": True})
            self.assertEqual(identidades[-1], {"protocolo": "uitext", "marca": "Soundcraft", "modelo": "Ui24R",
                                               "firmware": "1.0.7890", "host": "127.0.0.1", "experimental": True})
            capacidades = [m["data"] for m in c.todas() if m["type"] == "Capacidades"]
            self.assertEqual(capacidades[0]["estado"], "pendente")
            self.assertEqual(capacidades[-1]["estado"], "confirmado")
            self.assertEqual(capacidades[-1]["faixas"]["entrada"], 24)
            estado = {}
            for m in c.todas():
                if m["type"] == "Mudancas":
                    estado.update({k: v for k, v in m["data"]})
            self.assertEqual(estado["entrada/1/strip/nome"], "Voz")
            self.assertEqual(estado["entrada/24/strip/fader"], 0)
            self.assertEqual(estado["fx/2/efeito/tipo"], "DELAY")
            self.assertEqual(c.biblioteca(), [{"faixas": ["Intro.mp3", "Final.mp3"], "lista": "Show"},
                                              {"faixas": ["Click.wav"], "lista": "Ensaio"}])
            self.assertGreater(len(estado), 2000)

            def escrever(caminho, valor):
                return q.chamar("mesa_escrever", {"id": sessao, "caminho": caminho, "valor": valor})["ok"]

            casos = [
                ("entrada/1/strip/fader", 0, ["SETD^i.0.mix^0.76470588235"]),
                ("entrada/2/strip/pan", -50, ["SETD^i.1.pan^0.25"]),
                ("entrada/3/strip/mute", True, ["SETD^i.2.mute^1"]),
                ("entrada/1/eq/banda/2/ganho", 10, ["SETD^i.0.eq.b2.gain^0.75"]),
                ("entrada/1/eq/hp/freq", 1000, ["SETD^i.0.eq.hpf.freq^0.5584348"]),
                ("entrada/1/envio/aux/3/nivel", -10, ["SETD^i.0.aux.2.value^0.52941176471"]),
                ("entrada/2/envio/fx/1/ligado", False, ["SETD^i.1.fx.0.mute^1"]),
                ("entrada/1/comp/razao", 4, ["SETD^i.0.dyn.ratio^0.25"]),
                ("entrada/1/gate/limiar", -42, ["SETD^i.0.gate.thresh^0.5"]),
                ("master/1/comp/limiar", -42, ["SETD^m.dyn.l.threshold^0.5", "SETD^m.dyn.r.threshold^0.5"]),
                ("fx/2/efeito/tipo", "DELAY", ["SETD^f.1.bypass^1", "SETD^f.1.fxtype^1", "SETD^f.1.bypass^0"]),
                ("fx/1/efeito/a/a", 8, ["SETD^f.0.par1^1"]),
                ("entrada/5/strip/link", True, ["SETD^i.4.stereoIndex^0", "SETD^i.5.stereoIndex^1"]),
                ("entrada/6/strip/fader", -10, ["SETD^i.5.mix^0.52941176471", "SETD^i.4.mix^0.52941176471"]),
                ("entrada/5/strip/mute", True, ["SETD^i.4.mute^1", "SETD^i.5.mute^1"]),
                ("entrada/5/strip/pan", 100, ["SETD^i.4.pan^1"]),
                ("entrada/5/strip/nome", "Teclado E", ["SETS^i.4.name^Teclado E"]),
            ]
            for caminho, valor, linhas in casos:
                desde = mesa.contagem()
                self.assertEqual(escrever(caminho, valor), "ok", caminho)
                mesa.esperar(lambda l: l == linhas[-1], desde=desde)
                chegaram = [l for l in mesa.recebidas(desde) if l != "ALIVE"]
                self.assertEqual(chegaram, linhas, caminho)
            self.assertEqual(escrever("entrada/25/strip/fader", 0), "recusada")
            self.assertEqual(escrever("entrada/1/strip/mute", 1), "recusada")
            self.assertEqual(escrever("entrada/1/strip/nome", "a^b"), "recusada")

            # A change on the console arrives once; a repeat of its value is filtered out. (The pass
            # that reads a change may also carry the last write's own.)
            mesa.definir("i.7.mix", "0.5")
            self.assertIn(["entrada/8/strip/fader", -11.6], c.mudancas_de("entrada/8/strip/fader"))
            mesa.definir("i.7.mix", "0.5")
            mesa.definir("i.7.mute", "1")
            self.assertEqual(c.mudancas_de("entrada/8/strip/mute"), [["entrada/8/strip/mute", True]])

            medidor = c.esperar(lambda m: m["type"] == "Medidores" and m["data"][0][0] == "entrada/1", so_novas=True)
            niveis = dict(medidor["data"])
            self.assertEqual(niveis["entrada/1"], -40.0)
            self.assertEqual(niveis["line/3"], -40.0)
            self.assertEqual(niveis["fx/4/R"], -40.0)
            self.assertEqual(niveis["master/L"], 0.0)
            self.assertEqual(len(medidor["data"]), 24 + 2 + 6 + 8 + 10 + 2 + 2)

            # The analyser: the console's own source is kept and given back.
            desde = mesa.contagem()
            self.assertEqual(escrever("rta.ligar", {"fonte": "entrada/3"}), "ok")
            mesa.esperar(lambda l: l == "SETS^var.rta^i.2", desde=desde)
            rta = c.esperar(lambda m: m["type"] == "Medidores" and m["data"][0][0] == "rta/1", so_novas=True)
            self.assertEqual(len(rta["data"]), 31)
            self.assertEqual(rta["data"][0], ["rta/1", -80.0])
            self.assertEqual(escrever("rta.ligar", {"fonte": "dca/1"}), "recusada")
            desde = mesa.contagem()
            self.assertEqual(escrever("rta.desligar", None), "ok")
            mesa.esperar(lambda l: l == "SETS^var.rta^m", desde=desde)

            # The console falls silent.
            mesa.calada = True
            c.status("atrasada")
            c.status("perdida")
            self.assertEqual(escrever("entrada/1/strip/fader", -5), "sem-conexao")
            self.assertNotIn({"type": "Status", "data": "desconectada"}, c.todas())
            self.assertIsNone(q.chamar("mesa_fechar", {"id": sessao})["ok"])
            self.assertEqual(q.fechar(), 0)

    def test_biblioteca_grande_custa_a_pagina_so_o_que_mudou(self):
        """16 PLIST_TRACKS lines of 2 MB: the library keeps to its bound, the page receives about
        what the lines carried (not the whole library again per line), and the program's memory
        stays far below what the lines would make of it."""
        with ConsoleUi(modelo="ui24") as mesa, CascaSemJanela(BINARIO, env=MEDIDA) as q:
            sessao, c = abrir(q, mesa)
            c.status("ao-vivo")
            antes, bytes_antes = q.memoria(), q.bytes_do_canal(1)
            linhas = [linha_de_faixas("Grande %d" % (i % 4)) for i in range(16)]
            for linha in linhas:
                mesa.enviar("3:::" + linha)
            mesa.enviar("3:::SETS^i.3.name^Fim")  # after the lines: once it is heard, all of them were
            self.assertEqual(c.mudanca("entrada/4/strip/nome", prazo=60), "Fim")
            enviados = q.bytes_do_canal(1) - bytes_antes
            self.assertLess(enviados, sum(len(x) for x in linhas) * 1.05)
            self.assertLess(q.memoria() - antes, 64 << 20)
            biblioteca = c.biblioteca()
            self.assertEqual([x["lista"] for x in biblioteca][:4], ["Show", "Ensaio", "Grande 0", "Grande 1"])
            self.assertEqual(len(biblioteca[2]["faixas"]), 2048)
            self.assertLess(len(biblioteca[3]["faixas"]), 2048)
            # The console's reading went on meanwhile: a write still goes through at once.
            self.assertEqual(q.chamar("mesa_escrever", {"id": sessao, "caminho": "entrada/1/strip/mute",
                                                        "valor": True})["ok"], "ok")
            mesa.esperar(lambda l: l == "SETD^i.0.mute^1")
            self.assertIsNone(q.chamar("mesa_fechar", {"id": sessao})["ok"])
            self.assertEqual(q.fechar(), 0)

    def test_fechar_responde_desconectada(self):
        with ConsoleUi(modelo="ui12") as mesa, CascaSemJanela(BINARIO, env=AMBIENTE) as q:
            sessao, c = abrir(q, mesa)
            c.status("ao-vivo")
            self.assertEqual(q.chamar("mesa_escrever", {"id": sessao, "caminho": "rta.ligar",
                                                        "valor": {"fonte": "aux/2"}})["ok"], "ok")
            mesa.esperar(lambda l: l == "SETS^var.rta^a.1")
            desde = mesa.contagem()
            self.assertIsNone(q.chamar("mesa_fechar", {"id": sessao})["ok"])
            self.assertEqual(c.ordem()[-1], "desconectada")
            # The console's own analyser source went back before the close.
            mesa.esperar(lambda l: l == "SETS^var.rta^m", desde=desde)
            self.assertEqual(q.chamar("mesa_escrever", {"id": sessao, "caminho": "entrada/1/strip/mute",
                                                        "valor": True})["ok"], "sem-conexao")
            erro = q.chamar("mesa_abrir", {"protocolo": "uitext", "host": "::1", "onEvent": canal(2)})
            self.assertEqual(erro.get("erro"), "endereço da mesa sem IPv4")
            livre = socket.socket()
            livre.bind(("127.0.0.1", 0))
            porta = livre.getsockname()[1]
            livre.close()
            erro = q.chamar("mesa_abrir", {"protocolo": "uitext", "host": "127.0.0.1", "porta": porta,
                                           "onEvent": canal(3)})
            self.assertTrue(erro.get("erro", "").startswith("não conectou na mesa: "), erro)
            self.assertEqual(q.fechar(), 0)

    def test_recarregar_a_pagina_fecha_a_sessao(self):
        with ConsoleUi(modelo="ui16") as mesa, CascaSemJanela(BINARIO, env=AMBIENTE) as q:
            _, c = abrir(q, mesa)
            c.status("ao-vivo")
            q.carregar("main", "inicio")
            c.status("desconectada")
            self.assertEqual(q.fechar(), 0)


# ---- the search, inside a network namespace ----

REDE = "192.168.78"


def ouvinte_mudo(host):
    """Takes TCP connections on port 80 and never answers: a web server that is not a Ui."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, 80))
    s.listen(16)
    abertas = []

    def aceitar():
        while True:
            try:
                abertas.append(s.accept()[0])
            except OSError:
                return
    threading.Thread(target=aceitar, daemon=True).start()
    return s


def buscar_no_namespace():
    """Runs in a fresh network namespace: only loopback exists, holding the test's addresses."""
    ip = shutil.which("ip") or "/usr/sbin/ip"
    for endereco in ("%s.1/24" % REDE, "%s.2/32" % REDE, "%s.3/32" % REDE, "%s.4/32" % REDE):
        subprocess.run([ip, "addr", "add", endereco, "dev", "lo"], check=True)
    mudo = ouvinte_mudo(REDE + ".4")
    with ConsoleUi(host=REDE + ".2", porta=80, modelo="ui24", firmware="1.0.7890") as ui24, \
            ConsoleUi(host=REDE + ".3", porta=80, modelo="ui12", firmware="1.2.3") as ui12, \
            CascaSemJanela(BINARIO) as q:
        esperados = [{"ip": REDE + ".2", "nome": "Ui24R", "modelo": "ui24", "firmware": "1.0.7890"},
                     {"ip": REDE + ".3", "nome": "Ui12", "modelo": "ui12", "firmware": "1.2.3"}]
        r = q.chamar("ui_buscar_soundcraft", {"ips": [" %s.3 " % REDE, REDE + ".2", REDE + ".4", "127.0.0.1", "abc",
                                                      REDE + ".2"], "esperaMs": 300})
        assert sorted(r.get("ok", []), key=lambda x: x["ip"]) == esperados, r
        assert ui24.conexoes == 1 and ui12.conexoes == 1, (ui24.conexoes, ui12.conexoes)
        r = q.chamar("ui_buscar_soundcraft", {"varrer": True, "esperaMs": 300})
        assert sorted(r.get("ok", []), key=lambda x: x["ip"]) == esperados, r
        assert q.chamar("ui_buscar_soundcraft", {"esperaMs": 200}).get("ok") == []
        assert q.chamar("ui_buscar_soundcraft", {"ips": None, "varrer": None, "esperaMs": None}).get("ok") == []
        for errado in ({"esperaMs": -1}, {"esperaMs": 2.5}, {"varrer": "sim"}, {"ips": "192.168.78.2"}):
            erro = q.chamar("ui_buscar_soundcraft", errado)
            chave = list(errado)[0]
            assert chave in erro.get("erro", "") and "ui_buscar_soundcraft" in erro["erro"], erro
        assert q.fechar() == 0
    mudo.close()


class BuscaUi(unittest.TestCase):
    def test_acha_dois_consoles_nos_enderecos_dados(self):
        rodar_no_namespace(self, __file__, BINARIO, BUSCA)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == BUSCA:
        buscar_no_namespace()
    else:
        unittest.main()
