#!/usr/bin/env bash
# Runs the whole test suite: builds the extension, the C++ unit tests and the test-only extension
# with CMake, stages the package next to the build, then runs GoogleTest and pytest against it.
#   PYTHON=python3.13 bash scripts/test.sh [pytest arguments]
#   ONDREL_BUILD_DIR=/tmp/mybuild bash scripts/test.sh tests/test_module.py
#   ONDREL_SANITIZE=1 bash scripts/test.sh   (everything built with ASan and UBSan; the
#   interpreter, itself uninstrumented, gets the compiler's libasan preloaded for pytest)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
py=${PYTHON:-python3}
py=$(command -v "$py")
tag=$("$py" -c 'import sys, sysconfig
print(sys.implementation.cache_tag + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))')
sanitize=${ONDREL_SANITIZE:-}
build=${ONDREL_BUILD_DIR:-"$root/build/test-$tag${sanitize:+-asan}"}
scripts=$("$py" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')

# Build tools and the test extra of pyproject.toml (pytest, mypy, gmpy2, numpy) come from PyPI
# into the interpreter under test, unless it has them all.
if ! "$py" -c 'import pytest, cmake, ninja, mypy, gmpy2, numpy' 2>/dev/null; then
  test_extra=$("$py" -c 'import sys, tomllib
with open(sys.argv[1], "rb") as file:
    print(*tomllib.load(file)["project"]["optional-dependencies"]["test"], sep="\n")' \
    "$root/pyproject.toml")
  mapfile -t test_extra <<<"$test_extra"
  # A wheel of an older release rather than a newer one to build from source (gmpy2 needs GMP
  # and MPFR headers to build).
  "$py" -m pip install -q --prefer-binary cmake ninja "${test_extra[@]}"
fi
export PATH="$scripts:$PATH"

sanitizer_flags=()
if [[ -n $sanitize ]]; then
  sanitizer_flags=(-DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g")
  # Every report ends the process with a failure; huge allocations fail as bad_alloc, as they do
  # without the sanitizer, instead of aborting; the suppressions file says what it leaves out.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-allocator_may_return_null=1:abort_on_error=1}
  export ASAN_OPTIONS="$ASAN_OPTIONS:suppressions=$root/scripts/asan-suppressions.txt"
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi

mkdir -p "$(dirname "$build")"
cmake -S "$root" -B "$build" -G Ninja -DONDREL_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$py" "${sanitizer_flags[@]}" >"$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"

# Stage the package exactly as it installs: ondrel/__init__.py, the stubs and the py.typed marker
# beside the extension.
stage="$build/stage"
rm -rf "$stage" && mkdir -p "$stage/ondrel"
cp "$root/src/ondrel/"*.py "$root/src/ondrel/"*.pyi "$root/src/ondrel/py.typed" "$stage/ondrel/"
cp "$build"/ondrel.*.so "$stage/ondrel/"

ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$(nproc)" >"$build.ctest.log" 2>&1 \
  || { cat "$build.ctest.log"; exit 1; }
tail -n 3 "$build.ctest.log"

export ONDREL_TESTING_DIR="$build"
cd "$root"
preload=()
if [[ -n $sanitize ]]; then
  # The interpreter's own allocations are not ours to check for leaks (it frees little at exit).
  # libstdc++ comes right after libasan, so that ASan finds the C++ runtime's __cxa_throw when it
  # starts (the interpreter itself does not link it).
  lib() { readlink -f "$(g++ -print-file-name="$1")"; }
  preload=(env LD_PRELOAD="$(lib libasan.so) $(lib libstdc++.so)"
           ASAN_OPTIONS="$ASAN_OPTIONS:detect_leaks=0")
fi
set +e
PYTHONPATH="$stage${PYTHONPATH:+:$PYTHONPATH}" "${preload[@]}" "$py" -m pytest -p no:cacheprovider "$@"
status=$?
set -e
# pytest's 5 means no test ran, which is a failure here too.
exit "$status"
