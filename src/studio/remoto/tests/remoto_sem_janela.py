"""The studio remote through the headless shell, with simulated tablets (tests/peers/
tablet_remoto.py), inside a network namespace of its own: port 8098 and the search reach only
the namespace's loopback, which holds a private address as the studio's LAN address and a
public one that the remote must not answer."""
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

RAIZ = os.environ.get("QZ_RAIZ", os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que  # noqa: E402
from namespace_de_rede import rodar_no_namespace  # noqa: E402
from tablet_remoto import Tablet, achar_estudios, consultar, impressao  # noqa: E402

BINARIO = sys.argv.pop(1) if len(sys.argv) > 1 else None
DENTRO = "--no-namespace"
LAN = "10.77.0.1"
PUBLICO = "203.0.113.7"
CHAVE = bytes(range(32))
OUTRA = bytes(range(100, 132))
LOCAL = "127.0.0.1"


def no_namespace():
    ip = shutil.which("ip") or "/usr/sbin/ip"
    subprocess.run([ip, "addr", "add", LAN + "/24", "dev", "lo"], check=True)
    subprocess.run([ip, "addr", "add", PUBLICO + "/32", "dev", "lo"], check=True)
    suite = unittest.TestLoader().loadTestsFromTestCase(Remoto)
    r = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if r.wasSuccessful() else 1)


