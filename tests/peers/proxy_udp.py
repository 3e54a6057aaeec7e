"""A UDP relay on loopback between one client and a server, that can lose every datagram both
ways for a while: the network of a console whose cable is out for a few seconds.

    with ProxyUdp(("127.0.0.1", mesa.porta)) as p:   # the client talks to p.porta
        p.cortar(6.0)                                # from now on, 6 s of silence both ways
        p.cortar_apos(lambda d: d.startswith(b"/xremote\\0"), 1.5)  # after the next such datagram

The server sees the relay's own socket as its client; replies go back to the client last heard.
`cortes` lists each cut as (start, end) in time.monotonic(); `perdidos` counts what was dropped.
"""
import select
import socket
import threading
import time


class ProxyUdp:
    def __init__(self, destino, host="127.0.0.1"):
        self.destino = destino
        self._fora = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # the client's side
        self._fora.bind((host, 0))
        self._dentro = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # toward the server
        self._dentro.bind((host, 0))
        self.host, self.porta = self._fora.getsockname()
        self._trava = threading.Lock()
        self._cliente = None
        self._ate = 0.0
        self._gatilho = None  # (condition on a client's datagram, seconds)
        self.cortes = []
        self.perdidos = 0
        self._fim = False
        self._fio = threading.Thread(target=self._servir, daemon=True)
        self._fio.start()

    def cortar(self, segundos):
        with self._trava:
            self._comecar(segundos)

    def cortar_apos(self, condicao, segundos):
        """The cut starts right after the next client datagram that satisfies the condition."""
        with self._trava:
            self._gatilho = (condicao, segundos)

    def cortado(self):
        with self._trava:
            return time.monotonic() < self._ate

    def esperar_fim_do_corte(self, prazo=30):
        fim = time.monotonic() + prazo
        while time.monotonic() < fim:
            with self._trava:
                if self.cortes and time.monotonic() >= self._ate:
                    return self.cortes[-1]
            time.sleep(0.01)
        raise TimeoutError("no cut ended")

    def _comecar(self, segundos):
        agora = time.monotonic()
        self._ate = agora + segundos
        self.cortes.append((agora, self._ate))

    def _servir(self):
        while not self._fim:
            try:
                prontos, _, _ = select.select([self._fora, self._dentro], [], [], 0.05)
            except (OSError, ValueError):
                return
            for s in prontos:
                try:
                    dados, de = s.recvfrom(65536)
                except OSError:
                    continue
                with self._trava:
                    if s is self._fora:
                        self._cliente = de
                    perdido = time.monotonic() < self._ate
                    if perdido:
                        self.perdidos += 1
                    cliente = self._cliente
                    disparar = None
                    if not perdido and s is self._fora and self._gatilho and self._gatilho[0](dados):
                        disparar, self._gatilho = self._gatilho[1], None
                if perdido:
                    continue
                try:
                    if s is self._fora:
                        self._dentro.sendto(dados, self.destino)
                    elif cliente:
                        self._fora.sendto(dados, cliente)
                except OSError:
                    pass
                if disparar is not None:
                    with self._trava:
                        self._comecar(disparar)

    def fechar(self):
        self._fim = True
        self._fio.join()
        self._fora.close()
        self._dentro.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.fechar()
