"""What the page's calls may hold of the program, through the headless shell with a fresh home:
calls that read files on a share that stalled (a FUSE mount of our own whose reads never return)
hold neither the blocking pool nor their callers past their limit, while the stores and the quick
calls go on answering; one oversized store call does not hold the store; and the programs the
program starts (a terminal browser standing in for xdg-open, the notifier, the sound settings)
read nothing of its standard input and write nothing into its standard output."""
import contextlib
import json
import os
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from fuse_parado import MontagemParada, executar_em_montagem_propria  # noqa: E402

executar_em_montagem_propria()

from casca_sem_janela import CascaSemJanela, ate_que, limite_da_maquina  # noqa: E402

BINARIO = sys.argv.pop(1)
APP = "com.dunmere.velmo16controller"

# The program's own bounds and texts (src/plataforma/runtime.hpp, src/casca/armazem_duravel.hpp).
LIMITE_DE_LEITURAS = 16
LIMITE_DE_LEITURAS_NA_FILA = 240
LEITURA_SEM_RESPOSTA = "Não deu para ler o arquivo: o disco ou a pasta de rede onde ele está não respondeu a tempo."
LEITURAS_DEMAIS = "Há leituras de arquivos demais esperando um disco que não responde; tente de novo daqui a pouco."
CHAVES_DEMAIS = "chaves demais: no máximo 10000 por chamada"
PRAZO_DA_LEITURA = 5.0  # seconds, through QZ_PRAZO_DA_LEITURA_MS


def latencia(q, cmd, args=None, prazo=60):
    """Seconds from the send of a call to its answer, and the answer."""
    antes = time.monotonic()
    r = q.chamar(cmd, args, prazo=prazo)
    return time.monotonic() - antes, r


