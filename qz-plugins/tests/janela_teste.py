"""Editor windows under Xvfb: the window and its bar (checked on screenshots), the bar's button and
menu, the test editor's run-loop timer and descriptor, a resize asked by the editor, the user's
close giving exactly one "fechou", and the views that report no size or refuse to attach.

usage: janela_teste.py QZ_PLUGINS VST3_DE_TESTE
"""
import ctypes
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

RAIZ = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
from host_de_plugins import HostDePlugins  # noqa: E402
from tela_x11 import TelaVirtual  # noqa: E402

BINARIO, BUNDLES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
LARGURA_DA_TELA, ALTURA_DA_TELA = 1280, 800

FUNDO, LINHA, TEXTO, CINZA, VERDE_DA_BARRA = (10, 22, 40), (32, 48, 75), (241, 245, 249), (100, 116, 139), (0, 200, 83)
VERMELHO, VERDE = (200, 30, 30), (30, 200, 30)  # the test editor's own colours


class X:
    """Pointer clicks (XTest) and the window manager's close request, through Xlib."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("resto", ctypes.c_long * 12)]

    def __init__(self, display):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XInternAtom.restype = ctypes.c_ulong
        self.x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        self.x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dpy = self.x11.XOpenDisplay(display.encode())
        assert self.dpy, "no display"

    def clicar(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.x11.XSync(self.dpy, 0)
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        self.x11.XSync(self.dpy, 0)

    def pedir_para_fechar(self, janela):
        ev = X.ClientMessage()
        ev.type = 33  # ClientMessage
        ev.window = janela
        ev.message_type = self.x11.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.data[0] = self.x11.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        self.x11.XSendEvent(self.dpy, janela, 0, 0, ctypes.byref(ev))
        self.x11.XSync(self.dpy, 0)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def janelas(tela):
    """{title: (id, x, y, width, height)} of the named top-level windows that are mapped."""
    saida = subprocess.run(["xwininfo", "-root", "-children"], env=tela.env, capture_output=True, text=True).stdout
    achadas = {}
    for linha in saida.splitlines():
        m = re.match(r'\s*(0x[0-9a-f]+) "(.*)": .*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)', linha)
        if not m:
            continue
        info = subprocess.run(["xwininfo", "-id", m.group(1)], env=tela.env, capture_output=True, text=True).stdout
        if "IsViewable" in info:
            achadas[m.group(2)] = (int(m.group(1), 16), int(m.group(7)), int(m.group(8)), int(m.group(3)), int(m.group(4)))
    return achadas


class Editor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tela = TelaVirtual(monitores=[(LARGURA_DA_TELA, ALTURA_DA_TELA)])
        cls.casa = tempfile.TemporaryDirectory()
        env = {k: v for k, v in cls.tela.env.items() if not k.startswith("QZ_PLUGINS")}
        env.update(HOME=cls.casa.name, QZ_PLUGINS_PASTAS=BUNDLES)
        # In the sanitizer build: cairo and fontconfig keep caches for the life of the process.
        env["LSAN_OPTIONS"] = "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
        cls.host = HostDePlugins(BINARIO, env=env)
        cls.x = X(cls.tela.display)

    @classmethod
    def tearDownClass(cls):
        cls.x.close()
        cls.host.__exit__(None, None, None)
        cls.casa.cleanup()
        cls.tela.__exit__(None, None, None)

    def esperar(self, condicao, prazo=20, o_que="condition"):
        v = self.tela.esperar(condicao, prazo)
        if not v:
            self.fail("timed out waiting for " + o_que)
        return v

    def janela(self, titulo, prazo=20):
        return self.esperar(lambda: janelas(self.tela).get(titulo), prazo, "window " + titulo)

    def pixel(self, x, y):
        return self.tela.capturar().pixel(x, y)

    def esperar_pixel(self, x, y, cor, o_que):
        return self.esperar(lambda: self.pixel(x, y) == cor, o_que=o_que + " %r at (%d, %d), seen %r" % (cor, x, y, self.pixel(x, y)))

    def test_1_editor_com_a_barra(self):
        h = self.host
        self.assertTrue(h.pedir("criar", inst="j", bundle=os.path.join(BUNDLES, "Janela.vst3"))["ok"])
        barra = {"nome": "Voz", "dono": "Bateria", "posicao": 3, "cor": "#00c853", "ligado": True,
                 "opcoes": [{"titulo": True, "nome": "Trocar por"}, {"chave": "a", "nome": "Alfa", "marcada": True},
                            {"chave": "b", "nome": "Beta", "separa": True}]}
        self.assertEqual(h.pedir("abrir", inst="j", titulo="Editor de teste", barra=barra), {"n": h._n, "ok": True})
        ident, x, y, w, a = self.janela("Editor de teste")
        # 320 x 200 of editor under the 36-pixel bar, centred on the screen.
        self.assertEqual((w, a), (320, 236))
        self.assertEqual((x, y), ((LARGURA_DA_TELA - 320) // 2, (ALTURA_DA_TELA - 236) // 2))

        # The editor's run-loop timer turns it green (and makes an edit: "mudo" follows).
        self.esperar_pixel(x + 160, y + 36 + 100, VERDE, "the editor's timer")
        self.assertEqual(h.esperar_evento("mudo", inst="j"), {"evento": "mudo", "inst": "j"})

        img = self.tela.capturar()
        self.assertEqual(img.pixel(x + 5, y + 5), FUNDO)
        self.assertEqual(img.pixel(x + 300, y + 30), FUNDO)
        self.assertEqual(img.pixel(x + 5, y + 35), LINHA)
        self.assertEqual(img.pixel(x + w - 1, y + 35), LINHA)
        self.assertEqual(img.pixel(x + 17, y + 18), VERDE_DA_BARRA)  # the colour dot
        self.assertEqual(img.pixel(x + 11, y + 18), FUNDO)
        self.assertEqual(img.pixel(x + w - 25, y + 14), VERDE_DA_BARRA)  # the button's stem
        self.assertEqual(img.pixel(x + w - 24, y + 14), VERDE_DA_BARRA)
        nome = img.contar(TEXTO, x + 30, y + 8, x + 80, y + 28, passo=1)[0]
        self.assertGreater(nome, 5)  # the name's strokes
        rotulo = img.contar(CINZA, x + 80, y + 8, x + w - 56, y + 28, passo=1)[0]
        self.assertGreater(rotulo, 5)  # "Bateria · Insert 3"
        iguais, total = img.contar(VERDE, x, y + 36, x + w, y + a, passo=8)
        self.assertEqual(iguais, total)  # the editor fills its area

        # The button: off, then on again.
        self.x.clicar(x + w - 24, y + 18)
        self.assertEqual(h.esperar_evento("ligar"), {"evento": "ligar", "inst": "j", "ligado": False})
        self.esperar_pixel(x + w - 25, y + 14, CINZA, "the button off")
        self.x.clicar(x + w - 24, y + 18)
        self.assertEqual(h.esperar_evento("ligar"), {"evento": "ligar", "inst": "j", "ligado": True})
        self.esperar_pixel(x + w - 25, y + 14, VERDE_DA_BARRA, "the button on")

        # "barra" from the desktop turns it off.
        self.assertTrue(h.pedir("barra", inst="j", ligado=False)["ok"])
        self.esperar_pixel(x + w - 25, y + 14, CINZA, "the button off by 'barra'")

        # The menu below the name: the greyed title and the checked option report nothing,
        # the third option reports its key.
        topo_do_menu = y + 36
        self.x.clicar(x + 40, y + 18)
        self.esperar_pixel(x + 50, topo_do_menu + 60, LINHA, "the menu's separator")
        self.x.clicar(x + 60, topo_do_menu + 17)  # the title: the menu stays
        time.sleep(0.2)
        self.assertEqual(self.pixel(x + 50, topo_do_menu + 60), LINHA)
        self.x.clicar(x + 60, topo_do_menu + 43)  # "Alfa", already checked: closes, says nothing
        self.esperar(lambda: self.pixel(x + 50, topo_do_menu + 60) != LINHA, o_que="the menu to close")
        self.x.clicar(x + 40, y + 18)
        self.esperar_pixel(x + 50, topo_do_menu + 60, LINHA, "the menu again")
        self.x.clicar(x + 60, topo_do_menu + 78)  # "Beta"
        self.assertEqual(h.esperar_evento("trocar"), {"chave": "b", "evento": "trocar", "inst": "j"})
        self.assertFalse([e for e in h.eventos if isinstance(e, dict) and e.get("evento") == "trocar"])

        # A second "abrir" raises the same window: no second one.
        self.assertTrue(h.pedir("abrir", inst="j", titulo="Outro título", barra={"ligado": True})["ok"])
        self.esperar_pixel(x + w - 25, y + 14, VERDE_DA_BARRA, "the refreshed on/off state")
        todas = janelas(self.tela)
        self.assertIn("Editor de teste", todas)
        self.assertNotIn("Outro título", todas)

        # A click inside the editor makes it ask the host (through its descriptor in the run
        # loop) for 360 x 220.
        self.x.clicar(x + 100, y + 100)
        self.esperar(lambda: janelas(self.tela).get("Editor de teste", (0,) * 5)[3:] == (360, 256), o_que="the resize")
        self.esperar_pixel(x + 360 - 25, y + 14, VERDE_DA_BARRA, "the button at the new right edge")

        # The user's close: exactly one "fechou", and the window is gone.
        self.x.pedir_para_fechar(ident)
        self.assertEqual(h.esperar_evento("fechou"), {"evento": "fechou", "inst": "j"})
        self.esperar(lambda: "Editor de teste" not in janelas(self.tela), o_que="the window to go")
        self.assertTrue(h.pedir("ping")["ok"])
        time.sleep(0.2)
        self.assertTrue(h.pedir("ping")["ok"])
        self.assertFalse([e for e in h.eventos if isinstance(e, dict) and e.get("evento") == "fechou"])

        # It can be opened again.
        self.assertTrue(h.pedir("abrir", inst="j", titulo="De novo")["ok"])
        novo = self.janela("De novo")
        self.assertNotEqual(novo[0], ident)

    def test_2_vista_sem_tamanho_e_vista_que_recusa(self):
        h = self.host
        janela = os.path.join(BUNDLES, "Janela.vst3")
        self.assertTrue(h.pedir("criar", inst="zero", bundle=janela, classe=1)["ok"])
        self.assertTrue(h.pedir("abrir", inst="zero", titulo="Zero")["ok"])
        _, x, y, w, a = self.janela("Zero")
        self.assertEqual((w, a), (100, 96))
        self.esperar_pixel(x + 50, y + 36 + 30, VERMELHO, "the editor (it has no timer)")
        self.assertEqual(self.pixel(x + 5, y + 5), FUNDO)

        self.assertTrue(h.pedir("criar", inst="recusa", bundle=janela, classe=2)["ok"])
        for _ in range(2):
            self.assertEqual(h.pedir("abrir", inst="recusa", titulo="Recusa")["erro"], "o plugin não desenhou a janela")
        self.assertNotIn("Recusa", janelas(self.tela))

        # "criar" over an instance with an open window closes it without "fechou".
        self.assertTrue(h.pedir("criar", inst="zero", bundle=janela, classe=1)["ok"])
        self.esperar(lambda: "Zero" not in janelas(self.tela), o_que="the replaced instance's window to go")

    def test_3_fechar_a_entrada_com_janelas_abertas(self):
        h = self.host
        self.assertTrue(h.pedir("abrir", inst="zero", titulo="Zero de novo")["ok"])
        self.janela("Zero de novo")
        antes = len(h.todas)
        self.assertEqual(h.fechar_entrada(), 0)
        self.assertFalse([l for l in h.todas[antes:] if isinstance(l, dict) and l.get("evento") == "fechou"])
        self.esperar(lambda: not janelas(self.tela), o_que="every window to go")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
