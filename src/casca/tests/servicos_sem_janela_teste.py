"""The shell's stores and fixed answers, through the real program without a window."""
import os
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402
from logind_de_teste import LogindDeTeste  # noqa: E402

BINARIO = sys.argv.pop(1)
APP = "com.dunmere.velmo16controller"
# No Secret Service and no session bus: the data protection uses its key file.
SEM_SESSAO = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/qz-bus"}


def invalido(chave, comando, razao):
    return "invalid args `%s` for command `%s`: %s" % (chave, comando, razao)


def faltando(chave, comando):
    return invalido(chave, comando, "command %s missing required key %s" % (comando, chave))


class RespostasFixas(unittest.TestCase):
    def conferir(self, q, casos):
        ids = [(q.pedir(c, a), c, a, ok, erro) for c, a, ok, erro in casos]
        for i, c, a, ok, erro in ids:
            r = q.esperar(lambda m, i=i: m.get("id") == i)
            if erro is None:
                self.assertIn("ok", r, (c, a, r))
                self.assertEqual(r["ok"], ok, (c, a))
                self.assertIs(type(r["ok"]), type(ok), (c, a))
            else:
                self.assertEqual(r.get("erro"), erro, (c, a))

    def test_som_do_demo(self):
        U64 = 18446744073709551615
        casos = [
            ("demo_som_disponivel", {}, False, None),
            ("demo_som_painel", {}, None, None),
            ("demo_som_pular", {"posicao": 0}, None, None),
            ("demo_som_pular", {"posicao": U64, "extra": [1]}, None, None),
            ("demo_som_pular", {"posicao": -1}, None,
             invalido("posicao", "demo_som_pular", "invalid value: integer `-1`, expected u64")),
            ("demo_som_pular", {"posicao": 2.5}, None,
             invalido("posicao", "demo_som_pular", "invalid type: floating point `2.5`, expected u64")),
            ("demo_som_pular", {"posicao": "10"}, None,
             invalido("posicao", "demo_som_pular", 'invalid type: string "10", expected u64')),
            ("demo_som_pular", {"posicao": None}, None,
             invalido("posicao", "demo_som_pular", "invalid type: null, expected u64")),
            ("demo_som_pular", {}, None, faltando("posicao", "demo_som_pular")),
            ("demo_som_repetir", {}, None, None),
            ("demo_som_repetir", {"trecho": None}, None, None),
            ("demo_som_repetir", {"trecho": [0, 0]}, None, None),
            ("demo_som_repetir", {"trecho": [20, 10]}, None, None),
            ("demo_som_repetir", {"trecho": []}, None,
             invalido("trecho", "demo_som_repetir", "invalid length 0, expected a tuple of size 2")),
            ("demo_som_repetir", {"trecho": [10]}, None,
             invalido("trecho", "demo_som_repetir", "invalid length 1, expected a tuple of size 2")),
            ("demo_som_repetir", {"trecho": [10, 20, 30]}, None,
             invalido("trecho", "demo_som_repetir", "invalid length 3, expected fewer elements in array")),
            ("demo_som_repetir", {"trecho": [10, -1]}, None,
             invalido("trecho", "demo_som_repetir", "invalid value: integer `-1`, expected u64")),
            ("demo_som_repetir", {"trecho": {"a": 1}}, None,
             invalido("trecho", "demo_som_repetir", "invalid type: map, expected a tuple of size 2")),
            ("demo_som_parametros", {"parametros": []}, None, None),
            ("demo_som_parametros", {"parametros": [1, 0.5, -3]}, None, None),
            ("demo_som_parametros", {"parametros": [1, "2"]}, None,
             invalido("parametros", "demo_som_parametros", 'invalid type: string "2", expected f32')),
            ("demo_som_parametros", {"parametros": 5}, None,
             invalido("parametros", "demo_som_parametros", "invalid type: integer `5`, expected a sequence")),
            ("demo_som_parametros", {}, None, faltando("parametros", "demo_som_parametros")),
            ("demo_som_pausar", {"sim": True}, None, None),
            ("demo_som_pausar", {"sim": False}, None, None),
            ("demo_som_pausar", {"sim": 1}, None,
             invalido("sim", "demo_som_pausar", "invalid type: integer `1`, expected a boolean")),
            ("demo_som_pausar", {"sim": "true"}, None,
             invalido("sim", "demo_som_pausar", 'invalid type: string "true", expected a boolean')),
            ("demo_som_parar", {}, None, None),
            ("demo_som_disponivel", {}, False, None),
        ]
        with CascaSemJanela(BINARIO) as q:
            self.conferir(q, casos)
            r = q.chamar("demo_som_repetir", bytes_=True)
            self.assertEqual(r["erro"], invalido("trecho", "demo_som_repetir",
                                                 "command demo_som_repetir expected a value for key trecho but the "
                                                 "IPC call used a bytes payload"))
            self.assertEqual(q.fechar(), 0)

    def test_estado_do_studio_e_aparelho(self):
        estado = {"status": None, "canRequest": None}
        casos = [
            ("studio_microfone_estado", {}, "liberado", None),
            ("studio_pedir_microfone", {}, "liberado", None),
            ("studio_disponivel", {}, True, None),
            ("studio_cpu", {}, 0.0, None),
            ("studio_pode_sair", {}, None, None),
            ("studio_segurar_saida", {"segurar": "sim"}, None,
             invalido("segurar", "studio_segurar_saida", 'invalid type: string "sim", expected a boolean')),
            ("studio_segurar_saida", {}, None, faltando("segurar", "studio_segurar_saida")),
            ("studio_segurar_saida", {"segurar": None}, None,
             invalido("segurar", "studio_segurar_saida", "invalid type: null, expected a boolean")),
            ("get_notification_permission", {}, estado, None),
            ("request_notification_permission", {}, estado, None),
            ("get_network_permission", {}, estado, None),
            ("request_network_permission", {"appHandle": 3}, estado, None),
            ("set_rotation_free", {"free": True}, None, None),
            ("set_rotation_free", {"free": False}, None, None),
            ("set_rotation_free", {"free": "sim"}, None,
             invalido("free", "set_rotation_free", 'invalid type: string "sim", expected a boolean')),
            ("prender_rede_wifi", {"ativo": True}, None, None),
            ("prender_rede_wifi", {}, None, faltando("ativo", "prender_rede_wifi")),
            ("servico_android_ligar", {"papel": "mesa"}, False, None),
            ("servico_android_ligar", {"papel": "mesa", "mesa": None}, False, None),
            ("servico_android_ligar", {"papel": "mesa", "mesa": "X32"}, False, None),
            ("servico_android_ligar", {"mesa": "X32"}, None, faltando("papel", "servico_android_ligar")),
            ("servico_android_ligar", {"papel": "mesa", "mesa": 7}, None,
             invalido("mesa", "servico_android_ligar", "invalid type: integer `7`, expected a string")),
            ("servico_android_desligar", {}, None, None),
            ("get_device_type", {}, None, None),
            ("open_app_settings", {}, False, None),
            ("get_push_token", {}, None, None),
            ("take_push_opened", {}, None, None),
        ]
        with CascaSemJanela(BINARIO) as q:
            self.conferir(q, casos)
            self.assertEqual(q.fechar(), 0)
        # The compact forms as written on the wire.
        entrada = b'{"id":1,"cmd":"studio_cpu"}\n{"id":2,"cmd":"get_network_permission"}\n'
        with tempfile.TemporaryDirectory() as d:
            env = dict(os.environ, HOME=d, XDG_DATA_HOME=d, XDG_CONFIG_HOME=d, LOCALAPPDATA=d)
            p = subprocess.run([BINARIO, "--sem-janela"], input=entrada, capture_output=True, env=env, timeout=30)
        self.assertIn(b'{"id":1,"ok":0.0}', p.stdout)
        self.assertIn(b'{"id":2,"ok":{"status":null,"canRequest":null}}', p.stdout)

    def test_segurar_a_saida(self):
        with CascaSemJanela(BINARIO) as q:
            self.assertIsNone(q.chamar("studio_segurar_saida", {"segurar": True})["ok"])
            # A refused call keeps the hold that was set.
            self.assertIn("erro", q.chamar("studio_segurar_saida", {"segurar": "sim"}))
            q.enviar({"menu": "qz-studio-sair"})
            q.esperar(lambda m: m.get("evento") == "studio-pedido-de-saida")
            self.assertIsNone(q.chamar("studio_pode_sair")["ok"])
            self.assertEqual(q.proc.wait(timeout=20), 0)
        with CascaSemJanela(BINARIO) as q:
            self.assertIsNone(q.chamar("studio_segurar_saida", {"segurar": False})["ok"])
            q.enviar({"menu": "qz-studio-sair"})
            self.assertEqual(q.proc.wait(timeout=20), 0)
            self.assertFalse(any(m.get("evento") == "studio-pedido-de-saida" for m in q.todas))


