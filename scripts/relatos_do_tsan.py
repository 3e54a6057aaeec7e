#!/usr/bin/python3
"""The reports of scripts/tsan.sh read apart: a data race whose two accesses GLib, GObject or GIO
made themselves (each access's first frame past the sanitizer's own is in one of them) is GLib's
own handover, out of ThreadSanitizer's sight, and is only counted; every other report is printed
and fails (exit 1). tsan.supp drops the GLib races that carry a named frame; this drops those
whose frames GLib's stripped builds leave unnamed, which no suppression can tell from a race
between our code and GLib."""
import re
import sys

GLIB = ("libglib-2.0.so", "libgobject-2.0.so", "libgio-2.0.so")
SANITIZADOR = ("libtsan.so", "libclang_rt.tsan")
QUADRO = re.compile(r"^\s+#\d+ .* \((\S+?)\+0x[0-9a-f]+\)$")
ACESSO = re.compile(r"^\s+(Previous )?(read|write|atomic read|atomic write) of size", re.I)


def modulo_do_acesso(linhas):
    """The module of the first frame past the sanitizer's in an access's stack."""
    for l in linhas:
        m = QUADRO.match(l)
        if m and not m.group(1).startswith(SANITIZADOR):
            return m.group(1)
    return ""


def da_glib(relato):
    if "WARNING: ThreadSanitizer: data race" not in relato:
        return False
    acessos, atual = [], None
    for l in relato.splitlines():
        if ACESSO.match(l):
            atual = []
            acessos.append(atual)
        elif not l.strip():
            atual = None
        elif atual is not None:
            atual.append(l)
    return len(acessos) == 2 and all(modulo_do_acesso(a).startswith(GLIB) for a in acessos)


def main(arquivos):
    proprios = 0
    outros = []
    for a in arquivos:
        with open(a, errors="replace") as f:
            for relato in f.read().split("==================\n"):
                if "ThreadSanitizer" not in relato or relato.startswith("ThreadSanitizer: reported"):
                    continue
                if da_glib(relato):
                    proprios += 1
                else:
                    outros.append(relato)
    if proprios:
        print(f"tsan.sh: {proprios} races between GLib's own threads left out", file=sys.stderr)
    if outros:
        print("ThreadSanitizer reports:", file=sys.stderr)
        for r in outros:
            print("==================\n" + r, file=sys.stderr)
    return 1 if outros else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
