#!/usr/bin/env python3
"""A simulated console of the maker's in update mode, for tests.

It answers discovery on two UDP ports (a type-0 reply with its machine code and name, and the
type-57 text reply to the text probe), and takes firmware on a TCP port: the start handshake of
a part, 256-byte data blocks that it acknowledges by address, and the end frame that it
confirms once it has "written" the part. It can refuse, stay silent, drop acknowledgements,
close mid-transfer or never confirm, as a test tells it.

In a test (Python):
    with ConsoleDeAtualizacao(maquina=58, nome="VELMO16E") as mesa:
        mesa.porta_tcp, mesa.porta_a, mesa.porta_b      # on 127.0.0.1 (0: ephemeral)
        mesa.comportamento(recusar_inicio=True)
        mesa.imagens                                    # {sp: bytes received}, after each end

As a child process: `console_atualizacao.py [--tcp N] [--udp-a N] [--udp-b N] [--maquina N]`
prints "PORTAS a b tcp", then one line per event ("INICIO sp", "BLOCO sp endereco" unless
--sem-blocos, "FIM sp bytes sha256", "FECHOU", "TEXTO porta"), and reads JSON lines on its input that change its
behaviour (the keyword arguments of `comportamento`). End of input stops it.
"""
import hashlib
import json
import select
import socket
import sys
import threading
import time

INICIO, DADOS, FIM, TEXTO = 0xFE, 0xFF, 0xFC, 57
CONSTANTE = 0x5A
SONDA_GUARDADA = bytes([
    0x11, 0x15, 0x08, 0x0C, 0x1B, 0x77, 0x0F, 0x0A, 0x1E, 0x1B, 0x0E, 0x1F, 0x08, 0x65, 0x1C,
    0x0D, 0x05, 0x0C, 0x1F, 0x08, 0x61, 0x1C, 0x0D, 0x05, 0x18, 0x0F, 0x13, 0x16, 0x1E, 0x61,
    0x17, 0x1B, 0x19, 0x12, 0x13, 0x14, 0x1F, 0x61, 0x1E, 0x1F, 0x0C, 0x14, 0x1B, 0x17, 0x1F])
QUINTA_CHAVE = bytes(b ^ CONSTANTE for b in bytes([0x09, 0x0A, 0x6B, 0x05, 0x0F, 0x13, 0x1E])).decode()
SONDA_DE_TEXTO = bytes(b ^ CONSTANTE for b in SONDA_GUARDADA)


def crc16(dados):
    v = 0xFFFF
    for b in dados:
        v ^= b
        for _ in range(8):
            v = (v >> 1) ^ 0xA001 if v & 1 else v >> 1
    return v


def quadro(tipo, carga=b""):
    q = bytes([0x80, len(carga) + 3, tipo]) + bytes(carga)
    c = crc16(q)
    return q + bytes([c >> 8, c & 0xFF])


def ler_do_fluxo(buf):
    """(frame type, payload, rest) of the first good frame of buf, or (None, None, buf)."""
    while buf:
        i = buf.find(b"\x80")
        if i < 0:
            return None, None, b""
        buf = buf[i:]
        if len(buf) < 2:
            break
        n = buf[1]
        if n < 3:
            buf = buf[1:]
            continue
        f = 264 if n == 255 else n + 2
        if len(buf) < f:
            break
        if crc16(buf[:f - 2]) != (buf[f - 2] << 8 | buf[f - 1]):
            buf = buf[1:]
            continue
        return buf[2], buf[3:f - 2], buf[f:]
    return None, None, buf


