#!/usr/bin/env bash
# Checks that installing kestova into an environment that already holds older
# versions of NumPy, pandas and xarray, within the ranges pyproject.toml gives,
# keeps them: makes a fresh virtual environment with Python 3.12, installs the lowest
# version each range allows (or the versions given as arguments, e.g.
# numpy==2.3.5 pandas==2.3.3), installs kestova from this checkout (building the
# extension: a few minutes), then fails when `pip freeze` shows any package that was
# there before at another version, or when the default scenario does not project.
#
# The environment is made in $KESTOVA_CHECK_DIR (default: a new temporary folder,
# removed at the end) and is not the development one (.venv); no lock file is used,
# as a user's installation uses none.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

if [ -n "${KESTOVA_CHECK_DIR:-}" ]; then
  work="$KESTOVA_CHECK_DIR"
  rm -rf "$work/venv"
  mkdir -p "$work"
else
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
fi
python312="$("$root/scripts/find-python312.sh")"
"$python312" -m venv "$work/venv"
py="$work/venv/bin/python"
pip=("$py" -m pip --disable-pip-version-check)

if [ "$#" -gt 0 ]; then
  older=("$@")
else
  # the lowest version of each range: "numpy>=2.2,<3" -> numpy==2.2
  mapfile -t older < <("$py" - "$root/pyproject.toml" <<'EOF'
import re
import sys
import tomllib

with open(sys.argv[1], "rb") as f:
    dependencies = tomllib.load(f)["project"]["dependencies"]
for requirement in dependencies:
    name = re.match(r"[A-Za-z0-9_.-]+", requirement).group(0)
    if name in ("numpy", "pandas", "xarray"):
        print(f"{name}=={re.search(r'>=([^,; ]+)', requirement).group(1)}")
EOF
  )
fi
echo "check: installing ${older[*]} into a fresh environment" >&2
"${pip[@]}" install --quiet "${older[@]}"
"${pip[@]}" freeze > "$work/before.txt"

echo "check: installing kestova from $root (builds the extension)" >&2
"${pip[@]}" install --quiet "$root"
"${pip[@]}" freeze --exclude kestova > "$work/after.txt"

# every package that was there before must still be there at the same version
changed="$(LC_ALL=C comm -23 <(LC_ALL=C sort "$work/before.txt") <(LC_ALL=C sort "$work/after.txt"))"
if [ -n "$changed" ]; then
  echo "error: installing kestova replaced these packages:" >&2
  echo "$changed" >&2
  echo "now:" >&2
  grep -i -F -f <(echo "$changed" | cut -d= -f1 | sed 's/$/==/') "$work/after.txt" >&2 || true
  exit 1
fi

# projected from outside the checkout, so the installed package is the one imported
(cd "$work" && "$py" - <<'EOF'
import numpy as np
import pandas as pd
import xarray as xr

import kestova_tools as kt

results = kt.run(kt.default_scenario())
population = results["p_total_pop"].sum(["age", "sex"]).values
with_hiv = results["p_hiv_pop"].sum(["age", "sex"]).values
assert np.isfinite(population).all() and population[-1] > population[0] > 0, population
assert with_hiv[0] == 0 and with_hiv.max() > 0, with_hiv
print(f"check: numpy {np.__version__}, pandas {pd.__version__}, xarray {xr.__version__}: "
      f"the default scenario projects {len(results.data_vars)} indicators over {results.sizes}")
EOF
)
echo "check: kept ${older[*]}; kestova installed and ran" >&2
