"""Linear filters in numpy alone, for the tests that check our effects against an independent
model: the recursive filter of transposed direct form II (the same state convention as the usual
`lfilter`, `zi` included), cascades of second-order sections, the responses of analog and digital
transfer functions, the analog Butterworth prototype, and a state-space system as a transfer
function.

A recursion of many samples is not run sample by sample in Python: the signal is cut into blocks,
each block's forced response is a matrix product with the filter's impulse response, and only
the state at the block edges (a few numbers per block) is carried from one block to the next.
That is the same linear map as the recursion, in 64-bit arithmetic."""
import numpy as np

_BLOCO = 64


def _normalizar(b, a):
    b = np.atleast_1d(np.asarray(b, dtype=np.float64))
    a = np.atleast_1d(np.asarray(a, dtype=np.float64))
    if a[0] == 0:
        raise ValueError("the first denominator coefficient must not be zero")
    b, a = b / a[0], a / a[0]
    n = max(len(a), len(b))
    return np.pad(b, (0, n - len(b))), np.pad(a, (0, n - len(a)))


def _espaco_de_estados(b, a):
    """A, B, C, D of the transposed direct form II: y = z0 + b0 x; z_i = b_(i+1) x - a_(i+1) y + z_(i+1)."""
    n = len(a) - 1
    A = np.zeros((n, n))
    if n:
        A[:, 0] = -a[1:]
    A[np.arange(n - 1), np.arange(1, n)] = 1.0
    B = b[1:] - a[1:] * b[0]
    C = np.zeros(n)
    if n:
        C[0] = 1.0
    return A, B, C, b[0]


def _potencias(A, k):
    """A^0 ... A^(k-1), stacked."""
    n = A.shape[0]
    p = np.empty((k, n, n))
    m = np.eye(n)
    for i in range(k):
        p[i] = m
        m = A @ m
    return p


def lfilter(b, a, x, axis=-1, zi=None):
    """The recursive filter b(z)/a(z) along `axis`. With `zi` (the initial states, shaped like x
    with `axis` of length max(len(a), len(b)) - 1) gives (y, zf), else y."""
    b, a = _normalizar(b, a)
    x = np.moveaxis(np.asarray(x, dtype=np.float64), axis, -1)
    lote, t = x.shape[:-1], x.shape[-1]
    A, B, C, D = _espaco_de_estados(b, a)
    n = len(B)
    z = np.zeros(lote + (n,))
    if zi is not None:
        z = z + np.moveaxis(np.asarray(zi, dtype=np.float64), axis, -1)
    if n == 0:
        y = D * x
        return (np.moveaxis(y, -1, axis), np.moveaxis(z, -1, axis)) if zi is not None else np.moveaxis(y, -1, axis)

    L = max(1, min(_BLOCO, t))
    potencias = _potencias(A, L + 1)
    h = np.concatenate([[D], np.einsum("j,kjl,l->k", C, potencias[:L - 1], B)])  # impulse response
    ind = np.arange(L)[:, None] - np.arange(L)[None, :]
    T = np.where(ind >= 0, h[np.clip(ind, 0, None)], 0.0)  # y_k += T[k, j] x_j inside a block
    O = np.einsum("j,kjl->kl", C, potencias[:L])  # y_k += O[k] . z at the block's start
    G = np.einsum("kjl,l->kj", potencias[L - 1::-1][:L], B)  # z_end += G[k] x_k
    AL = potencias[L]

    blocos = -(-t // L)
    xb = np.pad(x, [(0, 0)] * len(lote) + [(0, blocos * L - t)]).reshape(lote + (blocos, L))
    y = xb @ T.T
    entra = xb @ G
    inicios = np.empty(lote + (blocos, n))
    for j in range(blocos):
        inicios[..., j, :] = z
        z = z @ AL.T + entra[..., j, :]
    y = (y + inicios @ O.T).reshape(lote + (blocos * L,))[..., :t]
    if zi is None:
        return np.moveaxis(y, -1, axis)
    # The state after the last real sample, not after the padding.
    r = t - (blocos - 1) * L
    z = inicios[..., blocos - 1, :]
    ultimo = xb[..., blocos - 1, :r]
    zf = z @ potencias[r].T + ultimo @ np.einsum("kjl,l->kj", potencias[r - 1::-1][:r], B)
    return np.moveaxis(y, -1, axis), np.moveaxis(zf, -1, axis)


def sosfilt(sos, x, axis=-1):
    """A cascade of second-order sections, rows [b0, b1, b2, a0, a1, a2]."""
    y = np.asarray(x, dtype=np.float64)
    for s in np.atleast_2d(np.asarray(sos, dtype=np.float64)):
        y = lfilter(s[:3], s[3:], y, axis=axis)
    return y


def freqs(b, a, worN):
    """Response of the analog b(s)/a(s) at the angular frequencies worN: (w, h)."""
    w = np.atleast_1d(np.asarray(worN, dtype=np.float64))
    s = 1j * w
    return w, np.polyval(np.asarray(b, dtype=np.float64), s) / np.polyval(np.asarray(a, dtype=np.float64), s)


def freqz(b, a, worN):
    """Response of the digital b(z)/a(z) (coefficients of z^0, z^-1, ...) at the angles worN: (w, h)."""
    w = np.atleast_1d(np.asarray(worN, dtype=np.float64))
    zi = np.exp(-1j * w)
    b = np.asarray(b, dtype=np.float64)[::-1]
    a = np.asarray(a, dtype=np.float64)[::-1]
    return w, np.polyval(b, zi) / np.polyval(a, zi)


def butter_analogico(n, passa_altas=False):
    """The analog Butterworth prototype of order n with its corner at 1 rad/s: (b, a)."""
    k = np.arange(1, n + 1)
    polos = np.exp(1j * np.pi * (2 * k + n - 1) / (2 * n))
    a = np.real(np.poly(polos))
    if passa_altas:
        # s -> 1/s: zeros at the origin, the same poles (they lie on the unit circle in pairs).
        return np.concatenate([[1.0], np.zeros(n)]), np.real(np.poly(1 / polos))
    return np.array([1.0]), a


def ss2tf(A, B, C, D):
    """A single-input state-space system as a transfer function: (num, den), num with one row
    per output."""
    A, B, C, D = (np.atleast_2d(np.asarray(m, dtype=np.float64)) for m in (A, B, C, D))
    den = np.poly(A)
    num = np.array([np.poly(A - np.outer(B[:, 0], C[k])) + (D[k, 0] - 1) * den for k in range(C.shape[0])])
    return num, den
