"""The demo player's sound through the real program without a window, as the page asks for it:
file info, whole files and windows of mixed samples as raw byte replies, checked against
mpg123's decode of lame-made MP3s and against the WAV files' own samples; the folders files are
served from (links and ".." followed first); the table of open readers and its release."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy as np

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, bytes_da_resposta  # noqa: E402

BINARIO = sys.argv.pop(1)
FORA = "Esse arquivo não é de uma multipista do Demo."
SEM_ARQUIVO = "Não achei esse arquivo."
SEM_48K = "A multipista do Demo precisa estar em 48 kHz."
GRANDE = "Esse arquivo é grande demais para o Demo (mais de 256 MB)."
SEM_MEMORIA = ("O Demo está sem memória para abrir esse arquivo agora (outros arquivos grandes estão sendo lidos); "
               "tente de novo daqui a pouco.")


def rodar(args):
    subprocess.run(args, check=True, timeout=120, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)


def gravar_wav(caminho, taxa, amostras):
    """16-bit WAV; amostras is (frames,) for mono or (frames, channels)."""
    a = np.asarray(amostras, dtype=np.float64)
    canais = 1 if a.ndim == 1 else a.shape[1]
    pcm = np.clip(np.round(a * 32767), -32768, 32767).astype("<i2")
    with wave.open(caminho, "wb") as w:
        w.setnchannels(canais)
        w.setsampwidth(2)
        w.setframerate(taxa)
        w.writeframes(pcm.tobytes())
    return pcm.astype(np.float32) / np.float32(32768)


def tom(taxa, segundos, hz, canais=1):
    t = np.arange(int(taxa * segundos)) / taxa
    if canais == 1:
        return 0.5 * np.sin(2 * np.pi * hz * t)
    return np.stack([0.5 * np.sin(2 * np.pi * hz * (k + 1) * t) for k in range(canais)], axis=1)


def mpg123_mono(caminho):
    """mpg123's decode as floats, its two channels averaged, as the block reader folds them."""
    saida = subprocess.run(["mpg123", "-q", "-e", "f32", "-s", caminho], check=True, timeout=60,
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE).stdout
    v = np.frombuffer(saida, dtype="<f4").reshape(-1, 2)
    return v[:, 0] * np.float32(0.5) + v[:, 1] * np.float32(0.5)


def f32(b):
    return np.frombuffer(b, dtype="<f4")


def descritores_em(pid, pasta):
    """How many open files of the process lie under the folder."""
    n = 0
    base = os.path.join("/proc", str(pid), "fd")
    for fd in os.listdir(base):
        try:
            alvo = os.readlink(os.path.join(base, fd))
        except OSError:
            continue
        if alvo.startswith(pasta + os.sep):
            n += 1
    return n


