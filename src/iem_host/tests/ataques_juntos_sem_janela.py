"""Every stranger's attack on the in-ear-monitor host at once, through the headless shell,
inside a network namespace of its own, while two approved musicians keep mixing: a stranger
who copied their device ids, a phone cycling join and leave with invented ids, seven addresses
holding every connection they can with strangers left waiting, and a phone flooding the page
with events. The attackers are the hostile clients of hostil_membros.py and hostil_conexoes.py,
written from the phone protocol; the case checks what the musicians, a newcomer and the page's
calls see."""
import os
import shutil
import statistics
import subprocess
import sys
import time
import unittest

AQUI = os.path.dirname(os.path.abspath(__file__))
RAIZ = os.environ.get("QZ_RAIZ", os.path.join(AQUI, "..", "..", ".."))
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
sys.path.insert(0, AQUI)
from casca_sem_janela import CascaSemJanela, ate_que  # noqa: E402
from hostil_conexoes import Segurador, TelefoneBarulhento  # noqa: E402
from hostil_membros import Ciclador, Impostor, TelefoneHostil  # noqa: E402
from namespace_de_rede import rodar_no_namespace  # noqa: E402

BINARIO = sys.argv.pop(1) if len(sys.argv) > 1 else None
DENTRO = "--no-namespace"
LAN = "10.77.0.1"
CODIGO = "IEM-TEST"
# Long enough for the connections that never enter to be closed and opened again.
DURACAO = 14
# Seconds an edit or a push may take to arrive: one that never comes is told from a loaded
# machine's slow one (the times are printed, not held to a bound).
ESPERA = 30


def de(k):
    """An address of the namespace's LAN, for one peer."""
    return "10.77.0.%d" % k


def percentil(valores, p):
    v = sorted(valores)
    return v[min(len(v) - 1, int(p * len(v)))]


