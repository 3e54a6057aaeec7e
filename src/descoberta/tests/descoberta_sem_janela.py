"""Console discovery through the real program without a window, in network namespaces the test
makes: the program's side ("p": 10.77.0.10/24, 172.14.52.20/24 on the console's Wi-Fi range,
172.20.10.2/28) and the consoles' side ("c") joined by a veth pair, with a route for the
broadcast address and a permanent neighbour entry. The simulated consoles of
tests/peers/consoles_da_descoberta.py each answer on an address of their own:

    10.77.0.21   the maker's console over UDP (hello with model code 58, device text)
    172.14.52.1  a console on its own Wi-Fi (the direct candidate of that network)
    10.77.0.25   a console that answers only hellos sent to its own address
    10.77.0.22   a console reachable only over the link's WebSocket
    10.77.0.23   a console known only from its finder page (port 80; port 8088 speaks no WebSocket)

Both namespaces are removed however the test ends.
"""
import atexit
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402

BINARIO = sys.argv.pop(1)
PEER = os.path.join(os.environ["QZ_RAIZ"], "tests", "peers", "consoles_da_descoberta.py")
NOME = "qzd%d" % os.getpid()
P, C = NOME + "p", NOME + "c"
UID = "0123456789ABCDEF01234567"
MAC_FIXO = "02:11:22:33:44:55"

CONSOLES = {"consoles": [
    {"tipo": "udp", "ip": "10.77.0.21", "ola": {"nome": "Palco", "codigo": 58},
     "texto": {"DEVNAME": "FOH", "FW_VER": "QZ16E .26.09.03.003", "FW_BUILD": "b7", "UNIT_ID": UID}},
    {"tipo": "udp", "ip": "172.14.52.1", "ola": {"nome": "Wifi", "codigo": 39},
     "texto": {"DEVNAME": "Rack", "FW_VER": "QZ.32 .26.09.03.005"}},
    {"tipo": "udp", "ip": "10.77.0.25", "broadcast": False, "ola": {"nome": "Sala", "codigo": 57},
     "texto": {"DEVNAME": "Sala", "FW_VER": "QZ24E .26.09.03.003"}},
    {"tipo": "ws", "ip": "10.77.0.22", "texto": {"DEVNAME": "Monitor", "FW_VER": "V1"}, "valores": {"1066": 1}},
    {"tipo": "tcp", "ip": "10.77.0.23"},
    {"tipo": "pagina", "ip": "10.77.0.23", "porta": 80,
     "html": "<html><table><tr><td>1</td><td><b>Palco</b> VELMO 24</td><td>10.77.0.23</td></tr></table></html>"},
]}


def sh(*args, ns=None, check=True):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    return subprocess.run(cmd, check=check, capture_output=True, text=True)


def desmontar():
    for ns in (P, C):
        sh("ip", "netns", "del", ns, check=False)


def montar():
    atexit.register(desmontar)
    sh("ip", "netns", "add", P)
    sh("ip", "netns", "add", C)
    sh("ip", "link", "add", "qzp0", "netns", P, "type", "veth", "peer", "name", "qzc0", "netns", C)
    for ns, dev, enderecos in (
            (P, "qzp0", ["10.77.0.10/24", "172.14.52.20/24", "172.20.10.2/28"]),
            (C, "qzc0", ["10.77.0.21/24", "10.77.0.22/24", "10.77.0.23/24", "10.77.0.25/24",
                         "172.14.52.1/24", "172.20.10.3/28"])):
        sh("ip", "link", "set", "lo", "up", ns=ns)
        sh("ip", "link", "set", dev, "up", ns=ns)
        for e in enderecos:
            sh("ip", "addr", "add", e, "dev", dev, ns=ns)
        sh("ip", "route", "add", "255.255.255.255", "dev", dev, ns=ns)
    sh("ip", "neigh", "add", "10.77.0.99", "lladdr", MAC_FIXO, "dev", "qzp0", "nud", "permanent", ns=P)


