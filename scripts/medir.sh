#!/usr/bin/env bash
# Builds the benchmarks in the build users run (the same as scripts/executar.sh: -O3 with debug
# information) and runs them all (or those named in the arguments). QZ_SIMD=avx2 (or sse2) before
# it caps the vector width the benchmarks run at; each prints the width it ran at.
set -euo pipefail
cd "$(dirname "$0")/.."
# The benchmarks compare against the tests' references (sox, mpg123, libsoxr ...).
./scripts/instalar-dependencias.sh --testes
cmake -S . -B build-medidas -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQZ_TESTES=OFF >/dev/null
cmake --build build-medidas
for b in build-medidas/bench/*/qz-bench-*; do
  if [ $# -eq 0 ] || printf '%s\n' "$@" | grep -qx "$(basename "$b")"; then
    echo "== $(basename "$b")"
    "$b"
  fi
done
