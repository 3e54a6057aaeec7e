"""Checks the effects library against independent references: a cascade of second-order
sections in numpy (tests/apoio/filtros_lineares.py) for the cascade, the analog prototypes for
the band and cut designs, numpy's FFT for the spectrum and the same numpy filters for the
third-octave bands. The first argument is the qz-dsp-respostas tool."""
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "apoio"))
import filtros_lineares as filtros  # noqa: E402

FERRAMENTA = sys.argv[1]
falhas = []


def verificar(condicao, texto):
    if not condicao:
        falhas.append(texto)


def ler(modo):
    saida = subprocess.run([FERRAMENTA, modo], check=True, capture_output=True, text=True).stdout
    linhas = []
    for linha in saida.splitlines():
        partes = linha.split()
        linhas.append((partes[0], np.array([float(v) for v in partes[1:]])))
    return linhas


def resposta(b, a, w):
    """Complex response of b(z)/a(z) at angles w (DC and Nyquist evaluated exactly)."""
    z = np.exp(1j * np.atleast_1d(np.asarray(w, dtype=float)))
    z[np.atleast_1d(w) == 0] = 1.0
    z[np.atleast_1d(w) == np.pi] = -1.0
    return np.polyval(np.asarray(b, float)[::-1], 1 / z) / np.polyval(np.asarray(a, float)[::-1], 1 / z)


def db(v):
    return 20 * np.log10(np.maximum(np.abs(v), 1e-300))


def analogica(b, a, omega):
    _, h = filtros.freqs(b, a, worN=np.atleast_1d(omega))
    return h


# --- cascade against the numpy sections -----------------------------------------------------------------
def cascata():
    linhas = ler("cascata")
    secoes = [v for nome, v in linhas if nome == "secao"]
    entrada = next(v for nome, v in linhas if nome == "entrada")
    saida = next(v for nome, v in linhas if nome == "saida")
    sos = np.array([[s[0], s[1], s[2], 1.0, s[3], s[4]] for s in secoes])
    esperado = filtros.sosfilt(sos, entrada).astype(np.float32).astype(np.float64)
    erro = np.max(np.abs(esperado - saida) / (1e-6 + np.abs(esperado)))
    verificar(np.max(np.abs(esperado - saida)) <= 1e-6 * max(1.0, np.max(np.abs(esperado))),
              f"cascade differs from sosfilt (largest relative error {erro:g})")


# --- band designs against their analog prototypes ---------------------------------------------
TIPOS = ["bell", "low-shelf", "high-shelf", "notch", "band-pass", "tilt"]


def prototipo(tipo, g, q):
    A = 10 ** (g / 40)
    if tipo == 0:
        return [1, A / q, 1], [1, 1 / (A * q), 1]
    if tipo == 1:
        return [A, A * np.sqrt(A) / q, A * A], [A, np.sqrt(A) / q, 1]
    if tipo == 2:
        return [A * A, A * np.sqrt(A) / q, A], [1, np.sqrt(A) / q, A]
    if tipo == 4:
        return [1 / q, 0], [1, 1 / q, 1]
    if tipo == 5:
        G = 10 ** (g / 20)
        return [np.sqrt(G), 1], [1, np.sqrt(G)]
    raise ValueError(tipo)


def receita(tipo, f, g, q, fs):
    """The Audio EQ Cookbook design the equaliser falls back on, normalised by a0."""
    w = 2 * np.pi * f / fs
    A = 10 ** (g / 40)
    cw, sw = np.cos(w), np.sin(w)
    alfa = sw / (2 * q)
    beta = np.sqrt(A) * sw / q
    if tipo == 0:
        b = [1 + alfa * A, -2 * cw, 1 - alfa * A]
        a = [1 + alfa / A, -2 * cw, 1 - alfa / A]
    elif tipo == 4:
        b = [alfa, 0, -alfa]
        a = [1 + alfa, -2 * cw, 1 - alfa]
    elif tipo == 1:
        b = [A * ((A + 1) - (A - 1) * cw + beta), 2 * A * ((A - 1) - (A + 1) * cw),
             A * ((A + 1) - (A - 1) * cw - beta)]
        a = [(A + 1) + (A - 1) * cw + beta, -2 * ((A - 1) + (A + 1) * cw), (A + 1) + (A - 1) * cw - beta]
    else:
        b = [A * ((A + 1) + (A - 1) * cw + beta), -2 * A * ((A - 1) + (A + 1) * cw),
             A * ((A + 1) + (A - 1) * cw - beta)]
        a = [(A + 1) - (A - 1) * cw + beta, 2 * ((A - 1) - (A + 1) * cw), (A + 1) - (A - 1) * cw - beta]
    return np.array(b + a[1:]) / a[0]


