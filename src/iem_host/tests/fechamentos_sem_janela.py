"""Every way the in-ear-monitor host closes a phone's connection itself, against phones that
never finish the close (tests/peers/telefone_sem_fechamento.py, written from RFC 6455 and the
phone protocol): a connection that never joins, a wrong manager proof, the session's stop, the
operator's removal of a musician whose phone sleeps or answers late, a phone taking its device
over with the token, and an approved phone coming back twice. After each one the program must
still be running and answering the page and new phones. Through the headless shell, inside a
network namespace of its own; the program is the one given (the test build, or the build users
run)."""
import os
import shutil
import subprocess
import sys
import time
import unittest

AQUI = os.path.dirname(os.path.abspath(__file__))
RAIZ = os.environ.get("QZ_RAIZ", os.path.join(AQUI, "..", "..", ".."))
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402
from namespace_de_rede import rodar_no_namespace  # noqa: E402
from telefone_sem_fechamento import TelefoneSemFechamento  # noqa: E402

BINARIO = sys.argv.pop(1) if len(sys.argv) > 1 else None
DENTRO = "--no-namespace"
LAN = "10.77.0.1"
CODIGO = "IEM-TEST"


def de(k):
    """An address of the namespace's LAN, for one phone."""
    return "10.77.0.%d" % k


