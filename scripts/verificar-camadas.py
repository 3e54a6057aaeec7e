#!/usr/bin/python3
"""Checks the arrows between the tree's folders.

Reads every `#include "..."` and `#include <...>` of src/, libs/ and qz-plugins/ (tests
included), resolves it the way the CMake targets do (a quoted one beside the including file
first, then the include roots; the rooms of src/ by their path below src/) and builds the graph
of folders: a library, a room of src/ or a console family is one folder together with its
include/, src/ and tests/; a header in a tests/ or apoio/ part is a test kit, which other folders'
tests may share. Fails, naming the include line, when

- two folders include each other, directly or round a longer loop;
- a console family includes another family's header;
- a folder includes one above it in the order below (libraries never include the program,
  qz-plugins uses only qz-comum, the command table is included by the start-up alone, a
  studio room uses only the rooms before it);
- a file of the programs or libraries themselves (outside every tests/, apoio/ and fuzz/ part)
  includes a test kit;
- a file outside the window's room (src/janela) includes a header of the window toolkit (GTK,
  GDK, WebKitGTK), so that the toolkit stays in the one room that needs it.

  scripts/verificar-camadas.py [--raiz DIR] [--grafo]

--grafo prints the folder graph with the lines behind each arrow instead of checking.
Headers that resolve nowhere in the tree (system headers, files the build generates) are left
out. Needs nothing from the build, which refuses the same includes on its own for the rooms of
src/ (cmake/QzSalas.cmake); the check also sees tests, libraries and headers no build compiles.
"""

import argparse
import os
import re
import sys

EXTENSOES = (".cpp", ".hpp", ".h", ".cc", ".inc", ".ipp")
CABECALHOS = (".hpp", ".h", ".inc", ".ipp")
PASTAS_VARRIDAS = ("src", "libs", "qz-plugins", "tests")
# A folder's parts that are not folders of their own.
PARTES = {"include", "src", "tests", "apoio", "wasm", "fuzz"}
KITS = {"tests", "apoio"}
# Parts whose files are not the programs' or libraries' own code.
FORA_DA_PRODUCAO = KITS | {"fuzz"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')
# The window toolkit's headers, and the one room that may include them.
TOOLKIT = re.compile(r"^(gtk|gdk|gdkx|webkit2|webkit|JavaScriptCore|jsc)/")
SALA_DA_JANELA = "src/janela"

# Rank of each folder, lowest first: a folder may include folders of a rank below its own or of
# its own rank (except where it is listed in the same group of `ISOLADAS`). A folder of the tree
# that is missing here is an error, so that a new room gets its place on purpose.
FAMILIAS = "src/mesas/*"
ORDEM = [
    ["libs/qz-asio", "libs/qz-comum"],
    ["tests"],
    ["libs/qz-dsp", "libs/qz-mesa-web", "libs/korva-updater"],
    ["libs/qz-studio-motor/etapas"],
    ["libs/qz-studio-motor/plano"],
    ["libs/qz-studio-motor/placa", "libs/qz-studio-motor/tempo_real"],
    ["libs/qz-studio-motor/disco"],
    ["libs/qz-studio-motor/conversao"],
    ["libs/qz-studio-motor/mistura"],
    ["libs/qz-studio-motor/reproducao"],
    ["libs/qz-studio-motor/importar"],
    ["libs/qz-studio-motor/exportar"],
    # The MP3 decoder uses nothing of the engine; its tests take the engine's reader as the
    # reference.
    ["libs/qz-mp3"],
    ["libs/qz-studio-projeto"],
    ["qz-plugins"],
    ["src/embutido", "src/ferramentas"],
    ["src/plataforma"],
    ["src/rede"],
    ["src/contrato"],
    ["src/casca"],
    ["src/mesas"],
    # Every folder directly below src/mesas/ is a console family: they share this rank and
    # must not include each other.
    [FAMILIAS],
    ["src/nucleo"],
    ["src/descoberta"],
    ["src/midi", "src/ponte_websocket", "src/iem_host", "src/atualizar_mesa"],
    ["src/studio/em_curso"],
    ["src/studio/plugins"],
    ["src/studio/projetos"],
    ["src/studio/midia"],
    ["src/studio/demos"],
    ["src/studio/remoto"],
    ["src/studio/sessao"],
    ["src/comandos"],
    # The GTK window: only the start-up uses it.
    ["src/janela"],
    ["src"],
]
# Folders of one rank that must not include each other (the families are added as found).
ISOLADAS = []
# qz-plugins is a program of its own: it may use only these.
SO_USA = {"qz-plugins": {"libs/qz-comum", "qz-plugins"}}


def dona(caminho):
    """The folder a file of the tree belongs to ("src/mesas/x32" for src/mesas/x32/tests/a.cpp)."""
    partes = caminho.split("/")
    pasta = []
    for i, parte in enumerate(partes[:-1]):
        if i > 0 and parte in PARTES:
            break
        pasta.append(parte)
    return "/".join(pasta)


def pasta_de(caminho):
    """The node of the graph a file is: its folder, except a header kept in a tests/ or apoio/
    part. That is a test kit other folders' tests may share, a node of its own, so that using a
    kit does not tie its users to the folder it lives in while what the kit includes still
    counts."""
    partes = caminho.split("/")
    if caminho.endswith(CABECALHOS) and any(p in KITS for p in partes[1:-1]) and partes[0] != "tests":
        return caminho
    return dona(caminho)


def arquivos(raiz):
    for base in PASTAS_VARRIDAS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(raiz, base)):
            dirnames[:] = sorted(d for d in dirnames if d != "node_modules" and not d.startswith("."))
            for nome in sorted(filenames):
                if nome.endswith(EXTENSOES):
                    yield os.path.relpath(os.path.join(dirpath, nome), raiz).replace(os.sep, "/")


