"""The project and audio file commands through the real program without a window: projects made,
opened, listed and saved on disk (backups, unchanged saves), shown in a simulated file manager
on a private session bus or through xdg-open, and the peaks, lengths and loudest samples of WAV
files written here with Python's own writer and checked against numpy."""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy as np

RAIZ = os.environ["QZ_RAIZ"]
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
from casca_sem_janela import CascaSemJanela, bytes_da_resposta  # noqa: E402

BINARIO = sys.argv.pop(1)
DATA = "2026-12-16"


def projetos_de(q):
    return os.path.join(q.pasta, "home", "Music", "QZ Control", "Projetos")


def ler(caminho, modo="r"):
    with open(caminho, modo, **({} if "b" in modo else {"encoding": "utf-8"})) as f:
        return f.read()


def ok(r):
    if "ok" not in r:
        raise AssertionError("expected an answer, got %r" % (r,))
    return r["ok"]


def bytes_dos_picos(r):
    """The peak bytes of a raw byte reply, as numbers 0..255."""
    dados = bytes_da_resposta(r)
    if dados is None:
        raise AssertionError("expected a raw byte reply, got %r" % (r,))
    return list(dados)


def erro(r):
    if "erro" not in r:
        raise AssertionError("expected a refusal, got %r" % (r,))
    return r["erro"]


def gravar_wav(caminho, amostras, canais=1, largura=2, taxa=48000):
    """Python's own WAV writer: 16-bit from int16 samples, 24-bit from int32 samples."""
    os.makedirs(os.path.dirname(caminho), exist_ok=True)
    dados = np.asarray(amostras)
    if largura == 2:
        bruto = dados.astype("<i2").tobytes()
    else:
        b = dados.astype("<i4").view(np.uint8).reshape(-1, 4)
        bruto = b[:, :3].tobytes()
    with wave.open(caminho, "wb") as w:
        w.setnchannels(canais)
        w.setsampwidth(largura)
        w.setframerate(taxa)
        w.writeframes(bruto)


def picos_de_referencia(amostras, escala, canais=1):
    """Lowest then highest of every 256 frames over every channel, as round(x * 127) to int8."""
    x = np.asarray(amostras, dtype=np.float64) / escala
    x = x.reshape(-1, canais).reshape(-1)
    saida = bytearray()
    passo = 256 * canais
    for i in range(0, len(x), passo):
        bloco = x[i:i + passo]
        for v in (bloco.min(), bloco.max()):
            r = np.sign(v * 127) * np.floor(abs(v * 127) + 0.5)
            saida.append(int(max(-128, min(127, r))) & 0xFF)
    return list(saida)


