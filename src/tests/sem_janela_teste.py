"""The real program without a window, driven over its standard input and output."""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402

BINARIO = sys.argv.pop(1)


def nome_da_thread(pasta, tid):
    try:
        with open(os.path.join(pasta, tid, "comm")) as f:
            return f.read().strip()
    except (FileNotFoundError, ProcessLookupError):
        return ""


class SemJanela(unittest.TestCase):
    def test_casos_do_despachante(self):
        with CascaSemJanela(BINARIO) as q:
            casos = [
                ("Studio_disponivel", {}, "Command Studio_disponivel not found"),
                ("studio_disponivel ", {}, "Command studio_disponivel  not found"),
                ("", {}, "Command  not found"),
                ("conexao", {}, "Command conexao not found"),
                ("fones", {}, "Command fones not found"),
                ("invalidate_mixer_identity_cache", {},
                 "invalid args `ip` for command `invalidate_mixer_identity_cache`: "
                 "command invalidate_mixer_identity_cache missing required key ip"),
                ("invalidate_mixer_identity_cache", {"ip": 7},
                 "invalid args `ip` for command `invalidate_mixer_identity_cache`: "
                 "invalid type: integer `7`, expected a string"),
                ("iem_rotas", {"conexao": -1, "fones": []},
                 "invalid args `conexao` for command `iem_rotas`: invalid value: integer `-1`, expected u32"),
                ("iem_rotas", {"conexao": 4294967296, "fones": []},
                 "invalid args `conexao` for command `iem_rotas`: "
                 "invalid value: integer `4294967296`, expected u32"),
                ("mesa_abrir", {"protocolo": "x32osc", "host": "h", "onEvent": "canal-7"},
                 "invalid channel value `canal-7`, expected a string in the `__CHANNEL__:ID` format"),
                ("nucleo_registrar_medicao", {},
                 "invalid args `texto` for command `nucleo_registrar_medicao`: "
                 "command nucleo_registrar_medicao missing required key texto"),
                ("studio_quantizar", {"pasta": "p", "trecho": [["a"], 1], "ancoras": [], "duracaoFinal": 1,
                                      "nome": "n"},
                 "invalid args `trecho` for command `studio_quantizar`: "
                 "invalid length 2, expected struct TrechoDaTela with 3 elements"),
                ("studio_quantizar", {"pasta": "p", "trecho": [["a"], 1, 2], "ancoras": [[5]],
                                      "duracaoFinal": 1, "nome": "n"},
                 "invalid args `ancoras` for command `studio_quantizar`: "
                 "invalid length 1, expected struct AncoraDaTela with 2 elements"),
                ("studio_quantizar", {"pasta": "p", "trecho": [["a"], 1, 2],
                                      "ancoras": [[5, 7], {"origem": 5, "destino": 7}],
                                      "duracaoFinal": 1, "nome": "n"},
                 "O DO Revera ainda não está disponível neste sistema."),
            ]
            ids = [(q.pedir(c, a), esperado) for c, a, esperado in casos]
            for i, esperado in ids:
                r = q.esperar(lambda m, i=i: m.get("id") == i)
                self.assertEqual(r.get("erro"), esperado, r)

            for args in ({"texto": "qualquer"}, {"texto": ""}):
                self.assertEqual(q.chamar("nucleo_registrar_medicao", args), {"id": q._proximo_id - 1, "ok": None})
            self.assertIsNone(q.chamar("iem_rotas", {"fones": []})["ok"])
            self.assertIsNone(q.chamar("invalidate_mixer_identity_cache", {"ip": "10.0.0.1", "x": 1})["ok"])
            self.assertIsNone(q.chamar("second_screen_close", {})["ok"])

            # An asynchronous command reads its arguments in its task: the error still comes back.
            r = q.chamar("durable_set", {"chave": "k"})
            self.assertEqual(r["erro"], "invalid args `valor` for command `durable_set`: "
                                        "command durable_set missing required key valor")
            r = q.chamar("studio_pendentes", {"arquivo": 5})
            self.assertEqual(r["erro"], "invalid args `arquivo` for command `studio_pendentes`: "
                                        "invalid type: integer `5`, expected a string")
            # A raw byte payload.
            r = q.chamar("save_black_box", bytes_=True)
            self.assertEqual(r["erro"], "invalid args `text` for command `save_black_box`: command save_black_box "
                                        "expected a value for key text but the IPC call used a bytes payload")
            # Plug-in names never reach the dispatcher.
            r = q.chamar("plugin:nada|x")
            self.assertEqual(r["erro"], "plugin nada not found")
            self.assertEqual(q.fechar(), 0)

    def test_chamadas_ilegiveis_sao_respondidas(self):
        # The strict reader refuses these lines; each call is still answered once, under its id.
        fundo = "[" * 200 + "]" * 200
        casos = [
            ('{"id":1,"cmd":"nucleo_registrar_medicao","args":{"texto":"corte no meio \\ud83c"}}',
             "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"),
            ('{"id":2,"cmd":"nucleo_registrar_medicao","args":{"texto":%s}}' % fundo, "recursion limit exceeded"),
            ('{"id":3,"cmd":"demo_som_pular","args":{"posicao":1e400}}',
             "number out of range at line 1 column "),
            ('{"cmd":"nucleo_registrar_medicao","args":{"texto":"\\udc00"},"id":4}', "invalid string: surrogate"),
            ('{"id":5,"cmd":"nucleo_registrar_\\udc00","args":{}}', "invalid string: surrogate"),
            ('{"id":6,"cmd":"nucleo_registrar_medicao","args":{"texto":"sem fim', "invalid string"),
        ]
        with CascaSemJanela(BINARIO) as q:
            for linha, _ in casos:
                q.enviar_bruto(linha)
            for i, (_, inicio) in enumerate(casos, 1):
                r = q.esperar(lambda m, i=i: m.get("id") == i, prazo=10)
                self.assertEqual(set(r), {"id", "erro"}, r)
                self.assertTrue(r["erro"].startswith(inicio), r)
            # Not a call: nothing of it runs, it is answered under a null id, and the next call still
            # goes through.
            q.enviar_bruto('{"monitores": [1e400]}')
            r = q.esperar(lambda m: m.get("id", 0) is None, prazo=10)
            self.assertTrue(r["erro"].startswith("the line cannot be read: number out of range"), r)
            self.assertIsNone(q.chamar("nucleo_registrar_medicao", {"texto": "depois"})["ok"])
            self.assertEqual(q.fechar(), 0)
            self.assertEqual(sorted(m["id"] for m in q.todas if "erro" in m and m["id"] is not None),
                             list(range(1, len(casos) + 1)))

    def test_linha_ilegivel_e_campo_de_tipo_errado_sao_respondidos(self):
        # A newcomer's mistakes get an answer on standard output, not only a note on standard error.
        casos = [
            ("isto não é JSON", {"id": None, "erro": "the line cannot be read: invalid literal at line 1 column 1"}),
            ('{"id":101,"cmd":"studio_disponivel"', None),  # a call cut short: under its id, as before
            ("[1, 2]", {"id": None, "erro": 'the line is not a JSON object; a call is {"id": ..., "cmd": ...}'}),
            ('{"id":102,"cmd":5}',
             {"id": 102, "erro": "invalid call field `cmd`: invalid type: integer `5`, expected a string"}),
            ('{"id":103,"cmd":["studio_disponivel"]}',
             {"id": 103, "erro": "invalid call field `cmd`: invalid type: sequence, expected a string"}),
            ('{"id":104,"cmd":"studio_disponivel","janela":7}',
             {"id": 104, "erro": "invalid call field `janela`: invalid type: integer `7`, expected a string"}),
            ('{"id":105,"janela":null,"cmd":"studio_disponivel"}', {"id": 105, "ok": True}),
            ('{"id":106}', None),  # no call: a note on standard error alone, as before
        ]
        with CascaSemJanela(BINARIO) as q:
            for linha, _ in casos:
                q.enviar_bruto(linha)
            self.assertTrue(q.chamar("studio_disponivel")["ok"])
            self.assertEqual(q.fechar(), 0)
            respostas = [m for m in q.todas if "id" in m][:-1]
            esperadas = [e for _, e in casos if e is not None]
            self.assertEqual(len(respostas), len(esperadas) + 1, respostas)
            self.assertEqual(respostas[0], esperadas[0])
            self.assertEqual(respostas[1]["id"], 101)
            self.assertIn("erro", respostas[1])
            self.assertEqual(respostas[2:], esperadas[1:])
            self.assertTrue(any("linha de entrada ignorada" in e for e in q.erros), q.erros)

    def test_respostas_rapidas_saem_na_ordem_das_chamadas(self):
        # Synchronous calls, inline ones and asynchronous ones whose answer is fixed, 64 in flight
        # at a time: each answer comes out once, in the order the calls went in.
        rapidas = [("get_network_permission", None), ("nucleo_registrar_medicao", {"texto": "x"}),
                   ("get_device_type", None), ("studio_disponivel", None), ("request_network_permission", None)]
        with CascaSemJanela(BINARIO) as q:
            enviados = []
            for _ in range(30):
                lote = []
                for k in range(64):
                    cmd, args = rapidas[k % len(rapidas)]
                    i = q._proximo_id
                    q._proximo_id += 1
                    m = {"id": i, "cmd": cmd}
                    if args is not None:
                        m["args"] = args
                    lote.append(json.dumps(m))
                    enviados.append(i)
                q.proc.stdin.write(("\n".join(lote) + "\n").encode())
                q.proc.stdin.flush()
            q.esperar(lambda m: m.get("id") == enviados[-1], prazo=60)
            self.assertEqual(q.fechar(), 0)
            vistos = [m["id"] for m in q.todas if "id" in m]
            self.assertEqual(vistos, enviados)

    def test_leitor_da_saida_que_se_vai_encerra_o_programa(self):
        # As a pipe's writer does: ended by SIGPIPE, with its input still open, whether or not it
        # had something to write when the reader went. (Its own pipes: a reading thread would keep
        # the read end open.)
        for depois in (b"", b'{"id":2,"cmd":"studio_disponivel"}\n'):
            with tempfile.TemporaryDirectory(prefix="qz-sem-leitor-") as pasta:
                env = dict(os.environ, HOME=os.path.join(pasta, "home"), XDG_DATA_HOME=os.path.join(pasta, "data"),
                           XDG_CONFIG_HOME=os.path.join(pasta, "config"))
                env.pop("DISPLAY", None)
                env.pop("WAYLAND_DISPLAY", None)
                p = subprocess.Popen([BINARIO, "--sem-janela"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
                try:
                    p.stdin.write(b'{"id":1,"cmd":"studio_disponivel"}\n')
                    p.stdin.flush()
                    while b'"id":1' not in p.stdout.readline():
                        pass
                    p.stdout.close()
                    if depois:
                        p.stdin.write(depois)
                        p.stdin.flush()
                    self.assertEqual(p.wait(timeout=30), -signal.SIGPIPE)
                    self.assertIn(b"the reader of standard output has gone", p.stderr.read())
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    p.stdin.close()
                    p.stderr.close()

    def test_resposta_de_sair_sai_antes_do_fim(self):
        # The exit is woken from inside `studio_pode_sair`; its answer must still come out.
        for _ in range(10):
            with CascaSemJanela(BINARIO) as q:
                self.assertIsNone(q.chamar("studio_segurar_saida", {"segurar": True})["ok"])
                q.enviar({"menu": "qz-studio-sair"})
                q.esperar(lambda m: m.get("evento") == "studio-pedido-de-saida")
                i = q.pedir("studio_pode_sair")
                self.assertEqual(q.proc.wait(timeout=20), 0)
                self.assertEqual(q.esperar(lambda m: m.get("id") == i, prazo=5), {"id": i, "ok": None})

    def test_linha_com_marca_de_ordem_de_bytes_e_respondida(self):
        with CascaSemJanela(BINARIO) as q:
            q.proc.stdin.write(b'\xef\xbb\xbf{"id":1,"cmd":"nucleo_registrar_medicao","args":{"texto":"x"}}\n')
            q.proc.stdin.flush()
            self.assertEqual(q.esperar(lambda m: m.get("id") == 1, prazo=10), {"id": 1, "ok": None})
            self.assertEqual(q.fechar(), 0)

    def test_sair_pelo_menu_responde_as_chamadas_em_voo(self):
        # The search waits its 3 s while the quit comes in; it is answered before the exit, as
        # at the end of input. Its broadcast stays inside a network namespace of its own.
        if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
            self.skipTest("no network namespace can be made here; the search would reach real interfaces")
        with tempfile.TemporaryDirectory() as d:
            envoltorio = os.path.join(d, "na-rede")
            with open(envoltorio, "w") as f:
                f.write("#!/bin/sh\nexec unshare -n /bin/sh -c 'ip link set lo up\nexec \"$0\" \"$@\"' %s \"$@\"\n"
                        % BINARIO)
            os.chmod(envoltorio, 0o755)
            with CascaSemJanela(envoltorio) as q:
                self.assertIsNone(q.chamar("studio_segurar_saida", {"segurar": False})["ok"])
                i = q.pedir("osc_buscar_x32", {"esperaMs": 3000})
                q.enviar({"menu": "qz-studio-sair"})
                self.assertEqual(q.proc.wait(timeout=40), 0)
                self.assertEqual(q.esperar(lambda m: m.get("id") == i, prazo=5), {"id": i, "ok": []})

    def test_monitores_fora_do_alcance_sao_recusados(self):
        um = {"nome": "a", "x": 0, "y": 0, "largura": 1920, "altura": 1080}
        with CascaSemJanela(BINARIO) as q:
            q.enviar({"monitores": [um], "cursor": [1, 1]})
            self.assertIs(q.chamar("second_screen_available")["ok"], False)
            b = dict(um, nome="b", x=1920)
            ruins = [dict(b, x=1e10), dict(b, largura=1e20), dict(b, area_y=-1e10), dict(b, largura=-1),
                     dict(b, y=2147483648), dict(b, largura=1920.0)]
            for ruim in ruins:
                q.enviar({"monitores": [um, ruim], "cursor": [1, 1]})
                # Refused whole: still the one monitor.
                self.assertIs(q.chamar("second_screen_available")["ok"], False, ruim)
            q.enviar({"monitores": [um, b], "cursor": [1, 1]})
            self.assertIs(q.chamar("second_screen_available")["ok"], True)
            self.assertEqual(q.fechar(), 0)
            recusas = [e for e in q.erros if "lista de monitores ignorada: monitor inválido" in e]
            self.assertEqual(len(recusas), len(ruins), q.erros)

    def test_folga_de_temporizador_nas_threads_do_programa(self):
        # Linux keeps the timer slack per thread and a new thread takes its creator's: set first in
        # main, it reaches the main thread and every thread the program starts (named "qz-..."; a
        # library may start one of its own while it loads, before main).
        with CascaSemJanela(BINARIO) as q:
            self.assertIsNone(q.chamar("nucleo_registrar_medicao", {"texto": "x"})["ok"])
            pasta = "/proc/%d/task" % q.proc.pid

            def ler_folgas():
                folgas = {}
                for tid in os.listdir(pasta):
                    nome = nome_da_thread(pasta, tid)
                    # (a thread left unnamed shows the program's name)
                    if int(tid) != q.proc.pid and (not nome.startswith("qz-") or nome == "qz-control"):
                        continue
                    try:
                        with open("/proc/%s/timerslack_ns" % tid) as f:
                            folgas[tid + " " + nome] = int(f.read())
                    except (FileNotFoundError, ProcessLookupError):
                        pass
                return folgas

            # A thread names itself once it first runs, which on a busy machine can come after
            # the answer above (a quick call is answered without the output's writer).
            prazo = time.monotonic() + 30
            folgas = ler_folgas()
            while not any(n.endswith(" qz-saida") for n in folgas) and time.monotonic() < prazo:
                time.sleep(0.05)
                folgas = ler_folgas()
            self.assertTrue(any(n.endswith(" qz-runtime") for n in folgas), folgas)
            self.assertTrue(any(n.endswith(" qz-saida") for n in folgas), folgas)
            self.assertEqual({n: v for n, v in folgas.items() if v != 1}, {})
            self.assertEqual(q.fechar(), 0)

    def test_caixa_preta_e_registro_de_abertura(self):
        with CascaSemJanela(BINARIO) as q:
            r = q.chamar("save_black_box", {"text": "ação"})
            caminho = r["ok"]
            self.assertTrue(re.search(r"/caixa-preta/caixa-preta-\d{13}\.txt$", caminho), caminho)
            with open(caminho, "rb") as f:
                self.assertEqual(f.read(), "ação".encode("utf-8"))
            q.carregar("main", "fim")
            q.carregar("main", "inicio")
            q.carregar("main", "fim")
            q.carregar("detalhe-1", "inicio")
            self.assertEqual(q.fechar(), 0)
            with open(os.path.join(q.pasta, "localappdata", "com.dunmere.velmo16controller", "abertura.log")) as f:
                linhas = f.read().splitlines()
            pid = str(q.proc.pid)
            passos = []
            for linha in linhas:
                m = re.fullmatch(r"(\d+) pid=(\d+) (.*)", linha)
                self.assertTrue(m, linha)
                self.assertEqual(m.group(2), pid)
                passos.append(m.group(3))
            self.assertEqual(passos, ["1 inicio", "2 plugins prontos", "3 setup", "4 janela criada",
                                      "5 tela carregada", "5 tela carregada"])

    def test_linha_de_comando(self):
        # (arguments, status, what standard output holds, the one line of standard error)
        uso = re.compile(r"Usage: qz-control \[OPTION\]\.\.\.\n(.*\n)*  --sem-janela .*\n(.*\n)*"
                         r"  --help .*\n  --version .*\n")
        versao = re.compile(r"qz-control \(QZ Control\) \d+\.\d+\.\d+\n")
        recusa = "qz-control: {}; 'qz-control --help' lista as opções\n"
        casos = [
            (["--help"], 0, uso, ""),
            (["--version"], 0, versao, ""),
            (["--sem-janela", "--help"], 0, uso, ""),
            (["--version", "--help"], 0, versao, ""),
            (["--sem-janel"], 2, None, recusa.format("opção desconhecida '--sem-janel'")),
            (["-h"], 2, None, recusa.format("opção desconhecida '-h'")),
            (["--help=x"], 2, None, recusa.format("opção desconhecida '--help=x'")),
            (["--bogus", "--help"], 2, None, recusa.format("opção desconhecida '--bogus'")),
            (["projeto.json"], 2, None, recusa.format("argumento inesperado 'projeto.json'")),
            (["--", "--help"], 2, None, recusa.format("argumento inesperado '--help'")),
        ]
        for argumentos, status, saida, erro in casos:
            with self.subTest(argumentos=argumentos), tempfile.TemporaryDirectory(prefix="qz-linha-") as pasta:
                env = dict(os.environ, HOME=os.path.join(pasta, "home"), XDG_DATA_HOME=os.path.join(pasta, "data"),
                           XDG_CONFIG_HOME=os.path.join(pasta, "config"), XDG_CACHE_HOME=os.path.join(pasta, "cache"))
                env.pop("DISPLAY", None)
                env.pop("WAYLAND_DISPLAY", None)
                p = subprocess.run([BINARIO] + argumentos, stdin=subprocess.DEVNULL, capture_output=True,
                                   env=env, timeout=60)
                self.assertEqual(p.returncode, status, p.stderr)
                if saida is None:
                    self.assertEqual(p.stdout, b"")
                else:
                    self.assertRegex(p.stdout.decode(), saida)
                self.assertEqual(p.stderr.decode(), erro)
                # The program did not start: it made none of its folders.
                self.assertEqual(os.listdir(pasta), [])

    def test_sem_tela_avisa_e_segue_sem_janela(self):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.assertIn(b"seguindo sem janela", self.uma_chamada_sem_tela(env))

    def test_wayland_sem_compositor_tenta_e_segue_sem_janela(self):
        # A Wayland session alone is a display to try: the window is attempted there (not
        # refused for want of DISPLAY), and with no compositor behind the socket the headless
        # shell answers.
        with tempfile.TemporaryDirectory(prefix="qz-wayland-") as runtime:
            os.chmod(runtime, 0o700)
            env = dict(os.environ, XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY="qz-nenhum")
            env.pop("DISPLAY", None)
            env.pop("GDK_BACKEND", None)
            erros = self.uma_chamada_sem_tela(env)
        self.assertIn("a tela (WAYLAND_DISPLAY=qz-nenhum) não pôde ser aberta".encode(), erros)

    def uma_chamada_sem_tela(self, env):
        """Runs the program with `env`, expecting the headless shell to answer one call; its stderr."""
        p = subprocess.run([BINARIO], input=b'{"id":1,"cmd":"Studio_disponivel"}\n', capture_output=True,
                           env=env, timeout=30)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b'{"id":1,"erro":"Command Studio_disponivel not found"}', p.stdout)
        return p.stderr


if __name__ == "__main__":
    unittest.main()
