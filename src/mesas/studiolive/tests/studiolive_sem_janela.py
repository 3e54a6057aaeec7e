"""StudioLive sessions through the real program without a window, against a simulated console
on loopback; consoles that send what no console should; and the search inside a network
namespace of its own."""
import json
import os
import shutil
import struct
import subprocess
import sys
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que, canal  # noqa: E402
from console_studiolive import ConsoleStudioLive, carga_zb, estado_de_verdades, quadro  # noqa: E402
from eventos_da_mesa import CanalDaMesa as Canal  # noqa: E402

BINARIO = sys.argv.pop(1)
BUSCA = "--busca-no-namespace"

# Short silences so that a quiet console goes atrasada and perdida within a second or two.
CADENCIA = {"vida": 400, "perda": 1500, "prazoDeSincronia": 3000}
AMBIENTE = {"QZ_MESA_DE_TESTE": "1", "QZ_CADENCIA_STUDIOLIVE": json.dumps(CADENCIA)}
# Memory is measured on the program's own blocks: the sanitizer's quarantine of freed ones kept small.
MEDIDA = dict(AMBIENTE, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4")


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def abrir(q, mesa, n=1, **extra):
    args = {"protocolo": "ucnet", "host": "127.0.0.1", "porta": mesa.porta, "onEvent": canal(n)}
    args.update(extra)
    r = q.chamar("mesa_abrir", args)
    assert "ok" in r, r
    return r["ok"], Canal(q, n)


class SessaoStudioLive(unittest.TestCase):
    def test_abre_sincroniza_escreve_ouve_e_fica_muda(self):
        with ConsoleStudioLive(canais=32) as mesa, CascaSemJanela(BINARIO, env=AMBIENTE) as q:
            mesa.valores["line/ch5/username"] = "Voz"
            ident, c = abrir(q, mesa)
            c.status("ao-vivo")
            self.assertEqual(c.ordem_dos_estados()[:7], ["conectando", "Identidade", "Capacidades", "sincronizando",
                                              "Identidade", "Capacidades", "ao-vivo"])
            identidade = [m["data"] for m in c.todas() if m["type"] == "Identidade"]
            self.assertEqual(identidade[0], {"protocolo": "ucnet", "marca": "PreSonus", "modelo": "StudioLive",
                                             "host": "127.0.0.1", "experimental": True})
            self.assertEqual(identidade[1]["modelo"], "StudioLive 32S")
            self.assertEqual(identidade[1]["firmware"], "2.7.1")
            capacidades = [m["data"] for m in c.todas() if m["type"] == "Capacidades"]
            self.assertEqual([x["estado"] for x in capacidades], ["pendente", "confirmado"])
            self.assertEqual(capacidades[1]["faixas"], {"aux": 16, "dca": 8, "entrada": 32, "fx": 4, "line": 4,
                                                        "master": 1, "mute": 8, "sub": 4})
            # The whole state came between the second Capacidades and "ao-vivo", in events of at most 2000.
            todas = c.todas()
            ini = [i for i, m in enumerate(todas) if m["type"] == "Capacidades"][1]
            fim = todas.index({"type": "Status", "data": "ao-vivo"})
            lotes = [m for m in todas[ini + 1:fim]]
            self.assertTrue(all(m["type"] == "Mudancas" for m in lotes), [m["type"] for m in lotes])
            self.assertGreater(len(lotes), 1)
            self.assertTrue(all(len(m["data"]) <= 2000 for m in lotes))
            estado = {}
            for m in lotes:
                estado.update({k: v for k, v in m["data"]})
            self.assertEqual(estado["entrada/5/strip/nome"], "Voz")
            self.assertEqual(estado["entrada/1/strip/fader"], 0.0)
            self.assertEqual(estado["dca/3/strip/nome"], "DCA 3")
            self.assertEqual(estado["mute/2/strip/nome"], "Mute 2")

            def escrever(caminho, valor):
                return q.chamar("mesa_escrever", {"id": ident, "caminho": caminho, "valor": valor})["ok"]

            casos = [
                ("entrada/1/strip/fader", 0, [("PV", "line/ch1/volume", f32(48190 / 65535))]),
                ("entrada/2/strip/mute", True, [("PV", "line/ch2/mute", 1.0)]),
                ("entrada/3/strip/pan", 50, [("PV", "line/ch3/pan", 0.75)]),
                ("entrada/4/envio/aux/3/nivel", -100, [("PV", "line/ch4/aux3", 0.0)]),
                ("entrada/1/eq/banda/2/ganho", 0, [("PV", "line/ch1/eq/eqgain2", 0.5)]),
                ("entrada/1/eq/banda/2/tipo", "highshelf", [("PV", "line/ch1/eq/eqtype2", f32(2 / 3)),
                                                            ("PV", "line/ch1/eq/eqbandop2", 1.0)]),
                ("dca/2/strip/fader", 10, [("PV", "filtergroup/ch2/volume", 1.0)]),
                ("dca/2/strip/nome", "Bateria", [("PS", "filtergroup/ch2/name", "Bateria")]),
                ("entrada/6/strip/cor", 3, [("PC", "line/ch6/color", 0xFFE5D61F)]),
            ]
            for caminho, valor, esperado in casos:
                desde = mesa.contagem()
                self.assertEqual(escrever(caminho, valor), "ok", caminho)
                mesa.esperar(lambda m: m[:2] == esperado[-1][:2], desde=desde)
                self.assertEqual(mesa.parametros(desde), esperado, caminho)
            self.assertEqual(escrever("entrada/33/strip/fader", 0), "recusada")
            self.assertEqual(escrever("entrada/1/strip/fader", True), "recusada")
            self.assertEqual(escrever("sistema/knobMaster", 1), "recusada")
            # The console's report of a write reaches the page as a neutral change (waited for on the
            # program's output itself: c.todas() holds only what earlier waits have read so far).
            c.esperar(lambda m: m["type"] == "Mudancas" and ["entrada/2/strip/mute", True] in m["data"], 10)

            # A change made on the console.
            mesa.definir("line/ch7/mute", 1.0)
            self.assertEqual(c.mudanca("entrada/7/strip/mute"), True)
            mesa.definir("aux/ch2/username", "Monitor")
            self.assertEqual(c.mudanca("aux/2/strip/nome"), "Monitor")
            mesa.definir("line/ch8/volume", 0.0)  # reported by the fader frames
            self.assertIsNone(c.mudanca("entrada/8/strip/fader"))
            # Meters.
            medidor = c.esperar(lambda m: m["type"] == "Medidores")
            leituras = dict(medidor["data"])
            self.assertAlmostEqual(leituras["entrada/1"], -20.0, delta=0.01)
            self.assertAlmostEqual(leituras["master/L"], 0.0, places=4)
            self.assertIsNone(leituras["aux/1"])

            # The console falls silent.
            mesa.calada = True
            c.status("atrasada")
            c.status("perdida")
            self.assertEqual(escrever("entrada/1/strip/fader", -5), "sem-conexao")
            self.assertNotIn({"type": "Status", "data": "desconectada"}, c.todas())
            self.assertIsNone(q.chamar("mesa_fechar", {"id": ident})["ok"])
            self.assertEqual(q.fechar(), 0)
            self.assertTrue(any("a mesa ficou muda" in e for e in q.erros), q.erros)

    def test_fechar_manda_unsubscribe_e_desconectada(self):
        with ConsoleStudioLive(canais=8, em_pedacos=False) as mesa, CascaSemJanela(BINARIO, env=AMBIENTE) as q:
            ident, c = abrir(q, mesa, modelo="StudioLive 16")
            c.status("ao-vivo")
            self.assertEqual(c.todas()[1]["data"]["modelo"], "StudioLive 16")
            self.assertEqual(mesa.esperar(lambda m: m[0] == "UM")[0], "UM")
            inscricao = json.loads(mesa.esperar(lambda m: m[0] == "JM")[2])
            self.assertEqual(inscricao["clientOptions"], "perm users levl redu rtan")
            desde = mesa.contagem()
            self.assertIsNone(q.chamar("mesa_fechar", {"id": ident})["ok"])
            # mesa_fechar answered after the thread had written its last frame and event.
            self.assertEqual(c.ordem_dos_estados()[-1], "desconectada")
            self.assertEqual(json.loads(mesa.esperar(lambda m: m[0] == "JM", desde=desde)[2]), {"id": "Unsubscribe"})
            self.assertEqual(q.chamar("mesa_escrever", {"id": ident, "caminho": "entrada/1/strip/mute",
                                                        "valor": True})["ok"], "sem-conexao")
            self.assertEqual(q.fechar(), 0)

    def test_sem_mesa_e_sem_ipv4(self):
        with ConsoleStudioLive() as mesa, CascaSemJanela(BINARIO, env=AMBIENTE) as q:
            porta = mesa.porta
            mesa.close()  # nothing listens on that port any more
            r = q.chamar("mesa_abrir", {"protocolo": "ucnet", "host": "127.0.0.1", "porta": porta,
                                        "onEvent": canal(1)})
            self.assertIn("ok", r)
            c = Canal(q, 1)
            c.status("perdida")
            time.sleep(0.3)
            self.assertEqual(c.ordem_dos_estados(), ["conectando", "Identidade", "Capacidades", "perdida"])
            erro = q.chamar("mesa_abrir", {"protocolo": "ucnet", "host": "::1", "onEvent": canal(2)})
            self.assertEqual(erro.get("erro"), "endereço da mesa sem IPv4")
            self.assertEqual(q.fechar(), 0)

    def test_mesa_hostil(self):
        """Each attack ends its session as perdida with a reason on standard error; the program
        stays up and answers. Under the sanitizer build this runs the sanitized binary."""
        bomba = zlib.compress(b"Z" * (24 << 20), 9)
        fundo = zlib.compress(b"[" * 300 + b"]" * 300)
        contagem = zlib.compress(b"{#l\x7f\xff\xff\xff")
        ataques = [
            ("bomba zlib", quadro("ZB", carga_zb(bomba)), "estado descomprimido passa de"),
            ("UBJSON fundo", quadro("ZB", carga_zb(fundo)), "aninhamento passa de 128"),
            ("contagem enorme", quadro("ZB", carga_zb(contagem)), "contagem 2147483647 passa do que resta"),
            ("quadro cortado", quadro("PV", b"line/ch1/mute\0\0\0\0\0\x80?")[:15], "a mesa fechou a ligação"),
        ]
        with CascaSemJanela(BINARIO, env=AMBIENTE) as q:
            for n, (nome, dados, motivo) in enumerate(ataques, start=1):
                with ConsoleStudioLive(canais=4) as mesa:
                    ident, c = abrir(q, mesa, n=n)
                    c.status("ao-vivo")
                    # Junk the Part skips first: the session must stay up through it.
                    mesa.enviar(quadro("CK", struct.pack("<III", 0, (64 << 20) + 1, 3) + b"abc"))
                    mesa.enviar(quadro("ZB", struct.pack("<I", 0xFFFFFFFF) + b"xy"))
                    mesa.enviar(quadro("ZB", carga_zb(b"no zlib here")))
                    mesa.enviar(quadro("PV", b"sem zero"))
                    mesa.enviar(b"\x00" * 1000)
                    time.sleep(0.1)
                    self.assertEqual(c.ordem_dos_estados()[-1], "ao-vivo", nome)
                    mesa.enviar(dados)
                    if nome == "quadro cortado":
                        mesa.fechar_clientes()
                    c.status("perdida", prazo=20)
                    self.assertTrue(ate_que(lambda: any(motivo in e for e in q.erros), 5), (nome, q.erros))
                    self.assertEqual(q.chamar("mesa_escrever", {"id": ident, "caminho": "entrada/1/strip/mute",
                                                                "valor": True})["ok"], "sem-conexao")
                    self.assertIsNone(q.chamar("mesa_fechar", {"id": ident})["ok"])
            self.assertEqual(q.chamar("mesa_fechar", {"id": 999}).get("ok", "x"), None)
            self.assertEqual(q.fechar(), 0)

    def test_estado_que_custaria_memoria_demais(self):
        """16 KB increments that each stand for 16776000 values: the first ends the session as
        perdida with its reason on standard error, and the program's memory never grows by more
        than a small part of what those values would take (268 MB each)."""
        with ConsoleStudioLive(canais=4, medidores=False) as mesa, CascaSemJanela(BINARIO, env=MEDIDA) as q:
            ident, c = abrir(q, mesa)
            c.status("ao-vivo")
            pico, bytes_antes = q.memoria(pico=True), q.bytes_do_canal(1)
            for i in range(3):
                z = estado_de_verdades("v%d" % i)
                self.assertLess(len(z), 20000)
                mesa.enviar(quadro("ZB", carga_zb(z)))
            c.status("perdida")
            self.assertTrue(ate_que(lambda: any("estado recusado: UBJSON: contagem 16776000 passa de 33554432 bytes"
                                                in e for e in q.erros), 5), q.erros)
            self.assertLess(q.memoria(pico=True) - pico, 96 << 20)
            self.assertLess(q.bytes_do_canal(1) - bytes_antes, 1000)
            self.assertEqual(q.chamar("mesa_escrever", {"id": ident, "caminho": "entrada/1/strip/mute",
                                                        "valor": True})["ok"], "sem-conexao")
            self.assertIsNone(q.chamar("mesa_fechar", {"id": ident})["ok"])
            self.assertEqual(q.fechar(), 0)


def buscar_no_namespace():
    """Runs inside a fresh network namespace: only loopback exists, so nothing leaves."""
    with ConsoleStudioLive(host="127.0.0.2") as palco, ConsoleStudioLive(host="127.0.0.3", modelo="StudioLive 64S") as foh, \
            CascaSemJanela(BINARIO) as q:
        vazio = q.chamar("ucnet_buscar_studiolive", {"esperaMs": 0})
        assert vazio.get("ok") == [], vazio
        palco.anunciar(nome="Palco", serie="S1")
        foh.anunciar(nome=" FOH ", serie="S2 ")
        foh.anunciar(nome="ignorada", modelo="Outra Mesa")
        inicio = time.monotonic()
        r = q.chamar("ucnet_buscar_studiolive", {})
        assert r.get("ok"), r
        deadline = time.monotonic() + 5
        while len(r["ok"]) < 2 and time.monotonic() < deadline:
            r = q.chamar("ucnet_buscar_studiolive", {"esperaMs": 200})
        assert r["ok"] == [
            {"ip": "127.0.0.2", "nome": "Palco", "modelo": "StudioLive 32S", "serie": "S1", "porta": palco.porta},
            {"ip": "127.0.0.3", "nome": "FOH", "modelo": "StudioLive 64S", "serie": "S2 ", "porta": foh.porta},
        ], r
        # Known consoles answer at once.
        inicio = time.monotonic()
        assert len(q.chamar("ucnet_buscar_studiolive", {"esperaMs": 3000})["ok"]) == 2
        assert time.monotonic() - inicio < 1.5
        erro = q.chamar("ucnet_buscar_studiolive", {"esperaMs": -1})
        assert "esperaMs" in erro.get("erro", ""), erro
        # The table is found through the open session too: open the console it lists.
        r = q.chamar("mesa_abrir", {"protocolo": "ucnet", "host": "127.0.0.3", "porta": foh.porta,
                                    "onEvent": canal(1)})
        assert "ok" in r, r
        q.esperar(lambda m: m.get("canal") == 1 and m["mensagem"] == {"type": "Status", "data": "ao-vivo"}, 30)
        assert q.fechar() == 0


class BuscaStudioLive(unittest.TestCase):
    def test_acha_duas_mesas_no_loopback(self):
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
