"""What a WebSocket client written from RFC 6455 alone needs of the protocol itself: the accept
key a server must answer with, and a masked frame. The raw phones and strangers of the tests
build their connections on these, so that each has only its own behaviour to say."""
import base64
import hashlib
import os
import struct

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"  # RFC 6455, section 1.3


def aceite(chave):
    """The Sec-WebSocket-Accept value for the request's Sec-WebSocket-Key `chave` (bytes)."""
    return base64.b64encode(hashlib.sha1(chave + GUID).digest())


def quadro_mascarado(opcode, carga):
    """One final frame of `opcode` carrying `carga`, masked as a client must send it."""
    mascara = os.urandom(4)
    n = len(carga)
    if n < 126:
        cab = struct.pack("!BB", 0x80 | opcode, 0x80 | n)
    elif n < 65536:
        cab = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, n)
    else:
        cab = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, n)
    return cab + mascara + bytes(b ^ mascara[i % 4] for i, b in enumerate(carga))