def bandas():
    casadas = 0
    total = 0
    for _, v in ler("bandas"):
        fs, tipo, f, g, q = v[:5]
        tipo = int(tipo)
        b, a = v[5:8], [1.0, v[8], v[9]]
        w0 = 2 * np.pi * f / fs
        digital = resposta(b, a, [0.0, w0, np.pi])
        nome = f"{TIPOS[tipo]} f={f:g} g={g:g} q={q:g} fs={fs:g}"
        total += 1
        if tipo == 3:
            verificar(abs(db(digital[0])) < 1e-6, f"{nome}: notch is not 0 dB at DC")
            verificar(db(digital[1]) < -80, f"{nome}: notch does not null its frequency")
            casadas += 1
            continue
        pb, pa = prototipo(tipo, g, q)
        analog = analogica(pb, pa, [0.0, 1.0, np.pi / w0])
        if tipo == 4:
            verificar(np.abs(digital[0]) < 1e-9, f"{nome}: band-pass passes DC")
            pontos = [1, 2]
        elif tipo == 5:
            pontos = [0, 2]  # first order: matched at DC and Nyquist, near 0 dB at the pivot
            # The first-order design meets 0 dB at a low pivot; near Nyquist it drifts.
            if f <= 0.05 * fs:
                verificar(abs(db(digital[1])) < 0.1, f"{nome}: tilt is {db(digital[1]):.3f} dB at its pivot")
        else:
            pontos = [0, 1, 2]
        erro = max(abs(db(digital[k]) - db(analog[k])) for k in pontos)
        if erro < 1e-6:
            casadas += 1
        elif tipo in (0, 1, 2, 4):
            # Where the matched design does not hold, the cookbook design stands in.
            esperado = receita(tipo, f, 0.0 if tipo == 4 else g, q, fs)
            verificar(np.allclose(v[5:10], esperado, rtol=1e-9, atol=1e-12),
                      f"{nome}: differs from its prototype by {erro:g} dB and is not the cookbook design")
        else:
            verificar(False, f"{nome}: differs from the prototype by {erro:g} dB")
    # The matched design is the rule, the fallback the exception.
    verificar(casadas >= 0.9 * total, f"only {casadas} of {total} band designs match their prototypes")
    print(f"{casadas} of {total} band designs match their analog prototypes")


