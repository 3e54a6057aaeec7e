#!/usr/bin/env bash
# Runs every GoogleTest binary of build-testes/ whole, once in file order and once shuffled per
# seed (QZ_SEMENTES, by default "3 11"), a few at a time (QZ_JUNTOS, by default 3), as CTest
# does not: CTest runs each case in a process of its own, so state one case leaves for the next
# goes unseen there. Extra arguments are binary names to run alone (for example
# qz-studio-plugins-testes). Prints one line per run and ends non-zero when any run failed; the
# logs stay in build-testes/inteiros/.
set -euo pipefail
cd "$(dirname "$0")/.."
raiz=$PWD
pasta=$raiz/build-testes/inteiros
mkdir -p "$pasta"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QZ_PYTHON=/usr/bin/python3 QZ_RAIZ=$raiz QZ_BUILD=$raiz/build-testes

binarios=$(find build-testes -type f -executable -name '*-testes' -not -path '*/CMakeFiles/*' | sort)
if [ $# -gt 0 ]; then
  binarios=$(for b in $binarios; do for n in "$@"; do if [ "$(basename "$b")" = "$n" ]; then echo "$b"; fi; done; done)
fi

rodar() {
  local binario=$1 modo=$2 args=()
  [ "$modo" != ordem ] && args=(--gtest_shuffle "--gtest_random_seed=$modo")
  local log=$pasta/$(basename "$binario").$modo.log
  # The binary's own folder, as CTest runs it.
  if (cd "$(dirname "$binario")" && timeout 900 "$raiz/$binario" "${args[@]}") >"$log" 2>&1; then
    echo "ok     $(basename "$binario") $modo"
  else
    echo "FALHOU $(basename "$binario") $modo ($log)"
  fi
}
export -f rodar
export pasta raiz

for b in $binarios; do
  echo "$b ordem"
  for s in ${QZ_SEMENTES:-3 11}; do echo "$b $s"; done
done | xargs -P "${QZ_JUNTOS:-3}" -L1 bash -c 'rodar "$0" "$1"' | tee "$pasta/resumo.txt"
! grep -q '^FALHOU' "$pasta/resumo.txt"
