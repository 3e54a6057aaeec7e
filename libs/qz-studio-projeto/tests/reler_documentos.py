"""Independent re-reading of project documents written by the library.

Each argument is FORM:PATH, FORM being "registro" (record form: members in the order they were
written) or "valor" (value form: members in byte order at every level). The document is parsed
by Python's json module, refusing any repeated key, and written again with Python's own
pretty-printer; the bytes must be the same.
"""
import json
import sys

RAIZ_DO_REGISTRO = ["formato", "versao", "id", "nome", "tipo", "criado_em", "tomadas", "sessao"]


def sem_repetidas(pares):
    vistas = set()
    for chave, _ in pares:
        if chave in vistas:
            raise ValueError(f"repeated key {chave!r}")
        vistas.add(chave)
    return dict(pares)


def main(argumentos):
    falhas = 0
    for argumento in argumentos:
        forma, caminho = argumento.split(":", 1)
        with open(caminho, "rb") as f:
            bruto = f.read()
        texto = bruto.decode("utf-8")
        try:
            valor = json.loads(texto, object_pairs_hook=sem_repetidas)
        except ValueError as e:
            print(f"{caminho}: {e}")
            falhas += 1
            continue
        if forma == "registro":
            if list(valor.keys()) != RAIZ_DO_REGISTRO:
                print(f"{caminho}: root keys {list(valor.keys())}")
                falhas += 1
            de_novo = json.dumps(valor, indent=2, ensure_ascii=False)
        else:
            de_novo = json.dumps(valor, indent=2, ensure_ascii=False, sort_keys=True)
        if de_novo.encode("utf-8") != bruto:
            print(f"{caminho}: bytes differ\n--- ours\n{texto}\n--- python\n{de_novo}")
            falhas += 1
    return 1 if falhas else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
