#!/bin/sh
# Runs a command in a new network namespace that has only a loopback
# interface, so nothing it sends can leave the machine. Exits 77 (skipped)
# where no namespace can be made.
#
# With --silent-resolver first, the namespace's resolver is 127.0.0.1 (in a
# mount namespace of its own, so the machine's resolv.conf is untouched),
# loopback is up, and the command is told to hold port 53 itself: a name
# server that takes every question and answers none.
unshare -n true 2>/dev/null || { echo "cannot create a network namespace: skipped"; exit 77; }
if [ "$1" = --silent-resolver ]; then
  shift
  unshare -m true 2>/dev/null || { echo "cannot create a mount namespace: skipped"; exit 77; }
  conf=$(mktemp)
  trap 'rm -f "$conf"' EXIT
  echo "nameserver 127.0.0.1" >"$conf"
  VELKOR_NET_ISOLATED=1 VELKOR_SILENT_RESOLVER=1 unshare -n -m sh -c '
    ip link set lo up && mount --bind "$0" /etc/resolv.conf && exec "$@"' "$conf" "$@"
  exit $?
fi
VELKOR_NET_ISOLATED=1 exec unshare -n "$@"
