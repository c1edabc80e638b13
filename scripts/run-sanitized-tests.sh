#!/usr/bin/env bash
# Builds kestova with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/sanitize and runs the test suite against that build. Fails when a test
# fails, when either sanitizer reports an error, or when LeakSanitizer finds a
# block that the module allocated and lost, in the test process or in any child
# process it starts. Arguments are passed to pytest. Only the tests that reach the
# extension run (KESTOVA_EXTENSION_TESTS_ONLY=1: tests/conftest.py says which do not);
# the release run (scripts/run-tests.sh) runs them all.
#
# Needs .venv (scripts/setup-env.sh test), into which it installs the CMake build
# tools when they are missing, and the sanitizer runtimes of the compiler (libasan,
# libubsan: on Debian the package libgcc-<version>-dev), which it does not install:
# without them it says what to install and stops.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build_dir="build/sanitize"
py="$root/.venv/bin/python"
export PATH="$root/.venv/bin:$PATH"

# CMake build tools: the build requirements of pyproject.toml plus cmake and ninja.
if ! "$py" -c 'import pybind11, cmeel' 2>/dev/null || [ ! -x .venv/bin/cmake ] || [ ! -x .venv/bin/ninja ]; then
  mapfile -t build_requires < <("$py" - <<'EOF'
import tomllib
with open("pyproject.toml", "rb") as f:
    requires = tomllib.load(f)["build-system"]["requires"]
print("\n".join(r for r in requires if r.startswith(("pybind11", "cmeel-eigen"))))
EOF
  )
  "$py" -m pip install --quiet --disable-pip-version-check "${build_requires[@]}" cmake==4.5.1 ninja==1.13.2
fi

# The sanitizer runtimes ship with gcc's development package (libasan, libubsan).
runtime() { g++ -print-file-name="$1"; }
if [ ! -e "$(runtime libasan.so)" ] || [ ! -e "$(runtime libubsan.so)" ]; then
  gcc_major="$(g++ -dumpversion | cut -d. -f1)"
  {
    echo "error: the sanitized tests need the AddressSanitizer and UndefinedBehaviorSanitizer"
    echo "runtimes of g++ ${gcc_major} (libasan.so and libubsan.so), which are not installed."
    echo "On Debian or Ubuntu they come with the package libgcc-${gcc_major}-dev; install it"
    echo "(as root: apt-get install libgcc-${gcc_major}-dev) and run this script again."
    echo "The release-build tests (scripts/run-tests.sh) do not need them."
  } >&2
  exit 1
fi
libasan="$(readlink -f "$(runtime libasan.so)")"
# The interpreter is a C program: the C++ runtime must be loaded before the
# sanitizer starts, or its interception of C++ exceptions finds nothing.
libstdcxx="$(readlink -f "$(runtime libstdc++.so)")"

# Optimised, with debug information for readable stacks and with assertions on:
# Eigen then checks every index into a fixed-size array (the workspace and the
# run's own states are such arrays inside one allocation, where AddressSanitizer
# sees no boundary). Float-to-int conversions that overflow (a NaN or huge
# parameter used as an index) are reported too. No link-time optimisation,
# which only slows the build.
cmake -S . -B "$build_dir" -G Ninja -DPython_EXECUTABLE="$py" \
  -DKESTOVA_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DCMAKE_CXX_FLAGS="-fsanitize=float-cast-overflow -DEIGEN_INTERNAL_DEBUGGING" \
  -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF >/dev/null
cmake --build "$build_dir" -j2

# Every report goes to a file under $reports as well as failing its process, so a
# report in a child process whose exit status a test tolerates is still caught.
reports="$root/$build_dir/reports"
rm -rf "$reports"
mkdir -p "$reports"

sanitized_env=(
  PYTHONPATH="$root/$build_dir:$root/python${PYTHONPATH:+:$PYTHONPATH}"
  LD_PRELOAD="$libasan:$libstdcxx"
  PYTHONMALLOC=malloc
  KESTOVA_EXTENSION_TESTS_ONLY=1
  # Errors abort the process at once; leaks are only written down (exitcode=0)
  # and sorted below, since the interpreter leaves many blocks behind at exit.
  ASAN_OPTIONS="detect_leaks=1:exitcode=0:halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:log_path=$reports/asan:log_exe_name=1"
  # Thread-local storage is not scanned for pointers: the leak checker crashes on
  # the dynamic TLS of some libraries the interpreter loads, and the module
  # keeps nothing there.
  LSAN_OPTIONS="use_tls=0"
  UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1:log_path=$reports/ubsan:log_exe_name=1"
)
module="$(env "${sanitized_env[@]}" "$py" -c 'import kestova; print(kestova.__file__)')"
case "$module" in
  "$root/$build_dir"/*) ;;
  *) echo "error: kestova imports from $module, not from $build_dir" >&2; exit 1 ;;
esac

status=0
env "${sanitized_env[@]}" "$py" -m pytest -p no:cacheprovider "$@" || status=$?

# Every report fails the run, except leak reports none of whose blocks was
# allocated by the module's own code: those are the interpreter's and NumPy's
# leftovers at exit (and the binding library's types, made once).
"$py" - "$reports" "$root" <<'EOF' || status=1
import re
import sys
from pathlib import Path

reports, root = Path(sys.argv[1]), sys.argv[2]
frame = re.compile(r"^\s+#\d+ 0x[0-9a-f]+ in (.*)$")
# frames that only pass an allocation on: the sanitizer, the C++ library, Eigen
passing = re.compile(r"libsanitizer|libstdc\+\+|/c\+\+/|eigen3/")
ours = re.compile(r"kestova::|kestova\.cpython|pybind11|" + re.escape(root + "/src/"))


def allocated_by_module(block):
    """Whether the first frame of a leaked block's stack that does more than
    pass the allocation on is the module's."""
    for line in block.splitlines():
        match = frame.match(line)
        if match and not passing.search(match.group(1)):
            return bool(ours.search(match.group(1)))
    return False


failed = 0
for report in sorted(reports.iterdir()):
    text = report.read_text(errors="replace")
    leaks_only = (text.count("ERROR:") == 1 and "ERROR: LeakSanitizer" in text
                  and "runtime error" not in text and "CHECK failed" not in text)
    blocks = re.split(r"\n(?=(?:Direct|Indirect) leak of )", text)
    if leaks_only and not any(allocated_by_module(b) for b in blocks if " leak of " in b):
        continue
    failed += 1
    print(f"==== {report}", file=sys.stderr)
    print(text, file=sys.stderr)
sys.exit(1 if failed else 0)
EOF
exit "$status"
