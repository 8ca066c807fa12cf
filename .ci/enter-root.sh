#!/usr/bin/env bash
# Runs a command as root inside a Debian root (one made by .ci/debian-forky-root.sh), in a mount
# namespace of its own: /proc, /dev, a fresh /tmp and /run, the host's resolver files, the host's
# pip settings with the local indices, certificates and files they name (read-only, at the same
# paths), and the folders given with --bind. Every mount belongs to that namespace, so all of them
# are gone when the command ends, however it ends, a kill included; nothing is left mounted on the
# host and nothing in the root's own files changes but the mount points.
#   bash .ci/enter-root.sh ROOT [--bind HOST_DIR:ROOT_DIR]... [--env NAME=VALUE]... COMMAND [ARGS...]
# The command starts in / with a clean environment: PATH, HOME=/root, LANG=C.UTF-8, the host's
# PIP_* settings and what --env gives. While it runs it holds a shared lock on ROOT, which the
# maker of the root takes exclusively before it discards one.
set -euo pipefail
shopt -s inherit_errexit

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fail() { echo "[enter-root] FAILED: $*" >&2; exit 1; }
usage="usage: bash .ci/enter-root.sh ROOT [--bind HOST_DIR:ROOT_DIR]... [--env NAME=VALUE]... COMMAND [ARGS...]"

(($# >= 2)) || fail "$usage"
arguments=("$@")
root_dir=$(realpath -e "$1") || fail "no root at $1"
shift
binds=()
envs=()
while (($#)); do
  case $1 in
    --bind | --env)
      (($# >= 2)) || fail "$1 needs a value; $usage"
      if [[ $1 == --bind ]]; then binds+=("$2"); else envs+=("$2"); fi
      shift 2
      ;;
    *) break ;;
  esac
done
(($#)) || fail "no command; $usage"
[[ -x $root_dir/usr/bin/env ]] || fail "$root_dir is not a root (no /usr/bin/env in it)"

# Everything below runs in a private mount namespace: the mounts then never reach the host's.
if [[ ${ONDREL_ENTER_ROOT:-} != "$root_dir" ]]; then
  exec unshare --mount --propagation private env ONDREL_ENTER_ROOT="$root_dir" \
    bash "${BASH_SOURCE[0]}" "${arguments[@]}"
fi

exec 9<"$root_dir"
flock -s 9

# bind_into HOST_PATH ROOT_PATH [ro]: the mount point is made in the root where it is missing, and
# a path that would leave the root through a symbolic link is refused, so that no mount lands on
# the host's own files.
bind_into() {
  local source=$1 target=$root_dir$2 resolved
  resolved=$(realpath -m "$target")
  [[ $resolved == "$root_dir"/* ]] || fail "$2 leads out of the root ($resolved)"
  if [[ -d $source ]]; then
    mkdir -p "$resolved"
  else
    mkdir -p "$(dirname "$resolved")"
    [[ -e $resolved ]] || : >"$resolved"
  fi
  if [[ ${3:-} == ro ]]; then
    mount --bind -o ro "$source" "$resolved"
  else
    mount --bind "$source" "$resolved"
  fi
}

mount -t proc proc "$root_dir/proc"
mount --rbind /dev "$root_dir/dev"
mount -t tmpfs -o mode=1777 tmpfs "$root_dir/tmp"
mount -t tmpfs -o mode=755 tmpfs "$root_dir/run"
for file in /etc/resolv.conf /etc/hosts; do
  if [[ -f $file ]]; then bind_into "$file" "$file" ro; fi
done

mkdir -p "$root_dir/run/ondrel"
pip_settings=$(python3 "$here/pip_settings.py" "$root_dir/run/ondrel/pip.conf") \
  || fail "could not read this machine's pip settings (python3 -m pip config list)"
pip_env=()
while read -r kind value; do
  case $kind in
    env) pip_env+=("$value") ;;
    bind) bind_into "$value" "$value" ro ;;
  esac
done <<<"$pip_settings"

for pair in "${binds[@]}"; do
  [[ $pair == /*:/* ]] || fail "--bind takes HOST_DIR:ROOT_DIR, both absolute, not '$pair'"
  [[ -d ${pair%%:*} ]] || fail "--bind: no folder ${pair%%:*}"
  bind_into "${pair%%:*}" "${pair#*:}"
done

exec chroot "$root_dir" /usr/bin/env -i \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
  TERM="${TERM:-dumb}" "${pip_env[@]}" PIP_CONFIG_FILE=/run/ondrel/pip.conf "${envs[@]}" "$@"