class TipoDaRedeLocal(unittest.TestCase):
    """Each case runs the program in a network namespace of its own with the adapters it names."""

    @classmethod
    def setUpClass(cls):
        p = subprocess.run(["unshare", "-n", "true"], capture_output=True)
        if p.returncode != 0:
            raise unittest.SkipTest("no network namespaces here: %s" % p.stderr.decode(errors="replace"))

    def rodar(self, comandos):
        with tempfile.TemporaryDirectory() as d:
            envoltorio = os.path.join(d, "na-rede")
            with open(envoltorio, "w") as f:
                f.write("#!/bin/sh\nexec unshare -n /bin/sh -c '%s\nexec \"$0\" \"$@\"' %s \"$@\"\n"
                        % ("\n".join(comandos), BINARIO))
            os.chmod(envoltorio, 0o755)
            with CascaSemJanela(envoltorio) as q:
                r = q.chamar("local_network_kind")
                self.assertEqual(q.fechar(), 0)
                return r["ok"]

    @staticmethod
    def adaptador(nome, endereco, par):
        return ("ip link add %s type veth peer name %s && ip addr add %s dev %s && ip link set %s up"
                % (nome, par, endereco, nome, nome))

    def test_casos(self):
        a = self.adaptador
        casos = [
            ("no adapter at all", [], "none"),
            ("only loopback", ["ip link set lo up"], "none"),
            ("ordinary", ["ip link set lo up", a("eth0", "10.9.8.7/24", "p0")], "local"),
            ("shared connection in its subnet", [a("bridge100", "192.168.2.1/24", "p0")], "local"),
            ("only a VPN", [a("tun0", "10.8.0.2/24", "p0")], "unknown"),
            ("VPN beside ordinary", [a("wg0", "10.8.0.2/24", "p0"), a("enp3s0", "192.168.1.20/24", "p1")], "local"),
            ("only cellular", [a("rmnet_data0", "10.1.1.2/24", "p0"), a("wwan0", "10.2.1.2/24", "p1")],
             "cellular_only"),
            ("link-local only", [a("eth0", "169.254.3.4/16", "p0")], "none"),
        ]
        for o_que, comandos, esperado in casos:
            with self.subTest(o_que):
                self.assertEqual(self.rodar(comandos), esperado)


