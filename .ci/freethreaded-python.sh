#!/usr/bin/env bash
# Provides a free-threaded CPython 3.13 built from the upstream tree in Debian 13's python3.13 source
# package (fetched from the Debian archive in this machine's apt sources), cached outside the clone
# and keyed by version so later runs on this machine reuse it.
# Prints the interpreter's path as its last line of standard output; everything else goes to stderr.
#   bash .ci/freethreaded-python.sh            (ONDREL_CI_CACHE overrides /var/cache/ondrel-ci)
set -euo pipefail
shopt -s inherit_errexit

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/debian-archive.sh"
cache_root=${ONDREL_CI_CACHE:-/var/cache/ondrel-ci}
source_suite=trixie
source_package=python3.13
say() { echo "[free-threaded] $*" >&2; }

# A usable interpreter runs with the lock off and has what pip needs to reach PyPI.
usable() {
  [[ -x $1 ]] && "$1" -c '
import sys, sysconfig, ssl, zlib
assert sysconfig.get_config_var("Py_GIL_DISABLED") == 1
assert not sys._is_gil_enabled()' >/dev/null 2>&1 && "$1" -m pip --version >/dev/null 2>&1
}

# The newest cached build that still works, if any.
find_cached() {
  local dir
  while read -r dir; do
    [[ -n $dir ]] || continue
    if usable "$dir/bin/python3.13t"; then
      echo "$dir/bin/python3.13t"
      return 0
    fi
    say "cached $dir does not run free-threaded; discarding it"
    mv "$dir" "$cache_root/.broken-$$" && rm -rf "$cache_root/.broken-$$"
  done < <(find "$cache_root" -maxdepth 1 -type d -name 'python-3.13.*t' | sort -V -r)
  return 1
}

# Downloads the source package with a private apt configuration (the machine's own sources stay
# as they are) and unpacks the upstream tarball; prints the tree's path.
fetch_source() {
  local work=$1 uri apt_dir orig
  uri=$(debian_archive) || { say "FAILED: no Debian archive to fetch the source from"; return 1; }
  apt_dir="$work/apt"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$work/download"
  : >"$apt_dir/sources.list"
  cat >"$apt_dir/sources.list.d/debian-$source_suite-src.sources" <<EOF
Types: deb-src
URIs: $uri
Suites: $source_suite
Components: main
Signed-By: $debian_keyring
EOF
  if id _apt >/dev/null 2>&1; then chown -R _apt "$apt_dir/lists" "$work/download"; fi
  local opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d" -o "Dir::State::Lists=$apt_dir/lists"
    -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
  say "fetching $source_package source from $uri $source_suite"
  local try
  for try in 1 2 3; do
    apt-get "${opts[@]}" -q update >&2 && break
    [[ $try == 3 ]] && { say "FAILED: apt-get update for the $source_suite sources"; return 1; }
    sleep 10
  done
  (cd "$work/download" && apt-get "${opts[@]}" -q source --download-only "$source_package" >&2) \
    || { say "FAILED: apt-get source $source_package"; return 1; }
  orig=$(find "$work/download" -maxdepth 1 -name "${source_package}_*.orig.tar.*" ! -name '*.asc' \
    | head -n 1)
  [[ -n $orig ]] || { say "FAILED: no upstream tarball in the source package"; return 1; }
  mkdir -p "$work/tree"
  tar -xf "$orig" -C "$work/tree"
  dirname "$(find "$work/tree" -maxdepth 2 -name configure -type f | head -n 1)"
}

build() {
  local tree version prefix jobs
  work=$(mktemp -d "$cache_root/.build-XXXXXX")
  chmod 755 "$work"  # apt's download sandbox user must reach the lists and download folders
  trap 'rm -rf "$work"' EXIT
  tree=$(fetch_source "$work")
  [[ -x $tree/configure ]] || { say "FAILED: unpacked source has no configure"; return 1; }
  version=$(sed -n 's/^#define PY_VERSION[[:space:]]*"\([^"]*\)".*/\1/p' "$tree/Include/patchlevel.h")
  [[ $version == 3.13.* ]] || { say "FAILED: expected CPython 3.13, source says '$version'"; return 1; }
  prefix="$cache_root/python-${version}t"
  jobs=$(nproc)
  say "building CPython $version --disable-gil into $prefix (make -j$jobs; logs in $work)"
  (cd "$tree" && ./configure --disable-gil --disable-test-modules --prefix="$prefix" \
    >"$work/configure.log" 2>&1) || { tail -n 40 "$work/configure.log" >&2; return 1; }
  (cd "$tree" && make -j"$jobs" >"$work/make.log" 2>&1) || { tail -n 60 "$work/make.log" >&2; return 1; }
  # Install into a staging root on the same file system, then rename into place: a run killed
  # half way leaves no half-built cache behind.
  (cd "$tree" && make install DESTDIR="$work/stage" >"$work/install.log" 2>&1) \
    || { tail -n 40 "$work/install.log" >&2; return 1; }
  grep -E "^Following modules|^The necessary bits|^Failed to build" -A 3 "$work/make.log" >&2 || true
  rm -rf "$prefix"
  mv "$work/stage$prefix" "$prefix"
  usable "$prefix/bin/python3.13t" || { say "FAILED: the built interpreter does not run free-threaded"; return 1; }
  echo "$prefix/bin/python3.13t"
}

work=""
mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9
rm -rf "$cache_root"/.build-* "$cache_root"/.broken-*  # left by a run that was killed
if python=$(find_cached); then
  say "reusing $python"
else
  python=$(build)
fi
"$python" -VV >&2
echo "$python"