class AtaquesJuntos(unittest.TestCase):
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
        self.assertEqual(self.q.fechar(), 0)
        self.q.__exit__()

    def fio(self, f):
        self.fios.append(f)
        f.start()
        return f

    def pendente(self, dispositivo, prazo=20):
        return self.q.esperar(lambda m: m.get("evento") == "iem_slot_pending" and
                              m["payload"]["device_id"] == dispositivo, prazo)["payload"]

    def musico_aprovado(self, origem, dispositivo, aux):
        """A musician's phone that gets in on its first try, waits and is approved."""
        t = TelefoneHostil(LAN, origem=origem)
        self.telefones.append(t)
        t.entrar(dispositivo, CODIGO, nome=dispositivo.title())
        r = t.esperar(lambda ms: ms[0] if ms else None, 10)
        self.assertEqual(r and r["type"], "waiting", t.recebidas)
        self.pendente(dispositivo)
        r = self.q.chamar("iem_approve_musician", {
            "deviceId": dispositivo, "auxIndex": aux, "kind": "member", "channelNames": ["a", "b", "c", "d"],
            "channelColors": ["1", "2", "3", "4"], "sends": [1000, 1000, 1000, 1000], "master": 80,
            "auxLinked": False, "pans": [100, 100, 100, 100], "links": [], "digi": None, "fx": [],
            "auxLabel": "Aux %d" % (aux + 1)})
        self.assertIsNone(r.get("ok", r))
        self.assertTrue(t.esperar_tipo("session_approved", 10), t.recebidas)
        return t

    def lotes(self, desde):
        """Every (aux, channel, value) of the send batches the page received after `desde`."""
        try:
            self.q.esperar(lambda m: False, prazo=0.01)
        except TimeoutError:
            pass
        return {(e["aux_index"], e["channel"], e["value"]) for m in self.q.todas[desde:]
                if m.get("evento") == "musician_aux_send_batch" for e in m["payload"]}

    def editar(self, telefone, aux, canal, valor, s, desde):
        """One fader move of a musician; the time until its batch reached the page, or None."""
        antes = time.monotonic()
        telefone.enviar({"type": "aux_send", "channel": canal, "value": valor, "s": s})
        fim = antes + ESPERA
        while time.monotonic() < fim:
            if (aux, canal, valor) in self.lotes(desde):
                return time.monotonic() - antes
        return None

    def empurrar(self, telefone, aux, canal, valor):
        """One console change pushed by the page; the time until the musician's phone had it."""
        antes = time.monotonic()
        r = self.q.chamar("iem_push_aux_send", {"auxIndex": aux, "channel": canal, "value": valor})
        self.assertIsNone(r.get("ok", r))
        ok = telefone.esperar(lambda ms: any(m.get("type") == "aux_send_update" and m["aux_index"] == aux and
                                             m["channel"] == canal and m["value"] == valor for m in ms), ESPERA)
        return time.monotonic() - antes if ok else None

    def test_dois_musicos_mixam_e_um_novo_entra_durante_os_ataques(self):
        q = self.q
        r = q.chamar("iem_start_session", {"channelCount": 4, "auxCount": 4, "code": CODIGO}, prazo=30)
        self.assertIn("ok", r)
        ana = self.musico_aprovado(de(21), "ana", 0)
        bia = self.musico_aprovado(de(22), "bia", 1)

        impostor = self.fio(Impostor(LAN, CODIGO, de(30), ["ana", "bia"]))
        ciclador = self.fio(Ciclador(LAN, CODIGO, de(31)))
        seguradores = [self.fio(Segurador(LAN, de(11 + k), quantas=6, codigo=CODIGO, em_espera=3)) for k in range(7)]
        ruido = self.fio(TelefoneBarulhento(LAN, de(32), CODIGO))
        self.assertTrue(ruido.pronta.wait(10))
        self.assertTrue(ate_que(lambda: all(s.abertas >= 2 for s in seguradores), 20))

        desde = len(q.todas)
        chamadas, edicoes, empurroes = [], [], []
        novo = None
        inicio = time.monotonic()
        k = 0
        while time.monotonic() - inicio < DURACAO:
            k += 1
            for _ in range(5):
                antes = time.monotonic()
                self.assertIn("ok", q.chamar("iem_session_info"))
                chamadas.append(time.monotonic() - antes)
            for t, aux in ((ana, 0), (bia, 1)):
                edicoes.append(self.editar(t, aux, 2 + aux, 100 + k, k, desde))
                empurroes.append(self.empurrar(t, aux, 1, 200 + k))
            # Halfway through, a new musician from another address joins and is approved.
            if novo is None and time.monotonic() - inicio > DURACAO / 2:
                novo = self.musico_aprovado(de(50), "nova", 2)
                edicoes.append(self.editar(novo, 2, 4, 1234, 1, desde))

        self.assertIsNotNone(novo)
        self.assertNotIn(None, edicoes, "a musician's edit never reached the page")
        self.assertNotIn(None, empurroes, "a push never reached the musician's phone")
        # The attacks ran the whole time: the flood, the cycles, the impostor's tries, the held
        # connections the host closed and that were opened again.
        self.assertGreater(ruido.enviadas, 1000)
        self.assertFalse(ruido.caiu)
        self.assertGreater(ciclador.rodadas, 20)
        self.assertGreater(impostor.rodadas, 20)
        self.assertEqual(set(impostor.respostas), {"bad_device"}, impostor.respostas)
        self.assertGreater(sum(s.recusadas for s in seguradores), 7)
        # Their own addresses bound what the slot holders kept: two connections without entry
        # and two strangers waiting each.
        self.assertLessEqual(max(s.maximo_vivas for s in seguradores), 4, [s.maximo_vivas for s in seguradores])

        # The musicians' mixes are theirs alone: nothing the impostor sent reached a batch, and
        # both are still connected on their auxes.
        entradas = self.lotes(desde)
        for aux in (0, 1):
            self.assertNotIn((aux, 65535, 100), entradas)
            self.assertNotIn((aux, 1, 1300), entradas)
        vagas = {v["device_id"]: v for v in q.chamar("iem_list_slots")["ok"]}
        for dispositivo, aux in (("ana", 0), ("bia", 1), ("nova", 2)):
            v = vagas[dispositivo]
            self.assertEqual((v["status"], v["aux_index"], v["left"], v["name"]),
                             ("connected", aux, False, dispositivo.title()), v)
        self.assertFalse(ana.fechada.is_set() or bia.fechada.is_set() or novo.fechada.is_set())
        self.assertLess(len(vagas), 40, sorted(vagas))

        # How long the page's cheap call, the pushes and the edits took meanwhile, for the log:
        # every one of them came, and the figures depend on the machine.
        sys.stderr.write("during the attacks: iem_session_info median %.1f ms, p95 %.1f ms (%d calls); "
                         "pushes at most %.0f ms, edits at most %.0f ms\n"
                         % (statistics.median(chamadas) * 1000, percentil(chamadas, 0.95) * 1000, len(chamadas),
                            max(empurroes) * 1000, max(edicoes) * 1000))


def no_namespace():
    ip = shutil.which("ip") or "/usr/sbin/ip"
    subprocess.run([ip, "addr", "add", LAN + "/24", "dev", "lo"], check=True)
    suite = unittest.TestLoader().loadTestsFromTestCase(AtaquesJuntos)
    r = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if r.wasSuccessful() else 1)


class AtaquesJuntosNoNamespace(unittest.TestCase):
    def test_ataques_juntos(self):
        rodar_no_namespace(self, __file__, BINARIO, DENTRO, prazo=240)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == DENTRO:
        sys.argv.pop(1)
        no_namespace()
    else:
        unittest.main(defaultTest="AtaquesJuntosNoNamespace")
