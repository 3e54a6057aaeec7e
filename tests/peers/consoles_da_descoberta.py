"""Simulated consoles for discovery tests, each on an address of its own (inside a network
namespace the test made). One process serves them all from a JSON description given as the
first argument:

    {"consoles": [
      {"tipo": "udp", "ip": "10.77.0.21", "ola": {"nome": "Palco", "codigo": 58},
       "texto": {"DEVNAME": "FOH", "FW_VER": "QZ16E .26.09.03.003"}, "uid": "0123456789ABCDEF01234567",
       "broadcast": true},
      {"tipo": "ws", "ip": "10.77.0.22", "texto": {"DEVNAME": "Monitor"}, "valores": {"1066": 1}, "sinal": false},
      {"tipo": "tcp", "ip": "10.77.0.23"},
      {"tipo": "pagina", "ip": "10.77.0.23", "porta": 80, "html": "<table>...</table>", "status": 200}
    ]}

- "udp": answers the hello (type 0) on UDP port 8086 ("porta") with its name and model code,
  and device-text requests (type 57) with its "texto"; the long request also gets UNIT_ID=uid.
  With "broadcast" false it answers only datagrams sent to its own address; with "responde_de"
  it answers from that UDP port of its address instead of 8086; with "so_longo" it answers only
  the long device-text request.
- "ws": the link's WebSocket on TCP port 8088: type-6 reads answered from "valores" (0 for the
  others), type-57 requests with its text (the long request also gets UNIT_ID=uid); with "sinal"
  it sends the cue (80 05 A3 02 ..) before its answers to the first message; with "sinais": N
  it sends N cues "intervalo" seconds apart after the first message, and answers only then.
- "tcp": accepts connections on TCP port 8088 and closes them at once (no WebSocket).
- "pagina": an HTTP server on "porta" (80) answering every GET with "status" and "html".

Standard output: "pronto" once every console listens, then one line per request received
("udp IP TIPO", "ws IP TIPO", "http IP PATH"). Standard input: "mudo IP" / "fala IP" silence
or wake a UDP console; end of input stops everything.
"""
import asyncio
import http.server
import json
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import websockets  # noqa: E402
from console_nucleo import LEITURA, OLA, TEXTO, montar_quadro, pares_em_bytes, separar_quadros, ler_ids  # noqa: E402

saida = threading.Lock()


def dizer(texto):
    with saida:
        sys.stdout.write(texto + "\n")
        sys.stdout.flush()


def quadro_do_ola(c):
    ola = c.get("ola", {})
    nome = ola.get("nome", "").encode("utf-8")
    if "codigo" in ola:
        cabeca = bytes([0, 0xE0, 0x01, ola["codigo"], 0])
    else:
        cabeca = bytes([0, 0, 0, 0, 0])
    return montar_quadro(OLA, cabeca + nome)


def quadro_do_texto(c, longo):
    linhas = ["%s=%s" % kv for kv in c.get("texto", {}).items()]
    if longo and c.get("uid"):
        linhas.append("UNIT_ID=%s" % c["uid"])
    return montar_quadro(TEXTO, "\n".join(linhas).encode("utf-8"))


def eh_longo(carga):
    return b"UNIT_ID=" in carga


class Udp:
    """Every UDP console: a socket per console for its own address, one on 0.0.0.0 for
    broadcasts (the kernel hands those only to sockets bound to the wildcard)."""

    def __init__(self, consoles, porta):
        self.consoles = {c["ip"]: c for c in consoles}
        self.mudos = set()
        self.proprios = {}
        self.respostas = {}
        for ip in self.consoles:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((ip, porta))
            self.proprios[ip] = s
            threading.Thread(target=self._servir, args=(s, ip), daemon=True).start()
        for ip, c in self.consoles.items():
            if c.get("responde_de"):
                r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                r.bind((ip, c["responde_de"]))
                self.respostas[ip] = r
        self.todos = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.todos.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.todos.bind(("0.0.0.0", porta))
        threading.Thread(target=self._servir, args=(self.todos, None), daemon=True).start()

    def _servir(self, s, ip):
        while True:
            try:
                d, de = s.recvfrom(2048)
            except OSError:
                return
            alvos = [ip] if ip else [k for k, c in self.consoles.items() if c.get("broadcast", True)]
            for alvo in alvos:
                if alvo in self.mudos:
                    continue
                c = self.consoles[alvo]
                for q in separar_quadros(d):
                    tipo, carga = q[2], q[3:-2]
                    dizer("udp %s %d" % (alvo, tipo))
                    if tipo == OLA:
                        r = quadro_do_ola(c)
                    elif tipo == TEXTO and c.get("texto") is not None and (eh_longo(carga) or not c.get("so_longo")):
                        r = quadro_do_texto(c, eh_longo(carga))
                    else:
                        continue
                    self.respostas.get(alvo, self.proprios[alvo]).sendto(r, de)


