"""The serve mode's control channel as the desktop drives it: "pronto" first, one reply per request in
order, instances created, their state saved and restored, removed, the "mudo" and "latencia"
events, and the end when standard input closes.

usage: controle_teste.py QZ_PLUGINS VST3_DE_TESTE
"""
import json
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "peers"))
from host_de_plugins import HostDePlugins, vivo  # noqa: E402

BINARIO, BUNDLES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])


def bundle(nome):
    return os.path.join(BUNDLES, nome + ".vst3")


def ambiente(casa):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QZ_PLUGINS")}
    env.pop("DISPLAY", None)
    env["HOME"] = casa
    env["QZ_PLUGINS_PASTAS"] = BUNDLES
    return env


class Controle(unittest.TestCase):
    def setUp(self):
        self.casa = tempfile.TemporaryDirectory()
        self.host = HostDePlugins(BINARIO, env=ambiente(self.casa.name))

    def tearDown(self):
        self.host.__exit__(None, None, None)
        self.casa.cleanup()

    def test_pronto_primeiro_e_uma_resposta_por_pedido_em_ordem(self):
        h = self.host
        self.assertEqual(h.todas[0], h.pronto)
        self.assertEqual(sorted(h.pronto), ["evento", "porta"])
        self.assertEqual(h.pronto["evento"], "pronto")
        self.assertTrue(1 <= h.porta <= 65535)
        # Several requests written at once, with lines that are not JSON between them.
        h.enviar_linha('{"cmd":"ping","n":7}\nnao e json\n\n{"cmd":"ping"}\r\n[1]\n{"n":9,"cmd":"sumir"}')
        self.assertEqual(h.proxima(), {"n": 7, "ok": True})
        self.assertEqual(h.proxima(), {"n": None, "ok": True})
        self.assertEqual(h.proxima(), {"erro": "comando desconhecido", "n": None, "ok": False})
        self.assertEqual(h.proxima(), {"erro": "comando desconhecido", "n": 9, "ok": False})
        # Lines are compact with sorted keys.
        h.enviar_linha('{"n":10,"cmd":"criar","inst":"z","bundle":%s}' % ('"' + bundle("Ganho") + '"'))
        bruta = h.proxima()
        self.assertEqual(list(bruta), ["entradas", "latencia", "n", "nome", "ok", "saidas"])

    def test_criar_estado_e_remover(self):
        h = self.host
        r = h.pedir("criar", inst="a", bundle=bundle("Estado"), classe=None, estado=None)
        self.assertEqual(r, {"n": 1, "ok": True, "nome": "Estado", "latencia": 0, "entradas": 2, "saidas": 2})
        padrao = h.pedir("estado", inst="a")["estado"]
        self.assertTrue(padrao.startswith("c:000000000000e03f"), padrao)
        self.assertTrue(padrao.endswith(";e:" + b"nota inicial".hex()))

        # Another multiplier and note, restored into a new instance and read back unchanged.
        outro = "c:" + struct.pack("<d", 0.75).hex() + padrao[18:padrao.index(";e:")] + ";e:" + b"outra".hex()
        self.assertTrue(h.pedir("criar", inst="b", bundle=bundle("Estado"), classe=0, estado=outro)["ok"])
        self.assertEqual(h.pedir("estado", inst="b")["estado"], outro)
        # Restoring made the controller announce its parameter: one "mudo" after the edits stop.
        self.assertEqual(h.esperar_evento("mudo", inst="b"), {"evento": "mudo", "inst": "b"})

        self.assertEqual(h.pedir("remover", inst="b"), {"n": 5, "ok": True})
        self.assertEqual(h.pedir("estado", inst="b"), {"n": 6, "ok": False, "erro": "plugin não carregado"})
        self.assertEqual(h.pedir("remover", inst="b"), {"n": 7, "ok": True})
        self.assertTrue(h.pedir("estado", inst="a")["ok"])
        # The bundle prints while it loads: that never reaches the control channel.
        self.assertTrue(all(isinstance(l, dict) for l in h.todas), h.todas)

    def test_latencia_quando_o_estado_muda_o_atraso(self):
        h = self.host
        r = h.pedir("criar", inst="d", bundle=bundle("Atraso"), estado="c:" + struct.pack("<i", 100).hex() + ";e:")
        self.assertEqual(r["latencia"], 100)  # read after the state was applied
        self.assertEqual(h.pedir("estado", inst="d")["estado"], "c:64000000;e:")


def impulso_atrasado(audio, inst, n=4096):
    """Where an impulse at sample 0 comes out (None when it does not), and the block's status."""
    status, esq, dir_ = audio.bloco(inst, [1.0] + [0.0] * (n - 1), [0.0] * n)
    return (esq.index(1.0) if 1.0 in esq else None), status


