"""Strangers who churn connections from many addresses against the in-ear-monitor host and the
studio remote, through the headless shell, with the peers of hostil_rodizio.py, inside a
network namespace of its own whose loopback holds 10.77.0.0/16: every address of it is a source
the peers can use. While hundreds of addresses hold, reopen and cycle connections that prove
nothing, the real clients on a slow link (a new musician, a returning member, a manager, the
tablet) each get in within three tries; strangers waiting for the operator do not keep a new
musician out of the list; and the page hears a bounded number of the strangers' events a second
whatever the number of their addresses.

    rodizio_sem_janela.py BINARY iem       # the in-ear-monitor host's cases
    rodizio_sem_janela.py BINARY remoto    # the studio remote's cases
"""
import os
import random
import shutil
import subprocess
import sys
import time
import unittest

AQUI = os.path.dirname(os.path.abspath(__file__))
RAIZ = os.environ.get("QZ_RAIZ", os.path.join(AQUI, "..", "..", ".."))
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
sys.path.insert(0, AQUI)
from casca_sem_janela import CascaSemJanela, ate_que  # noqa: E402
from hostil_conexoes import PORTA_REMOTO, Segurador, Telefone, join  # noqa: E402
from hostil_rodizio import Rodizio, esperar_tipo, gerente_lento, telefone_lento, tablet_lento  # noqa: E402
from namespace_de_rede import rodar_no_namespace  # noqa: E402

BINARIO = sys.argv.pop(1) if len(sys.argv) > 1 else None
PARTE = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1] in ("iem", "remoto") else "iem"
DENTRO = "--no-namespace"
LAN = "10.77.0.1"
CODIGO = "IEM-TEST"
CHAVE_DO_GERENTE = bytes(range(1, 33))
CHAVE_DO_TABLET = bytes(range(32))
TENTATIVAS = 3

# The host's fixed allowance of the phones' summaries and of strangers' gap reports for the
# whole host (src/iem_host/eventos_do_telefone.hpp): so many at once, so many more a second.
VAGAS_DE_UMA_VEZ, VAGAS_POR_SEGUNDO = 20, 10
RELATOS_DE_UMA_VEZ, RELATOS_POR_SEGUNDO = 5, 2


def de(a, b):
    return "10.77.%d.%d" % (a, b)


