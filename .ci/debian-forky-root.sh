#!/usr/bin/env bash
# Provides a Debian forky (testing) root made with debootstrap from Debian's packages, holding its
# CPython 3.14 and 3.15 (each with a virtual environment at /opt/ondrel-venv/MINOR, since Debian's
# own interpreters refuse pip), its g++ and glibc and GoogleTest. The root is cached outside the
# clone, keyed by its Python versions, checked before every reuse and made anew when it fails the
# check; a root that cannot be made after three tries fails loudly. Prints the root's path as its
# last line of standard output; everything else goes to stderr.
#   bash .ci/debian-forky-root.sh          (ONDREL_CI_CACHE overrides /var/cache/ondrel-ci)
# Enter it with .ci/enter-root.sh, which also carries the host's pip indices in.
set -euo pipefail
shopt -s inherit_errexit

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/debian-archive.sh"
cache_root=${ONDREL_CI_CACHE:-/var/cache/ondrel-ci}
suite=forky
pythons=(3.14 3.15)
packages=(g++ libgtest-dev ca-certificates)
for minor in "${pythons[@]}"; do packages+=("python$minor" "python$minor-dev" "python$minor-venv"); done
# Cached roots are named by the full versions of their interpreters, in the order of pythons.
name_pattern=debian-$suite-python$(IFS=-; echo "${pythons[*]/%/.*}")
say() { echo "[debian-$suite] $*" >&2; }

in_root() { bash "$here/enter-root.sh" "$@"; }

# The interpreters' full versions inside ROOT, joined as in the cache's names.
versions_in() {
  local minor versions=()
  for minor in "${pythons[@]}"; do
    versions+=("$(in_root "$1" "python$minor" -c 'import platform; print(platform.python_version())')")
  done
  (IFS=-; echo "${versions[*]}")
}

# A working root runs each interpreter from its environment with pip, ssl, zlib and its headers,
# and compiles, links and runs a GoogleTest program.
works() {
  local minors=${pythons[*]}
  [[ -x $1/usr/bin/env ]] || return 1
  in_root "$1" /bin/bash -c '
    set -e
    for minor in '"$minors"'; do
      python=/opt/ondrel-venv/$minor/bin/python3
      $python -c "
import os, ssl, sysconfig, zlib
assert os.path.exists(os.path.join(sysconfig.get_path(\"include\"), \"Python.h\"))"
      $python -m pip --version
    done
    cd /tmp
    printf "%s\n" "#include <gtest/gtest.h>" "TEST(Root, Runs) { EXPECT_EQ(1, 1); }" >check.cpp
    g++ -std=c++23 check.cpp -lgtest -lgtest_main -pthread -o check
    ./check' >/dev/null 2>&1
}

# A cached root is usable when it works and holds the versions its name says.
usable() {
  works "$1" && [[ ${1##*/} == "debian-$suite-python$(versions_in "$1" 2>/dev/null)" ]]
}

# Waits until nobody has the root entered (see .ci/enter-root.sh), then removes it.
discard() {
  local dir=$1
  say "cached $dir fails its check; discarding it"
  (flock -x 9 && mv "$dir" "$cache_root/.$suite-broken-$$") 9<"$dir"
  rm -rf "$cache_root/.$suite-broken-$$"
}

# The newest cached root that passes the check, if any.
find_cached() {
  local dir
  while read -r dir; do
    [[ -n $dir ]] || continue
    if usable "$dir"; then
      echo "$dir"
      return 0
    fi
    discard "$dir"
  done < <(find "$cache_root" -maxdepth 1 -type d -name "$name_pattern" | sort -V -r)
  return 1
}

# debootstrap runs in a mount namespace of its own, so the /proc and /sys it mounts in the target
# never outlive it, even when it fails half way and is tried again.
bootstrap() {  # bootstrap URI TARGET LOG
  local script=/usr/share/debootstrap/scripts/$suite
  [[ -e $script ]] || script=/usr/share/debootstrap/scripts/sid  # an older debootstrap knows no forky yet
  say "debootstrap $suite from $1 ($script) into $2"
  unshare --mount --propagation private debootstrap --variant=minbase --keyring="$debian_keyring" \
    --include="$(IFS=,; echo "${packages[*]}")" "$suite" "$2" "$1" "$script" >"$3" 2>&1
}

build() {
  local uri root try minor versions dir log
  command -v debootstrap >/dev/null || { say "FAILED: debootstrap is not installed (apt-get install debootstrap)"; return 1; }
  uri=$(debian_archive) || { say "FAILED: no Debian archive to make the root from"; return 1; }
  work=$(mktemp -d "$cache_root/.$suite-build-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  root=$work/root
  for try in 1 2 3; do
    log=$work/debootstrap-$try.log
    bootstrap "$uri" "$root" "$log" && break
    tail -n 30 "$log" >&2
    say "debootstrap try $try of 3 failed"
    rm -rf "$root"
    if [[ $try == 3 ]]; then
      say "FAILED: no Debian $suite root could be made after 3 tries (the last log is above)"
      return 1
    fi
    sleep 20
  done
  # forky's Release file can be past its Valid-Until date on a mirror or snapshot, which apt in the
  # root would refuse.
  echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/50ondrel-check-valid-until"
  for minor in "${pythons[@]}"; do
    in_root "$root" "python$minor" -m venv "/opt/ondrel-venv/$minor" >&2
  done
  works "$root" || { say "FAILED: the new root fails its own check"; return 1; }
  versions=$(versions_in "$root")
  dir=$cache_root/debian-$suite-python$versions
  if [[ -e $dir ]]; then discard "$dir"; fi
  # A rename on the same file system: a run killed half way leaves no half-made root under a
  # cache name.
  mv "$root" "$dir"
  echo "$dir"
}

work=""
mkdir -p "$cache_root"
exec 8>"$cache_root/.lock-$suite"
flock 8
rm -rf "$cache_root/.$suite"-build-* "$cache_root/.$suite"-broken-*  # left by a run that was killed
if dir=$(find_cached); then
  say "reusing $dir"
else
  dir=$(build)
fi
for minor in "${pythons[@]}"; do
  say "python$minor: $(in_root "$dir" "/opt/ondrel-venv/$minor/bin/python3" -VV)"
done
say "$(in_root "$dir" g++ --version | head -n 1); $(in_root "$dir" getconf GNU_LIBC_VERSION)"
echo "$dir"