class LatenciaPorParametros(unittest.TestCase):
    """A plug-in that reports its latency only through output parameter changes, as a common
    framework does, and asks for a restart only once the host passed them to its controller."""

    def setUp(self):
        self.casa = tempfile.TemporaryDirectory()
        self.erro = open(os.path.join(self.casa.name, "erro.txt"), "w+b")
        self.host = HostDePlugins(BINARIO, env=ambiente(self.casa.name), erro=self.erro)

    def tearDown(self):
        self.host.__exit__(None, None, None)
        self.erro.close()
        self.casa.cleanup()

    def test_restaurada_com_1000_responde_1000_e_atrasa_1000(self):
        h = self.host
        mil = "c:" + struct.pack("<i", 1000).hex() + ";e:"
        self.assertEqual(h.pedir("criar", inst="l", bundle=bundle("Latencia"), estado=mil)["latencia"], 1000)
        with h.audio() as a:
            self.assertEqual(impulso_atrasado(a, "l"), (1000, 1))

    def test_latencia_editada_pelo_estado_do_controlador_assenta_antes_da_resposta(self):
        h = self.host
        # The controller's state edits the latency to 300: the edit reaches the component with
        # its next block, the component reports it as an output change, the host passes that
        # to the controller, which asks for the restart. All of it happens while the instance
        # settles, so the reply already gives 300 and no event follows.
        estado = "c:" + struct.pack("<i", 1000).hex() + ";e:" + struct.pack("<i", 300).hex()
        self.assertEqual(h.pedir("criar", inst="m", bundle=bundle("Latencia"), estado=estado)["latencia"], 300)
        with h.audio() as a:
            self.assertEqual(impulso_atrasado(a, "m"), (300, 1))
        self.assertEqual(h.pedir("estado", inst="m")["estado"], "c:" + struct.pack("<i", 300).hex() + ";e:")
        self.assertFalse([l for l in h.todas if isinstance(l, dict) and l.get("evento") == "latencia"], h.todas)

    def test_desmontagem_solta_o_controlador_antes_do_componente(self):
        h = self.host
        self.assertTrue(h.pedir("criar", inst="l", bundle=bundle("Latencia"))["ok"])
        self.assertTrue(h.pedir("remover", inst="l")["ok"])
        self.assertTrue(h.pedir("criar", inst="k", bundle=bundle("Latencia"))["ok"])
        self.assertEqual(h.fechar_entrada(), 0)
        self.erro.seek(0)
        self.assertNotIn(b"componente terminado antes", self.erro.read())

    def test_o_token_sai_do_ambiente_antes_dos_plugins(self):
        r = self.host.pedir("criar", inst="a", bundle=bundle("Latencia"), classe=1)
        self.assertEqual(r["nome"], "Ambiente")

    def test_recusas(self):
        h = self.host
        self.assertTrue(h.pedir("criar", inst="a", bundle=bundle("Ganho"))["ok"])
        self.assertEqual(h.pedir("criar", inst="a")["erro"], "falta o bundle")
        self.assertTrue(h.pedir("estado", inst="a")["ok"])  # untouched
        self.assertEqual(h.pedir("criar", inst="a", bundle="/tmp/Ganho.vst3")["erro"],
                         "o bundle não está numa pasta de plugins VST3")
        self.assertEqual(h.pedir("estado", inst="a")["erro"], "plugin não carregado")  # removed first
        self.assertEqual(h.pedir("criar", inst="a", bundle=os.path.join(BUNDLES, "..", "vst3-de-teste", "Ganho.vst3"))["erro"],
                         "o bundle não está numa pasta de plugins VST3")
        self.assertEqual(h.pedir("criar", inst="a", bundle=bundle("SemBinario"))["erro"],
                         "não achei o binário dentro do bundle")
        self.assertEqual(h.pedir("criar", inst="a", bundle=bundle("Ganho"), classe=2)["erro"],
                         "o plugin não tem essa classe de áudio")
        self.assertEqual(h.pedir("criar", inst="a", bundle=bundle("Ganho"), classe=-1)["nome"], "Ganho")
        self.assertEqual(h.pedir("abrir", inst="x")["erro"], "plugin não carregado")
        self.assertEqual(h.pedir("abrir", inst="a", titulo="Ganho")["erro"], "o plugin não tem janela")
        r = h.pedir("fechar", inst="a")
        self.assertEqual(r, {"n": h._n, "ok": True})
        r = h.pedir("barra", inst="a", ligado=False)
        self.assertEqual(r, {"n": h._n, "ok": True})

    def test_fechar_a_entrada_encerra_com_0(self):
        h = self.host
        self.assertTrue(h.pedir("criar", inst="a", bundle=bundle("Janela"))["ok"])
        self.assertTrue(h.pedir("criar", inst="b", bundle=bundle("Atraso"))["ok"])
        self.assertEqual(h.fechar_entrada(), 0)
        self.assertFalse(any(isinstance(l, dict) and l.get("evento") == "fechou" for l in h.todas))


# A parent that starts the host, has it stuck in a factory that never returns, and then waits.
PAI = """
import json, secrets, subprocess, sys, os, time
env = dict(os.environ, QZ_PLUGINS_TOKEN=secrets.token_hex(16))
p = subprocess.Popen([sys.argv[1], "servir", "tcp", "48000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, env=env)
p.stdout.readline()
p.stdin.write((json.dumps({"n": 1, "cmd": "criar", "inst": "t", "bundle": sys.argv[2]}) + "\\n").encode())
p.stdin.flush()
print(p.pid, flush=True)
time.sleep(3600)
"""


