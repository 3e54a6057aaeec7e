#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test. Extra arguments go to ctest
# (for example: ./scripts/testar.sh -L dsp). Without arguments the libFuzzer harnesses are
# built too (clang, build-fuzz/) and each replays its corpus and fuzzes for a few seconds;
# QZ_FUZZ=0 leaves them out, QZ_FUZZ=1 runs them also when arguments are given.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/instalar-dependencias.sh
cmake -S . -B build-testes -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZAR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQZ_BENCHMARKS=OFF >/dev/null
cmake --build build-testes
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build-testes --output-on-failure -j"$(nproc)" "$@"

fuzz=${QZ_FUZZ:-}
if [ -z "$fuzz" ]; then
  if [ $# -eq 0 ]; then fuzz=1; else fuzz=0; fi
fi
if [ "$fuzz" = 1 ]; then ./scripts/fuzz.sh; fi
