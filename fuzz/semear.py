#!/usr/bin/env python3
"""Writes the seed inputs of fuzz/corpus/: the shapes the tests use, in each harness's input
form, and the reproducers of faults that were found (named `repro-*`). Run it after changing a
harness's input form; the files it writes are committed. Inputs the fuzzer found on its own may
sit beside them."""
import json
import os
import struct
import sys

RAIZ = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def gravar(harness, nome, dados):
    pasta = os.path.join(RAIZ, harness)
    os.makedirs(pasta, exist_ok=True)
    if isinstance(dados, str):
        dados = dados.encode()
    with open(os.path.join(pasta, nome), "wb") as f:
        f.write(dados)


# ---- encoders of the formats the harnesses read ----

def u8(v):
    return struct.pack("<B", v)


def u16(v):
    return struct.pack("<H", v)


def u32(v):
    return struct.pack("<I", v)


def curtos(b):
    if isinstance(b, str):
        b = b.encode()
    assert len(b) < 256
    return u8(len(b)) + b


def longos(b):
    return u16(len(b)) + b


def osc_texto(s):
    b = s.encode() if isinstance(s, str) else s
    return b + b"\0" * (4 - len(b) % 4)


def osc(endereco, *args):
    """An OSC message; arguments are int, float, str or bytes (a blob)."""
    if not args:
        return osc_texto(endereco)
    tags, corpo = ",", b""
    for a in args:
        if isinstance(a, bool):
            raise TypeError(a)
        if isinstance(a, int):
            tags += "i"
            corpo += struct.pack(">i", a)
        elif isinstance(a, float):
            tags += "f"
            corpo += struct.pack(">f", a)
        elif isinstance(a, str):
            tags += "s"
            corpo += osc_texto(a)
        else:
            tags += "b"
            corpo += struct.pack(">i", len(a)) + a + b"\0" * (-len(a) % 4)
    return osc_texto(endereco) + osc_texto(tags) + corpo


def crc16_modbus(b):
    crc = 0xFFFF
    for x in b:
        crc ^= x
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def quadro(tipo, carga):
    q = bytes([0x80, len(carga) + 3, tipo]) + carga
    c = crc16_modbus(q)
    return q + bytes([c >> 8, c & 0xFF])


def pares(*ps):
    return b"".join(struct.pack(">HH", i, v) for i, v in ps)


def ids(*xs):
    return b"".join(struct.pack(">H", i) for i in xs)


# ---- json: the strict reader (JSON-test-suite style: accepted, refused, either way) ----

def semear_json():
    y = {
        "y_objeto_com_repetidos": '{"a":1,"a":2,"b":[true,false,null]}',
        "y_numeros": "[0,-0,-0.0,1e308,4294967296,18446744073709551615,-9223372036854775808,1.5e-320]",
        "y_textos": r'["\u00e9\ud83c\udfb5","\"\\\/\b\f\n\r\t","\u0000"]',
        "y_registro": '{"a":255,"b":"x","c":[1,-2],"d":3.5}',
        "y_registro_array": '[7,null,[],1e39]',
        "y_pares": "[[1,2],[3,4,5],[6]]",
        "y_mapa": '{"k":-2147483648,"l":2147483647}',
        "y_profundo_127": "[" * 127 + "]" * 127,
        "y_espacos": ' \t\r\n{ "x" : [ ] } \n',
        "y_bom": "\ufeff{}",
    }
    n = {
        "n_virgula_final": "[1,]",
        "n_aspas_simples": "['a']",
        "n_nul_no_meio": "[1\0]",
        "n_dois_valores": "{} {}",
        "n_utf8_invalido": b'["\xff"]',
        "n_controle_no_texto": '["\x01"]',
        "n_hex": "0x10",
        "n_nan": "[NaN]",
    }
    i = {
        # Reproducers of the reader's refusals that must answer a call (see the shell harness).
        "repro-surrogato-solitario": r'["\ud83c"]',
        "repro-profundo-129": "[" * 129 + "]" * 129,
        "repro-numero-fora-do-alcance": "[1e400]",
        "i_numero_enorme": "-" + "9" * 400,
        "i_surrogato_invertido": r'"\udc00\ud800"',
    }
    for tabela in (y, n, i):
        for nome, t in tabela.items():
            gravar("json", nome, t)


