"""The demo's commands through the real program without a window: the file dialog through a
simulated desktop portal on a private session bus (and the clear error without one), the
multitrack library with its ready-made entries first and the trash, and the argument checks
of the command table."""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import wave

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402

BINARIO = sys.argv.pop(1)
PORTAL = "org.freedesktop.portal.Desktop"
SELETOR = "org.freedesktop.portal.FileChooser"
EXTENSOES = ["wav", "wave", "bwf", "aif", "aiff", "aifc", "mp3", "m4a", "mp4", "aac", "flac", "ogg", "oga", "caf"]


def wav_mono(caminho, quadros, taxa=48000):
    os.makedirs(os.path.dirname(caminho), exist_ok=True)
    with wave.open(caminho, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(taxa)
        w.writeframes(b"\0\0" * quadros)


class SemPortal(unittest.TestCase):
    def test_sem_barramento_nem_zenity(self):
        env = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/qz-bus", "PATH": "/nonexistent"}
        with CascaSemJanela(BINARIO, env=env) as q:
            r = q.chamar("demo_escolher_arquivos")
            self.assertEqual(r.get("erro"), "Não deu para abrir a janela de arquivos: não há portal de arquivos nem zenity")
            self.assertEqual(q.fechar(), 0)


class ComPortal(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import dbus
        import dbusmock
        cls.teste = dbusmock.DBusTestCase
        cls.teste.start_session_bus()
        modelo = os.path.join(os.environ["QZ_RAIZ"], "tests", "peers", "portal_de_arquivos.py")
        cls.mock, cls.obj = cls.teste.spawn_server_template(modelo, {}, stdout=subprocess.DEVNULL)
        cls.dbus = dbus

    @classmethod
    def tearDownClass(cls):
        cls.mock.terminate()
        cls.mock.wait()
        cls.teste.tearDownClass()

    def casca(self):
        return CascaSemJanela(BINARIO, env={"DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
                                            "QZ_PRAZO_DO_SELETOR_MS": "1500"})

    def configurar(self, modo, uris=()):
        self.obj.Configurar(modo, self.dbus.Array(list(uris), signature="s"), dbus_interface=SELETOR)

    def test_escolha_cancelamento_e_janela_que_nao_fecha(self):
        with self.casca() as q:
            self.configurar("ok", ["file:///m%C3%BAsica/Baixo%20El%C3%A9trico.wav", "https://fora/x.mp3",
                                   "file:///tmp/voz.mp3"])
            r = q.chamar("demo_escolher_arquivos", prazo=30)
            self.assertEqual(r.get("ok"), ["/música/Baixo Elétrico.wav", "/tmp/voz.mp3"], r)
            ultimo = json.loads(self.obj.UltimoPedido(dbus_interface=SELETOR))
            self.assertEqual(ultimo["titulo"], "Escolha os arquivos da sua multipista (um por canal)")
            self.assertIs(ultimo["opcoes"]["multiple"], True)
            self.assertEqual(ultimo["opcoes"]["filters"], [["Áudio", [[0, "*." + e] for e in EXTENSOES]]])
            self.assertTrue(ultimo["caminho"].endswith("/" + ultimo["opcoes"]["handle_token"]))

            self.configurar("cancelar")
            self.assertEqual(q.chamar("demo_escolher_arquivos", prazo=30).get("ok"), [])

            # A dialog left open past the limit is closed and gives nothing.
            self.configurar("mudo")
            self.assertEqual(q.chamar("demo_escolher_arquivos", prazo=30).get("ok"), [])
            caminho = json.loads(self.obj.UltimoPedido(dbus_interface=SELETOR))["caminho"]
            bus = self.dbus.SessionBus()
            pedido = bus.get_object(PORTAL, caminho)
            self.assertEqual(len(pedido.GetMethodCalls("Close", dbus_interface="org.freedesktop.DBus.Mock")), 1)
            self.assertEqual(q.fechar(), 0)


class Biblioteca(unittest.TestCase):
    def test_prontas_primeiro_lixeira_e_argumentos(self):
        with tempfile.TemporaryDirectory(prefix="qz-recursos-") as recursos:
            base = os.path.join(recursos, "multipistas-demo")
            wav_mono(os.path.join(base, "ensaio", "01 - Bumbo.wav"), 480)
            with open(os.path.join(base, "lista.json"), "w") as f:
                json.dump({"multipistas": [{"pasta": "ensaio", "nome": "Ensaio", "soFones": ["Bumbo"]}]}, f)
            with CascaSemJanela(BINARIO, env={"QZ_RECURSOS": recursos}) as q:
                musica = os.path.join(q.pasta, "home", "Music", "QZ Control", "Multipistas do Demo")
                wav_mono(os.path.join(musica, "Show", "voz.wav"), 96)
                r = q.chamar("demo_multipistas", prazo=30)["ok"]
                self.assertEqual([(m["nome"], m["pronta"]) for m in r], [("Ensaio", True), ("Show", False)])
                self.assertEqual(r[0]["faixas"], [{"arquivo": "01 - Bumbo.wav", "nome": "Bumbo", "quadros": 480}])
                self.assertEqual(r[1]["pasta"], os.path.join(musica, "Show"))

                r = q.chamar("demo_apagar", {"pasta": os.path.join(musica, "Show")}, prazo=30)
                self.assertEqual(r.get("ok"), "lixeira", r)
                lixo = os.path.join(q.pasta, "data", "Trash")
                self.assertTrue(os.path.isfile(os.path.join(lixo, "files", "Show", "voz.wav")))
                self.assertTrue(os.path.isfile(os.path.join(lixo, "info", "Show.trashinfo")))
                self.assertEqual([m["nome"] for m in q.chamar("demo_multipistas", prazo=30)["ok"]], ["Ensaio"])

                nova = q.chamar("demo_nova_importacao", prazo=30)["ok"]
                wav_mono(os.path.join(nova, "Audio", "Importados", "a.wav"), 10)
                faixas = [{"nome": "A", "arquivos": ["Audio/Importados/a.wav"], "canal": 2}]
                r = q.chamar("demo_salvar", {"pasta": nova, "nome": "Meu Show", "faixas": faixas}, prazo=30)["ok"]
                self.assertEqual(r["nome"], "Meu Show")
                self.assertEqual(r["faixas"][0]["canal"], 2)
                r = q.chamar("demo_salvar", {"pasta": nova, "nome": "x", "faixas": [{"nome": "A", "canal": 2}]})
                self.assertEqual(r.get("erro"), "invalid args `faixas` for command `demo_salvar`: missing field `arquivos`")
                r = q.chamar("demo_baixar_pronta", {"id": "Show", "origem": "", "arquivos": [["a.mp3", 1]]})
                self.assertEqual(r.get("erro"), "Pronta inválida.")
                r = q.chamar("demo_progresso_da_pronta", {"id": "nada"})["ok"]
                self.assertEqual(r, {"id": "nada", "feitos": 0, "total": 0, "terminou": True, "erro": "sem-pedido",
                                     "pasta": None})
                self.assertEqual(q.fechar(), 0)


if __name__ == "__main__":
    unittest.main()
