"""MIDI through the headless shell where no MIDI server runs at all (no ALSA sequencer, no JACK
server): the calls answer with nothing to list, fifty at once in about the time of one, and JACK's
client library writes nothing of its own on the program's standard error (what it says goes to the
program's log, each text once)."""
import os
import sys
import time
import unittest

RAIZ = os.environ.get("QZ_RAIZ", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
from casca_sem_janela import CascaSemJanela, limite_da_maquina  # noqa: E402
from midi_jack import executar_com_shm_propria  # noqa: E402

executar_com_shm_propria()
BINARIO = sys.argv.pop(1) if len(sys.argv) > 1 else None

# What JACK's client library says when no server is there.
TEXTOS_DO_JACK = ("Cannot connect to server", "jack server is not running", "JackShmReadWritePtr")
DE_UMA_VEZ = 50


class MidiSemServidor(unittest.TestCase):
    def test_rapidas_e_caladas(self):
        if os.access("/dev/snd/seq", os.R_OK | os.W_OK):
            self.skipTest("the ALSA sequencer is usable here, so the program does not ask JACK")
        env = {"JACK_DEFAULT_SERVER": "qz-nenhum-%d" % os.getpid()}
        with CascaSemJanela(BINARIO, env=env) as q:
            self.assertEqual(q.chamar("midi_portas", prazo=60), {"id": 1, "ok": []})
            # The references of this run: one open alone (the middle of three), and as many calls
            # as below that ask no MIDI backend (closing what is not open), all at once.
            uma = []
            for _ in range(3):
                antes = time.monotonic()
                r = q.chamar("midi_abrir", {"nome": "Pad", "canal": "__CHANNEL__:1"}, prazo=60)
                uma.append(time.monotonic() - antes)
                self.assertEqual(r.get("erro"), 'O controlador "Pad" não está ligado.')
            uma = sorted(uma)[1]
            antes = time.monotonic()
            ids = [q.pedir("midi_fechar", {"nome": "Pad %d" % k}) for k in range(2 * DE_UMA_VEZ)]
            for i in ids:
                self.assertIsNone(q.esperar(lambda m, i=i: m.get("id") == i, prazo=120).get("ok", "x"))
            sem_midi = time.monotonic() - antes

            antes = time.monotonic()
            ids = [q.pedir("midi_abrir", {"nome": "Pad %d" % k, "canal": "__CHANNEL__:%d" % (k + 2)})
                   for k in range(DE_UMA_VEZ)] + [q.pedir("midi_portas") for _ in range(DE_UMA_VEZ)]
            for k, i in enumerate(ids):
                r = q.esperar(lambda m, i=i: m.get("id") == i, prazo=120)
                if k < DE_UMA_VEZ:
                    self.assertEqual(r.get("erro"), 'O controlador "Pad %d" não está ligado.' % k)
                else:
                    self.assertEqual(r.get("ok"), [])
            demora = time.monotonic() - antes
            # Each open in turn asked the absent server twice: fifty took fifty times one open. At
            # once they take about one open's time beside the calls themselves: a fifth of the
            # fault's, and more on a machine whose cheap calls are slow.
            limite = limite_da_maquina(0.3 + 2 * sem_midi + 10 * uma, q.referencia())
            sys.stderr.write("%d calls with no MIDI server in %.2f s (one open %.3f s, as many closes %.2f s, "
                             "bound %.2f s)\n" % (2 * DE_UMA_VEZ, demora, uma, sem_midi, limite))
            self.assertLess(demora, limite, "a hundred calls with no MIDI server")
            self.assertEqual(q.fechar(prazo=60), 0)

        do_jack = [e for e in q.erros if any(t in e for t in TEXTOS_DO_JACK)]
        self.assertTrue(all(e.startswith("[midi] jack: ") for e in do_jack), do_jack[:5])
        self.assertLessEqual(len(do_jack), 5, do_jack)


if __name__ == "__main__":
    unittest.main()
