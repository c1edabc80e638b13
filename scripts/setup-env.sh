#!/usr/bin/env bash
# Creates .venv with Python 3.12 and installs kestova (built from this checkout)
# with the extras given as arguments (e.g. "test"). Safe to run again: when the
# build inputs (src/, CMakeLists.txt, pyproject.toml, python/) and the extras are
# those of the last installation, it returns at once without rebuilding. Every package
# is installed at the version of requirements/lock.txt (pip constraints), so that the
# environment is the same on every machine whatever pyproject.toml's ranges allow.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  rm -rf .venv
  python312="$("$root/scripts/find-python312.sh")"
  "$python312" -m venv .venv
fi

extras=""
if [ "$#" -gt 0 ]; then extras="[$(IFS=,; echo "$*")]"; fi

lock=requirements/lock.txt

# The build inputs: the engine, its build files and the toolkit. When they are what the
# installed build was made from, nothing is rebuilt; extras asked for since are added
# by installing their packages alone.
build_key() {
  find src python CMakeLists.txt pyproject.toml "$lock" -type f \
    ! -path '*/__pycache__/*' ! -name '*.pyc' ! -path '*.egg-info/*' -print0 \
    | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1
}
stamp=.venv/kestova-build.sha256       # the build key of the installed build
extras_stamp=.venv/kestova-extras      # the extras installed with or after it, one a line
key="$(build_key)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$key" ] && [ -x .venv/bin/kestova-run ] \
   && .venv/bin/python -c 'import kestova' 2>/dev/null; then
  for extra in "$@"; do
    if ! grep -qx -- "$extra" "$extras_stamp" 2>/dev/null; then
      mapfile -t packages < <(.venv/bin/python - "$extra" <<'EOF_PY'
import sys
import tomllib
with open("pyproject.toml", "rb") as f:
    extras = tomllib.load(f)["project"].get("optional-dependencies", {})
if sys.argv[1] not in extras:
    sys.exit(f"error: pyproject.toml has no extra '{sys.argv[1]}'")
print("\n".join(extras[sys.argv[1]]))
EOF_PY
      )
      echo "kestova: installing the packages of the extra '$extra' (no rebuild)" >&2
      .venv/bin/python -m pip install --quiet --disable-pip-version-check -c "$lock" "${packages[@]}"
      echo "$extra" >> "$extras_stamp"
    fi
  done
  exit 0
fi

if [ -f "$stamp" ]; then
  why="the sources changed since the last build"
else
  why="no build of this checkout yet"
fi
echo "kestova: building the extension (C++) and installing it with the toolkit${extras:+ and the extras $extras} into .venv" >&2
echo "kestova: $why; this takes a couple of minutes (later runs with unchanged sources start at once)" >&2
rm -f "$stamp" "$extras_stamp"
.venv/bin/python -m pip install --quiet --disable-pip-version-check -c "$lock" ".${extras}"
echo "$key" > "$stamp"
printf '%s\n' "$@" | grep -v '^$' > "$extras_stamp" || true
echo "kestova: installed; .venv/bin/kestova-run runs it directly from now on" >&2
