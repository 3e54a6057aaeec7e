#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang-19 (AddressSanitizer, UndefinedBehavior-
# Sanitizer with float-cast-overflow) into build-fuzz/, and runs `ctest -L fuzz`: each harness
# replays its committed corpus, then fuzzes for QZ_FUZZ_SEGUNDOS seconds (default 5). A crash
# fails the run; its input is kept in build-fuzz/fuzz/artefatos/ and printed below in base64.
# Extra arguments go to ctest (./scripts/fuzz.sh -R pagina runs one harness).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/instalar-dependencias.sh --fuzz
segundos=${QZ_FUZZ_SEGUNDOS:-5}
cmake -S . -B build-fuzz -G Ninja -DQZ_FUZZ=ON -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DQZ_FUZZ_SEGUNDOS="$segundos" >/dev/null
cmake --build build-fuzz
artefatos=build-fuzz/fuzz/artefatos
rm -rf "$artefatos" && mkdir -p "$artefatos"
if ctest --test-dir build-fuzz -L fuzz --output-on-failure -j"$(nproc)" "$@"; then
  exit 0
fi
# What the failed harnesses kept, so that the log alone reproduces it: save the text as a file
# (base64 -d) and run the harness on it, e.g. build-fuzz/fuzz/qz-fuzz-pagina crash-file.
for f in "$artefatos"/*; do
  [ -f "$f" ] || continue
  echo "==== fuzz input kept: $f ($(stat -c %s "$f") bytes), base64:"
  base64 "$f"
done
exit 1
