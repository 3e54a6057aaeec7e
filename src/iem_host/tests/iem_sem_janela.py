"""The in-ear-monitor host through the headless shell, with simulated phones (tests/peers/
telefone_iem.py), inside a network namespace of its own: port 8099 and discovery reach only
the namespace's loopback, which holds one extra address as the host's LAN address."""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

RAIZ = os.environ.get("QZ_RAIZ", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que, canal  # noqa: E402
from console_nucleo import MesaSimulada, ServidorDeFluxo  # noqa: E402
from namespace_de_rede import rodar_no_namespace  # noqa: E402
from telefone_iem import Telefone, achar_sessao  # noqa: E402

BINARIO = sys.argv.pop(1) if len(sys.argv) > 1 else None
DENTRO = "--no-namespace"
LAN = "10.77.0.1"
CODIGO = "IEM-TEST"
# Port 8099 held by another program, with no session of this one closing on it.
OUTRO_PROGRAMA = "Outro programa está usando a porta 8099. Feche o outro QZ Control aberto neste computador."


def aprovar(q, dispositivo, aux, canais=4, fx=None):
    return q.chamar("iem_approve_musician", {
        "deviceId": dispositivo, "auxIndex": aux, "kind": "member", "channelNames": ["a", "b", "c", "d"][:canais],
        "channelColors": ["1", "2", "3", "4"][:canais], "sends": [1000, 1100, 1200], "master": 80, "auxLinked": False,
        "pans": [None, 150], "links": [], "digi": None, "fx": fx if fx is not None else [["fx1", "c", 900]],
        "auxLabel": "Aux %d" % (aux + 1)})


def iniciar(q, **extra):
    args = {"channelCount": 4, "auxCount": 2, "code": CODIGO}
    args.update(extra)
    return q.chamar("iem_start_session", args, prazo=30)


def evento(q, nome, dispositivo):
    return q.esperar(lambda m: m.get("evento") == nome and m["payload"].get("device_id") == dispositivo)


def telefone_aprovado(q, dispositivo, aux, nome):
    t = Telefone("127.0.0.1")
    t.entrar(dispositivo, CODIGO, nome=nome)
    t.esperar_tipo("waiting")
    evento(q, "iem_slot_pending", dispositivo)
    assert aprovar(q, dispositivo, aux).get("ok", "x") is None
    return t, t.esperar_tipo("session_approved"), evento(q, "iem_slot_updated", dispositivo)["payload"]


def no_namespace():
    ip = shutil.which("ip") or "/usr/sbin/ip"
    subprocess.run([ip, "addr", "add", LAN + "/24", "dev", "lo"], check=True)
    suite = unittest.TestLoader().loadTestsFromTestCase(SessaoIem)
    r = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if r.wasSuccessful() else 1)