# A parent as the desktop is: it starts the host, in a process group of its own, from a thread
# that ends once the host is ready, and goes on. A second process joins the host's group, as a
# program a plug-in starts would.
PAI_COM_FIO = """
import json, secrets, subprocess, sys, os, threading, time
env = dict(os.environ, QZ_PLUGINS_TOKEN=secrets.token_hex(16))
host = []
def lancar():
    p = subprocess.Popen([sys.argv[1], "servir", "tcp", "48000"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env=env, process_group=0)
    p.stdout.readline()
    host.append(p)
fio = threading.Thread(target=lancar)
fio.start()
fio.join()
neto = subprocess.Popen(["sleep", "3600"], process_group=host[0].pid)
print(host[0].pid, neto.pid, flush=True)
sys.stdin.readline()
p = host[0]
p.stdin.write(b'{"n":1,"cmd":"ping"}\\n')
p.stdin.flush()
print(p.stdout.readline().decode().strip(), flush=True)
time.sleep(3600)
"""


class FimDoPai(unittest.TestCase):
    def test_host_preso_nao_sobrevive_ao_pai(self):
        with tempfile.TemporaryDirectory() as casa:
            pai = subprocess.Popen([sys.executable, "-c", PAI, BINARIO, bundle("Trava")], stdout=subprocess.PIPE,
                                   env=ambiente(casa))
            try:
                host = int(pai.stdout.readline())
            finally:
                pai.kill()
                pai.wait()
                pai.stdout.close()
            fim = time.monotonic() + 20
            while vivo(host) and time.monotonic() < fim:
                time.sleep(0.05)
            morreu = not vivo(host)
            if not morreu:
                os.kill(host, signal.SIGKILL)
            self.assertTrue(morreu, "the host outlived its parent")


    def test_o_fio_que_lancou_o_host_acabar_nao_o_encerra(self):
        with tempfile.TemporaryDirectory() as casa:
            pai = subprocess.Popen([sys.executable, "-c", PAI_COM_FIO, BINARIO], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, env=ambiente(casa))
            host = neto = None
            try:
                host, neto = (int(x) for x in pai.stdout.readline().split())
                # The thread that started the host has ended; the program has not.
                time.sleep(1)
                self.assertTrue(vivo(host), "the host ended with the thread that started it")
                pai.stdin.write(b"\n")
                pai.stdin.flush()
                self.assertEqual(json.loads(pai.stdout.readline()), {"n": 1, "ok": True})
            finally:
                pai.kill()
                pai.wait()
                pai.stdout.close()
                pai.stdin.close()
            # The program gone, the host goes, and its whole group with it.
            fim = time.monotonic() + 20
            while (vivo(host) or vivo(neto)) and time.monotonic() < fim:
                time.sleep(0.05)
            sobreviventes = [p for p in (host, neto) if vivo(p)]
            for p in sobreviventes:
                os.kill(p, signal.SIGKILL)
            self.assertEqual(sobreviventes, [], "outlived the program: host %d, its group's %d" % (host, neto))


class Token(unittest.TestCase):
    def test_dezesseis_bytes_bastam(self):
        with tempfile.TemporaryDirectory() as casa:
            with HostDePlugins(BINARIO, env=ambiente(casa), token="0123456789abcdef") as h:
                self.assertEqual(h.pronto["evento"], "pronto")
                self.assertEqual(h.fechar_entrada(), 0)

    def test_token_sai_do_bloco_de_ambiente_do_processo(self):
        # Once the host is up, neither its environment block (what another process of the
        # same user reads in /proc/PID/environ) nor a plug-in's child holds the value; the
        # token still guards the audio port.
        with tempfile.TemporaryDirectory() as casa:
            env = ambiente(casa)
            env["QZ_DEPOIS_DO_TOKEN"] = "fica"
            with HostDePlugins(BINARIO, env=env) as h:
                self.assertEqual(h.pronto["evento"], "pronto")
                with open("/proc/%d/environ" % h.proc.pid, "rb") as f:
                    bloco = f.read()
                self.assertNotIn(h.token.encode(), bloco)
                self.assertNotIn(h.token[:8].encode(), bloco)
                # The other entries are left as they were.
                self.assertIn(b"\0QZ_DEPOIS_DO_TOKEN=fica\0", b"\0" + bloco)
                self.assertIn(("HOME=%s" % casa).encode(), bloco)
                with h.audio() as a:
                    self.assertFalse(a.fechou(prazo=0.5))
                with h.audio(token="f" * 32) as a:
                    self.assertTrue(a.fechou())
                self.assertEqual(h.fechar_entrada(), 0)

    def test_quinze_bytes_nao(self):
        with tempfile.TemporaryDirectory() as casa:
            with HostDePlugins(BINARIO, env=ambiente(casa), token="0123456789abcde") as h:
                self.assertEqual(h.pronto, "  ✗ falta o token do app (QZ_PLUGINS_TOKEN)\n")
                self.assertEqual(h.proc.wait(timeout=20), 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
