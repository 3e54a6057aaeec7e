"""Firmware update through the real program without a window, inside a network namespace of
its own (the search broadcasts, and the console's ports are the fixed ones): the saved signed
index, the package check, the search and the flashing of the simulated console in update mode.

The index is signed with Python's cryptography package and the package is written by Python's
zipfile, independent of the program's own libraries."""
import base64
import hashlib
import io
import json
import os
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
from casca_sem_janela import CascaSemJanela  # noqa: E402
from console_atualizacao import ConsoleDeAtualizacao  # noqa: E402
from namespace_de_rede import rodar_no_namespace  # noqa: E402

BINARIO = sys.argv.pop(1)
NO_NAMESPACE = "--no-namespace"
IDENTIFICADOR = "com.dunmere.velmo16controller"


def sp_imagem(corpo, tipo):
    cab = bytearray(b"\xee" * 256)
    cab[1] = 16
    sim = bytes(range(0x30, 0x40))
    cab[16:32] = sim
    return bytes(cab) + bytes([tipo & 255, tipo >> 8]) + b"".join(bytes([sim[x >> 4], sim[x & 15]]) for x in corpo)


def pacote():
    """A VELMO 32 package of two parts of 3 and 1 blocks, and its index entry."""
    sp1 = sp_imagem(bytes((i * 7) & 255 for i in range(600)), 1)
    sp6 = sp_imagem(bytes((i * 3) & 255 for i in range(100)), 6)
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("QZ32.SP1", sp1)
        z.writestr("QZ32.SP6", sp6)
        z.writestr("sha256sums.txt", "".join("%s  %s\n" % (hashlib.sha256(d).hexdigest(), n)
                                             for n, d in (("QZ32.SP1", sp1), ("QZ32.SP6", sp6))))
    zip_ = b.getvalue()
    item = {"sku": "qz32", "canal": "oficial", "versao": "5.0", "url": "https://www.qz.test/f/qz32.zip",
            "sha256_zip": hashlib.sha256(zip_).hexdigest(), "bytes_zip": len(zip_),
            "pecas": [{"sp": 1, "arquivo": "QZ32.SP1", "sha256": hashlib.sha256(sp1).hexdigest()},
                      {"sp": 6, "arquivo": "QZ32.SP6", "sha256": hashlib.sha256(sp6).hexdigest()}]}
    return zip_, item


class FirmwareSemJanela(unittest.TestCase):
    def test_no_namespace(self):
        if NO_NAMESPACE in sys.argv:
            self.skipTest("inside")
        rodar_no_namespace(self, __file__, BINARIO, NO_NAMESPACE)


class IndiceAssinado:
    """A signed index holding the package, saved into a program's firmware folder."""

    def __init__(self):
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        self.chave = Ed25519PrivateKey.generate()
        publica = base64.b64encode(self.chave.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)).decode()
        self.zip, item = pacote()
        self.indice = json.dumps({"gerado": "hoje", "pacotes": [item]}, indent=1).encode()
        self.env = {"QZ_CHAVE_DO_INDICE": publica, "QZ_SERVIDOR": "qz.test"}

    def salvar(self, q):
        pasta = os.path.join(q.pasta, "config", IDENTIFICADOR, "firmware")
        os.makedirs(pasta)
        with open(os.path.join(pasta, "indice.json"), "wb") as f:
            f.write(self.indice)
        with open(os.path.join(pasta, "indice.json.sig"), "w") as f:
            f.write(base64.b64encode(self.chave.sign(self.indice)).decode() + "\n")
        with open(os.path.join(pasta, "qz32-oficial-5.0.zip"), "wb") as f:
            f.write(self.zip)


ARGS = {"sku": "qz32", "canal": "oficial", "versao": "5.0"}