class SessaoIem(unittest.TestCase):
    def setUp(self):
        # The test variable lets the shell open a link connection to the simulated console.
        self.q = CascaSemJanela(BINARIO, env={"QZ_NUCLEO_DE_TESTE": "1"})

    def tearDown(self):
        self.q.chamar("iem_stop_session")
        self.assertEqual(self.q.fechar(), 0)
        self.q.__exit__()

    def test_inicio_aprovacao_empurroes_e_fim(self):
        q = self.q
        info = iniciar(q)["ok"]
        self.assertEqual(info, {"code": CODIGO, "host_ip": LAN, "port": 8099,
                                "qr_url": "qzcontrol://join?host=%s&code=%s" % (LAN, CODIGO)})
        self.assertEqual(iniciar(q)["erro"], "Sessão de monitor já ativa")
        anuncio = achar_sessao("127.0.0.1")
        self.assertEqual(anuncio["code"], CODIGO)
        self.assertEqual(anuncio["musicians_online"], 0)
        self.assertEqual(len(anuncio["inst"]), 16)
        self.assertTrue(achar_sessao("127.0.0.1", CODIGO))
        # Another program finds the session; this one skips its own.
        with CascaSemJanela(BINARIO) as outro:
            achadas = outro.chamar("iem_discover_sessions", {"leve": True, "conhecidos": [
                " %s " % LAN, LAN, "127.0.0.1", "0.0.0.0", "224.0.0.1", "nome"]})["ok"]
            self.assertEqual(achadas, [{"code": CODIGO, "mixer_name": "", "musicians_online": 0, "host_ip": LAN,
                                        "mesa_id": None}])
            self.assertEqual(outro.chamar("iem_discover_host", {"code": CODIGO, "lastIp": LAN})["ok"], LAN)
            self.assertEqual(outro.fechar(), 0)
        self.assertEqual(q.chamar("iem_discover_sessions", {"leve": True, "conhecidos": [LAN]})["ok"], [])

        a, aprovado, resumo = telefone_aprovado(q, "dev-a", 0, "Ana")
        token = aprovado["ownership_token"]
        self.assertRegex(token, "^[0-9a-f]{32}$")
        self.assertEqual(aprovado["sends"], [1000, 1100, 1200, 0])  # exactly the channel count
        self.assertEqual(aprovado["pans"], [None, 150, None, None])
        self.assertEqual(aprovado["master"], 80)
        self.assertEqual((resumo["status"], resumo["aux_index"], resumo["ownership_token"]), ("connected", 0, token))
        # The aux is held: another phone cannot have it.
        b, _, _ = telefone_aprovado(q, "dev-b", 1, "Bia")
        self.assertEqual(aprovar(q, "dev-b", 0)["erro"], "Este AUX já está atribuído a outro músico")
        self.assertEqual(aprovar(q, "dev-b", 2)["erro"], "aux_index fora da faixa do modelo")
        self.assertEqual(aprovar(q, "ninguem", 1)["erro"], "Músico não está conectado (saiu da sala)")
        self.assertIn("33", aprovar(q, "dev-b", 1, fx=[["f", "c", 1]] * 34)["erro"])
        c = Telefone("127.0.0.1")
        c.entrar("dev-c", CODIGO, nome="Caio")
        c.esperar_tipo("waiting")

        # Each push reaches exactly its recipients; the heartbeat goes to every phone and marks
        # the end of what each one was sent.
        self.assertIsNone(q.chamar("iem_push_aux_send", {"auxIndex": 0, "channel": 3, "value": 1100})["ok"])
        self.assertIsNone(q.chamar("iem_push_aux_pan", {"auxIndex": 1, "channel": 2, "value": 40})["ok"])
        self.assertIsNone(q.chamar("iem_push_folders", {"auxIndex": 0, "folders": {"b": 1, "a": 2}, "state": None})["ok"])
        self.assertIsNone(q.chamar("iem_push_estado_dos_envios", {"auxIndex": 1, "separado": True})["ok"])
        r = q.chamar("iem_push_pastas_desligadas", {"auxIndex": 0, "dcas": [5, 2, 5], "em": 3})
        self.assertEqual(r["ok"], {"aux_index": 0, "dcas": [2, 5], "em": 3, "por": "operador"})
        r = q.chamar("iem_push_pastas_desligadas", {"auxIndex": 0, "dcas": [9], "em": 2})
        self.assertEqual(r["ok"]["dcas"], [2, 5])  # older: the stored record stands, nothing sent
        self.assertIsNone(q.chamar("iem_push_meters", {"ch": [-120, -35], "digi": [], "fx": [[1]]})["ok"])
        # Meters leave after the other messages of a pass: wait for them before the marker.
        self.assertEqual(a.esperar_tipo("meters")["ch"], [-120, -35])
        b.esperar_tipo("meters")
        self.assertIsNone(q.chamar("iem_bridge_heartbeat", {"mesaOnline": True})["ok"])
        links = [t.esperar_tipo("link") for t in (a, b, c)]
        self.assertEqual(len({(m["seq"], m["host_ms"]) for m in links}), 1)
        self.assertEqual(links[0]["state"], "live")
        tipos = lambda t: [m["type"] for m in t.recebidas]  # noqa: E731
        self.assertEqual(tipos(a)[-5:], ["aux_send_update", "folders", "pastas_desligadas", "meters", "link"])
        self.assertEqual(a.do_tipo("aux_send_update"), [{"type": "aux_send_update", "aux_index": 0, "channel": 3, "value": 1100}])
        self.assertEqual(a.do_tipo("folders")[0]["folders"], {"a": 2, "b": 1})
        self.assertEqual(tipos(b)[-4:], ["aux_pan_update", "estado_dos_envios", "meters", "link"])
        self.assertIsNone(b.do_tipo("estado_dos_envios")[0]["mudos"])
        self.assertEqual(tipos(c), ["waiting", "link"])

        # A phone's gap report reaches the page with its texts cut to length.
        c.enviar({"type": "bridge_gap", "duration_ms": 120, "reason": "r" * 5000, "phone_platform": "android",
                  "rx_gap_ms": None})
        gap = q.esperar(lambda m: m.get("evento") == "iem_bridge_gap")["payload"]
        self.assertEqual((len(gap["reason"]), gap["phone_platform"], gap["musicians_connected"], gap["rx_gap_ms"]),
                         (200, "android", 2, None))

        # Fast meter pushes keep their order and are coalesced by the connection: the newest
        # always arrives last.
        for v in (1, 2, 3):
            q.pedir("iem_push_meters", {"ch": [v], "digi": [], "fx": []})
        a.esperar(lambda: a.do_tipo("meters")[-1]["ch"] == [3])
        self.assertLessEqual(len(a.do_tipo("meters")), 4)

        # Removal: "member_removed" with the operator's reason, then the host closes.
        self.assertIsNone(q.chamar("iem_remove_musician", {"deviceId": "dev-b", "reason": "tchau"})["ok"])
        self.assertEqual(b.esperar_tipo("member_removed")["reason"], "tchau")
        b.esperar_fim()
        resumo = evento(q, "iem_slot_updated", "dev-b")["payload"]
        self.assertEqual((resumo["status"], resumo["aux_index"], resumo["approved_aux"]), ("disconnected", None, None))

        # Readmission takes the token: the same device without it, or with another, waits.
        a.fechar()
        a.esperar_fim()
        evento(q, "iem_slot_updated", "dev-a")
        for errado in (None, "0" * 32):
            t = Telefone("127.0.0.1")
            t.entrar("dev-a", CODIGO, token=errado)
            t.esperar_tipo("waiting")
            t.fechar()
            t.esperar_fim()
        de_novo = Telefone("127.0.0.1")
        de_novo.entrar("dev-a", "IEM-VELHO", token=token)  # an old code is fine with the token
        # The connection waits for the page's answer before it sends anything more.
        pedido = q.esperar(lambda m: m.get("evento") == "iem_resolve_join_snapshot")["payload"]
        self.assertEqual((pedido["device_id"], pedido["aux_index"]), ("dev-a", 0))
        r = q.chamar("iem_provide_join_snapshot", {"requestId": pedido["request_id"],
                                                   "response": {"sends": [], "master": 0, "fx": [], "status": "keep"}})
        self.assertIsNone(r.get("ok", r))  # the answer reached the waiting join
        self.assertEqual(de_novo.esperar_tipo("codigo_novo")["code"], CODIGO)
        readmitido = de_novo.esperar_tipo("session_approved")
        self.assertEqual(readmitido["ownership_token"], token)
        self.assertEqual(readmitido["sends"][2], 1100)  # the pushed level is the host's mix
        r = q.chamar("iem_provide_join_snapshot", {"requestId": pedido["request_id"],
                                                   "response": {"sends": [], "master": 0, "fx": [], "status": "keep"}})
        self.assertEqual(r["erro"], "request_id desconhecido — provavelmente expirou")

        # Stop: every phone is told and closed, and discovery goes quiet.
        inicio = time.monotonic()
        self.assertIsNone(q.chamar("iem_stop_session")["ok"])
        self.assertEqual(de_novo.esperar_tipo("session_closed")["reason"], "operator_ended")
        de_novo.esperar_fim()
        c.esperar_fim()
        self.assertLess(time.monotonic() - inicio, 30)
        self.assertTrue(ate_que(lambda: udp_livre(8099), 30))
        self.assertIsNone(q.chamar("iem_stop_session")["ok"])
        for t in (a, b, c, de_novo):
            t.__exit__()

    def test_lotes_pela_conexao_da_mesa(self):
        q = self.q
        mesa = MesaSimulada(tamanho=6147)
        for i in (10, 11, 30):
            mesa.tabela[i] = 0x4000 | 7  # the top bits a level write keeps
        with ServidorDeFluxo(mesa) as servidor:
            r = q.chamar("nucleo_teste_ligar", {"porta": servidor.porta, "canais": 32, "tabela": True,
                                                "canal": canal(1)})
            conexao = r["ok"]
            self.assertTrue(ate_que(lambda: tabela_lida(q, 1), 60))
            rotas = {"conexao": conexao, "fones": [{"aux_index": 0, "envios": {"3": [10, 11], "4": [7000]},
                                                    "pans": {"3": [20]}, "master": [30]}]}
            self.assertIsNone(q.chamar("iem_rotas", rotas)["ok"])
            iniciar(q)
            a, _, _ = telefone_aprovado(q, "dev-a", 0, "Ana")
            b = Telefone("127.0.0.1")
            b.entrar("dev-b", CODIGO, nome="Bia", protocolo=2)
            b.esperar_tipo("waiting")
            evento(q, "iem_slot_pending", "dev-b")
            self.assertIsNone(aprovar(q, "dev-b", 1).get("ok", "x"))
            novo = b.esperar_tipo("session_approved")
            self.assertEqual((novo["protocolo"], novo["mix"]["aux/2/strip/fader"]), (2, -0.8))

            # What the routes can write goes straight to the console and is marked; the rest
            # stays for the page.
            for m in ({"type": "aux_send", "channel": 3, "value": 1450, "s": 1},
                      {"type": "master", "value": 82, "s": 2},
                      {"type": "aux_pan", "channel": 3, "value": 150, "s": 3},
                      {"type": "aux_send", "channel": 4, "value": 900, "s": 4},   # 7000: the console has no such value
                      {"type": "aux_pan", "channel": 2, "value": 120, "s": 5}):  # no route
                a.enviar(m)
            self.assertEqual(a.esperar(lambda: [m for m in a.do_tipo("ack") if m["s"] == 5])[0]["s"], 5)
            b.enviar({"type": "escrever", "caminho": "entrada/2/envio/aux/2/nivel", "valor": -6.04, "s": 1})
            b.enviar({"type": "escrever", "caminho": "entrada/2/envio/aux/1/nivel", "valor": 0, "s": 2})
            self.assertEqual(b.esperar_tipo("recusado")["caminho"], "entrada/2/envio/aux/1/nivel")

            envios, pans = {}, {}
            def juntar():
                for m in q.todas:
                    if m.get("evento") == "musician_aux_send_batch":
                        envios.update({(e["aux_index"], e["channel"]): e for e in m["payload"]})
                    if m.get("evento") == "musician_aux_pan_batch":
                        pans.update({(e["aux_index"], e["channel"]): e for e in m["payload"]})
                return len(envios) >= 4 and len(pans) >= 2
            self.assertTrue(ate_que(lambda: absorver(q) or juntar(), 20), (envios, pans))
            self.assertEqual(envios[(0, 3)], {"aux_index": 0, "channel": 3, "value": 1450, "gravado": True})
            self.assertEqual(envios[(0, 65535)], {"aux_index": 0, "channel": 65535, "value": 82, "gravado": True})
            self.assertEqual(envios[(0, 4)], {"aux_index": 0, "channel": 4, "value": 900})
            self.assertEqual(envios[(1, 2)], {"aux_index": 1, "channel": 2, "value": 1140})
            self.assertEqual(pans[(0, 3)], {"aux_index": 0, "channel": 3, "value": 150, "gravado": True})
            self.assertEqual(pans[(0, 2)], {"aux_index": 0, "channel": 2, "value": 120})
            esperadas = {(10, 0x4000 | 1300), (11, 0x4000 | 1300), (30, 0x4000 | 1200), (20, 150)}
            self.assertTrue(ate_que(lambda: esperadas <= set(map(tuple, mesa.escritas)), 20), mesa.escritas[-8:])
            self.assertFalse([e for e in mesa.escritas if e[0] == 7000])
            for t in (a, b):
                t.__exit__()

    def test_descoberta_pela_rede(self):
        q = self.q
        ip = shutil.which("ip") or "/usr/sbin/ip"
        subprocess.run([ip, "link", "add", "qzv0", "type", "veth", "peer", "name", "qzv1"], check=True)
        self.addCleanup(subprocess.run, [ip, "link", "del", "qzv0"])
        for nome, endereco in (("qzv0", "10.78.0.1/24"), ("qzv1", "10.78.0.2/24")):
            subprocess.run([ip, "addr", "add", endereco, "dev", nome], check=True)
            subprocess.run([ip, "link", "set", nome, "up"], check=True)
        # Before any session: a host search takes only a bare "QZIEM!" of at most 64 bytes.
        falso = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        falso.bind(("10.78.0.2", 8099))
        falso.settimeout(0.1)
        resposta = [b"QZIEM!" + b"x" * 59]
        fim = threading.Event()
        def responder():
            while not fim.is_set():
                try:
                    dados, de = falso.recvfrom(512)
                except socket.timeout:
                    continue
                if dados.startswith(b"QZIEM?"):
                    falso.sendto(resposta[0], de)
        fio = threading.Thread(target=responder, daemon=True)
        fio.start()
        self.assertIsNone(q.chamar("iem_discover_host", {"code": " IEM-FAKE "}, prazo=30)["ok"])
        resposta[0] = b"QZIEM!" + b"x" * 58
        self.assertEqual(q.chamar("iem_discover_host", {"code": "IEM-FAKE"}, prazo=30)["ok"], "10.78.0.2")
        fim.set()
        fio.join(5)
        falso.close()  # the session's responder needs the port
        self.assertIsNone(q.chamar("iem_prime_local_network")["ok"])

        iniciar(q, mixerName="Mesa de palco", mesaId="m-1")
        self.assertIsNone(q.chamar("iem_set_mesa_anunciada", {"mixerName": "   "})["ok"])
        self.assertEqual(achar_sessao("127.0.0.1")["mixer_name"], "Mesa de palco")
        self.assertIsNone(q.chamar("iem_set_mesa_anunciada", {"mixerName": " " + "n" * 70, "mesaId": " "})["ok"])
        anuncio = achar_sessao("10.78.0.1")
        self.assertEqual((anuncio["mixer_name"], anuncio["mesa_id"]), ("n" * 64, "m-1"))
        info = q.chamar("iem_session_info")["ok"]
        self.assertEqual(info["code"], CODIGO)
        # Only a well-formed query is answered, and only with what it asks.
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.settimeout(0.5)
        def perguntar(consulta):
            u.sendto(consulta, ("10.78.0.1", 8099))
            try:
                return u.recvfrom(2048)[0]
            except socket.timeout:
                return None
        self.assertEqual(perguntar(b"QZIEM?" + CODIGO.encode() + b" \n"), b"QZIEM!")
        self.assertTrue(perguntar(b" QZIEM?\r\n").startswith(b"QZIEM!{"))
        for consulta in (b"qziem?", b"QZIEM?IEM-OUTRO", b"QZIEM?" + b" " * 300, b"QZIEM!", b"QZIEM?\xff"):
            self.assertIsNone(perguntar(consulta), consulta)
        u.close()

        # Another program sweeps the networks: the host is listed once per address it answered
        # from, the later answer winning; this program skips its own answers.
        with CascaSemJanela(BINARIO) as outro:
            achadas = outro.chamar("iem_discover_sessions", {}, prazo=30)["ok"]
            enderecos = [a["host_ip"] for a in achadas]
            self.assertEqual(len(enderecos), len(set(enderecos)))
            self.assertIn("10.78.0.1", enderecos)
            self.assertIn("10.78.0.2", enderecos)
            self.assertTrue(all(a["code"] == CODIGO and a["mixer_name"] == "n" * 64 for a in achadas), achadas)
            self.assertIn(outro.chamar("iem_discover_host", {"code": CODIGO}, prazo=30)["ok"], enderecos)
            self.assertEqual(outro.fechar(), 0)
        self.assertEqual(q.chamar("iem_discover_sessions", {}, prazo=30)["ok"], [])

        # Pause and headphone outputs reach the phones.
        a, _, _ = telefone_aprovado(q, "dev-a", 0, "Ana")
        b = Telefone("127.0.0.1")
        b.entrar("dev-b", CODIGO, nome="Bia")
        b.esperar_tipo("waiting")
        fones = [{"aux_index": 0, "label": "F1", "name": "Fone 1", "color": "#f00"},
                 {"aux_index": 1, "label": "F2", "name": "Fone 2"}]
        self.assertIsNone(q.chamar("iem_set_fones", {"fones": fones})["ok"])
        oferta = b.esperar_tipo("fone_options")["fones"]
        self.assertEqual([(f["aux_index"], f["taken_by"]) for f in oferta], [(0, "Ana"), (1, None)])
        self.assertEqual(a.do_tipo("fone_options"), [])  # a has its aux
        b.enviar({"type": "choose_fone", "aux_index": 1})
        q.esperar(lambda m: m.get("evento") == "iem_slot_pending" and m["payload"]["device_id"] == "dev-b" and
                  m["payload"]["requested_aux"] == 1)
        self.assertIsNone(q.chamar("iem_set_fones", {"fones": fones})["ok"])
        self.assertIsNone(q.chamar("iem_offer_fones", {"deviceId": "dev-b"})["ok"])
        # The second list was left out while it had chosen; the offer lets it choose again.
        b.esperar(lambda: len(b.do_tipo("fone_options")) == 2)
        vagas = {v["device_id"]: v for v in q.chamar("iem_list_slots")["ok"]}
        self.assertIsNone(vagas["dev-b"]["requested_aux"])
        self.assertIsNone(q.chamar("iem_set_paused", {"paused": True})["ok"])
        for t in (a, b):
            self.assertEqual(t.esperar_tipo("paused")["paused"], True)
        a.enviar({"type": "aux_send", "channel": 1, "value": 5, "s": 1})
        c = Telefone("127.0.0.1")
        c.entrar("dev-c", CODIGO)
        self.assertEqual(c.esperar_tipo("join_rejected")["reason"], "paused")
        self.assertIsNone(q.chamar("iem_set_paused", {"paused": False})["ok"])
        for t in (a, b, c):
            t.__exit__()

    def test_retomada_e_argumentos(self):
        q = self.q
        r = q.chamar("iem_start_session", {"channelCount": 4, "auxCount": 256})
        self.assertEqual(r["erro"], "invalid args `auxCount` for command `iem_start_session`: "
                                    "invalid value: integer `256`, expected u8")
        semente = {"aux_index": 1, "aux_label": "Vox", "channel_names": ["k", "s"], "channel_colors": ["1", "2"],
                   "links": [0, 0], "sends": [1000, 1200], "master": 70, "pans": [None, 150],
                   "digi": ["Digi", "c", 800, 90], "fx": [["f1", "c", 500], ["f2", "c", 600]], "push_to_mesa": True}
        demais = dict(semente, fx=[["f", "c", 1]] * 34)
        args = {"code": " Ensaio ", "channelCount": 2, "auxCount": 2, "mixSeed": [demais],
                "roster": [{"device_id": "dev-r", "name": "Rui", "approved_aux": 1, "kind": "member",
                            "ownership_token": "ab" * 16},
                           {"device_id": "dev-g", "name": "Gil", "approved_aux": 0, "kind": "guest"},
                           ["dev-z", "Zé", 2, "member"]]}
        self.assertIn("33", q.chamar("iem_resume_session", args, prazo=30)["erro"])
        args["mixSeed"] = [semente]
        info = q.chamar("iem_resume_session", args, prazo=30)["ok"]
        self.assertEqual(info["code"], " Ensaio ")
        self.assertEqual(info["qr_url"], "qzcontrol://join?host=%s&code=%%20Ensaio%%20" % LAN)
        # The seed with push_to_mesa leaves for the console in the first batches.
        envios = q.esperar(lambda m: m.get("evento") == "musician_aux_send_batch")["payload"]
        self.assertEqual(sorted((e["channel"], e["value"]) for e in envios),
                         [(1, 1000), (2, 1200), (65501, 500), (65502, 600), (65534, 800), (65535, 70)])
        pans = q.esperar(lambda m: m.get("evento") == "musician_aux_pan_batch")["payload"]
        self.assertEqual(sorted((e["channel"], e["value"]) for e in pans), [(2, 150), (65534, 90)])
        # Only the member with an aux inside the count came back; it is readmitted by its token.
        t = Telefone("127.0.0.1")
        t.entrar("dev-r", " Ensaio ", token="ab" * 16)
        pedido = q.esperar(lambda m: m.get("evento") == "iem_resolve_join_snapshot")["payload"]
        self.assertEqual(pedido["aux_index"], 1)
        q.chamar("iem_provide_join_snapshot", {"requestId": pedido["request_id"],
                                               "response": [[], 0, [], False, None, None, [], "keep"]})
        aprovado = t.esperar_tipo("session_approved")
        self.assertEqual((aprovado["aux_label"], aprovado["sends"], aprovado["master"], aprovado["pans"]),
                         ("Vox", [1000, 1200], 70, [None, 150]))
        self.assertEqual(aprovado["digi"], {"name": "Digi", "color": "c", "value": 800, "pan": 90})
        self.assertEqual([f["value"] for f in aprovado["fx"]], [500, 600])
        self.assertEqual(q.chamar("iem_stop_session")["ok"], None)
        t.esperar_fim()
        t.__exit__()
        # A blank code makes a fresh one.
        self.assertRegex(iniciar(q, code="   ", mesaId="  ")["ok"]["code"], "^IEM-[2-9A-HJ-NP-Z]{4}$")
        # Console identity, read and merged on the main thread.
        r = q.chamar("iem_resolve_mixer_identity", {"signals": [None, None, None, "10.0.0.9"],
                                                    "known": [{"logical_id": "m1", "ips": ["10.0.0.9"]}]})
        self.assertEqual(r["ok"], {"trust": "inferred_fingerprint", "logical_id": "m1"})
        self.assertIn("invalid args `signals`", q.chamar("iem_resolve_mixer_identity",
                                                         {"signals": [None, None, None], "known": []})["erro"])
        r = q.chamar("iem_merge_mixer_signals", {"record": {"logical_id": "m1", "macs": ["aa:bb"]},
                                                 "signals": {"mac": "AA:BB", "ip": "10.0.0.9"}})
        self.assertEqual(r["ok"], {"logical_id": "m1", "uids": [], "macs": ["aa:bb"], "fingerprints": [],
                                   "ips": ["10.0.0.9"], "pinned": False})

    def test_telefone_que_nao_le_cai(self):
        q = self.q
        iniciar(q)
        s = conectar("127.0.0.1")
        self.assertTrue(aceito(s))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        join = b'{"type":"join","device_id":"lento","code":"%s"}' % CODIGO.encode()
        s.sendall(bytes([0x81, 0x80 | len(join), 0, 0, 0, 0]) + join)  # masked with a zero key
        evento(q, "iem_slot_pending", "lento")
        self.assertIsNone(aprovar(q, "lento", 0)["ok"])
        evento(q, "iem_slot_updated", "lento")
        # The phone reads nothing more: once its socket is full, a write waits its limit and the
        # host drops the phone instead of holding its thread or queueing without end.
        grande = {"ch": [-1] * 12000, "digi": [], "fx": []}
        fim = time.monotonic() + 90
        caiu = None
        while caiu is None and time.monotonic() < fim:
            # One push at a time: on a loaded machine pushes sent without waiting pile up
            # behind each other, and the calls after the test would wait out that backlog.
            self.assertIn("ok", q.chamar("iem_push_meters", grande, prazo=60))
            try:
                caiu = q.esperar(lambda m: m.get("evento") == "iem_slot_updated" and
                                 m["payload"]["device_id"] == "lento", prazo=0.05)
            except TimeoutError:
                pass
        self.assertIsNotNone(caiu)
        self.assertEqual(caiu["payload"]["status"], "disconnected")
        s.close()

    def test_porta_ocupada_e_limites(self):
        q = self.q
        dono = socket.socket()
        dono.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        dono.bind(("0.0.0.0", 8099))
        dono.listen()
        r = iniciar(q)
        self.assertEqual(r.get("erro"), OUTRO_PROGRAMA)
        dono.close()
        # The failed start left no session: the next one starts, without discovery while
        # another program holds UDP 8099.
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("0.0.0.0", 8099))
        self.assertEqual(iniciar(q)["ok"]["code"], CODIGO)
        self.assertIsNone(q.esperar(lambda m: m.get("evento") == "iem_discovery_down")["payload"])
        udp.close()

        # Two connections from one address that have not entered (no join yet); a third is
        # closed at once.
        de_fora = [conectar(LAN) for _ in range(2)]
        self.assertTrue(all(aceito(s) for s in de_fora))
        setimo = conectar(LAN)
        self.assertFalse(aceito(setimo))
        # Loopback has no per-address cap, but counts toward the host's: 20 connections at most
        # that have not entered, and a newer one takes the place of the oldest, which is closed.
        locais = [conectar("127.0.0.1") for _ in range(18)]
        self.assertTrue(all(aceito(s) for s in locais))
        mais = [conectar("127.0.0.1") for _ in range(3)]
        self.assertTrue(all(aceito(s) for s in mais))
        self.assertTrue(all(fechada(s, 5) for s in de_fora + locais[:1]))
        time.sleep(1)
        self.assertFalse(any(fechada(s, 0.01) for s in locais[1:] + mais))
        for s in de_fora + locais + mais + [setimo]:
            s.close()