CHAMADA_DE_INCLUDE = re.compile(r"target_include_directories\s*\(([^)]*)\)", re.S)
# A room of src/ made by qz_sala (cmake/QzSalas.cmake) shows its headers by their path below src/.
CHAMADA_DE_SALA = re.compile(r"\bqz_(?:sala|raiz_da_sala)\s*\(")
PALAVRAS_DO_CMAKE = {"PUBLIC", "PRIVATE", "INTERFACE", "SYSTEM", "BEFORE", "AFTER"}


def raizes_de_include(raiz):
    """The include folders each CMakeLists.txt gives its targets, as paths of the tree, by the
    folder of that CMakeLists.txt, and under "" those some target makes public (its users see
    them). Folders named through variables other than the source folders (system packages, the
    build's generated files) are left out."""
    raizes = {}
    publicas = []
    for base in PASTAS_VARRIDAS:
        for dirpath, dirnames, filenames in os.walk(os.path.join(raiz, base)):
            dirnames[:] = sorted(d for d in dirnames if d != "node_modules" and not d.startswith("."))
            if "CMakeLists.txt" not in filenames:
                continue
            pasta = os.path.relpath(dirpath, raiz).replace(os.sep, "/")
            with open(os.path.join(dirpath, "CMakeLists.txt"), encoding="utf-8") as f:
                texto = re.sub(r"#[^\n]*", "", f.read())
            if base == "src" and CHAMADA_DE_SALA.search(texto) and "src" not in publicas:
                publicas.append("src")
            for chamada in CHAMADA_DE_INCLUDE.finditer(texto):
                modo = "PRIVATE"
                for palavra in chamada.group(1).split()[1:]:
                    if palavra in PALAVRAS_DO_CMAKE:
                        if palavra in ("PUBLIC", "PRIVATE", "INTERFACE"):
                            modo = palavra
                        continue
                    if palavra.startswith("${CMAKE_CURRENT_SOURCE_DIR}"):
                        palavra = pasta + palavra[len("${CMAKE_CURRENT_SOURCE_DIR}"):]
                    elif palavra.startswith("${PROJECT_SOURCE_DIR}"):
                        palavra = "." + palavra[len("${PROJECT_SOURCE_DIR}"):]
                    elif "$" in palavra or os.path.isabs(palavra):
                        continue
                    else:
                        palavra = pasta + "/" + palavra
                    if "$" in palavra:
                        continue
                    normal = os.path.normpath(palavra).replace(os.sep, "/")
                    raizes.setdefault(pasta, []).append(normal)
                    if modo != "PRIVATE" and normal not in publicas:
                        publicas.append(normal)
    # What every target may see: each library's public folders.
    raizes[""] = publicas
    return raizes


