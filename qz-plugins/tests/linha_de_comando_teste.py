"""qz-plugins's command line: usage errors, "sondar", "processar" on sox-made files, and "listar" and
"catalogo" over a temporary HOME whose ~/.vst3 holds our test bundles.

usage: linha_de_comando_teste.py QZ_PLUGINS VST3_DE_TESTE
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BINARIO, BUNDLES = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
USO = "  ✗ uso: listar | sondar <bundle> | processar <bundle> <entra.wav> <sai.wav> [n] | abrir <bundle> [som.wav]\n"
# The hanging bundle's probe limit in these tests: long enough for a probe of a good bundle
# under the sanitizers on a loaded machine, far shorter than the real 20 s.
LIMITE_MS = 8000


def ambiente(casa, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("QZ_PLUGINS")}
    env["HOME"] = casa
    env.update(extra)
    return env


def rodar(args, env=None, prazo=60, entrada=b""):
    r = subprocess.run([BINARIO] + args, input=entrada, capture_output=True, env=env, timeout=prazo)
    return r.returncode, r.stdout.decode("utf-8"), r.stderr.decode("utf-8", "replace")


def bundle(nome):
    return os.path.join(BUNDLES, nome + ".vst3")


def pedacos_do_wav(caminho):
    """[(chunk id, chunk body), ...] of a RIFF WAVE file, in file order."""
    with open(caminho, "rb") as f:
        dados = f.read()
    assert dados[:4] == b"RIFF" and dados[8:12] == b"WAVE"
    assert struct.unpack_from("<I", dados, 4)[0] == len(dados) - 8
    pos, pedacos = 12, []
    while pos + 8 <= len(dados):
        tipo, tam = dados[pos:pos + 4], struct.unpack_from("<I", dados, pos + 4)[0]
        pedacos.append((tipo, dados[pos + 8:pos + 8 + tam]))
        pos += 8 + tam + (tam & 1)
    return pedacos


def ler_wav_float(caminho):
    """(channels, rate, frames as lists per channel) of a 32-bit float WAV."""
    with open(caminho, "rb") as f:
        dados = f.read()
    assert dados[:4] == b"RIFF" and dados[8:12] == b"WAVE"
    pos, fmt, corpo = 12, None, None
    while pos + 8 <= len(dados):
        tipo, tam = dados[pos:pos + 4], struct.unpack_from("<I", dados, pos + 4)[0]
        if tipo == b"fmt ":
            fmt = struct.unpack_from("<HHIIHH", dados, pos + 8)
        elif tipo == b"data":
            corpo = dados[pos + 8:pos + 8 + tam]
        pos += 8 + tam + (tam & 1)
    formato, canais, taxa, _, _, bits = fmt
    assert formato == 3 and bits == 32, fmt
    amostras = struct.unpack("<%df" % (len(corpo) // 4), corpo)
    return canais, taxa, [amostras[c::canais] for c in range(canais)]


class Uso(unittest.TestCase):
    def test_palavras_que_nao_sao_subcomandos(self):
        for args in ([], ["abrir"], ["abrir", bundle("Ganho")], ["LISTAR"], ["listarr"], ["lista"], ["Sondar", "x"]):
            with self.subTest(args=args):
                self.assertEqual(rodar(args)[:2], (2, USO))

    def test_palavras_que_faltam(self):
        self.assertEqual(rodar(["sondar"])[:2], (2, "  ✗ falta o bundle\n"))
        self.assertEqual(rodar(["sondar-json"])[:2], (2, "  ✗ falta o bundle\n"))
        self.assertEqual(rodar(["processar", bundle("Ganho"), "a.wav"])[:2],
                         (2, "  ✗ uso: processar <bundle> <entra.wav> <sai.wav> [n]\n"))
        for args in (["servir"], ["servir", "tcp"], ["servir", "tcp", "48000x"], ["servir", "tcp", "-48000"],
                     ["servir", "tcp", "+"], ["servir", "tcp", ""]):
            with self.subTest(args=args):
                self.assertEqual(rodar(args)[:2], (2, "  ✗ uso: servir tcp <taxa>\n"))

    def test_servir_nao_olha_a_segunda_palavra(self):
        with tempfile.TemporaryDirectory() as casa:
            for args in (["servir", "udp", "48000"], ["servir", "", "+48000"]):
                with self.subTest(args=args):
                    env = ambiente(casa, QZ_PLUGINS_TOKEN="0123456789abcdef")
                    codigo, saida, _ = rodar(args, env=env)
                    self.assertEqual(codigo, 0)
                    self.assertTrue(json.loads(saida.splitlines()[0])["porta"] > 0)

    def test_token_curto_demais(self):
        with tempfile.TemporaryDirectory() as casa:
            env = ambiente(casa, QZ_PLUGINS_TOKEN="0123456789abcde")
            self.assertEqual(rodar(["servir", "tcp", "48000"], env=env)[:2],
                             (2, "  ✗ falta o token do app (QZ_PLUGINS_TOKEN)\n"))
            env.pop("QZ_PLUGINS_TOKEN")
            self.assertEqual(rodar(["servir", "tcp", "48000"], env=env)[0], 2)

    def test_palavra_que_nao_e_unicode_para_de_vez(self):
        r = subprocess.run([BINARIO.encode(), b"sondar", b"\xff.vst3"], capture_output=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"")
        self.assertIn(b"Unicode", r.stderr)


class Sondar(unittest.TestCase):
    def test_uma_linha_por_classe_de_audio(self):
        codigo, saida, erro = rodar(["sondar", bundle("Atraso")])
        self.assertEqual(codigo, 0, saida + erro)
        linhas = saida.splitlines()
        self.assertEqual(len(linhas), 2, saida)
        self.assertRegex(linhas[0], r"^  ✓ Atraso {29}2→2 canais  latência 64 quadros  pico 0\.10  processou  \(\d+ ms\)$")
        self.assertRegex(linhas[1], r"^  ✓ Atraso Mono {24}1→1 canais  latência 0 quadros  pico 0\.10  processou  \(\d+ ms\)$")

    def test_nan_sai_com_2(self):
        codigo, saida, _ = rodar(["sondar", bundle("NaN")])
        self.assertEqual(codigo, 2)
        linhas = saida.splitlines()
        self.assertRegex(linhas[0], r"^  ✓ NaN .* pico inf  processou  \(\d+ ms\)$")
        self.assertEqual(linhas[1:], ["  ✗ saiu NaN/infinito"])

    def test_bundle_sem_binario(self):
        self.assertEqual(rodar(["sondar", bundle("SemBinario")])[:2], (2, "  ✗ não achei o binário dentro do bundle\n"))

    def test_sondar_json_e_a_linha_do_catalogo(self):
        codigo, saida, _ = rodar(["sondar-json", bundle("Atraso")])
        self.assertEqual(codigo, 0)
        self.assertEqual(saida, json.dumps({"bundle": bundle("Atraso"), "classes": [
            {"classe": 0, "entradas": 2, "latencia": 64, "nome": "Atraso", "saidas": 2},
            {"classe": 1, "entradas": 1, "latencia": 0, "nome": "Atraso Mono", "saidas": 1}]},
            separators=(",", ":"), ensure_ascii=False) + "\n")


class Processar(unittest.TestCase):
    def setUp(self):
        self.pasta = tempfile.mkdtemp()
        self.entrada = os.path.join(self.pasta, "entra.wav")
        # One second of a mono 16-bit sine at 44100 Hz, made by sox.
        subprocess.run(["sox", "-n", "-r", "44100", "-c", "1", "-b", "16", self.entrada, "synth", "1", "sine", "440",
                        "gain", "-6"], check=True, timeout=60)
        bruto = subprocess.run(["sox", self.entrada, "-t", "f32", "-"], capture_output=True, check=True).stdout
        self.original = struct.unpack("<%df" % (len(bruto) // 4), bruto)
        self.assertEqual(len(self.original), 44100)

    def tearDown(self):
        shutil.rmtree(self.pasta)

    def test_atraso_compensado_em_estereo(self):
        saida = os.path.join(self.pasta, "sai.wav")
        codigo, texto, erro = rodar(["processar", bundle("Atraso"), self.entrada, saida])
        self.assertEqual((codigo, texto), (0, "Atraso → %s (2 canais, latência 64 quadros compensada)\n" % saida), erro)
        canais, taxa, dados = ler_wav_float(saida)
        self.assertEqual((canais, taxa), (2, 44100))
        self.assertEqual(len(dados[0]), 44100 + 2 * 44100)
        # The plug-in delays by its latency, and the render takes the latency off: the sound
        # lines up with the input to the sample, on both channels, then the tail is silence.
        for c in range(2):
            self.assertEqual(dados[c][:44100], self.original)
            self.assertEqual(max(abs(x) for x in dados[c][44100:]), 0.0)
        # sox, as an independent reader, agrees on the layout.
        info = subprocess.run(["soxi", saida], capture_output=True, text=True, check=True).stdout
        self.assertRegex(info, r"Channels\s*: 2")
        self.assertRegex(info, r"Sample Rate\s*: 44100")
        self.assertRegex(info, r"132300 samples")
        # The float layout non-PCM files need: an 18-byte format chunk with cbSize 0, and a fact
        # chunk with the frame count; sox reads it without a warning.
        pedacos = pedacos_do_wav(saida)
        self.assertEqual([t for t, _ in pedacos], [b"fmt ", b"fact", b"data"])
        self.assertEqual(len(pedacos[0][1]), 18)
        self.assertEqual(struct.unpack_from("<H", pedacos[0][1], 16)[0], 0)
        self.assertEqual(struct.unpack("<I", pedacos[1][1])[0], 132300)
        aviso = subprocess.run(["sox", "-V3", saida, "-n"], capture_output=True, text=True, timeout=60).stderr
        self.assertNotIn("WARN", aviso)

    def test_latencia_por_parametros_e_desmontagem_em_ordem(self):
        saida = os.path.join(self.pasta, "lat.wav")
        codigo, texto, erro = rodar(["processar", bundle("Latencia"), self.entrada, saida])
        # Nothing else on the output: the component does not complain about its teardown.
        self.assertEqual((codigo, texto), (0, "Latencia → %s (2 canais, latência 256 quadros compensada)\n" % saida), erro)
        self.assertEqual(ler_wav_float(saida)[2][0][:44100], self.original)

    def test_classe_escolhida_e_indices_invalidos(self):
        mono = os.path.join(self.pasta, "mono.wav")
        self.assertEqual(rodar(["processar", bundle("Atraso"), self.entrada, mono, "+1"])[0], 0)
        canais, _, dados = ler_wav_float(mono)
        self.assertEqual(canais, 1)
        self.assertEqual(dados[0][:44100], self.original)
        for n in ("x", "-1"):
            saida = os.path.join(self.pasta, "n%s.wav" % n)
            self.assertEqual(rodar(["processar", bundle("Atraso"), self.entrada, saida, n])[1].split(" →")[0], "Atraso")
        self.assertEqual(rodar(["processar", bundle("Atraso"), self.entrada, os.path.join(self.pasta, "z.wav"), "2"])[:2],
                         (2, "  ✗ o plugin tem 2 classe(s) de áudio\n"))
        self.assertFalse(os.path.exists(os.path.join(self.pasta, "z.wav")))

    def test_arquivos_que_nao_servem(self):
        saida = os.path.join(self.pasta, "existe.wav")
        with open(saida, "wb") as f:
            f.write(b"meu")
        self.assertEqual(rodar(["processar", bundle("Ganho"), self.entrada, saida])[:2],
                         (2, "  ✗ WAV de saída: o arquivo já existe\n"))
        with open(saida, "rb") as f:
            self.assertEqual(f.read(), b"meu")
        self.assertEqual(rodar(["processar", bundle("Ganho"), os.path.join(self.pasta, "nada.wav"), saida + "2"])[:2],
                         (2, "  ✗ WAV de entrada: No such file or directory\n"))
        self.assertEqual(rodar(["processar", bundle("Ganho"), saida, saida + "2"])[:2],
                         (2, "  ✗ WAV de entrada: não é um arquivo WAV\n"))


class ListarECatalogo(unittest.TestCase):
    """~/.vst3 with links to our bundles, one of them one folder down."""

    def setUp(self):
        self.casa = tempfile.mkdtemp()
        vst3 = os.path.join(self.casa, ".vst3")
        os.makedirs(os.path.join(vst3, "Vendor"))
        for nome in ("Atraso", "Estado", "Ganho", "NaN", "SemBinario", "Trava"):
            os.symlink(bundle(nome), os.path.join(vst3, nome + ".vst3"))
        os.symlink(bundle("Janela"), os.path.join(vst3, "Vendor", "Janela.vst3"))
        self.env = ambiente(self.casa, QZ_PLUGINS_LIMITE_DA_SONDA_MS=str(LIMITE_MS))
        # Bundles installed on this machine would add to the counts.
        self.sistema = any(os.path.isdir(p) and os.listdir(p) for p in ("/usr/lib/vst3", "/usr/local/lib/vst3"))

    def tearDown(self):
        shutil.rmtree(self.casa)

    def test_listar(self):
        codigo, saida, _ = rodar(["listar"], env=self.env)
        self.assertEqual(codigo, 3)
        linhas = saida.splitlines()
        nomes = [l for l in linhas if l.endswith(".vst3")]
        self.assertEqual(nomes[:7], ["Atraso.vst3", "Estado.vst3", "Ganho.vst3", "NaN.vst3", "SemBinario.vst3",
                                     "Trava.vst3", "Janela.vst3"])
        def depois(nome):
            i = linhas.index(nome)
            fim = next((j for j in range(i + 1, len(linhas)) if not linhas[j].startswith("  ")), len(linhas))
            return linhas[i + 1:fim]
        self.assertEqual(len(depois("Atraso.vst3")), 2)
        self.assertTrue(all(l.startswith("  ✓ ") for l in depois("Ganho.vst3")))
        self.assertEqual(depois("NaN.vst3")[-1], "  ✗ saiu NaN/infinito")
        self.assertEqual(depois("SemBinario.vst3"), ["  ✗ não achei o binário dentro do bundle"])
        self.assertEqual(depois("Trava.vst3"), ["  ✗ travou por mais de %d s; a sonda foi encerrada" % (LIMITE_MS // 1000)])
        self.assertEqual(len(depois("Janela.vst3")), 3)
        if not self.sistema:
            self.assertEqual(linhas[-2:], ["", "4 funcionaram, 3 com problema"])

    def test_listar_sem_bundles(self):
        if self.sistema:
            self.skipTest("this machine has VST3 bundles installed")
        with tempfile.TemporaryDirectory() as vazia:
            self.assertEqual(rodar(["listar"], env=ambiente(vazia))[:2], (0, "\n0 funcionaram, 0 com problema\n"))

    def test_catalogo(self):
        codigo, saida, _ = rodar(["catalogo", "ignorado"], env=self.env)
        self.assertEqual(codigo, 0)
        linhas = [json.loads(l) for l in saida.splitlines()]
        vst3 = os.path.join(self.casa, ".vst3")
        nossas = [l for l in linhas if l["bundle"].startswith(vst3)]
        self.assertEqual([l["bundle"] for l in nossas],
                         [os.path.join(vst3, n + ".vst3") for n in ("Atraso", "Estado", "Ganho", "NaN")]
                         + [os.path.join(vst3, "Vendor", "Janela.vst3")])
        self.assertEqual(nossas[2]["classes"], [
            {"classe": 0, "entradas": 2, "latencia": 0, "nome": "Ganho", "saidas": 2},
            {"classe": 1, "entradas": 6, "latencia": 0, "nome": "Ganho 5.1", "saidas": 6}])
        self.assertEqual([c["classe"] for c in nossas[0]["classes"]], [0, 1])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
