"""The real program without a window, driven over its standard input and output."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402

BINARIO = sys.argv.pop(1)
PENDENTE = "Não deu para executar {}: ainda não está disponível nesta versão."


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
            r = q.chamar("firmware_indice", {})
            self.assertEqual(r["erro"], PENDENTE.format("firmware_indice"))
            # A raw byte payload.
            r = q.chamar("save_black_box", bytes_=True)
            self.assertEqual(r["erro"], "invalid args `text` for command `save_black_box`: command save_black_box "
                                        "expected a value for key text but the IPC call used a bytes payload")
            # Plug-in names never reach the dispatcher.
            r = q.chamar("plugin:nada|x")
            self.assertEqual(r["erro"], "plugin nada not found")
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
        import subprocess
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        p = subprocess.run([BINARIO], input=b'{"id":1,"cmd":"Studio_disponivel"}\n', capture_output=True,
                           env=env, timeout=30)
        self.assertEqual(p.returncode, 0)
        self.assertIn(b"running without a window", p.stderr)
        self.assertIn(b'{"id":1,"erro":"Command Studio_disponivel not found"}', p.stdout)


if __name__ == "__main__":
    unittest.main()