def raizes_do_arquivo(raizes, caminho):
    """The include folders the CMakeLists.txt nearest above a file gives its targets."""
    partes = caminho.split("/")[:-1]
    proprias = []
    for i in range(len(partes), 0, -1):
        pasta = "/".join(partes[:i])
        if pasta in raizes:
            proprias = raizes[pasta]
            break
    return proprias


def resolver(existentes, raizes, origem, alvo, entre_aspas=True):
    if entre_aspas:
        perto = os.path.normpath(os.path.join(os.path.dirname(origem), alvo)).replace(os.sep, "/")
        if perto in existentes:
            return perto
    vistas = raizes_do_arquivo(raizes, origem) + raizes[""]
    for r in vistas:
        candidato = os.path.normpath(os.path.join(r, alvo)).replace(os.sep, "/")
        if candidato in existentes:
            return candidato
    return None


def de_producao(caminho):
    """A file of the programs or libraries themselves, not of their tests or harnesses."""
    return not any(p in FORA_DA_PRODUCAO for p in caminho.split("/")[:-1])


def kit_de_teste(caminho):
    return caminho.endswith(CABECALHOS) and any(p in KITS for p in caminho.split("/")[:-1])


def grafo(raiz):
    todos = list(arquivos(raiz))
    existentes = set(todos)
    raizes = raizes_de_include(raiz)
    arestas = {}  # (de, para) -> [(arquivo, linha, texto)]
    kits_na_producao = []  # (arquivo, linha, texto, kit)
    toolkit_fora = []  # (arquivo, linha, texto): the window toolkit outside its room
    pastas = set()
    for caminho in todos:
        de = pasta_de(caminho)
        pastas.add(de)
        with open(os.path.join(raiz, caminho), encoding="utf-8", errors="replace") as f:
            for numero, linha in enumerate(f, 1):
                m = INCLUDE.match(linha)
                if not m:
                    continue
                entre_aspas = m.group(1) is not None
                if TOOLKIT.match(m.group(1) or m.group(2)) and dona(caminho) != SALA_DA_JANELA:
                    toolkit_fora.append((caminho, numero, linha.strip()))
                alvo = resolver(existentes, raizes, caminho, m.group(1) if entre_aspas else m.group(2), entre_aspas)
                if alvo is None:
                    continue
                if de_producao(caminho) and kit_de_teste(alvo):
                    kits_na_producao.append((caminho, numero, linha.strip(), alvo))
                para = pasta_de(alvo)
                pastas.add(para)
                # A folder's own test kits are part of it.
                if para != de and not (kit(para) and dona(para) == de):
                    arestas.setdefault((de, para), []).append((caminho, numero, linha.strip()))
    return pastas, arestas, (kits_na_producao, toolkit_fora)


def ciclos(pastas, arestas):
    """Strongly connected parts of more than one folder (Tarjan, without recursion)."""
    vizinhos = {p: sorted(b for (a, b) in arestas if a == p) for p in pastas}
    indice, baixo, pilha, na_pilha, partes = {}, {}, [], set(), []
    contador = 0
    for inicio in sorted(pastas):
        if inicio in indice:
            continue
        trabalho = [(inicio, 0)]
        while trabalho:
            v, i = trabalho.pop()
            if i == 0:
                indice[v] = baixo[v] = contador
                contador += 1
                pilha.append(v)
                na_pilha.add(v)
            if i < len(vizinhos[v]):
                trabalho.append((v, i + 1))
                w = vizinhos[v][i]
                if w not in indice:
                    trabalho.append((w, 0))
                elif w in na_pilha:
                    baixo[v] = min(baixo[v], indice[w])
                continue
            if baixo[v] == indice[v]:
                parte = []
                while True:
                    w = pilha.pop()
                    na_pilha.discard(w)
                    parte.append(w)
                    if w == v:
                        break
                if len(parte) > 1:
                    partes.append(sorted(parte))
            if trabalho:
                pai = trabalho[-1][0]
                baixo[pai] = min(baixo[pai], baixo[v])
    return partes


