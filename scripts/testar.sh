#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (the program's packages and the tests'), builds everything
# with AddressSanitizer and UndefinedBehaviorSanitizer, and runs every test. Extra arguments go to ctest
# (for example: ./scripts/testar.sh -L dsp). Without arguments the libFuzzer harnesses are
# built too (clang, build-fuzz/) and each replays its corpus and fuzzes for a few seconds;
# QZ_FUZZ=0 leaves them out, QZ_FUZZ=1 runs them also when arguments are given.
# With QZ_OTIMIZADO=1 the servers' hostile-peer tests also run a second time (label
# `otimizado`) against qz-control as users build it, RelWithDebInfo in build/ (as
# scripts/executar.sh builds it); that build is left out otherwise, for the time it takes.
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz=${QZ_FUZZ:-}
if [ -z "$fuzz" ]; then
  if [ $# -eq 0 ]; then fuzz=1; else fuzz=0; fi
fi
# The program's packages, what the tests add, and what fuzzing adds when the harnesses run.
if [ "$fuzz" = 1 ]; then ./scripts/instalar-dependencias.sh --testes --fuzz
else ./scripts/instalar-dependencias.sh --testes; fi
otimizado=
if [ "${QZ_OTIMIZADO:-0}" = 1 ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target qz-control
  otimizado=$PWD/build/src/qz-control
fi
cmake -S . -B build-testes -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQZ_SANITIZAR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQZ_BENCHMARKS=OFF -DQZ_PROGRAMA_OTIMIZADO="$otimizado" >/dev/null
cmake --build build-testes
# Use after return is looked for too: a handler that outlives its caller's frame writes there.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build-testes --output-on-failure -j"$(nproc)" "$@"

if [ "$fuzz" = 1 ]; then ./scripts/fuzz.sh; fi
