#!/usr/bin/env bash
# Run before committing: the arrows between the tree's folders (scripts/verificar-camadas.py),
# and the format of the C++ lines a change touches (.clang-format). With no argument it checks
# what is not committed yet (staged or not, and new files); with a revision, everything changed
# since it (./scripts/verificar.sh main before pushing a branch). Code that is not touched is
# never reformatted. --corrigir writes the format changes instead of failing on them.
set -euo pipefail
cd "$(dirname "$0")/.."

corrigir=0
base=HEAD
for a in "$@"; do
  case "$a" in
    --corrigir) corrigir=1 ;;
    -*) echo "usage: $0 [--corrigir] [REVISION]" >&2; exit 2 ;;
    *) base=$a ;;
  esac
done

falhou=0
python3 scripts/verificar-camadas.py --raiz . || falhou=1

if ! command -v git-clang-format >/dev/null 2>&1; then
  echo "clang-format is not installed (scripts/instalar-dependencias.sh --testes installs it)" >&2
  exit 1
fi
extensoes=cpp,hpp,h,cc
if [ "$corrigir" = 1 ]; then
  git clang-format --quiet --force --extensions "$extensoes" "$base" -- || true
else
  diferenca=$(git clang-format --diff --extensions "$extensoes" "$base" -- 2>&1 || true)
  if printf '%s\n' "$diferenca" | grep -q '^diff '; then
    printf '%s\n' "$diferenca"
    echo "The lines above are not formatted as .clang-format asks ($0 --corrigir rewrites them)." >&2
    falhou=1
  fi
fi
# New files git does not know yet are checked whole.
mapfile -t novos < <(git ls-files --others --exclude-standard -- '*.cpp' '*.hpp' '*.h' '*.cc')
if [ ${#novos[@]} -gt 0 ]; then
  if [ "$corrigir" = 1 ]; then
    clang-format -i --style=file "${novos[@]}"
  elif ! clang-format --dry-run -Werror --style=file "${novos[@]}"; then
    echo "New files not formatted as .clang-format asks ($0 --corrigir rewrites them)." >&2
    falhou=1
  fi
fi

if [ "$falhou" = 0 ]; then echo "layering and format: fine"; fi
exit "$falhou"
