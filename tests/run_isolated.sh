#!/bin/sh
# Runs a command in a new network namespace that has only a loopback
# interface, so nothing it sends can leave the machine. Exits 77 (skipped)
# where no namespace can be made.
unshare -n true 2>/dev/null || { echo "cannot create a network namespace: skipped"; exit 77; }
VELKOR_NET_ISOLATED=1 exec unshare -n "$@"