# ---- x32: the X32 loop's tape (model, then steps; see fuzz/x32.cpp) ----

def x32_datagrama(b, outro=False):
    return u8(1 if outro else 0) + longos(b)


def x32_mensagem(endereco, *args):
    corpo = b""
    for a in args:
        if isinstance(a, int):
            corpo += u8(0) + u32(a & 0xFFFFFFFF)
        elif isinstance(a, float):
            corpo += u8(1) + struct.pack("<f", a)
        elif isinstance(a, str):
            corpo += u8(2) + curtos(a)
        else:
            corpo += u8(3) + curtos(a)
    return u8(2) + curtos(endereco) + u8(len(args)) + corpo


def x32_escrita_numero(caminho, v):
    return u8(3) + curtos(caminho) + u8(0) + struct.pack("<f", v)


def x32_escrita_json(caminho, texto):
    return u8(3) + curtos(caminho) + u8(3) + curtos(texto)


def x32_tempo(ms):
    return u8(4) + u16(ms)


XINFO = x32_datagrama(osc("/xinfo", "127.0.0.2", "palco", "X32", "4.06"))


def semear_x32():
    gravar("x32", "partida-e-identidade", u8(0) + XINFO + x32_tempo(10) + x32_tempo(500))
    gravar("x32", "sincronia-e-mudancas",
           u8(0) + XINFO
           + x32_datagrama(osc("/ch/01/mix/fader", 0.25)) + x32_datagrama(osc("/ch/01/config/name", "Bumbo"))
           + x32_datagrama(osc("/ch/01/eq/2/type", 3)) + x32_datagrama(osc("/ch/05/config/source", 65))
           + x32_datagrama(osc("/-prefs/rta/source", 4)) + x32_datagrama(osc("/status", "active"))
           + x32_datagrama(osc("/config/chlink/1-2", 1)) + x32_tempo(400) + x32_tempo(9000))
    blob = struct.pack("<i", 24) + b"".join(struct.pack("<f", k / 30) for k in range(24))
    gravar("x32", "medidores",
           u8(0) + XINFO + x32_datagrama(osc("/meters/0", blob)) + x32_datagrama(osc("/meters/1", blob))
           + x32_datagrama(osc("/meters/2", blob)) + x32_datagrama(osc("/meters/15", blob))
           + x32_datagrama(osc("/meters/0", 1)))
    gravar("x32", "xair-xr18",
           u8(1) + x32_datagrama(osc("/xinfo", "10.0.0.9", "palco", "XR18", "1.17"))
           + x32_mensagem("/ch/01/mix/fader", 0.5) + x32_mensagem("/meters/1", blob) + x32_tempo(20))
    gravar("x32", "escritas-da-pagina",
           u8(0) + XINFO + x32_escrita_numero("entrada/1/fader", -10.0)
           + x32_escrita_json("entrada/2/mute", "true") + x32_escrita_json("aux/3/nome", '"Monitor"')
           + x32_escrita_json("efeito/a/tipo", '{"nome":"HALL"}') + x32_tempo(40) + x32_tempo(400))
    gravar("x32", "pacote-de-outro-endereco", u8(0) + x32_datagrama(osc("/xinfo", "a", "b", "X32", "1"), outro=True))
    gravar("x32", "bundle",
           u8(0) + x32_datagrama(osc_texto("#bundle") + b"\0" * 8
                                 + struct.pack(">i", len(osc("/ch/02/mix/on", 0))) + osc("/ch/02/mix/on", 0)))
    # The link pair check wrapped in 32-bit arithmetic and wrote far past a 16-entry array.
    for forma in ("chlink", "buslink", "mtxlink"):
        gravar("x32", f"repro-{forma}-antes-do-xinfo", u8(0) + x32_datagrama(osc(f"/config/{forma}/4294967295-0", 1)))
        gravar("x32", f"repro-{forma}-ao-vivo", u8(0) + XINFO + x32_tempo(10)
               + x32_datagrama(osc(f"/config/{forma}/4294967295-0", 1)))
    gravar("x32", "repro-chlink-xair", u8(1) + x32_datagrama(osc("/config/chlink/4294967295-0", 1)))