class SomDoDemo(unittest.TestCase):
    @classmethod
    def caminho(cls, nome):
        return os.path.join(cls.demo, nome)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="qz-demo-som-")
        raiz = cls.tmp.name
        musica = os.path.join(raiz, "home", "Music")
        cls.demo = os.path.join(musica, "QZ Control", "Multipistas do Demo", "Canção")
        cls.projetos = os.path.join(musica, "QZ Control", "Projetos", "Show")
        cls.vizinha = os.path.join(musica, "QZ Control", "Multipistas do Demo2")
        cls.fora = os.path.join(raiz, "fora")
        for p in (cls.demo, cls.projetos, cls.vizinha, cls.fora):
            os.makedirs(p)

        # A stereo MP3 at 48 kHz made by lame, and one at 44.1 kHz.
        gravar_wav(os.path.join(cls.fora, "fonte.wav"), 48000, tom(48000, 2.5, 440, 2))
        rodar(["lame", "--quiet", "-b", "192", os.path.join(cls.fora, "fonte.wav"), cls.caminho("baixo.MP3")])
        gravar_wav(os.path.join(cls.fora, "fonte44.wav"), 44100, tom(44100, 0.5, 440, 2))
        rodar(["lame", "--quiet", "-b", "128", os.path.join(cls.fora, "fonte44.wav"), cls.caminho("44.mp3")])
        cls.mp3 = mpg123_mono(cls.caminho("baixo.MP3"))

        cls.voz = gravar_wav(cls.caminho("voz.wav"), 48000, tom(48000, 3, 300))
        cls.curto = gravar_wav(cls.caminho("curto.wave"), 44100, tom(44100, 0.25, 1000))
        gravar_wav(cls.caminho("estereo.wav"), 48000, tom(48000, 0.1, 500, 2))
        with open(cls.caminho("lixo.wav"), "wb") as f:
            f.write(b"isto nao e audio")
        cls.take = gravar_wav(os.path.join(cls.projetos, "take.wav"), 48000, tom(48000, 0.5, 200))
        gravar_wav(os.path.join(cls.fora, "segredo.wav"), 48000, tom(48000, 0.1, 100))
        gravar_wav(os.path.join(cls.vizinha, "vizinha.wav"), 48000, tom(48000, 0.1, 100))
        # A link inside the demo folder that points out of it, and one that stays inside.
        os.symlink(os.path.join(cls.fora, "segredo.wav"), cls.caminho("link-fora.wav"))
        os.symlink(cls.caminho("voz.wav"), cls.caminho("link-dentro.wav"))
        # Just over the whole-file cap, sparse so that it costs no disk.
        with open(cls.caminho("enorme.wav"), "wb") as f:
            f.truncate((256 << 20) + 1)

        cls.q = CascaSemJanela(BINARIO, pasta=raiz)

    @classmethod
    def tearDownClass(cls):
        cls.q.fechar()
        cls.q.__exit__(None, None, None)
        cls.tmp.cleanup()

    def resposta(self, cmd, args):
        return self.q.chamar(cmd, args, prazo=60)

    def bytes_de(self, cmd, args):
        r = self.resposta(cmd, args)
        b = bytes_da_resposta(r)
        self.assertIsNotNone(b, r)
        return b

    def trecho(self, arquivos, quadro, quadros):
        return f32(self.bytes_de("demo_som_trecho", {"arquivos": arquivos, "quadro": quadro, "quadros": quadros}))

    def test_info_de_cada_arquivo(self):
        c = self.caminho
        r = self.resposta("demo_som_info", {"arquivos": [
            c("baixo.MP3"), c("curto.wave"), c("estereo.wav"), c("44.mp3"), c("lixo.wav"),
            os.path.join(self.projetos, "take.wav"), c("link-dentro.wav")]})
        self.assertEqual(r.get("ok"), [[len(self.mp3), 48000], [len(self.curto), 44100], None, None, None,
                                       [len(self.take), 48000], [len(self.voz), 48000]], r)
        self.assertEqual(self.resposta("demo_som_info", {"arquivos": []}), {"id": r["id"] + 1, "ok": []})

    def test_janelas_contra_as_referencias(self):
        c = self.caminho
        # 100000 frames asked, 48000 served: 192000 bytes, the MP3 as mpg123 decodes it.
        b = self.bytes_de("demo_som_trecho", {"arquivos": [c("baixo.MP3")], "quadro": 0, "quadros": 100000})
        self.assertEqual(len(b), 192000)
        np.testing.assert_allclose(f32(b), self.mp3[:48000], rtol=0, atol=1e-4)
        self.assertGreater(float(np.mean(f32(b) ** 2)), 0.01, "the window holds sound")

        casos = [
            # (files, first frame, frames, expected)
            ([c("voz.wav")], 1000, 5000, self.voz[1000:6000]),
            ([c("baixo.MP3"), c("voz.wav")], 70000, 48000,
             self.mp3[70000:118000] * np.float32(0.5) + self.voz[70000:118000] * np.float32(0.5)),
            # A path given twice counts twice.
            ([c("voz.wav"), c("voz.wav"), c("baixo.MP3")], 30000, 2000,
             (self.voz[30000:32000] * np.float32(1 / 3)) * 2 + self.mp3[30000:32000] * np.float32(1 / 3)),
            # Across the end: zeros after it; past the end: all zeros; a 44.1 kHz WAV as it is.
            ([c("curto.wave")], len(self.curto) - 100, 1000,
             np.concatenate([self.curto[-100:], np.zeros(900, np.float32)])),
            ([c("voz.wav")], 10 ** 12, 300, np.zeros(300, np.float32)),
            ([os.path.join(self.projetos, "take.wav")], 0, 1000, self.take[:1000]),
            ([], 0, 10, np.zeros(10, np.float32)),
        ]
        for arquivos, quadro, quadros, esperado in casos:
            with self.subTest(arquivos=[os.path.basename(a) for a in arquivos], quadro=quadro):
                v = self.trecho(arquivos, quadro, quadros)
                self.assertEqual(len(v), len(esperado))
                np.testing.assert_allclose(v, esperado, rtol=0, atol=1e-4)
        self.assertEqual(self.bytes_de("demo_som_trecho", {"arquivos": [c("voz.wav")], "quadro": 0, "quadros": 0}), b"")

    def test_arquivo_inteiro(self):
        for nome in ("baixo.MP3", "lixo.wav"):
            with open(self.caminho(nome), "rb") as f:
                self.assertEqual(self.bytes_de("demo_som_arquivo", {"caminho": self.caminho(nome)}), f.read())
        # Multi-gigabyte takes are refused by size, not read whole; a folder gives the system's text.
        self.assertEqual(self.resposta("demo_som_arquivo", {"caminho": self.caminho("enorme.wav")}).get("erro"), GRANDE)
        self.assertEqual(self.resposta("demo_som_arquivo", {"caminho": self.demo}).get("erro"), "Is a directory")

    def test_so_arquivos_das_pastas_do_demo(self):
        c = self.caminho
        fora = os.path.join(self.fora, "segredo.wav")
        escapando = os.path.join(self.demo, "..", "..", "..", "..", "..", "fora", "segredo.wav")
        recusas = [
            (fora, FORA), (c("link-fora.wav"), FORA), (escapando, FORA),
            (os.path.join(self.vizinha, "vizinha.wav"), FORA), (c("nada.wav"), SEM_ARQUIVO), ("", SEM_ARQUIVO),
        ]
        for caminho, texto in recusas:
            with self.subTest(caminho=caminho):
                for cmd, args in (("demo_som_arquivo", {"caminho": caminho}),
                                  ("demo_som_info", {"arquivos": [c("voz.wav"), caminho]}),
                                  ("demo_som_trecho", {"arquivos": [c("voz.wav"), caminho], "quadro": 0,
                                                       "quadros": 10})):
                    self.assertEqual(self.resposta(cmd, args).get("erro"), texto, cmd)
        # Files that open as no audio fail the window with their reader's text.
        for nome, texto in (("44.mp3", SEM_48K), ("estereo.wav", "o arquivo tem 2 canais; só mono é aceito")):
            r = self.resposta("demo_som_trecho", {"arquivos": [c(nome)], "quadro": 0, "quadros": 10})
            self.assertEqual(r.get("erro"), texto)
        r = self.resposta("demo_som_trecho", {"arquivos": [c("voz.wav")], "quadro": -1, "quadros": 10})
        self.assertIn("invalid args `quadro` for command `demo_som_trecho`", r.get("erro", ""))

    def test_info_guarda_o_mp3_ate_parar(self):
        copia = self.caminho("cópia.mp3")
        shutil.copy(self.caminho("baixo.MP3"), copia)
        self.assertEqual(self.resposta("demo_som_info", {"arquivos": [copia]}).get("ok"), [[len(self.mp3), 48000]])
        # Kept in memory: the window is made from the reader the info opened, not from the disk.
        with open(copia, "wb") as f:
            f.write(b"\0" * 4096)
        np.testing.assert_allclose(self.trecho([copia], 20000, 1000), self.mp3[20000:21000], rtol=0, atol=1e-4)
        self.assertIsNone(self.resposta("demo_som_parar", {}).get("ok", "x"))
        r = self.resposta("demo_som_trecho", {"arquivos": [copia], "quadro": 0, "quadros": 10})
        self.assertEqual(r.get("erro"), "Não é um MP3.", "opened anew, and the block reader's own text")
        os.remove(copia)

    def test_tabela_de_leitores_tem_no_maximo_64(self):
        pasta = os.path.join(self.demo, "muitas")
        os.makedirs(pasta)
        nomes = [os.path.join(pasta, "f%02d.wav" % k) for k in range(66)]
        for k, n in enumerate(nomes):
            gravar_wav(n, 48000, np.full(100, (k + 1) / 100.0))
        pid = self.q.proc.pid
        self.assertIsNone(self.resposta("demo_som_parar", {}).get("erro"))
        for k, n in enumerate(nomes):
            v = self.trecho([n], 0, 4)
            np.testing.assert_allclose(v, np.full(4, np.float32(round((k + 1) / 100.0 * 32767) / 32768)))
            # The 65th file closes the 64 kept open and starts again.
            self.assertEqual(descritores_em(pid, pasta), k + 1 if k < 64 else k - 63, n)
        self.assertEqual(self.resposta("demo_som_parar", {}).get("ok", "x"), None)
        self.assertEqual(descritores_em(pid, pasta), 0)
        # The info closes a WAV file at once.
        self.assertEqual(self.resposta("demo_som_info", {"arquivos": nomes[:3]}).get("ok"), [[100, 48000]] * 3)
        self.assertEqual(descritores_em(pid, pasta), 0)
        shutil.rmtree(pasta)