class Armazens(unittest.TestCase):
    def test_armazem_duravel(self):
        with CascaSemJanela(BINARIO, env=SEM_SESSAO) as q:
            raiz = os.path.join(q.pasta, "data", APP, "conta")
            self.assertEqual(q.chamar("durable_load_all")["ok"], {"valores": {}, "adiadas": [], "ilegiveis": []})
            self.assertIsNone(q.chamar("durable_set", {"chave": "tema", "valor": "claro"})["ok"])
            self.assertIsNone(q.chamar("durable_set", {"chave": "perfil:u42:tema", "valor": "ação"})["ok"])
            with open(os.path.join(raiz, "_aparelho", "tema.val"), "rb") as f:
                self.assertEqual(f.read(), b"claro")
            with open(os.path.join(raiz, "u42", "perfil~3au42~3atema.val"), "rb") as f:
                self.assertEqual(f.read(), "ação".encode())
            r = q.chamar("durable_load_keys", {"chaves": ["tema", "nada", ""]})["ok"]
            self.assertEqual(r, {"valores": {"tema": "claro"}, "adiadas": [], "ilegiveis": [""]})
            r = q.chamar("durable_load_all", {"adiar": ["perfil:"]})["ok"]
            self.assertEqual(r, {"valores": {"tema": "claro"}, "adiadas": ["perfil:u42:tema"], "ilegiveis": []})
            for k in ("", "a" * 4097, "a\u0000b"):
                self.assertEqual(q.chamar("durable_set", {"chave": k, "valor": "x"})["erro"], "chave inválida")
                self.assertEqual(q.chamar("durable_remove", {"chave": k})["erro"], "chave inválida")
            self.assertIsNone(q.chamar("durable_remove", {"chave": "tema"})["ok"])
            self.assertIsNone(q.chamar("durable_remove", {"chave": "nunca"})["ok"])
            self.assertFalse(os.path.exists(os.path.join(raiz, "_aparelho", "tema.val")))
            self.assertEqual(q.fechar(), 0)

    def test_cofre_com_a_protecao_do_sistema(self):
        with CascaSemJanela(BINARIO, env=SEM_SESSAO) as q:
            pasta = os.path.join(q.pasta, "data", APP)
            self.assertEqual(q.chamar("secure_store_load_all")["ok"], {})
            # Loading writes nothing: the folder is there (made private at start-up) and empty.
            self.assertEqual(os.listdir(pasta), [])
            self.assertEqual(stat.S_IMODE(os.stat(pasta).st_mode), 0o700)
            self.assertIsNone(q.chamar("secure_store_set", {"key": "token", "value": "s3gr3do"})["ok"])
            with open(os.path.join(pasta, "ss_seed"), "rb") as f:
                self.assertTrue(f.read().startswith(b"QZP1K"))
            for nome in ("ss_seed", ".chave-de-protecao", "secure_store.bin"):
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(pasta, nome)).st_mode), 0o600, nome)
            with open(os.path.join(pasta, "secure_store.bin"), "rb") as f:
                cofre = f.read()
            self.assertEqual(len(cofre), len('{"token":"s3gr3do"}') + 40)
            self.assertNotIn(b"s3gr3do", cofre)
            self.assertEqual(q.chamar("secure_store_load_all")["ok"], {"token": "s3gr3do"})
            # A changed byte: the store is moved aside with its line on the error stream.
            with open(os.path.join(pasta, "secure_store.bin"), "wb") as f:
                f.write(cofre[:30] + bytes([cofre[30] ^ 1]) + cofre[31:])
            self.assertEqual(q.chamar("secure_store_load_all")["ok"], {})
            postos = [n for n in os.listdir(pasta) if n.startswith("secure_store.bin.corrompido-")]
            self.assertEqual(len(postos), 1)
            self.assertRegex(postos[0], r"^secure_store\.bin\.corrompido-\d{13}$")
            fim = time.monotonic() + 10
            linha = "[secure_store] arquivo ilegível movido para %s\n" % os.path.join(pasta, postos[0])
            while linha not in q.erros and time.monotonic() < fim:
                time.sleep(0.02)
            self.assertIn(linha, q.erros)
            self.assertFalse(any("s3gr3do" in e for e in q.erros))
            self.assertIsNone(q.chamar("secure_store_clear")["ok"])
            self.assertTrue(os.path.exists(os.path.join(pasta, "ss_seed")))
            self.assertEqual(q.fechar(), 0)


