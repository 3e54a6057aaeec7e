"""Every command of the table called through the headless shell with hostile arguments: paths
naming a FIFO, a link to /dev/zero or a folder outside the program's own; numbers at the edge
of their type; NUL bytes; deep JSON. The program runs in a sandbox where only its temporary home
and one watched folder outside it are writable, in a network namespace of its own.

Bounds this pass holds the program to:
  - every call is answered, once, within its limit of the moment it was sent: ESPERA_POR_CHAMADA,
    or more on a machine that runs this pass's reference slower (limite_por_chamada), so that a
    loaded machine is told from a call that never answers;
  - the watched folder outside the home is left exactly as it was;
  - the program's peak resident memory stays under MEMORIA_MAXIMA.
The store files the program reads at start (secure store, seed, durable key, soundcheck diary)
and a take's journal are links to /dev/zero or FIFOs, so start-up and their commands are part of
the pass.
"""
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402

BINARIO = sys.argv.pop(1)
APP = "com.dunmere.velmo16controller"
RAIZ = os.environ["QZ_RAIZ"]

ESPERA_POR_CHAMADA = 60.0          # seconds from the send of a call to its answer, at the least
# The limit of a call is at least this many times the reference of the same run (a plan of
# REFERENCIA_FAIXAS tracks read and checked, alone): about ESPERA_POR_CHAMADA where the reference
# takes what it takes on an idle machine, more where it runs slower.
FATOR_DA_REFERENCIA = 200
REFERENCIA_FAIXAS = 2000
MEMORIA_MAXIMA = 3 << 30           # bytes of peak resident memory, sanitizer shadow included
EM_VOO = 16                        # calls outstanding at once
# Bytes of call lines outstanding at once (one line alone may pass it). The shell reads its lines
# one after another: a few megabytes of hostile lists take it seconds to read under the sanitizer,
# and sixteen of them ahead of a call held that call's answer past its limit on a loaded machine.
BYTES_EM_VOO = 8 << 20

def linhas_da_tabela():
    """(name, [(kind, C++ type, key)]) for every row of the command table, in table order."""
    linhas = []
    pasta = os.path.join(RAIZ, "src", "comandos")
    for nome in sorted(os.listdir(pasta)):
        if not (nome.startswith("fatia_") and nome.endswith(".cpp")):
            continue
        with open(os.path.join(pasta, nome)) as f:
            texto = f.read()
        for m in re.finditer(r'comando<"([a-z0-9_]+)",\s*[A-Z],(.*?)>\(\),\n', texto, re.S):
            params = []
            for p in re.finditer(r'\b(Req|Opt)<(.+?), "(\w+)">|\bCanal<"(\w+)">', m.group(2)):
                if p.group(4):
                    params.append(("canal", "", p.group(4)))
                else:
                    params.append((p.group(1), p.group(2).strip(), p.group(3)))
            linhas.append((m.group(1), params))
    return linhas


LIMITES = {
    "std::uint8_t": 2**8 - 1, "std::uint16_t": 2**16 - 1, "std::uint32_t": 2**32 - 1,
    "std::uint64_t": 2**64 - 1, "std::size_t": 2**64 - 1, "std::int32_t": 2**31 - 1, "std::int16_t": -2**15,
    "std::int64_t": 2**63 - 1, "int": 2**31 - 1, "unsigned": 2**32 - 1,
}


def profundo(n):
    v = "fundo"
    for _ in range(n):
        v = [v]
    return v


class Hostis:
    """The hostile values, by C++ type, for variant k of a call."""

    def __init__(self, caminhos):
        self.caminhos = caminhos

    def texto(self, k):
        return self.caminhos[k % len(self.caminhos)]

    def valor(self, tipo, k):
        if tipo == "std::string":
            return self.texto(k)
        if tipo in LIMITES:
            return [LIMITES[tipo], 2**31, 0][k % 3]
        if tipo in ("double", "float"):
            return [1e308, -1e308, 3.4e38][k % 3]
        if tipo == "bool":
            return k % 2 == 0
        if tipo in ("Json", "json::Json"):
            return [profundo(100), {"a": "\u0000" * 1000}, list(range(100000))][k % 3]
        m = re.fullmatch(r"std::vector<(.+)>", tipo)
        if m:
            dentro = m.group(1)
            if dentro == "std::string":
                return self.caminhos * 8
            if dentro in LIMITES or dentro in ("double", "float"):
                return [self.valor(dentro, k)] * 100000
            if dentro.startswith("std::vector<"):
                # A few long rows: a thousand of them made a line of most of a gigabyte, which
                # held this script's own interpreter (and so its clock of every answer) for minutes.
                return [self.valor(dentro, k)] * 10
            return [self.valor(dentro, k)] * 1000
        m = re.fullmatch(r"std::optional<(.+)>", tipo)
        if m:
            return self.valor(m.group(1), k)
        m = re.fullmatch(r"ListaLimitada<(.+), [\w:]+>", tipo)
        if m:
            return self.valor("std::vector<%s>" % m.group(1), k)
        m = re.fullmatch(r"std::pair<(.+), (.+)>", tipo)
        if m:
            return [self.valor(m.group(1), k), self.valor(m.group(2), k)]
        # A record or an enum: an object of hostile members, an array, or a text.
        return [{"nome": self.texto(k), "arquivo": self.texto(k + 1), "id": 2**64 - 1},
                [self.texto(k)] * 3, self.texto(k)][k % 3]


