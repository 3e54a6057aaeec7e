"""An X display of our own (Xvfb) and screenshots of it, for tests of real windows.

    with TelaVirtual(monitores=[(1920, 1080)]) as tela:
        env["DISPLAY"] = tela.display
        imagem = tela.capturar()          # Imagem: largura, altura, pixel(x, y) -> (r, g, b)
        imagem.salvar_png("/tmp/x.png")
"""
import os
import struct
import subprocess
import tempfile
import time
import zlib


class Imagem:
    def __init__(self, largura, altura, rgb):
        self.largura, self.altura, self.rgb = largura, altura, rgb

    def pixel(self, x, y):
        i = (y * self.largura + x) * 3
        return tuple(self.rgb[i:i + 3])

    def contar(self, cor, x0=0, y0=0, x1=None, y1=None, passo=4):
        """How many sampled pixels in the rectangle have exactly that colour, of how many."""
        x1 = self.largura if x1 is None else x1
        y1 = self.altura if y1 is None else y1
        iguais = total = 0
        for y in range(y0, y1, passo):
            for x in range(x0, x1, passo):
                total += 1
                iguais += self.pixel(x, y) == cor
        return iguais, total

    def salvar_png(self, caminho):
        linhas = b"".join(b"\0" + bytes(self.rgb[y * self.largura * 3:(y + 1) * self.largura * 3])
                          for y in range(self.altura))

        def bloco(tipo, dados):
            return struct.pack(">I", len(dados)) + tipo + dados + struct.pack(">I", zlib.crc32(tipo + dados))
        with open(caminho, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + bloco(b"IHDR", struct.pack(">IIBBBBB", self.largura, self.altura, 8, 2, 0, 0, 0))
                    + bloco(b"IDAT", zlib.compress(linhas, 6)) + bloco(b"IEND", b""))


def ler_xwd(dados):
    """A ZPixmap XWD dump of a 24/32-bit TrueColor screen."""
    campos = struct.unpack(">25I", dados[:100])
    tam_cabecalho, _, formato, prof, largura, altura = campos[:6]
    ordem_bytes, bpp, bpl = campos[7], campos[11], campos[12]
    mascaras = campos[14:17]
    ncores = campos[19]
    if formato != 2 or bpp not in (24, 32):
        raise ValueError("unsupported xwd: format %d, %d bits" % (formato, bpp))
    inicio = tam_cabecalho + ncores * 12
    passo = bpp // 8
    fmt = "<I" if ordem_bytes == 0 else ">I"
    desl = [(m & -m).bit_length() - 1 for m in mascaras]
    rgb = bytearray(largura * altura * 3)
    if passo == 4 and ordem_bytes == 0 and bpl == largura * 4 and mascaras == (0xFF0000, 0xFF00, 0xFF):
        corpo = dados[inicio:inicio + bpl * altura]
        rgb[0::3], rgb[1::3], rgb[2::3] = corpo[2::4], corpo[1::4], corpo[0::4]
        return Imagem(largura, altura, rgb)
    for y in range(altura):
        linha = dados[inicio + y * bpl: inicio + y * bpl + largura * passo]
        for x in range(largura):
            if passo == 4:
                v = struct.unpack_from(fmt, linha, x * 4)[0]
            else:
                b = linha[x * 3:x * 3 + 3] + b"\0"
                v = struct.unpack(fmt, b if ordem_bytes == 0 else b"\0" + b[:3])[0]
            j = (y * largura + x) * 3
            rgb[j] = (v & mascaras[0]) >> desl[0]
            rgb[j + 1] = (v & mascaras[1]) >> desl[1]
            rgb[j + 2] = (v & mascaras[2]) >> desl[2]
    return Imagem(largura, altura, rgb)


class TelaVirtual:
    """Xvfb on a free display number, one screen as wide as the monitors side by side. (GTK lists
    only RandR monitors and Xvfb has a single RandR output, so GTK always sees one monitor.)"""

    def __init__(self, monitores=((1920, 1080),)):
        self.monitores = list(monitores)
        largura = sum(m[0] for m in self.monitores)
        altura = max(m[1] for m in self.monitores)
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "%dx%dx24" % (largura, altura), "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        numero = b""
        with os.fdopen(r, "rb") as f:
            while not numero.endswith(b"\n"):
                c = f.read(1)
                if not c:
                    raise RuntimeError("Xvfb did not start")
                numero += c
        self.display = ":" + numero.decode().strip()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("WAYLAND_DISPLAY", None)

    def capturar(self):
        with tempfile.NamedTemporaryFile(suffix=".xwd") as f:
            subprocess.run(["xwd", "-root", "-silent", "-display", self.display, "-out", f.name], check=True)
            with open(f.name, "rb") as g:
                return ler_xwd(g.read())

    def janelas(self):
        """(title, x, y, width, height) of every named top-level window."""
        saida = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, capture_output=True, text=True).stdout
        achadas = []
        for linha in saida.splitlines():
            linha = linha.strip()
            if not linha.startswith("0x") or '"' not in linha:
                continue
            titulo = linha.split('"')[1]
            geo = linha.split(")")[-1].split()[0] if ")" in linha else linha.split()[-2]
            try:
                tam, px, py = geo.replace("+", " ").replace("-", " -").split()
                l, a = tam.split("x")
                achadas.append((titulo, int(px), int(py), int(l), int(a)))
            except ValueError:
                continue
        return achadas

    def esperar(self, condicao, prazo=30):
        fim = time.monotonic() + prazo
        while time.monotonic() < fim:
            v = condicao()
            if v:
                return v
            time.sleep(0.1)
        return None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
