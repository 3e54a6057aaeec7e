"""The exit signals through the real program without a window, with a take running on a virtual
sound card: SIGTERM, SIGINT and SIGHUP each end the program as the exit request does (exit code 0,
the take finished: whole files holding every frame the card delivered, the stop in its journal,
listed to be recovered); a second signal while the studio holds the exit ends the program at once
and still finishes the take."""
import json
import os
import signal
import sys
import tempfile
import time
import unittest
import wave

import numpy

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que  # noqa: E402

BINARIO = sys.argv.pop(1)

# A card that never stops, delivering the virtual card's noise.
PLACA = {"aparelhos": [{"id": "sempre", "nome": "Sempre", "canais": 2, "pacote": 480, "sinal": "ruido"}]}
TAXA = 48000
MASCARA = (1 << 64) - 1


def misturar64(x):
    x = (x + 0x9E3779B97F4A7C15) & MASCARA
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & MASCARA
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & MASCARA
    return x ^ (x >> 31)


def ruido(canal, quadros):
    """What the virtual card delivers on a channel, in units of the 24-bit file: its noise (seed 1,
    amplitude 0.25) is a 24-bit grid value times 0.25."""
    v = [(misturar64(1 ^ misturar64((canal << 48) ^ k)) >> 40) - (1 << 23) for k in range(quadros)]
    return numpy.array(v, dtype=numpy.float64) * 0.25


def amostras(caminho):
    with wave.open(caminho) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 3, TAXA), caminho
        b = numpy.frombuffer(w.readframes(w.getnframes()), dtype=numpy.uint8).reshape(-1, 3).astype(numpy.int32)
    v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
    return numpy.where(v >= 1 << 23, v - (1 << 24), v)


def ler(caminho):
    with open(caminho, encoding="utf-8") as f:
        return json.load(f)


class SinaisDeSaida(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qz-sinais-")
        self.pasta = os.path.join(self.tmp.name, "Ensaio")
        os.makedirs(os.path.join(self.pasta, "Audio"))
        self.documento = os.path.join(self.pasta, "Ensaio.dorevera")
        with open(self.documento, "w", encoding="utf-8") as f:
            json.dump({"formato": "qz-studio", "versao": 1, "id": "p1", "nome": "Ensaio", "tipo": "vazio",
                       "criado_em": "2026-12-16", "tomadas": [], "sessao": None}, f)
        self.env = {"QZ_STUDIO_PLACA_VIRTUAL": json.dumps(PLACA)}

    def tearDown(self):
        self.tmp.cleanup()

    def abrir(self):
        return CascaSemJanela(BINARIO, env=self.env, pasta=self.tmp.name)

    def gravar(self, q, segurar):
        """Starts a take and lets it run for a second; the seconds the panel shows last."""
        self.assertIsNone(q.chamar("studio_segurar_saida", {"segurar": segurar})["ok"])
        r = q.chamar("studio_gravar", {"projeto": self.documento, "aparelhoId": "sempre",
                                       "faixas": [{"nome": "A", "canal": 0}, {"nome": "B", "canal": 1}]})
        self.assertIn("ok", r, r)
        painel = {}

        def bastante():
            painel.update(q.chamar("studio_painel_gravacao")["ok"])
            return painel["segundos"] >= 1.0
        self.assertTrue(ate_que(bastante, 30), painel)
        return r["ok"]["numero"], painel["segundos"]

    def conferir_tomada(self, numero, segundos):
        """The take as the exit leaves it: stopped in its journal, every frame written and each the
        card's own."""
        take = os.path.join(self.pasta, "Audio", "Take %d" % numero)
        diario = ler(os.path.join(take, "gravando.json"))
        self.assertEqual(diario["parada"], {"tipo": "parou"}, numero)
        quadros = diario["quadros_confirmados"]
        self.assertGreaterEqual(quadros, int(segundos * TAXA), "frames from before the signal were lost")
        for canal, nome in ((0, "01 A.wav"), (1, "02 B.wav")):
            s = amostras(os.path.join(take, nome))
            self.assertEqual(len(s), quadros, nome)
            desvio = numpy.abs(s - ruido(canal, quadros))
            self.assertLessEqual(float(desvio.max()), 0.5, "%s differs from the card at frame %d"
                                 % (nome, int(desvio.argmax())))

    def test_cada_sinal_termina_a_tomada_como_a_saida(self):
        feitas = []
        for sinal in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.abrir() as q:
                numero, segundos = self.gravar(q, segurar=False)
                os.kill(q.proc.pid, sinal)
                self.assertEqual(q.proc.wait(timeout=30), 0, (sinal, q.erros[-5:]))
            self.conferir_tomada(numero, segundos)
            feitas.append(numero)

        # The studio holds the exit: the first signal asks the page, which never answers; the second
        # ends the program before the hold's 6 s, the take finished all the same.
        with self.abrir() as q:
            numero, segundos = self.gravar(q, segurar=True)
            os.kill(q.proc.pid, signal.SIGTERM)
            q.esperar(lambda m: m.get("evento") == "studio-pedido-de-saida", prazo=10)
            segundo = time.monotonic()
            os.kill(q.proc.pid, signal.SIGINT)
            self.assertEqual(q.proc.wait(timeout=30), 0)
            # A bound on the program's own hold, not on the machine: ending by the second signal
            # and ending when the hold's 6 s pass differ only in when, so the end must come before
            # the hold would have let it (which began with the first signal, earlier still).
            self.assertLess(time.monotonic() - segundo, 5.0, "the second signal waited for the hold")
            self.assertTrue(ate_que(lambda: any("o programa termina: ele termina agora" in e for e in q.erros), 5),
                            q.erros[-5:])
        self.conferir_tomada(numero, segundos)
        feitas.append(numero)

        # Every one of them is there to be recovered, as after the exit request.
        self.assertEqual(ler(self.documento)["tomadas"], [])
        with self.abrir() as q:
            pendentes = q.chamar("studio_pendentes", {"arquivo": self.documento})["ok"]
            self.assertEqual(sorted(p["numero"] for p in pendentes), feitas)
            self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
