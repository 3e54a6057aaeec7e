"""The program as the README runs it, on a display of the test's own: the window opens, placed
on the monitor's work area, and the page renders on #020617."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from tela_x11 import TelaVirtual  # noqa: E402

BINARIO = sys.argv.pop(1)
FUNDO = (2, 6, 23)
ID_DO_APP = "com.dunmere.velmo16controller"


class JanelaReal(unittest.TestCase):
    def test_janela_abre_e_a_pagina_aparece(self):
        with TelaVirtual([(1920, 1080)]) as tela, tempfile.TemporaryDirectory(prefix="qz-janela-") as pasta:
            proc = subprocess.Popen([BINARIO], env=ambiente_em(pasta, tela.env), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                self.assertTrue(tela.esperar(lambda: pagina_carregada(pasta), 60), "the page never finished loading")
                janela = tela.esperar(lambda: [j for j in tela.janelas() if j[0] == "QZ Control"], 30)
                self.assertTrue(janela, tela.janelas())
                # No window manager on this display: the window keeps its restored bounds, fitted to
                # the whole monitor (no panel, so the work area is the monitor).
                self.assertEqual(janela[0][1:], (152, 70, 1600, 900))
                self.conferir_identidade_e_icone(tela)

                # The page draws its text once its scripts have run; wait for it.
                def desenhou():
                    img = tela.capturar()
                    claros = sum(1 for y in range(70, 970, 3) for x in range(152, 1752, 3)
                                 if min(img.pixel(x, y)) > 150)
                    return img if claros > 30 else None
                img = tela.esperar(desenhou, 30)
                self.assertIsNotNone(img, "no text was drawn")
                img.salvar_png(os.path.join(os.environ.get("QZ_BUILD", pasta), "janela-real.png"))
                fundo, total = img.contar(FUNDO, 152, 70, 1752, 970)
                self.assertGreater(fundo / total, 0.9)
                self.assertEqual(img.pixel(20, 20), (0, 0, 0))  # outside the window
                self.assertIsNone(proc.poll())
            finally:
                parar(proc)
                erros = proc.stderr.read().decode("utf-8", "replace")
            self.assertNotIn("running without a window", erros)

    def conferir_identidade_e_icone(self, tela):
        """The window names itself after its desktop entry (WM_CLASS, as Wayland's app_id) and
        carries the program's icon (_NET_WM_ICON) drawn from instalacao/'s SVG, though no icon
        theme on this machine holds it."""
        saida = subprocess.run(["xwininfo", "-root", "-tree"], env=tela.env, capture_output=True, text=True,
                               timeout=30).stdout
        # The main window, not GTK's hidden 10x10 group leader that carries the program's name.
        ids = [linha.split()[0] for linha in saida.splitlines() if '"QZ Control"' in linha and " 1600x900+" in linha]
        self.assertEqual(len(ids), 1, saida)
        classe = subprocess.run(["xprop", "-id", ids[0], "WM_CLASS"], env=tela.env, capture_output=True,
                                text=True, timeout=30).stdout
        self.assertEqual(classe.strip(), f'WM_CLASS(STRING) = "{ID_DO_APP}", "{ID_DO_APP}"')
        bruto = subprocess.run(["xprop", "-id", ids[0], "-notype", "32c", "_NET_WM_ICON"], env=tela.env,
                               capture_output=True, text=True, timeout=30).stdout
        self.assertIn("_NET_WM_ICON = ", bruto, bruto)
        icones = icones_de(bruto)
        self.assertLessEqual({16, 32, 48, 256}, set(icones), sorted(icones))
        # At 48 px: the corner lies outside the rounded square, clear; the middle fader's knob is
        # the SVG's amber (#f2a93b) and the square around it its dark grey (#1d2430).
        pixel = lambda x, y: icones[48][y * 48 + x]  # noqa: E731
        self.assertEqual(pixel(0, 0) >> 24, 0)
        self.assertEqual(pixel(24, 17), 0xFFF2A93B)
        self.assertEqual(pixel(6, 40), 0xFF1D2430)

    @unittest.skipUnless(shutil.which("weston"), "weston is not installed (Debian package weston)")
    def test_janela_abre_numa_sessao_wayland_sem_x(self):
        # A Wayland session with no X server at all (no DISPLAY, no XWayland): weston's headless
        # backend. The window opens there and its page loads.
        with tempfile.TemporaryDirectory(prefix="qz-wayland-") as pasta:
            runtime = os.path.join(pasta, "runtime")
            os.mkdir(runtime, 0o700)
            env = dict(ambiente_em(pasta, os.environ), XDG_RUNTIME_DIR=runtime)
            for v in ("DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND"):
                env.pop(v, None)
            compositor = subprocess.Popen(
                ["weston", "--backend=headless-backend.so", "--socket=qz-teste", "--no-config", "--idle-time=0",
                 "--width=1920", "--height=1080"],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            proc = None
            try:
                soquete = os.path.join(runtime, "qz-teste")
                self.assertTrue(esperar(lambda: os.path.exists(soquete) or compositor.poll() is not None, 15)
                                and compositor.poll() is None, "weston did not start")
                env["WAYLAND_DISPLAY"] = "qz-teste"
                proc = subprocess.Popen([BINARIO], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
                self.assertTrue(esperar(lambda: pagina_carregada(pasta) or proc.poll() is not None, 60)
                                and pagina_carregada(pasta), "the page never finished loading in a Wayland window")
                self.assertIsNone(proc.poll())
            finally:
                erros = ""
                if proc is not None:
                    parar(proc)
                    erros = proc.stderr.read().decode("utf-8", "replace")
                parar(compositor)
                compositor.stderr.close()
            self.assertNotIn("running without a window", erros)


def icones_de(saida):
    """The icons of an `xprop -notype 32c _NET_WM_ICON` line, {side: [ARGB, ...]} (square ones)."""
    numeros = [int(n, 0) for n in saida.split("=", 1)[1].replace(",", " ").split()]
    icones = {}
    i = 0
    while i + 2 <= len(numeros):
        largura, altura = numeros[i], numeros[i + 1]
        if largura == altura:
            icones[largura] = numeros[i + 2:i + 2 + largura * altura]
        i += 2 + largura * altura
    return icones


def ambiente_em(pasta, base):
    """The program's folders all under `pasta`."""
    return dict(base, HOME=pasta, XDG_DATA_HOME=os.path.join(pasta, "data"), XDG_CONFIG_HOME=os.path.join(pasta, "config"),
                XDG_CACHE_HOME=os.path.join(pasta, "cache"), LOCALAPPDATA=os.path.join(pasta, "local"))


def pagina_carregada(pasta):
    try:
        with open(os.path.join(pasta, "local", "com.dunmere.velmo16controller", "abertura.log")) as f:
            return "5 tela carregada" in f.read()
    except FileNotFoundError:
        return False


def esperar(condicao, segundos):
    fim = time.monotonic() + segundos
    while time.monotonic() < fim:
        if condicao():
            return True
        time.sleep(0.1)
    return condicao()


def parar(proc):
    proc.terminate()
    try:
        proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    unittest.main()