class ConsoleDeAtualizacao:
    def __init__(self, maquina=58, nome="VELMO16E", texto=None, porta_tcp=0, porta_a=0, porta_b=0,
                 responder_a=True, responder_b=True, relatar=None, ip="127.0.0.1", relatar_blocos=True):
        self.maquina, self.nome = maquina, nome
        self.texto = texto if texto is not None else {
            "MACHINE": str(maquina), "DEVNAME": nome, "FW_VER": "1.0", "FW_BUILD": "77", QUINTA_CHAVE: "uid-1"}
        self.responder_a, self.responder_b = responder_a, responder_b
        self.relatar = relatar or (lambda linha: None)
        self.relatar_blocos = relatar_blocos
        self.imagens = {}
        self.sondas_de_texto = 0
        self.inicios = []          # sp of every start frame received
        self.blocos = []           # (sp, address) of every data frame received
        self._trava = threading.Lock()
        self._c = {}
        self.comportamento()
        self._tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._tcp.bind((ip, porta_tcp))
        self._tcp.listen(4)
        self.porta_tcp = self._tcp.getsockname()[1]
        self._udp = []
        for p in (porta_a, porta_b):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind((ip, p))
            self._udp.append(u)
        self.porta_a, self.porta_b = (u.getsockname()[1] for u in self._udp)
        self._parar = False
        self._fios = [threading.Thread(target=self._servir_tcp, daemon=True),
                      threading.Thread(target=self._servir_udp, daemon=True)]

    def comportamento(self, recusar_inicio=False, responder_inicio_sem_bit=False, sem_ack=None, cair_apos=None,
                      fim="confirma", atraso_do_fim=0.0, atraso_do_ack=0.0, ack_adiantado=None,
                      ack_duplo=False):
        """recusar_inicio: never answer the start; sem_ack: {address: how many sends to leave
        unanswered} (-1: all); cair_apos: close the connection after that many blocks of a part;
        fim: "confirma", "nunca" or "fecha"; ack_adiantado: addresses whose block is acknowledged
        together with the next block's, before that one is sent, and the next block then dropped
        unacknowledged (a console that confirms data it never got); ack_duplo: every block
        acknowledged twice, the second time after a pause (a duplicating link)."""
        with self._trava:
            self._c = dict(recusar_inicio=recusar_inicio, responder_inicio_sem_bit=responder_inicio_sem_bit,
                           sem_ack=dict((int(k), v) for k, v in (sem_ack or {}).items()), cair_apos=cair_apos,
                           fim=fim, atraso_do_fim=atraso_do_fim, atraso_do_ack=atraso_do_ack,
                           ack_adiantado=set(int(a) for a in (ack_adiantado or ())), ack_duplo=ack_duplo)

    def __enter__(self):
        for f in self._fios:
            f.start()
        return self

    def __exit__(self, *a):
        self.fechar()

    def fechar(self):
        self._parar = True
        # A thread blocked in accept keeps the port listening past close(); shutdown wakes it, so
        # that the next console of the same process can take the same port.
        try:
            self._tcp.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        for s in [self._tcp] + self._udp:
            try:
                s.close()
            except OSError:
                pass
        # The ports are free once the threads that wait on them have let go.
        for f in self._fios:
            if f.is_alive() and f is not threading.current_thread():
                f.join(5)

    # ---- discovery ----
    def _servir_udp(self):
        while not self._parar:
            try:
                prontos, _, _ = select.select(self._udp, [], [], 0.1)
            except (OSError, ValueError):
                return
            for u in prontos:
                try:
                    dados, de = u.recvfrom(1500)
                except OSError:
                    continue
                if len(dados) < 5 or dados[0] != 0x80 or dados[1] == 255 or len(dados) < dados[1] + 2:
                    continue
                n = dados[1]
                if crc16(dados[:n]) != (dados[n] << 8 | dados[n + 1]) or n < 3:
                    continue
                tipo, carga = dados[2], dados[3:n]
                eh_a = u is self._udp[0]
                if (eh_a and not self.responder_a) or (not eh_a and not self.responder_b):
                    continue
                if tipo == 0:
                    u.sendto(quadro(0, bytes([0, 0, 0, self.maquina, 0]) + self.nome.encode() + b"\0"), de)
                elif tipo == TEXTO and carga == SONDA_DE_TEXTO:
                    self.sondas_de_texto += 1
                    self.relatar("TEXTO %d" % (1 if eh_a else 2))
                    linhas = "".join("%s=%s\r\n" % kv for kv in self.texto.items())
                    u.sendto(quadro(TEXTO, linhas.encode() + b"\0"), de)

    # ---- block transfer ----
    def _servir_tcp(self):
        while not self._parar:
            try:
                con, _ = self._tcp.accept()
            except OSError:
                return
            threading.Thread(target=self._conexao, args=(con,), daemon=True).start()

    def _conexao(self, con):
        con.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        buf, sp, imagem, blocos, faltas, perder = b"", None, {}, 0, {}, set()
        try:
            while not self._parar:
                dados = con.recv(65536)
                if not dados:
                    return
                buf += dados
                while True:
                    tipo, carga, buf = ler_do_fluxo(buf)
                    if tipo is None:
                        break
                    with self._trava:
                        c = dict(self._c)
                    if tipo == INICIO and len(carga) == 1:
                        self.inicios.append(carga[0])
                        self.relatar("INICIO %d" % carga[0])
                        if c["recusar_inicio"]:
                            continue
                        sp, imagem, blocos = carga[0], {}, 0
                        con.sendall(quadro(INICIO, bytes([sp if c["responder_inicio_sem_bit"] else sp | 0x80])))
                    elif tipo == DADOS and len(carga) == 259 and sp is not None:
                        endereco = carga[0] << 16 | carga[1] << 8 | carga[2]
                        self.blocos.append((sp, endereco))
                        if self.relatar_blocos:
                            self.relatar("BLOCO %d %d" % (sp, endereco))
                        if endereco in perder:
                            perder.discard(endereco)
                            continue
                        resta = c["sem_ack"].get(endereco, 0) - faltas.get(endereco, 0)
                        if c["sem_ack"].get(endereco) == -1 or resta > 0:
                            faltas[endereco] = faltas.get(endereco, 0) + 1
                            continue
                        imagem[endereco] = bytes(carga[3:])
                        blocos += 1
                        if c["cair_apos"] is not None and blocos >= c["cair_apos"]:
                            self.relatar("FECHOU")
                            con.close()
                            return
                        if c["atraso_do_ack"]:
                            time.sleep(c["atraso_do_ack"])
                        if endereco in c["ack_adiantado"]:
                            seguinte = endereco + 256
                            perder.add(seguinte)
                            con.sendall(quadro(DADOS, carga[:3]) +
                                        quadro(DADOS, bytes([seguinte >> 16, (seguinte >> 8) & 255, seguinte & 255])))
                            continue
                        con.sendall(quadro(DADOS, carga[:3]))
                        if c["ack_duplo"]:
                            time.sleep(0.005)
                            con.sendall(quadro(DADOS, carga[:3]))
                    elif tipo == FIM and carga == b"\xff" and sp is not None:
                        corpo = b"".join(imagem[k] for k in sorted(imagem))
                        self.imagens[sp] = corpo
                        self.relatar("FIM %d %d %s" % (sp, len(corpo), hashlib.sha256(corpo).hexdigest()))
                        if c["fim"] == "fecha":
                            con.close()
                            return
                        if c["fim"] == "confirma":
                            if c["atraso_do_fim"]:
                                time.sleep(c["atraso_do_fim"])
                            con.sendall(quadro(FIM, b"\xff"))
        except OSError:
            pass
        finally:
            try:
                con.close()
            except OSError:
                pass