def enderecos(n, primeiro=1):
    """n addresses of the strangers, 10.77.1.1 onwards, 200 per third octet."""
    return [de(primeiro + k // 200, 1 + k % 200) for k in range(n)]


def no_namespace():
    ip = shutil.which("ip") or "/usr/sbin/ip"
    subprocess.run([ip, "addr", "add", LAN + "/16", "dev", "lo"], check=True)
    suite = unittest.TestLoader().loadTestsFromTestCase(RemotoRodizio if PARTE == "remoto" else IemRodizio)
    r = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if r.wasSuccessful() else 1)


class Base(unittest.TestCase):
    def setUp(self):
        self.q = CascaSemJanela(BINARIO)
        self.fios = []
        self.conexoes = []

    def tearDown(self):
        for f in self.fios:
            f.parar()
        for c in self.conexoes:
            c.fechar()
        self.q.chamar("iem_stop_session")
        self.q.chamar("studio_remoto_desligar")
        self.assertEqual(self.q.fechar(), 0)
        self.q.__exit__()

    def fio(self, f):
        self.fios.append(f)
        f.start()
        return f

    def lidas(self):
        """Everything the program wrote until now, read."""
        try:
            self.q.esperar(lambda m: False, prazo=0.05)
        except TimeoutError:
            pass
        return self.q.todas

    def em_ataque(self, *rodizios, cortes=40):
        """Waits until the strangers hold the places, the host has cut some of them, and each
        stranger's slot has tried ten times: the attack in full, past its first second, when
        strangers from addresses never seen stand as well as any real client."""
        self.assertTrue(ate_que(lambda: sum(r.cortadas for r in rodizios) >= cortes and
                                all(r.tentativas >= 10 * len(r.vagas) for r in rodizios), 60),
                        [(r.tentativas, r.abertas, r.cortadas) for r in rodizios])

    def tentar(self, tentativa):
        """Tries `tentativa()` up to three times, a second apart; the number of the try that
        got in, or None."""
        for k in range(1, TENTATIVAS + 1):
            if tentativa():
                return k
            time.sleep(1.0)
        return None


class IemRodizio(Base):
    def iniciar(self):
        r = self.q.chamar("iem_start_session", {"channelCount": 4, "auxCount": 4, "code": CODIGO}, prazo=30)
        self.assertIn("ok", r)
        self.assertIsNone(self.q.chamar("iem_gerente_chave", {"chave": CHAVE_DO_GERENTE.hex()})["ok"])

    def vagas(self):
        return {v["device_id"]: v for v in self.q.chamar("iem_list_slots")["ok"]}

    def aprovar(self, dispositivo, aux):
        r = self.q.chamar("iem_approve_musician", {
            "deviceId": dispositivo, "auxIndex": aux, "kind": "member", "channelNames": ["a", "b", "c", "d"],
            "channelColors": ["1", "2", "3", "4"], "sends": [1000, 1000, 1000, 1000], "master": 80,
            "auxLinked": False, "pans": [], "links": [], "digi": None, "fx": [], "auxLabel": "Aux"})
        self.assertIsNone(r.get("ok", r))

    def membro_que_volta(self, dispositivo, aux):
        """An approved member who has left: its device id and token."""
        t = Telefone(LAN, de(9, 200))
        self.assertTrue(t.abrir())
        t.entrar(dispositivo, CODIGO, dispositivo.title())
        t.esperar_tipo("waiting")
        self.q.esperar(lambda m: m.get("evento") == "iem_slot_pending" and m["payload"]["device_id"] == dispositivo)
        self.aprovar(dispositivo, aux)
        token = t.esperar_tipo("session_approved")["ownership_token"]
        t.fechar()
        self.q.esperar(lambda m: m.get("evento") == "iem_slot_updated" and m["payload"]["device_id"] == dispositivo and
                       m["payload"]["status"] == "disconnected")
        return token

    def novo(self, dispositivo, origem):
        """A new musician 100 ms away joins and hears it waits."""
        c = telefone_lento(LAN, origem, join(dispositivo, CODIGO, dispositivo.title()))
        if c is None:
            return False
        self.conexoes.append(c)
        m = esperar_tipo(c, ("waiting", "join_rejected"))
        return m is not None and m["type"] == "waiting"

    def volta(self, token, origem):
        """The returning member 100 ms away joins with its token and is readmitted; it leaves
        again at once."""
        c = telefone_lento(LAN, origem, join("volta", CODIGO, ownership_token=token))
        if c is None:
            return False
        try:
            # Readmission asks the page for the aux's mix; the operator's side answers it.
            try:
                pedido = self.q.esperar(lambda e: e.get("evento") == "iem_resolve_join_snapshot" and
                                        e["payload"]["device_id"] == "volta", 10)["payload"]
            except TimeoutError:
                return False
            self.q.chamar("iem_provide_join_snapshot", {"requestId": pedido["request_id"], "response": {
                "sends": [], "master": 0, "fx": [], "status": "keep"}})
            m = esperar_tipo(c, ("session_approved", "join_rejected", "waiting"))
            if m is None or m["type"] != "session_approved":
                return False
            self.assertEqual(self.vagas()["volta"]["status"], "connected")
            return True
        finally:
            c.fechar()
            self.q.esperar(lambda e: e.get("evento") == "iem_slot_updated" and e["payload"]["device_id"] == "volta" and
                           e["payload"]["status"] == "disconnected")

    def gerente(self, origem):
        """A manager 100 ms away proves the key; the page hears it came."""
        desde = len(self.q.todas)
        c = gerente_lento(LAN, origem, CHAVE_DO_GERENTE)
        if c is None:
            return False
        self.conexoes.append(c)
        self.q.esperar(lambda e: e.get("evento") == "monitor_gerente" and e["payload"]["entrou"], 10)
        return any(e.get("evento") == "monitor_gerente" and e["payload"]["entrou"] for e in self.q.todas[desde:])

    def entram(self, rodada, token):
        """Five new musicians, the returning member three times and two managers, each 100 ms
        away on an address of its own (retrying from it), each get in within three tries, and
        nearly all on the first: the strangers' churn cuts none of them. The operator sees the
        new musicians waiting."""
        base = 20 * rodada
        tentativas = {}
        for k in range(5):
            tentativas["novo-%d" % k] = self.tentar(lambda: self.novo("novo-%d-%d" % (rodada, k), de(9, base + k)))
        for k in range(3):
            tentativas["volta-%d" % k] = self.tentar(lambda: self.volta(token, de(9, base + 5 + k)))
        for k in range(2):
            tentativas["gerente-%d" % k] = self.tentar(lambda: self.gerente(de(9, base + 8 + k)))
        self.assertNotIn(None, tentativas.values(), tentativas)
        self.assertGreaterEqual(sum(t == 1 for t in tentativas.values()), 9, tentativas)
        esperando = {d for d, v in self.vagas().items() if v["status"] == "waiting"}
        self.assertLessEqual({"novo-%d-%d" % (rodada, k) for k in range(5)}, esperando)
        for c in self.conexoes:
            c.fechar()
        self.conexoes = []

    def test_duzentos_enderecos_que_reabrem_o_que_e_cortado(self):
        self.iniciar()
        token = self.membro_que_volta("volta", 0)
        # 200 addresses, two silent connections each, reopened as soon as they are cut: 400
        # connections wanted where the host keeps 20 that have not entered.
        r = self.fio(Rodizio(LAN, enderecos(200), por_origem=2))
        self.em_ataque(r)
        self.entram(0, token)
        self.assertGreater(r.tentativas, 400, "the strangers never churned")

    def test_enderecos_que_seguram_e_enderecos_que_entram_e_saem(self):
        self.iniciar()
        token = self.membro_que_volta("volta", 0)
        # 40 addresses holding two silent connections each, and 10 that join with a new id and
        # leave at once, again and again: entering does not let an address cut again sooner.
        seguram = self.fio(Rodizio(LAN, enderecos(40), por_origem=2))
        giram = self.fio(Rodizio(LAN, enderecos(10, primeiro=3), codigo=CODIGO))
        self.em_ataque(seguram)
        self.assertTrue(ate_que(lambda: giram.juntadas >= 5, 30), (giram.tentativas, giram.juntadas))
        self.entram(1, token)

    def test_estranhos_em_espera_nao_fecham_a_lista(self):
        self.iniciar()
        token = self.membro_que_volta("volta", 0)
        # 20 addresses, each joining once with a new device id and waiting, answering pings:
        # every waiting place taken.
        estranhos = [self.fio(Segurador(LAN, de(5, 1 + k), quantas=1, codigo=CODIGO, em_espera=1)) for k in range(20)]
        self.assertTrue(ate_que(lambda: sum(v["status"] == "waiting" for v in self.vagas().values()) >= 20, 30))
        # A returning member still gets in at once.
        t = Telefone(LAN, de(9, 40))
        self.assertTrue(t.abrir())
        t.enviar(join("volta", CODIGO, ownership_token=token))
        pedido = self.q.esperar(lambda e: e.get("evento") == "iem_resolve_join_snapshot" and
                                e["payload"]["device_id"] == "volta")["payload"]
        self.q.chamar("iem_provide_join_snapshot", {"requestId": pedido["request_id"], "response": {
            "sends": [], "master": 0, "fx": [], "status": "keep"}})
        self.assertEqual(t.esperar_tipo("session_approved")["aux_index"], 0)
        t.fechar()
        # A new musician, whose name and id carry what renders as nothing, takes the place of
        # a stranger at once: each of them has put a new device in the table of late, its
        # address none.
        n = Telefone(LAN, de(9, 41))
        self.assertTrue(n.abrir())
        n.enviar(join("nova\uFFF9\U000E0041", CODIGO, "Nova\u00AD\u3164\U000E0020", device_label="Tel\uFFFB"))
        m = n.esperar(lambda m: m.get("type") in ("waiting", "join_rejected"))
        self.assertEqual(m.get("reason", m["type"]), "waiting")
        pendente = self.q.esperar(lambda m: m.get("evento") == "iem_slot_pending" and
                                  m["payload"]["device_id"] == "nova")["payload"]
        self.assertEqual((pendente["name"], pendente.get("device_label", "Tel")), ("Nova", "Tel"))
        v = self.vagas()
        self.assertEqual(v["nova"]["status"], "waiting")
        self.assertLessEqual(sum(x["status"] == "waiting" for x in v.values()), 20)
        self.aprovar("nova", 1)
        self.assertEqual(n.esperar_tipo("session_approved")["aux_index"], 1)
        self.assertTrue(all(e.juntadas >= 1 for e in estranhos))
        n.fechar()

    def test_eventos_de_estranhos_limitados_para_o_host_inteiro(self):
        self.iniciar()
        q = self.q
        # 200 addresses, each connection joining with a new id, reporting a gap and leaving at
        # once: each address within its own allowance, together far past the host's.
        giram = self.fio(Rodizio(LAN, enderecos(200), codigo=CODIGO, pausa=0.05))
        self.assertTrue(ate_que(lambda: giram.juntadas >= 50 and giram.tentativas >= 2000, 60),
                        (giram.tentativas, giram.juntadas))
        # A window of a fixed number of the strangers' joins, however long this machine takes,
        # from the first of the program's lines not read yet.
        self.lidas()
        antes, inicio = len(q.todas), time.monotonic()
        primeira = giram.juntadas
        self.assertTrue(ate_que(lambda: giram.juntadas - primeira >= 2000, 90), giram.juntadas - primeira)
        # Meanwhile a new musician's summary still reaches the page.
        def vista():
            c = telefone_lento(LAN, de(9, 50), join("vista", CODIGO, "Vista"))
            if c is None:
                return False
            self.conexoes.append(c)
            m = esperar_tipo(c, ("waiting", "join_rejected"))
            return m is not None and m["type"] == "waiting"
        self.assertIsNotNone(self.tentar(vista))
        q.esperar(lambda e: e.get("evento") == "iem_slot_pending" and e["payload"]["device_id"] == "vista", 30)
        # The window ends once what the program wrote until now has been read.
        duracao = time.monotonic() - inicio
        eventos = self.lidas()[antes:]
        vagas = [e for e in eventos if e.get("evento") in ("iem_slot_pending", "iem_slot_updated") and
                 e["payload"].get("device_id", "").startswith("giro-")]
        relatos = [e for e in eventos if e.get("evento") == "iem_bridge_gap"]
        juntadas = giram.juntadas - primeira
        # Summaries within the host's allowance over the window (a second's slack for what was
        # on its way at either end), each followed by a departure, and the departures of those
        # the page heard of just before the window.
        limite = 2 * (VAGAS_DE_UMA_VEZ + VAGAS_POR_SEGUNDO * (duracao + 1)) + VAGAS_DE_UMA_VEZ
        self.assertLessEqual(len(vagas), limite, (len(vagas), juntadas, duracao))
        self.assertLessEqual(len(relatos), RELATOS_DE_UMA_VEZ + RELATOS_POR_SEGUNDO * (duracao + 1),
                             (len(relatos), juntadas, duracao))


class RemotoRodizio(Base):
    def tablets_entram(self, quantos, primeiro):
        atrasos = [0.02 + 0.05 * k / max(1, quantos - 1) for k in range(quantos)]
        random.Random(quantos).shuffle(atrasos)
        tentativas = []
        for k, atraso in enumerate(atrasos):
            origem = de(9, primeiro + k)
            tentativas.append(self.tentar(lambda: tablet_lento(LAN, CHAVE_DO_TABLET, origem, atraso, "Tablet %d" % k)))
        self.assertNotIn(None, tentativas, list(zip(atrasos, tentativas)))

    def ligar(self):
        r = self.q.chamar("studio_remoto_ligar", {"chave": CHAVE_DO_TABLET.hex(), "nome": "Estúdio"})
        self.assertEqual(r["ok"]["porta"], PORTA_REMOTO)

    def test_tablet_entre_dez_e_quarenta_enderecos_que_reabrem(self):
        self.ligar()
        # Ten addresses, each holding one connection without a proof and reopening it the moment
        # it is cut; then forty.
        dez = self.fio(Rodizio(LAN, enderecos(10), porta=PORTA_REMOTO, pausa=0.02))
        self.em_ataque(dez, cortes=10)
        self.tablets_entram(8, 10)
        quarenta = self.fio(Rodizio(LAN, enderecos(30, primeiro=3), porta=PORTA_REMOTO, pausa=0.02))
        self.em_ataque(quarenta, cortes=30)
        self.tablets_entram(12, 30)


class NoNamespace(unittest.TestCase):
    def test_rodizio(self):
        rodar_no_namespace(self, __file__, BINARIO, PARTE, DENTRO, prazo=280)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == DENTRO:
        sys.argv.pop(1)
        no_namespace()
    else:
        unittest.main(defaultTest="NoNamespace")
