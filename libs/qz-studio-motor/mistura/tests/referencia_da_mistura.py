"""A 16-track project rendered by the block mixer and by an independent numpy model of the same
plan (regions with loops and curved fades, polarity, filter sections through numpy's own cascade,
the compressor of every track, constant-power pan, pre- and post-fader sends with a repeated
send, a muted track, a group bus with balance, a reverb bus with the hall model, the master gain
and the click). The compressor and the reverb are modelled here step by step in 32-bit floats,
with the constants from the C library's single-precision functions as the effects compute
them; their recursive parts run over whole runs of samples where their delays allow it, and
the linear filters (the reverb's loop and output filters) through tests/apoio/filtros_lineares.py
in 64 bits.

Two renderings are compared, the plan with its reverb bus muted and the whole plan; each must
agree with the model within TOLERANCIA (1e-6 on a mix whose peak is about 0.4; about 2e-7 is
what the two differ by). The reverb bus must add far more than that to the mix."""
import ctypes
import ctypes.util
import json
import math
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "tests", "apoio"))
import filtros_lineares as lineares  # noqa: E402

F32 = np.float32
TAXA = 48000
N = 48000
BLOCO = 4096
TOLERANCIA = 1e-6
ferramenta = sys.argv[1]

# The C library's single-precision functions, for the constants the effects compute in 32 bits.
_libm = ctypes.CDLL(ctypes.util.find_library('m'))
for _nome, _n in (('powf', 2), ('expf', 1), ('sinf', 1), ('tanf', 1)):
    getattr(_libm, _nome).restype = ctypes.c_float
    getattr(_libm, _nome).argtypes = [ctypes.c_float] * _n


def powf(a, b):
    return F32(_libm.powf(float(a), float(b)))


def expf(x):
    return F32(_libm.expf(float(x)))


def sinf(x):
    return F32(_libm.sinf(float(x)))


def tanf(x):
    return F32(_libm.tanf(float(x)))


def clamp(v, a, b):
    return F32(min(max(F32(v), F32(a)), F32(b)))


def escrever_wav(caminho, x):
    dados = np.asarray(x, dtype='<f4').tobytes()
    cab = (b'RIFF' + struct.pack('<I', 36 + len(dados)) + b'WAVE' + b'fmt ' +
           struct.pack('<IHHIIHH', 16, 3, 1, TAXA, TAXA * 4, 4, 32) + b'data' + struct.pack('<I', len(dados)))
    with open(caminho, 'wb') as f:
        f.write(cab + dados)


def ler_f32(caminho):
    with open(caminho, 'rb') as f:
        return np.frombuffer(f.read(), dtype='<f4').astype(F32)