# ---- maquina: the session machine's tape (set-up, then steps; see fuzz/maquina.cpp) ----

def maq_inicio(ponte=True, pedir_texto=False, iniciais=(), retomada=False):
    return (u8(ponte) + u8(pedir_texto) + u8(len(iniciais)) + b"".join(u16(i) for i in iniciais) + u8(retomada))


def maq_da_pagina(tipo, carga):
    return u8(2) + u8(tipo) + curtos(carga)


def maq_da_mesa(tipo, carga):
    return u8(3) + u8(tipo) + curtos(carga)


def maq_bruto_da_mesa(b):
    return u8(1) + curtos(b)


def maq_escrita(i, v, mascara=0, booleana=0):
    return u8(4) + u16(i) + u16(v) + u16(mascara) + u8(booleana)


def maq_leituras(*xs):
    return u8(5) + u8(len(xs)) + b"".join(u16(i) for i in xs)


def maq_tabela(*xs):
    return u8(6) + u8(len(xs)) + b"".join(u16(i) for i in xs)


def maq_bomba(pacote, intervalo):
    return u8(7) + curtos(pacote) + u16(intervalo) + u8(0) + u8(0) + u8(1) + u8(0)


def maq_tempo(ms):
    return u8(9) + u16(ms)


TEXTO = b"DEVNAME=Mesa\nFW_VER=1.2.3\nFW_BUILD=77\n\0"


def semear_maquina():
    gravar("maquina", "identidade-e-leituras",
           maq_inicio(ponte=False, pedir_texto=True, iniciais=(300, 301)) + maq_tempo(5)
           + maq_da_mesa(57, TEXTO) + maq_tempo(20) + maq_da_mesa(6, pares((300, 10), (301, 11)))
           + maq_tempo(20) + maq_da_mesa(6, pares((2, 0))) + maq_tempo(1600))
    gravar("maquina", "escrita-eco-e-reverte",
           maq_inicio(ponte=True) + maq_tempo(100) + maq_escrita(300, 1165) + maq_tempo(20)
           + maq_da_mesa(3, pares((300, 1000))) + maq_tempo(300) + maq_tempo(300) + maq_tempo(300))
    gravar("maquina", "tabela-sem-resposta",
           maq_inicio(ponte=True) + maq_tabela(*range(1000, 1060)) + maq_tempo(300) + maq_tempo(300)
           + maq_tempo(300) + maq_tempo(900))
    gravar("maquina", "quadros-da-pagina",
           maq_inicio(ponte=True) + maq_da_pagina(3, pares((10, 1), (11, 2))) + maq_da_pagina(6, ids(2))
           + maq_da_pagina(37, pares((12, 3))) + maq_da_pagina(57, b"  \0") + u8(0) + curtos(b"\x80\x05\x03")
           + maq_tempo(15) + maq_da_mesa(37, pares((12, 4))) + maq_bruto_da_mesa(quadro(6, pares((2, 0))) * 2))
    gravar("maquina", "bomba",
           maq_inicio(ponte=True) + maq_bomba(quadro(6, ids(500, 501)), 38) + maq_tempo(40)
           + maq_da_mesa(6, pares((500, 1), (501, 2))) + maq_tempo(40) + u8(8) + maq_tempo(40))
    gravar("maquina", "sem-ponte-notificacoes",
           maq_inicio(ponte=False) + maq_tempo(10) + maq_da_mesa(3, pares((40, 1), (41, 2)))
           + maq_da_mesa(37, pares((40, 2))) + maq_leituras(40, 41) + maq_tempo(260) + maq_tempo(3000))
    # A page frame repeating an id: the index into the writes in flight assumed one per pair.
    gravar("maquina", "repro-id-repetido", maq_inicio(ponte=True) + maq_da_pagina(3, pares((300, 1), (300, 2))))
    gravar("maquina", "repro-id-repetido-com-escrita-em-voo",
           maq_inicio(ponte=True) + maq_tempo(100) + maq_escrita(7, 70) + maq_tempo(20)
           + maq_da_pagina(3, pares((300, 1), (300, 2), (300, 3))))


