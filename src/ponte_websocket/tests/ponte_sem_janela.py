"""The WebSocket bridge through the headless shell, against python3-websockets servers on
loopback (ws, and wss with a certificate the test makes and the program trusts through
SSL_CERT_FILE)."""
import os
import socket
import sys
import tempfile
import threading
import time
import unittest

RAIZ = os.environ.get("QZ_RAIZ", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
from casca_sem_janela import CascaSemJanela, canal, limite_da_maquina  # noqa: E402
from servidor_websocket import ServidorWs, fazer_certificados  # noqa: E402

BINARIO = sys.argv.pop(1) if len(sys.argv) > 1 else None
PASTA_DOS_CERTIFICADOS = tempfile.TemporaryDirectory(prefix="qz-ponte-tls-")
CA, TLS_BOM, TLS_ESTRANHO = fazer_certificados(PASTA_DOS_CERTIFICADOS.name)


class Ponte(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.q = CascaSemJanela(BINARIO, env={"SSL_CERT_FILE": CA, "SSL_CERT_DIR": PASTA_DOS_CERTIFICADOS.name})
        cls.canais = 100

    @classmethod
    def tearDownClass(cls):
        cls.q.proc.stdin.close()
        cls.q.proc.wait(20)

    def chamar(self, op, args, prazo=20):
        return self.q.chamar("plugin:websocket|" + op, args, prazo=prazo)

    def conectar(self, url, config=None):
        Ponte.canais += 1
        n = Ponte.canais
        args = {"url": url, "onMessage": canal(n)}
        if config is not None:
            args["config"] = config
        return self.chamar("connect", args), n

    def referencia(self):
        """This run's machine: a page call that waits on nothing (no such connection)."""
        return self.q.referencia("plugin:websocket|force_disconnect", {"id": 1 << 30})

    def conectar_a_quem_nao_le(self, s, config=None):
        # A connection to `s` whose server side has stopped reading: (id, channel, connection).
        r, n = self.conectar(s.url(), config)
        self.assertIn("ok", r, r)
        self.assertTrue(s.esperar(lambda: s.conexoes))
        c = s.conexoes[-1]
        s.parar_leitura(c)
        return r["ok"], n, c

    def mensagem_no_canal(self, n, prazo=10):
        return self.q.esperar(lambda m: m.get("canal") == n, prazo)["mensagem"]

    def test_conecta_envia_recebe_e_o_servidor_fecha(self):
        with ServidorWs() as s:
            r, n = self.conectar(s.url("/painel?x=1"), {"prazoMs": 3000,
                                                        "headers": [["X-Teste", "a"], ["x-teste", "b\tc"]]})
            self.assertIn("ok", r, r)
            cid = r["ok"]
            self.assertIsInstance(cid, int)
            self.assertTrue(0 <= cid <= 0xFFFFFFFF)
            self.assertTrue(s.esperar(lambda: s.conexoes))
            c = s.conexoes[0]
            self.assertEqual(c.caminho, "/painel?x=1")
            self.assertEqual(c.cabecalhos.get_all("X-Teste"), ["b\tc"])
            self.assertEqual(c.cabecalhos["Host"], "127.0.0.1:%d" % s.porta)

            for m in ({"type": "Text", "data": "olá"}, {"data": [0, 127, 255], "type": "Binary", "x": [1]},
                      ["Text", "fim"]):
                self.assertEqual(self.chamar("send", {"id": cid, "message": m}), {"id": self.q._proximo_id - 1, "ok": None})
            self.assertTrue(s.esperar(lambda: len(c.recebidas) == 3))
            self.assertEqual(c.recebidas, ["olá", b"\x00\x7f\xff", "fim"])

            s.enviar(c, "oi")
            s.enviar(c, b"\x00\x7f\xff")
            s.ping(c, b"\x01")
            self.assertEqual(self.mensagem_no_canal(n), {"data": "oi", "type": "Text"})
            self.assertEqual(self.mensagem_no_canal(n), {"data": [0, 127, 255], "type": "Binary"})
            self.assertEqual(self.mensagem_no_canal(n), {"data": [1], "type": "Ping"})

            s.fechar(c, 4000, "tchau")
            self.assertEqual(self.mensagem_no_canal(n), {"data": {"code": 4000, "reason": "tchau"}, "type": "Close"})
            esperado = "connection not found for the given id: %d" % cid
            self.assertTrue(ServidorWs.esperar(
                lambda: self.chamar("send", {"id": cid, "message": {"type": "Text", "data": "x"}}).get("erro") == esperado))

    def test_limite_do_quadro_recebido(self):
        # The server sends each message as one frame: a 100 kB one breaks a limit of 1024.
        grande = b"\xab" * 100000
        for config, esperado in ((None, {"data": list(grande), "type": "Binary"}),
                                 ({"maxFrameSize": 1024}, "Space limit exceeded: Frame too big: 100000 > 1024")):
            with self.subTest(config=config), ServidorWs() as s:
                r, n = self.conectar(s.url(), config)
                self.assertTrue(s.esperar(lambda: s.conexoes))
                c = s.conexoes[0]
                s.enviar(c, b"\x01" * 1024)
                self.assertEqual(self.mensagem_no_canal(n), {"data": [1] * 1024, "type": "Binary"})
                s.enviar(c, grande)
                self.assertEqual(self.mensagem_no_canal(n), esperado)
                self.chamar("force_disconnect", {"id": r["ok"]})

    def test_quadros_do_servidor_com_e_sem_mascara(self):
        # A server's frames come unmasked, whatever acceptUnmaskedFrames says; a masked one breaks
        # the protocol either way.
        mascarado = bytes([0x81, 0x82, 1, 2, 3, 4, ord("o") ^ 1, ord("i") ^ 2])
        for aceitar in (False, True):
            with self.subTest(aceitar=aceitar), ServidorWs() as s:
                r, n = self.conectar(s.url(), {"acceptUnmaskedFrames": aceitar})
                self.assertTrue(s.esperar(lambda: s.conexoes))
                c = s.conexoes[0]
                s.enviar_bruto(c, b"\x81\x02oi")
                self.assertEqual(self.mensagem_no_canal(n), {"data": "oi", "type": "Text"})
                s.enviar_bruto(c, mascarado)
                erro = self.mensagem_no_canal(n)
                self.assertTrue(erro.startswith("WebSocket protocol error: "), erro)
                self.chamar("force_disconnect", {"id": r["ok"]})

    def test_teto_do_buffer_de_escrita(self):
        # With a server that reads nothing, a message within the cap still fits the socket's
        # buffers; one whose frame is over the cap is refused at once and never written.
        with ServidorWs() as s:
            cid, n, c = self.conectar_a_quem_nao_le(s, {"writeBufferSize": 4096, "maxWriteBufferSize": 65536})
            self.assertEqual(self.chamar("send", {"id": cid, "message": ["Text", "a" * 50000]}).get("ok", 1), None)
            self.assertEqual(self.chamar("send", {"id": cid, "message": ["Text", "b" * 100000]})["erro"],
                             "Write buffer is full")
            s.voltar_a_ler(c)
            self.assertEqual(self.chamar("send", {"id": cid, "message": ["Text", "fim"]}).get("ok", 1), None)
            self.assertTrue(s.esperar(lambda: c.recebidas[-1:] == ["fim"], 20))
            self.assertEqual(c.recebidas, ["a" * 50000, "fim"])

    def test_desconexao_forcada_nao_manda_close(self):
        with ServidorWs() as s:
            r, n = self.conectar(s.url())
            cid = r["ok"]
            self.assertTrue(s.esperar(lambda: s.conexoes))
            c = s.conexoes[0]
            self.assertEqual(self.chamar("force_disconnect", {"id": cid})["ok"], None)
            self.assertTrue(c.fim.wait(10))
            self.assertEqual(c.codigo_do_fim, 1006)  # the TCP connection ended without a close frame
            self.assertEqual(self.chamar("send", {"id": cid, "message": {"type": "Text", "data": "x"}})["erro"],
                             "connection not found for the given id: %d" % cid)
            self.assertEqual(self.chamar("force_disconnect", {"id": cid})["ok"], None)
            self.assertNotIn(n, [m.get("canal") for m in self.q.todas])

    def test_recusas_antes_de_qualquer_rede(self):
        casos = [
            ("send", {"id": 42, "message": {"type": "Text", "data": ""}}, "connection not found for the given id: 42"),
            ("send", {"id": 1, "message": {"type": "text", "data": ""}}, "invalid args `message` for command `send`"),
            ("send", {"id": 1, "message": {"type": "Binary", "data": [256]}}, "invalid args `message` for command `send`"),
            ("send", {"id": 1, "message": {"type": "Close", "data": {"code": 1000}}}, "invalid args `message` for command `send`"),
            ("force_disconnect", {}, "invalid args `id` for command `force_disconnect`"),
            ("connect", {"url": "http://127.0.0.1:1/", "onMessage": canal(1)}, "URL error: "),
            ("connect", {"url": "ws://127.0.0.1:1/", "onMessage": canal(1), "config": {"maxMessageSize": "none"}},
             "data did not match any variant of untagged enum Max"),
            ("connect", {"url": "ws://127.0.0.1:1/", "onMessage": canal(1), "config": {"prazoMs": 1, "prazo_ms": 1}},
             "invalid args `config` for command `connect`"),
            ("connect", {"url": "ws://127.0.0.1:1/", "onMessage": canal(1), "config": {"acceptUnmaskedFrames": None}},
             "invalid args `config` for command `connect`"),
            ("connect", {"url": "ws://127.0.0.1:1/", "onMessage": canal(1), "config": {"headers": [["a b", "x\n"]]}},
             "invalid HTTP header name"),
            ("connect", {"url": "ws://127.0.0.1:1/", "onMessage": canal(1), "config": {"headers": [["A", "x\n"]]}},
             "failed to parse header value"),
            ("connect", {"url": "ws://127.0.0.1:1/", "onMessage": canal(1), "config": {"readBufferSize": 1.5}},
             "invalid args `config` for command `connect`"),
        ]
        for op, args, texto in casos:
            with self.subTest(op=op, args=args):
                r = self.chamar(op, args)
                self.assertIn("erro", r, r)
                self.assertIn(texto, r["erro"])

    def test_porta_fechada_e_http_recusado(self):
        livre = socket.socket()
        livre.bind(("127.0.0.1", 0))
        porta = livre.getsockname()[1]
        livre.close()
        r, _ = self.conectar("ws://127.0.0.1:%d/" % porta)
        self.assertTrue(r["erro"].startswith("IO error: "), r)
        with ServidorWs(recusar=404) as s:
            r, _ = self.conectar(s.url())
            self.assertEqual(r["erro"], "HTTP error: 404 Not Found")

    def test_prazo_de_conexao_com_o_valor_contido(self):
        # Accepts TCP and never answers the upgrade.
        mudo = socket.socket()
        mudo.bind(("127.0.0.1", 0))
        mudo.listen(4)
        try:
            # The 500 ms the program holds to, and no default of its own, against this run's machine.
            limite = limite_da_maquina(5, self.referencia())
            inicio = time.monotonic()
            r, _ = self.conectar("ws://127.0.0.1:%d/" % mudo.getsockname()[1], {"prazoMs": 100})
            demora = time.monotonic() - inicio
            self.assertEqual(r["erro"], "timeout ao conectar (QZ_E31, prazo de 500 ms)")
            sys.stderr.write("a connect to a server that never upgrades failed in %.2f s (bound %.1f s)\n"
                             % (demora, limite))
            self.assertLess(demora, limite)
        finally:
            mudo.close()

    def test_recarga_durante_a_conexao(self):
        with ServidorWs(atraso_do_pedido=1.0) as s:
            Ponte.canais += 1
            i = self.q.pedir("plugin:websocket|connect", {"url": s.url(), "onMessage": canal(Ponte.canais)})
            self.assertTrue(s.esperar(lambda: s.pedidos))
            self.q.carregar("main", "inicio")
            r = self.q.esperar(lambda m: m.get("id") == i)
            self.assertEqual(r["erro"], "QZ_E33: a página recarregou durante a conexão")
            self.assertTrue(s.esperar(lambda: s.conexoes and s.conexoes[0].fim.is_set()))
            self.assertIn(s.conexoes[0].codigo_do_fim, (1005, 1006))
            self.q.carregar("main", "fim")

    def test_recarga_depois_fecha_as_conexoes_da_pagina(self):
        with ServidorWs() as s:
            r, n = self.conectar(s.url())
            cid = r["ok"]
            self.assertTrue(s.esperar(lambda: s.conexoes))
            self.q.carregar("main", "fim")  # a finished load closes nothing
            self.assertEqual(self.chamar("send", {"id": cid, "message": ["Text", "ainda"]})["ok"], None)
            self.q.carregar("main", "inicio")
            self.assertTrue(s.conexoes[0].fim.wait(10))
            self.assertEqual(s.conexoes[0].codigo_do_fim, 1006)
            self.assertEqual(self.chamar("send", {"id": cid, "message": ["Text", "x"]})["erro"],
                             "connection not found for the given id: %d" % cid)
            self.q.carregar("main", "fim")

    def test_o_que_a_pagina_ouve_vale_no_servidor(self):
        # A server that completes the handshake and stops reading: twelve 1 MiB sends, each
        # awaited. What the page was told failed never arrives; what was answered null arrives
        # whole. A write still going when its second passes ends the connection, and the page
        # reads why.
        with ServidorWs() as s:
            cid, n, c = self.conectar_a_quem_nao_le(s)
            mensagens = ["%02d" % i + chr(ord("a") + i) * ((1 << 20) - 2) for i in range(12)]
            respostas, demora = [], None
            for m in mensagens:
                inicio = time.monotonic()
                respostas.append(self.chamar("send", {"id": cid, "message": {"type": "Text", "data": m}}))
                if demora is None and "erro" in respostas[-1]:
                    demora = time.monotonic() - inicio
            enviadas = [m for m, r in zip(mensagens, respostas) if r.get("ok", 1) is None]
            falhas = [r["erro"] for r in respostas if "erro" in r]
            self.assertTrue(falhas, respostas)
            self.assertEqual(falhas[0], "QZ_E35: o envio à mesa passou de 1 s")
            # The second counts from the moment the entry is queued (reading the call takes its own time).
            self.assertGreaterEqual(demora, 0.95)
            sys.stderr.write("the late send failed after %.2f s\n" % demora)
            self.assertLess(demora, limite_da_maquina(8, self.referencia()))
            s.voltar_a_ler(c)
            s.esperar(lambda: c.fim.is_set() or len(c.recebidas) > len(enviadas), 20)
            self.assertEqual([m[:2] for m in c.recebidas], [m[:2] for m in enviadas])
            self.assertEqual(c.recebidas, enviadas)  # whole, none cut short
            self.assertTrue(c.fim.wait(20))
            self.assertEqual(self.mensagem_no_canal(n), "QZ_E35: o envio à mesa passou de 1 s")
            self.assertEqual(self.chamar("send", {"id": cid, "message": ["Text", "x"]})["erro"],
                             "connection not found for the given id: %d" % cid)
        # Still answering: a new connection carries messages.
        with ServidorWs() as s:
            r, n = self.conectar(s.url())
            self.assertEqual(self.chamar("send", {"id": r["ok"], "message": ["Text", "depois"]}).get("ok", 1), None)
            self.assertTrue(s.esperar(lambda: s.conexoes and s.conexoes[0].recebidas == ["depois"]))
            self.chamar("force_disconnect", {"id": r["ok"]})

    def test_close_respondido_quando_sai_sem_esperar_o_do_servidor(self):
        # The server reads nothing for now, so it does not answer the close: the send is done
        # once the frame has gone out, and the server's answer, later, ends the connection.
        with ServidorWs() as s:
            cid, n, c = self.conectar_a_quem_nao_le(s)
            inicio = time.monotonic()
            resposta = self.chamar("send", {"id": cid, "message": {"type": "Close", "data": {"code": 1000, "reason": ""}}})
            self.assertEqual(resposta.get("ok", 1), None, resposta)
            sys.stderr.write("a close to a server that does not read answered in %.2f s\n"
                             % (time.monotonic() - inicio))
            # Answered while the server still reads nothing: a send that waited for the server's
            # close would have run into its second and ended the connection, and the page would
            # read QZ_E35 on the channel below in place of the server's close.
            s.voltar_a_ler(c)
            self.assertTrue(c.fim.wait(10))
            self.assertEqual(c.codigo_do_fim, 1000)
            self.assertEqual(self.mensagem_no_canal(n), {"data": {"code": 1000, "reason": ""}, "type": "Close"})
            esperado = "connection not found for the given id: %d" % cid
            self.assertTrue(ServidorWs.esperar(
                lambda: self.chamar("send", {"id": cid, "message": ["Text", "x"]}).get("erro") == esperado))
        # A server that never answers, and the page lets the connection go: the close still
        # waiting for its answer ends with the connection, and the program goes on.
        with ServidorWs() as s:
            cid, n, c = self.conectar_a_quem_nao_le(s)
            resposta = self.chamar("send", {"id": cid, "message": {"type": "Close", "data": {"code": 1000, "reason": ""}}})
            self.assertEqual(resposta.get("ok", 1), None, resposta)
            self.assertEqual(self.chamar("force_disconnect", {"id": cid})["ok"], None)
            time.sleep(0.2)  # the runtime finishes what the end left
            s.voltar_a_ler(c)
            r, n = self.conectar(s.url())
            self.assertEqual(self.chamar("send", {"id": r["ok"], "message": ["Text", "vivo"]}).get("ok", 1), None)
            self.assertTrue(s.esperar(lambda: len(s.conexoes) == 2 and s.conexoes[1].recebidas == ["vivo"]))
            self.chamar("force_disconnect", {"id": r["ok"]})

    def test_wss_com_o_certificado_de_teste(self):
        with ServidorWs(tls=TLS_BOM) as s:
            r, n = self.conectar(s.url("/seguro"))
            self.assertIn("ok", r, r)
            self.assertTrue(s.esperar(lambda: s.conexoes))
            c = s.conexoes[0]
            self.assertEqual(self.chamar("send", {"id": r["ok"], "message": ["Text", "cifrado"]})["ok"], None)
            self.assertTrue(s.esperar(lambda: c.recebidas == ["cifrado"]))
            s.enviar(c, "de volta")
            self.assertEqual(self.mensagem_no_canal(n), {"data": "de volta", "type": "Text"})
            self.chamar("force_disconnect", {"id": r["ok"]})
        with ServidorWs(tls=TLS_ESTRANHO) as s:
            r, _ = self.conectar(s.url())
            self.assertTrue(r.get("erro", "").startswith("TLS error: "), r)


class AutoridadesExtras(unittest.TestCase):
    """QZ_CA_EXTRA is trusted by the bridge's wss as by the requests to the maker's server; the
    system's store stays as it is."""

    def test_wss_de_um_servidor_da_autoridade_extra(self):
        with CascaSemJanela(BINARIO, env={"QZ_CA_EXTRA": CA}) as q:
            with ServidorWs(tls=TLS_BOM) as s:
                r = q.chamar("plugin:websocket|connect", {"url": s.url("/extra"), "onMessage": canal(1)})
                self.assertIn("ok", r, r)
                self.assertEqual(q.chamar("plugin:websocket|send", {"id": r["ok"], "message": ["Text", "ok"]})["ok"], None)
                self.assertTrue(s.esperar(lambda: s.conexoes and s.conexoes[0].recebidas == ["ok"]))
                q.chamar("plugin:websocket|force_disconnect", {"id": r["ok"]})
            with ServidorWs(tls=TLS_ESTRANHO) as s:
                r = q.chamar("plugin:websocket|connect", {"url": s.url(), "onMessage": canal(2)})
                self.assertTrue(r.get("erro", "").startswith("TLS error: "), r)
        sem = os.path.join(PASTA_DOS_CERTIFICADOS.name, "nao-ha.pem")
        with CascaSemJanela(BINARIO, env={"QZ_CA_EXTRA": sem}) as q, ServidorWs(tls=TLS_BOM) as s:
            r = q.chamar("plugin:websocket|connect", {"url": s.url(), "onMessage": canal(1)})
            self.assertEqual(r.get("erro"), "TLS error: the extra certificate authority file %s cannot be read" % sem)


if __name__ == "__main__":
    unittest.main()