class Projetos(unittest.TestCase):
    def test_criar_abrir_listar(self):
        with CascaSemJanela(BINARIO) as q:
            base = projetos_de(q)
            self.assertEqual(ok(q.chamar("studio_pasta_projetos")), base)
            self.assertEqual(ok(q.chamar("studio_recentes")), [])
            self.assertFalse(os.path.exists(base))

            um = ok(q.chamar("studio_criar_projeto", {"nome": "Show: ao vivo", "tipo": "mesa", "data": DATA}))
            self.assertEqual(list(um), ["id", "nome", "tipo", "criado_em", "faixas", "arquivo", "salvo_em_ms",
                                        "duracao_s", "miniatura"])
            self.assertRegex(um["id"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
            pasta_um = os.path.join(base, "Show ao vivo " + DATA)
            self.assertEqual(um["arquivo"], os.path.join(pasta_um, "Show ao vivo.dorevera"))
            self.assertEqual((um["nome"], um["tipo"], um["criado_em"], um["faixas"], um["duracao_s"], um["miniatura"]),
                             ("Show ao vivo", "mesa", DATA, 0, 0, []))
            for sub in ("Audio", "Picos", "Backups"):
                self.assertTrue(os.path.isdir(os.path.join(pasta_um, sub)), sub)

            dois = ok(q.chamar("studio_criar_projeto", {"nome": "Show: ao vivo", "tipo": "mesa", "data": DATA}))
            self.assertEqual(dois["arquivo"], os.path.join(base, "Show ao vivo " + DATA + " (2)", "Show ao vivo.dorevera"))
            self.assertNotEqual(um["id"], dois["id"])

            for args, texto in [
                ({"nome": "x", "tipo": "Mesa", "data": DATA},
                 "invalid args `tipo` for command `studio_criar_projeto`: unknown variant `Mesa`, expected one of "
                 "`mesa`, `passagem`, `vs`, `vazio`"),
                ({"nome": "x", "tipo": "vs", "data": "2026-1-16"}, "Data do projeto inválida."),
            ]:
                self.assertEqual(erro(q.chamar("studio_criar_projeto", args)), texto)

            aberto = ok(q.chamar("studio_abrir_projeto", {"arquivo": um["arquivo"]}))
            self.assertEqual(list(aberto), ["id", "nome", "tipo", "criado_em", "arquivo", "pasta", "tomadas", "sessao"])
            self.assertEqual((aberto["id"], aberto["arquivo"], aberto["pasta"], aberto["tomadas"], aberto["sessao"]),
                             (um["id"], um["arquivo"], pasta_um, [], None))
            estranho = os.path.join(q.pasta, "nota.dorevera")
            with open(estranho, "w") as f:
                f.write('{"formato": "outro", "versao": 1}')
            for arquivo, texto in [(os.path.join(q.pasta, "nada.dorevera"), "Não deu para abrir o projeto."),
                                   (estranho, "Este arquivo não é um projeto do DO Revera.")]:
                self.assertEqual(erro(q.chamar("studio_abrir_projeto", {"arquivo": arquivo})), texto)

            # Five projects: the recent list holds four, newest first, equal times by name.
            for nome in ("Cc", "Bb", "Aa"):
                ok(q.chamar("studio_criar_projeto", {"nome": nome, "tipo": "vazio", "data": DATA}))
            def documento(nome):
                return os.path.join(base, nome + " " + DATA, nome + ".dorevera")
            tempos = {"Show ao vivo": 1_000_000, "Cc": 3_000_000, "Bb": 2_000_000, "Aa": 2_000_000}
            for nome, t in tempos.items():
                os.utime(documento(nome), ns=(t * 1_000_000_000 + 5_000_000, t * 1_000_000_000 + 5_000_000))
            os.utime(dois["arquivo"], ns=(500_000_000_000_000, 500_000_000_000_000))
            with open(os.path.join(base, "solto.dorevera"), "w") as f:
                f.write(ler(documento("Aa")))
            os.makedirs(os.path.join(base, "sem documento"))
            recentes = ok(q.chamar("studio_recentes"))
            self.assertEqual([(r["nome"], r["arquivo"]) for r in recentes],
                             [("Cc", documento("Cc")), ("Aa", documento("Aa")), ("Bb", documento("Bb")),
                              ("Show ao vivo", documento("Show ao vivo"))])
            self.assertEqual(recentes[0]["salvo_em_ms"], 3_000_000_005)
            for todos in (False, None):
                self.assertEqual(ok(q.chamar("studio_recentes", {"todos": todos})), recentes)
            todos = ok(q.chamar("studio_recentes", {"todos": True}))
            self.assertEqual([r["arquivo"] for r in todos], [r["arquivo"] for r in recentes] + [dois["arquivo"]])
            self.assertEqual(q.fechar(), 0)

    def test_salvar_com_backups(self):
        with CascaSemJanela(BINARIO) as q:
            p = ok(q.chamar("studio_criar_projeto", {"nome": "Ensaio", "tipo": "passagem", "data": DATA}))
            arquivo = p["arquivo"]
            backups = os.path.join(os.path.dirname(arquivo), "Backups")
            original = ler(arquivo, "rb")

            self.assertIsNone(ok(q.chamar("studio_salvar", {"arquivo": arquivo, "sessao": {"b": 1, "a": [1, 2]},
                                                            "carimbo": "2026-12-16 10:00:00"})))
            self.assertEqual(os.listdir(backups), ["2026-12-16100000.dorevera"])
            self.assertEqual(ler(os.path.join(backups, "2026-12-16100000.dorevera"), "rb"), original)
            salvo = json.loads(ler(arquivo))
            self.assertEqual(list(salvo), ["criado_em", "formato", "id", "nome", "sessao", "tipo", "tomadas", "versao"])
            self.assertEqual(salvo["sessao"], {"a": [1, 2], "b": 1})

            # The same session, its keys in another order: nothing is written, no backup is made.
            antes = (ler(arquivo, "rb"), os.stat(arquivo).st_mtime_ns, sorted(os.listdir(backups)))
            self.assertIsNone(ok(q.chamar("studio_salvar", {"arquivo": arquivo, "sessao": {"a": [1, 2], "b": 1},
                                                            "carimbo": "2026-12-16 10:00:01"})))
            for sessao in ([1], "texto"):
                self.assertEqual(erro(q.chamar("studio_salvar", {"arquivo": arquivo, "sessao": sessao,
                                                                 "carimbo": "2026-12-16 10:00:02"})),
                                 "Não deu para salvar o projeto.")
            self.assertEqual((ler(arquivo, "rb"), os.stat(arquivo).st_mtime_ns, sorted(os.listdir(backups))),
                             antes)

            # Eleven saves in all keep the ten backups whose names sort last.
            for k in range(1, 11):
                ok(q.chamar("studio_salvar", {"arquivo": arquivo, "sessao": {"n": k},
                                              "carimbo": "2026-12-16 10:01:%02d" % k}))
            nomes = sorted(os.listdir(backups))
            self.assertEqual(nomes, ["2026-12-161001%02d.dorevera" % k for k in range(1, 11)])
            self.assertEqual(json.loads(ler(os.path.join(backups, nomes[-1])))["sessao"], {"n": 9})
            self.assertEqual(json.loads(ler(arquivo))["sessao"], {"n": 10})
            self.assertEqual(ok(q.chamar("studio_abrir_projeto", {"arquivo": arquivo}))["sessao"], {"n": 10})

            # Saves that overlap: each is answered, and the document is whole and holds one of them.
            ids = [q.pedir("studio_salvar", {"arquivo": arquivo, "sessao": {"junto": k},
                                             "carimbo": "2026-12-16 11:00:%02d" % k}) for k in range(8)]
            for i in ids:
                self.assertIsNone(ok(q.esperar(lambda m, i=i: m.get("id") == i)))
            self.assertIn(json.loads(ler(arquivo))["sessao"], [{"junto": k} for k in range(8)])
            self.assertEqual(len(os.listdir(backups)), 10)
            self.assertFalse(os.path.exists(arquivo + ".tmp"))
            self.assertEqual(q.fechar(), 0)

    def test_backups_por_link_para_fora(self):
        """A Backups folder that is a link out of the project: the save is refused as the peaks
        and the exports are, and not one of the user's own documents there is touched."""
        recusa = "Esta pasta não fica na pasta dos projetos nem num projeto aberto."
        with CascaSemJanela(BINARIO) as q:
            do_usuario = os.path.join(q.pasta, "home", "Documentos")
            os.makedirs(do_usuario)
            for k in range(15):
                with open(os.path.join(do_usuario, "2020-01-%02d.dorevera" % k), "w") as f:
                    f.write("meu %d" % k)
            antes = {n: (os.stat(os.path.join(do_usuario, n)).st_mtime_ns, ler(os.path.join(do_usuario, n)))
                     for n in os.listdir(do_usuario)}
            no_projeto = ok(q.chamar("studio_criar_projeto", {"nome": "Ligado", "tipo": "vazio", "data": DATA}))["arquivo"]
            # The same project copied elsewhere and opened by the user.
            aberto = os.path.join(q.pasta, "pendrive", "Ligado", "Ligado.dorevera")
            shutil.copytree(os.path.dirname(no_projeto), os.path.dirname(aberto))
            ok(q.chamar("studio_abrir_projeto", {"arquivo": aberto}))
            for arquivo in (no_projeto, aberto):
                backups = os.path.join(os.path.dirname(arquivo), "Backups")
                os.rmdir(backups)
                os.symlink(do_usuario, backups)
                documento = ler(arquivo, "rb")
                for k in range(3):
                    r = q.chamar("studio_salvar", {"arquivo": arquivo, "sessao": {"n": k},
                                                   "carimbo": "2026-12-16 10:00:%02d" % k})
                    self.assertEqual(erro(r), recusa, arquivo)
                self.assertEqual(ler(arquivo, "rb"), documento)
                # A Backups that leads to a folder inside the project is the project's own.
                os.remove(backups)
                os.makedirs(os.path.join(os.path.dirname(arquivo), "Antigos"))
                os.symlink("Antigos", backups)
                self.assertIsNone(ok(q.chamar("studio_salvar", {"arquivo": arquivo, "sessao": {"n": 9},
                                                                "carimbo": "2026-12-16 11:00:00"})))
                self.assertEqual(os.listdir(os.path.join(os.path.dirname(arquivo), "Antigos")),
                                 ["2026-12-16110000.dorevera"])
            self.assertEqual({n: (os.stat(os.path.join(do_usuario, n)).st_mtime_ns, ler(os.path.join(do_usuario, n)))
                              for n in os.listdir(do_usuario)}, antes)
            self.assertEqual(q.fechar(), 0)


class MostrarNoGerenciador(unittest.TestCase):
    ALVO_REL = os.path.join("Meu Show", "-rf #1.dorevera")

    def preparar(self, pasta):
        alvo = os.path.join(pasta, self.ALVO_REL)
        os.makedirs(os.path.dirname(alvo))
        open(alvo, "w").close()
        return alvo

    def test_pelo_barramento(self):
        try:
            import dbusmock
        except ImportError:
            raise unittest.SkipTest("python3-dbusmock is missing")
        dbusmock.DBusTestCase.start_session_bus()
        try:
            servico, objeto = dbusmock.DBusTestCase.spawn_server_template(
                os.path.join(RAIZ, "tests", "peers", "gerenciador_de_arquivos.py"), {}, stdout=subprocess.DEVNULL)
            try:
                env = {"DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"]}
                with CascaSemJanela(BINARIO, env=env) as q:
                    alvo = self.preparar(q.pasta)
                    self.assertIsNone(ok(q.chamar("studio_mostrar_no_finder", {"caminho": alvo})))
                    uri = "file://" + q.pasta + "/Meu%20Show/-rf%20%231.dorevera"
                    pedidos = [(str(m), [str(u) for u in us], str(i)) for m, us, i in
                               objeto.Pedidos(dbus_interface="org.freedesktop.FileManager1")]
                    self.assertEqual(pedidos, [("ShowItems", [uri], "")])
                    self.assertEqual(q.fechar(), 0)
            finally:
                servico.terminate()
                servico.wait()
        finally:
            dbusmock.DBusTestCase.tearDownClass()

    def test_pelo_xdg_open(self):
        """No session bus: xdg-open gets the folder as one file:// URI; its failure is reported."""
        with tempfile.TemporaryDirectory(prefix="qz-xdg-") as programas:
            registro = os.path.join(programas, "argumentos")
            falso = os.path.join(programas, "xdg-open")
            vazia = os.path.join(programas, "vazia")
            os.makedirs(vazia)
            for codigo, caminho_de_busca, esperado in [(0, programas, None), (3, programas, "Não deu para abrir o gerenciador de arquivos."),
                                                       (0, vazia, "Não deu para abrir o gerenciador de arquivos.")]:
                with open(falso, "w") as f:
                    f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done > "%s"\nexit %d\n' % (registro, codigo))
                os.chmod(falso, stat.S_IRWXU)
                if os.path.exists(registro):
                    os.remove(registro)
                env = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(programas, "sem-barramento"),
                       "PATH": caminho_de_busca}
                with CascaSemJanela(BINARIO, env=env) as q:
                    alvo = self.preparar(q.pasta)
                    r = q.chamar("studio_mostrar_no_finder", {"caminho": alvo})
                    if esperado is None:
                        self.assertIsNone(ok(r))
                    else:
                        self.assertEqual(erro(r), esperado)
                    if caminho_de_busca == programas:
                        self.assertEqual(ler(registro), "file://" + q.pasta + "/Meu%20Show\n")
                    self.assertEqual(q.fechar(), 0)


