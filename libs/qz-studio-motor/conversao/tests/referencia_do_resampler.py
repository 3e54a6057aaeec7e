#!/usr/bin/python3
"""Independent float64 model of the engine's resampler, built on numpy's own sinc and Bessel I0.

Usage: referencia_do_resampler.py TAXA_DE_ENTRADA TAXA_DE_SAIDA CANAIS entrada.f32 saida.f64

Reads interleaved float32 frames, writes the whole converted stream (the flushed length,
ceil(T x subida / descida) frames) as interleaved float64.
"""
import math
import sys

import numpy as np


def projeto(entrada, saida):
    g = math.gcd(entrada, saida)
    subida, descida = saida // g, entrada // g
    lo = min(entrada, saida)
    d = ((0.045351473922902494 * lo) * 6.283185307179586) / entrada * 2.285
    n = max(math.ceil(92.05 / d * 0.5), 4)
    corte = lo * 0.47619047619047616 / entrada
    return subida, descida, n, corte


def fases(ps, subida, n, corte, beta=10.06126):
    """The normalised taps of each phase in ps, one row per phase."""
    i = np.arange(2 * n, dtype=np.float64)
    x = (n - 1) - i[None, :] + ps[:, None] / subida
    s = np.sinc(2 * corte * x)
    r = x / n
    w = np.where(np.abs(r) < 1, np.i0(beta * np.sqrt(np.clip(1 - r * r, 0, None))) / np.i0(beta), 0.0)
    h = s * 2 * corte * w
    return h / h.sum(axis=1, keepdims=True)


def main():
    entrada, saida, canais = (int(v) for v in sys.argv[1:4])
    x = np.fromfile(sys.argv[4], dtype=np.float32).astype(np.float64).reshape(-1, canais)
    subida, descida, n, corte = projeto(entrada, saida)
    t = x.shape[0]
    total = -(-t * subida // descida)
    # Zeros stand for the frames before the first and after the last.
    preenchido = np.concatenate([np.zeros((n, canais)), x, np.zeros((n + 1, canais))])
    j = np.arange(total, dtype=np.int64)
    f, p = np.divmod(j * descida, subida)
    usadas, qual = np.unique(p, return_inverse=True)
    h = fases(usadas.astype(np.float64), subida, n, corte)[qual]
    janelas = preenchido[f[:, None] + 1 + np.arange(2 * n)[None, :]]
    y = np.einsum("jk,jkc->jc", h, janelas)
    y.astype(np.float64).tofile(sys.argv[5])


if __name__ == "__main__":
    main()
