"""Strangers on the network against the in-ear-monitor host's members, through the headless
shell, inside a network namespace of its own. The phones are the hostile clients of
hostil_membros.py, written from the phone protocol; each case checks what the operator's page
and the real phone see."""
import hashlib
import hmac
import os
import shutil
import subprocess
import sys
import time
import unittest

AQUI = os.path.dirname(os.path.abspath(__file__))
RAIZ = os.environ.get("QZ_RAIZ", os.path.join(AQUI, "..", "..", ".."))
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
sys.path.insert(0, AQUI)
from casca_sem_janela import CascaSemJanela  # noqa: E402
from hostil_membros import (TelefoneHostil, agir_como, ciclos_com_ids_inventados, esperas_de_um_endereco,  # noqa: E402
                            prova_recusada_e_insistir, tomar_id_sem_token, um_id_atras_do_outro)
from namespace_de_rede import rodar_no_namespace  # noqa: E402

BINARIO = sys.argv.pop(1) if len(sys.argv) > 1 else None
DENTRO = "--no-namespace"
HOST = "10.77.0.1"  # the host's LAN address; phones come from 10.77.0.2 and on
CODIGO = "IEM-TEST"
QUATRO_PANS = [100, 120, 80, 100]


def iniciar(q, **extra):
    args = {"channelCount": 4, "auxCount": 2, "code": CODIGO}
    args.update(extra)
    r = q.chamar("iem_start_session", args, prazo=30)
    assert "ok" in r, r
    return r["ok"]


def aprovar(q, dispositivo, aux, pans=QUATRO_PANS):
    """The operator's approval, with the mix the page read from the console."""
    return q.chamar("iem_approve_musician", {
        "deviceId": dispositivo, "auxIndex": aux, "kind": "member", "channelNames": ["a", "b", "c", "d"],
        "channelColors": ["1", "2", "3", "4"], "sends": [1000, 1000, 1000, 1000], "master": 80, "auxLinked": False,
        "pans": pans, "links": [], "digi": None, "fx": [], "auxLabel": "Aux %d" % (aux + 1)})


def evento(q, nome, dispositivo, prazo=10, **campos):
    return q.esperar(lambda m: m.get("evento") == nome and m["payload"].get("device_id") == dispositivo and
                     all(m["payload"].get(k) == v for k, v in campos.items()), prazo)["payload"]


def aprovado(q, dispositivo, aux, nome, origem, pans=QUATRO_PANS):
    """A musician's phone that joins and is approved; its approval message."""
    t = TelefoneHostil(HOST, origem=origem)
    t.entrar(dispositivo, CODIGO, nome=nome)
    assert t.esperar_tipo("waiting"), t.recebidas
    evento(q, "iem_slot_pending", dispositivo)
    r = aprovar(q, dispositivo, aux, pans)
    assert r.get("ok", "x") is None, r
    ap = t.esperar_tipo("session_approved")
    assert ap, t.recebidas
    evento(q, "iem_slot_updated", dispositivo, status="connected")
    return t, ap


def readmitir(q, t, dispositivo, token):
    """A returning phone with its token; the page answers that the host's mix stands."""
    t.entrar(dispositivo, CODIGO, token=token)
    pedido = q.esperar(lambda m: m.get("evento") == "iem_resolve_join_snapshot" and
                       m["payload"]["device_id"] == dispositivo)["payload"]
    r = q.chamar("iem_provide_join_snapshot", {"requestId": pedido["request_id"],
                                               "response": {"sends": [], "master": 0, "fx": [], "status": "keep"}})
    assert r.get("ok", "x") is None, r
    return t.esperar_tipo("session_approved")


def pedido_de_reivindicacao(q, dispositivo, prazo=10):
    """The operator's view of a phone that named `dispositivo`'s device without its token: a
    device of its own, whose id is not the member's."""
    return q.esperar(lambda m: m.get("evento") == "iem_slot_pending" and m["payload"]["device_id"] != dispositivo and
                     m["payload"]["device_id"].startswith(dispositivo), prazo)["payload"]


def prova_do_gerente(chave, nonce_hex):
    return hmac.new(chave, b"QZ-GERENTE1" + bytes.fromhex(nonce_hex), hashlib.sha256).hexdigest()


def vagas(q):
    return {v["device_id"]: v for v in q.chamar("iem_list_slots")["ok"]}