def cortes():
    for _, v in ler("cortes"):
        fs, tipo, f, incl = v[:4]
        n = 1 if incl < 6 else min(int(incl) // 6, 8)
        secoes = v[4:].reshape(4, 5)
        altas = int(tipo) == 0
        nome = f"{'high' if altas else 'low'}-pass n={n} f={f:g} fs={fs:g}"
        w0 = 2 * np.pi * f / fs

        def h(w):
            r = np.ones(len(np.atleast_1d(w)), dtype=complex)
            for c in secoes:
                r *= resposta(c[:3], [1.0, c[3], c[4]], w)
            return r

        pb, pa = filtros.butter_analogico(n, passa_altas=altas)

        def proto(x):
            return analogica(pb, pa, np.atleast_1d(x) / w0)

        em_f = db(h([w0]))[0]
        verificar(abs(em_f + 3.0103) < 0.01, f"{nome}: {em_f:.4f} dB at the corner")
        dc = np.abs(h([0.0]))[0]
        verificar(dc == 0.0 if altas else abs(dc - 1) < 1e-9, f"{nome}: {dc:g} at DC")
        if altas:
            nyq, ref = db(h([np.pi]))[0], db(proto([np.pi]))[0]
            verificar(abs(nyq - ref) < 0.15, f"{nome}: {nyq:.4f} dB at Nyquist, prototype {ref:.4f} dB")
        # Slope: far into the stop band each octave takes 6 dB per order, as the prototype does.
        pontos = [f / 16, f / 8] if altas else [16 * f, 8 * f]
        if not altas and 16 * f > 0.05 * fs:
            continue
        w = 2 * np.pi * np.array(pontos) / fs
        inclinacao = np.diff(db(h(w)))[0]
        esperada = np.diff(db(proto(w)))[0]
        verificar(abs(inclinacao - esperada) < 0.05 and abs(inclinacao - 6.0206 * n) < 0.3,
                  f"{nome}: {inclinacao:.3f} dB per octave, prototype {esperada:.3f}")


# --- spectrum against numpy's FFT ------------------------------------------------------------
def espectro():
    linhas = dict(ler("espectro"))
    x = linhas["entrada"]
    obtido = linhas["pico"]
    fs = 48000.0
    N = 4096
    janela = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N) / N)
    delta = fs / N
    s = 1000 ** (1 / 190)
    pico = np.zeros(96)
    for j in range(1, 5):
        anel = np.concatenate([np.zeros(N - 1024 * j), x[: 1024 * j]])
        mag = np.abs(np.fft.fft(anel * janela)) * 4 / N
        valores = np.zeros(96)
        for i in range(96):
            g = 20 * 1000 ** (i / 95)
            if g >= 0.49 * fs:
                continue
            lo, hi = int(np.ceil(g / s / delta)), int(np.floor(g * s / delta))
            if hi < lo:
                k = int(np.floor(g / delta))
                fr = g / delta - k
                k = min(k, N // 2 - 2)
                valores[i] = mag[k] * (1 - fr) + mag[k + 1] * fr
            else:
                valores[i] = np.max(mag[max(lo, 1): min(hi, 2047) + 1])
        pico = np.maximum(pico, valores)
    erro = np.max(np.abs(pico - obtido) / (1e-6 + pico))
    verificar(erro < 1e-5, f"spectrum differs from numpy's FFT (largest relative error {erro:g})")


# --- third-octave bands ----------------------------------------------------------------------
ISO = [20, 25, 31.5, 40, 50, 63, 80, 100, 125, 160, 200, 250, 315, 400, 500, 630, 800, 1000,
       1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000]


def tercos():
    fs = 48000.0
    linhas = [v for _, v in ler("tercos")]
    # Every tone through each band at once.
    x = np.array([(0.5 * np.sin(2 * np.pi * v[0] * np.arange(96000) / fs)).astype(np.float32).astype(np.float64)
                  for v in linhas])
    niveis = np.zeros((len(linhas), 31))
    for i, c in enumerate(ISO):
        # Constant-peak band-pass sections, three in series (RBJ, Q = 2.2016638180888).
        w = 2 * np.pi * c / fs
        alfa = np.sin(w) / (2 * 2.2016638180888)
        b = np.array([alfa, 0, -alfa]) / (1 + alfa)
        a = np.array([1 + alfa, -2 * np.cos(w), 1 - alfa]) / (1 + alfa)
        sos = np.tile(np.concatenate([b, a]), (3, 1))
        y = filtros.sosfilt(sos, x)
        niveis[:, i] = np.sqrt(np.mean(y[:, 48000:] ** 2, axis=-1))
    for v, esperado in zip(linhas, niveis):
        f = v[0]
        obtido = v[1:]
        erro = np.max(np.abs(esperado - obtido) / (1e-9 + esperado))
        verificar(erro < 1e-4, f"third-octave levels for {f:g} Hz differ (largest relative error {erro:g})")
        if f == 1000:
            verificar(abs(obtido[17] - 0.5 / np.sqrt(2)) < 0.005, f"1 kHz band reads {obtido[17]:.4f}")
    # The three sections together are about a third of an octave wide at -3 dB.
    w = 2 * np.pi * 1000 / fs
    alfa = np.sin(w) / (2 * 2.2016638180888)
    b = np.array([alfa, 0, -alfa]) / (1 + alfa)
    a = np.array([1 + alfa, -2 * np.cos(w), 1 - alfa]) / (1 + alfa)
    freqs = np.geomspace(500, 2000, 20001)
    _, h = filtros.freqz(b, a, worN=2 * np.pi * freqs / fs)
    nivel = 3 * db(h)
    dentro = freqs[nivel >= -3.0103]
    oitavas = np.log2(dentro[-1] / dentro[0])
    verificar(abs(oitavas - 1 / 3) < 0.05, f"the 1 kHz band is {oitavas:.3f} octaves wide at -3 dB")


for verificacao in (cascata, bandas, cortes, espectro, tercos):
    verificacao()

for f in falhas:
    print("FAIL:", f)
if falhas:
    print(f"{len(falhas)} checks failed")
    sys.exit(1)
print("all reference checks passed")