def principal():
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("--tcp", type=int, default=0)
    p.add_argument("--udp-a", type=int, default=0)
    p.add_argument("--udp-b", type=int, default=0)
    p.add_argument("--maquina", type=int, default=58)
    p.add_argument("--nome", default="VELMO16E")
    p.add_argument("--ip", default="127.0.0.1")
    p.add_argument("--sem-a", action="store_true", help="no answer from the first UDP port")
    p.add_argument("--sem-b", action="store_true", help="no answer from the second UDP port")
    p.add_argument("--sem-blocos", action="store_true", help="no line per data block (long transfers)")
    a = p.parse_args()
    trava = threading.Lock()

    def relatar(linha):
        with trava:
            sys.stdout.write(linha + "\n")
            sys.stdout.flush()

    with ConsoleDeAtualizacao(maquina=a.maquina, nome=a.nome, porta_tcp=a.tcp, porta_a=a.udp_a, porta_b=a.udp_b,
                              relatar=relatar, ip=a.ip, responder_a=not a.sem_a, responder_b=not a.sem_b,
                              relatar_blocos=not a.sem_blocos) as mesa:
        relatar("PORTAS %d %d %d" % (mesa.porta_a, mesa.porta_b, mesa.porta_tcp))
        for linha in sys.stdin:
            linha = linha.strip()
            if linha:
                mesa.comportamento(**json.loads(linha))
                relatar("OK")


if __name__ == "__main__":
    principal()