class Tcp:
    def __init__(self, ip, porta):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.s.bind((ip, porta))
        self.s.listen(16)
        threading.Thread(target=self._aceitar, daemon=True).start()

    def _aceitar(self):
        while True:
            try:
                c, _ = self.s.accept()
            except OSError:
                return
            c.close()


def servidor_de_pagina(c):
    html = c.get("html", "").encode("utf-8")
    status = c.get("status", 200)

    class Pagina(http.server.BaseHTTPRequestHandler):
        def do_GET(self):  # noqa: N802 - the library's name
            dizer("http %s %s" % (c["ip"], self.path))
            self.send_response(status)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(html)))
            self.end_headers()
            self.wfile.write(html)

        def log_message(self, *args):
            pass

    s = http.server.ThreadingHTTPServer((c["ip"], c.get("porta", 80)), Pagina)
    threading.Thread(target=s.serve_forever, daemon=True).start()
    return s


async def servir_ws(consoles):
    async def atender(ws, *_):
        ip = ws.local_address[0]
        c = consoles[ip]
        sinal_enviado = False
        try:
            async for m in ws:
                if isinstance(m, str):
                    continue
                respostas = []
                if c.get("sinais") and not sinal_enviado:
                    sinal_enviado = True
                    for k in range(c["sinais"]):
                        if k:
                            await asyncio.sleep(c.get("intervalo", 0.4))
                        await ws.send(montar_quadro(0xA3, b"\x02\x00"))
                if c.get("sinal") and not sinal_enviado:
                    sinal_enviado = True
                    respostas.append(montar_quadro(0xA3, b"\x02\x00"))
                for q in separar_quadros(m):
                    tipo, carga = q[2], q[3:-2]
                    dizer("ws %s %d" % (ip, tipo))
                    if tipo == LEITURA:
                        valores = c.get("valores", {})
                        pares = [(i, int(valores.get(str(i), 0))) for i in ler_ids(carga)]
                        respostas.append(montar_quadro(LEITURA, pares_em_bytes(pares)))
                    elif tipo == TEXTO and c.get("texto") is not None:
                        respostas.append(quadro_do_texto(c, eh_longo(carga)))
                for r in respostas:
                    await ws.send(r)
        except websockets.ConnectionClosed:
            pass

    servidores = []
    for ip, c in consoles.items():
        servidores.append(await websockets.serve(atender, ip, c.get("porta", 8088), ping_interval=None,
                                                 close_timeout=1))
    return servidores


def main():
    descricao = json.loads(sys.argv[1])
    consoles = descricao["consoles"]
    por_tipo = lambda t: [c for c in consoles if c["tipo"] == t]  # noqa: E731
    udp = Udp(por_tipo("udp"), descricao.get("porta_udp", 8086)) if por_tipo("udp") else None
    _tcps = [Tcp(c["ip"], c.get("porta", 8088)) for c in por_tipo("tcp")]
    _paginas = [servidor_de_pagina(c) for c in por_tipo("pagina")]
    laco = asyncio.new_event_loop()
    pronto = threading.Event()

    def rodar_ws():
        asyncio.set_event_loop(laco)
        laco.run_until_complete(servir_ws({c["ip"]: c for c in por_tipo("ws")}))
        pronto.set()
        laco.run_forever()

    threading.Thread(target=rodar_ws, daemon=True).start()
    pronto.wait(20)
    dizer("pronto")
    for linha in sys.stdin:
        p = linha.split()
        if len(p) == 2 and udp and p[0] in ("mudo", "fala"):
            (udp.mudos.add if p[0] == "mudo" else udp.mudos.discard)(p[1])
            dizer("feito %s %s" % (p[0], p[1]))


if __name__ == "__main__":
    main()
