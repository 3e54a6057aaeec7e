"""The real program without a window, driven over its standard input and output."""
import os
import re
import subprocess
import sys
import tempfile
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
            # Not a call: ignored, and the next call still goes through.
            q.enviar_bruto('{"monitores": [1e400]}')
            self.assertIsNone(q.chamar("nucleo_registrar_medicao", {"texto": "depois"})["ok"])
            self.assertEqual(q.fechar(), 0)
            self.assertEqual(sorted(m["id"] for m in q.todas if "erro" in m), list(range(1, len(casos) + 1)))

    def test_id_volta_como_foi_enviado_e_membro_repetido_e_recusado(self):
        # An id no double holds comes back as its own text; a call holding one of its members twice
        # runs nothing, whichever was meant (its arguments' own keys keep the last, as before).
        grande = 123456789012345678901234567890
        linhas = [
            '{"id":%d,"cmd":"nucleo_registrar_medicao","args":{"texto":"x"}}' % grande,
            '{"id":-%d,"cmd":"Studio_disponivel"}' % grande,
            '{"id":18446744073709551616,"cmd":"studio_disponivel"}',
            '{"id":7,"cmd":"studio_disponivel","cmd":"studio_cpu"}',
            '{"id":8,"cmd":"nucleo_registrar_medicao","args":{"texto":"a"},"args":{"texto":"b"}}',
            '{"id":9,"id":10,"cmd":"studio_disponivel"}',
            '{"id":11,"cmd":"nucleo_registrar_medicao","janela":"main","janela":"x","args":{}}',
            '{"id":12,"cmd":"nucleo_registrar_medicao","args":{"texto":5,"texto":"x"}}',
        ]
        esperado = [
            {"id": grande, "ok": None},
            {"id": -grande, "erro": "Command Studio_disponivel not found"},
            {"id": 18446744073709551616, "ok": True},
            {"id": 7, "erro": "duplicate field `cmd`"},
            {"id": 8, "erro": "duplicate field `args`"},
            {"id": 9, "erro": "duplicate field `id`"},
            {"id": 11, "erro": "duplicate field `janela`"},
            {"id": 12, "ok": None},
        ]
        with CascaSemJanela(BINARIO) as q:
            for linha in linhas:
                q.enviar_bruto(linha)
            for e in esperado:
                self.assertEqual(q.esperar(lambda m, i=e["id"]: m.get("id") == i, prazo=10), e)
            self.assertEqual(q.fechar(), 0)
            self.assertEqual(len([m for m in q.todas if "id" in m]), len(linhas))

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
            folgas = {}
            pasta = "/proc/%d/task" % q.proc.pid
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
            self.assertTrue(any(n.endswith(" qz-runtime") for n in folgas), folgas)
            self.assertTrue(any(n.endswith(" qz-entrada") for n in folgas), folgas)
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