def laco_mais_curto(parte, arestas):
    """The shortest loop through the folders of one strongly connected part, first folder last."""
    dentro = set(parte)
    vizinhos = {p: sorted(b for (a, b) in arestas if a == p and b in dentro) for p in parte}
    melhor = None
    for inicio in sorted(parte):
        anterior = {inicio: None}
        fila = [inicio]
        achado = None
        while fila and achado is None:
            proxima = []
            for v in fila:
                for w in vizinhos[v]:
                    if w == inicio:
                        achado = v
                        break
                    if w not in anterior:
                        anterior[w] = v
                        proxima.append(w)
                if achado is not None:
                    break
            fila = proxima
        if achado is None:
            continue
        caminho = [achado]
        while caminho[-1] != inicio:
            caminho.append(anterior[caminho[-1]])
        caminho.reverse()
        caminho.append(inicio)
        if melhor is None or len(caminho) < len(melhor):
            melhor = caminho
    return melhor


def kit(pasta):
    return pasta.endswith(CABECALHOS)


def familia(pasta):
    partes = pasta.split("/")
    return len(partes) == 3 and partes[:2] == ["src", "mesas"]


def verificar(pastas, arestas, achados=((), ())):
    kits_na_producao, toolkit_fora = achados
    erros = []
    for (a, n, t, k) in kits_na_producao:
        erros.append(f"{a} is not a test, but includes the test kit {k}:")
        erros.append(f"  {a}:{n}: {t}")
    for (a, n, t) in toolkit_fora:
        erros.append(f"{dona(a)} includes the window toolkit, which only {SALA_DA_JANELA} may:")
        erros.append(f"  {a}:{n}: {t}")
    nivel = {}
    familias = {p for p in pastas if not kit(p) and familia(p)}
    isoladas = ISOLADAS + [familias]
    for n, grupo in enumerate(ORDEM):
        for p in grupo:
            if p == FAMILIAS:
                for f in familias:
                    nivel[f] = n
            else:
                nivel[p] = n
    for p in sorted(p for p in pastas - set(nivel) if not kit(p)):
        erros.append(f"{p}: folder without a place in the order of scripts/verificar-camadas.py")

    def linhas(de, para):
        return [f"  {a}:{n}: {t}" for (a, n, t) in arestas[(de, para)]]

    for parte in ciclos(pastas, arestas):
        laco = laco_mais_curto(parte, arestas)
        erros.append("folders that include each other: " + " -> ".join(laco))
        for de, para in zip(laco, laco[1:]):
            erros.append(f" {de} -> {para}:")
            erros.extend(linhas(de, para))
    # A kit's own includes count as its folder's; what includes a kit is not ranked against the
    # folder the kit lives in, only against what the kit includes.
    for (de, para) in sorted(arestas):
        origem = dona(de) if kit(de) else de
        destino = dona(para) if kit(para) else para
        if origem != destino and any(origem in g and destino in g for g in isoladas):
            erros.append(f"{origem} includes another console family, {destino}:")
            erros.extend(linhas(de, para))
            continue
        if kit(para) or origem not in nivel or destino not in nivel:
            continue
        if origem in SO_USA and destino not in SO_USA[origem]:
            erros.append(f"{origem} may use only {', '.join(sorted(SO_USA[origem]))}, not {destino}:")
            erros.extend(linhas(de, para))
        elif nivel[destino] > nivel[origem]:
            erros.append(f"{origem} includes {destino}, which is above it:")
            erros.extend(linhas(de, para))
    return erros


def main():
    args = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    args.add_argument("--raiz", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args.add_argument("--grafo", action="store_true")
    opcoes = args.parse_args()
    pastas, arestas, achados = grafo(opcoes.raiz)
    if opcoes.grafo:
        for (de, para) in sorted(arestas):
            print(f"{de} -> {para}")
            for (a, n, t) in arestas[(de, para)]:
                print(f"  {a}:{n}: {t}")
        return 0
    erros = verificar(pastas, arestas, achados)
    for e in erros:
        print(e)
    if erros:
        return 1
    print(f"{len(pastas)} folders, {len(arestas)} arrows between them: no loop, none upward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
