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


# ---- x32: the X32 loop's tape (model, then steps; see src/mesas/x32/fuzz/x32.cpp) ----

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


# ---- quadro and texto_do_aparelho: link frames and device texts ----

UID = "0123456789ABCDEF01234567"


def semear_quadro():
    gravar("quadro", "ola", quadro(0, b"\x01\x02"))
    gravar("quadro", "pares", quadro(3, pares((300, 1165), (301, 0))))
    gravar("quadro", "resposta-de-leitura-e-keep-alive", quadro(6, pares((2, 0))) + quadro(6, pares((10, 5), (11, 6))))
    gravar("quadro", "texto", quadro(57, b"DEVNAME=Mesa\nFW_VER=1.0\n\0"))
    gravar("quadro", "medidores", quadro(70, bytes(range(60))))
    gravar("quadro", "crc-errado-no-segundo", quadro(37, pares((1, 2))) + quadro(3, pares((3, 4)))[:-1] + b"\0")
    gravar("quadro", "cortado", quadro(164, b"")[:4])
    gravar("quadro", "maximo", quadro(163, bytes(252)))


def semear_texto_do_aparelho():
    gravar("texto_do_aparelho", "curto", b"DEVNAME=Mesa PXQ32CH\nFW_VER=2.5.0\nFW_BUILD=1234\n\0")
    gravar("texto_do_aparelho", "longo-com-uid", b"DEVNAME=Z\0UNIT_ID=" + UID.encode() + b"\rCONS_ID=rk5j-7rrp\n")
    gravar("texto_do_aparelho", "uid-sem-codigo", ("UNIT_ID=" + UID.lower()).encode())
    gravar("texto_do_aparelho", "uid-e-codigo-que-nao-casam", ("UNIT_ID=" + UID + "\nCONS_ID=AAAA-BBBB").encode())
    gravar("texto_do_aparelho", "so-brancos-e-iguais", b" = \n==\r\n\t=x\n")
    gravar("texto_do_aparelho", "quadro-inteiro", quadro(57, b"DEVNAME=\xff\xfeMesa\nFW_VER= 1 \n"))


# ---- osc: datagrams of X32 and X-Air consoles ----

def semear_osc():
    gravar("osc", "xinfo", osc("/xinfo", "127.0.0.2", "palco", "X32", "4.06"))
    gravar("osc", "sem-argumentos", osc("/xinfo"))
    gravar("osc", "tipos", osc("/ch/01/mix/fader", 0.75) + b"")
    gravar("osc", "blob", osc("/meters/1", struct.pack("<i", 3) + struct.pack("<3f", 0.1, 0.2, 0.3)))
    gravar("osc", "etiquetas-sem-argumento", osc_texto("/x") + osc_texto(",TFNIi") + struct.pack(">i", 7))
    interno = osc("/a", 1)
    pacote = osc_texto("#bundle") + b"\0" * 8 + struct.pack(">i", len(interno)) + interno
    for _ in range(5):
        pacote = osc_texto("#bundle") + b"\0" * 8 + struct.pack(">i", len(pacote)) + pacote
    gravar("osc", "bundles-aninhados", pacote)
    gravar("osc", "tamanho-negativo", osc_texto("#bundle") + b"\0" * 8 + struct.pack(">i", -4) + interno)
    gravar("osc", "texto-sem-fim", osc_texto("/s") + osc_texto(",s") + b"abc")


# ---- diario: the recorder's journal ----

def diario(parada="null", faixas=None):
    faixas = faixas if faixas is not None else [("01 Voz.wav", 0, "Voz"), ("02 Violão.wav", 5, 'Violão "do" C:\\')]
    corpo = {
        "formato": "qz-studio-gravando", "versao": 1, "aparelho": "Mesa PXQ32CH", "taxa": 48000, "canais": 32,
        "faixas": [{"arquivo": a, "canal": c, "nome": n} for a, c, n in faixas],
        "quadros_confirmados": 96000, "quadros_perdidos": 0, "quadros_de_lacuna": 0, "sobrecargas": 0,
        "iniciado_em_ms": 1767225600123,
    }
    texto = json.dumps(corpo, indent=2, ensure_ascii=False)
    return texto[:-2] + ',\n  "parada": ' + parada + "\n}"


def semear_diario():
    gravar("diario", "em-curso", diario())
    gravar("diario", "parou-pelo-disco", diario('{"tipo": "disco", "detalhe": "No space left on device\\n\\t\\u0001"}'))
    gravar("diario", "cabo-saiu", diario('{"tipo": "cabo_saiu"}'))
    gravar("diario", "faixa-fora-da-pasta", diario(faixas=[("../fora.wav", 0, "x")]))
    gravar("diario", "sem-faixas", diario(faixas=[]))


# ---- wav: track files after a crash; picos: WAV files and stored peaks ----

def fmt_pcm(taxa, canais=1, bits=24, etiqueta=1):
    bloco = canais * bits // 8
    return b"fmt " + struct.pack("<IHHIIHH", 16, etiqueta, canais, taxa, taxa * bloco, bloco, bits)


