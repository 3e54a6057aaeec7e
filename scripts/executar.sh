#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds QZ Control and starts it. Arguments go to the
# program (for example: ./scripts/executar.sh --sem-janela).
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what building and running need: the tests' and benchmarks' frameworks are not installed,
# so neither is configured here. What the set-up and the build print goes to standard error:
# standard output is the program's, and with --sem-janela it carries only the shell's JSON lines.
{
  ./scripts/instalar-dependencias.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_TESTES=OFF -DQZ_BENCHMARKS=OFF >/dev/null
  cmake --build build --target qz-control qz-plugins
} >&2
exec ./build/src/qz-control "$@"