class Fechamentos(unittest.TestCase):
    def setUp(self):
        self.q = CascaSemJanela(BINARIO)
        self.telefones = []
        self.novos = 0
        r = self.q.chamar("iem_start_session", {"channelCount": 4, "auxCount": 4, "code": CODIGO}, prazo=30)
        self.assertIn("ok", r)

    def tearDown(self):
        for t in self.telefones:
            t.fechar()
        if self.q.proc.poll() is None:
            self.q.chamar("iem_stop_session")
            codigo = self.q.fechar()
        else:
            codigo = self.q.proc.wait()
        self.q.__exit__()
        self.assertEqual(codigo, 0, "qz-control ended with %s: %r" % (codigo, self.q.erros[-10:]))

    def telefone(self, origem, **opcoes):
        t = TelefoneSemFechamento(LAN, origem=de(origem), **opcoes)
        self.telefones.append(t)
        return t

    def aprovado(self, origem, dispositivo, aux):
        """A musician's phone that joins and is approved; the phone and its token."""
        t = self.telefone(origem)
        t.entrar(dispositivo, CODIGO, nome=dispositivo.title())
        self.assertTrue(t.esperar_tipo("waiting"), t.recebidas)
        self.q.esperar(lambda m: m.get("evento") == "iem_slot_pending" and m["payload"]["device_id"] == dispositivo)
        r = self.q.chamar("iem_approve_musician", {
            "deviceId": dispositivo, "auxIndex": aux, "kind": "member", "channelNames": ["a", "b", "c", "d"],
            "channelColors": ["1", "2", "3", "4"], "sends": [1000] * 4, "master": 80, "auxLinked": False,
            "pans": [], "links": [], "digi": None, "fx": [], "auxLabel": "Aux"})
        self.assertIsNone(r.get("ok", r))
        ap = t.esperar_tipo("session_approved")
        self.assertTrue(ap, t.recebidas)
        return t, ap["ownership_token"]

    def de_volta(self, origem, dispositivo, token):
        """The same musician's phone back with its token; the page keeps the host's mix."""
        t = self.telefone(origem)
        t.entrar(dispositivo, CODIGO, token=token)
        pedido = self.q.esperar(lambda m: m.get("evento") == "iem_resolve_join_snapshot" and
                                m["payload"]["device_id"] == dispositivo)
        r = self.q.chamar("iem_provide_join_snapshot", {"requestId": pedido["payload"]["request_id"],
                                                        "response": {"sends": [], "master": 0, "fx": [], "status": "keep"}})
        self.assertIsNone(r.get("ok", r))
        self.assertTrue(t.esperar_tipo("session_approved"), t.recebidas)
        return t

    def fechado_sem_resposta(self, t, prazo=5):
        """The host sent its Close frame, got no answer (or a late one) and dropped the socket;
        a moment later the program is still there."""
        self.assertTrue(t.esperar_close(prazo), "the host never closed the phone's connection")
        self.assertTrue(t.esperar_fim(5), "the host never dropped the phone's socket")
        time.sleep(0.2)
        self.vivo()

    def vivo(self):
        self.assertIsNone(self.q.proc.poll(), "qz-control ended with %s: %r" % (self.q.proc.poll(), self.q.erros[-10:]))

    def vivo_e_atendendo(self):
        """The program still runs, answers the page, and lets a new phone join."""
        self.vivo()
        self.assertIn("ok", self.q.chamar("iem_session_info", prazo=10))
        self.novos += 1
        t = self.telefone(90 + self.novos)
        t.entrar("novo-%d" % self.novos, CODIGO, nome="Novo %d" % self.novos)
        self.assertTrue(t.esperar_tipo("waiting"), t.recebidas)
        self.vivo()

    def test_conexao_que_nao_entra(self):
        # Any device on the network: the upgrade, then nothing; the host closes it after 10 s.
        t = self.telefone(10)
        self.fechado_sem_resposta(t, prazo=20)
        self.vivo_e_atendendo()

    def test_prova_de_gerente_errada(self):
        # A stranger with no code and no key.
        t = self.telefone(11)
        t.enviar({"type": "gerente_pedido"})
        self.assertTrue(t.esperar_tipo("gerente_desafio"), t.recebidas)
        t.enviar({"type": "gerente_prova", "prova": "00" * 32, "nome": "x"})
        self.assertTrue(t.esperar_tipo("gerente_recusado"), t.recebidas)
        self.fechado_sem_resposta(t)
        self.vivo_e_atendendo()

    def test_fim_da_sessao_com_um_telefone(self):
        t, _ = self.aprovado(12, "ana", 0)
        self.assertIsNone(self.q.chamar("iem_stop_session")["ok"])
        self.assertTrue(t.esperar_tipo("session_closed"), t.recebidas)
        self.fechado_sem_resposta(t)
        self.vivo()
        self.assertIsNone(self.q.chamar("iem_session_info")["ok"])
        r = self.q.chamar("iem_start_session", {"channelCount": 4, "auxCount": 4, "code": CODIGO}, prazo=30)
        self.assertIn("ok", r)
        self.vivo_e_atendendo()

    def test_remover_musicos_cujos_telefones_dormem_ou_respondem_tarde(self):
        dorme, _ = self.aprovado(13, "ana", 0)
        self.assertIsNone(self.q.chamar("iem_remove_musician", {"deviceId": "ana", "reason": "fim"})["ok"])
        self.assertEqual(dorme.esperar_tipo("member_removed"), {"type": "member_removed", "reason": "fim"})
        self.fechado_sem_resposta(dorme)
        self.vivo_e_atendendo()
        tarde, _ = self.aprovado(14, "bia", 1)
        tarde.responder_close_apos = 0.5
        self.assertIsNone(self.q.chamar("iem_remove_musician", {"deviceId": "bia", "reason": "fim"})["ok"])
        self.fechado_sem_resposta(tarde)
        self.vivo_e_atendendo()

    def test_telefone_que_toma_o_aparelho_com_o_token(self):
        antigo, token = self.aprovado(15, "ana", 0)
        self.de_volta(16, "ana", token)
        self.fechado_sem_resposta(antigo)
        self.vivo_e_atendendo()

    def test_aprovado_que_volta_duas_vezes(self):
        primeiro, token = self.aprovado(17, "ana", 0)
        segundo = self.de_volta(17, "ana", token)
        self.fechado_sem_resposta(primeiro)
        self.de_volta(17, "ana", token)
        self.fechado_sem_resposta(segundo)
        self.vivo_e_atendendo()


def no_namespace():
    ip = shutil.which("ip") or "/usr/sbin/ip"
    subprocess.run([ip, "addr", "add", LAN + "/24", "dev", "lo"], check=True)
    suite = unittest.TestLoader().loadTestsFromTestCase(Fechamentos)
    r = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if r.wasSuccessful() else 1)


class FechamentosNoNamespace(unittest.TestCase):
    def test_fechamentos(self):
        rodar_no_namespace(self, __file__, BINARIO, DENTRO, prazo=240)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == DENTRO:
        sys.argv.pop(1)
        no_namespace()
    else:
        unittest.main(defaultTest="FechamentosNoNamespace")