def chamadas(linhas, hostis):
    """(name, args) of the whole pass."""
    canal = [0]

    def args(params, k, so=None):
        a = {}
        for tipo, cpp, chave in params:
            if tipo == "canal":
                canal[0] += 1
                a[chave] = "__CHANNEL__:%d" % canal[0]
            elif so is None or chave == so[0]:
                a[chave] = so[1] if so else hostis.valor(cpp, k)
            else:
                a[chave] = hostis.valor(cpp, 0)
        return a

    lista = []
    for nome, params in linhas:
        lista.append((nome, {}))
        for k in range(3):
            lista.append((nome, args(params, k)))
        # Each text argument alone through every hostile path.
        for tipo, cpp, chave in params:
            if cpp == "std::string":
                for c in hostis.caminhos:
                    lista.append((nome, args(params, 0, (chave, c))))
    return lista


def retrato(pasta):
    """Names, kinds, sizes and times of everything under a folder."""
    r = {}
    for raiz, pastas, arquivos in os.walk(pasta):
        for n in pastas + arquivos:
            c = os.path.join(raiz, n)
            st = os.lstat(c)
            r[os.path.relpath(c, pasta)] = (stat.S_IFMT(st.st_mode), st.st_size, st.st_mtime_ns)
    return r


def pico_de_memoria(pid_do_envoltorio):
    """VmHWM in bytes of the program under the sandbox's launcher (0 when it cannot be read)."""
    maior = 0
    pendentes = [str(pid_do_envoltorio)]
    while pendentes:
        pid = pendentes.pop()
        try:
            with open("/proc/%s/status" % pid) as f:
                for linha in f:
                    if linha.startswith("VmHWM:"):
                        maior = max(maior, int(linha.split()[1]) * 1024)
            for tid in os.listdir("/proc/%s/task" % pid):
                with open("/proc/%s/task/%s/children" % (pid, tid)) as f:
                    pendentes.extend(f.read().split())
        except (FileNotFoundError, ProcessLookupError, PermissionError):
            pass
    return maior


def caixa_impossivel():
    """Why bubblewrap cannot make this pass's sandbox here, or None when it can (it cannot
    where / is no mount point of its own, as in a plain chroot)."""
    if not shutil.which("bwrap"):
        return "bubblewrap is missing"
    r = subprocess.run(["bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-net",
                        "true"], capture_output=True, text=True)
    return None if r.returncode == 0 else "bubblewrap cannot make its sandbox here: " + r.stderr.strip()


SEM_CAIXA = caixa_impossivel()


def limite_por_chamada(q):
    """Seconds a call may take on this run's machine: ESPERA_POR_CHAMADA, or FATOR_DA_REFERENCIA
    times the slowest of three runs of the reference, whichever is longer."""
    faixas = [{"id": "f%d" % k, "mudo": False, "solo": False, "volume_db": 0, "pan": 0, "saida": ["master"],
               "regioes": []} for k in range(REFERENCIA_FAIXAS)]
    plano = {"taxa": 48000, "faixas": faixas, "master": {"volume_db": 0, "saida_l": 0, "saida_r": 1}}
    referencia = 0.0
    for _ in range(3):
        antes = time.monotonic()
        r = q.chamar("studio_trocar_plano", {"plano": plano}, prazo=600)
        referencia = max(referencia, time.monotonic() - antes)
        assert "ok" in r, r
    limite = max(ESPERA_POR_CHAMADA, FATOR_DA_REFERENCIA * referencia)
    sys.stderr.write("reference %.3f s: %.0f s per call\n" % (referencia, limite))
    return limite


