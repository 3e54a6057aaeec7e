"""Strangers on the LAN against the in-ear-monitor host and the studio remote, through the
headless shell, with the hostile peers of hostil_conexoes.py, inside a network namespace of its
own whose loopback holds the addresses the attackers come from: a few addresses holding every
connection they can, strangers left waiting, one phone flooding the page with events, tablets'
places taken by connections that never prove, discovery asked from outside the local networks,
and a searcher flooded with forged answers."""
import collections
import json
import os
import shutil
import statistics
import subprocess
import sys
import threading
import time
import unittest

AQUI = os.path.dirname(os.path.abspath(__file__))
RAIZ = os.environ.get("QZ_RAIZ", os.path.join(AQUI, "..", "..", ".."))
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
sys.path.insert(0, AQUI)
from casca_sem_janela import CascaSemJanela, ate_que  # noqa: E402
from hostil_conexoes import (AtacanteDoRemoto, Fechada, RespostasForjadas, Segurador, Telefone,  # noqa: E402
                             TelefoneBarulhento, conectar, join, parear_tablet, perguntar)
from namespace_de_rede import rodar_no_namespace  # noqa: E402

BINARIO = sys.argv.pop(1) if len(sys.argv) > 1 else None
DENTRO = "--no-namespace"
LAN = "10.77.0.1"
PUBLICO = "203.0.113.7"
FORJADAS = "10.88"  # 10.88.0.0/16, the sources of forged discovery answers
CODIGO = "IEM-TEST"
CHAVE = bytes(range(32))


def no_namespace():
    ip = shutil.which("ip") or "/usr/sbin/ip"
    for endereco in (LAN + "/24", FORJADAS + ".0.1/16", PUBLICO + "/32"):
        subprocess.run([ip, "addr", "add", endereco, "dev", "lo"], check=True)
    suite = unittest.TestLoader().loadTestsFromTestCase(Conexoes)
    r = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if r.wasSuccessful() else 1)


def de(k):
    """An address of the namespace's LAN, for one peer."""
    return "10.77.0.%d" % k


