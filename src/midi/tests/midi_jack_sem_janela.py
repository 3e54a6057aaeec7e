"""MIDI through the headless shell on a JACK server with the dummy driver, against a
python3-jack-client peer: listing, the watcher, a controller's batches and sends."""
import os
import sys
import unittest

RAIZ = os.environ.get("QZ_RAIZ", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
from casca_sem_janela import CascaSemJanela, canal, ate_que  # noqa: E402
from midi_jack import ParMidi, ServidorJack, executar_com_shm_propria  # noqa: E402

executar_com_shm_propria()
BINARIO = sys.argv.pop(1) if len(sys.argv) > 1 else None


class MidiNoJack(unittest.TestCase):
    def test_portas_vigia_lotes_e_envio(self):
        if not ServidorJack.disponivel():
            self.skipTest("jackd is not installed")
        if os.access("/dev/snd/seq", os.R_OK | os.W_OK):
            # The program takes the ALSA sequencer where it can, and then never sees JACK's ports.
            self.skipTest("the ALSA sequencer is usable here, so the program does not use JACK")
        # The peer leaves before the program: a synchronous server would otherwise wait out its
        # client timeout for the program's departed client while the peer deactivates.
        with ServidorJack() as j, CascaSemJanela(BINARIO, env=j.ambiente()) as q, ParMidi(j.nome) as par:
            r = q.chamar("midi_portas")
            nomes = [p["nome"] for p in r["ok"]]
            self.assertEqual(len(nomes), len(set(nomes)))
            porta_de_entrada = {p["nome"]: p for p in r["ok"]}["qzpar:saida"]
            self.assertEqual((porta_de_entrada["entrada"], porta_de_entrada["tipo"]), (True, "usb"))
            self.assertIn("id", porta_de_entrada)
            porta_de_saida = {p["nome"]: p for p in r["ok"]}["qzpar:entrada"]
            self.assertEqual((porta_de_saida["saida"], porta_de_saida["entrada"]), (True, False))
            self.assertNotIn("id", porta_de_saida)

            self.assertEqual(q.chamar("midi_vigiar", {"canal": canal(1)})["ok"], None)
            lista = q.esperar(lambda m: m.get("canal") == 1)["mensagem"]
            self.assertIn("qzpar:saida", [p["nome"] for p in lista])

            self.assertEqual(q.chamar("midi_abrir", {"nome": "qzpar:saida", "canal": canal(2)}), {"id": 3, "ok": None})
            par.enviar([0x90, 60, 100])
            par.enviar([0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7])
            vistas = []
            q.esperar(lambda m: m.get("canal") == 2 and vistas.extend(m["mensagem"]["mensagens"]) is None
                      and len(vistas) >= 2)
            self.assertEqual(vistas, [[144, 60, 100], [240, 126, 127, 9, 1, 247]])

            # 2000 control changes in one JACK cycle: a batch that holds more than 1024 keeps the
            # newest value only and counts the rest. How many batches the burst spans depends on
            # how fast this machine runs the program's JACK callback, so every batch is checked
            # against the values it must hold: a cut one its newest value, the others every value
            # in order.
            par.enviar_lote([[0xB0, 7, v % 128] for v in range(2000)])
            lotes = []
            def de_cc(m):
                return m.get("canal") == 2 and all(x[0] == 0xB0 for x in m["mensagem"]["mensagens"])
            q.esperar(lambda m: de_cc(m) and lotes.append(m["mensagem"]) is None
                      and m["mensagem"]["mensagens"][-1:] == [[0xB0, 7, 1999 % 128]])
            self.assertEqual(sum(len(l["mensagens"]) + l["descartadas"] for l in lotes), 2000)
            self.assertTrue(all(l["nome"] == "qzpar:saida" for l in lotes))
            inicio = 0
            for l in lotes:
                fim = inicio + len(l["mensagens"]) + l["descartadas"]
                if l["descartadas"] > 0:
                    self.assertGreater(fim - inicio, 1024)
                    self.assertEqual(l["mensagens"], [[0xB0, 7, (fim - 1) % 128]])
                else:
                    self.assertEqual(l["mensagens"], [[0xB0, 7, v % 128] for v in range(inicio, fim)])
                inicio = fim

            self.assertEqual(q.chamar("midi_abrir", {"nome": "qzpar:entrada", "canal": canal(3)})["ok"], None)
            self.assertEqual(q.chamar("midi_enviar", {"nome": "qzpar:entrada",
                                                      "mensagens": [[144, 61, 99], [60, 100], [240, 1, 2, 247]]})["ok"], None)
            self.assertTrue(ate_que(lambda: len(par.recebidas) >= 2, 10))
            self.assertEqual(par.recebidas, [[144, 61, 99], [240, 1, 2, 247]])

            # A port that appears and goes: the watcher tells both.
            par.nova_porta("extra")
            q.esperar(lambda m: m.get("canal") == 1 and "qzpar:extra" in [p["nome"] for p in m["mensagem"]])
            par.remover_porta("extra")
            q.esperar(lambda m: m.get("canal") == 1 and "qzpar:extra" not in [p["nome"] for p in m["mensagem"]])
            # With an input and an output of its own open, the program's ports (the other ends
            # of them) are in no list: not in the listing, not in any list the watcher sent.
            nomes = [p["nome"] for p in q.chamar("midi_portas")["ok"]]
            self.assertEqual(sorted(nomes), ["qzpar:entrada", "qzpar:saida"])
            listas = [[p["nome"] for p in m["mensagem"]] for m in q.todas if m.get("canal") == 1]
            self.assertEqual([n for l in listas for n in l if not n.startswith("qzpar:")], [])
            # Opening ports changed nothing the watcher tells: only the extra port came and went.
            mudancas = [l for i, l in enumerate(listas) if i == 0 or l != listas[i - 1]]
            self.assertEqual(len(mudancas), 3, listas)
            self.assertEqual(q.chamar("midi_fechar", {"nome": "qzpar:saida"})["ok"], None)


if __name__ == "__main__":
    unittest.main()