def absorver(q):
    """Takes in what the program wrote so far."""
    try:
        q.esperar(lambda m: False, prazo=0.05)
    except TimeoutError:
        pass


def tabela_lida(q, n):
    """The link connection on channel n reported its first whole-table read."""
    absorver(q)
    return any(m.get("canal") == n and m["mensagem"].get("type") == "Teste" and "Tabela" in m["mensagem"]["data"]
               for m in q.todas)


def conectar(origem):
    s = socket.create_connection((origem, 8099), timeout=5, source_address=(origem, 0))
    return s


def aceito(s):
    """Whether the host answers a WebSocket upgrade on the socket (a refused one is closed)."""
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        return s.recv(64).startswith(b"HTTP/1.1 101")
    except OSError:
        return False


def fechada(s, prazo):
    """Whether the host closes the socket within `prazo` seconds (whatever it sends first)."""
    fim = time.monotonic() + prazo
    while True:
        s.settimeout(max(0.01, fim - time.monotonic()))
        try:
            if not s.recv(4096):
                return True
        except socket.timeout:
            return False
        except OSError:
            return True


def udp_livre(porta):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("0.0.0.0", porta))
        return True
    except OSError:
        return False
    finally:
        s.close()


class IemNoNamespace(unittest.TestCase):
    def test_sessao_de_monitor(self):
        rodar_no_namespace(self, __file__, BINARIO, DENTRO, prazo=240)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == DENTRO:
        sys.argv.pop(1)
        no_namespace()
    else:
        # The session's cases run only inside the namespace.
        unittest.main(defaultTest="IemNoNamespace")
