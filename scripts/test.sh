#!/usr/bin/env bash
# Runs the whole test suite: builds the extension, the C++ unit tests and the test-only extension
# with CMake, stages the package next to the build, then runs GoogleTest and pytest against it.
#   PYTHON=python3.13 bash scripts/test.sh [pytest arguments]
#   ONDREL_BUILD_DIR=/tmp/mybuild bash scripts/test.sh tests/test_module.py
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
py=${PYTHON:-python3}
py=$(command -v "$py")
tag=$("$py" -c 'import sys, sysconfig
print(sys.implementation.cache_tag + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))')
build=${ONDREL_BUILD_DIR:-"$root/build/test-$tag"}
scripts=$("$py" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')

# Build tools and pytest come from PyPI into the interpreter under test.
if ! "$py" -c 'import pytest, cmake, ninja' 2>/dev/null; then
  "$py" -m pip install -q cmake ninja pytest
fi
export PATH="$scripts:$PATH"

mkdir -p "$(dirname "$build")"
cmake -S "$root" -B "$build" -G Ninja -DONDREL_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$py" >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"

# Stage the package exactly as it installs: ondrel/__init__.py beside the extension.
stage="$build/stage"
rm -rf "$stage" && mkdir -p "$stage/ondrel"
cp "$root/src/ondrel/"*.py "$stage/ondrel/"
cp "$build"/ondrel.*.so "$stage/ondrel/"

ctest --test-dir "$build" --no-tests=error --output-on-failure -j "$(nproc)" >"$build.ctest.log" 2>&1 \
  || { cat "$build.ctest.log"; exit 1; }
tail -n 3 "$build.ctest.log"

export ONDREL_TESTING_DIR="$build"
cd "$root"
set +e
PYTHONPATH="$stage${PYTHONPATH:+:$PYTHONPATH}" "$py" -m pytest -p no:cacheprovider "$@"
status=$?
set -e
# pytest's 5 means no test ran, which is a failure here too.
exit "$status"
