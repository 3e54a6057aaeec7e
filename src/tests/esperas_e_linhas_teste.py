"""What one flood of page calls may take from the others, through the headless shell with a fresh
home: network searches by the dozen leave the blocking pool and the import's cancel free and each
search keeps its own limit; past the bound of waits a call is refused at once; a line longer than
the shell reads is answered under its id, held nowhere whole, and the next line is read; lists
of absurd length are counted before they are built."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, limite_da_maquina  # noqa: E402

BINARIO = sys.argv.pop(1)

# The program's own bounds (src/plataforma/runtime.hpp, src/plataforma/ipc_da_pagina.hpp).
LIMITE_DE_ESPERAS = 64
MAXIMO_DA_CHAMADA = 32 << 20
MAXIMO_DE_VALORES = 1 << 20
ESPERAS_DEMAIS = ("Há esperas demais em andamento (buscas, downloads, o host de plug-ins); "
                  "tente de novo daqui a pouco.")
CHAMADA_LONGA = "the call is longer than %d bytes, the most the program reads for one call" % MAXIMO_DA_CHAMADA
VALORES_DEMAIS = "the call holds more than %d values, the most the program builds for one call" % MAXIMO_DE_VALORES
CENA_GRANDE = "Uma cena tem no máximo 256 mixes de aux."

# Generous against a loaded two-core machine under AddressSanitizer, and each grows to 25 times
# this run's reference (CascaSemJanela.referencia) on a machine slower still; the faults these
# catch took 18 s (a cheap call behind 50 searches), 22 s (a search of 3 s) and minutes (a long
# name list).
RAPIDO = 2.0      # seconds for a call that waits on nothing
FOLGA = 2.5       # seconds past a search's own limit
NOMES = 15.0      # seconds for 200,000 names

# Ten of each search, with the limit each one keeps (seconds).
BUSCAS = [
    ("firmware_procurar", {"tempoMs": 3000}, 3.0),
    ("iem_discover_sessions", {}, 1.8),
    ("osc_buscar_x32", {"esperaMs": 3000}, 3.0),
    ("ucnet_buscar_studiolive", {"esperaMs": 3000}, 3.0),
    ("ui_buscar_soundcraft", {"esperaMs": 3000}, 3.0),
]


def gravar_wav_longo(caminho, taxa, canais, segundos):
    """A 16-bit file of silence, written sparse so that a long source costs no time or disk."""
    dados = int(taxa * segundos) * canais * 2
    fmt = struct.pack("<HHIIHH", 1, canais, taxa, taxa * canais * 2, canais * 2, 16)
    with open(caminho, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + dados) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt
                + b"data" + struct.pack("<I", dados))
        f.truncate(44 + dados)


def sem_namespace():
    if not shutil.which("unshare") or subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode:
        return "no network namespace can be made here; the searches would reach real interfaces"
    return None


class EsperasELinhas(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qz-esperas-")
        self.pasta = os.path.join(self.tmp.name, "home", "Music", "QZ Control", "Projetos", "Projeto")
        os.makedirs(os.path.join(self.pasta, "Audio"))

    def tearDown(self):
        self.tmp.cleanup()

    def abrir(self, na_rede_propria=False):
        binario = BINARIO
        if na_rede_propria:
            binario = os.path.join(self.tmp.name, "na-rede")
            with open(binario, "w") as f:
                f.write("#!/bin/sh\nexec unshare -n /bin/sh -c 'ip link set lo up\nexec \"$0\" \"$@\"' %s \"$@\"\n"
                        % BINARIO)
            os.chmod(binario, 0o755)
        return CascaSemJanela(binario, pasta=self.tmp.name)

    @unittest.skipIf(sem_namespace(), sem_namespace())
    def test_buscas_nao_seguram_o_pool_nem_o_cancelamento(self):
        origem = os.path.join(self.tmp.name, "longa.wav")
        gravar_wav_longo(origem, 44100, 2, 600)
        with self.abrir(na_rede_propria=True) as q:
            referencia = q.referencia()
            rapido, folga = limite_da_maquina(RAPIDO, referencia), limite_da_maquina(FOLGA, referencia)
            sys.stderr.write("reference %.1f ms: %.1f s for a cheap call, %.1f s past a search's limit\n"
                             % (referencia * 1000, rapido, folga))
            self.assertIsNone(q.chamar("studio_segurar_saida", {"segurar": False})["ok"])
            self.assertIsNone(q.chamar("studio_importar", {"pasta": self.pasta, "arquivos": [origem],
                                                           "taxa": 48000}, prazo=20)["ok"])
            buscas = {}
            for _ in range(10):
                for cmd, args, limite in BUSCAS:
                    buscas[q.pedir(cmd, args)] = (cmd, limite, time.monotonic())
            leve = q.pedir("studio_passagem_diario")
            enviado_leve = time.monotonic()
            cancelar = q.pedir("studio_cancelar_importar")
            enviado_cancelar = time.monotonic()

            r = q.respostas({leve: enviado_leve, cancelar: enviado_cancelar}, prazo=40)
            self.assertIn("ok", r[leve][0])
            self.assertLess(r[leve][1], rapido, "a cheap pool call waited behind the searches")
            self.assertEqual(r[cancelar][0]["ok"], None)
            self.assertLess(r[cancelar][1], rapido, "the cancel waited behind the searches")
            # The import was stopped, not left to its end: its files are gone.
            self.assertIsNone(q.chamar("studio_progresso_importar")["ok"])
            importados = os.path.join(self.pasta, "Audio", "Importados")
            self.assertEqual(os.listdir(importados) if os.path.isdir(importados) else [], [])

            r = q.respostas({i: b[2] for i, b in buscas.items()}, prazo=40)
            for i, (m, demora) in r.items():
                cmd, limite, _ = buscas[i]
                self.assertTrue("ok" in m and m["ok"] == [] or "erro" in m and m["erro"] != ESPERAS_DEMAIS, m)
                self.assertLess(demora, limite + folga, (cmd, "took %.1f s" % demora))

            # Past the bound, the surplus is refused at once and the rest keep their limit. (A
            # wait counts until its thread is done with it, a moment after its answer.)
            time.sleep(0.3)
            mais = {q.pedir("osc_buscar_x32", {"esperaMs": 2000}): time.monotonic()
                    for _ in range(LIMITE_DE_ESPERAS + 6)}
            r = q.respostas(mais, prazo=40)
            recusadas = [d for m, d in r.values() if m.get("erro") == ESPERAS_DEMAIS]
            self.assertEqual(len(recusadas), 6, sorted({json.dumps(m) for m, _ in r.values()}))
            self.assertLess(max(recusadas), rapido)
            for m, demora in r.values():
                if m.get("erro") != ESPERAS_DEMAIS:
                    self.assertEqual(m.get("ok"), [], m)
                    self.assertLess(demora, 2.0 + folga)
            self.assertEqual(q.fechar(), 0)

    def test_linha_longa_demais_e_respondida_e_a_seguinte_lida(self):
        with self.abrir() as q:
            self.assertIsNone(q.chamar("nucleo_registrar_medicao", {"texto": "antes"})["ok"])
            antes = q.memoria()
            # The id before the long member, and after one of escaped quotes.
            q.enviar_bruto('{"id": 1, "cmd": "nucleo_registrar_medicao", "args": {"texto": "%s"}}'
                           % ("x" * (MAXIMO_DA_CHAMADA + (4 << 20))))
            q.enviar_bruto('{"cmd": "nucleo_registrar_medicao", "args": {"texto": ["{", "%s"]}, "id": "dois"}'
                           % ("\\\"" * (MAXIMO_DA_CHAMADA // 2 + (2 << 20))))
            self.assertEqual(q.esperar(lambda m: m.get("id") == 1, prazo=60), {"id": 1, "erro": CHAMADA_LONGA})
            self.assertEqual(q.esperar(lambda m: m.get("id") == "dois", prazo=60),
                             {"id": "dois", "erro": CHAMADA_LONGA})
            self.assertIsNone(q.chamar("nucleo_registrar_medicao", {"texto": "depois"}, prazo=30)["ok"])
            # None of them was held whole, nor parsed.
            pico = q.memoria(pico=True) - antes
            sys.stderr.write("long lines: %d MiB more at the peak\n" % (pico >> 20))
            self.assertLess(pico, 3 * MAXIMO_DA_CHAMADA)
            self.assertEqual(q.fechar(), 0)

    def test_chamada_de_valores_demais_e_recusada_antes_de_montada(self):
        with self.abrir() as q:
            self.assertIsNone(q.chamar("nucleo_registrar_medicao", {"texto": "antes"})["ok"])
            antes = q.memoria(pico=True)
            # 1.5 M empty objects, 4.5 MB of text: built, a tree of hundreds of megabytes; and three
            # of them at once.
            pastas = ",".join(["{}"] * 1500000)
            for i in range(1, 4):
                q.enviar_bruto('{"id": %d, "cmd": "iem_push_folders", "args": {"auxIndex": 1, "folders": [%s], '
                               '"state": {}}}' % (i, pastas))
            for i in range(1, 4):
                self.assertEqual(q.esperar(lambda m, i=i: m.get("id") == i, prazo=60), {"id": i, "erro": VALORES_DEMAIS})
            pico = q.memoria(pico=True) - antes
            sys.stderr.write("calls past the bound of values: %d MiB more at the peak\n" % (pico >> 20))
            # Built, they took more than 800 MiB; counted, their texts and the reader's buffers.
            self.assertLess(pico, 128 << 20, "the calls past the bound were built")
            # A large call within the bound is read and runs: 900,000 values.
            r = q.chamar("iem_push_folders", {"auxIndex": 1, "folders": [0] * 900000, "state": {}}, prazo=60)
            self.assertIn("ok", r, r)
            self.assertEqual(q.fechar(), 0)

    def test_listas_enormes_sao_contadas_antes_de_montadas(self):
        with wave.open(os.path.join(self.pasta, "Audio", "voz.wav"), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(b"\x00\x00" * 4800)
        semente = {"aux_index": 1, "aux_label": "Voz", "channel_names": ["a", "b"], "channel_colors": ["c", "d"],
                   "links": [], "sends": [1, 2], "master": 90, "aux_linked": False, "pans": [None, 100],
                   "digi": None, "fx": [], "push_to_mesa": False}
        with self.abrir() as q:
            # One seed past the limit whose last seed is malformed: the count refuses it, not the
            # reader of a list it built.
            r = q.chamar("iem_apply_scene", {"auxSeeds": [semente] * 256 + [dict(semente, aux_index="x")]})
            self.assertEqual(r.get("erro"), CENA_GRANDE, r)
            # 200,000 names: one real file over and over, and names of nothing.
            nomes = ["Audio/voz.wav", "Audio/nada-%d.wav"] * 100000
            nomes = [n % k if "%" in n else n for k, n in enumerate(nomes)]
            limite = limite_da_maquina(NOMES, q.referencia())
            inicio = time.monotonic()
            r = q.chamar("studio_quadros", {"pasta": self.pasta, "arquivos": nomes}, prazo=max(120, limite + 30))
            demora = time.monotonic() - inicio
            self.assertEqual(r.get("ok"), {"Audio/voz.wav": 4800}, r)
            sys.stderr.write("200,000 names counted in %.2f s (bound %.1f s)\n" % (demora, limite))
            self.assertLess(demora, limite, "the names cost %.0f us each" % (demora / len(nomes) * 1e6))
            self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