@unittest.skipUnless(NO_NAMESPACE in sys.argv, "runs inside its own network namespace")
class Dentro(unittest.TestCase):
    def test_indice_salvo_procura_e_grava(self):
        ind = IndiceAssinado()
        zip_ = ind.zip
        with ConsoleDeAtualizacao(maquina=39, nome="Palco", porta_tcp=9000, porta_a=8086, porta_b=9001) as mesa, \
                CascaSemJanela(BINARIO, env=ind.env) as q:
            ind.salvar(q)

            # No way out of the namespace: the saved pair answers.
            r = q.chamar("firmware_indice", {}, prazo=40)["ok"]
            self.assertEqual(r["origem"], "salvo", r)
            self.assertIsInstance(r["erro"], str)
            self.assertEqual(r["indice"]["pacotes"][0]["versao"], "5.0")
            self.assertEqual(r["indice"]["pacotes"][0]["notas"], "")
            args = ARGS
            self.assertEqual(q.chamar("firmware_baixado", args)["ok"], {"baixado": True, "bytes_zip": len(zip_)})

            r = q.chamar("firmware_procurar", {"alvo": "127.0.0.1", "tempoMs": 2000})["ok"]
            self.assertEqual(r, [{"ip": "127.0.0.1", "maquina": 39, "nome": "Palco", "fw_ver": "1.0",
                                  "sp1_uid": "uid-1", "atualizacao": True,
                                  "candidatos": [{"sku": "qz32", "nome": "VELMO 32"}]}])
            self.assertEqual(mesa.sondas_de_texto, 1)

            # A second flashing while the first runs is refused at once.
            mesa.comportamento(atraso_do_ack=0.05)
            primeira = q.pedir("firmware_gravar", dict(args, ip="127.0.0.1"))
            q.esperar(lambda m: m.get("evento") == "firmware_envio" and m["payload"]["tipo"] == "iniciado")
            segunda = q.chamar("firmware_gravar", dict(args, ip="127.0.0.1", desde=6))
            self.assertEqual(segunda["erro"], {"sp": 6, "codigo": "ocupado", "detalhe": "já há uma gravação em andamento"})
            r = q.esperar(lambda m: m.get("id") == primeira, prazo=60)
            self.assertIsNone(r["ok"], r)
            pcts = [m["payload"]["pct"] for m in q.todas
                    if m.get("evento") == "firmware_envio" and m["payload"]["tipo"] == "progresso"]
            self.assertEqual(pcts, [25, 50, 75, 100])
            self.assertEqual(len(mesa.imagens[1]), 768)
            self.assertEqual(mesa.imagens[1][:600], bytes((i * 7) & 255 for i in range(600)))
            self.assertEqual(mesa.imagens[6][:100], bytes((i * 3) & 255 for i in range(100)))

            # A resume from the second part sends only it.
            mesa.comportamento()
            r = q.chamar("firmware_gravar", dict(args, ip="127.0.0.1", desde=6), prazo=30)
            self.assertIsNone(r["ok"], r)
            self.assertEqual(mesa.inicios[-1], 6)
            self.assertEqual(q.fechar(), 0)

    def test_dois_programas_nao_gravam_a_mesma_mesa(self):
        """Two copies of the program flashing one console at once would leave it a mixed image:
        the second is refused while the first holds the console, and may flash it afterwards."""
        ind = IndiceAssinado()
        with tempfile.TemporaryDirectory(prefix="qz-execucao-") as execucao:
            env = dict(ind.env, XDG_RUNTIME_DIR=execucao)
            with ConsoleDeAtualizacao(maquina=39, nome="Palco", porta_tcp=9000, porta_a=8086, porta_b=9001) as mesa, \
                    CascaSemJanela(BINARIO, env=env) as a, CascaSemJanela(BINARIO, env=env) as b:
                for q in (a, b):
                    ind.salvar(q)
                    self.assertEqual(q.chamar("firmware_indice", {}, prazo=40)["ok"]["origem"], "salvo")
                mesa.comportamento(atraso_do_ack=0.05)
                primeira = a.pedir("firmware_gravar", dict(ARGS, ip="127.0.0.1"))
                a.esperar(lambda m: m.get("evento") == "firmware_envio" and m["payload"]["tipo"] == "iniciado")
                segunda = b.chamar("firmware_gravar", dict(ARGS, ip="127.0.0.1"), prazo=30)
                self.assertEqual(segunda["erro"], {"sp": 1, "codigo": "ocupado",
                                                   "detalhe": "já há uma gravação em andamento"})
                self.assertIsNone(a.esperar(lambda m: m.get("id") == primeira, prazo=60)["ok"])
                self.assertEqual(mesa.inicios, [1, 6])
                # Released with the flashing: the other program may flash now.
                mesa.comportamento()
                r = b.chamar("firmware_gravar", dict(ARGS, ip="127.0.0.1", desde=6), prazo=30)
                self.assertIsNone(r["ok"], r)
                self.assertEqual(a.fechar(), 0)
                self.assertEqual(b.fechar(), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + [a for a in sys.argv[1:] if a != NO_NAMESPACE])