@unittest.skipIf(SEM_CAIXA, SEM_CAIXA)
class ArgumentosHostis(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="qz-hostis-")
        self.casa = os.path.join(self.tmp.name, "casa")
        self.fora = os.path.join(self.tmp.name, "fora")
        for p in (self.casa, self.fora):
            os.makedirs(p)
        # Outside the home: a folder with a file, a FIFO and a link to /dev/zero.
        os.makedirs(os.path.join(self.fora, "pasta"))
        with open(os.path.join(self.fora, "pasta", "nota.txt"), "w") as f:
            f.write("não mexer")
        os.mkfifo(os.path.join(self.fora, "fifo"))
        os.symlink("/dev/zero", os.path.join(self.fora, "zero"))
        os.symlink("/dev/zero", os.path.join(self.fora, "zero.dorevera"))
        os.symlink("/dev/zero", os.path.join(self.fora, "zero.wav"))

    def tearDown(self):
        self.tmp.cleanup()

    def ambiente(self):
        dados = os.path.join(self.casa, "data")
        config = os.path.join(self.casa, "config")
        home = os.path.join(self.casa, "home")
        for p in (os.path.join(dados, APP, "conta", "_aparelho"), os.path.join(config, APP, "studio"),
                  os.path.join(home, "Music"), os.path.join(home, "Downloads")):
            os.makedirs(p, exist_ok=True)
        # What start-up and the store commands read, in place of their files.
        app = os.path.join(dados, APP)
        os.symlink("/dev/zero", os.path.join(app, "secure_store.bin"))
        os.mkfifo(os.path.join(app, "ss_seed"))
        os.symlink("/dev/zero", os.path.join(app, "conta", "_aparelho", "tema.val"))
        os.mkfifo(os.path.join(app, "conta", "_aparelho", "fila.val"))
        os.symlink("/dev/zero", os.path.join(config, APP, "studio", "passagem.json"))
        return {"HOME": home, "XDG_DATA_HOME": dados, "XDG_CONFIG_HOME": config,
                "XDG_RUNTIME_DIR": os.path.join(self.casa, "run"),
                "LOCALAPPDATA": os.path.join(self.casa, "local"),
                "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(self.casa, "sem-barramento"),
                "QZ_PRAZO_DO_SELETOR_MS": "1500"}

    def envoltorio(self):
        caminho = os.path.join(self.tmp.name, "na-caixa")
        with open(caminho, "w") as f:
            f.write("#!/bin/sh\nexec bwrap --ro-bind / / --dev /dev --proc /proc --tmpfs /dev/shm "
                    "--bind %s %s --bind %s %s --unshare-net --die-with-parent --chdir %s %s \"$@\"\n"
                    % (self.casa, self.casa, self.fora, self.fora, self.casa, BINARIO))
        os.chmod(caminho, 0o755)
        return caminho

    def criar_projeto_com_diarios_hostis(self, q):
        """A project whose Take 1 journal is a link to /dev/zero and Take 2's a FIFO."""
        projeto = q.chamar("studio_criar_projeto", {"nome": "Hostil", "tipo": "mesa", "data": "2026-01-02"},
                           prazo=60)["ok"]["arquivo"]
        audio = os.path.join(os.path.dirname(projeto), "Audio")
        for n, alvo in ((1, None), (2, "fifo")):
            os.makedirs(os.path.join(audio, "Take %d" % n))
            diario = os.path.join(audio, "Take %d" % n, "gravando.json")
            if alvo:
                os.mkfifo(diario)
            else:
                os.symlink("/dev/zero", diario)
        return projeto, audio

    def test_fifos_e_dev_zero_sao_recusados_com_frase(self):
        env = self.ambiente()
        fifo, zero = os.path.join(self.fora, "fifo"), os.path.join(self.fora, "zero.dorevera")
        with CascaSemJanela(self.envoltorio(), env=env, pasta=self.casa) as q:
            self.assertIsNone(q.chamar("studio_segurar_saida", {"segurar": False}, prazo=60)["ok"])
            projeto, audio = self.criar_projeto_com_diarios_hostis(q)
            # More calls stuck on FIFOs than the blocking pool has threads, then one that is not.
            presos = [q.pedir("studio_pendentes", {"arquivo": fifo}) for _ in range(12)]
            casos = [
                ("studio_abrir_projeto", {"arquivo": fifo}, {"erro": "Não deu para abrir o projeto."}),
                ("studio_abrir_projeto", {"arquivo": zero}, {"erro": "Não deu para abrir o projeto."}),
                ("studio_salvar", {"arquivo": zero, "sessao": {}, "carimbo": "1"},
                 {"erro": "Esta pasta não fica na pasta dos projetos nem num projeto aberto."}),
                ("studio_recuperar", {"arquivo": fifo, "numero": 1}, {"erro": "Não deu para abrir o projeto."}),
                ("studio_pendentes", {"arquivo": projeto}, None),
                ("studio_recuperar", {"arquivo": projeto, "numero": 2}, None),
                ("studio_recuperar", {"arquivo": projeto, "numero": 1}, None),
                ("secure_store_load_all", {}, {"erro": "read error: not a regular file"}),
                ("studio_passagem_diario", {}, {"erro": "Não deu para ler o diário: não é um arquivo comum."}),
                ("durable_load_all", {}, None),
                # A FIFO under the demo's roots, twice: the reader table's lock is not held by the first.
                ("demo_som_trecho", {"arquivos": [os.path.join(audio, "Take 2", "gravando.json")], "quadro": 0,
                                     "quadros": 16}, None),
                ("demo_som_trecho", {"arquivos": [os.path.join(audio, "Take 2", "gravando.json")], "quadro": 0,
                                     "quadros": 16}, None),
            ]
            ids = [q.pedir(cmd, args) for cmd, args, _ in casos]
            for i, (cmd, _, esperado) in zip(ids, casos):
                r = q.esperar(lambda m, i=i: m.get("id") == i, prazo=ESPERA_POR_CHAMADA)
                if esperado is None:
                    self.assertTrue("ok" in r or "erro" in r, (cmd, r))
                else:
                    self.assertEqual({k: v for k, v in r.items() if k != "id"}, esperado, cmd)
                if cmd == "durable_load_all":
                    self.assertEqual(sorted(r["ok"]["ilegiveis"]), ["fila", "tema"])
            for i in presos:
                r = q.esperar(lambda m, i=i: m.get("id") == i, prazo=ESPERA_POR_CHAMADA)
                self.assertEqual(r.get("erro"), "Não deu para abrir o projeto.")
            self.assertLess(pico_de_memoria(q.proc.pid), MEMORIA_MAXIMA)
            self.assertEqual(q.fechar(prazo=60), 0)

    def test_taxas_arquivos_da_pagina_e_backups(self):
        """A plan at 2^31 or 2^32 - 1 Hz, FIFOs and a 200 MB file in the page's own folders, a
        project document that is a link to /dev/zero, and a project whose Backups is a link to a
        folder of the user's own outside the home."""
        env = self.ambiente()
        cenas = os.path.join(env["XDG_DATA_HOME"], APP, "scenes")
        os.makedirs(cenas)
        os.mkfifo(os.path.join(cenas, "fifo.json"))
        with open(os.path.join(cenas, "grande.json"), "wb") as f:
            f.truncate(200 << 20)
        do_usuario = os.path.join(self.fora, "pasta")
        for k in range(15):
            with open(os.path.join(do_usuario, "%02d.dorevera" % k), "w") as f:
                f.write("do usuário")
        antes = retrato(self.fora)
        with CascaSemJanela(self.envoltorio(), env=env, pasta=self.casa) as q:
            projeto, audio = self.criar_projeto_com_diarios_hostis(q)
            pasta = os.path.dirname(projeto)
            shutil.rmtree(os.path.join(pasta, "Backups"))
            os.symlink(do_usuario, os.path.join(pasta, "Backups"))
            # A document inside the projects folder that is a link to /dev/zero.
            zero = os.path.join(audio, "zero.dorevera")
            os.symlink("/dev/zero", zero)
            fora = "Esta pasta não fica na pasta dos projetos nem num projeto aberto."
            faixa = {"id": "f", "mudo": False, "solo": False, "volume_db": 0, "pan": 0, "saida": ["master"],
                     "regioes": []}
            master = {"volume_db": 0, "saida_l": 0, "saida_r": 1}
            casos = [("plugin:fs|read_text_file", {"path": os.path.join(cenas, "fifo.json")},
                      "read error: not a regular file")] * 12 + [
                ("plugin:fs|write_text_file", {"path": os.path.join(cenas, "fifo.json"), "data": "x",
                                               "options": {"append": True}}, "write error: not a regular file"),
                ("plugin:fs|read_text_file", {"path": os.path.join(cenas, "grande.json")},
                 "read error: the file is larger than 16777216 bytes"),
                ("studio_tocar", {"pasta": pasta, "plano": {"taxa": 2 ** 32 - 1, "faixas": [faixa], "master": master},
                                  "posicao": 0},
                 "A taxa de amostragem tem que ficar entre 8000 e 384000 Hz."),
                ("studio_tocar", {"pasta": pasta, "plano": [2 ** 31, [faixa], master], "posicao": 0,
                                  "aparelhoId": "x"},
                 "A taxa de amostragem tem que ficar entre 8000 e 384000 Hz."),
                ("studio_salvar", {"arquivo": projeto, "sessao": {"n": 1}, "carimbo": "99"}, fora),
                ("studio_salvar", {"arquivo": zero, "sessao": {}, "carimbo": "1"}, "Não deu para salvar o projeto."),
                ("studio_recentes", {}, None),
            ]
            ids = [q.pedir(cmd, args) for cmd, args, _ in casos]
            for i, (cmd, _, esperado) in zip(ids, casos):
                r = q.esperar(lambda m, i=i: m.get("id") == i, prazo=ESPERA_POR_CHAMADA)
                if esperado is None:
                    self.assertIn("ok", r, cmd)
                else:
                    self.assertEqual(r.get("erro"), esperado, cmd)
            self.assertLess(pico_de_memoria(q.proc.pid), MEMORIA_MAXIMA)
            self.assertEqual(q.fechar(prazo=60), 0)
        self.assertEqual(retrato(self.fora), antes, "the pass wrote outside the program's home")

    def test_cada_comando_responde_dentro_dos_limites(self):
        env = self.ambiente()
        with CascaSemJanela(self.envoltorio(), env=env, pasta=self.casa) as q:
            self.assertIsNone(q.chamar("studio_segurar_saida", {"segurar": False}, prazo=60)["ok"])
            projeto, audio = self.criar_projeto_com_diarios_hostis(q)
            f = self.fora
            caminhos = [os.path.join(f, "fifo"), os.path.join(f, "zero"), os.path.join(f, "zero.dorevera"),
                        os.path.join(f, "zero.wav"), os.path.join(f, "pasta"), os.path.join(f, "pasta", "novo"),
                        projeto, audio, "a\u0000b", "x" * 100000, ""]
            antes = retrato(self.fora)
            limite = limite_por_chamada(q)
            lista = chamadas(linhas_da_tabela(), Hostis(caminhos))
            self.assertGreater(len({n for n, _ in lista}), 180)

            enviados = {}
            respostas = {}
            demoras = []
            fila = [(nome, args, len(json.dumps(args))) for nome, args in lista]
            em_voo = 0  # bytes of the calls sent and not answered
            inicio = time.monotonic()
            while fila or len(respostas) < len(enviados):
                while (fila and len(enviados) - len(respostas) < EM_VOO and
                       (em_voo == 0 or em_voo + fila[0][2] <= BYTES_EM_VOO)):
                    nome, args, tamanho = fila.pop(0)
                    enviados[q.pedir(nome, args)] = (nome, args, time.monotonic(), tamanho)
                    em_voo += tamanho
                try:
                    m = q.esperar(lambda m: "id" in m, prazo=limite)
                except (TimeoutError, EOFError) as e:
                    pendentes = sorted({enviados[k][0] for k in enviados if k not in respostas})
                    self.fail("unanswered: %s (%s)" % (pendentes, e))
                i = m["id"]
                self.assertIn(i, enviados, m)
                self.assertNotIn(i, respostas, "answered twice: %r" % (m,))
                respostas[i] = m
                nome, args, quando, tamanho = enviados[i]
                em_voo -= tamanho
                demora = time.monotonic() - quando
                demoras.append((round(demora, 1), nome))
                # A late answer may be queued behind the slow one: name the slowest so far too.
                self.assertLess(demora, limite, (nome, sorted(demoras)[-8:]))
                atrasados = [enviados[k][0] for k in enviados
                             if k not in respostas and time.monotonic() - enviados[k][2] > limite]
                self.assertEqual(atrasados, [], "calls unanswered past the bound")
            duracao = time.monotonic() - inicio

            memoria = pico_de_memoria(q.proc.pid)
            self.assertLess(memoria, MEMORIA_MAXIMA)
            self.assertEqual(retrato(self.fora), antes, "the pass wrote outside the program's home")
            self.assertFalse(any("ERROR: AddressSanitizer" in e or "runtime error:" in e for e in q.erros),
                             "".join(q.erros[-20:]))
            sys.stderr.write("%d calls in %.1f s, peak memory %d MiB\n" % (len(lista), duracao, memoria >> 20))
            self.assertEqual(q.fechar(prazo=60), 0)

    # ---- floods and huge lists: more searches than the program runs at once, a line past the
    # shell's limit, lists of tens of thousands of entries ----
    LIMITE_DE_ESPERAS = 64
    ESPERA_DAS_BUSCAS = 3  # seconds, the longest a search may be asked to wait
    ESPERAS_DEMAIS = ("Há esperas demais em andamento (buscas, downloads, o host de plug-ins); "
                      "tente de novo daqui a pouco.")

    def test_enxurradas_e_listas_enormes(self):
        with CascaSemJanela(self.envoltorio(), env=self.ambiente(), pasta=self.casa) as q:
            self.assertIsNone(q.chamar("studio_segurar_saida", {"segurar": False}, prazo=60)["ok"])
            projeto, audio = self.criar_projeto_com_diarios_hostis(q)
            # Searches that wait their whole limit, even where no packet can leave.
            espera = self.ESPERA_DAS_BUSCAS
            buscas = [("osc_buscar_x32", {"esperaMs": espera * 1000}),
                      ("ucnet_buscar_studiolive", {"esperaMs": espera * 1000})]
            enviadas = [q.pedir(c, a) for c, a in buscas * 40]
            inicio = time.monotonic()
            i_leve = q.pedir("studio_recentes")
            self.assertIn("ok", q.esperar(lambda m: m.get("id") == i_leve, prazo=ESPERA_POR_CHAMADA))
            r = [q.esperar(lambda m, i=i: m.get("id") == i, prazo=ESPERA_POR_CHAMADA) for i in enviadas]
            recusadas = [m for m in r if m.get("erro") == self.ESPERAS_DEMAIS]
            self.assertEqual(len(recusadas), len(enviadas) - self.LIMITE_DE_ESPERAS)
            demora = time.monotonic() - inicio
            # The cheap call was answered before any search that ran had waited out its limit,
            # and the searches ran side by side: one after another they would take 64 times
            # their limit, a few at a time over ten times.
            ordem = {m["id"]: k for k, m in enumerate(q.todas) if "id" in m}
            corridas = [i for i, m in zip(enviadas, r) if m.get("erro") != self.ESPERAS_DEMAIS]
            self.assertLess(ordem[i_leve], min(ordem[i] for i in corridas), "a cheap call waited behind the searches")
            self.assertLess(demora, espera + 30, "a search outlived its limit")
            sys.stderr.write("searches answered in %.1f s, each waiting %d s\n" % (demora, espera))

            # A line past the limit (its id after the long member), then the next line.
            q.enviar_bruto('{"cmd": "studio_salvar", "args": {"arquivo": "%s", "sessao": {}, "carimbo": "%s"}, '
                           '"id": "longa"}' % (projeto, "9" * (65 << 20)))
            self.assertIn("erro", q.esperar(lambda m: m.get("id") == "longa", prazo=ESPERA_POR_CHAMADA))
            self.assertIn("ok", q.chamar("studio_recentes", prazo=ESPERA_POR_CHAMADA))

            semente = {"aux_index": 300, "aux_label": "x", "channel_names": ["a"] * 64, "channel_colors": [],
                       "links": [], "sends": [65535] * 64, "master": 0, "aux_linked": False, "pans": [],
                       "digi": None, "fx": [], "push_to_mesa": False}
            inicio = time.monotonic()
            r = q.chamar("iem_apply_scene", {"auxSeeds": [semente] * 5000}, prazo=ESPERA_POR_CHAMADA)
            self.assertEqual(r.get("erro"), "Uma cena tem no máximo 256 mixes de aux.")
            # Names of a FIFO, of a link to /dev/zero and of nothing, over and over.
            nomes = ["Audio/Take 2/gravando.json", "Audio/Take 1/gravando.json", "../fora/fifo"] * 10000
            nomes += ["Audio/nada-%d.wav" % k for k in range(50000)]
            r = q.chamar("studio_quadros", {"pasta": os.path.dirname(projeto), "arquivos": nomes},
                         prazo=ESPERA_POR_CHAMADA)
            self.assertEqual(r.get("ok"), {})
            sys.stderr.write("the long lists answered in %.1f s\n" % (time.monotonic() - inicio))
            self.assertLess(pico_de_memoria(q.proc.pid), MEMORIA_MAXIMA)
            self.assertEqual(q.fechar(prazo=60), 0)


if __name__ == "__main__":
    unittest.main()
