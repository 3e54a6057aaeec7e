#!/usr/bin/env bash
# The studio's stress run under ThreadSanitizer: builds only the stress test and the studio
# libraries it links into build-tsan/ (a configuration of its own, -DQZ_TSAN=ON), then runs
# mixed studio commands from several threads for QZ_ESTRESSE_SEGUNDOS seconds (default 30).
# Any report of ThreadSanitizer fails the run. Extra arguments go to cmake --build (e.g. -j2).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tsan -G Ninja -DQZ_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DQZ_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan --target qz-studio-estresse-testes "$@"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
export QZ_RAIZ="$PWD" QZ_BUILD="$PWD/build-tsan"
build-tsan/src/studio/em_curso/qz-studio-estresse-testes
