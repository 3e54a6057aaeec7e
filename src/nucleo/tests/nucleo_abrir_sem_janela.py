"""Opening link connections through the real program without a window, over real sockets on
127.0.0.1: the simulated console's WebSocket (tests/peers/console_nucleo_ws.py, a process of
its own) and its UDP side (tests/peers/console_nucleo.py, in this process).

Test runs (QZ_NUCLEO_DE_TESTE=1) point the program at the consoles' ports with
QZ_NUCLEO_PORTA_TCP and QZ_NUCLEO_PORTA_UDP, and shorten the presence watchdog's silence with
QZ_NUCLEO_SILENCIO_MS.
"""
import base64
import hashlib
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

RAIZ = os.environ["QZ_RAIZ"]
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
from casca_sem_janela import CascaSemJanela, canal, ate_que as esperar  # noqa: E402
from console_nucleo import PARES_37, MesaSimulada, ServidorUdp, montar_quadro, pares_em_bytes  # noqa: E402

BINARIO = sys.argv.pop(1)
PYTHON = "/usr/bin/python3"
CANAIS = 32


def porta_livre(tipo=socket.SOCK_STREAM):
    """A port nothing listens on (bound and released at once)."""
    s = socket.socket(socket.AF_INET, tipo)
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class ConsoleWs:
    """console_nucleo_ws.py in a process of its own; its output lines are kept."""

    def __init__(self, modo="normal", primeira=1):
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(RAIZ, "tests", "peers", "console_nucleo_ws.py"), "--modo", modo,
             "--primeira", str(primeira), "--tamanho", "6147"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.linhas = queue.Queue()
        self.vistas = []
        threading.Thread(target=self._ler, daemon=True).start()
        self.porta = int(self.esperar(lambda l: l.startswith("porta ")).split()[1])

    def _ler(self):
        for linha in self.proc.stdout:
            self.linhas.put(linha.strip())

    def esperar(self, condicao, prazo=20):
        for l in self.vistas:
            if condicao(l):
                return l
        fim = time.monotonic() + prazo
        while time.monotonic() < fim:
            try:
                l = self.linhas.get(timeout=0.1)
            except queue.Empty:
                continue
            self.vistas.append(l)
            if condicao(l):
                return l
        raise TimeoutError("console_nucleo_ws: %r" % self.vistas[-10:])

    def comando(self, linha):
        self.proc.stdin.write(linha + "\n")
        self.proc.stdin.flush()
        self.esperar(lambda l: l == "feito " + linha.split()[0])

    def fechar(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        self.proc.wait(timeout=10)


def do_canal(q, n):
    """What the program sent so far on channel n."""
    try:
        q.esperar(lambda m: False, prazo=0.05)
    except TimeoutError:
        pass
    return [m["mensagem"] for m in q.todas if m.get("canal") == n]


def dados(q, n, chave):
    return [m["data"][chave] for m in do_canal(q, n) if m.get("type") == "Nucleo" and chave in m["data"]]


def fechamentos(q, n):
    return [m["data"] for m in do_canal(q, n) if m.get("type") == "Close"]


class Base(unittest.TestCase):
    def setUp(self):
        self.limpar = []

    def tearDown(self):
        for f in reversed(self.limpar):
            f()

    def casca(self, porta_tcp, porta_udp, **extra):
        env = {"QZ_NUCLEO_DE_TESTE": "1", "QZ_NUCLEO_PORTA_TCP": str(porta_tcp),
               "QZ_NUCLEO_PORTA_UDP": str(porta_udp)}
        env.update(extra)
        return CascaSemJanela(BINARIO, env=env)

    def console_ws(self, **kw):
        c = ConsoleWs(**kw)
        self.limpar.append(c.fechar)
        return c

    def console_udp(self, modo="normal"):
        mesa = MesaSimulada(tamanho=6147)
        srv = ServidorUdp(mesa, modo=modo)
        self.limpar.append(srv.fechar)
        return mesa, srv

    def abrir(self, q, n, prazo=20, **args):
        a = {"ip": "127.0.0.1", "rd": False, "canal": canal(n)}
        a.update(args)
        return q.chamar("nucleo_abrir", a, prazo=prazo)


class Abertura(Base):
    def test_websocket_tabela_e_fechamento_pela_pagina(self):
        ws = self.console_ws()
        _, udp = self.console_udp("mudo")
        with self.casca(ws.porta, udp.porta) as q:
            inicio = time.monotonic()
            r = self.abrir(q, 1, canais=CANAIS, tabela=True)
            self.assertIn("ok", r, r)
            # the deadline, and slack for a sanitized shell on a loaded machine (short of the 20 s call limit)
            self.assertLess(time.monotonic() - inicio, 3.22 + 12.0)
            conexao = r["ok"]
            self.assertTrue(1 <= conexao <= 0xFFFFFFFF)
            self.assertTrue(esperar(lambda: any(isinstance(t, dict) for t in dados(q, 1, "tabela")), 60))
            self.assertEqual(dados(q, 1, "transporte"), ["ws"])
            tabelas = dados(q, 1, "tabela")
            self.assertEqual(tabelas[0], "lendo")
            t = [x for x in tabelas if isinstance(x, dict)][0]
            self.assertEqual(t["semResposta"], 0)
            self.assertEqual(len(t["valores"]), 2 * t["ids"])
            # The console's frames go to the page as they are.
            self.assertTrue(any("quadro" in m["data"] for m in do_canal(q, 1) if m.get("type") == "Nucleo"))
            self.assertIsNone(q.chamar("nucleo_fechar", {"id": conexao})["ok"])
            ws.esperar(lambda l: l.startswith("fechada"))
            self.assertEqual(q.chamar("nucleo_conexoes_vivas")["ok"]["total"], 0)
            self.assertIsNone(q.chamar("nucleo_fechar", {"id": conexao})["ok"])  # unknown: null
            time.sleep(0.3)
            self.assertEqual(fechamentos(q, 1), [])  # a close by the page sends no close record
            self.assertEqual(q.fechar(), 0)

    def test_udp_mudancas_escritas_e_nao_confirmadas(self):
        mesa, udp = self.console_udp()
        with self.casca(porta_livre(), udp.porta) as q:
            r = self.abrir(q, 2, canais=CANAIS, significado=True)
            self.assertIn("ok", r, r)
            conexao = r["ok"]
            self.assertTrue(esperar(lambda: dados(q, 2, "transporte") == ["udp"]))
            # -3.5 dB on the fader of input 1 is the native value 1165.
            r = q.chamar("nucleo_escrever", {"id": conexao, "caminho": "entrada/1/strip/fader", "valor": -3.5})
            self.assertEqual(r["ok"], "ok")
            self.assertTrue(esperar(lambda: any(v == 1165 for _, v in mesa.escritas)))
            fader = [i for i, v in mesa.escritas if v == 1165][0]
            self.assertEqual(mesa.valor(fader), 1165)
            # A change on the console's surface reaches the page as a neutral change.
            udp.enviar(mesa.notificar([(fader, 1200)]))
            self.assertTrue(esperar(lambda: ["entrada/1/strip/fader", 0.0] in
                                    [m for lista in dados(q, 2, "mudancas") for m in lista]))
            # A console that stops echoing: the write is reported unconfirmed.
            mesa.eco = "nenhum"
            r = q.chamar("nucleo_escrever", {"id": conexao, "caminho": "entrada/1/strip/fader", "valor": -4.5})
            self.assertEqual(r["ok"], "ok")
            self.assertTrue(esperar(lambda: [fader, 1155] in dados(q, 2, "naoConfirmada")))
            self.assertEqual(len([1 for i, v in mesa.escritas if (i, v) == (fader, 1155)]), 3)
            self.assertEqual(q.fechar(), 0)

    def test_fins_na_abertura(self):
        casos = [
            # (WebSocket console mode or None for no listener, UDP console mode, answer)
            ("recusa-1008", "normal", "QZ_E08"),  # refused: UDP is not tried
            ("cheia-1013", "normal", "QZ_E13"),
            # Nothing on the WebSocket port: UDP is tried, and the first failure is the answer.
            (None, "cheia", None),
            (None, "mudo", None),
        ]
        for modo_ws, modo_udp, texto in casos:
            with self.subTest(ws=modo_ws, udp=modo_udp):
                ws = self.console_ws(modo=modo_ws) if modo_ws else None
                _, udp = self.console_udp(modo_udp)
                with self.casca(ws.porta if ws else porta_livre(), udp.porta) as q:
                    r = self.abrir(q, 3)
                    self.assertIn("erro", r, r)
                    if texto is None:
                        self.assertRegex(r["erro"], r"^IO error: .*[Rr]efused")
                    else:
                        self.assertEqual(r["erro"], texto)
                    self.assertEqual(do_canal(q, 3), [])  # a failed open sends nothing
                    self.assertEqual(q.chamar("nucleo_conexoes_vivas")["ok"]["total"], 0)
                    self.assertEqual(q.fechar(), 0)

    def test_fins_depois_de_aberta(self):
        for codigo, razao in ((1008, "QZ_E08"), (1013, "QZ_E13")):
            with self.subTest(codigo=codigo):
                ws = self.console_ws()
                _, udp = self.console_udp("mudo")
                with self.casca(ws.porta, udp.porta) as q:
                    r = self.abrir(q, 5)
                    self.assertIn("ok", r, r)
                    ws.comando("fechar %d" % codigo)
                    self.assertTrue(esperar(lambda: fechamentos(q, 5) == [{"code": codigo, "reason": razao}]))
                    time.sleep(0.3)
                    self.assertEqual(len(fechamentos(q, 5)), 1)
                    self.assertEqual(q.fechar(), 0)

    def test_pagina_calada_e_solta_com_4000(self):
        ws = self.console_ws()
        _, udp = self.console_udp("mudo")
        with self.casca(ws.porta, udp.porta, QZ_NUCLEO_SILENCIO_MS="1500") as q:
            calada = self.abrir(q, 6)["ok"]
            viva = self.abrir(q, 7)["ok"]
            fim = time.monotonic() + 4
            while time.monotonic() < fim:  # only the second page gives signs of life
                self.assertIsNone(q.chamar("nucleo_presenca", {"id": viva})["ok"])
                time.sleep(0.3)
            self.assertEqual(fechamentos(q, 6), [{"code": 4000, "reason": "QZ_E34"}])
            self.assertEqual(fechamentos(q, 7), [])
            r = q.chamar("nucleo_presenca", {"id": calada})
            self.assertEqual(r["erro"], "connection not found for the given id: %d" % calada)
            self.assertEqual(q.chamar("nucleo_conexoes_vivas")["ok"]["total"], 1)
            self.assertEqual(q.fechar(), 0)
            self.assertIn("[núcleo] conexão %d: o app passou 120 s sem dar sinal; a conexão foi solta\n" % calada,
                          q.erros)

    def test_recarga_durante_a_abertura(self):
        # A console slow with its first message: the open waits 1.5 s for it, and the page
        # reloads meanwhile.
        ws = self.console_ws(modo="calada")
        _, udp = self.console_udp("mudo")
        with self.casca(ws.porta, udp.porta) as q:
            pedido = q.pedir("nucleo_abrir", {"ip": "127.0.0.1", "rd": True, "canal": canal(10)})
            ws.esperar(lambda l: l == "aberta")
            q.carregar("main", "inicio")
            r = q.esperar(lambda m: m.get("id") == pedido)
            self.assertEqual(r.get("erro"), "QZ_E33: a página recarregou durante a conexão", r)
            ws.esperar(lambda l: l.startswith("fechada"))  # the session was closed
            self.assertEqual(q.chamar("nucleo_conexoes_vivas")["ok"]["total"], 0)
            self.assertEqual(do_canal(q, 10), [])
            self.assertEqual(q.fechar(), 0)


def crc16_modbus(dados):
    crc = 0xFFFF
    for b in dados:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def quadro_do_link(tipo, carga):
    """A link frame: 0x80, the length (payload + 3), the type, the payload, CRC high byte first."""
    corpo = bytes([0x80, len(carga) + 3, tipo]) + carga
    return corpo + struct.pack(">H", crc16_modbus(corpo))


class MesaQueCorta:
    """A console written for these tests from the WebSocket rules alone: it answers each
    connection's upgrade and then closes with a code, without waiting for the answer, cutting
    TCP with a FIN or (SO_LINGER 0) a reset. With `depois`, it first sends one binary message and
    waits for `sinalizar`."""

    def __init__(self):
        self.s = socket.socket()
        self.s.bind(("127.0.0.1", 0))
        self.s.listen(8)
        self.porta = self.s.getsockname()[1]
        self.plano = (1013, True, False)
        self.sinal = threading.Event()
        self.cortes = queue.Queue()
        threading.Thread(target=self._aceitar, daemon=True).start()

    def _aceitar(self):
        while True:
            try:
                c, _ = self.s.accept()
            except OSError:
                return
            codigo, rst, depois = self.plano
            pedido = b""
            while b"\r\n\r\n" not in pedido and len(pedido) < 8192:
                parte = c.recv(1024)
                if not parte:
                    break
                pedido += parte
            chave = b""
            for linha in pedido.split(b"\r\n"):
                nome, _, valor = linha.partition(b":")
                if nome.strip().lower() == b"sec-websocket-key":
                    chave = valor.strip()
            aceite = base64.b64encode(hashlib.sha1(chave + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            saida = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: " + aceite + b"\r\n\r\n")
            if depois:
                ola = quadro_do_link(3, struct.pack(">HH", 2, 0))
                c.sendall(saida + bytes([0x82, len(ola)]) + ola)
                saida = b""
                self.sinal.wait(30)
                self.sinal.clear()
            c.sendall(saida + bytes([0x88, 2]) + struct.pack(">H", codigo))
            if rst:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            c.close()
            self.cortes.put(codigo)

    def fechar(self):
        self.s.close()


class UdpQueConta:
    """A UDP port that only counts what reaches it."""

    def __init__(self):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.porta = self.s.getsockname()[1]
        self.recebidos = 0
        threading.Thread(target=self._ler, daemon=True).start()

    def _ler(self):
        while True:
            try:
                self.s.recv(2048)
            except OSError:
                return
            self.recebidos += 1

    def fechar(self):
        self.s.close()


class CorteDaMesa(Base):
    """A console that closes with 1008 or 1013 and cuts TCP at once, many times over: the
    close's code decides, at the open and during the session, and UDP is never tried."""

    TENTATIVAS = 16

    def preparar(self):
        mesa, udp = MesaQueCorta(), UdpQueConta()
        self.limpar += [mesa.fechar, udp.fechar]
        return mesa, udp

    def test_na_abertura(self):
        mesa, udp = self.preparar()
        with self.casca(mesa.porta, udp.porta) as q:
            n = 100
            for codigo, texto in ((1008, "QZ_E08"), (1013, "QZ_E13")):
                for rst in (False, True):
                    for i in range(self.TENTATIVAS):
                        with self.subTest(codigo=codigo, rst=rst, tentativa=i):
                            mesa.plano = (codigo, rst, False)
                            n += 1
                            r = self.abrir(q, n)
                            self.assertEqual(r.get("erro"), texto, r)
                            self.assertEqual(do_canal(q, n), [])
            self.assertEqual(udp.recebidos, 0)
            self.assertEqual(q.chamar("nucleo_conexoes_vivas")["ok"]["total"], 0)
            self.assertEqual(q.fechar(), 0)

    def test_no_meio_da_sessao(self):
        mesa, udp = self.preparar()
        with self.casca(mesa.porta, udp.porta) as q:
            n = 200
            for codigo, texto in ((1008, "QZ_E08"), (1013, "QZ_E13")):
                for rst in (False, True):
                    for i in range(self.TENTATIVAS):
                        with self.subTest(codigo=codigo, rst=rst, tentativa=i):
                            mesa.plano = (codigo, rst, True)
                            n += 1
                            r = self.abrir(q, n)
                            self.assertIn("ok", r, r)
                            mesa.sinal.set()
                            self.assertEqual(mesa.cortes.get(timeout=10), codigo)
                            # At once, not after a reconnection window: well under the 20 s
                            # that a lost transport spends looking for the console over UDP.
                            self.assertTrue(esperar(lambda: fechamentos(q, n) != [], 10), do_canal(q, n))
                            self.assertEqual(fechamentos(q, n), [{"code": codigo, "reason": texto}])
            time.sleep(0.3)
            self.assertEqual(udp.recebidos, 0)
            self.assertEqual(q.fechar(), 0)


class Musico(Base):
    def test_link_de_musico_sobre_udp(self):
        mesa, udp = self.console_udp("canal")  # a musician's link enters the direct channel
        mesa.tabela[50], mesa.tabela[51], mesa.tabela[60] = 1100, 1100, 150
        with self.casca(porta_livre(), udp.porta) as q:
            fontes = [{"caminho": "aux/1/strip/fader", "ids": [50, 51]},
                      {"caminho": "entrada/2/envio/aux/1/pan", "ids": [60]}]
            self.assertEqual(q.chamar("pref_m1", {"ip": "mesa", "fontes": fontes})["erro"], "ip")
            r = q.chamar("pref_m1", {"ip": " 127.0.0.1 ", "fontes": fontes})
            link = r["ok"]
            self.assertEqual(q.chamar("pref_m1", {"ip": "127.0.0.1", "fontes": []})["erro"], "plano")
            self.assertEqual(q.chamar("pref_m1", {"ip": "127.0.0.1", "fontes": [{"caminho": "aux/1/strip/fader",
                                                                                  "ids": [1, 2, 3, 4, 5]}]})["erro"], "ids")
            self.assertIsNone(q.chamar("pref_m2", {"id": link, "a2": "x"})["ok"])

            def do_link(t, **campos):
                return q.esperar(lambda m: m.get("evento") == "pref-m" and m["payload"]["id"] == link
                                 and m["payload"]["t"] == t
                                 and all(m["payload"].get(k) == x for k, x in campos.items()))
            do_link("ativo")
            self.assertTrue(q.chamar("pref_m3", {"id": link, "c": "entrada/2/envio/aux/1/pan", "v": -20})["ok"])
            self.assertTrue(esperar(lambda: (60, 80) in mesa.escritas))
            # A change on the console's surface: a type-37 report, which the link echoes.
            udp.enviar(montar_quadro(PARES_37, pares_em_bytes([(50, 1200), (51, 1200)])))
            do_link("v", c="aux/1/strip/fader", v=0.0)
            # The console stops answering: the link says it dropped, and comes back by itself.
            udp._responder = lambda d: []
            do_link("caiu")
            udp.dentro = False  # back, and ready for a new entry
            del udp._responder
            do_link("ativo")
            self.assertIsNone(q.chamar("pref_m4", {"id": link})["ok"])
            self.assertFalse(q.chamar("pref_m3", {"id": link, "c": "aux/1/strip/fader", "v": 0})["ok"])
            self.assertEqual(q.fechar(), 0)


class Demoradas(Base):
    """The opens that take a console's whole retry or recovery time, apart so that they run
    beside the others."""

    def test_console_que_se_cala(self):
        # It sends its first message and then nothing: 6 s of silence end the run, the UDP
        # recovery finds nobody for its 20 s, and the page gets the end once.
        ws = self.console_ws(modo="surda")
        _, udp = self.console_udp("mudo")
        with self.casca(ws.porta, udp.porta) as q:
            r = self.abrir(q, 11)
            self.assertIn("ok", r, r)
            esperado = [{"code": 1006, "reason": "núcleo: 6 s sem quadro da mesa"}]
            self.assertTrue(esperar(lambda: fechamentos(q, 11) == esperado, 45), fechamentos(q, 11))
            self.assertGreater(len(udp.recebidos), 10)  # the recovery's probes
            self.assertEqual(q.fechar(), 0)

    def test_imediato_fecha_e_nao_reabre(self):
        ws = self.console_ws(modo="fecha-ja")
        _, udp = self.console_udp("cheia")
        with self.casca(ws.porta, udp.porta) as q:
            r = self.abrir(q, 4, prazoMs=15000, prazo=30)
            self.assertIn("erro", r, r)
            # Closed at once, every time: the console's slots are taken.
            self.assertEqual(r["erro"], "QZ_E14")
            self.assertEqual(q.fechar(), 0)

    def test_duas_aberturas_do_mesmo_endereco(self):
        # The first open is refused again and again (quick retries for several seconds).
        ws = self.console_ws(modo="fecha-ja")
        _, udp = self.console_udp("cheia")
        with self.casca(ws.porta, udp.porta) as q:
            primeira = q.pedir("nucleo_abrir", {"ip": "127.0.0.1", "rd": False, "prazoMs": 15000, "canal": canal(8)})
            ws.esperar(lambda l: l == "aberta")
            inicio = time.monotonic()
            segunda = self.abrir(q, 9)
            self.assertEqual(segunda.get("erro"), "QZ_E32: conexão com a mesa já em andamento", segunda)
            self.assertGreaterEqual(time.monotonic() - inicio, 3.2)
            r1 = q.esperar(lambda m: m.get("id") == primeira, 30)
            self.assertEqual(r1.get("erro"), "QZ_E14", r1)
            self.assertEqual(do_canal(q, 9), [])
            self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
