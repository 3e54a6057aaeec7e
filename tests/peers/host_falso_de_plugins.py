#!/usr/bin/env python3
"""A stand-in for `qz-plugins` that the desktop client starts through QZ_PLUGINS_BIN.

    host_falso_de_plugins.py servir tcp RATE   # control lines on stdin/stdout, audio on TCP
    host_falso_de_plugins.py catalogo          # prints the file QZ_HOST_FALSO_CATALOGO

Every start, request and audio block is appended as one JSON line to QZ_HOST_FALSO_REGISTRO, so
tests can see what the client sent. QZ_HOST_FALSO_MODO: "normal" (default), "sai-antes" (exits
before "pronto"), "mudo" (never says "pronto"), "surdo" (says "pronto", then never reads); for "catalogo", "travar" hangs for good,
"travar-depois" prints the file, then starts a process of its own ("neto" in the log) and hangs.

Instance ids choose the behaviour of a request:
  "lento"          replies after 1.5 s
  "inverter-a"     its "criar" waits for "inverter-b"; then b's reply goes out first, a's second
  "erro"           {"ok": false, "erro": "plugin quebrado"};  "sem-erro": {"ok": false}
  "morrer"         the host exits without replying
  "eventos"        sends events first: "ligar", "latencia" 512 for "eventos", a second "pronto",
                   a line with both "n" (unknown) and "evento"; then the reply
  "sem-latencia"   a criar reply without "latencia"
Audio: "ganho" doubles the samples (status 1), "parado" is never answered, any other id comes
back unchanged with status 0.
A render's copy of an instance (an id made of a 0x1f mark, the render's number, 0x1f and the
original's id) behaves as the original does, as a copy made from the same bundle and state would.
"""
import json
import os
import socket
import struct
import sys
import threading
import time

REGISTRO = os.environ.get("QZ_HOST_FALSO_REGISTRO")
TRAVA = threading.Lock()


def original(inst):
    """The id whose behaviour an instance has: a render's copy has its original's."""
    return inst.rsplit("\x1f", 1)[-1] if isinstance(inst, str) and inst.startswith("\x1f") else inst


def registrar(**coisa):
    if not REGISTRO:
        return
    with TRAVA, open(REGISTRO, "a", encoding="utf-8") as f:
        f.write(json.dumps(coisa) + "\n")


def escrever(objeto):
    with TRAVA:
        sys.stdout.write(json.dumps(objeto, sort_keys=True, separators=(",", ":")) + "\n")
        sys.stdout.flush()


def receber(c, k):
    dados = b""
    while len(dados) < k:
        parte = c.recv(k - len(dados))
        if not parte:
            raise EOFError
        dados += parte
    return dados


def audio(c, token):
    try:
        if receber(c, len(token)) != token.encode():
            c.close()
            return
        while True:
            (l,) = struct.unpack("<H", receber(c, 2))
            inst = receber(c, l).decode()
            (n,) = struct.unpack("<I", receber(c, 4))
            esq = receber(c, 4 * n)
            dir_ = receber(c, 4 * n)
            registrar(tipo="bloco", inst=inst, n=n)
            if original(inst) == "parado":
                continue
            if original(inst) == "ganho":
                dobro = lambda b: struct.pack("<%df" % n, *[2 * x for x in struct.unpack("<%df" % n, b)])
                c.sendall(b"\x01" + dobro(esq) + dobro(dir_))
            else:
                c.sendall(b"\x00" + esq + dir_)
    except (EOFError, OSError):
        pass


def ouvir(servidor, token):
    while True:
        c, _ = servidor.accept()
        threading.Thread(target=audio, args=(c, token), daemon=True).start()


def responder(pedido, **chaves):
    escrever(dict(n=pedido["n"], ok=True, **chaves))


def tratar(pedido, esperando):
    inst, cmd = original(pedido.get("inst")), pedido.get("cmd")
    if inst == "lento":
        time.sleep(1.5)
    if inst == "morrer":
        os._exit(0)
    if inst == "inverter-a" and cmd == "criar":
        esperando["a"] = pedido
        return
    if inst == "erro":
        escrever({"n": pedido["n"], "ok": False, "erro": "plugin quebrado"})
        return
    if inst == "sem-erro":
        escrever({"n": pedido["n"], "ok": False})
        return
    if inst == "eventos":
        escrever({"evento": "ligar", "inst": "x", "ligado": True})
        escrever({"evento": "latencia", "inst": "eventos", "latencia": 512})
        escrever({"evento": "pronto", "porta": 1})
        escrever({"evento": "mudo", "n": 999999, "inst": "x"})
    resultado = {}
    if cmd == "criar":
        resultado = {"nome": "Falso", "saidas": 2}
        if inst != "sem-latencia":
            resultado["latencia"] = 64
    if inst == "inverter-b":
        responder(pedido, **resultado)
        a = esperando.pop("a", None)
        if a:
            responder(a, nome="Falso", latencia=64, saidas=2)
        return
    responder(pedido, **resultado)


def servir():
    token = os.environ.get("QZ_PLUGINS_TOKEN", "")
    modo = os.environ.get("QZ_HOST_FALSO_MODO", "normal")
    registrar(tipo="inicio", argv=sys.argv[1:], token=token, pid=os.getpid(),
              fds=sorted(int(x) for x in os.listdir("/proc/self/fd")))
    if modo == "sai-antes":
        sys.exit(2)
    servidor = socket.socket()
    servidor.bind(("127.0.0.1", 0))
    servidor.listen(4)
    threading.Thread(target=ouvir, args=(servidor, token), daemon=True).start()
    if modo != "mudo":
        escrever({"evento": "pronto", "porta": servidor.getsockname()[1]})
    if modo == "surdo":
        time.sleep(3600)
    esperando = {}
    for linha in sys.stdin:
        pedido = json.loads(linha)
        registrar(tipo="pedido", linha=linha.rstrip("\n"))
        tratar(pedido, esperando)


def catalogo():
    registrar(tipo="catalogo")
    modo = os.environ.get("QZ_HOST_FALSO_MODO")
    if modo == "travar":
        time.sleep(3600)
    with open(os.environ["QZ_HOST_FALSO_CATALOGO"], "rb") as f:
        sys.stdout.buffer.write(f.read())
    if modo == "travar-depois":
        sys.stdout.buffer.write(b'{"bundle":"/p/Meio')  # a line cut short
        sys.stdout.flush()
        import subprocess
        neto = subprocess.Popen(["sleep", "3600"])
        registrar(tipo="neto", pid=neto.pid)
        time.sleep(3600)


if __name__ == "__main__":
    if sys.argv[1:2] == ["catalogo"]:
        catalogo()
    else:
        servir()
