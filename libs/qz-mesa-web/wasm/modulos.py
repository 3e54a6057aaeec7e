"""Reads a WebAssembly module's import and export sections, and checks them.

  modulos.py <module.wasm> <export> ...   fails unless the module imports nothing, exports
                                          exactly its memory "memory" and the functions named,
                                          and carries no debug sections.
"""
import sys


def leb(b, i):
    r = s = 0
    while True:
        x = b[i]
        i += 1
        r |= (x & 0x7F) << s
        s += 7
        if x < 0x80:
            return r, i


def nome(b, i):
    n, i = leb(b, i)
    return b[i:i + n].decode("utf-8"), i + n


def secoes(b):
    """(imports as (module, name), exports as (name, kind), custom section names) of a module's
    bytes."""
    if b[:4] != b"\0asm":
        raise ValueError("not a WebAssembly module")
    importa, exporta, proprias = [], [], []
    i = 8
    while i < len(b):
        sid = b[i]
        tam, i = leb(b, i + 1)
        fim = i + tam
        if sid == 0:
            proprias.append(nome(b, i)[0])
        elif sid == 2:
            n, j = leb(b, i)
            for _ in range(n):
                m, j = nome(b, j)
                f, j = nome(b, j)
                importa.append((m, f))
                tipo = b[j]
                j += 1
                if tipo == 0:
                    _, j = leb(b, j)
                elif tipo in (1, 2):
                    j += tipo == 1  # a table's element type
                    flag = b[j]
                    _, j = leb(b, j + 1)
                    if flag & 1:
                        _, j = leb(b, j)
                else:
                    j += 2
        elif sid == 7:
            n, j = leb(b, i)
            for _ in range(n):
                f, j = nome(b, j)
                tipo = b[j]
                _, j = leb(b, j + 1)
                exporta.append((f, tipo))
        i = fim
    return importa, exporta, proprias


# A module that imports env.f and exports nothing: the reader must see the import.
COM_IMPORTACAO = b"\0asm\1\0\0\0" + bytes([1, 4, 1, 0x60, 0, 0, 2, 9, 1, 3]) + b"env" + bytes([1]) + b"f" + bytes([0, 0])


def main():
    if secoes(COM_IMPORTACAO) != ([("env", "f")], [], []):
        print("the section reader misses imports", file=sys.stderr)
        return 2
    caminho, esperadas = sys.argv[1], sys.argv[2:]
    importa, exporta, proprias = secoes(open(caminho, "rb").read())
    erros = []
    depuracao = [s for s in proprias if s.startswith(".debug")]
    if depuracao:
        erros.append(f"carries debug sections {depuracao}")
    if importa:
        erros.append(f"imports {importa}")
    funcoes = sorted(f for f, tipo in exporta if tipo == 0)
    if funcoes != sorted(esperadas):
        erros.append(f"exports the functions {funcoes}, expected {sorted(esperadas)}")
    if [f for f, tipo in exporta if tipo == 2] != ["memory"]:
        erros.append("does not export its memory as \"memory\"")
    if [f for f, tipo in exporta if tipo not in (0, 2)]:
        erros.append("exports tables or globals")
    if erros:
        print(caminho + ": " + "; ".join(erros), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