def rodar(*args):
    r = subprocess.run([ferramenta, *map(str, args)], capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        sys.exit(f'{args[0]} falhou: {r.stderr}')
    return r.stderr


def db(v):
    v = F32(v)
    if math.isnan(v) or v <= F32(-120):
        return F32(0)
    return F32(np.power(F32(10), v / F32(20)))


def pico(f0, ganho_db, q):
    # A peaking section (RBJ cookbook), normalised: b0, b1, b2, a1, a2.
    a = 10 ** (ganho_db / 40)
    w = 2 * math.pi * f0 / TAXA
    al = math.sin(w) / (2 * q)
    a0 = 1 + al / a
    return [(1 + al * a) / a0, -2 * math.cos(w) / a0, (1 - al * a) / a0, -2 * math.cos(w) / a0, (1 - al / a) / a0]


def sos(secoes, x):
    s = np.array([[b0, b1, b2, 1.0, a1, a2] for b0, b1, b2, a1, a2 in secoes])
    return lineares.sosfilt(s, x.astype(np.float64)).astype(F32)


COMP = {'limiar_db': -24, 'razao': 3, 'ataque_ms': 5, 'solta_ms': 80, 'ganho_db': 2, 'joelho_db': 6}
REVERB = {'modelo': 'hall', 'decaimento_s': 1.5, 'mix': 0.5}


def montar(pasta):
    rng = np.random.default_rng(1234)
    fontes = []
    t = np.arange(30000)
    for k in range(16):
        x = (0.3 * np.sin(2 * np.pi * (110 * (k + 1)) * t / TAXA) + 0.1 * rng.standard_normal(30000)).astype(F32)
        escrever_wav(os.path.join(pasta, f'f{k}.wav'), x)
        fontes.append(x)
    faixas = []
    for k in range(16):
        r = {'id': f'r{k}', 'arquivo': f'f{k}.wav', 'inicio': 200 * k, 'offset': 50 + k, 'duracao': 20000,
             'fade_in': 300, 'fade_out': 500, 'ganho_db': -3 + 0.2 * k, 'curva_in': ((k % 3) - 1) * 0.5,
             'curva_out': 0.25 if k % 2 else 0.0, 'normalizar_db': 1.0 if k % 4 == 0 else 0.0, 'ate_loop': 0}
        if k == 5:
            r['duracao'] = 7000
            r['ate_loop'] = 40000
        sends = [{'bus': 'R', 'nivel_db': -12, 'pre': False}]
        if k == 0:
            sends = [{'bus': 'R', 'nivel_db': -6, 'pre': True}]
        if k == 7:
            sends.append({'bus': 'R', 'nivel_db': 0, 'pre': False})  # repeated: no effect of its own
        cadeia = []
        if k % 4 == 1:
            cadeia.append({'tipo': 'eq', 'secoes': [pico(3000, -5, 0.7)]})
        if k == 9:
            cadeia.append({'tipo': 'reverb', 'tamanho': 0.5, 'amortecimento': 0.5, 'largura': 1, 'mix': 0.5})
        proc = {'inverter': k % 5 == 2, 'eq': [pico(200 * (k + 1), 4, 1.0)], 'comp': COMP, 'cadeia': cadeia}
        faixas.append({'id': f'f{k}', 'nome': f'Faixa {k}', 'mudo': k == 3, 'solo': False,
                       'volume_db': -120 if k == 0 else -1 - 0.5 * k, 'pan': (k % 7) / 3 - 1,
                       'saida': {'tipo': 'master'} if k % 2 == 0 else {'tipo': 'bus', 'id': 'G'},
                       'regioes': [r], 'sends': sends, 'processamento': proc, 'monitor': None})
    plano = {
        'taxa': TAXA, 'faixas': faixas,
        'master': {'volume_db': -3, 'saida_l': 0, 'saida_r': 1, 'cadeia': [], 'mudo': False},
        'clique': {'trechos': [{'inicio': 0, 'bpm': 120, 'tempos': 4}], 'volume_db': -10},
        'buses': [
            {'id': 'G', 'nome': 'G', 'mudo': False, 'solo': False, 'volume_db': -2, 'pan': 0.3,
             'saida': {'tipo': 'master'}, 'cadeia': []},
            {'id': 'R', 'nome': 'R', 'mudo': False, 'solo': False, 'volume_db': -4, 'pan': 0,
             'saida': {'tipo': 'master'}, 'cadeia': [dict(REVERB, tipo='reverb-qz')]},
        ],
        'medidores_de_pasta': [],
    }
    return plano, fontes


def regioes(faixa, fontes):
    out = np.zeros(N, dtype=F32)
    for r in faixa['regioes']:
        d = F32(r['ganho_db']) + F32(r['normalizar_db'])
        if math.isnan(d) or d <= F32(-120):
            continue
        f = F32(np.power(F32(10), d / F32(20)))
        dur = r['duracao']
        fim = r['inicio'] + max(r['ate_loop'], dur)
        t = np.arange(max(r['inicio'], 0), min(N, fim))
        k = (t - r['inicio']) % dur
        arquivo = fontes[int(r['arquivo'][1:-4])]
        idx = r['offset'] + k
        s = np.where(idx < len(arquivo), arquivo[np.minimum(idx, len(arquivo) - 1)], F32(0)).astype(F32)
        ci = float(np.clip(F32(r['curva_in']), -1, 1))
        co = float(np.clip(F32(r['curva_out']), -1, 1))
        w = np.ones(len(t))
        dentro = k < r['fade_in']
        wi = k / r['fade_in']
        if ci != 0:
            wi = np.maximum(wi, 0) ** (2.0 ** (-2 * ci))
        w = np.where(dentro, wi, w)
        resto = np.maximum(dur - k, 0)
        u = resto / r['fade_out']
        if co != 0:
            u = np.maximum(u, 0) ** (2.0 ** (-2 * co))
        w = np.where(resto < r['fade_out'], w * u, w)
        out[t] = out[t] + (s * f) * w.astype(F32)
    return out


# ---- the compressor -----------------------------------------------------------------------------

def coeficiente(t_s, fs):
    # One-pole coefficient of a time constant in seconds: exp(-1 / (T fs)), in 32 bits.
    return expf(F32(-1) / (F32(t_s) * fs))


def comprimir(sinais, comp):
    """The compressor on every signal, each with a state of its own, for the settings the plan
    uses here: peak detection, soft knee, makeup; no side chain, filter, drive or ceiling (the
    reader's defaults). The smoothed gains start at their targets and stay there."""
    c = dict(comp)
    for chave in ('rms', 'hpf_hz', 'solta_auto', 'entrada_db', 'cor', 'teto_db', 'fonte'):
        assert not c.get(chave), f'the model does not cover {chave}'
    fs = F32(TAXA)
    a_att = coeficiente(max(F32(c['ataque_ms']), F32(0.01)) * F32(0.001), fs)
    a_rel = coeficiente(max(F32(c['solta_ms']), F32(1)) * F32(0.001), fs)
    ganho = db(c['ganho_db'])
    mix = clamp(c.get('mix', 1.0), 0, 1)
    W = max(F32(c.get('joelho_db', 0.0)), F32(0))
    inclinacao = F32(1) - F32(1) / max(F32(c['razao']), F32(1))
    limiar = F32(c['limiar_db'])
    x = np.stack(sinais).astype(F32)  # (signals, frames)
    m = np.abs(x)
    with np.errstate(divide='ignore', invalid='ignore'):
        nivel = (F32(20) * np.log10(m.astype(np.float64)).astype(F32)).astype(F32)
    nivel = np.where((m == 0) | np.isnan(m), F32(-120), np.maximum(nivel, F32(-120))).astype(F32)
    o = (nivel - limiar).astype(F32)
    if W == 0:
        alvo = inclinacao * np.maximum(o, F32(0))
    else:
        joelho = (inclinacao * (o + W / F32(2)) ** 2 / (F32(2) * W)).astype(F32)
        alvo = np.where(F32(2) * o < -W, F32(0), np.where(F32(2) * np.abs(o) <= W, joelho, inclinacao * o))
    alvo = np.ascontiguousarray(alvo.astype(F32).T)
    # The envelope is the one sequential step: all signals advance together, frame by frame.
    env = np.zeros(x.shape[0], dtype=F32)
    A = np.empty_like(alvo)
    for n in range(alvo.shape[0]):
        r = alvo[n]
        env = r + (env - r) * np.where(env < r, a_att, a_rel)
        A[n] = env
    A = A.T
    with np.errstate(over='ignore'):
        g = np.power(10.0, (-A / F32(20)).astype(np.float64)).astype(F32)
    g = np.where((A >= F32(120)) | np.isnan(A), F32(0), g)
    v = (x * g).astype(F32)
    y = (x + (v * ganho - x) * mix).astype(F32)
    return list(y)


# ---- the reverb ---------------------------------------------------------------------------------

REVERB_PADRAO = {'modelo': 'hall', 'decaimento_s': 2.2, 'pre_atraso_ms': 20, 'tamanho': 0.6, 'difusao': 0.8,
                 'modulacao': 0.4, 'graves_mult': 1.1, 'agudos_mult': 0.5, 'cruzamento_graves_hz': 250,
                 'cruzamento_agudos_hz': 4000, 'corte_baixo_hz': 80, 'corte_alto_hz': 12000, 'reflexoes': 0.5,
                 'largura': 1, 'mix': 1, 'shimmer': 0, 'intervalo_st': 12}

# The feedback-network model the plan uses: early taps (ms, gain, pan), input all-passes (ms),
# line range (ms), all-pass coefficient at full diffusion, modulation depth (ms), LFO scale and
# output gain.
PRESETS_FDN = {
    'hall': ([(11, 0.62, -0.7), (17.5, 0.55, 0.8), (23, 0.5, -0.3), (31, 0.44, 0.5), (39.5, 0.4, -0.9),
              (48, 0.34, 0.6), (61, 0.28, -0.4), (77, 0.22, 0.9)], (4.7, 3.6, 12.7, 9.3), 31, 97, 0.7, 0.55, 0.45, 1.22),
}
DESVIOS = [0, 0.031, -0.017, 0.043, -0.029, 0.011, 0.037, -0.041, 0.023, -0.007, 0.047, -0.033, 0.019, -0.023,
           0.009, -0.013]
SINAIS_DA_ENTRADA = [1, -1, 1, 1, -1, 1, -1, -1, 1, 1, -1, 1, -1, 1, 1, -1]
HADAMARD = np.array([[(-1) ** bin(i & j).count('1') for i in range(16)] for j in range(16)], dtype=F32)
PEDACO = 32
ANTES = 16384  # zeros before the first write: every line starts silent


def linha_vazia(n):
    return np.zeros(ANTES + n, dtype=F32)


def limpar(x):
    # What a line write stores: magnitudes below 1e-15 as 0.
    return np.where(np.abs(x) < F32(1e-15), F32(0), x).astype(F32)


def ler_linear(linha, escritos, d):
    """Linear read at delay d (1 = the last write) after `escritos` writes; arrays broadcast."""
    i = np.floor(d).astype(np.int64)
    f = (d - i).astype(F32)
    a = linha[ANTES + escritos - i]
    b = linha[ANTES + escritos - i - 1]
    return (a + (b - a) * f).astype(F32)


def ler_cubica(linha, escritos, d):
    """Catmull-Rom read at delay d through the neighbours one newer and two older."""
    i = np.floor(d).astype(np.int64)
    f = (d - i).astype(F32)
    base = ANTES + escritos - i
    return cubica(linha[base + 1], linha[base], linha[base - 1], linha[base - 2], f)


def cubica(ym1, y0, y1, y2, f):
    c0 = y0
    c1 = F32(0.5) * (y1 - ym1)
    c2 = ym1 - F32(2.5) * y0 + F32(2) * y1 - F32(0.5) * y2
    c3 = F32(0.5) * (y2 - ym1) + F32(1.5) * (y0 - y1)
    return (((c3 * f + c2) * f + c1) * f + c0).astype(F32)


def cortes(lo, hi, fs):
    """The output high-pass and low-pass (trapezoidal state-variable sections) as transfer
    functions: the section's step written as a state-space system and turned into one."""
    k = F32(1.4144272)

    def secao(fc):
        g = tanf(F32(math.pi) * fc / fs)
        a1 = F32(1) / (F32(1) + g * (g + k))
        a2 = g * a1
        a3 = g * a2
        A = np.array([[2 * a1 - 1, -2 * a2], [2 * a2, 1 - 2 * a3]], dtype=np.float64)
        B = np.array([[2 * a2], [2 * a3]], dtype=np.float64)
        return A, B, float(k), float(a1), float(a2), float(a3)

    filtros = []
    if lo >= F32(10):
        A, B, kk, a1, a2, a3 = secao(min(max(lo, F32(10)), F32(0.45) * fs))
        C = np.array([[-kk * a1 - a2, kk * a2 - 1 + a3]])
        filtros.append(lineares.ss2tf(A, B, C, np.array([[1 - kk * a2 - a3]])))
    if hi < F32(0.45) * fs and hi < F32(19990):
        A, B, kk, a1, a2, a3 = secao(min(max(hi, F32(10)), F32(0.45) * fs))
        C = np.array([[a2, 1 - a3]])
        filtros.append(lineares.ss2tf(A, B, C, np.array([[a3]])))
    return filtros


def ganhos_do_laco(L, fs, D, gm, am):
    """Mid-band gain and the low and high gains over it of a loop L samples long."""
    def g(t):
        return powf(10, F32(-3) * L / (max(t, F32(0.05)) * fs))
    w = g(D)
    return w, g(D * clamp(gm, 0.25, 4)) / w, g(D * clamp(am, 0.05, 1)) / w


def coeficiente_de_cruzamento(hz, a, b, fs):
    c = min(max(clamp(hz, a, b), F32(1)), F32(0.49) * fs)
    return F32(1) - expf(F32(-2 * math.pi) * c / fs)


def um_polo(x, coef, estado):
    """s += (x - s) coef along the last axis, from the states given; gives the run and the last."""
    y, _ = lineares.lfilter([float(coef)], [1.0, float(coef) - 1.0], x.astype(np.float64), axis=-1,
                           zi=(estado * (1.0 - float(coef)))[:, None])
    return y, y[:, -1].copy()


def reverberar(l, r, etapa):
    """The reverb with a feedback-network model at constant settings, as a bus chain runs it
    block after block from a new state (the first block sounds at the plan's values)."""
    p = dict(REVERB_PADRAO, **{k: v for k, v in etapa.items() if k != 'tipo'})
    toques, difusores, lmin, lmax, dif_max, mod_ms, fator_lfo, ganho_saida = PRESETS_FDN[p['modelo']]
    assert p['shimmer'] == 0, 'the model has no shimmer voice'
    fs = F32(TAXA)
    k = F32(0.001) * fs
    n = len(l)
    D = clamp(p['decaimento_s'], 0.1, 30)
    S = F32(0.6) + F32(0.8) * clamp(p['tamanho'], 0, 1)
    dif = clamp(p['difusao'], 0, 1)
    mod = clamp(p['modulacao'], 0, 1)
    mix = clamp(p['mix'], 0, 1)
    largura = clamp(p['largura'], 0, 1.5)
    reflexoes = clamp(p['reflexoes'], 0, 1)
    gm, am = F32(p['graves_mult']), F32(p['agudos_mult'])
    t = np.arange(n, dtype=np.int64)

    # Input line: the mono sum, written before it is read; predelay and early reflections.
    entrada = linha_vazia(n)
    entrada[ANTES:] = limpar(((l + r) / F32(2) * F32(1)).astype(F32))
    P = max(clamp(p['pre_atraso_ms'], 0, 500) * F32(0.001) * fs, F32(1))
    u = ler_cubica(entrada, t + 1, np.full(n, P, dtype=F32))
    eL = np.zeros(n, dtype=F32)
    eR = np.zeros(n, dtype=F32)
    if reflexoes > F32(1e-4) and toques:
        for ms, g, pan in toques:
            d = max(F32(1), F32(ms) * F32(0.001) * fs * S + P)
            y = (F32(g) * ler_linear(entrada, t + 1, np.full(n, d, dtype=F32))).astype(F32)
            eL = (eL + F32(0.5) * (F32(1) - F32(pan)) * y).astype(F32)
            eR = (eR + F32(0.5) * (F32(1) + F32(pan)) * y).astype(F32)
        eL = (eL * reflexoes).astype(F32)
        eR = (eR * reflexoes).astype(F32)

    # Input diffusion: four all-passes in series, each read before it is written. Their delays
    # are longer than a run of PEDACO samples, so a run reads only what earlier runs wrote.
    z = u
    g_ap = F32(dif_max) * dif
    for ms in difusores:
        d = min(S, F32(1.2)) * F32(ms) * k
        assert d > PEDACO + 1
        linha = linha_vazia(n)
        saida = np.empty(n, dtype=F32)
        for a in range(0, n, PEDACO):
            tt = t[a:a + PEDACO]
            y = ler_linear(linha, tt, np.full(len(tt), d, dtype=F32))
            v = limpar((z[a:a + PEDACO] - g_ap * y).astype(F32))
            linha[ANTES + a:ANTES + a + len(tt)] = v
            saida[a:a + PEDACO] = y + g_ap * v
        z = saida

    # The network: sixteen lines, all read before any is written, so a run of PEDACO samples
    # (shorter than every line) goes at once; the upkeep runs at the start of each run.
    i16 = np.arange(16)
    T = np.array([F32(fs * F32(0.001) * F32(lmin)) * powf(F32(lmax) / max(F32(lmin), F32(0.1)), F32(i) / F32(15))
                  * (F32(1) + F32(DESVIOS[i])) * S for i in range(16)], dtype=F32)
    comprimentos = T.copy()  # a new state starts at the targets; the 8 % glide then holds them
    ganhos = [ganhos_do_laco(comprimentos[i], fs, D, gm, am) for i in range(16)]
    w = np.array([g[0] for g in ganhos], dtype=np.float64)
    rg = np.array([g[1] for g in ganhos], dtype=np.float64)
    ra = np.array([g[2] for g in ganhos], dtype=np.float64)
    cg = coeficiente_de_cruzamento(p['cruzamento_graves_hz'], 50, 1000, fs)
    ca = coeficiente_de_cruzamento(p['cruzamento_agudos_hz'], 1000, 16000, fs)
    M = mod * F32(mod_ms) * F32(0.001) * fs
    Mk = mod * F32(mod_ms) * k
    fases = (i16 / 16).astype(F32)
    passo_da_fase = np.array([(F32(0.7) + F32(0.0375) * F32(i)) * F32(fator_lfo) * F32(32) / fs for i in range(16)],
                             dtype=F32)
    desvio = np.zeros(16, dtype=F32)
    linhas = np.zeros((16, ANTES + n), dtype=F32)
    graves = np.zeros(16)
    agudos = np.zeros(16)
    sinais = np.array(SINAIS_DA_ENTRADA, dtype=F32)[:, None]
    wL = np.empty(n, dtype=F32)
    wR = np.empty(n, dtype=F32)
    for a in range(0, n, PEDACO):
        m = min(PEDACO, n - a)
        if M > 0:
            fases = (fases + passo_da_fase).astype(F32)
            fases = np.where(fases >= F32(1), fases - F32(1), fases).astype(F32)
            passo = ((M * np.array([sinf(F32(2 * math.pi) * f) for f in fases], dtype=F32) - desvio) / F32(32)).astype(F32)
        else:
            passo = ((F32(0) - desvio) / F32(32)).astype(F32)
        corrida = np.add.accumulate(np.concatenate([desvio[:, None], np.repeat(passo[:, None], m, axis=1)], axis=1),
                                    axis=1, dtype=F32)[:, 1:]
        desvio = corrida[:, -1].copy()
        d = ((comprimentos[:, None] - F32(2) - Mk) + corrida).astype(F32)
        tt = t[a:a + m]
        assert np.all(d > m + 2)
        o = np.stack([ler_cubica(linhas[i], tt, d[i]) for i in range(16)])
        # The three-band decay filter of every line.
        baixo, graves = um_polo(o, cg, graves)
        x = o + baixo * (rg - 1)[:, None]
        alto, agudos = um_polo(x, ca, agudos)
        o = (w[:, None] * ((1 - ra)[:, None] * alto + ra[:, None] * x)).astype(F32)
        mistura = (F32(0.25) * (HADAMARD @ o)).astype(F32)
        linhas[:, ANTES + a:ANTES + a + m] = limpar((mistura + sinais * F32(0.5) * z[a:a + m]).astype(F32))
        wL[a:a + m] = F32(0.35) * (o[0] - o[2] + o[4] - o[6] + o[8] - o[10] + o[12] - o[14])
        wR[a:a + m] = F32(0.35) * (o[1] - o[3] + o[5] - o[7] + o[9] - o[11] + o[13] - o[15])
    wL = (wL * F32(ganho_saida) + eL).astype(F32)
    wR = (wR * F32(ganho_saida) + eR).astype(F32)

    # Width, the output cuts and the mix with the dry signal.
    meio = (wL + wR) / F32(2)
    lado = (wL - wR) / F32(2) * largura
    L, R = (meio + lado).astype(np.float64), (meio - lado).astype(np.float64)
    for b, a_ in cortes(F32(p['corte_baixo_hz']), F32(p['corte_alto_hz']), fs):
        L = lineares.lfilter(b[0], a_, L)
        R = lineares.lfilter(b[0], a_, R)
    L, R = L.astype(F32), R.astype(F32)
    return ((l * (F32(1) - mix) + L * F32(1) * mix).astype(F32), (r * (F32(1) - mix) + R * F32(1) * mix).astype(F32))


def clique(volume_db):
    g = db(volume_db)
    q = np.arange(N, dtype=np.float64)
    B = 60.0 * TAXA / 120.0
    k = np.floor(q / B)
    o = q - B * k
    D = 30.0 * TAXA / 1000.0
    primeiro = (k % 4) == 0
    w = 2 * np.pi * np.where(primeiro, 1760.0, 1320.0)
    A = np.where(primeiro, 0.9, 0.6)
    c = np.where(o < D, np.sin(o * w / TAXA) * (1 - o / D) ** 3 * A, 0.0).astype(F32)
    return g * c


def modelo(plano, fontes):
    master = np.zeros((N, 2), dtype=F32)
    entradas = {b['id']: np.zeros((N, 2), dtype=F32) for b in plano['buses']}
    soando = [f for f in plano['faixas'] if not f['mudo']]
    antes = []
    for f in soando:
        x = regioes(f, fontes)
        if f['processamento']['inverter']:
            x = -x
        antes.append(sos(f['processamento']['eq'], x))
    comp = soando[0]['processamento']['comp']
    assert all(f['processamento']['comp'] == comp for f in soando), 'one compressor setting for every track'
    for f, x in zip(soando, comprimir(antes, comp)):
        proc = f['processamento']
        for etapa in proc['cadeia']:
            if etapa['tipo'] == 'eq':
                x = sos(etapa['secoes'], x)
        # A block in which no region sounds is skipped whole (the mixer does not run the chain of
        # a track without audio), so filter and compressor tails stop at the block boundary.
        fim = max(r['inicio'] + max(r['ate_loop'], r['duracao']) for r in f['regioes'])
        x[min(N, -(-fim // BLOCO) * BLOCO):] = 0
        g = db(f['volume_db'])
        th = (float(np.clip(F32(f['pan']), -1, 1)) + 1.0) * (math.pi / 4)
        pl, pr = F32(math.cos(th)), F32(math.sin(th))

        def enviar(sinal, pre):
            vistos = set()
            for s in f['sends']:
                if s['pre'] != pre or s['bus'] in vistos:
                    continue
                vistos.add(s['bus'])
                e = sinal * db(s['nivel_db'])
                entradas[s['bus']][:, 0] += e * pl
                entradas[s['bus']][:, 1] += e * pr

        enviar(x, True)
        x = x * g
        enviar(x, False)
        destino = master if f['saida']['tipo'] == 'master' else entradas[f['saida']['id']]
        destino[:, 0] += pl * x
        destino[:, 1] += pr * x
    for b in plano['buses']:
        if b['mudo']:
            continue
        e = entradas[b['id']]
        l, r = e[:, 0].copy(), e[:, 1].copy()
        for etapa in b['cadeia']:
            assert etapa['tipo'] == 'reverb-qz'
            l, r = reverberar(l, r, etapa)
        g = db(b['volume_db'])
        p = F32(b['pan'])
        bl = F32(1) - p if p > 0 else F32(1)
        br = F32(1) + p if p < 0 else F32(1)
        master[:, 0] += l * ((bl * g) * F32(1))
        master[:, 1] += r * ((br * g) * F32(1))
    m = db(plano['master']['volume_db'])
    saida = (master * F32(1)) * m
    c = clique(plano['clique']['volume_db'])
    saida[:, 0] += c
    saida[:, 1] += c
    return saida


def comparar(plano, fontes, pasta, nome):
    caminho = os.path.join(pasta, 'plano.json')
    with open(caminho, 'w') as f:
        json.dump(plano, f)
    avisos = rodar('misturar', caminho, pasta, 0, N, 2, os.path.join(pasta, 'saida.f32'))
    if avisos:
        sys.exit(f'{nome}: avisos inesperados: {avisos}')
    motor = ler_f32(os.path.join(pasta, 'saida.f32')).reshape(N, 2)
    ref = modelo(plano, fontes)
    diferenca = float(np.max(np.abs(motor.astype(np.float64) - ref.astype(np.float64))))
    nivel = float(np.max(np.abs(ref)))
    print(f'{nome}: maior diferença {diferenca:.3g} num sinal de pico {nivel:.3g} (tolerância {TOLERANCIA:g})')
    if not nivel > 0.1:
        sys.exit(f'{nome}: o modelo ficou mudo')
    if not diferenca <= TOLERANCIA:
        pior = int(np.argmax(np.max(np.abs(motor - ref), axis=1)))
        sys.exit(f'{nome}: a mistura difere do modelo em {diferenca} (quadro {pior}: {motor[pior]} contra {ref[pior]})')
    return ref


def main():
    with tempfile.TemporaryDirectory(prefix='qz-mistura-') as pasta:
        plano, fontes = montar(pasta)
        seco = json.loads(json.dumps(plano))
        next(b for b in seco['buses'] if b['id'] == 'R')['mudo'] = True
        sem = comparar(seco, fontes, pasta, 'sem o reverb')
        com = comparar(plano, fontes, pasta, 'com o reverb')
        # The reverb bus must really sound in the mix, also in its tail after the tracks end.
        cauda = float(np.max(np.abs(com[42000:] - sem[42000:])))
        if not cauda > 1e3 * TOLERANCIA:
            sys.exit(f'o reverb quase não soa na cauda da mistura ({cauda})')


main()