class Arquivos(unittest.TestCase):
    def test_picos_quadros_e_pico(self):
        rng = np.random.default_rng(7)
        voz = rng.integers(-20000, 20000, 70000)
        voz[69000] = -32768   # past the first read of 65536 frames
        voz[100] = 31000
        estereo = rng.integers(-30000, 30000, 2 * 600)
        t24 = rng.integers(-(1 << 23), (1 << 23) - 1, 3000)
        with CascaSemJanela(BINARIO) as q:
            p = ok(q.chamar("studio_criar_projeto", {"nome": "Picos", "tipo": "vazio", "data": DATA}))
            pasta = os.path.dirname(p["arquivo"])
            gravar_wav(os.path.join(pasta, "Audio", "Take 1", "voz.wav"), voz)
            gravar_wav(os.path.join(pasta, "Audio", "estereo.wav"), estereo, canais=2)
            gravar_wav(os.path.join(pasta, "Audio", "a..b.wav"), t24, largura=3)
            gravar_wav(os.path.join(projetos_de(q), "fora.wav"), voz[:10])
            with open(os.path.join(pasta, "Audio", "nota.wav"), "w") as f:
                f.write("não é áudio")

            picos = bytes_dos_picos(q.chamar("studio_picos", {"pasta": pasta, "arquivo": "Audio/Take 1/voz.wav"}))
            self.assertEqual(picos, picos_de_referencia(voz, 32768.0))
            cache = os.path.join(pasta, "Picos", "Audio - Take 1 - voz.wav.picos")
            conteudo = bytearray(ler(cache, "rb"))
            self.assertEqual(bytes(conteudo[:8]), b"QZPICOS1")
            self.assertEqual(len(conteudo), 36 + len(picos))
            # A changed byte in the cache comes back: the second answer is read from it.
            conteudo[36] ^= 0x01
            with open(cache, "wb") as f:
                f.write(conteudo)
            self.assertEqual(bytes_dos_picos(q.chamar("studio_picos", {"pasta": pasta, "arquivo": "Audio/Take 1/voz.wav"})),
                             [picos[0] ^ 0x01] + picos[1:])
            # Peaks of one file asked many times at once: every answer is whole, so is the cache.
            gravar_wav(os.path.join(pasta, "Audio", "Take 1", "baixo.wav"), voz[::-1])
            ids = [q.pedir("studio_picos", {"pasta": pasta, "arquivo": "Audio/Take 1/baixo.wav"}) for _ in range(8)]
            referencia = picos_de_referencia(voz[::-1], 32768.0)
            for i in ids:
                self.assertEqual(bytes_dos_picos(q.esperar(lambda m, i=i: m.get("id") == i)), referencia)
            self.assertEqual(list(ler(os.path.join(pasta, "Picos", "Audio - Take 1 - baixo.wav.picos"), "rb")[36:]),
                             referencia)
            self.assertEqual(bytes_dos_picos(q.chamar("studio_picos", {"pasta": pasta, "arquivo": "Audio/estereo.wav"})),
                             picos_de_referencia(estereo, 32768.0, canais=2))
            self.assertEqual(bytes_dos_picos(q.chamar("studio_picos", {"pasta": pasta, "arquivo": "Audio/a..b.wav"})),
                             picos_de_referencia(t24, float(1 << 23)))
            for nome, texto in [("../fora.wav", "Caminho do áudio inválido."),
                                ("Audio/nada.wav", "Não deu para abrir o áudio."),
                                ("Audio/nota.wav", "Este arquivo não é um WAV.")]:
                self.assertEqual(erro(q.chamar("studio_picos", {"pasta": pasta, "arquivo": nome})), texto, nome)

            quadros = ok(q.chamar("studio_quadros", {"pasta": pasta, "arquivos": [
                "Audio/Take 1/voz.wav", "Audio/nada.wav", "../fora.wav", "Audio/estereo.wav", "Audio/a..b.wav",
                "Audio/nota.wav", "Audio/Take 1/voz.wav"]}))
            self.assertEqual(quadros, {"Audio/Take 1/voz.wav": 70000, "Audio/estereo.wav": 600})
            self.assertEqual(ok(q.chamar("studio_quadros", {"pasta": pasta, "arquivos": []})), {})

            voz_f = np.abs(voz.astype(np.float64)) / 32768.0
            for offset, duracao, esperado in [(0, 70000, 1.0), (0, 69000, voz_f[:69000].max()),
                                              (101, 60000, voz_f[101:60101].max()), (69500, 10 ** 9, voz_f[69500:].max()),
                                              (70000, 5, 0.0), (10 ** 12, 5, 0.0), (100, 0, 0.0),
                                              (2 ** 64 - 2, 2 ** 64 - 1, 0.0)]:
                v = ok(q.chamar("studio_pico", {"pasta": pasta, "arquivo": "Audio/Take 1/voz.wav",
                                                "offset": offset, "duracao": duracao}))
                self.assertAlmostEqual(v, esperado, places=6, msg=(offset, duracao))
            for nome, texto in [("\\Audio\\voz.wav", "Arquivo fora do projeto."), ("C:/voz.wav", "Arquivo fora do projeto."),
                                ("Audio/a..b.wav", "Arquivo fora do projeto."), ("../fora.wav", "Arquivo fora do projeto."),
                                ("Audio/estereo.wav", "Não deu para ler o áudio."), ("Audio/nada.wav", "Não deu para ler o áudio.")]:
                self.assertEqual(erro(q.chamar("studio_pico", {"pasta": pasta, "arquivo": nome, "offset": 0,
                                                               "duracao": 10})), texto, nome)
            self.assertEqual(q.fechar(), 0)

    def test_pastas_fora_dos_projetos(self):
        """Only project folders: a folder the page names elsewhere is refused and nothing is made there."""
        recusa = "Esta pasta não fica na pasta dos projetos nem num projeto aberto."
        with CascaSemJanela(BINARIO) as q:
            p = ok(q.chamar("studio_criar_projeto", {"nome": "Origem", "tipo": "vazio", "data": DATA}))
            pasta = os.path.dirname(p["arquivo"])
            gravar_wav(os.path.join(pasta, "Audio", "x.wav"), np.arange(-300, 300))
            fora = os.path.join(q.pasta, "fora")
            gravar_wav(os.path.join(fora, "Audio", "x.wav"), np.arange(-300, 300))
            os.symlink(fora, os.path.join(pasta, "atalho"))
            for alvo in (fora, os.path.join(pasta, "atalho"), projetos_de(q), projetos_de(q) + "/", os.path.join(pasta, "..", "..", ".."), ""):
                for cmd, extra in [("studio_picos", {"arquivo": "Audio/x.wav"}),
                                   ("studio_quadros", {"arquivos": ["Audio/x.wav"]}),
                                   ("studio_pico", {"arquivo": "Audio/x.wav", "offset": 0, "duracao": 9})]:
                    self.assertEqual(erro(q.chamar(cmd, dict(extra, pasta=alvo))), recusa, (cmd, alvo))
            self.assertFalse(os.path.exists(os.path.join(fora, "Picos")))
            # A file reached through a link out of the project is outside it too.
            for cmd, extra in [("studio_picos", {"arquivo": "atalho/Audio/x.wav"}),
                               ("studio_pico", {"arquivo": "atalho/Audio/x.wav", "offset": 0, "duracao": 9})]:
                self.assertEqual(erro(q.chamar(cmd, dict(extra, pasta=pasta))), recusa, cmd)
            self.assertEqual(ok(q.chamar("studio_quadros", {"pasta": pasta, "arquivos": ["atalho/Audio/x.wav"]})), {})

            # The import and the export write only into a project, also when a folder of it is a
            # link that leads out; nothing is created where they were refused.
            ligado = os.path.dirname(ok(q.chamar("studio_criar_projeto", {"nome": "Ligado", "tipo": "vazio",
                                                                         "data": DATA}))["arquivo"])
            if os.path.isdir(os.path.join(ligado, "Audio")):
                shutil.rmtree(os.path.join(ligado, "Audio"))
            os.symlink(os.path.join(fora, "Audio"), os.path.join(ligado, "Audio"))
            os.symlink(fora, os.path.join(ligado, "Exportados"))
            documentos = os.path.join(q.pasta, "home", "Documents")
            os.makedirs(documentos)
            origem = os.path.join(pasta, "Audio", "x.wav")
            regiao = {"id": "r", "arquivo": "Audio/x.wav", "inicio": 0, "offset": 0, "duracao": 600, "fade_in": 0,
                      "fade_out": 0, "ganho_db": 0}
            faixa = {"id": "1", "nome": "X", "mudo": False, "solo": False, "volume_db": 0, "pan": 0,
                     "saida": {"tipo": "master"}, "regioes": [regiao]}
            plano = {"taxa": 48000, "faixas": [faixa], "master": {"volume_db": 0, "saida_l": 0, "saida_r": 1}}
            for alvo in (fora, os.path.join(pasta, "atalho"), documentos, "/etc", ligado, projetos_de(q)):
                self.assertEqual(erro(q.chamar("studio_importar", {"pasta": alvo, "arquivos": [origem], "taxa": 48000})),
                                 recusa, alvo)
                for para in ("exportar", "renderizar"):
                    pedido = {"pasta": alvo, "plano": plano, "inicio": 0, "fim": 600, "o_que": "mix", "formato": "24",
                              "nome": "Show", "para": para}
                    for cmd in ("studio_exportar", "studio_exportar_previa"):
                        self.assertEqual(erro(q.chamar(cmd, {"pedido": pedido})), recusa, (alvo, para, cmd))
            self.assertIsNone(ok(q.chamar("studio_progresso_importar")))
            self.assertIsNone(ok(q.chamar("studio_progresso_exportar")))
            self.assertEqual(sorted(os.listdir(fora)), ["Audio"])
            self.assertEqual(os.listdir(os.path.join(fora, "Audio")), ["x.wav"])
            self.assertEqual(os.listdir(documentos), [])
            for nome in ("Exportados", "Audio"):
                self.assertFalse(os.path.exists(os.path.join("/etc", nome)))

            # A project the user opened elsewhere is then a folder of the studio's own.
            copia = os.path.join(q.pasta, "pendrive", "Origem")
            shutil.copytree(pasta, copia)
            ok(q.chamar("studio_abrir_projeto", {"arquivo": os.path.join(copia, "Origem.dorevera")}))
            self.assertEqual(len(bytes_dos_picos(q.chamar("studio_picos", {"pasta": copia, "arquivo": "Audio/x.wav"}))), 6)
            self.assertEqual(ok(q.chamar("studio_quadros", {"pasta": copia, "arquivos": ["Audio/x.wav"]})),
                             {"Audio/x.wav": 600})
            self.assertEqual(erro(q.chamar("studio_picos", {"pasta": os.path.join(q.pasta, "pendrive"),
                                                            "arquivo": "Origem/Audio/x.wav"})), recusa)
            self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
