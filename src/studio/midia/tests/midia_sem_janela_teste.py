"""Import and export through the real program without a window, as the page drives them: the
progress events and polls, a second start refused, cancels, the file names, bad arguments, the
headers of files, the exit stopping an import, and a plug-in command reaching the fake host."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela, ate_que, limite_da_maquina  # noqa: E402

BINARIO = sys.argv.pop(1)
HOST_FALSO = os.path.join(os.environ["QZ_RAIZ"], "tests", "peers", "host_falso_de_plugins.py")
MASTER = {"volume_db": 0, "saida_l": 0, "saida_r": 1}
FAIXA_DE_TAXAS = "A taxa de amostragem tem que ficar entre 8000 e 384000 Hz."


def gravar_wav(caminho, taxa, canais, segundos, bits=16):
    quadros = int(taxa * segundos)
    largura = bits // 8
    um = (b"\x00" * (largura - 2) + struct.pack("<h", 8000)) * canais
    outro = (b"\x00" * (largura - 2) + struct.pack("<h", -8000)) * canais
    ciclo = um * 50 + outro * 50
    dados = ciclo * (quadros // 100) + um * (quadros % 100)
    with wave.open(caminho, "wb") as w:
        w.setnchannels(canais)
        w.setsampwidth(largura)
        w.setframerate(taxa)
        w.writeframes(dados)


def gravar_wav_longo(caminho, taxa, canais, segundos):
    """A 16-bit file of silence, written sparse so that a long source costs no time or disk."""
    dados = int(taxa * segundos) * canais * 2
    fmt = struct.pack("<HHIIHH", 1, canais, taxa, taxa * canais * 2, canais * 2, 16)
    with open(caminho, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + dados) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt
                + b"data" + struct.pack("<I", dados))
        f.truncate(44 + dados)


def faixa(id_, nome, arquivo, duracao, entrada=None):
    f = {"id": id_, "nome": nome, "mudo": False, "solo": False, "volume_db": 0, "pan": 0,
         "saida": {"tipo": "master"},
         "regioes": [{"id": "r" + id_, "arquivo": arquivo, "inicio": 0, "offset": 0, "duracao": duracao,
                     "fade_in": 0, "fade_out": 0, "ganho_db": 0}]}
    if entrada is not None:
        f["entrada"] = entrada
    return f


def pedido(pasta, faixas, fim, nome="Show", o_que="faixas", **mais):
    p = {"pasta": pasta, "plano": {"taxa": 48000, "faixas": faixas, "master": MASTER}, "inicio": 0, "fim": fim,
         "o_que": o_que, "formato": "24", "nome": nome}
    p.update(mais)
    return p


class Midia(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qz-midia-")
        # Inside the projects folder of the program's HOME: the only place it writes into.
        self.pasta = os.path.join(self.tmp.name, "home", "Music", "QZ Control", "Projetos", "Projeto")
        os.makedirs(os.path.join(self.pasta, "Audio"))
        gravar_wav(os.path.join(self.pasta, "Audio", "voz.wav"), 48000, 1, 2, bits=24)

    def tearDown(self):
        self.tmp.cleanup()

    def abrir(self, **env):
        return CascaSemJanela(BINARIO, env=env, pasta=self.tmp.name)

    def ok(self, r):
        self.assertIn("ok", r, r)
        return r["ok"]

    def erro(self, r):
        self.assertIn("erro", r, r)
        return r["erro"]

    def test_importacao_com_progresso_recusa_e_cancelamento(self):
        origem = os.path.join(self.tmp.name, "longa.wav")
        gravar_wav_longo(origem, 44100, 2, 600)
        texto = os.path.join(self.tmp.name, "nota.txt")
        with open(texto, "w") as f:
            f.write("não é áudio")
        with self.abrir() as q:
            self.assertIsNone(self.ok(q.chamar("studio_progresso_importar")))
            cabecalhos = self.ok(q.chamar("studio_cabecalhos_importar", {"arquivos": [origem, texto]}))
            self.assertEqual(cabecalhos, [{"taxa": 44100, "canais": 2, "quadros": 44100 * 600}, None])
            # The keys in the order the answer's text gives them (the reader keeps that order).
            self.assertEqual(list(cabecalhos[0]), ["taxa", "canais", "quadros"])
            self.assertEqual(self.ok(q.chamar("studio_cabecalhos_importar", {"arquivos": []})), [])
            self.assertEqual(self.erro(q.chamar("studio_importar", {"pasta": self.pasta, "arquivos": [], "taxa": 48000})),
                             "Nenhum arquivo para importar.")
            for taxa in (-1, 2 ** 32):
                e = self.erro(q.chamar("studio_importar", {"pasta": self.pasta, "arquivos": [origem], "taxa": taxa}))
                self.assertIn("taxa", e)
            # Rates the studio does not work at are refused at once; no job starts.
            for taxa in (2 ** 31, 2 ** 32 - 1, 7999, 384001):
                self.assertEqual(self.erro(q.chamar("studio_importar", {"pasta": self.pasta, "arquivos": [origem],
                                                                        "taxa": taxa})), FAIXA_DE_TAXAS)
                self.assertIsNone(self.ok(q.chamar("studio_progresso_importar")))

            # A long import: a second start is refused, progress flows, a cancel answers at once
            # (long before the import could end, however busy this run's machine is).
            limite = limite_da_maquina(10, q.referencia())
            self.assertIsNone(self.ok(q.chamar("studio_importar", {"pasta": self.pasta, "arquivos": [origem],
                                                                   "taxa": 48000})))
            self.assertEqual(self.erro(q.chamar("studio_importar", {"pasta": self.pasta, "arquivos": [origem],
                                                                    "taxa": 48000})),
                             "Já tem uma importação em andamento.")
            q.esperar(lambda m: m.get("evento") == "studio-importar")
            p = self.ok(q.chamar("studio_progresso_importar"))
            self.assertEqual(list(p), ["feito", "feitos", "total", "atual", "importados", "falhas", "terminou",
                                       "cancelado", "erro"])
            self.assertEqual(p["total"], 1)
            inicio = time.monotonic()
            self.assertIsNone(self.ok(q.chamar("studio_cancelar_importar", prazo=limite + 30)))
            demora = time.monotonic() - inicio
            sys.stderr.write("the long import's cancel answered in %.2f s (bound %.1f s)\n" % (demora, limite))
            self.assertLess(demora, limite)
            self.assertIsNone(self.ok(q.chamar("studio_progresso_importar")))
            importados = os.path.join(self.pasta, "Audio", "Importados")
            self.assertEqual(os.listdir(importados) if os.path.isdir(importados) else [], [])

            # A short one runs to the end; its events end with terminou.
            curta = os.path.join(self.tmp.name, "Voz.wav")
            gravar_wav(curta, 48000, 2, 3)
            antes = len(q.todas)
            self.assertIsNone(self.ok(q.chamar("studio_importar", {"pasta": self.pasta, "arquivos": [curta, texto],
                                                                   "taxa": 48000})))
            fim = q.esperar(lambda m: m.get("evento") == "studio-importar" and m["payload"]["terminou"], prazo=60)
            p = fim["payload"]
            self.assertEqual((p["feito"], p["feitos"], p["cancelado"], p["erro"], p["atual"]), (1, 2, False, None, None))
            self.assertEqual([i["arquivos"] for i in p["importados"]],
                             [["Audio/Importados/Voz L.wav", "Audio/Importados/Voz R.wav"]])
            self.assertEqual([f["origem"] for f in p["falhas"]], [texto])
            eventos = [m for m in q.todas[antes:] if m.get("evento") == "studio-importar"]
            self.assertEqual([e["payload"]["terminou"] for e in eventos].count(True), 1)
            self.assertEqual(self.ok(q.chamar("studio_progresso_importar")), p)

            # A FLAC damaged in the middle says how much became silence; a whole file says nothing of it.
            flac = os.path.join(self.tmp.name, "Banda.flac")
            subprocess.run(["sox", "-D", "-n", "-r", "44100", "-c", "1", "-b", "16", flac, "synth", "6", "sine", "440",
                            "gain", "-6"], check=True)
            with open(flac, "r+b") as f:
                f.seek(os.path.getsize(flac) // 2)
                f.write(bytes((i * 7919) & 0xFF for i in range(os.path.getsize(flac) // 8)))
            self.assertIsNone(self.ok(q.chamar("studio_importar", {"pasta": self.pasta, "arquivos": [flac, curta],
                                                                   "taxa": 48000})))
            fim = q.esperar(lambda m: m.get("evento") == "studio-importar" and m["payload"]["terminou"]
                            and m["payload"]["total"] == 2 and m["payload"]["importados"]
                            and m["payload"]["importados"][0]["origem"] == flac, prazo=60)
            self.assertEqual(len(fim["payload"]["importados"]), 2, fim["payload"])
            danificado, inteiro = fim["payload"]["importados"]
            self.assertEqual(danificado["origem"], flac)
            self.assertGreater(danificado["segundos_perdidos"], 0.5)
            self.assertLess(danificado["segundos_perdidos"], 1.5)
            self.assertEqual(list(inteiro), ["origem", "nome", "arquivos", "quadros", "taxa_da_origem", "limitou_picos"])

            # Rate 0: the job ends at once with its error.
            self.assertIsNone(self.ok(q.chamar("studio_importar", {"pasta": self.pasta, "arquivos": [curta],
                                                                   "taxa": 0})))
            # (The job before left its own last events behind: this one is told by its total.)
            fim = q.esperar(lambda m: m.get("evento") == "studio-importar" and m["payload"]["terminou"]
                            and m["payload"]["total"] == 0, prazo=30)
            self.assertEqual(fim["payload"]["erro"], "O projeto está sem taxa de amostragem.")
            self.assertEqual(fim["payload"]["importados"], [])

    def test_importacao_para_na_saida_do_programa(self):
        origem = os.path.join(self.tmp.name, "longa.wav")
        gravar_wav_longo(origem, 44100, 2, 600)
        with self.abrir() as q:
            self.ok(q.chamar("studio_importar", {"pasta": self.pasta, "arquivos": [origem], "taxa": 48000}))
            q.esperar(lambda m: m.get("evento") == "studio-importar")
            importados = os.path.join(self.pasta, "Audio", "Importados")
            self.assertTrue(ate_que(lambda: os.path.isdir(importados) and os.listdir(importados)))
            self.assertEqual(q.fechar(), 0)
            self.assertEqual(os.listdir(importados), [])

    def test_exportacao_nomes_previa_progresso_e_cancelamento(self):
        voz = "Audio/voz.wav"
        with self.abrir() as q:
            previa = lambda p: self.ok(q.chamar("studio_exportar_previa", {"pedido": p}))  # noqa: E731
            exportados = os.path.join(self.pasta, "Exportados")
            renderizados = os.path.join(self.pasta, "Audio", "Renderizados")
            # The naming table.
            casos = [
                (pedido(self.pasta, [faixa("1", "Voz", voz, 96000), faixa("2", "Voz", voz, 96000)], 48000),
                 [os.path.join(exportados, "Show - 01 Voz.wav"), os.path.join(exportados, "Show - 02 Voz.wav")]),
                (pedido(self.pasta, [faixa("1", "Voz", voz, 96000, 2), faixa("2", "Voz", voz, 96000, 2)], 48000),
                 [os.path.join(exportados, "03 - Voz.wav"), os.path.join(exportados, "03 - Voz (2).wav")]),
                (pedido(self.pasta, [faixa("1", "Voz", voz, 96000, 0), faixa("2", "x", voz, 96000, 65535)], 48000,
                        para="renderizar"),
                 [os.path.join(renderizados, "01 - Voz.wav"), os.path.join(renderizados, "Show - 02 x.wav")]),
                (pedido(self.pasta, [faixa("1", "Voz", voz, 96000)], 48000, nome="...", o_que="Faixas", para="Renderizar"),
                 [os.path.join(exportados, "Exportação.wav")]),
            ]
            for p, nomes in casos:
                self.assertEqual(previa(p), [[n, False] for n in nomes], p)
            # The array form with 7 values, "para" left off.
            arr = pedido(self.pasta, [faixa("1", "Voz", voz, 96000)], 48000, o_que="mix", nome="Mix")
            arr = [arr[k] for k in ("pasta", "plano", "inicio", "fim", "o_que", "formato", "nome")]
            self.assertEqual(previa(arr), [[os.path.join(exportados, "Mix.wav"), False]])

            # Refusals.
            vazio = pedido(self.pasta, [faixa("1", "Voz", voz, 96000)], 0)
            self.assertEqual(self.erro(q.chamar("studio_exportar", {"pedido": vazio})), "O trecho escolhido está vazio.")
            sem_plano = dict(vazio, plano=None, fim=10)
            for cmd in ("studio_exportar", "studio_exportar_previa"):
                self.assertEqual(self.erro(q.chamar(cmd, {"pedido": sem_plano})),
                                 "O projeto está com um formato que esta versão não exporta.")
            self.assertIn("pedido", self.erro(q.chamar("studio_exportar", {"pedido": dict(vazio, inicio=-1)})))
            for taxa in (2 ** 31, 7999, 384001):
                fora_da_faixa = dict(vazio, fim=10, plano=dict(vazio["plano"], taxa=taxa))
                for cmd in ("studio_exportar", "studio_exportar_previa"):
                    self.assertEqual(self.erro(q.chamar(cmd, {"pedido": fora_da_faixa})), FAIXA_DE_TAXAS, (cmd, taxa))
            self.assertIn("pedido", self.erro(q.chamar("studio_exportar", {"pedido": arr[:6]})))

            # A long export: a second start refused, a cancel that returns at once (long before the
            # export could end, however busy this run's machine is), then null.
            limite = limite_da_maquina(10, q.referencia())
            self.assertIsNone(self.ok(q.chamar("studio_progresso_exportar")))
            longa = pedido(self.pasta, [faixa("1", "Voz", voz, 96000)], 48000 * 3600, o_que="mix", nome="Longa")
            self.assertIsNone(self.ok(q.chamar("studio_exportar", {"pedido": longa})))
            self.assertEqual(self.erro(q.chamar("studio_exportar", {"pedido": longa})),
                             "Já tem uma exportação em andamento.")
            p = self.ok(q.chamar("studio_progresso_exportar"))
            self.assertEqual(list(p), ["feito", "arquivos", "terminou", "erro", "cancelado", "substituidos"])
            inicio = time.monotonic()
            self.assertIsNone(self.ok(q.chamar("studio_cancelar_exportar", prazo=limite + 30)))
            demora = time.monotonic() - inicio
            sys.stderr.write("the long export's cancel answered in %.2f s (bound %.1f s)\n" % (demora, limite))
            self.assertLess(demora, limite)
            self.assertIsNone(self.ok(q.chamar("studio_progresso_exportar")))
            self.assertFalse(os.path.exists(os.path.join(exportados, "Longa.wav")))

            # A short per-track export runs to the end; the preview then sees its files.
            curta, nomes = casos[0]
            self.assertIsNone(self.ok(q.chamar("studio_exportar", {"pedido": curta})))
            self.assertTrue(ate_que(lambda: self.ok(q.chamar("studio_progresso_exportar"))["terminou"], prazo=60))
            p = self.ok(q.chamar("studio_progresso_exportar"))
            self.assertEqual((p["feito"], p["arquivos"], p["erro"], p["cancelado"]), (1, nomes, None, False))
            self.assertEqual(p["substituidos"], [])
            self.assertEqual(previa(curta), [[n, True] for n in nomes])
            # The same export again replaces those files, and says so.
            self.assertIsNone(self.ok(q.chamar("studio_exportar", {"pedido": curta})))
            self.assertTrue(ate_que(lambda: self.ok(q.chamar("studio_progresso_exportar"))["terminou"], prazo=60))
            p = self.ok(q.chamar("studio_progresso_exportar"))
            self.assertEqual((p["arquivos"], p["substituidos"], p["erro"]), (nomes, nomes, None))
            with wave.open(nomes[0]) as w:
                self.assertEqual((w.getnchannels(), w.getframerate(), w.getnframes()), (1, 48000, 48000))

    def test_plugin_pelo_programa_com_host_falso(self):
        registro = os.path.join(self.tmp.name, "registro.jsonl")
        with self.abrir(QZ_PLUGINS_BIN=HOST_FALSO, QZ_HOST_FALSO_REGISTRO=registro) as q:
            self.assertIsNone(self.ok(q.chamar("studio_vst_barra", {"inst": "a", "ligado": True})))
            self.assertEqual(self.erro(q.chamar("studio_vst_estado", {"inst": "a"})), "O plugin não está carregado.")
            self.assertIn("classe", self.erro(q.chamar("studio_vst_criar", {"inst": "a", "bundle": "/b", "classe": -1})))
            r = self.ok(q.chamar("studio_vst_criar", {"inst": "eventos", "bundle": "/b/F.vst3"}))
            self.assertEqual(r, {"latencia": 64, "n": 1, "nome": "Falso", "ok": True, "saidas": 2})
            ev = q.esperar(lambda m: m.get("evento") == "studio-vst")
            self.assertEqual(ev["payload"], {"evento": "ligar", "inst": "x", "ligado": True})
            self.assertEqual(self.ok(q.chamar("studio_vst_estado", {"inst": "eventos"})), "")
            self.assertIsNone(self.ok(q.chamar("studio_vst_abrir", {"inst": "eventos", "titulo": "Voz"})))
            self.assertIsNone(self.ok(q.chamar("studio_vst_remover", {"inst": "eventos"})))

            # An export whose plan uses an instance the host does not have is refused, naming it,
            # rather than rendered dry; after the host is lost, so is one that used to work.
            voz = "Audio/voz.wav"
            def com_vst(*ids):
                p = pedido(self.pasta, [faixa("1", "Voz", voz, 48000)], 48000, o_que="mix", nome="Mix")
                p["plano"]["master"] = dict(MASTER, cadeia=[{"tipo": "vst", "id": i} for i in ids])
                return p
            self.assertEqual(self.erro(q.chamar("studio_exportar", {"pedido": com_vst("ganho", "perdido", "ganho")})),
                             "A exportação precisa de plugins que não estão carregados: ganho, perdido.")
            self.ok(q.chamar("studio_vst_criar", {"inst": "ganho", "bundle": "/b/F.vst3"}))
            self.assertIsNone(self.ok(q.chamar("studio_exportar", {"pedido": com_vst("ganho")})))
            self.assertTrue(ate_que(lambda: self.ok(q.chamar("studio_progresso_exportar"))["terminou"], prazo=60))
            self.assertIsNone(self.ok(q.chamar("studio_progresso_exportar"))["erro"])
            # The export rendered through a copy of its own, made from the instance's state of the
            # moment and held in the host from before its first block: no latency restart of the
            # host's came to clear it on the way, and no other render reached it. It went after the
            # last block.
            linhas = []
            with open(registro, encoding="utf-8") as f:
                for l in f:
                    r = json.loads(l)
                    if r["tipo"] == "bloco":
                        linhas.append(("bloco", r["inst"]))
                    elif r["tipo"] == "pedido":
                        p = json.loads(r["linha"])
                        linhas.append((p["cmd"], p["inst"]) + ((p["ligado"],) if "ligado" in p else ()))
            linhas = linhas[linhas.index(("estado", "ganho")):]
            copia = linhas[1][1]
            self.assertTrue(copia.startswith("\x1f") and copia.endswith("\x1fganho"), linhas)
            self.assertEqual(linhas[:3], [("estado", "ganho"), ("criar", copia), ("renderizar", copia, True)])
            self.assertEqual(linhas[-1], ("remover", copia))
            self.assertEqual(linhas[3:-1], [("bloco", copia)] * (len(linhas) - 4))
            self.assertGreater(len(linhas), 4)
            # A lost host gives way to a fresh one with the instances it had: the export works again.
            self.assertEqual(self.erro(q.chamar("studio_vst_estado", {"inst": "morrer"})), "O módulo de plugins fechou.")
            volta = q.esperar(lambda m: m.get("evento") == "studio-vst" and m["payload"].get("evento") == "restaurado")
            self.assertEqual(volta["payload"], {"evento": "restaurado", "inst": "ganho", "latencia": 64})
            self.assertIsNone(self.ok(q.chamar("studio_exportar", {"pedido": dict(com_vst("ganho"), nome="Mix2")})))
            self.assertTrue(ate_que(lambda: self.ok(q.chamar("studio_progresso_exportar"))["terminou"], prazo=60))
            self.assertIsNone(self.ok(q.chamar("studio_progresso_exportar"))["erro"])
            self.assertEqual(self.erro(q.chamar("studio_exportar", {"pedido": dict(com_vst("perdido"), nome="Mix3")})),
                             "A exportação precisa de plugins que não estão carregados: perdido.")
            self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
