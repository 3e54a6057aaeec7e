#!/usr/bin/env bash
# Runs the page tests (the files given, or all). Their npm project is installed by
# scripts/instalar-dependencias.sh before any test runs; several of these tests run at once, so
# none of them may install or replace it.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -f node_modules/.package-lock.json ] || [ ! -d node_modules/playwright-core ]; then
  echo "The page tests' npm project is not installed in frontend/tests/node_modules: run ./scripts/instalar-dependencias.sh --testes first." >&2
  exit 1
fi
if [ package-lock.json -nt node_modules/.package-lock.json ]; then
  echo "frontend/tests/package-lock.json is newer than its installed node_modules: run ./scripts/instalar-dependencias.sh --testes again." >&2
  exit 1
fi
exec node --test "$@"
