"""A 16-track project rendered by the block mixer and by an independent numpy model of the same
plan (regions with loops and curved fades, polarity, filter sections through scipy's sosfilt,
constant-power pan, pre- and post-fader sends with a repeated send, a muted track, a group bus
with balance, a reverb bus, the master gain and the click). The compressor and the reverb are the
effects library's, run alone on the model's own signals by the same tool; everything around
them is the model's. The two renderings must agree within 1e-6."""
import json
import math
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
from scipy import signal

F32 = np.float32
TAXA = 48000
N = 48000
BLOCO = 4096
ferramenta = sys.argv[1]


def escrever_wav(caminho, x):
    dados = np.asarray(x, dtype='<f4').tobytes()
    cab = (b'RIFF' + struct.pack('<I', 36 + len(dados)) + b'WAVE' + b'fmt ' +
           struct.pack('<IHHIIHH', 16, 3, 1, TAXA, TAXA * 4, 4, 32) + b'data' + struct.pack('<I', len(dados)))
    with open(caminho, 'wb') as f:
        f.write(cab + dados)


def escrever_f32(caminho, x):
    with open(caminho, 'wb') as f:
        f.write(np.asarray(x, dtype='<f4').tobytes())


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
    return signal.sosfilt(s, x.astype(np.float64)).astype(F32)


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


def comprimir(sinais, pasta):
    # One compressor per signal, all in one run of the tool.
    with open(os.path.join(pasta, 'comp.json'), 'w') as f:
        json.dump(COMP, f)
    pares = []
    for k, x in enumerate(sinais):
        e, s = os.path.join(pasta, f'c_in{k}.f32'), os.path.join(pasta, f'c_out{k}.f32')
        escrever_f32(e, x)
        pares += [e, s]
    rodar('comp', os.path.join(pasta, 'comp.json'), *pares)
    return [ler_f32(pares[2 * k + 1]) for k in range(len(sinais))]


def reverberar(l, r, pasta):
    nomes = [os.path.join(pasta, n) for n in ('rl.f32', 'rr.f32', 'sl.f32', 'sr.f32')]
    escrever_f32(nomes[0], l)
    escrever_f32(nomes[1], r)
    with open(os.path.join(pasta, 'reverb.json'), 'w') as f:
        json.dump(REVERB, f)
    rodar('reverb-qz', os.path.join(pasta, 'reverb.json'), *nomes)
    return ler_f32(nomes[2]), ler_f32(nomes[3])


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


def modelo(plano, fontes, pasta):
    master = np.zeros((N, 2), dtype=F32)
    entradas = {b['id']: np.zeros((N, 2), dtype=F32) for b in plano['buses']}
    soando = [f for f in plano['faixas'] if not f['mudo']]
    antes = []
    for f in soando:
        x = regioes(f, fontes)
        if f['processamento']['inverter']:
            x = -x
        antes.append(sos(f['processamento']['eq'], x))
    for f, x in zip(soando, comprimir(antes, pasta)):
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
        e = entradas[b['id']]
        l, r = e[:, 0].copy(), e[:, 1].copy()
        if b['cadeia']:
            l, r = reverberar(l, r, pasta)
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


def main():
    with tempfile.TemporaryDirectory(prefix='qz-mistura-') as pasta:
        plano, fontes = montar(pasta)
        caminho = os.path.join(pasta, 'plano.json')
        with open(caminho, 'w') as f:
            json.dump(plano, f)
        avisos = rodar('misturar', caminho, pasta, 0, N, 2, os.path.join(pasta, 'saida.f32'))
        if avisos:
            sys.exit(f'avisos inesperados: {avisos}')
        motor = ler_f32(os.path.join(pasta, 'saida.f32')).reshape(N, 2)
        ref = modelo(plano, fontes, pasta)
        diferenca = float(np.max(np.abs(motor.astype(np.float64) - ref.astype(np.float64))))
        nivel = float(np.max(np.abs(ref)))
        print(f'maior diferença {diferenca:.3g} num sinal de pico {nivel:.3g}')
        if not nivel > 0.1:
            sys.exit('o modelo ficou mudo')
        if not diferenca <= 1e-6:
            pior = int(np.argmax(np.max(np.abs(motor - ref), axis=1)))
            sys.exit(f'a mistura difere do modelo em {diferenca} (quadro {pior}: {motor[pior]} contra {ref[pior]})')


main()