class MemoriaDosLeitores(unittest.TestCase):
    """Readers of MP3s (each keeps its whole file): the table holds no more than its budget,
    however many files the windows name and however many calls open them at once, and the stop
    gives the memory back. The budget is shrunk so that a few files of some megabytes stand for
    the big ones."""
    ORCAMENTO_MB = 16          # QZ_ORCAMENTO_DO_DEMO_MB
    FOLGA = 24 << 20           # what else a window may leave behind (buffers, the allocator's)
    TAMANHO = 10 << 20         # one MP3 of some seven minutes at 192 kbit/s
    NOMES = 8                  # the same file under eight names (hard links): eight readers

    def montar(self, raiz, nomes):
        """The long MP3 under `nomes` names in a demo folder, and a short WAV and MP3 beside it."""
        demo = os.path.join(raiz, "home", "Music", "QZ Control", "Multipistas do Demo", "Longa")
        os.makedirs(demo)
        # One short stream of lame's without its info frame, over and over: a long valid MP3.
        gravar_wav(os.path.join(raiz, "fonte.wav"), 48000, tom(48000, 2.0, 440, 2))
        pedaco = os.path.join(demo, "curto.mp3")
        rodar(["lame", "--quiet", "-t", "-b", "192", os.path.join(raiz, "fonte.wav"), pedaco])
        with open(pedaco, "rb") as f:
            bloco = f.read()
        longos = [os.path.join(demo, "faixa-%d.mp3" % k) for k in range(nomes)]
        with open(longos[0], "wb") as f:
            for _ in range(self.TAMANHO // len(bloco)):
                f.write(bloco)
        for n in longos[1:]:
            os.link(longos[0], n)
        curto = os.path.join(demo, "curto.wav")
        gravar_wav(curto, 48000, tom(48000, 0.5, 440, 1))
        return longos, curto, pedaco

    def casca(self, raiz, orcamento_mb, env=None):
        # Freed memory goes back to the system at once (the sanitizer would keep it a while).
        asan = os.environ.get("ASAN_OPTIONS", "")
        return CascaSemJanela(BINARIO, pasta=raiz, env={"ASAN_OPTIONS": asan + ":quarantine_size_mb=0",
                                                        "QZ_ORCAMENTO_DO_DEMO_MB": str(orcamento_mb), **(env or {})})

    @staticmethod
    def zerar_o_pico(q):
        """The peak from here on (without it, the peak since start: stricter)."""
        try:
            with open("/proc/%d/clear_refs" % q.proc.pid, "w") as f:
                f.write("5")
        except OSError:
            pass

    def test_arquivos_inteiros_juntos(self):
        """Sixteen whole-file calls at once on a long MP3 and a small window behind them: each
        file counts against the budget with the answer made of it until the page takes it, so
        one goes at a time (a file whose answer alone is larger than the budget), the surplus is
        answered with the budget's sentence at once (no wait for room here) and the window,
        which holds no file, is answered with its samples."""
        with tempfile.TemporaryDirectory(prefix="qz-demo-memoria-") as raiz:
            nomes, curto, _ = self.montar(raiz, 1)
            longo = nomes[0]
            with open(longo, "rb") as f:
                conteudo = f.read()
            texto = (len(conteudo) + 2) // 3 * 4  # the answer's base64
            # The file, its answer's text and one copy of that, and what of an answer may still
            # wait for the page when the next one starts.
            limite = len(conteudo) + 3 * texto + self.FOLGA
            with self.casca(raiz, self.ORCAMENTO_MB, {"QZ_PRAZO_DO_ORCAMENTO_DO_DEMO_MS": "0"}) as q:
                # One first: it brings up what the measured round shares. Measured from after it.
                self.assertEqual(bytes_da_resposta(q.chamar("demo_som_arquivo", {"caminho": longo}, prazo=60)),
                                 conteudo)
                antes = q.memoria()
                self.zerar_o_pico(q)
                ids = [q.pedir("demo_som_arquivo", {"caminho": longo}) for _ in range(16)]
                pequena = q.pedir("demo_som_trecho", {"arquivos": [curto], "quadro": 0, "quadros": 4800})
                r = q.esperar(lambda m: m.get("id") == pequena, prazo=60)
                self.assertEqual(len(bytes_da_resposta(r) or b""), 4 * 4800, r)
                servidos = recusados = 0
                for i in ids:
                    r = q.esperar(lambda m, i=i: m.get("id") == i, prazo=60)
                    if "erro" in r:
                        self.assertEqual(r["erro"], SEM_MEMORIA)
                        recusados += 1
                    else:
                        self.assertEqual(bytes_da_resposta(r), conteudo)
                        servidos += 1
                pico = q.memoria(pico=True) - antes
                sys.stderr.write("16 whole files of %.1f MiB at once: %d served, %d refused, %.1f MiB at the peak\n"
                                 % (len(conteudo) / 2.0 ** 20, servidos, recusados, pico / 2.0 ** 20))
                self.assertLess(pico, limite)
                self.assertGreater(servidos, 0)
                self.assertGreater(recusados, 0)
                self.assertEqual(q.fechar(), 0)

    def test_orcamento_e_parar(self):
        with tempfile.TemporaryDirectory(prefix="qz-demo-memoria-") as raiz:
            nomes, curto, _ = self.montar(raiz, self.NOMES)
            limite = (self.ORCAMENTO_MB << 20) + self.FOLGA
            with self.casca(raiz, self.ORCAMENTO_MB) as q:
                # The first window brings up what every later one shares: measured from after it.
                r = q.chamar("demo_som_trecho", {"arquivos": [curto], "quadro": 0, "quadros": 4800})
                self.assertEqual(len(bytes_da_resposta(r) or b""), 4 * 4800, r)
                antes = q.memoria()
                for n in nomes:
                    r = q.chamar("demo_som_trecho", {"arquivos": [n], "quadro": 48000 * 60, "quadros": 4800}, prazo=60)
                    self.assertEqual(len(bytes_da_resposta(r) or b""), 4 * 4800, r)
                    self.assertLess(q.memoria() - antes, limite, n)
                # The info keeps its MP3 readers too, within the same budget.
                r = q.chamar("demo_som_info", {"arquivos": nomes[:3]}, prazo=60)
                self.assertEqual(len(r.get("ok", [])), 3, r)
                self.assertLess(q.memoria() - antes, limite)
                self.assertIsNone(q.chamar("demo_som_parar").get("ok", "x"))
                self.assertLess(q.memoria() - antes, self.FOLGA, "the stop kept the readers' memory")
                self.assertEqual(q.fechar(), 0)

    def test_aberturas_juntas(self):
        """Twelve windows and two infos sent at once, each opening its own reader of the long
        MP3: every open counts against the budget before it reads, and waits its turn when the
        budget has no room, so the peak stays near a budget that holds two such opens (not
        fourteen of them, as when each open went ahead regardless)."""
        orcamento_mb = 48
        janelas, infos = 12, 2
        with tempfile.TemporaryDirectory(prefix="qz-demo-memoria-") as raiz:
            nomes, _, _ = self.montar(raiz, janelas + infos * 3)
            limite = (orcamento_mb << 20) + self.FOLGA

            def juntas(q):
                ids = [q.pedir("demo_som_trecho", {"arquivos": [n], "quadro": 48000 * 60, "quadros": 4800})
                       for n in nomes[:janelas]]
                ids_info = [q.pedir("demo_som_info", {"arquivos": nomes[janelas + 3 * k:janelas + 3 * k + 3]})
                            for k in range(infos)]
                for i in ids:
                    r = q.esperar(lambda m, i=i: m.get("id") == i, prazo=60)
                    self.assertEqual(len(bytes_da_resposta(r) or b""), 4 * 4800, r)
                for i in ids_info:
                    r = q.esperar(lambda m, i=i: m.get("id") == i, prazo=60)
                    self.assertEqual(len(r.get("ok") or []), 3, r)
                    self.assertTrue(all(x and x[1] == 48000 for x in r["ok"]), r)
                self.assertIsNone(q.chamar("demo_som_parar").get("ok", "x"))

            with self.casca(raiz, orcamento_mb) as q:
                # The same calls once first: they bring up the threads, their allocator caches and
                # the decoder that the measured round shares. Measured from after them.
                juntas(q)
                antes = q.memoria()
                self.zerar_o_pico(q)
                juntas(q)
                pico = q.memoria(pico=True) - antes
                sys.stderr.write("%d windows and %d infos at once: %.1f MiB at the peak, budget %d MiB\n"
                                 % (janelas, infos, pico / 2.0 ** 20, orcamento_mb))
                self.assertLess(pico, limite)
                self.assertLess(q.memoria() - antes, self.FOLGA, "the stop kept the readers' memory")
                self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
