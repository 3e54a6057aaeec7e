#!/usr/bin/env bash
# The race checks under ThreadSanitizer, out of CI for the time they take: builds into build-tsan/
# (a configuration of its own, -DQZ_TSAN=ON) the suites of the in-ear-monitor host, the link core,
# the page's bridges, the studio remote and the console drivers, the storm of calls through the
# headless shell, the studio's stress run and the check of the suppressions themselves (a race
# between our code and GLib must still be reported), then runs them all. Suites that start
# qz-control start the TSan one. Any report of ThreadSanitizer fails the run, except a race
# between two of GLib's own accesses (scripts/relatos_do_tsan.py); the reports are kept in
# build-tsan/relatorios-tsan/ and printed at the end.
# QZ_ESTRESSE_SEGUNDOS and QZ_TEMPESTADE_SEGUNDOS set the lengths of the stress run and the storm;
# QZ_TSAN_JOBS the parallel build and test jobs (default 4). Extra arguments go to ctest (e.g.
# -R qz-iem to run fewer suites).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${QZ_TSAN_JOBS:-4}
cmake -S . -B build-tsan -G Ninja -DQZ_TSAN=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DQZ_BENCHMARKS=OFF >/dev/null
alvos=(qz-control qz-studio-estresse-testes
  qz-iem-testes
  qz-nucleo-testes qz-nucleo-udp-testes qz-nucleo-ws-testes qz-nucleo-ponte-testes qz-nucleo-ferramenta
  qz-ponte-ws-testes qz-midi-testes
  qz-studio-remoto-testes
  qz-mesas-testes qz-mesas-sessoes-testes
  qz-tsan-corrida-com-glib)
nice cmake --build build-tsan -j"$jobs" --target "${alvos[@]}"

relatorios=$PWD/build-tsan/relatorios-tsan
rm -rf "$relatorios"
mkdir -p "$relatorios"
# A report does not stop its process: scripts/relatos_do_tsan.py reads them all at the end (it
# leaves out the races between GLib's own threads that no suppression can name).
export TSAN_OPTIONS="halt_on_error=0 exitcode=0 second_deadlock_stack=1 log_path=$relatorios/tsan \
suppressions=$PWD/scripts/tsan.supp ${TSAN_OPTIONS:-}"
# QZ_TSAN tells the tests that measure memory or answer times that those mean nothing here.
export QZ_RAIZ="$PWD" QZ_BUILD="$PWD/build-tsan" QZ_TSAN=1

inicio=$SECONDS
falhou=0
build-tsan/src/studio/em_curso/qz-studio-estresse-testes || falhou=1
ctest --test-dir build-tsan --output-on-failure -j"$jobs" -L '^(iem|nucleo|pontes|remoto|mesas|tempestade|tsan)$' "$@" \
  || falhou=1

if compgen -G "$relatorios/tsan*" >/dev/null; then
  /usr/bin/python3 scripts/relatos_do_tsan.py "$relatorios"/tsan* || falhou=1
fi
echo "tsan.sh: $((SECONDS - inicio)) s of runs" >&2
exit "$falhou"