# ---- plano: JSON texts of the plan's records, as the plan tests write them ----

MASTER = {"volume_db": 0, "saida_l": 0, "saida_r": 1}


def semear_plano():
    faixa = {"id": "f1", "mudo": False, "solo": False, "volume_db": 0, "pan": 0, "saida": {"tipo": "master"},
             "regioes": [{"id": "r1", "arquivo": "Audio/a.wav", "inicio": 10, "offset": 20, "duracao": 3,
                          "fade_in": 4, "fade_out": 5, "ganho_db": 0}],
             "sends": [{"destino": "B1", "volume_db": -6, "pre": False}],
             "cadeia": [{"tipo": "comp", "limiar_db": -18, "razao": 4, "ataque_ms": 10, "solta_ms": 120,
                         "ganho_db": 3},
                        {"tipo": "gate", "limiar_db": -50, "faixa_db": -80, "ataque_ms": 1, "segura_ms": 20,
                         "solta_ms": 100},
                        {"tipo": "delay", "tempo_ms": 250, "realimentacao": 0.3, "corte_hz": 4000, "mix": 0.25},
                        {"tipo": "eq-qz", "bandas": [{"tipo": {"tilt": None}, "freq_hz": 8000, "ganho_db": -4,
                                                      "q": 0.7, "canal": {"side": None}}]}]}
    planos = {
        "minimo": {"taxa": 48000, "faixas": [], "master": MASTER},
        "completo": {"taxa": 48000, "faixas": [faixa], "master": MASTER,
                     "clique": {"trechos": [{"inicio": 0, "bpm": 120, "tempos": 4}], "volume_db": -6},
                     "buses": [{"id": "B1", "volume_db": -2, "saida": {"tipo": "master"}, "cadeia": []}],
                     "analise": {"dono": "__master", "posicao": 0}, "medidores_de_pasta": [["m"]]},
        "forma-de-array": [48000, [], MASTER, None, [], None, []],
        "taxa-zero": {"taxa": 0, "faixas": [faixa], "master": MASTER},
        "roteiro": {"musicas": [{"id": "m", "inicio": 0, "fim": 10, "partes": [[0, 10]],
                                 "passos": [{"parte": 0, "depois": {"tipo": "parar"}}]}]},
        "fade-da-banda": {"duracao": 30, "ganho_db": -3, "curva_in": 0.5, "curva_out": -1, "normalizar_db": 2.25,
                          "ate_loop": 90},
        "cadeia": faixa["cadeia"],
        "comp-extremo": {"tipo": "comp", "limiar_db": -18, "razao": 4, "ataque_ms": 10, "solta_ms": 120,
                         "ganho_db": 1e39, "entrada_db": 771},
    }
    for nome, v in planos.items():
        gravar("plano", nome, json.dumps(v, separators=(",", ":")))
    gravar("plano", "chave-repetida", '{"taxa":48000,"faixas":[],"taxa":44100,"master":{"volume_db":0,"saida_l":0,"saida_r":1}}')
    # The reader reserved room for a whole array before reading any element: ten thousand
    # two-byte elements asked for 4.4 MB of tracks.
    gravar("plano", "repro-array-enorme-de-faixas",
           '{"taxa":48000,"faixas":[' + ",".join(["0"] * 10000) + '],"master":{"volume_db":0,"saida_l":0,"saida_r":1}}')


SEMEADORES = {
    "plano": semear_plano,
    "json": semear_json,
    "x32": semear_x32,
    "maquina": semear_maquina,
}

if __name__ == "__main__":
    for nome in sys.argv[1:] or SEMEADORES:
        SEMEADORES[nome]()
