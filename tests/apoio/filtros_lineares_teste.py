"""The numpy filters the effect references use, against the recursion written out sample by
sample and against closed forms: lengths around the block size, initial and final states,
cascades, responses and the Butterworth prototype."""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import filtros_lineares as f  # noqa: E402


def recursao(b, a, x, z):
    """Transposed direct form II, one sample at a time."""
    b = np.asarray(b, float) / a[0]
    a = np.asarray(a, float) / a[0]
    n = max(len(a), len(b))
    b, a = np.pad(b, (0, n - len(b))), np.pad(a, (0, n - len(a)))
    z = list(z) + [0.0]
    y = np.empty(len(x))
    for k, v in enumerate(x):
        y[k] = b[0] * v + z[0]
        for i in range(n - 1):
            z[i] = b[i + 1] * v - a[i + 1] * y[k] + z[i + 1]
    return y, np.array(z[:n - 1])


class Filtros(unittest.TestCase):
    def test_lfilter_como_a_recursao(self):
        rng = np.random.default_rng(7)
        filtros = [([0.2, 0.3, 0.1], [1.0, -1.5, 0.7]), ([0.5], [2.0, -1.0]),
                   ([1.0, 2.0, 3.0, 4.0], [2.0, -1.0, 0.3, -0.01]), ([0.3, 0.2], [1.0]), ([0.7], [1.0])]
        bloco = f._BLOCO
        for t in (1, 2, bloco - 1, bloco, bloco + 1, 3 * bloco + 5):
            for b, a in filtros:
                with self.subTest(t=t, b=b, a=a):
                    n = max(len(a), len(b)) - 1
                    x = rng.standard_normal((2, t))
                    zi = rng.standard_normal((2, n))
                    y, zf = f.lfilter(b, a, x, axis=-1, zi=zi)
                    for c in range(2):
                        yr, zr = recursao(b, a, x[c], zi[c])
                        np.testing.assert_allclose(y[c], yr, rtol=1e-10, atol=1e-12)
                        np.testing.assert_allclose(zf[c], zr, rtol=1e-10, atol=1e-12)
                    np.testing.assert_allclose(f.lfilter(b, a, x[0]), recursao(b, a, x[0], np.zeros(n))[0],
                                               rtol=1e-10, atol=1e-12)
        # Along the first axis as well.
        x = rng.standard_normal((300, 3))
        np.testing.assert_allclose(f.lfilter([0.5], [1.0, -0.5], x, axis=0)[:, 1],
                                   recursao([0.5], [1.0, -0.5], x[:, 1], [0.0])[0])

    def test_formas_fechadas(self):
        # A one-pole filter's impulse response is r^n; a cascade is its sections one after another.
        r = 0.999
        impulso = np.zeros(5000)
        impulso[0] = 1
        np.testing.assert_allclose(f.lfilter([1.0], [1.0, -r], impulso), r ** np.arange(5000), rtol=1e-9)
        sos = [[0.1, 0.2, 0.1, 1.0, -1.9, 0.95], [1.0, -2.0, 1.0, 1.0, -1.99, 0.9901]]
        x = np.random.default_rng(3).standard_normal(700)
        em_serie = f.lfilter(sos[1][:3], sos[1][3:], f.lfilter(sos[0][:3], sos[0][3:], x))
        np.testing.assert_allclose(f.sosfilt(sos, x), em_serie)
        # A tone long past its start comes out at the response's gain.
        w = 0.3
        b, a = [0.1, 0.0, -0.1], [1.0, -1.5, 0.8]
        y = f.lfilter(b, a, np.sin(w * np.arange(20000)))
        self.assertAlmostEqual(np.max(np.abs(y[10000:])), abs(f.freqz(b, a, [w])[1][0]), places=6)
        # Butterworth: -3 dB at the corner, flat at the far side, falling 20 n dB a decade.
        for n in range(1, 8):
            for altas in (False, True):
                b, a = f.butter_analogico(n, passa_altas=altas)
                h = np.abs(f.freqs(b, a, [1.0, 1e-3, 1e3])[1])
                self.assertAlmostEqual(20 * np.log10(h[0]), -3.0103, places=3)
                longe, perto = (h[1], h[2]) if altas else (h[2], h[1])
                self.assertAlmostEqual(perto, 1.0, places=5)
                self.assertAlmostEqual(20 * np.log10(longe), -60.0 * n, places=2)

    def test_ss2tf(self):
        # The transfer function of a state-space system gives its impulse response: D, C B, C A B, ...
        A = np.array([[0.9, -0.2], [0.2, 0.7]])
        B = np.array([[0.3], [0.1]])
        C = np.array([[0.5, -1.0]])
        D = np.array([[0.2]])
        num, den = f.ss2tf(A, B, C, D)
        impulso = np.zeros(30)
        impulso[0] = 1
        esperado = [D[0, 0]] + [(C @ np.linalg.matrix_power(A, k - 1) @ B)[0, 0] for k in range(1, 30)]
        np.testing.assert_allclose(f.lfilter(num[0], den, impulso), esperado, atol=1e-14)


if __name__ == "__main__":
    unittest.main()