class Descoberta(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("named network namespaces and veth pairs need root")
        cls.addClassCleanup(desmontar)
        # `ip netns exec` remounts / and /sys for the namespace: it cannot where / is no mount
        # point of its own (a plain chroot).
        sh("ip", "netns", "add", P)
        r = sh("true", ns=P, check=False)
        if r.returncode != 0:
            raise unittest.SkipTest("ip netns exec does not work here: " + r.stderr.strip())
        sh("ip", "netns", "del", P)
        montar()
        cls.pasta = tempfile.TemporaryDirectory(prefix="qz-descoberta-")
        cls.addClassCleanup(cls.pasta.cleanup)
        # The program runs inside the program's namespace.
        cls.lancador = os.path.join(cls.pasta.name, "qz-control-em-ns")
        with open(cls.lancador, "w") as f:
            f.write('#!/bin/sh\nexec ip netns exec %s "%s" "$@"\n' % (P, BINARIO))
        os.chmod(cls.lancador, 0o755)
        cls.consoles = subprocess.Popen(["ip", "netns", "exec", C, "/usr/bin/python3", PEER, json.dumps(CONSOLES)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.addClassCleanup(cls.parar_consoles)
        cls.linhas = []
        pronto = threading.Event()

        def ler():
            for linha in cls.consoles.stdout:
                cls.linhas.append(linha.strip())
                if linha.strip() == "pronto":
                    pronto.set()

        threading.Thread(target=ler, daemon=True).start()
        if not pronto.wait(20):
            raise RuntimeError("the consoles did not start")
        cls.q = CascaSemJanela(cls.lancador, env={"QZ_DESCOBERTA_DE_TESTE": "1"})
        cls.addClassCleanup(cls.q.__exit__, None, None, None)

    @classmethod
    def parar_consoles(cls):
        try:
            cls.consoles.stdin.close()
            cls.consoles.wait(timeout=10)
        except Exception:  # noqa: BLE001 - cleaning up whatever state it is in
            cls.consoles.kill()

    def comando_dos_consoles(self, texto):
        self.consoles.stdin.write(texto + "\n")
        self.consoles.stdin.flush()
        fim = time.monotonic() + 10
        while "feito " + texto not in self.linhas:
            self.assertLess(time.monotonic(), fim)
            time.sleep(0.02)

    def chamar(self, cmd, args=None, prazo=30):
        r = self.q.chamar(cmd, args, prazo=prazo)
        self.assertIn("ok", r, r)
        return r["ok"]

    # The per-address gate spaces the grants on a console's link port once four came within 3 s,
    # and each search takes up to three at a console over the WebSocket: searches that follow
    # each other closely would find it busy.
    ultima = 0.0

    def espacar(self):
        espera = Descoberta.ultima + 3.1 - time.monotonic()
        if espera > 0:
            time.sleep(espera)

    def descobrir(self, args):
        self.espacar()
        n = len(self.q.todas)
        try:
            lista = self.chamar("discover_mixers", args, prazo=60)
        finally:
            Descoberta.ultima = time.monotonic()
        eventos = [m for m in self.q.todas[n:] if "evento" in m]
        return {m["ip"]: m for m in lista}, [m["ip"] for m in lista], eventos

    def conferir_os_tres(self, por_ip, via_ws, via_finder):
        udp = por_ip["10.77.0.21"]
        self.assertEqual(udp["id"], "udp:10.77.0.21")
        self.assertEqual(udp["name"], "FOH")
        self.assertEqual(udp["model"], "VELMO16E")
        self.assertEqual(udp["channels"], 16)
        self.assertEqual(udp["productSku"], 58)
        self.assertEqual(udp["sp1Uid"], UID)
        self.assertEqual(udp["mesaId"], "RK5J-7RRP")
        self.assertEqual(udp["discoveredVia"], "udp_broadcast")
        mac_real = sh("cat", "/sys/class/net/qzc0/address", ns=C).stdout.strip().upper()
        self.assertEqual(udp["macAddress"], mac_real)
        ws = por_ip["10.77.0.22"]
        self.assertEqual((ws["id"], ws["name"], ws["model"], ws["channels"], ws["status"]),
                         ("probe:10.77.0.22", "Monitor", "VELMO24", 24, "online"))
        self.assertEqual(ws["discoveredVia"], via_ws)
        finder = por_ip["10.77.0.23"]
        self.assertEqual((finder["id"], finder["name"], finder["model"], finder["channels"], finder["source"]),
                         ("finder:10.77.0.23", "Palco VELMO 24", "PALCO VELMO 24", 24, "finder"))
        self.assertEqual(finder["status"], "online")
        self.assertEqual(finder["discoveredVia"], via_finder)
        wifi = por_ip["172.14.52.1"]
        self.assertEqual((wifi["name"], wifi["model"], wifi["channels"], wifi["discoveredVia"]),
                         ("Rack", "VELMO32", 32, "wifi_da_mesa"))

    def test_1_rapida(self):
        por_ip, ordem, eventos = self.descobrir({"modo": "rapida", "listedIps": ["10.77.0.22", " 10.77.0.23 "]})
        self.assertEqual(ordem, ["10.77.0.21", "10.77.0.22", "10.77.0.23", "172.14.52.1"])
        self.conferir_os_tres(por_ip, "tcp_conhecido", "tcp_conhecido")
        # The addresses that answered over UDP, then one identity sheet per record, in order.
        nomes = [e["evento"] for e in eventos]
        self.assertEqual(nomes[0], "udp_shadow_result")
        self.assertEqual(eventos[0]["payload"], ["10.77.0.21", "172.14.52.1"])
        quem = [e["payload"] for e in eventos if e["evento"] == "mesa-quem"]
        self.assertEqual([p["host"] for p in quem], ordem)
        self.assertEqual(quem[0]["quem"]["identidade"]["forca"], "chip")
        self.assertEqual(quem[0]["quem"]["rotas"]["udp"], 8086)
        self.assertEqual(quem[0]["quem"]["modelo"]["sku"], 58)
        self.assertNotIn("udp", quem[1]["quem"]["rotas"])
        self.assertEqual(len({p["inicio"] for p in quem}), 1)

    def test_2_completa_com_preferido(self):
        por_ip, ordem, _ = self.descobrir({"listedIps": ["10.77.0.22", "10.77.0.23"], "preferredIps": ["10.77.0.25"]})
        self.assertEqual(ordem, ["10.77.0.21", "10.77.0.22", "10.77.0.23", "10.77.0.25", "172.14.52.1"])
        self.conferir_os_tres(por_ip, "tcp_conhecido", "tcp_conhecido")
        sala = por_ip["10.77.0.25"]
        self.assertEqual((sala["name"], sala["model"], sala["discoveredVia"]), ("Sala", "VELMO24E", "udp_direto"))

    def test_3_manual_varre(self):
        por_ip, ordem, _ = self.descobrir({"fullScan": True})
        self.assertEqual(ordem, ["10.77.0.21", "10.77.0.22", "10.77.0.23", "10.77.0.25", "172.14.52.1"])
        self.conferir_os_tres(por_ip, "tcp_varredura", "tcp_varredura")
        self.assertEqual(por_ip["10.77.0.25"]["discoveredVia"], "udp_varredura")

    def test_4_completa_sem_udp_varre(self):
        for ip in ("10.77.0.21", "172.14.52.1", "10.77.0.25"):
            self.comando_dos_consoles("mudo " + ip)
        try:
            por_ip, ordem, eventos = self.descobrir({"modo": "completa"})
        finally:
            for ip in ("10.77.0.21", "172.14.52.1", "10.77.0.25"):
                self.comando_dos_consoles("fala " + ip)
        self.assertEqual(ordem, ["10.77.0.22", "10.77.0.23"])
        self.assertEqual(por_ip["10.77.0.22"]["discoveredVia"], "tcp_varredura")
        self.assertEqual(por_ip["10.77.0.23"]["discoveredVia"], "tcp_varredura")
        self.assertEqual([e["payload"] for e in eventos if e["evento"] == "udp_shadow_result"], [[]])

    def test_5_tipos_de_rede(self):
        casos = {"172.14.52.1": "wifi_da_mesa", "10.77.0.21": "rede", "172.20.10.3": "hotspot",
                 "192.0.2.1": "desconhecida", "": "desconhecida", "mesa.local": "desconhecida"}
        for ip, tipo in casos.items():
            self.assertEqual(self.chamar("mixer_network_kind", {"ip": ip}), tipo, ip)

    def test_6_mac(self):
        self.assertEqual(self.chamar("resolve_mixer_mac", {"ip": "10.77.0.99"}), MAC_FIXO.upper())
        self.assertIsNone(self.chamar("resolve_mixer_mac", {"ip": ""}))
        # Other calls keep being answered while a lookup waits on the network.
        i = self.q.pedir("resolve_mixer_mac", {"ip": "10.77.0.98"})
        self.assertEqual(self.chamar("mixer_network_kind", {"ip": "10.77.0.21"}), "rede")
        self.assertIsNone(self.q.esperar(lambda m: m.get("id") == i, 20)["ok"])

    def test_7_porteiro_e_portas(self):
        self.espacar()
        self.assertTrue(self.chamar("probe_mixer_reachable", {"ip": "10.77.0.22"}))
        self.assertTrue(self.chamar("probe_tcp_port", {"ip": "10.77.0.23", "port": 80}))
        self.assertFalse(self.chamar("probe_tcp_port", {"ip": "10.77.0.23", "port": 8080}))
        self.assertFalse(self.chamar("probe_mixer_reachable", {"ip": "mesa.local"}))
        self.chamar("descoberta_teste_ocupar", {"ip": "10.77.0.22", "ms": 2500})
        self.assertFalse(self.chamar("probe_mixer_reachable", {"ip": "10.77.0.22"}))
        time.sleep(1.5)  # the two holders let go
        self.assertTrue(self.chamar("probe_mixer_reachable", {"ip": "10.77.0.22"}))
        r = self.q.chamar("probe_tcp_port", {"ip": "10.77.0.23", "port": 70000})
        self.assertIn("invalid args `port` for command `probe_tcp_port`", r["erro"])

    def test_8_identidade_depois_da_descoberta(self):
        self.descobrir({"modo": "rapida"})
        r = self.chamar("probe_mixer_identity", {"ip": "10.77.0.21"})
        self.assertEqual(r, {"firmwareVersion": "QZ16E .26.09.03.003", "deviceName": "FOH", "channels": 16,
                             "mesaId": "RK5J-7RRP", "sp1Uid": UID, "fromCache": True, "cacheRejected": False})
        n = len(self.q.todas)
        r = self.chamar("probe_mixer_identity", {"ip": "10.77.0.21", "fresca": True})
        self.assertEqual((r["deviceName"], r["channels"], r["fromCache"]), ("FOH", None, False))
        # The sheet goes out before the answer.
        quem = [m["payload"] for m in self.q.todas[n:] if m.get("evento") == "mesa-quem"]
        self.assertEqual(len(quem), 1)
        self.assertEqual(quem[0]["quem"]["estado"], "confirmado")
        self.assertEqual(quem[0]["quem"]["firmware"]["fwBuild"], "b7")
        r = self.chamar("probe_mixer_identity", {"ip": "10.77.0.21", "expectedChannels": 24})
        self.assertTrue(r["cacheRejected"])
        self.assertEqual(r["deviceName"], "FOH")  # asked the console (within ten seconds: its memory)
        r = self.chamar("probe_mixer_identity", {"ip": "mesa.local"})
        self.assertEqual(r["deviceName"], None)


if __name__ == "__main__":
    unittest.main()