def fechado_sem_bytes(s, prazo=3):
    """True when the peer closed the socket without sending anything."""
    s.settimeout(prazo)
    try:
        return s.recv(64) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class Remoto(unittest.TestCase):
    def setUp(self):
        self.q = CascaSemJanela(BINARIO)
        self.tablets = []

    def tearDown(self):
        for t in self.tablets:
            t.__exit__()
        self.q.chamar("studio_remoto_desligar")
        self.assertEqual(self.q.fechar(), 0)
        self.q.__exit__()

    def ligar(self, chave=CHAVE, nome="Estúdio A"):
        return self.q.chamar("studio_remoto_ligar", {"chave": chave.hex(), "nome": nome})

    def tablet(self, **k):
        t = Tablet(k.pop("host", LOCAL), **k)
        self.tablets.append(t)
        return t

    def evento(self, nome, condicao=lambda p: True):
        return self.q.esperar(lambda m: m.get("evento") == nome and condicao(m["payload"]))["payload"]

    def comando(self, t):
        return self.evento("studio-remoto:comando", lambda p: p["comando"].get("t") == t)

    def pareado(self, nome, visto=None, origem=LOCAL):
        t = self.tablet(origem=origem)
        self.assertIs(t.parear(CHAVE, nome=nome), True)
        entrou = self.comando("entrou")
        self.assertEqual(entrou["nome"], nome if visto is None else visto)
        return t, entrou["cliente"]

    def test_ligar_descoberta_e_vagas(self):
        q = self.q
        for ruim in ["xyz", "ab" * 31 + "a", "ab" * 32 + "a", "g" + "a" * 63]:
            self.assertEqual(q.chamar("studio_remoto_ligar", {"chave": ruim, "nome": "x"})["erro"], "Chave inválida.")
        self.assertEqual(q.chamar("studio_remoto_clientes")["ok"], [])
        self.assertIsNone(q.chamar("studio_remoto_enviar", {"mensagem": "x"})["ok"])
        # With the remote off nothing answers; the search still listens its whole time.
        antes = time.monotonic()
        self.assertEqual(q.chamar("studio_remoto_procurar", {"ip": "224.0.0.1"}, prazo=30)["ok"], [])
        self.assertGreater(time.monotonic() - antes, 1.55)
        nome = "N" * 38 + "\u00e9\u00e7" + "Z" * 10 + "\x07"
        r = q.chamar("studio_remoto_ligar", {"chave": "  " + CHAVE.hex().upper() + "\n", "nome": nome})
        self.assertEqual(r["ok"], {"porta": 8098, "ips": [LAN]})
        # The same key again keeps the running service and its name.
        self.assertEqual(self.ligar(nome="outro")["ok"], {"porta": 8098, "ips": [LAN]})

        anunciado = "N" * 38 + "\u00e9\u00e7"
        esperado = ('QZSTU!{"f":"%s","n":"%s","p":8098}' % (impressao(CHAVE), anunciado)).encode()
        self.assertEqual(consultar(LOCAL), [esperado])
        self.assertEqual(consultar(LOCAL, b"QZSTU?\n"), [])
        self.assertEqual(consultar(LOCAL, b"QZSTU"), [])
        self.assertEqual(consultar(PUBLICO, origem=PUBLICO), [])

        achados = q.chamar("studio_remoto_procurar", {"ip": " 127.0.0.1 "}, prazo=30)["ok"]
        self.assertEqual(achados[0], {"ip": LOCAL, "nome": anunciado, "porta": 8098, "f": impressao(CHAVE)})
        self.assertEqual(len({a["ip"] for a in achados}), len(achados))
        self.assertIn("invalid type", q.chamar("studio_remoto_procurar", {"ip": 5})["erro"])

        # A peer outside the private ranges is not served.
        s = socket.create_connection((PUBLICO, 8098), source_address=(PUBLICO, 0), timeout=3)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertTrue(fechado_sem_bytes(s))
        s.close()

        # Three places per address, one of them at most without a proof, and eight in all, taken
        # also by connections still in their handshake; when all eight are taken, a new one takes
        # the place of the oldest without a proof, which is closed.
        pareados = [self.pareado("P0")[0]] + [self.pareado("P%d" % k, origem="127.0.0.2")[0] for k in (1, 2, 3)]
        abertas = [socket.create_connection((LOCAL, 8098), timeout=3)]
        segunda = socket.create_connection((LOCAL, 8098), timeout=3)
        self.assertTrue(fechado_sem_bytes(segunda))
        quarta = socket.create_connection((LOCAL, 8098), source_address=("127.0.0.2", 0), timeout=3)
        self.assertTrue(fechado_sem_bytes(quarta))
        for k in range(3, 6):
            abertas.append(socket.create_connection((LOCAL, 8098), source_address=("127.0.0.%d" % k, 0), timeout=3))
        nona = socket.create_connection((LOCAL, 8098), source_address=("127.0.0.9", 0), timeout=3)
        self.assertTrue(fechado_sem_bytes(abertas[0]))
        self.assertFalse(fechado_sem_bytes(nona, prazo=1))
        for s in abertas + [segunda, quarta, nona]:
            s.close()
        for t in pareados:
            t.fechar()
            t.esperar_fim()
        time.sleep(1)  # the remote sees the closed connections and gives their places back

        # A new key replaces the service: its tablets go, and the announcement changes.
        t = self.tablet()
        self.assertIs(t.parear(CHAVE), True)
        self.assertEqual(self.ligar(OUTRA, "B")["ok"]["porta"], 8098)
        t.esperar_fim()
        self.assertTrue(ate_que(lambda: [a["f"] for a in achar_estudios(LOCAL, prazo=0.3)] == [impressao(OUTRA)], 5))
        self.assertIsNone(q.chamar("studio_remoto_desligar")["ok"])
        self.assertEqual(q.chamar("studio_remoto_clientes")["ok"], [])
        # Switched off and on again at once, the port is free.
        self.assertEqual(self.ligar()["ok"]["porta"], 8098)

    def test_sessao(self):
        q = self.q
        self.ligar()
        t1, id1 = self.pareado("Palco")
        lista = self.evento("studio-remoto:clientes", lambda p: len(p) == 1)
        self.assertEqual(lista, [{"id": id1, "nome": "Palco", "ip": LOCAL}])
        self.assertEqual(q.chamar("studio_remoto_clientes")["ok"], lista)

        t1.envelope({"x": 1, "t": "tocar"})
        self.assertEqual(self.comando("tocar"), {"cliente": id1, "comando": {"t": "tocar", "x": 1}, "nome": "Palco"})
        # Unknown, malformed and keep-alive messages are dropped; the session goes on.
        for m in ['{"t":"PING"}', "abc", '{"t":"' + "a" * 25 + '"}', '{"t":"ping"}', '{"x":1}']:
            t1.envelope(m)
        t1.envelope({"t": "parar"})
        self.assertEqual(self.q.esperar(lambda m: m.get("evento") == "studio-remoto:comando")["payload"]["comando"],
                         {"t": "parar"})

        # Freshness: a keep-alive just received names a fresh command; an old one, an unknown
        # counter or one of the wrong type gets "atrasado".
        ch_vivo, _, _ = t1.esperar_interno("vivo")
        t1.envelope({"t": "gravar", "ve": ch_vivo})
        self.assertEqual(self.comando("gravar")["comando"], {"t": "gravar", "ve": ch_vivo})
        antigo, _, chegou = t1.esperar_interno("vivo")
        while time.monotonic() - chegou < 1.8:
            time.sleep(0.05)
        for ve in [antigo, 999999, -1, "3"]:
            t1.envelope({"t": "solo", "ve": ve})
            t1.esperar_interno("atrasado")

        # The page's texts reach the tablet unchanged, each in its own envelope.
        self.assertIsNone(q.chamar("studio_remoto_enviar", {"mensagem": '{"t":"estado","n":1}'})["ok"])
        self.assertIsNone(q.chamar("studio_remoto_enviar", {"mensagem": "livre"})["ok"])
        t1.esperar_interno("estado")
        t1.esperar_interno("livre")
        self.assertIsNone(q.chamar("studio_remoto_enviar", {"mensagem": "g" * 262144})["ok"])
        t1.esperar_interno("g" * 262144)
        self.assertEqual(q.chamar("studio_remoto_enviar", {"mensagem": "g" * 262145})["erro"], "Mensagem grande demais.")

        # Refusals: a wrong proof is told so; another first message just ends the session.
        r = self.tablet(origem="127.0.0.5")
        self.assertIs(r.parear(CHAVE, prova_errada=True), False)
        self.assertEqual(r.brutas[1], '{"t":"recusado","por":"conta"}')
        r.esperar_fim()
        o = self.tablet(origem="127.0.0.5")
        o.desafio()
        o.enviar({"t": "oi"})
        o.esperar_fim()
        self.assertEqual(len(o.brutas), 1)
        # A correct proof after the 5 s the challenge allows is too late.
        tarde = self.tablet(origem="127.0.0.5")
        tarde.desafio()
        time.sleep(5.2)
        self.assertIsNone(tarde.parear(CHAVE))

        # Names: none gives "Tablet", control characters are dropped, 40 characters kept.
        # Each tablet from an address of its own: an address holds at most three connections.
        t2 = self.tablet(origem="127.0.0.2")
        self.assertIs(t2.parear(CHAVE), True)
        self.assertEqual(self.comando("entrou")["nome"], "Tablet")
        t3, _ = self.pareado("\x01" + "L" * 45, "L" * 40, origem="127.0.0.3")
        t4 = self.tablet(origem="127.0.0.2")
        self.assertIs(t4.parear(CHAVE, nome=" \x02 "), True)
        self.assertEqual(self.comando("entrou")["nome"], "Tablet")
        # Two with the name "Tablet" from one address: the later replaced the earlier.
        t2.esperar_fim()
        lista = self.evento("studio-remoto:clientes", lambda p: len(p) == 3 and p[-1]["nome"] == "Tablet")
        self.assertEqual([c["nome"] for c in lista], ["Palco", "L" * 40, "Tablet"])

        # The fifth is told the service is full, in its first envelope.
        extra = self.tablet(origem="127.0.0.4")
        self.assertIs(extra.parear(CHAVE, nome="Extra"), True)
        self.evento("studio-remoto:clientes", lambda p: len(p) == 4)
        t5 = self.tablet(origem="127.0.0.6")
        self.assertIs(t5.parear(CHAVE, nome="Cinco"), True)
        t5.esperar_fim()
        self.assertEqual([(ch, m) for ch, m, _ in t5.internas], [(1, '{"t":"cheio"}')])
        self.assertEqual([c["nome"] for c in q.chamar("studio_remoto_clientes")["ok"]],
                         ["Palco", "L" * 40, "Tablet", "Extra"])
        # The same tablet coming back replaces its own entry even with four joined.
        palco2 = self.tablet()
        self.assertIs(palco2.parear(CHAVE, nome="Palco"), True)
        t1.esperar_fim()
        self.comando("entrou")

        # A message above 4096 bytes ends that session only.
        t3.enviar_texto("x" * 4097)
        t3.esperar_fim()
        # A repeated counter ends it too; a jump forward does not.
        extra.envelope({"t": "mudo"}, ch=5)
        extra.envelope({"t": "solo"}, ch=7)
        self.comando("solo")
        extra.envelope({"t": "mudo"}, ch=7)
        extra.esperar_fim()
        # A wrong code as well.
        palco2.envelope({"t": "tocar"}, h="0" * 16)
        palco2.esperar_fim()
        self.evento("studio-remoto:clientes", lambda p: [c["nome"] for c in p] == ["Tablet"])
        for t in self.tablets:
            self.assertIsNone(t.erro)

        self.assertIsNone(q.chamar("studio_remoto_desligar")["ok"])
        t4.esperar_fim()
        self.evento("studio-remoto:clientes", lambda p: p == [])

    def test_silencio_e_vivo(self):
        self.ligar()
        t, _ = self.pareado("Mudo")
        entrou = time.monotonic()
        t.esperar_fim(prazo=30)
        durou = time.monotonic() - entrou
        self.assertGreater(durou, 14)
        self.assertLess(durou, 25)
        vivos = [quando for _, m, quando in t.internas if m == '{"t":"vivo"}']
        self.assertEqual(len(vivos), len(t.internas))
        intervalos = sorted(b - a for a, b in zip(vivos, vivos[1:]))
        self.assertGreater(len(vivos), 15)
        mediana = intervalos[len(intervalos) // 2]
        self.assertGreater(mediana, 0.45)
        self.assertLess(mediana, 0.9)
        self.assertEqual([ch for ch, _, _ in t.internas], list(range(1, len(t.internas) + 1)))
        self.evento("studio-remoto:clientes", lambda p: p == [])


    def test_procura_contra_uma_enxurrada_de_respostas(self):
        # With the remote off, a stranger holds port 8098 and answers the search's first query
        # from 300 addresses of its own, each a valid answer. The search lists the newest 64
        # (MAXIMO_DE_ESTUDIOS_ACHADOS) in the order they answered, each address once.
        falso = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        falso.bind((LOCAL, 8098))
        falso.settimeout(10)
        fontes = []
        try:
            for k in range(300):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.bind(("127.0.%d.%d" % (1 + k // 200, 1 + k % 200), 0))
                fontes.append(s)
            pedido = self.q.pedir("studio_remoto_procurar", {"ip": LOCAL})
            consulta, quem = falso.recvfrom(64)
            self.assertEqual(consulta, b"QZSTU?")
            for k, s in enumerate(fontes):
                s.sendto(('QZSTU!{"n":"falso %d","p":8098,"f":"%08x"}' % (k, k)).encode(), quem)
                # Within the search's listening window, without loss: spread so that what arrives
                # while it still sends its probes fits its socket's buffer, also in a slow build.
                if k % 10 == 9:
                    time.sleep(0.02)
            r = self.q.esperar(lambda m: m.get("id") == pedido, 30)
        finally:
            falso.close()
            for s in fontes:
                s.close()
        achados = r["ok"]
        self.assertEqual(len(achados), 64)
        self.assertEqual([a["nome"] for a in achados], ["falso %d" % k for k in range(236, 300)])
        self.assertEqual(achados[-1], {"ip": "127.0.2.100", "nome": "falso 299", "porta": 8098, "f": "%08x" % 299})


class RemotoNoNamespace(unittest.TestCase):
    def test_controle_pelo_tablet(self):
        rodar_no_namespace(self, __file__, BINARIO, DENTRO, prazo=240)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == DENTRO:
        sys.argv.pop(1)
        no_namespace()
    else:
        # The remote's cases run only inside the namespace.
        unittest.main(defaultTest="RemotoNoNamespace")
