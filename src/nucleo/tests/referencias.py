"""The link codec and the direct channel's keys against independent implementations: a
bitwise CRC-16/MODBUS (the simulated console's), and X25519, HKDF-SHA256 and HMAC-SHA256 from the
cryptography package. The program side is the helper binary given as the first argument."""
import hashlib
import hmac
import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["QZ_RAIZ"], "tests", "peers"))
import console_nucleo as cn  # noqa: E402

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402

FERRAMENTA = sys.argv.pop(1)
ROTULO = b"QZ-NUCLEO-CD1"
DIRECAO = b"\x01"


class Ferramenta:
    def __init__(self):
        self.p = subprocess.Popen([FERRAMENTA], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def perguntar(self, linha):
        self.p.stdin.write(linha + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def fechar(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def h(b):
    return b.hex() if b else "-"


class Quadros(unittest.TestCase):
    def setUp(self):
        self.f = Ferramenta()

    def tearDown(self):
        self.f.fechar()

    def test_vetores_do_protocolo(self):
        self.assertEqual(cn.crc16(bytes.fromhex("80040000")), 0x2568)
        casos = [(0, "00", "800400002568"), (6, "0002", "8005060002d244"), (3, "01020304", "80070301020304707e")]
        for tipo, carga, quadro in casos:
            self.assertEqual(self.f.perguntar("quadro %d %s" % (tipo, carga)), quadro)
        self.assertEqual(self.f.perguntar("quadro 3 " + "00" * 253), "erro:Grande(253)")

    def test_crc_e_separacao_em_cargas_aleatorias(self):
        rnd = random.Random(20261215)
        for _ in range(400):
            tipo = rnd.randrange(256)
            carga = bytes(rnd.randrange(256) for _ in range(rnd.randrange(253)))
            esperado = bytes([0x80, len(carga) + 3, tipo]) + carga
            c = cn.crc16(esperado)
            esperado += bytes([c >> 8, c & 0xFF])
            self.assertEqual(self.f.perguntar("quadro %d %s" % (tipo, h(carga))), esperado.hex())
            # The peer's codec, written apart, agrees too.
            self.assertEqual(cn.montar_quadro(tipo, carga), esperado)
        # Splitting: good frames, then one spoiled byte ends the list there.
        quadros = [cn.montar_quadro(rnd.randrange(256), os.urandom(rnd.randrange(40))) for _ in range(5)]
        junto = b"".join(quadros)
        self.assertEqual(self.f.perguntar("separar " + junto.hex()).split(), [q.hex() for q in quadros])
        estragado = bytearray(junto)
        estragado[len(quadros[0]) + len(quadros[1]) + 3] ^= 0x55
        self.assertEqual(self.f.perguntar("separar " + bytes(estragado).hex()).split(), [q.hex() for q in quadros[:2]])


def publica(privada):
    return privada.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


class CanalDireto(unittest.TestCase):
    def setUp(self):
        self.f = Ferramenta()

    def tearDown(self):
        self.f.fechar()

    def test_rotulo(self):
        self.assertEqual(bytes.fromhex(self.f.perguntar("rotulo")), ROTULO)

    def test_acordo_como_a_mesa_deriva(self):
        for _ in range(20):
            programa = X25519PrivateKey.generate()
            mesa = X25519PrivateKey.generate()
            segredo = programa.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                             serialization.NoEncryption())
            sal = os.urandom(32)
            pp, pm = publica(programa), publica(mesa)
            comum = mesa.exchange(X25519PublicKey.from_public_bytes(pp))
            esperado = HKDF(algorithm=hashes.SHA256(), length=32, salt=sal, info=ROTULO + pp + pm).derive(comum)
            chave = self.f.perguntar("acordo %s %s %s %s" % (segredo.hex(), sal.hex(), pp.hex(), pm.hex()))
            self.assertEqual(chave, esperado.hex())
            # The console checks the tag the same way.
            quadro = cn.montar_quadro(3, os.urandom(8))
            assinado = bytes.fromhex(self.f.perguntar("assinar %s 7 %s" % (chave, quadro.hex())))
            contador = (7).to_bytes(4, "big")
            etiqueta = hmac.new(esperado, DIRECAO + contador + quadro, hashlib.sha256).digest()[:8]
            self.assertEqual(assinado, quadro + contador + etiqueta)

    def test_segredo_zero_recusado(self):
        segredo = os.urandom(32).hex()
        self.assertEqual(self.f.perguntar("acordo %s %s %s %s" % (segredo, "11" * 32, "22" * 32, "00" * 32)), "recusado")


if __name__ == "__main__":
    unittest.main()