def lotes(q, desde, evento_="musician_aux_send_batch"):
    """Every (aux, channel, value) the page was handed in batches after output index `desde`."""
    try:
        q.esperar(lambda m: False, prazo=0.05)
    except TimeoutError:
        pass
    return {(e["aux_index"], e["channel"], e["value"]) for m in q.todas[desde:] if m.get("evento") == evento_
            for e in m["payload"]}


def chega_ao_lote(q, desde, entrada, evento_="musician_aux_send_batch", prazo=10):
    fim = time.monotonic() + prazo
    while time.monotonic() < fim:
        if entrada in lotes(q, desde, evento_):
            return True
    return False


class MembrosHostis(unittest.TestCase):
    def setUp(self):
        self.q = CascaSemJanela(BINARIO)
        self.telefones = []

    def tearDown(self):
        for t in self.telefones:
            t.fechar()
        self.q.chamar("iem_stop_session")
        self.assertEqual(self.q.fechar(), 0)
        self.q.__exit__()

    def guardar(self, *ts):
        self.telefones.extend(ts)
        return ts[0] if len(ts) == 1 else ts

    def aprovado_que_saiu(self, dispositivo, aux, nome, origem):
        """A musician approved on the aux whose phone then went; its token."""
        t, ap = aprovado(self.q, dispositivo, aux, nome, origem)
        t.fechar()
        evento(self.q, "iem_slot_updated", dispositivo, status="disconnected")
        return ap["ownership_token"]

    def estranho_com_o_id(self, dispositivo, origem):
        s, primeira = tomar_id_sem_token(HOST, CODIGO, dispositivo, origem=origem)
        self.guardar(s)
        self.assertEqual(primeira["type"], "waiting")
        return s

    def test_a_vaga_e_da_conexao_que_a_tem(self):
        q = self.q
        iniciar(q)
        token_a = self.aprovado_que_saiu("dev-a", 0, "Ana", "10.77.0.2")
        # A stranger names A's device without the token: it may wait, but A's entry keeps its
        # name and label and the stranger hears nothing of it.
        s = self.estranho_com_o_id("dev-a", "10.77.0.9")
        v = vagas(q)["dev-a"]
        self.assertEqual((v["name"], v["device_label"], v["ownership_token"]), ("Ana", "", token_a))
        self.assertEqual(s.do_tipo("renomeado"), [])

        # A comes back with its token: readmitted, and the stranger's connection loses the
        # member and is closed.
        a2 = self.guardar(TelefoneHostil(HOST, origem="10.77.0.2"))
        self.assertEqual(readmitir(q, a2, "dev-a", token_a)["ownership_token"], token_a)
        self.assertTrue(s.esperar_fim(5), "the stranger still holds A's connection")
        # Whatever it sends changes nothing of A: no master at the top, no +10 dB, no leave.
        desde = len(q.todas)
        agir_como(s, 0)
        a2.enviar({"type": "aux_send", "channel": 3, "value": 1111, "s": 1})
        self.assertTrue(chega_ao_lote(q, desde, (0, 3, 1111)))
        time.sleep(0.2)
        envios = lotes(q, desde)
        self.assertNotIn((0, 65535, 100), envios)
        self.assertNotIn((0, 1, 1300), envios)
        self.assertNotIn((0, 2, 1300), envios)
        v = vagas(q)["dev-a"]
        self.assertEqual((v["status"], v["left"], v["name"], v["aux_index"]), ("connected", False, "Ana", 0))

        # A stranger who named B's device waits as a device of its own: approving it never hands
        # it B's token, and B's token still opens B's entry (whose aux the operator gave away).
        token_b = self.aprovado_que_saiu("dev-b", 1, "Bia", "10.77.0.3")
        s2 = self.estranho_com_o_id("dev-b", "10.77.0.10")
        pedido = pedido_de_reivindicacao(q, "dev-b")
        self.assertIsNone(aprovar(q, pedido["device_id"], 1).get("ok", "x"))
        ap2 = s2.esperar_tipo("session_approved")
        self.assertRegex(ap2["ownership_token"], "^[0-9a-f]{32}$")
        self.assertNotEqual(ap2["ownership_token"], token_b)
        b2 = self.guardar(TelefoneHostil(HOST, origem="10.77.0.3"))
        b2.entrar("dev-b", CODIGO, token=token_b)
        r = b2.esperar(lambda ms: ms[0] if ms else None)
        self.assertEqual((r["type"], r.get("aux_index")), ("aux_busy", 1), r)
        self.assertEqual(vagas(q)["dev-b"]["ownership_token"], token_b)

        # A copy of A's token re-binds A's device: A's older connection loses it and is closed,
        # and only the connection that holds the member mixes.
        c = self.guardar(TelefoneHostil(HOST, origem="10.77.0.11"))
        self.assertEqual(readmitir(q, c, "dev-a", token_a)["aux_index"], 0)
        self.assertTrue(a2.esperar_fim(5), "two connections act as A")
        desde = len(q.todas)
        a2.enviar({"type": "master", "value": 7, "s": 2})
        c.enviar({"type": "master", "value": 55, "s": 1})
        self.assertTrue(chega_ao_lote(q, desde, (0, 65535, 55)))
        self.assertNotIn((0, 65535, 7), lotes(q, desde))

    def test_um_id_sem_o_token_pede_como_um_aparelho_novo(self):
        q = self.q
        iniciar(q, auxCount=4)
        token_a = self.aprovado_que_saiu("dev-a", 0, "Ana", "10.77.0.2")
        desde = len(q.todas)
        # Device ids travel in clear: a stranger names A's device, with no token.
        s = self.estranho_com_o_id("dev-a", "10.77.0.9")
        pedido = pedido_de_reivindicacao(q, "dev-a")
        self.assertEqual((pedido["name"], pedido["approved_aux"], pedido["kind"], pedido["ownership_token"]),
                         ("Intruso", None, "guest", None))
        self.assertFalse([m for m in q.todas[desde:] if m.get("evento") in ("iem_slot_pending", "iem_slot_updated") and
                          m["payload"].get("name") == "Ana"])
        # The operator lets it in on aux 2: it gets an entry and a token of its own.
        self.assertIsNone(aprovar(q, pedido["device_id"], 2).get("ok", "x"))
        ap = s.esperar_tipo("session_approved")
        self.assertEqual(ap["aux_index"], 2)
        self.assertNotEqual(ap["ownership_token"], token_a)
        # A's own phone comes back with its token, to its own aux, and both mix.
        a2 = self.guardar(TelefoneHostil(HOST, origem="10.77.0.2"))
        self.assertEqual(readmitir(q, a2, "dev-a", token_a)["aux_index"], 0)
        v = vagas(q)
        self.assertEqual((v["dev-a"]["status"], v["dev-a"]["aux_index"], v["dev-a"]["name"], v["dev-a"]["ownership_token"]),
                         ("connected", 0, "Ana", token_a))
        self.assertEqual((v[pedido["device_id"]]["status"], v[pedido["device_id"]]["aux_index"]), ("connected", 2))
        self.assertFalse(s.fechada.is_set())
        desde = len(q.todas)
        a2.enviar({"type": "aux_send", "channel": 1, "value": 1111, "s": 1})
        s.enviar({"type": "aux_send", "channel": 1, "value": 222, "s": 1})
        self.assertTrue(chega_ao_lote(q, desde, (0, 1, 1111)))
        self.assertTrue(chega_ao_lote(q, desde, (2, 1, 222)))

    def test_nomes_e_ids_chegam_limpos(self):
        q = self.q
        iniciar(q)
        # Overrides, isolates, marks, zero-width characters, C0 and C1 controls and NUL.
        sujos = "\u202e\u2066A\u200bn\u200d\u2069a\u0000\u0007\u0085\u202a\ufeff\u200e"
        t = self.guardar(TelefoneHostil(HOST, origem="10.77.0.2"))
        t.entrar("dev" + sujos + "-x", CODIGO, nome=sujos + " Bia", rotulo="Tel" + sujos)
        self.assertTrue(t.esperar_tipo("waiting"), t.recebidas)
        v = evento(q, "iem_slot_pending", "devAna-x")
        self.assertEqual((v["name"], v["device_label"]), ("Ana Bia", "TelAna"))
        t.enviar({"type": "name", "name": "Ci" + sujos})
        self.assertEqual(evento(q, "iem_slot_pending", "devAna-x", name="CiAna")["device_label"], "TelAna")
        self.assertEqual(set(vagas(q)), {"devAna-x"})
        # A device id longer than 64 characters is refused; 64 are taken.
        for dispositivo, esperado in (("d" * 65, "bad_device"), ("é" * 65, "bad_device"), ("x" * 60000, "bad_device"),
                                      ("\u200b\u202e\u0000" * 5, "bad_device"), ("d" * 64, "waiting")):
            antes = len(t.recebidas)
            t.entrar(dispositivo, CODIGO)
            r = t.esperar(lambda ms: ms[antes] if len(ms) > antes else None)
            self.assertEqual(r.get("reason", r["type"]), esperado, len(dispositivo))
        self.assertEqual(set(vagas(q)), {"d" * 64})

    def test_gerente_prova_de_novo_com_novo_desafio(self):
        q = self.q
        iniciar(q)
        chave = bytes(range(32))
        self.assertIsNone(q.chamar("iem_gerente_chave", {"chave": chave.hex()})["ok"])
        g = self.guardar(TelefoneHostil(HOST, origem="10.77.0.2"))
        for k, nome in enumerate(("Gerente", "Outro\u202e\u200b nome")):
            antes = len(g.recebidas)
            g.enviar({"type": "gerente_pedido"})
            desafio = g.esperar(lambda ms: next((m for m in ms[antes:] if m["type"] == "gerente_desafio"), None))
            self.assertTrue(desafio, g.recebidas)
            g.enviar({"type": "gerente_prova", "prova": prova_do_gerente(chave, desafio["nonce"]), "nome": nome})
            r = g.esperar(lambda ms: next((m for m in ms[antes:] if m["type"] in ("gerente_ok", "gerente_recusado")), None))
            self.assertEqual(r and r["type"], "gerente_ok", g.recebidas)
        entradas = [q.esperar(lambda m: m.get("evento") == "monitor_gerente")["payload"] for _ in range(2)]
        self.assertEqual([(e["entrou"], e["nome"]) for e in entradas], [(True, "Gerente"), (True, "Outro nome")])
        # Still a manager on the same connection: its state arrives, its actions reach the page.
        self.assertEqual(q.chamar("iem_gerente_estado", {"estado": {"cena": 2}})["ok"], 1)
        self.assertEqual(g.esperar_tipo("gerente_estado")["estado"], {"cena": 2})
        g.enviar({"type": "gerente_acao", "acao": "x"})
        self.assertEqual(q.esperar(lambda m: m.get("evento") == "monitor_gerente_acao")["payload"]["acao"], "x")
        self.assertFalse(g.fechada.is_set())

    def test_estranhos_nao_enchem_a_tabela(self):
        q = self.q
        iniciar(q)
        # Phones that join with invented ids and leave: each entry goes with its phone.
        self.assertEqual(ciclos_com_ids_inventados("127.0.0.1", CODIGO, 300, origem="127.0.0.2"), {"waiting": 300})
        self.assertEqual(vagas(q), {})
        # One connection that tries id after id holds one waiting place.
        t = self.guardar(TelefoneHostil(HOST, origem="10.77.0.3"))
        self.assertEqual(um_id_atras_do_outro(t, CODIGO, 30), {"waiting": 30})
        self.assertEqual(len(vagas(q)), 1)
        # One address holds two waiting places, whatever its connections; the connections whose
        # joins were refused have not entered, and past two of those the host takes no more
        # from that address.
        telefones, respostas = esperas_de_um_endereco(HOST, CODIGO, 5, "10.77.0.4")
        self.guardar(*telefones)
        self.assertEqual(respostas, ["waiting"] * 2 + ["session_full"] * 2 + ["recusada"])
        self.assertEqual(sum(v["status"] == "waiting" for v in vagas(q).values()), 3)
        # A new musician from another address joins and is approved.
        n, ap = aprovado(q, "dev-novo", 0, "Novo", "10.77.0.5")
        self.guardar(n)
        self.assertEqual(ap["aux_index"], 0)

    def test_remover_um_musico_abre_a_vaga(self):
        q = self.q
        lembrados = [{"device_id": "m%03d" % i, "name": "M%d" % i, "approved_aux": 0, "kind": "member",
                      "ownership_token": "%032x" % i} for i in range(256)]
        iniciar(q, knownMembers=lembrados)
        n = self.guardar(TelefoneHostil(HOST, origem="10.77.0.2"))
        n.entrar("dev-novo", CODIGO, nome="Novo")
        self.assertEqual(n.esperar_tipo("join_rejected")["reason"], "session_full")
        self.assertIsNone(q.chamar("iem_remove_musician", {"deviceId": "m007", "reason": "fim"})["ok"])
        self.assertNotIn("m007", set(vagas(q)))
        antes = len(n.recebidas)
        n.entrar("dev-novo", CODIGO, nome="Novo")
        self.assertEqual(n.esperar(lambda ms: ms[antes] if len(ms) > antes else None)["type"], "waiting")
        self.assertIsNone(aprovar(q, "dev-novo", 1).get("ok", "x"))
        self.assertEqual(n.esperar_tipo("session_approved")["aux_index"], 1)

    def test_codigo_da_sessao_tem_limite(self):
        q = self.q
        # The operator's code holds at most 64 bytes: one more is refused before anything opens.
        longo = "C" * 65
        r = q.chamar("iem_start_session", {"channelCount": 4, "auxCount": 2, "code": longo}, prazo=30)
        self.assertEqual(r.get("erro"), "O código da sessão tem no máximo 64 bytes", r)
        codigo = "C" * 64
        self.assertEqual(iniciar(q, code=codigo)["code"], codigo)
        # Joins whose code is longer than that are refused, whatever the code begins with, and
        # leave nothing in the table; the same connection then joins with the code.
        t = self.guardar(TelefoneHostil(HOST, origem="10.77.0.2"))
        desde = len(q.todas)
        for k, enviado in enumerate((codigo + "x", codigo + "C", codigo * 900, "C" * 60000)):
            antes = len(t.recebidas)
            t.entrar("dev-longo-%d" % k, enviado, nome="Longo")
            r = t.esperar(lambda ms: ms[antes] if len(ms) > antes else None)
            self.assertEqual((r["type"], r.get("reason")), ("join_rejected", "bad_code"), len(enviado))
        self.assertEqual(vagas(q), {})
        self.assertFalse([m for m in q.todas[desde:] if m.get("evento") == "iem_slot_pending"])
        antes = len(t.recebidas)
        t.entrar("dev-certo", codigo, nome="Certo")
        self.assertEqual(t.esperar(lambda ms: ms[antes] if len(ms) > antes else None)["type"], "waiting")
        self.assertEqual(set(vagas(q)), {"dev-certo"})

    def test_prova_recusada_encerra_a_conexao(self):
        q = self.q
        iniciar(q)
        self.assertIsNone(q.chamar("iem_gerente_chave", {"chave": "ab" * 32})["ok"])
        recusas, pongs, fechou = prova_recusada_e_insistir(HOST, 200, origem="10.77.0.2")
        self.assertTrue(fechou)
        self.assertEqual((recusas, pongs), (1, 0))
        time.sleep(0.2)
        self.assertEqual(sum("[gerente] prova recusada" in linha for linha in q.erros), 1)

    def test_pan_numa_aux_que_nao_tem_pan(self):
        q = self.q
        iniciar(q)
        a, _ = aprovado(q, "dev-a", 0, "Ana", "10.77.0.2")
        # On the console B's aux has no pan at all (as on an X32's even bus): the page's mix
        # gives no pan for any channel.
        b, ap = aprovado(q, "dev-b", 1, "Bia", "10.77.0.3", pans=[None] * 4)
        self.guardar(a, b)
        self.assertEqual(ap["pans"], [None] * 4)
        desde = len(q.todas)
        b.enviar({"type": "aux_pan", "channel": 1, "value": 150, "s": 1})
        b.enviar({"type": "escrever", "caminho": "entrada/2/envio/aux/2/pan", "valor": 20, "s": 2})
        b.enviar({"type": "aux_send", "channel": 1, "value": 1100, "s": 3})
        a.enviar({"type": "aux_pan", "channel": 1, "value": 150, "s": 1})
        recusas = b.esperar(lambda ms: [m for m in ms if m["type"] == "recusado"][1:] and
                            [m["caminho"] for m in ms if m["type"] == "recusado"])
        self.assertEqual(recusas, ["entrada/1/envio/aux/2/pan", "entrada/2/envio/aux/2/pan"])
        self.assertTrue(b.esperar(lambda ms: any(m["type"] == "ack" and m["s"] == 3 for m in ms)))
        self.assertTrue(chega_ao_lote(q, desde, (0, 1, 150), "musician_aux_pan_batch"))
        self.assertTrue(chega_ao_lote(q, desde, (1, 1, 1100)))
        self.assertFalse([e for e in lotes(q, desde, "musician_aux_pan_batch") if e[0] == 1])


def no_namespace():
    ip = shutil.which("ip") or "/usr/sbin/ip"
    subprocess.run([ip, "addr", "add", HOST + "/24", "dev", "lo"], check=True)
    for n in range(2, 16):
        subprocess.run([ip, "addr", "add", "10.77.0.%d/32" % n, "dev", "lo"], check=True)
    suite = unittest.TestLoader().loadTestsFromTestCase(MembrosHostis)
    r = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if r.wasSuccessful() else 1)


class MembrosHostisNoNamespace(unittest.TestCase):
    def test_membros_hostis(self):
        rodar_no_namespace(self, __file__, BINARIO, DENTRO, prazo=240)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == DENTRO:
        sys.argv.pop(1)
        no_namespace()
    else:
        unittest.main(defaultTest="MembrosHostisNoNamespace")
