"""A musician's phone for the in-ear-monitor host (python3-websockets): finds the host over UDP,
opens the WebSocket on TCP 8099, joins, sends mix edits and keeps everything the host sends.

    achar_sessao("127.0.0.1")                    # the host's answer to "QZIEM?" as a dict, or None
    with Telefone("127.0.0.1") as t:
        t.entrar("dev-1", "IEM-ABCD", nome="Ana")
        t.esperar_tipo("waiting")                  # the first message of that type not yet taken
        t.enviar({"type": "aux_send", "channel": 3, "value": 1200, "s": 1})
        t.recebidas                               # every message as a dict, in order
        t.fechado                                 # the host closed the connection
"""
import json
import socket
import time

from cliente_websocket import ClienteWebSocket


PORTA = 8099


def achar_sessao(host, codigo=None, porta=PORTA, prazo=2.0):
    """Sends the discovery query; the answer's JSON (bare query) or True (query with a code)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    consulta = b"QZIEM?" + (codigo.encode() if codigo else b"")
    fim = time.monotonic() + prazo
    try:
        while time.monotonic() < fim:
            s.sendto(consulta, (host, porta))
            try:
                dados, _ = s.recvfrom(2048)
            except socket.timeout:
                continue
            if not dados.startswith(b"QZIEM!"):
                continue
            return True if codigo else json.loads(dados[6:].decode())
        return None
    finally:
        s.close()


class Telefone(ClienteWebSocket):
    def __init__(self, host, porta=PORTA, prazo=10):
        self.recebidas = []
        super().__init__("ws://%s:%d/" % (host, porta), prazo)

    def chegou(self, m, agora):
        self.recebidas.append(json.loads(m) if isinstance(m, str) else m)

    def relato(self):
        return repr(self.recebidas[-8:])

    def enviar(self, m):
        self._rodar(self.ws.send(m if isinstance(m, str) else json.dumps(m)))

    def entrar(self, dispositivo, codigo, nome="", token=None, protocolo=None, **extra):
        m = {"type": "join", "device_id": dispositivo, "code": codigo, "name": nome}
        if token is not None:
            m["ownership_token"] = token
        if protocolo is not None:
            m["protocolo"] = protocolo
        m.update(extra)
        self.enviar(m)

    def esperar_tipo(self, tipo, prazo=10):
        """The first message of that type that no earlier call took."""
        def achar():
            for i, m in enumerate(self.recebidas):
                if i not in self._tomadas and isinstance(m, dict) and m.get("type") == tipo:
                    self._tomadas.add(i)
                    return m
            return None
        return self.esperar(achar, prazo)

    def do_tipo(self, tipo):
        with self._cv:
            return [m for m in self.recebidas if isinstance(m, dict) and m.get("type") == tipo]