def cabecalho_de_faixa(taxa, quadros, espelhado=False, rf64=False):
    dados = quadros * 3
    if rf64:
        lixo = b"ds64" + struct.pack("<IQQQI", 28, dados + 72, dados, quadros, 0)
        topo = b"RF64" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE"
        tamanho_dos_dados = 0xFFFFFFFF
    else:
        lixo = b"JUNK" + struct.pack("<I", 28) + bytes(28)
        topo = b"RIFF" + struct.pack("<I", dados + 72) + b"WAVE"
        tamanho_dos_dados = dados
    meio = fmt_pcm(taxa) + lixo if espelhado else lixo + fmt_pcm(taxa)
    h = topo + meio + b"data" + struct.pack("<I", tamanho_dos_dados)
    assert len(h) == 80, len(h)
    return h


def semear_wav():
    amostras = bytes(range(30))
    gravar("wav", "faixa-de-dez-quadros", cabecalho_de_faixa(48000, 10) + amostras)
    gravar("wav", "morreu-no-meio-de-uma-amostra", cabecalho_de_faixa(48000, 0) + amostras + b"\x01")
    gravar("wav", "espelhada", cabecalho_de_faixa(44100, 4, espelhado=True) + amostras)
    gravar("wav", "rf64", cabecalho_de_faixa(96000, 10, rf64=True) + amostras)
    gravar("wav", "taxa-zero", cabecalho_de_faixa(0, 10) + amostras)
    gravar("wav", "so-o-comeco", cabecalho_de_faixa(48000, 10)[:40])


