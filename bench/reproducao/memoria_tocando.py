#!/usr/bin/python3
"""The anonymous memory (RssAnon) of the real program without a window while a song plays for
minutes: a 58 s song of two mono tracks on a loop on a virtual sound card, the panel read ten
times a second as the page reads it, with a take of two channels beside it on request. Prints
the curve every ten seconds and, at the end, the growth from the first sample after the settling
seconds to the last.

With --inserts BUNDLE, two instances of that VST3 bundle sit on the master, run by the plug-in
host beside the program (QZ_PLUGINS_BIN, or qz-plugins beside it).

usage: memoria_tocando.py QZ_CONTROL [--minutos N] [--tomada] [--canais N] [--inserts BUNDLE]
"""
import argparse
import array
import json
import math
import os
import sys
import tempfile
import time
import wave

RAIZ = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(RAIZ, "tests", "peers"))
from casca_sem_janela import CascaSemJanela, novo_projeto  # noqa: E402

TAXA = 48000
SEGUNDOS_DA_MUSICA = 58
ACOMODAR = 10  # seconds before the first sample the growth is counted from


def escrever_faixa(caminho, hz):
    um_segundo = array.array("h", (int(8000 * math.sin(2 * math.pi * hz * i / TAXA)) for i in range(TAXA)))
    with wave.open(caminho, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(TAXA)
        for _ in range(SEGUNDOS_DA_MUSICA):
            w.writeframes(um_segundo.tobytes())


def faixa(i, arquivo):
    return {"id": "f%d" % i, "nome": "F%d" % i, "mudo": False, "solo": False, "volume_db": 0, "pan": 0,
            "saida": {"tipo": "master"}, "sends": [], "monitor": None,
            "regioes": [{"id": "r%d" % i, "arquivo": "Audio/" + arquivo, "inicio": 0, "offset": 0,
                         "duracao": SEGUNDOS_DA_MUSICA * TAXA, "fade_in": 0, "fade_out": 0, "ganho_db": 0}]}


def memoria_anonima(pid):
    with open("/proc/%d/status" % pid) as f:
        for linha in f:
            if linha.startswith("RssAnon:"):
                return int(linha.split()[1]) * 1024
    raise RuntimeError("no RssAnon")


def filhos(pid):
    """The program's child processes (the plug-in host)."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(x) for x in f.read().split()]


def main():
    a = argparse.ArgumentParser()
    a.add_argument("binario")
    a.add_argument("--minutos", type=float, default=3)
    a.add_argument("--tomada", action="store_true")
    a.add_argument("--canais", type=int, default=2)
    a.add_argument("--inserts")
    args = a.parse_args()
    placas = [{"id": "placa", "sentido": "captura", "canais": 2, "interface": "Placa", "padrao": True},
              {"id": "placa-saida", "sentido": "saida", "canais": args.canais, "interface": "Placa", "padrao": True}]
    with tempfile.TemporaryDirectory(prefix="qz-memoria-") as tmp:
        pasta = os.path.join(tmp, "Musica")
        os.makedirs(os.path.join(pasta, "Audio"))
        escrever_faixa(os.path.join(pasta, "Audio", "a.wav"), 440)
        escrever_faixa(os.path.join(pasta, "Audio", "b.wav"), 660)
        plano = {"taxa": TAXA, "faixas": [faixa(1, "a.wav"), faixa(2, "b.wav")], "buses": [],
                 "master": {"volume_db": 0, "saida_l": 0, "saida_r": 1, "cadeia": [], "mudo": False}}
        with CascaSemJanela(args.binario, env={"QZ_STUDIO_PLACA_VIRTUAL": json.dumps({"aparelhos": placas})}) as q:
            chamadas = []
            if args.inserts:
                chamadas += [("studio_vst_criar", {"inst": i, "bundle": args.inserts}) for i in ("a", "b")]
                plano["master"]["cadeia"] = [{"tipo": "vst", "id": "a"}, {"tipo": "vst", "id": "b"}]
            if args.tomada:
                documento = novo_projeto(os.path.join(tmp, "Tomada"))
                chamadas.append(("studio_gravar", {"projeto": documento, "aparelhoId": "placa",
                                                   "faixas": [{"nome": "A", "canal": 0}, {"nome": "B", "canal": 1}]}))
            chamadas += [("studio_tocar", {"pasta": pasta, "plano": plano, "aparelhoId": "placa", "posicao": 0}),
                         ("studio_repetir", {"trecho": [0, SEGUNDOS_DA_MUSICA * TAXA]})]
            for cmd, argumentos in chamadas:
                r = q.chamar(cmd, argumentos, prazo=60)
                if "ok" not in r:
                    sys.exit("%s: %s" % (cmd, r))
            inicio = time.monotonic()
            proxima = 0
            curva = []
            while time.monotonic() - inicio < args.minutos * 60:
                q.chamar("studio_painel_reproducao")
                agora = time.monotonic() - inicio
                if agora >= proxima:
                    curva.append((agora, q.memoria(anonima=True)))
                    linha = "%6.0f s  RssAnon %6.1f MiB" % (agora, curva[-1][1] / 2**20)
                    if args.inserts:
                        linha += "  plug-in host %6.1f MiB" % (sum(memoria_anonima(p) for p in filhos(q.proc.pid)) / 2**20)
                    print(linha, flush=True)
                    proxima += 10
                # The harness keeps nothing of the answers it has read.
                q.todas.clear()
                q._vistos.clear()
                time.sleep(0.1)
            base = next(b for s, b in curva if s >= ACOMODAR)
            print("growth from %d s to %.0f s: %+.1f MiB" % (ACOMODAR, curva[-1][0], (curva[-1][1] - base) / 2**20))


if __name__ == "__main__":
    main()
