#!/usr/bin/env bash
# Runs the test suite against the installed release build in .venv.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
# Import the installed package, not the source tree.
.venv/bin/python -m pytest -p no:cacheprovider "$@"