def wav_simples(taxa, canais, bits, quadros, etiqueta=1):
    dados = bytes((k * 37) & 0xFF for k in range(quadros * canais * bits // 8))
    corpo = b"WAVE" + fmt_pcm(taxa, canais, bits, etiqueta) + b"data" + struct.pack("<I", len(dados)) + dados
    return b"RIFF" + struct.pack("<I", len(corpo)) + corpo


def arquivo_de_picos(n):
    return b"QZPICOS1" + bytes(16) + struct.pack("<IQ", 256, 2 * n) + bytes((k * 7) & 0xFF for k in range(2 * n))


def semear_picos():
    for nome, wav in {
        "pcm16-estereo": wav_simples(44100, 2, 16, 600),
        "pcm24-mono": wav_simples(48000, 1, 24, 300),
        "float32": wav_simples(48000, 1, 32, 300, etiqueta=3),
        "pcm32": wav_simples(48000, 2, 32, 10),
        "extensivel": wav_simples(48000, 1, 16, 10, etiqueta=0xFFFE),
        "rf64": cabecalho_de_faixa(48000, 10, rf64=True) + bytes(30),
    }.items():
        gravar("picos", nome, u8(1) + longos(wav) + arquivo_de_picos(3))
    gravar("picos", "picos-com-contagem-mentirosa",
           u8(3) + longos(wav_simples(8000, 1, 16, 256)) + arquivo_de_picos(1)[:28] + struct.pack("<Q", 1 << 62))


# ---- documento: project documents and names ----

def documento(**extra):
    d = {"formato": "qz-studio", "versao": 1, "id": "0b6f6c1e-8a8b-4c1f-9d53-2f1e4c3a5b7d",
         "nome": "Ensaio \"ao\tvivo\u0001 ção/", "tipo": "passagem", "criado_em": "2025-03-14", "tomadas": [],
         "sessao": None}
    d.update(extra)
    return json.dumps(d, indent=2, ensure_ascii=False)


def semear_documento():
    gravar("documento", "novo", documento())
    tomada = {"numero": 7, "aparelho": "Mesa USB", "taxa": 44100, "quadros": 10,
              "faixas": [{"canal": 2, "nome": "Baixo", "arquivo": "Audio/Take 7/Baixo.wav"}]}
    sessao = {"z": [], "a": {"y": 1, "b": -2},
              "faixas": [{"fone": False, "regioes": [{"arquivo": "Audio/a.wav", "inicio": 0, "offset": 0, "duracao": 10}]},
                         {"fone": True, "regioes": []}]}
    gravar("documento", "com-tomada-e-sessao", documento(tomadas=[tomada], sessao=sessao))
    gravar("documento", "chave-repetida", '{"formato":"qz-studio","versao":1,"versao":2,"nome":"x"}')
    gravar("documento", "outro-formato", '{"formato":"outro","versao":1}')
    gravar("documento", "profundo", '{"formato":"qz-studio","versao":1,"sessao":' + "[" * 126 + "]" * 126 + "}")
    gravar("documento", "nome-com-proibidos", 'Show: "ao vivo" / 2025 *final*  ')
    # A reserved name cleaned twice got its suffix twice.
    gravar("documento", "repro-nome-reservado-limpo-de-novo", "Aux.mix")


# ---- captura: device packets and timestamps ----

def cap_inicio(canais, taxa, anel=0):
    return u8(canais - 1) + u32(taxa) + u8(anel)


def cap_pacote(quadros, amostra=0.25, tempo=True, modo=0, valor=0, parcial=0):
    corpo = u8(0) + u16(quadros) + u8(parcial) + struct.pack("<f", amostra) + u8(tempo) + u8(modo)
    if modo in (1, 2, 3):
        corpo += u32(valor)
    return corpo


def cap_tirar(quadros):
    return u8(1) + u16(quadros)


def semear_captura():
    passo = cap_pacote(480) * 3 + cap_tirar(2000)
    gravar("captura", "em-passo", cap_inicio(2, 48000) + passo * 3)
    gravar("captura", "lacuna-curta", cap_inicio(2, 48000) + cap_pacote(480) + cap_pacote(480, modo=1, valor=20_000_000)
           + cap_tirar(5000))
    gravar("captura", "relogio-para-tras", cap_inicio(1, 44100) + cap_pacote(441) + cap_pacote(441, modo=3, valor=5_000_000))
    gravar("captura", "anel-cheio", cap_inicio(8, 192000, 0) + cap_pacote(2048) * 8 + cap_tirar(100) + cap_pacote(2048))
    gravar("captura", "sem-tempo-e-parcial", cap_inicio(3, 0) + cap_pacote(10, tempo=False, parcial=2) + cap_pacote(0))
    # One wrong timestamp, 10^12 frames ahead at 48 kHz: the recorder filled the disk with silence.
    salto = (10 ** 12 * 10 ** 9 // 48000) >> 32
    gravar("captura", "repro-salto-de-tempo", cap_inicio(2, 48000) + cap_pacote(480) + cap_pacote(480, modo=2, valor=salto)
           + cap_tirar(1000))


# ---- ucnet, studiolive: what StudioLive consoles send ----

def ucnet(tipo, carga, endereco=0x0065006A):
    return b"UC\0\1" + u16((len(carga) + 6) & 0xFFFF) + tipo.encode() + u32(endereco) + carga


def pv(chave, v):
    return ucnet("PV", chave.encode() + b"\0\0\0" + struct.pack("<f", v))


def ps(chave, t):
    return ucnet("PS", chave.encode() + b"\0\0\0" + t.encode() + b"\0")


def pc(chave, v):
    return ucnet("PC", chave.encode() + b"\0\0\0" + u32(v))


def ub_int(v):
    if -128 <= v <= 127:
        return b"i" + struct.pack(">b", v)
    if -32768 <= v <= 32767:
        return b"I" + struct.pack(">h", v)
    return b"l" + struct.pack(">i", v)


def ub_texto(t):
    b = t.encode()
    return ub_int(len(b)) + b


def ubjson(v):
    if v is None:
        return b"Z"
    if v is True:
        return b"T"
    if v is False:
        return b"F"
    if isinstance(v, int):
        return ub_int(v)
    if isinstance(v, float):
        return b"D" + struct.pack(">d", v)
    if isinstance(v, str):
        return b"S" + ub_texto(v)
    if isinstance(v, list):
        return b"[" + b"".join(ubjson(e) for e in v) + b"]"
    return b"{" + b"".join(ub_texto(k) + ubjson(e) for k, e in v.items()) + b"}"


def arvore_sl(canais=2):
    linhas = {f"ch{i}": {"values": {"name": str(i), "username": f"Canal {i}", "volume": 0.5, "mute": 0, "pan": 0.5,
                                    "aux1": 0.0, "assign_aux1": 1}} for i in range(1, canais + 1)}
    return {"id": "Synchronize",
            "children": {"global": {"values": {"mixer_name": "StudioLive 32S", "mixer_version": "2.7.1"}},
                         "line": {"children": linhas},
                         "aux": {"children": {"ch1": {"values": {"name": "1", "username": "Aux 1"}}}},
                         "main": {"children": {"ch1": {"values": {"volume": 0.735}}}},
                         "geq": {"children": {"ch1": {"values": {"sources": ["line/ch1", "aux/ch1"]}}}}}}


def medidores_sl():
    valores = [k * 100 for k in range(8)]
    corpo = b"levl" + b"\0\0" + u16(len(valores)) + b"".join(u16(v) for v in valores) + u8(2)
    corpo += bytes([0, 0]) + u16(0) + u16(4) + bytes([4, 0]) + u16(4) + u16(4)
    return ucnet("MS", corpo)


def zb(dados):
    import zlib
    z = zlib.compress(dados)
    return ucnet("ZB", u32(len(z)) + z)


def semear_ucnet():
    estado = ubjson(arvore_sl())
    gravar("ucnet", "parametros", pv("line/ch3/mute", 1.0) + ps("aux/ch2/username", "Monitor") + pc("line/ch1/src", 7))
    gravar("ucnet", "estado-ubjson", estado)
    gravar("ucnet", "estado-zb", zb(estado))
    gravar("ucnet", "medidores", medidores_sl())
    meio = len(estado) // 2
    gravar("ucnet", "pedacos-ck", ucnet("CK", u32(0) + u32(0) + u32(len(estado)) + u32(meio) + estado[:meio])
           + ucnet("CK", u32(0) + u32(meio) + u32(len(estado)) + u32(len(estado) - meio) + estado[meio:]))
    gravar("ucnet", "ubjson-dialeto", b"{" + ub_texto("a") + b"N" + ub_texto("b") + b"H" + ub_texto("12.5")
           + ub_texto("c") + b"Cx" + ub_texto("d") + b"[$i#" + ub_int(3) + b"\1\2\3" + ub_texto("a") + b"T}")
    gravar("ucnet", "contagem-negativa", b"[#" + ub_int(-5) + b"]")
    gravar("ucnet", "lixo-antes-da-magia", b"\0\1junk" + pv("x", 0.5)[:-2])
    # 16776000 trues in a typed array take no bytes; zeros after the tree bring the state to the
    # 16 MiB cap, so the count fits the value budget: 16 KB standing for 268 MB of values.
    def objeto(*pares):
        return b"{" + b"".join(ub_texto(k) + v for k, v in pares) + b"}"
    verdades = objeto(("children", objeto(("line", objeto(("children", objeto(("ch1", objeto(
        ("values", objeto(("x", b"[$T#l" + struct.pack(">i", 16776000)))))))))))))
    gravar("ucnet", "repro-verdades-tipadas", zb(verdades + bytes((16 << 20) - len(verdades))))


def sl_tcp(b):
    return u8(0) + longos(b)


def sl_zb(ub):
    return u8(2) + longos(ub)


def sl_udp(b, outro=False):
    return u8(4 if outro else 3) + longos(b)


def sl_escrita(caminho, valor):
    return u8(5) + curtos(caminho) + curtos(valor)


def sl_tempo(ms):
    return u8(6) + u16(ms)


def semear_studiolive():
    sinc = sl_zb(ubjson(arvore_sl(4)))
    gravar("studiolive", "sincroniza-e-muda", sinc + sl_tempo(10) + sl_tcp(pv("line/ch3/mute", 1.0) + ps("aux/ch1/username", "Mon"))
           + sl_tempo(10))
    gravar("studiolive", "medidores-e-faders", sinc + sl_udp(medidores_sl()) + sl_udp(medidores_sl(), outro=True)
           + sl_tempo(60) + sl_udp(ucnet("MS", b"fdrs\0\0" + u16(1) + u16(5) + u8(1) + bytes([7, 0]) + u16(0) + u16(1))))
    gravar("studiolive", "escritas", sinc + sl_escrita("entrada/1/fader", "-10") + sl_escrita("entrada/2/mute", "true")
           + sl_escrita("aux/1/nome", '"Monitor"') + sl_tempo(20))
    incremento = {"id": "Update", "children": {"line": {"children": {"ch1": {"values": {"volume": 0.25}}}}}}
    gravar("studiolive", "incremento-e-silencio", sinc + sl_zb(ubjson(incremento)) + sl_tempo(400) + sl_tempo(2000))
    gravar("studiolive", "quadro-de-parada", sinc + sl_tcp(ucnet("BO", b"")) + sl_tcp(ucnet("JM", u32(2) + b"{}")))


# ---- ui: what Soundcraft Ui consoles send ----

def ui_msg(texto):
    return u8(0) + longos(texto.encode())


def ui_tempo(ms):
    return u8(5) + u16(ms)


ESTADO_UI12 = ("SETS^model^ui12\nSETS^firmware^1.0.5\n" + "".join(f"SETD^i.{i}.mix^0.5\n" for i in range(8))
               + "SETD^m.mix^0.76470588235\nSETD^i.0.mute^0\nSETD^i.1.mute^1\nSETD^var.rta^a.2\nSETS^i.0.name^Voz")


def semear_ui():
    gravar("ui", "sincroniza", ui_msg(ESTADO_UI12) + ui_tempo(300) + ui_tempo(300))
    gravar("ui", "mudancas-e-alive", ui_msg(ESTADO_UI12) + ui_tempo(300) + ui_msg("SETD^i.2.mix^0.7\nSETD^i.1.mute^0")
           + ui_msg("ALIVE") + ui_tempo(3000) + ui_tempo(6000))
    gravar("ui", "medidores", ui_msg(ESTADO_UI12) + ui_tempo(300) + ui_msg("VU2^" + "A" * 40) + ui_tempo(60)
           + ui_msg("RTA^AAAA") + ui_msg("RTA^AADw"))
    gravar("ui", "escritas", ui_msg(ESTADO_UI12) + ui_tempo(300) + u8(4) + curtos("entrada/1/fader") + curtos("-10")
           + u8(4) + curtos("entrada/1/mute") + curtos("true") + ui_tempo(20))
    gravar("ui", "playlists", ui_msg(ESTADO_UI12) + ui_msg("PLISTS^[\"a\",\"b\"]\nPLIST^a^[\"x.mp3\"]")
           + u8(1) + longos(b"2::") + u8(2) + longos(b"\0\1") + u8(3))


# ---- what the page sends (headless lines and posted messages) ----

CHAVE_DA_PAGINA = "00112233445566778899aabbccddeeff"


def postado(cmd, args=None, id=1, bruto_de_args=None):
    m = {"k": CHAVE_DA_PAGINA, "id": id, "cmd": cmd}
    if bruto_de_args is not None:
        m["a"] = bruto_de_args
    elif args is not None:
        m["a"] = json.dumps(args)
    return json.dumps(m)


def semear_pagina():
    gravar("pagina", "chamada", json.dumps({"id": 7, "cmd": "mesa_abrir", "janela": "main",
                                            "args": {"id": "x32-1", "numero": 3, "ligado": True}}))
    gravar("pagina", "chamada-com-canal", json.dumps({"id": 8, "cmd": "nucleo_abrir",
                                                      "args": {"canal": "__CHANNEL__:12", "valores": [0.5, -1]}}))
    gravar("pagina", "canal-mal-escrito", json.dumps({"id": 9, "cmd": "c", "args": {"canal": "__CHANNEL__:+-1"}}))
    gravar("pagina", "chave-repetida", '{"id":1,"cmd":"c","args":{"x":1,"y":2.5,"x":-2147483649}}')
    gravar("pagina", "bytes", '{"id":2,"cmd":"studio_enviar","bytes":"AAEC"}')
    gravar("pagina", "registro-adiado", json.dumps({"id": 3, "cmd": "c", "args": {"plano": {"taxa": 48000}}}))
    gravar("pagina", "ilegivel-com-id", '{"id": 4, "cmd": "c", "args": {"id": "\\ud800"}}')
    gravar("pagina", "ilegivel-cortado", '{"id": [1, {"a": "}"}], "cmd": "c", "args": {"x": [1, 2')
    gravar("pagina", "monitores", json.dumps({"monitores": [
        {"nome": "A", "x": 0, "y": 0, "largura": 1920, "altura": 1080, "area_altura": 1040, "escala": 1.25},
        {"x": -1280, "largura": 1280, "altura": 1024}], "cursor": [10, 20]}))
    gravar("pagina", "monitores-nulos", '{"monitores": null, "cursor": null}')
    gravar("pagina", "postada", postado("mesa_abrir", {"id": "a", "numero": 1, "ligado": False}))
    gravar("pagina", "postada-ilegivel", postado("c", bruto_de_args='{"x": 1e400}'))
    gravar("pagina", "postada-com-outra-chave", json.dumps({"k": "outra", "cmd": "c"}))
    gravar("pagina", "referencia-de-canal", "__CHANNEL__:4294967295")
    # Monitor numbers past their types' range were converted (a float cast out of range, an
    # integer cut to its field's width).
    gravar("pagina", "repro-monitor-fora-do-alcance",
           '{"monitores": [{"largura": 1920, "altura": 1080, "x": 1e300, "area_largura": -1e30}]}')
    gravar("pagina", "repro-monitor-inteiro-fora-do-alcance",
           '{"monitores": [{"largura": 4294967296, "altura": 1080, "y": -2147483649, "escala": 2}]}')


def semear_iem():
    """What phones send the in-ear-monitor host: every variant in both forms, and the refusals."""
    casos = {
        "join": {"type": "join", "device_id": "d", "code": "IEM-AB23", "name": "Ana", "protocolo": 2,
                 "ownership_token": "00" * 16},
        "escrever": {"type": "escrever", "caminho": "envio/aux/1/ch/3/nivel", "valor": -3.5, "s": 4},
        "name": {"type": "name", "name": "B\u00e1"},
        "aux_send": {"s": 3, "type": "aux_send", "channel": 3, "value": 1200},
        "aux_pan": ["aux_pan", 2, 150],
        "mute": {"type": "mute_do_envio", "channel": 65534, "mudo": True},
        "master": ["master", 40, 9],
        "folder_state": {"type": "folder_state", "state": {"b": [1, {"c": None}], "a": 2}},
        "pastas": {"type": "pastas_desligadas", "dcas": [5, 2, 5, 0, 65], "em": 7},
        "leave": ["leave"],
        "bridge_gap": {"type": "bridge_gap", "duration_ms": 120, "reason": "r", "rx_gap_ms": None,
                       "phone_platform": "android", "shown": True},
        "ping": {"type": "ping", "x": 1},
        "choose_fone": {"type": "choose_fone", "aux_index": 255},
        "direto": {"type": "direto_assinar", "a1": "ab" * 40, "x": "CD" * 32},
        "direto_estado": ["direto_estado", "ok"],
        "gerente_pedido": {"type": "gerente_pedido"},
        "gerente_prova": {"type": "gerente_prova", "prova": "0" * 64},
        "gerente_acao": {"type": "gerente_acao", "acao": [1, "x", {"y": False}]},
    }
    for nome, m in casos.items():
        gravar("iem", nome, json.dumps(m, separators=(",", ":")))
    gravar("iem", "tipo_duplicado", '{"type":"ping","type":"ping"}')
    gravar("iem", "fracao", '{"type":"master","value":40.0}')
    gravar("iem", "fundo", '{"type":"folder_state","state":' + "[" * 130 + "]" * 130 + "}")
    gravar("iem", "sobra", '{"type":"ping"}x')


# ---- firmware images and packages ----

def sp_imagem(corpo, tipo=1, a=16):
    """A ".SP" image file: alphabet 0x30..0x3F at offset a, the type number, then each byte
    of corpo as a pair of symbols."""
    cab = bytearray(b"\xee" * 256)
    cab[1] = a
    for i in range(16):
        cab[a + i] = 0x30 + i
    sim = bytes(range(0x30, 0x40))
    return bytes(cab) + u16(tipo) + b"".join(bytes([sim[x >> 4], sim[x & 15]]) for x in corpo)


def zip_de(membros, metodo=None):
    import io
    import zipfile
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", metodo if metodo is not None else zipfile.ZIP_DEFLATED) as z:
        for nome, dados in membros:
            z.writestr(nome, dados)
    return b.getvalue()


def semear_sp():
    gravar("sp", "um-byte", sp_imagem(b"A"))
    gravar("sp", "alfabeto-no-fim", sp_imagem(bytes(range(64)), 6, 240))
    gravar("sp", "tabela-repetida", sp_imagem(b"xy")[:20] + b"0" + sp_imagem(b"xy")[21:])
    gravar("sp", "fora-da-tabela", sp_imagem(b"ab") + b"AA")


def semear_pacote_de_firmware():
    import hashlib
    sp1, sp6 = sp_imagem(bytes(300), 1), sp_imagem(b"seis" * 50, 6)
    somas = "".join("%s *%s\n" % (hashlib.sha256(d).hexdigest(), n) for n, d in (("QZ32.SP1", sp1), ("QZ32.SP6", sp6)))
    manifesto = '{"fw_ver": "2.1", "sku": "qz32", "artefatos": {"QZ32.SP1": {"sha256": "%s"}, "QZ32.SP6": {"sha256": "%s"}}}' % (
        hashlib.sha256(sp1).hexdigest(), hashlib.sha256(sp6).hexdigest())
    gravar("pacote_de_firmware", "completo", zip_de([("QZ32.SP6", sp6), ("firmware/QZ32.SP1", sp1),
                                                      ("MANIFEST.json", manifesto), ("sha256sums.txt", somas)]))
    gravar("pacote_de_firmware", "sem-metadados", zip_de([("dr32_1.0.SP1", sp1), ("__MACOSX/._dr32.SP1", b"x")]))
    gravar("pacote_de_firmware", "mistura-modelos", zip_de([("qz16e.SP1", sp1), ("qz16s.SP6", sp6)]))
    gravar("pacote_de_firmware", "guardado", zip_de([("qz12.SP1", sp1)], 0))


# ---- protocolo_de_plugins: the host's output (first byte: the size of the pieces) ----

def semear_protocolo_de_plugins():
    linhas = {
        "respostas": '{"n":1,"ok":true,"latencia":64}\n{"n":2,"ok":false,"erro":"x"}\n{"n":9,"ok":true}\n',
        "pronto-e-eventos": '{"evento":"pronto","versao":1}\r\n{"evento":"latencia","inst":"a","latencia":4294967296}\n'
                            '{"evento":"mudo","inst":"\\u0001copia"}\n{"evento":"fechou","inst":"a"}\n',
        "numeros-estranhos": '{"n":-1,"ok":true}\n{"n":1.5}\n{"n":18446744073709551615}\n{"n":3,"n":4}\n'
                             '{"evento":"latencia","inst":"b","latencia":-3}\n',
        "linha-sem-fim": '{"n":1,"ok":true}\n{"n":2,"ok":true',
        "nao-json": 'oi\n[1,2]\n\n{"n":4,"ok":true}\n',
    }
    for nome, t in linhas.items():
        gravar("protocolo_de_plugins", nome, u8(3) + t.encode())
    gravar("protocolo_de_plugins", "linha-nao-utf8", u8(0) + b'{"n":1,"ok":true}\n{"n":2,"x":"\xff"}\n{"n":3,"ok":true}\n')


# ---- host_de_plugins: 0 requests, 1 attribute-list tape, 2 saved state ----

def semear_host_de_plugins():
    pedidos = {
        "comandos": '{"cmd":"ping","n":1}\n{"cmd":"criar","inst":"a","bundle":"/usr/lib/vst3/x.vst3","n":2}\n'
                    '{"cmd":"abrir","inst":"a","n":3}\n{"cmd":"barra","inst":"a","ligado":true,"n":4}\n'
                    '{"cmd":"estado","inst":"a","n":5}\n{"cmd":"renderizar","inst":"a","ligado":false,"n":6}\n'
                    '{"cmd":"renderizar","inst":"a","ligado":true,"n":7}\n{"cmd":"remover","inst":"a","n":8}\n'
                    '{"cmd":"fechar","n":9}\n{"cmd":"outro","n":10}\n',
        "sem-n-e-repetidos": '{"cmd":"ping"}\n{"cmd":"ping","n":1,"n":"dois"}\n[1]\n"texto"\n{"cmd":7,"n":null}\r\n',
        "criar-fora-das-pastas": '{"cmd":"criar","inst":"b","bundle":"../x.vst3","classe":3,"estado":"c:00;e:","n":1}\n',
        "linha-sem-fim": '{"cmd":"ping","n":1}\n{"cmd":"ping","n":2}',
    }
    for nome, t in pedidos.items():
        gravar("host_de_plugins", nome, u8(0) + t.encode())
    gravar("host_de_plugins", "pedido-nao-utf8", u8(0) + b'{"cmd":"ping","n":1}\n{"cmd":"\xc3"}\n{"cmd":"ping","n":3}\n')

    def passo(op, ident, corpo=b""):
        return curtos(ident) + u8(op) + corpo

    texto16 = "ganho".encode("utf-16-le")
    fita = (passo(0, "k", u32(5) + u32(0)) + passo(4, "k") + passo(5, "k") + passo(1, "f", u32(0) + u32(0x3FF00000))
            + passo(5, "f") + passo(2, "s", u8(len(texto16) // 2) + texto16) + passo(6, "s", u8(7))
            + passo(6, "s", u8(1)) + passo(6, "s", u8(200)) + passo(3, "b", curtos(b"\x00\x01\x02")) + passo(7, "b")
            + passo(7, "s") + passo(0, "s", u32(1) + u32(1)) + passo(6, "s", u8(8)) + passo(8, "id", u8(0))
            + passo(8, "id", u8(1)) + passo(2, "\xff\xfe", u8(1) + b"A\x00") + passo(6, "\xff\xfe", u8(4)))
    gravar("host_de_plugins", "atributos", u8(1) + fita)
    iid_lista = bytes.fromhex("eb0a5f1e7fcc3345a254401138ad5ee4")
    gravar("host_de_plugins", "criar-instancias", u8(1) + passo(9, "", iid_lista + iid_lista) + passo(9, "", b"\x00" * 32))
    for nome, t in {"estado": "c:00ff10;e:abcd", "estado-impar": "c:0;e:zz;c:01", "estado-vazio": ";;e:;c:"}.items():
        gravar("host_de_plugins", nome, u8(2) + t.encode())


# ---- wav_dos_plugins: the render's input files ----

def semear_wav_dos_plugins():
    for bits in (8, 16, 24, 32):
        gravar("wav_dos_plugins", f"pcm-{bits}", wav_simples(48000, 2, bits, 6))
    floats = struct.pack("<4f", 0.5, -1.0, float("inf"), float("nan"))
    corpo = b"WAVE" + fmt_pcm(44100, 1, 32, 3) + b"data" + struct.pack("<I", len(floats)) + floats
    gravar("wav_dos_plugins", "float", b"RIFF" + struct.pack("<I", len(corpo)) + corpo)
    extensivel = (b"fmt " + struct.pack("<IHHIIHHHHI", 40, 0xFFFE, 1, 48000, 96000, 2, 16, 22, 16, 0)
                  + struct.pack("<H", 1) + b"\x00" * 14)
    corpo = b"WAVE" + b"LIST" + struct.pack("<I", 3) + b"abc\x00" + extensivel + b"data" + struct.pack("<I", 100) + b"\x01\x02"
    gravar("wav_dos_plugins", "extensivel-dados-curtos", b"RIFF" + struct.pack("<I", len(corpo)) + corpo)
    gravar("wav_dos_plugins", "sem-fmt", b"RIFF\x00\x00\x00\x00WAVEdata\x04\x00\x00\x00\x00\x00\x00\x00")
    gravar("wav_dos_plugins", "repro-fmt-de-4-gib",
           b"RIFF\x00\x00\x00\x00WAVEfmt " + struct.pack("<I", 0xFFFFFFF0) + struct.pack("<HHIIHH", 1, 1, 8000, 8000, 1, 8))


# ---- remoto: 0 a connection's bytes, 1 signed envelopes, 2 a search answer ----

def quadro_ws(opcode, carga, fin=True, mascara=b"\x11\x22\x33\x44"):
    if isinstance(carga, str):
        carga = carga.encode()
    cab = bytes([(0x80 if fin else 0) | opcode])
    n = len(carga)
    if n < 126:
        cab += bytes([0x80 | n])
    elif n <= 0xFFFF:
        cab += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        cab += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return cab + mascara + bytes(b ^ mascara[i % 4] for i, b in enumerate(carga))


def semear_remoto():
    pedido = ("GET /remoto HTTP/1.1\r\nHost: 127.0.0.1:8098\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()
    envelope = '{"ch":1,"h":"0011223344556677","m":"{\\"t\\":\\"tocar\\"}"}'
    gravar("remoto", "sessao", u8(0) + pedido + quadro_ws(1, envelope) + quadro_ws(9, "oi") + quadro_ws(10, "")
           + quadro_ws(1, '{"t":', fin=False) + quadro_ws(0, '"prova"}') + quadro_ws(2, b"\x00\x01") + quadro_ws(8, ""))
    gravar("remoto", "quadro-grande", u8(0) + pedido + quadro_ws(1, "x" * 5000))
    gravar("remoto", "quadro-sem-mascara", u8(0) + pedido + b"\x81\x02oi")
    gravar("remoto", "pedido-sem-chave", u8(0) + b"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n")

    def env(ch, m, estragar=0):
        return u16(ch) + curtos(m) + u8(estragar)

    gravar("remoto", "envelopes", u8(1) + env(1, '{"t":"tocar"}') + env(1, '{"t":"parar"}') + env(5, '{"t":"ping"}')
           + env(6, '{"t":"volume","ve":3}') + env(7, '{"t":"naoexiste"}', 3) + env(8, '[1]') + env(9, '{"t":"a b"}'))
    gravar("remoto", "procura", u8(2) + u32(0x0A000005) + curtos(" 10.0.0.9 ")
           + b'QZSTU!{"n":"Est\\u00fadio\\u0007 A","p":8098,"f":"0a1b2c3d"}')
    gravar("remoto", "procura-recusada", u8(2) + u32(0x7F000001) + curtos("224.0.0.1") + b'QZSTU!{"n":"x","p":0,"f":"zz"}')


# ---- midi: the bytes of a controller (first byte: the size of the pieces) ----

def semear_midi():
    gravar("midi", "canal", u8(2) + bytes([0x90, 60, 100, 61, 0, 0xB0, 7, 127, 0xC0, 5, 6, 0xE0, 0, 64, 0xD0, 9]))
    gravar("midi", "tempo-real-no-meio", u8(0) + bytes([0x90, 60, 0xF8, 100, 0xFA, 0xFE, 0xFC, 0xF6, 0xF1, 3, 0xF3, 1]))
    gravar("midi", "sysex", u8(5) + bytes([0xF0, 0x7E, 1, 2, 0xF7, 0xF7, 0xF0, 1, 0x90, 60, 1, 0xF4, 5, 0xF9, 0xFD]))
    # A system exclusive past MAIOR_SYSEX (64 KiB) is left to the unit tests: an input that size
    # would slow every run a hundredfold.
    gravar("midi", "muitos-cc", u8(7) + b"".join(bytes([0xB0 | (i % 16), i % 128, i % 100]) for i in range(1100)))


# ---- indice: 0 the key's text, 1 an index (signed by the harness), 2 a signature text ----

def semear_indice():
    gravar("indice", "chave-padrao", u8(0) + b"uvGPfKfe2SAHMgiBWhgJXCj1qzTQnRRi5S1u3b3t1pU=")
    gravar("indice", "chave-curta", u8(0) + b"AAAA")
    gravar("indice", "chave-fora-da-curva", u8(0) + b"AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")
    peca = {"sp": 1, "arquivo": "qz16e_1.2.SP1", "sha256": "a" * 64, "bytes": 100}
    item = {"sku": "QZ16E", "canal": "oficial", "versao": "1.2", "url": "https://www.qzcontrol.example/f/qz16e.zip",
            "sha256_zip": "b" * 64, "bytes_zip": 1000, "pecas": [peca], "notas": "n"}
    gravar("indice", "indice", u8(1) + json.dumps({"gerado": "2026-01-01", "pacotes": [item]}).encode())
    gravar("indice", "indice-outro-dominio",
           u8(1) + json.dumps({"gerado": "x", "pacotes": [dict(item, url="https://qzcontrol.example.evil/a")]}).encode())
    gravar("indice", "indice-repetido", u8(1) + b'{"gerado":"x","gerado":"y","pacotes":[]}')
    gravar("indice", "indice-sem-somas", u8(1) + json.dumps({"gerado": "x", "pacotes": [dict(item, pecas=[])]}).encode())
    gravar("indice", "assinatura-lixo", u8(2) + b" \xff\xfeAAAA==\n")


# ---- rotas: the page's routes for the headphone outputs ----

def semear_rotas():
    rotas = {
        "rotas": [{"aux_index": 1, "envios": {"1": [10, 11], "+2": [12], "02": [13]}, "pans": {"1": [20]},
                   "master": [30, 31]}],
        "recusadas": [{"aux_index": 2, "envios": {"0": [1], "65535": [1], "-1": [1], "1x": [1], "": [1],
                                                  "3": [0], "4": [1, 2, 3, 4, 5], "5": [1, 1, 1, 1, 1]},
                       "master": [65535]}],
        "aux-repetido": [{"aux_index": 3, "master": [1]}, {"aux_index": 3, "pans": {"7": [8]}}],
        "chave-repetida": [{"aux_index": 4, "envios": {"9": [1], "009": [2], "+9": [3]}}],
    }
    for nome, r in rotas.items():
        gravar("rotas", nome, json.dumps(r))
    gravar("rotas", "chaves-enormes", '[{"aux_index":5,"envios":{"99999999999999999999":[1],"+0000000000001":[2]}}]')
    gravar("rotas", "tipos-errados", '[{"aux_index":256}]')


# ---- finder: the page a finder answers with ----

def semear_finder():
    gravar("finder", "tabela",
           "<html><table><tr><th>#</th><th>Nome</th><th>IP</th></tr>"
           "<tr><td>1</td><td> <b>VELMO&nbsp;16E</b>  palco </td><td>192.168.1.20</td></tr>"
           "<tr class=x><td>2</td><td>DRAVIN 32 &amp; Co</td><td>10.0.0.300</td><td>extra</td></tr>"
           "<TR><TD>3</TD><TD>\u00a0</TD><TD>1.2.3.4</TD></TR></table>velmo 24s-b dravin32</html>")
    gravar("finder", "sem-linhas", "<tr><td>1</td><td>x</td></tr> DRAVIN 20E")
    gravar("finder", "nao-utf8", b"<tr><td>1</td><td>\xff VELMO 12\xc3</td><td>127.0.0.1</td></tr>")


SEMEADORES = {
    "iem": semear_iem,
    "sp": semear_sp,
    "pacote_de_firmware": semear_pacote_de_firmware,
    "pagina": semear_pagina,
    "ucnet": semear_ucnet,
    "studiolive": semear_studiolive,
    "ui": semear_ui,
    "quadro": semear_quadro,
    "texto_do_aparelho": semear_texto_do_aparelho,
    "osc": semear_osc,
    "diario": semear_diario,
    "wav": semear_wav,
    "picos": semear_picos,
    "documento": semear_documento,
    "captura": semear_captura,
    "plano": semear_plano,
    "json": semear_json,
    "x32": semear_x32,
    "maquina": semear_maquina,
    "protocolo_de_plugins": semear_protocolo_de_plugins,
    "host_de_plugins": semear_host_de_plugins,
    "wav_dos_plugins": semear_wav_dos_plugins,
    "remoto": semear_remoto,
    "midi": semear_midi,
    "indice": semear_indice,
    "rotas": semear_rotas,
    "finder": semear_finder,
}

if __name__ == "__main__":
    for nome in sys.argv[1:] or SEMEADORES:
        SEMEADORES[nome]()
