"""Many searches at once (the maker's consoles, and Ui consoles with a sweep) through the real program without a window, inside a network
namespace of their own whose only network (10.99.0.0/24 on a veth pair whose far end answers
nothing) makes every TCP check wait its whole limit: the threads all searches together take stay
bounded, the surplus is refused at once, every call is answered in bounded time, one call of any
search names a bounded number of addresses, and the program ends soon after the end of its input."""
import os
import shutil
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que, limite_da_maquina  # noqa: E402
from namespace_de_rede import rodar_no_namespace  # noqa: E402

BINARIO = sys.argv.pop(1)
DENTRO = "--no-namespace"

# The program's own bounds (src/plataforma/runtime.hpp, src/descoberta/comando.hpp).
LIMITE_DE_ESPERAS = 64
LIMITE_DE_AJUDANTES = 64
MAXIMO_DE_ENDERECOS = 256
ESPERAS_DEMAIS = ("Há esperas demais em andamento (buscas, downloads, o host de plug-ins); "
                  "tente de novo daqui a pouco.")
ENDERECOS_DEMAIS = "Uma busca de mesas aceita no máximo 256 endereços em %s."
# One search here lasts about 3 s alone (300 ms known checks, a 1.6 s sweep); many at once share
# the program's bounded TCP checks. Generous for a loaded two-core machine under AddressSanitizer.
PRAZO_DA_BUSCA = 60.0
# Threads the searches may add beside the program's own: the waits, the helpers, and a few the
# runtime starts on first use.
FOLGA_DE_THREADS = 24

PREFERIDOS = ["10.99.0.%d" % h for h in range(2, 102)]


def threads(pid):
    with open("/proc/%d/status" % pid) as f:
        for linha in f:
            if linha.startswith("Threads:"):
                return int(linha.split()[1])
    return 0


class Amostras:
    """The program's thread count every 10 ms, on a thread of the test, until stopped."""

    def __init__(self, pid):
        self.pid, self.pico, self._fim = pid, 0, threading.Event()
        self._fio = threading.Thread(target=self._medir, daemon=True)
        self._fio.start()

    def _medir(self):
        while not self._fim.is_set():
            try:
                self.pico = max(self.pico, threads(self.pid))
            except OSError:
                return
            time.sleep(0.01)

    def parar(self):
        self._fim.set()
        self._fio.join()
        return self.pico


def preparar_rede():
    ip = shutil.which("ip") or "/usr/sbin/ip"
    for args in (["link", "add", "qz0", "type", "veth", "peer", "name", "qz1"],
                 ["addr", "add", "10.99.0.1/24", "dev", "qz0"], ["link", "set", "qz0", "up"],
                 ["link", "set", "qz1", "up"]):
        subprocess.run([ip] + args, check=True)


class BuscasJuntas(unittest.TestCase):
    def test_buscas_juntas_no_namespace(self):
        rodar_no_namespace(self, __file__, BINARIO, DENTRO, prazo=280)


