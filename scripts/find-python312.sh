#!/usr/bin/env bash
# Prints the path of a Python 3.12 interpreter: $KESTOVA_PYTHON, python3.12 on PATH,
# or one installed by pyenv. Fails, saying so, when there is none.
set -euo pipefail
for candidate in "${KESTOVA_PYTHON:-}" python3.12; do
  if [ -n "$candidate" ] && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    echo "$candidate"; exit 0
  fi
done
if command -v pyenv >/dev/null 2>&1; then
  for candidate in "$(pyenv root)"/versions/3.12*/bin/python3.12; do
    if [ -x "$candidate" ]; then echo "$candidate"; exit 0; fi
  done
fi
echo "error: Python 3.12 not found (set KESTOVA_PYTHON to its path)" >&2
exit 1
