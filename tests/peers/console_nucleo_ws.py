"""The WebSocket side of the simulated console of the maker's link, for tests.

Listens on 127.0.0.1 (port 0 picks a free one) and answers at any path. Each binary message
from the program goes to `MesaSimulada.receber` (a message may carry several frames); the
frames it answers travel back together in one binary message. Text messages are ignored.

    console_nucleo_ws.py [--porta N] [--ip 127.0.0.1|::1|ADDRESS] [--modo MODO] [--primeira N] [--texto]
                         [--atraso-ms N]

Modes, applied to every connection once its upgrade is done:
    normal       the first binary message (--primeira frames: 1 hello, 2 adds a change
                 notice, 3 adds the reply to a read of id 2), then serve
    calada       never sends the first message; serves what it is asked
    surda        sends the first message, then reads nothing more (a close is never answered)
    recusa-1008  closes with code 1008 (after --atraso-ms)
    cheia-1013   closes with code 1013 (the console is full)
    sem-codigo   closes with a close frame that carries no code
    fecha-ja     drops the TCP connection without a close frame
--texto sends a text message (and a ping) before the first binary message.

Standard output, one line each, flushed: "porta N" once listening, "pedido HOST PATH" (the
upgrade request's Host header and path) and "aberta" per upgraded connection, "recebida N" per binary message from the program (N frames), "fechada CODE" when
a connection ends (CODE is the close code the program sent, 1005 for a close without a code,
or "sem-close" when no close frame came).

Standard input, one command a line: "notificar ID VALOR" (a change notice to every open
connection), "enviar HEX" (raw bytes as one binary message), "fechar CODE" | "fechar
sem-codigo" | "fechar tcp" (every open connection), "texto" (a text message to each),
"modo MODO [ATRASO_MS]" (the mode and delay of the connections that come next), "escritas"
(prints "escritas ID:VALOR ..." with every pair the program wrote, in order).
End of input stops the console and drops its connections.
"""
import argparse
import asyncio
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import websockets  # noqa: E402
from websockets.frames import Close  # noqa: E402
from console_nucleo import (LEITURA, OLA, PARES, MesaSimulada, montar_quadro, pares_em_bytes,  # noqa: E402
                            separar_quadros)


def dizer(texto):
    sys.stdout.write(texto + "\n")
    sys.stdout.flush()


def primeira_mensagem(mesa, n):
    quadros = [montar_quadro(OLA, mesa.ola),
               montar_quadro(PARES, pares_em_bytes([(1, mesa.valor(1) or 0)])),
               montar_quadro(LEITURA, pares_em_bytes([(2, mesa.valor(2) or 0)]))]
    return b"".join(quadros[:max(1, min(n, 3))])


async def fechar_sem_codigo(ws):
    await ws.write_close_frame(Close(1005, ""), b"")
    await ws.wait_closed()


async def fechar_tcp(ws):
    ws.transport.close()
    await ws.wait_closed()


class ConsoleWs:
    def __init__(self, args):
        self.args = args
        self.mesa = MesaSimulada(tamanho=args.tamanho)
        self.abertas = set()
        self.modo, self.atraso_ms = args.modo, args.atraso_ms

    async def atender(self, ws, *_):
        self.abertas.add(ws)
        dizer("pedido %s %s" % (ws.request_headers.get("Host"), ws.path))
        dizer("aberta")
        try:
            await self.conduzir(ws)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.abertas.discard(ws)
            recebido = ws.close_rcvd
            dizer("fechada %s" % (recebido.code if recebido is not None else "sem-close"))

    async def conduzir(self, ws):
        modo, atraso = self.modo, self.atraso_ms / 1000.0
        if modo not in ("normal", "calada", "surda"):
            if atraso:
                await asyncio.sleep(atraso)
            if modo == "recusa-1008":
                await ws.close(1008)
            elif modo == "cheia-1013":
                await ws.close(1013)
            elif modo == "sem-codigo":
                await fechar_sem_codigo(ws)
            elif modo == "fecha-ja":
                await fechar_tcp(ws)
            return
        if self.args.texto:
            await ws.send("ola")
            await ws.ping()
        if modo != "calada":
            await ws.send(primeira_mensagem(self.mesa, self.args.primeira))
        if modo == "surda":
            ws.transport.pause_reading()
            await ws.wait_closed()
            return
        async for mensagem in ws:
            if isinstance(mensagem, str):
                continue
            dizer("recebida %d" % len(separar_quadros(mensagem)))
            respostas = self.mesa.receber(mensagem)
            if respostas:
                await ws.send(b"".join(respostas))

    async def comando(self, linha):
        partes = linha.split()
        if not partes:
            return
        if partes[0] == "notificar":
            quadro = self.mesa.notificar([(int(partes[1]), int(partes[2]))])
            acao = lambda ws: ws.send(quadro)  # noqa: E731
        elif partes[0] == "enviar":
            acao = lambda ws: ws.send(bytes.fromhex(partes[1]))  # noqa: E731
        elif partes[0] == "texto":
            acao = lambda ws: ws.send("texto da mesa")  # noqa: E731
        elif partes[0] == "fechar" and partes[1] == "sem-codigo":
            acao = fechar_sem_codigo
        elif partes[0] == "fechar" and partes[1] == "tcp":
            acao = fechar_tcp
        elif partes[0] == "fechar":
            acao = lambda ws: ws.close(int(partes[1]))  # noqa: E731
        else:
            acao = None
        if partes[0] == "escritas":  # what the program wrote so far, as "escritas ID:VALOR ..."
            dizer(" ".join(["escritas"] + ["%d:%d" % e for e in self.mesa.escritas]))
        if partes[0] == "modo":
            self.modo = partes[1]
            self.atraso_ms = int(partes[2]) if len(partes) > 2 else 0
        for ws in list(self.abertas) if acao else []:
            try:
                await acao(ws)
            except websockets.ConnectionClosed:
                pass  # a connection that was ending anyway
        dizer("feito %s" % partes[0])

    async def rodar(self):
        laco = asyncio.get_running_loop()
        linhas = asyncio.Queue()

        def ler_entrada():
            for linha in sys.stdin:
                laco.call_soon_threadsafe(linhas.put_nowait, linha)
            laco.call_soon_threadsafe(linhas.put_nowait, None)

        async with websockets.serve(self.atender, self.args.ip, self.args.porta, ping_interval=None,
                                    close_timeout=2) as servidor:
            dizer("porta %d" % servidor.sockets[0].getsockname()[1])
            threading.Thread(target=ler_entrada, daemon=True).start()
            while True:
                linha = await linhas.get()
                if linha is None:
                    break
                await self.comando(linha)
            for ws in list(self.abertas):  # a console that stops takes its connections with it
                ws.transport.abort()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--porta", type=int, default=0)
    p.add_argument("--ip", default="127.0.0.1")  # 127.0.0.1, ::1, or an address of a test's namespace
    p.add_argument("--modo", default="normal",
                   choices=["normal", "calada", "surda", "recusa-1008", "cheia-1013", "sem-codigo", "fecha-ja"])
    p.add_argument("--primeira", type=int, default=1)
    p.add_argument("--texto", action="store_true")
    p.add_argument("--atraso-ms", type=int, default=0)
    p.add_argument("--tamanho", type=int, default=64)
    asyncio.run(ConsoleWs(p.parse_args()).rodar())


if __name__ == "__main__":
    main()