class NoNamespace(unittest.TestCase):
    def test_threads_respostas_e_fim(self):
        with CascaSemJanela(BINARIO) as q:
            self.assertIsNone(q.chamar("nucleo_registrar_medicao", {"texto": "antes"})["ok"])
            base = threads(q.proc.pid)
            amostras = Amostras(q.proc.pid)
            # Seventy console searches and thirty Ui searches that sweep port 80 of the network.
            buscas = [("discover_mixers", {"fullScan": True, "preferredIps": PREFERIDOS})] * 70 + \
                [("ui_buscar_soundcraft", {"varrer": True, "esperaMs": 200})] * 30
            ids = {q.pedir(c, a): time.monotonic() for c, a in buscas}
            leve = q.chamar("nucleo_registrar_medicao", {"texto": "durante"}, prazo=30)
            self.assertIsNone(leve["ok"])
            r = q.respostas(ids, prazo=PRAZO_DA_BUSCA + 30)
            pico = amostras.parar()
            recusadas = [d for m, d in r.values() if m.get("erro") == ESPERAS_DEMAIS]
            feitas = [d for m, d in r.values() if m.get("ok") == []]
            sys.stderr.write("100 searches: %d threads at the peak beside %d, %d refused, answered in %.1f s at most\n"
                             % (pico, base, len(recusadas), max(d for _, d in r.values())))
            self.assertEqual(len(recusadas) + len(feitas), 100, sorted({str(m) for m, _ in r.values()})[:5])
            self.assertGreaterEqual(len(recusadas), 100 - LIMITE_DE_ESPERAS)
            self.assertLess(max(recusadas), 5.0)
            self.assertLess(max(feitas), PRAZO_DA_BUSCA)
            self.assertLessEqual(pico - base, LIMITE_DE_ESPERAS + LIMITE_DE_AJUDANTES + FOLGA_DE_THREADS)

            # The addresses of one call are counted before anything is built: refused long before
            # a search of them could end, however busy this run's machine is.
            limite = limite_da_maquina(10.0, q.referencia())
            for chave in ("preferredIps", "listedIps"):
                inicio = time.monotonic()
                m = q.chamar("discover_mixers", {chave: ["10.99.%d.%d" % (k // 250, k % 250 + 1)
                                                         for k in range(100000)]}, prazo=limite + 30)
                demora = time.monotonic() - inicio
                self.assertEqual(m.get("erro"), ENDERECOS_DEMAIS % chave, m)
                sys.stderr.write("100000 addresses in %s refused in %.2f s (bound %.1f s)\n" % (chave, demora, limite))
                self.assertLess(demora, limite)
            m = q.chamar("discover_mixers", {"modo": "rapida", "preferredIps": ["10.99.0.2"] * MAXIMO_DE_ENDERECOS},
                         prazo=PRAZO_DA_BUSCA)
            self.assertEqual(m.get("ok"), [], m)

            # End of input while searches run: each answered, and the program gone soon after.
            # The waits of the calls above are done with their threads (helpers the program keeps
            # may stay: then the limit passes, and the answers below still tell).
            ate_que(lambda: threads(q.proc.pid) <= base, 30)
            mais = [q.pedir("discover_mixers", {"fullScan": True, "preferredIps": PREFERIDOS}) for _ in range(80)]
            inicio = time.monotonic()
            self.assertEqual(q.fechar(prazo=PRAZO_DA_BUSCA), 0)
            fim = time.monotonic() - inicio
            sys.stderr.write("end of input with 80 searches in flight: the program ended in %.1f s\n" % fim)
            # No later than the searches of the same kind above took to answer, and a margin.
            self.assertLess(fim, max(feitas) + 10.0)
            respondidas = {m["id"] for m in q.todas if m.get("id") in mais}
            self.assertEqual(respondidas, set(mais))

    def test_enderecos_de_uma_busca(self):
        """Every other search that takes a list of addresses bounds it as discover_mixers does: a
        list past the bound is refused at once in the search's words, one at the bound is
        searched (unrouted addresses here, so that nothing waits on them)."""
        casos = [("osc_buscar_x32", "ips", {"esperaMs": 200}, "mesas"),
                 ("ui_buscar_soundcraft", "ips", {"esperaMs": 200}, "mesas"),
                 ("iem_discover_sessions", "conhecidos", {"leve": True}, "sessões")]
        longa = ["10.99.%d.%d" % (k // 250, k % 250 + 1) for k in range(100000)]
        no_limite = ["192.168.77.%d" % (k % 254 + 1) for k in range(MAXIMO_DE_ENDERECOS)]
        with CascaSemJanela(BINARIO) as q:
            limite = limite_da_maquina(10.0, q.referencia())
            for cmd, chave, resto, busca in casos:
                texto = "Uma busca de %s aceita no máximo %d endereços em %s." % (busca, MAXIMO_DE_ENDERECOS, chave)
                for lista in (longa, no_limite + ["192.168.77.1"]):
                    inicio = time.monotonic()
                    m = q.chamar(cmd, dict(resto, **{chave: lista}), prazo=limite + 30)
                    demora = time.monotonic() - inicio
                    self.assertEqual(m.get("erro"), texto, (cmd, len(lista), m))
                    sys.stderr.write("%d addresses for %s refused in %.2f s (bound %.1f s)\n"
                                     % (len(lista), cmd, demora, limite))
                    self.assertLess(demora, limite, cmd)
                m = q.chamar(cmd, dict(resto, **{chave: no_limite}), prazo=PRAZO_DA_BUSCA)
                self.assertEqual(m.get("ok"), [], (cmd, m))
            self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    if DENTRO in sys.argv:
        sys.argv.remove(DENTRO)
        preparar_rede()
        sys.argv[1:] = ["NoNamespace"]
    else:
        sys.argv[1:] = ["BuscasJuntas"]
    unittest.main()
