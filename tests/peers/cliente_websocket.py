"""A WebSocket client for the test peers (python3-websockets): its own event loop on a thread,
a reader that hands every message to `chegou` under a condition, and waits with a deadline.

    class Telefone(ClienteWebSocket):
        def chegou(self, m, agora): ...        # under the condition; waiters are woken after it
        def relato(self): ...                  # what a timed-out wait prints of what was seen
"""
import asyncio
import threading
import time

import websockets


class ClienteWebSocket:
    def __init__(self, endereco, prazo=10, **opcoes):
        self.fechado = False
        self.codigo_do_fim = None
        self._tomadas = set()
        self._cv = threading.Condition()
        self._laco = asyncio.new_event_loop()
        self._fio = threading.Thread(target=self._laco.run_forever, daemon=True)
        self._fio.start()

        async def conectar():
            return await websockets.connect(endereco, open_timeout=prazo, ping_interval=None,
                                            max_size=2 ** 20, **opcoes)
        self.ws = self._rodar(conectar(), prazo)
        self._leitor = asyncio.run_coroutine_threadsafe(self._ler(), self._laco)

    def chegou(self, m, agora):
        raise NotImplementedError

    def relato(self):
        return ""

    def _rodar(self, coro, prazo=10):
        return asyncio.run_coroutine_threadsafe(coro, self._laco).result(prazo)

    async def _ler(self):
        try:
            async for m in self.ws:
                agora = time.monotonic()
                with self._cv:
                    self.chegou(m, agora)
                    self._cv.notify_all()
        except websockets.ConnectionClosed:
            pass
        finally:
            with self._cv:
                self.fechado = True
                self.codigo_do_fim = self.ws.close_code
                self._cv.notify_all()

    def esperar(self, condicao, prazo=10):
        fim = time.monotonic() + prazo
        with self._cv:
            while True:
                r = condicao()
                if r:
                    return r
                resta = fim - time.monotonic()
                if resta <= 0:
                    raise TimeoutError("%s saw: %s (closed: %s)" % (type(self).__name__, self.relato(), self.fechado))
                self._cv.wait(resta)

    def esperar_fim(self, prazo=10):
        return self.esperar(lambda: self.fechado, prazo)

    def fechar(self):
        try:
            self._rodar(self.ws.close(), 5)
        except Exception:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.fechar()
        self._laco.call_soon_threadsafe(self._laco.stop)
        self._fio.join(5)