class Conexoes(unittest.TestCase):
    def setUp(self):
        self.q = CascaSemJanela(BINARIO)
        self.fios = []
        self.telefones = []

    def tearDown(self):
        for f in self.fios:
            f.parar()
        for t in self.telefones:
            t.fechar()
        self.q.chamar("iem_stop_session")
        self.q.chamar("studio_remoto_desligar")
        self.assertEqual(self.q.fechar(), 0)
        self.q.__exit__()

    def iniciar(self, **extra):
        args = {"channelCount": 4, "auxCount": 4, "code": CODIGO}
        args.update(extra)
        r = self.q.chamar("iem_start_session", args, prazo=30)
        self.assertIn("ok", r)
        return r["ok"]

    def fio(self, f):
        self.fios.append(f)
        f.start()
        return f

    def telefone(self, origem):
        t = Telefone(LAN, origem)
        self.telefones.append(t)
        return t

    def pendente(self, dispositivo, prazo=20):
        return self.q.esperar(lambda m: m.get("evento") == "iem_slot_pending" and
                              m["payload"]["device_id"] == dispositivo, prazo)["payload"]

    def aprovar(self, dispositivo, aux):
        r = self.q.chamar("iem_approve_musician", {
            "deviceId": dispositivo, "auxIndex": aux, "kind": "member", "channelNames": ["a", "b", "c", "d"],
            "channelColors": ["1", "2", "3", "4"], "sends": [1000, 1000, 1000, 1000], "master": 80,
            "auxLinked": False, "pans": [], "links": [], "digi": None, "fx": [], "auxLabel": "Aux"})
        self.assertIsNone(r.get("ok", r))

    def musico_aprovado(self, origem, dispositivo, aux):
        t = self.telefone(origem)
        self.assertTrue(t.abrir(), "the host refused a new musician's connection")
        t.entrar(dispositivo, CODIGO, dispositivo.title())
        self.assertEqual(t.esperar(lambda m: m.get("type") in ("waiting", "join_rejected"))["type"], "waiting")
        self.pendente(dispositivo)
        self.aprovar(dispositivo, aux)
        t.esperar_tipo("session_approved")
        return t

    def test_enderecos_que_seguram_conexoes_e_estranhos_em_espera(self):
        self.iniciar()
        # A connection that never joins: the host closes it once its time without entry is over.
        calado = conectar(LAN, 8099, de(60))
        self.assertIsNotNone(calado)
        aberto_em = time.monotonic()
        # A musician who joins and waits for the operator longer than that has entered: it stays.
        paciente = self.telefone(de(61))
        self.assertTrue(paciente.abrir())
        paciente.entrar("paciente", CODIGO, "Paciente")
        paciente.esperar_tipo("waiting")
        # Seven addresses, each holding all the connections it can (answering every ping), the
        # first three of each joining with invented ids and left waiting: 42 connections and 21
        # strangers if the host lets them.
        atacantes = [self.fio(Segurador(LAN, de(11 + k), quantas=6, codigo=CODIGO, em_espera=3)) for k in range(7)]
        self.assertTrue(ate_que(lambda: all(a.abertas >= 2 for a in atacantes), 20))
        # Each address has tried past what it may hold: the host refused or closed one of its
        # connections (the bounds below are then seen with the attack at full strength).
        self.assertTrue(ate_que(lambda: all(a.recusadas >= 1 for a in atacantes), 30),
                        [a.recusadas for a in atacantes])

        # A new musician from another address gets in on the first try, waits and is approved.
        novo = self.musico_aprovado(de(50), "nova", 0)
        # An address holds at most two connections that have not entered and two strangers
        # waiting, so seven of them take neither the connections nor the waiting places.
        self.assertLessEqual(max(a.maximo_vivas for a in atacantes), 4, [a.maximo_vivas for a in atacantes])
        esperando = [v["device_id"] for v in self.q.chamar("iem_list_slots")["ok"] if v["status"] == "waiting"]
        por_endereco = {a.origem: sum(d.startswith("estranho-%s-" % a.origem) for d in esperando) for a in atacantes}
        self.assertLessEqual(max(por_endereco.values()), 2, por_endereco)
        self.assertLessEqual(sum(d.startswith("estranho-") for d in esperando), 14)
        # The approved musician's own connection no longer counts (it entered with its join):
        # its address takes two more that have not joined, and no third (the host answered the
        # join before the approval, so it has counted it already).
        mais = [conectar(LAN, 8099, de(50), prazo=30) for _ in range(3)]
        self.assertEqual([c is not None for c in mais], [True, True, False])
        for c in mais:
            if c:
                c.fechar()
        # The approved musician stays served meanwhile.
        self.assertIsNone(self.q.chamar("iem_push_aux_send", {"auxIndex": 0, "channel": 2, "value": 1111})["ok"])
        self.assertEqual(novo.esperar_tipo("aux_send_update")["value"], 1111)

        # The silent connection was closed some 10 s after it opened, though it answered pings.
        fim = aberto_em + 60
        fechado_em = None
        while fechado_em is None and time.monotonic() < fim:
            try:
                calado.ler(0.2)
            except Fechada:
                fechado_em = time.monotonic()
        calado.fechar()
        self.assertIsNotNone(fechado_em, "a connection that never joined stayed open")
        self.assertGreater(fechado_em - aberto_em, 8)
        # The musician who waited longer than that is still there, and the operator approves it.
        time.sleep(max(0.0, aberto_em + 12 - time.monotonic()))
        self.aprovar("paciente", 1)
        self.assertEqual(paciente.esperar_tipo("session_approved")["aux_index"], 1)

    def dois_aprovados(self):
        """Two approved musicians, on aux 1 and 2, who stay connected and mixing."""
        self.valor = 0
        return [(self.musico_aprovado(de(45), "mix-a", 1), 1), (self.musico_aprovado(de(46), "mix-b", 2), 2)]

    def mixando(self, fones):
        """Each approved phone's change reaches the page, and the operator's reaches the phone."""
        desde = len(self.q.todas)
        esperadas = set()
        for t, aux in fones:
            self.valor += 1
            t.enviar({"type": "aux_send", "channel": 1, "value": 1000 + self.valor, "s": self.valor})
            esperadas.add((aux, 1, 1000 + self.valor))

        def nos_lotes():
            return {(e["aux_index"], e["channel"], e["value"]) for m in self.lidas(desde)
                    if m.get("evento") == "musician_aux_send_batch" for e in m["payload"]}
        self.assertTrue(ate_que(lambda: esperadas <= nos_lotes(), 10), (esperadas, nos_lotes()))
        for t, aux in fones:
            self.valor += 1
            self.assertIsNone(self.q.chamar("iem_push_aux_send", {"auxIndex": aux, "channel": 2, "value": self.valor})["ok"])
            v = self.valor
            t.esperar(lambda m: m.get("type") == "aux_send_update" and m["value"] == v)

    def volta_e_novos(self, volta, token, rodada):
        """While an attack runs: the approved musician `volta` comes back with its token and is
        readmitted on its first try, and four new musicians from addresses of their own (new
        ones each round) get in on their first try and reach the operator's list."""
        t = self.telefone(de(51))
        self.assertTrue(t.abrir(), "the host refused the returning musician's connection")
        t.enviar(join(volta, CODIGO, ownership_token=token))
        pedido = self.q.esperar(lambda m: m.get("evento") == "iem_resolve_join_snapshot" and
                                m["payload"]["device_id"] == volta)["payload"]
        r = self.q.chamar("iem_provide_join_snapshot", {"requestId": pedido["request_id"],
                                                        "response": {"sends": [], "master": 0, "fx": [], "status": "keep"}})
        self.assertIsNone(r.get("ok", r))
        self.assertEqual(t.esperar_tipo("session_approved")["aux_index"], 0)
        for k in range(4):
            n = self.telefone(de(52 + 4 * rodada + k))
            self.assertTrue(n.abrir(), "the host refused new musician %d's connection" % k)
            dispositivo = "novo-%d-%d" % (rodada, k)
            n.entrar(dispositivo, CODIGO, dispositivo)
            m = n.esperar(lambda m: m.get("type") in ("waiting", "join_rejected"))
            self.assertEqual(m.get("reason", m["type"]), "waiting")
            self.pendente(dispositivo)
        esperando = {v["device_id"] for v in self.q.chamar("iem_list_slots")["ok"] if v["status"] == "waiting"}
        self.assertLessEqual({"novo-%d-%d" % (rodada, k) for k in range(4)}, esperando)
        t.fechar()
        self.q.esperar(lambda m: m.get("evento") == "iem_slot_updated" and m["payload"]["device_id"] == volta and
                       m["payload"]["status"] == "disconnected")

    def test_estranhos_com_muitos_enderecos_nao_tomam_os_lugares(self):
        self.iniciar()
        fones = self.dois_aprovados()
        volta = self.musico_aprovado(de(50), "volta", 0)
        token = volta.esperar_tipo("session_approved")["ownership_token"]
        volta.fechar()
        self.q.esperar(lambda m: m.get("evento") == "iem_slot_updated" and m["payload"]["device_id"] == "volta" and
                       m["payload"]["status"] == "disconnected")
        # Twenty addresses, two connections each that only do the upgrade, opened again as soon
        # as the host closes them: forty connections if the host lets them.
        atacantes = [self.fio(Segurador(LAN, de(100 + k), quantas=2)) for k in range(20)]
        self.assertTrue(ate_que(lambda: sum(a.abertas for a in atacantes) >= 40, 20))
        time.sleep(0.5)
        self.mixando(fones)
        self.volta_e_novos("volta", token, 0)
        for a in atacantes:
            a.parar()
        # Ten addresses joining as new devices with every connection they may hold: two wait
        # for the operator, the others hear "session_full" and hold their places.
        atacantes = [self.fio(Segurador(LAN, de(130 + k), quantas=4, codigo=CODIGO, em_espera=4)) for k in range(10)]
        self.assertTrue(ate_que(lambda: sum(a.abertas for a in atacantes) >= 40, 20))
        self.assertTrue(ate_que(lambda: sum(v["status"] == "waiting" for v in self.q.chamar("iem_list_slots")["ok"]) >= 20, 20))
        time.sleep(0.5)
        self.mixando(fones)
        self.volta_e_novos("volta", token, 1)
        self.mixando(fones)
        # Still at most two strangers waiting per address, and no more than the places.
        esperando = [v["device_id"] for v in self.q.chamar("iem_list_slots")["ok"] if v["status"] == "waiting"]
        self.assertLessEqual(len(esperando), 21)
        por_endereco = collections.Counter(d.split("-")[1] for d in esperando if d.startswith("estranho-"))
        self.assertLessEqual(max(por_endereco.values()), 2, por_endereco)

    def test_ids_longos_e_um_endereco_que_renova_conexoes(self):
        q = self.q
        self.iniciar()
        fones = self.dois_aprovados()
        desde = len(q.todas)
        # A 60 KB device id is refused and the page hears nothing of it.
        t = self.telefone(de(33))
        self.assertTrue(t.abrir())
        t.entrar("L" * 60000, CODIGO, "Longo")
        self.assertEqual(t.esperar_tipo("join_rejected")["reason"], "bad_device")
        # One address opening connection after connection, each joining as a new device and
        # closing: it shares one allowance of the page's events, whatever its connections. It
        # goes on for a number of connections, however long that takes this machine.
        inicio = time.monotonic()
        ciclos = [0]

        def girar():
            while ciclos[0] < 60 and time.monotonic() - inicio < 30:
                c = conectar(LAN, 8099, de(34), prazo=1.0)
                if c is None:
                    continue
                try:
                    c.enviar_json(join("giro-%d" % ciclos[0], CODIGO, "Giro %d" % ciclos[0]))
                    c.ler_json(2.0)
                except Fechada:
                    pass
                c.fechar()
                ciclos[0] += 1
        giro = threading.Thread(target=girar, daemon=True)
        giro.start()
        # Meanwhile the approved musicians keep mixing.
        while giro.is_alive():
            self.mixando(fones)
        giro.join()
        ciclos = ciclos[0]
        time.sleep(0.5)
        duracao = time.monotonic() - inicio
        try:
            q.esperar(lambda m: False, prazo=0.05)
        except TimeoutError:
            pass
        eventos = [m for m in q.todas[desde:] if m.get("evento", "").startswith("iem_slot_") and
                   m["payload"].get("device_id", "").startswith(("giro-", "LLL"))]
        # Four summaries a second (each waiting entry's departure with it), beside a first one.
        self.assertGreaterEqual(ciclos, 20)
        self.assertLessEqual(len(eventos), 2 * (4 * duracao + 3), (ciclos, len(eventos)))
        self.assertLess(sum(len(json.dumps(m)) for m in eventos), 20000)

    def test_telefones_atras_de_um_endereco(self):
        self.iniciar(auxCount=6)
        nat = de(80)  # a venue's NAT: every phone comes from one address

        def chega(k):
            t = self.telefone(nat)
            self.assertTrue(t.abrir(), "the host refused phone %d behind the address" % k)
            return t

        def resposta(t, dispositivo):
            t.entrar(dispositivo, CODIGO, dispositivo.title())
            m = t.esperar(lambda m: m.get("type") in ("waiting", "join_rejected"))
            t.recebidas.clear()
            return m.get("reason", m["type"])

        def aprovado(t, dispositivo, aux):
            self.pendente(dispositivo)
            self.aprovar(dispositivo, aux)
            self.assertEqual(t.esperar_tipo("session_approved")["aux_index"], aux)

        # Two of them wait for the operator at once; a third hears that the session is full
        # until the operator has let the first ones in, and then gets in on the same connection.
        fones, respostas = [], []
        for k in range(3):
            fones.append(chega(k))
            respostas.append(resposta(fones[k], "nat-%d" % k))
        self.assertEqual(respostas, ["waiting", "waiting", "session_full"])
        for k in range(2):
            aprovado(fones[k], "nat-%d" % k, k)
        self.assertEqual(resposta(fones[2], "nat-2"), "waiting")
        fones.append(chega(3))
        self.assertEqual(resposta(fones[3], "nat-3"), "waiting")
        for k in (2, 3):
            aprovado(fones[k], "nat-%d" % k, k)
        for k in (4, 5):
            fones.append(chega(k))
            self.assertEqual(resposta(fones[k], "nat-%d" % k), "waiting")
        for k in (4, 5):
            aprovado(fones[k], "nat-%d" % k, k)
        # Six connections is all one address holds.
        self.assertIsNone(conectar(LAN, 8099, nat))
        # Each of the six mixes its own aux.
        desde = len(self.q.todas)
        for k, t in enumerate(fones):
            t.enviar({"type": "aux_send", "channel": 1, "value": 1000 + k, "s": 1})
        esperadas = {(k, 1, 1000 + k) for k in range(6)}

        def nos_lotes():
            return {(e["aux_index"], e["channel"], e["value"]) for m in self.lidas(desde)
                    if m.get("evento") == "musician_aux_send_batch" for e in m["payload"]}
        self.assertTrue(ate_que(lambda: esperadas <= nos_lotes(), 10), nos_lotes())

    def lidas(self, desde):
        """What the program wrote after output index `desde`, after taking in what has arrived."""
        try:
            self.q.esperar(lambda m: False, prazo=0.02)
        except TimeoutError:
            pass
        return self.q.todas[desde:]

    def inundar(self, ruido, a):
        """Runs the flooding phone for 2.5 s while timing the page's cheap call and the pushes
        to the approved phone `a`; (call times, push times, output index where it began)."""
        q = self.q
        inicio = time.monotonic()
        desde = len(q.todas)
        chamadas, empurroes = [], []
        while time.monotonic() - inicio < 2.5:
            antes = time.monotonic()
            self.assertIn("ok", q.chamar("iem_session_info"))
            chamadas.append(time.monotonic() - antes)
            # Each push a level and channel not pushed before, within the scale phones are sent
            # (a send above 1300 reaches them as 1300): a fast machine gets past 1300 pushes.
            canal_, valor = 1 + (len(empurroes) // 1300) % 4, 1 + len(empurroes) % 1300
            antes = time.monotonic()
            self.assertIsNone(q.chamar("iem_push_aux_send", {"auxIndex": 0, "channel": canal_, "value": valor})["ok"])
            self.assertTrue(a.esperar(lambda m: m.get("type") == "aux_send_update" and m["channel"] == canal_ and
                                      m["value"] == valor, 30), "a push never reached the phone")
            empurroes.append(time.monotonic() - antes)
        ruido.acalmar()
        self.assertFalse(ruido.caiu)
        self.assertGreater(ruido.enviadas, 600)
        return chamadas, empurroes, desde

    @staticmethod
    def relatar(chamadas, empurroes):
        sys.stderr.write("during the flood: iem_session_info median %.1f ms (%d calls), pushes at most %.0f ms\n"
                         % (statistics.median(chamadas) * 1000, len(chamadas), max(empurroes) * 1000))

    def test_telefone_que_repete_join_nome_e_falha(self):
        q = self.q
        self.iniciar()
        a = self.musico_aprovado(de(21), "ana", 0)
        self.musico_aprovado(de(22), "bia", 1)
        ruido = self.fio(TelefoneBarulhento(LAN, de(30), CODIGO))
        self.assertTrue(ruido.pronta.wait(10))
        self.pendente("barulho")
        inicio = time.monotonic()
        chamadas, empurroes, desde = self.inundar(ruido, a)
        # The phone's last name reaches the page, though its summaries were coalesced.
        ruido.enviar({"type": "name", "name": "Final"})
        q.esperar(lambda m: m.get("evento") == "iem_slot_pending" and m["payload"]["device_id"] == "barulho" and
                  m["payload"]["name"] == "Final", 20)
        duracao = time.monotonic() - inicio

        do_ruido = [m for m in q.todas[desde:] if m.get("evento") == "iem_bridge_gap" or
                    (m.get("evento") == "iem_slot_pending" and m["payload"].get("device_id") == "barulho")]
        tamanho = sum(len(str(m)) for m in do_ruido)
        # At most four summaries and one gap report a second, beside a small first burst.
        self.assertLessEqual(len(do_ruido), 6 * duracao + 12, (len(do_ruido), ruido.enviadas))
        self.assertLess(tamanho, 3000 * duracao + 6000)
        # Every call and push was answered meanwhile; how fast depends on the machine.
        self.relatar(chamadas, empurroes)

    def test_telefone_que_troca_de_id_sem_parar(self):
        # The same flood with a new device id in every join: each join lets go of the device
        # before, and the page hears of that too, within the same bounds.
        q = self.q
        self.iniciar()
        a = self.musico_aprovado(de(21), "ana", 0)
        ruido = self.fio(TelefoneBarulhento(LAN, de(31), CODIGO, dispositivo="troca", ids_novos=True))
        self.assertTrue(ruido.pronta.wait(10))
        inicio = time.monotonic()
        chamadas, empurroes, desde = self.inundar(ruido, a)
        time.sleep(0.5)
        self.lidas(desde)
        duracao = time.monotonic() - inicio
        do_ruido = [m for m in q.todas[desde:] if m.get("evento") in ("iem_slot_pending", "iem_slot_updated") and
                    m["payload"].get("device_id", "").startswith("troca-")]
        # Four summaries a second and twenty other reports a second, beside the first bursts.
        self.assertLessEqual(len(do_ruido), 24 * duracao + 60,
                             (ruido.enviadas, collections.Counter(m["evento"] for m in do_ruido)))
        # The table keeps only the device it names now.
        self.assertLessEqual(sum(v["device_id"].startswith("troca-") for v in q.chamar("iem_list_slots")["ok"]), 1)
        self.relatar(chamadas, empurroes)

    def test_remoto_com_enderecos_que_reabrem_conexoes(self):
        q = self.q
        r = q.chamar("studio_remoto_ligar", {"chave": CHAVE.hex(), "nome": "Estúdio"})
        self.assertEqual(r["ok"]["porta"], 8098)
        # Three addresses, three connections each (the most an address may hold), opened again
        # as soon as the remote closes them, none ever giving a proof.
        atacantes = [self.fio(AtacanteDoRemoto(LAN, de(41 + k), quantas=3)) for k in range(3)]
        self.assertTrue(ate_que(lambda: all(a.abertas >= 3 for a in atacantes), 10))
        time.sleep(0.5)
        tentativas = []
        for k in range(6):
            tentativas.append(parear_tablet(LAN, CHAVE, origem=de(50 + k), nome="Tablet %d" % k))
            time.sleep(0.1)
        self.assertEqual(tentativas, [True] * 6)
        # While they run, an address holds at most one connection without a proof.
        self.assertLessEqual(max(a.maximo_vivas for a in atacantes), 1, [a.maximo_vivas for a in atacantes])

    def test_remoto_com_oito_enderecos_que_nunca_provam(self):
        q = self.q
        self.iniciar()
        fones = self.dois_aprovados()
        r = q.chamar("studio_remoto_ligar", {"chave": CHAVE.hex(), "nome": "Estúdio"})
        self.assertEqual(r["ok"]["porta"], 8098)
        # Eight addresses holding one connection each without a proof (all the remote's places),
        # opened again as soon as the remote closes them.
        atacantes = [self.fio(AtacanteDoRemoto(LAN, de(141 + k), quantas=1)) for k in range(8)]
        self.assertTrue(ate_que(lambda: all(a.abertas >= 1 for a in atacantes), 10))
        time.sleep(0.5)
        # The real tablet pairs on its first or second try, every time.
        tentativas = []
        for k in range(8):
            feitas, pareado = 0, False
            while not pareado and feitas < 2:
                feitas += 1
                pareado = parear_tablet(LAN, CHAVE, origem=de(150 + k), nome="Tablet %d" % k)
            tentativas.append(feitas if pareado else None)
            self.mixando(fones)
        self.assertNotIn(None, tentativas, tentativas)
        # The tablets' places were taken from the attackers (the one that reopens most, first),
        # and each attacker cut opened another.
        self.assertTrue(ate_que(lambda: sum(a.abertas for a in atacantes) - len(atacantes) >= len(tentativas) // 2, 30),
                        [a.abertas for a in atacantes])

    def test_descoberta_responde_so_a_rede_local_com_textos_cortados(self):
        self.iniciar(mixerName="n" * 70, mesaId="m" * 200)
        # The responder binds its port just after the session starts.
        respostas = []
        self.assertTrue(ate_que(lambda: respostas.append(perguntar(LAN, de(70))) or respostas[-1], 10))
        resposta = respostas[-1]
        anuncio = json.loads(resposta[6:].decode())
        self.assertEqual((anuncio["mixer_name"], anuncio["mesa_id"]), ("n" * 64, "m" * 64))
        self.assertLess(len(resposta), 240)
        # Sources outside the local networks get nothing, also for the code query.
        self.assertIsNone(perguntar(LAN, PUBLICO))
        self.assertIsNone(perguntar(PUBLICO, PUBLICO, b"QZIEM?" + CODIGO.encode()))
        self.assertEqual(perguntar(LAN, de(70), b"QZIEM?" + CODIGO.encode()), b"QZIEM!")
        # A phone that names the console by the announced id joins; another console's is refused.
        for k, (mesa, esperado) in enumerate((("m" * 64, "waiting"), ("m" * 200, "waiting"),
                                              ("outra", "outra_mesa"))):
            t = self.telefone(de(71 + k))
            self.assertTrue(t.abrir())
            t.enviar(join("mesa-%d" % k, CODIGO, mesa_id=mesa))
            m = t.esperar(lambda m: m.get("type") in ("waiting", "join_rejected"))
            self.assertEqual(m.get("reason", m["type"]), esperado, m)

    def test_procura_guarda_as_sessoes_mais_recentes(self):
        forjadas = RespostasForjadas(FORJADAS, 300, por_rajada=10)
        self.fio(forjadas)
        achadas = self.q.chamar("iem_discover_sessions", {"leve": True, "conhecidos": [LAN]}, prazo=30)["ok"]
        self.assertTrue(forjadas.respondido.wait(30), "the forged answers were never all sent")
        self.assertEqual(len(achadas), 64)
        # The oldest answers were dropped for the newest (a few of those may be lost in a
        # loaded machine's socket buffer).
        ordem = {o: k for k, o in enumerate(forjadas.origens)}
        self.assertTrue(all(ordem[a["host_ip"]] >= 200 for a in achadas), sorted(ordem[a["host_ip"]] for a in achadas))


class ConexoesNoNamespace(unittest.TestCase):
    def test_conexoes_hostis(self):
        rodar_no_namespace(self, __file__, BINARIO, DENTRO, prazo=240)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == DENTRO:
        sys.argv.pop(1)
        no_namespace()
    else:
        unittest.main(defaultTest="ConexoesNoNamespace")
