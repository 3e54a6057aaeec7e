#!/usr/bin/env bash
# Installs this folder's npm project when its lock changed, then runs the page tests (the files given, or all).
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test "$@"