class AcordadoComLogind(unittest.TestCase):
    """set_keep_screen_on against a mock logind on a private system bus."""

    @classmethod
    def setUpClass(cls):
        try:
            import dbusmock  # noqa: F401
        except ImportError:
            raise unittest.SkipTest("python3-dbusmock is missing")
        cls.logind = LogindDeTeste()
        cls.obj = cls.logind.obj

    @classmethod
    def tearDownClass(cls):
        cls.logind.parar()

    def vigentes(self):
        lista = self.obj.ListInhibitors(dbus_interface="org.freedesktop.login1.Manager")
        return sorted((str(w), str(r)) for w, quem, r, modo, _, _ in lista if str(quem) == "QZ Control")

    def esperar(self, esperado):
        fim = time.monotonic() + 10
        while self.vigentes() != esperado and time.monotonic() < fim:
            time.sleep(0.02)
        self.assertEqual(self.vigentes(), esperado)

    def test_sessao_ao_vivo(self):
        env = {"DBUS_SYSTEM_BUS_ADDRESS": os.environ["DBUS_SYSTEM_BUS_ADDRESS"]}
        with CascaSemJanela(BINARIO, env=env) as q:
            self.assertIsNone(q.chamar("set_keep_screen_on", {"enabled": True, "seq": 3})["ok"])
            self.esperar([("sleep:idle", "Sessão ao vivo no QZ Control")])
            self.assertIsNone(q.chamar("set_keep_screen_on", {"enabled": False, "seq": 2})["ok"])
            time.sleep(0.2)
            self.assertEqual(self.vigentes(), [("sleep:idle", "Sessão ao vivo no QZ Control")])
            self.assertIn("erro", q.chamar("set_keep_screen_on", {"enabled": False, "seq": -1}))
            self.assertIsNone(q.chamar("set_keep_screen_on", {"enabled": False})["ok"])
            self.esperar([])
            self.assertIsNone(q.chamar("set_keep_screen_on", {"enabled": True})["ok"])
            self.esperar([("sleep:idle", "Sessão ao vivo no QZ Control")])
            # The lock ends with the program.
            self.assertEqual(q.fechar(), 0)
        self.esperar([])


if __name__ == "__main__":
    unittest.main()
