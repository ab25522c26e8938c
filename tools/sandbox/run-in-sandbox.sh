#!/usr/bin/env bash
# Runs a command on a simulated device: private mount, PID, IPC and network
# namespaces and a root of its own, so the fixed paths of the device software
# (/tmp, /config, /etc/init.d/main, /bin/main) and its System V keys never touch
# the machine's. A reboot from inside ends only the sandbox. Needs root.
#
# usage: run-in-sandbox.sh --work DIR [--config DIR] [--main FILE] [--init FILE]
#                          [--file SRC:DST]... -- COMMAND [ARG...]
#   --work DIR     scratch folder (created); the sandbox's root is built in it
#   --config DIR   files copied into the sandbox's /config
#   --main FILE    installed as /bin/main
#   --init FILE    installed as /etc/init.d/main
#   --file SRC:DST any further file to place at DST inside the sandbox
# The command runs in the current folder, which must lie under a directory
# that the sandbox shares with the machine (everything but /tmp and /config).
set -euo pipefail

if [ -z "${SANDBOX_INNER:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run-in-sandbox: needs root (namespaces and mounts)" >&2
    exit 2
  fi
  exec unshare --mount --pid --fork --ipc --net --mount-proc --propagation private \
    env SANDBOX_INNER=1 "$0" "$@"
fi

work="" config="" main_file="" init_file=""
files=()
while [ $# -gt 0 ]; do
  case "$1" in
    --work) work=$2; shift 2 ;;
    --config) config=$2; shift 2 ;;
    --main) main_file=$2; shift 2 ;;
    --init) init_file=$2; shift 2 ;;
    --file) files+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "run-in-sandbox: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$work" ] && [ $# -gt 0 ] || { echo "run-in-sandbox: --work DIR and a command are needed" >&2; exit 2; }

mkdir -p "$work"
work=$(cd "$work" && pwd)
# Everything below lives on a tmpfs of this mount namespace only.
mount -t tmpfs sandbox "$work"
root=$work/root
mkdir -p "$root" "$work/upper/etc" "$work/upper/usrbin" "$work/ovl/etc" "$work/ovl/usrbin"

for entry in /*; do
  name=${entry#/}
  case "$name" in
    tmp | proc | config | lost+found) continue ;;
  esac
  if [ -L "$entry" ]; then
    ln -s "$(readlink "$entry")" "$root/$name"
  elif [ -d "$entry" ]; then
    mkdir "$root/$name"
    mount --rbind "$entry" "$root/$name"
    mount --make-rslave "$root/$name"
  fi
done

# /etc and /usr/bin take our stand-ins in an upper layer; the machine's stay untouched.
mount -t overlay sandbox-etc -o "lowerdir=/etc,upperdir=$work/upper/etc,workdir=$work/ovl/etc" "$root/etc"
mount -t overlay sandbox-bin -o "lowerdir=/usr/bin,upperdir=$work/upper/usrbin,workdir=$work/ovl/usrbin" "$root/usr/bin"
mkdir -p "$root/tmp" "$root/config" "$root/proc"
mount -t tmpfs sandbox-tmp "$root/tmp"
mount -t tmpfs sandbox-config "$root/config"
mount -t proc proc "$root/proc"

place() {  # SRC DST: copy SRC to DST inside the sandbox, keeping it executable
  mkdir -p "$(dirname "$root$2")"
  cp "$1" "$root$2"
  chmod a+rx "$root$2"
}
[ -z "$config" ] || cp -r "$config"/. "$root/config/"
[ -z "$main_file" ] || place "$main_file" /usr/bin/main
[ -z "$init_file" ] || place "$init_file" /etc/init.d/main
for f in "${files[@]}"; do place "${f%%:*}" "${f#*:}"; done

exec chroot "$root" /bin/sh -c 'cd "$1" && shift && exec "$@"' sandbox "$PWD" "$@"