class LeiturasParadas(unittest.TestCase):
    """A user with projects on a NAS: the share stalls, and reads of its files never return."""

    @unittest.skipIf(MontagemParada.impossivel(), MontagemParada.impossivel())
    def test_leituras_que_nao_voltam_nao_prendem_o_programa(self):
        with tempfile.TemporaryDirectory(prefix="qz-parado-") as tmp:
            parada = os.path.join(tmp, "nas")
            with MontagemParada(parada, ["projeto.dorevera", "faixa.wav"]) as m:
                documento, faixa = os.path.join(parada, "projeto.dorevera"), os.path.join(parada, "faixa.wav")
                env = {"QZ_PRAZO_DA_LEITURA_MS": str(int(PRAZO_DA_LEITURA * 1000)),
                       "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(tmp, "sem-barramento")}
                with CascaSemJanela(BINARIO, env=env, pasta=tmp) as q, contextlib.ExitStack() as antes_de_fechar:
                    # A program whose reads never return cannot end: on a failure the mount goes
                    # first, so the test fails instead of waiting for it.
                    antes_de_fechar.callback(m.soltar)
                    cenas = os.path.join(tmp, "data", APP, "scenes")
                    os.makedirs(cenas)
                    rapidas = [("durable_set", {"chave": "tema", "valor": "claro"}), ("durable_load_all", {}),
                               ("secure_store_load_all", {}), ("studio_recentes", {}),
                               ("plugin:fs|exists", {"path": os.path.join(cenas, "x.json")}),
                               ("demo_multipistas", {})]
                    # The same calls before anything stalls: the reference of this run's machine.
                    referencia = max(latencia(q, c, a)[0] for c, a in rapidas)

                    presas = [("studio_abrir_projeto", {"arquivo": documento}),
                              ("studio_pendentes", {"arquivo": documento}),
                              ("studio_recuperar", {"arquivo": documento, "numero": 1}),
                              ("studio_cabecalhos_importar", {"arquivos": [faixa]})] * 5
                    enviadas = [(q.pedir(c, a), time.monotonic()) for c, a in presas]
                    # The blocking pool had 8 threads: 8 reads held it whole.
                    self.assertTrue(ate_que(lambda: m.leituras_pendentes() >= 8, prazo=60),
                                    m.leituras_pendentes())

                    limite = 10.0 + 20 * referencia
                    for c, a in rapidas:
                        demora, r = latencia(q, c, a, prazo=limite)
                        self.assertTrue("ok" in r or "erro" in r, (c, r))
                        self.assertLess(demora, limite, c)

                    # Every stalled call is answered at its limit, with a sentence.
                    for i, enviada in enviadas:
                        r = q.esperar(lambda m, i=i: m.get("id") == i, prazo=PRAZO_DA_LEITURA + 30)
                        self.assertEqual(r.get("erro"), LEITURA_SEM_RESPOSTA)
                        self.assertLess(time.monotonic() - enviada, PRAZO_DA_LEITURA + 30)
                    # The reads go on in threads of their own, no more of them than the bound.
                    self.assertEqual(m.leituras_pendentes(), LIMITE_DE_LEITURAS)

                    # More calls than the threads and their queue hold: the rest are refused at
                    # once, and those that queued are answered at their limit.
                    mais = LIMITE_DE_LEITURAS_NA_FILA + 20
                    ids = [q.pedir("studio_pendentes", {"arquivo": documento}) for _ in range(mais)]
                    r = [q.esperar(lambda m, i=i: m.get("id") == i, prazo=PRAZO_DA_LEITURA + 60) for i in ids]
                    erros = [x.get("erro") for x in r]
                    self.assertEqual(set(erros), {LEITURA_SEM_RESPOSTA, LEITURAS_DEMAIS}, erros[:3])
                    self.assertGreater(erros.count(LEITURA_SEM_RESPOSTA), LIMITE_DE_LEITURAS_NA_FILA // 2)
                    self.assertEqual(m.leituras_pendentes(), LIMITE_DE_LEITURAS)
                    self.assertIn("ok", q.chamar("durable_load_all", prazo=limite))

                    # The share comes back (here: goes away): its reads fail, their threads are
                    # free, and the same calls answer as usual.
                    m.soltar()
                    nada = os.path.join(tmp, "nada.dorevera")
                    self.assertTrue(ate_que(lambda: q.chamar("studio_abrir_projeto", {"arquivo": nada}, prazo=60)
                                            .get("erro") == "Não deu para abrir o projeto.", prazo=30))
                    self.assertEqual(q.fechar(prazo=60), 0)


class ArmazemAtrasDeUmaCargaGrande(unittest.TestCase):
    def test_um_set_nao_espera_uma_carga_enorme(self):
        with tempfile.TemporaryDirectory(prefix="qz-carga-") as tmp, CascaSemJanela(BINARIO, pasta=tmp) as q:
            for k in range(20):
                self.assertIn("ok", q.chamar("durable_set", {"chave": "k%d" % k, "valor": str(k)}))
            milhao = ["chave-%d" % k for k in range(1000000)]
            # The reference: a call of the same length that stops at its first path.
            referencia, r = latencia(q, "demo_som_info", {"arquivos": milhao}, prazo=120)
            self.assertIn("erro", r)
            # One such call sampled once: on a loaded machine the next may take longer, so the
            # bound also grows with this run's cheap calls.
            limite = limite_da_maquina(2.0 + 3 * referencia, q.referencia())

            grande = q.pedir("durable_load_keys", {"chaves": milhao})
            antes = time.monotonic()
            r = q.chamar("durable_set", {"chave": "depois", "valor": "ok"}, prazo=max(120, limite + 30))
            demora = time.monotonic() - antes
            self.assertIn("ok", r)
            sys.stderr.write("a set behind a load of a million keys answered in %.2f s "
                             "(reference %.2f s, bound %.1f s)\n" % (demora, referencia, limite))
            self.assertLess(demora, limite, "a set waited behind a load of a million keys")
            self.assertIn("erro", q.esperar(lambda m: m.get("id") == grande, prazo=120))

            # The most one call may ask for is served whole.
            chaves = ["k%d" % k for k in range(20)] + ["nada-%d" % k for k in range(10000 - 20)]
            carga = q.chamar("durable_load_keys", {"chaves": chaves}, prazo=120)["ok"]
            self.assertEqual(carga["valores"], {"k%d" % k: str(k) for k in range(20)})
            self.assertEqual(q.chamar("durable_load_keys", {"chaves": chaves + ["um-a-mais"]}).get("erro"),
                             CHAVES_DEMAIS)
            self.assertEqual(q.chamar("durable_load_all", {"adiar": ["p%d" % k for k in range(1001)]}).get("erro"),
                             "prefixos demais em adiar: no máximo 1000 por chamada")
            self.assertEqual(q.fechar(prazo=60), 0)


# A terminal browser's stand-in, as Debian's xdg-open falls back to without a desktop: it says
# what it was given (its process and group, where its descriptors lead), writes a listing, reads
# a key from its standard input, and leaves a mark when it is done.
AJUDANTE = """#!/usr/bin/python3 -I
import json, os, sys
marca = os.path.join(os.environ["QZ_MARCAS"], "%s.%d" % (os.path.basename(sys.argv[0]), os.getpid()))
fds = {}
for n in os.listdir("/proc/self/fd"):
    try:
        fds[n] = os.readlink("/proc/self/fd/" + n)
    except OSError:
        pass
with open(marca + ".json", "w") as f:
    json.dump({"pid": os.getpid(), "grupo": os.getpgid(0), "fds": fds}, f)
for i in range(300):
    sys.stdout.write("lixo %d: -rw-r--r-- 1 usuario usuario 4096 arquivo-%d.txt\\n" % (i, i))
sys.stdout.flush()
os.read(0, 1)
open(marca + ".fim", "w").close()
"""


class ProgramasIniciados(unittest.TestCase):
    def test_ajudantes_nao_leem_nem_escrevem_nas_chamadas(self):
        with tempfile.TemporaryDirectory(prefix="qz-ajudantes-") as tmp:
            pasta_bin, marcas = os.path.join(tmp, "bin"), os.path.join(tmp, "marcas")
            os.makedirs(pasta_bin)
            os.makedirs(marcas)
            for nome in ("xdg-open", "notify-send", "gnome-control-center"):
                caminho = os.path.join(pasta_bin, nome)
                with open(caminho, "w") as f:
                    f.write(AJUDANTE)
                os.chmod(caminho, 0o755)
            env = {"PATH": pasta_bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "QZ_MARCAS": marcas,
                   "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(tmp, "sem-barramento")}
            with CascaSemJanela(BINARIO, env=env, pasta=tmp) as q:
                documento = os.path.join(tmp, "musica.wav")
                open(documento, "w").close()
                chamadas = [("demo_mostrar_pasta", {}), ("plugin:opener|open_url", {"url": "https://example.org/"}),
                            ("plugin:opener|reveal_item_in_dir", {"path": tmp}),
                            ("plugin:notification|notify", {"title": "QZ", "body": "gravando"}),
                            ("studio_mostrar_no_finder", {"caminho": documento}),
                            ("studio_abrir_ajustes_microfone", {})]
                for c, a in chamadas:
                    r = q.chamar(c, a, prazo=60)
                    self.assertTrue("ok" in r or "erro" in r, (c, r))
                iniciados = len(chamadas)
                self.assertTrue(ate_que(lambda: len([n for n in os.listdir(marcas) if n.endswith(".json")])
                                        >= iniciados, prazo=30), os.listdir(marcas))
                # The calls after them are read whole, and answered.
                for k in range(20):
                    self.assertIn("ok", q.chamar("studio_disponivel", prazo=30), k)
                self.assertTrue(ate_que(lambda: len([n for n in os.listdir(marcas) if n.endswith(".fim")])
                                        >= iniciados, prazo=30), os.listdir(marcas))
                self.assertEqual(q.fechar(prazo=60), 0)
                self.assertEqual(q.estranhas, [], "lines that are not JSON in the answers")

            for nome in sorted(n for n in os.listdir(marcas) if n.endswith(".json")):
                with open(os.path.join(marcas, nome)) as f:
                    visto = json.load(f)
                self.assertEqual(visto["grupo"], visto["pid"], "%s is in a process group of its own" % nome)
                fds = visto["fds"]
                self.assertEqual(fds.get("0"), "/dev/null", nome)
                self.assertEqual(fds.get("1"), "/dev/null", nome)
                outros = {k: v for k, v in fds.items() if k not in ("0", "1", "2") and re.match(r"(pipe|socket):", v)}
                self.assertEqual(outros, {}, "%s holds descriptors of the program" % nome)


if __name__ == "__main__":
    unittest.main()
