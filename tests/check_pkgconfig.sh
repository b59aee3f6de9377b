#!/bin/sh
# A C host builds against an installed velkor with nothing but pkg-config,
# and runs.
set -eu
prefix=$1 source=$2 out=$3
pc=$(find "$prefix" -name velkor.pc | head -n 1)
[ -n "$pc" ] || { echo "no velkor.pc under $prefix"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir velkor)
# shellcheck disable=SC2046,SC2086
cc ${HOST_CFLAGS:-} "$source" $(pkg-config --cflags --libs velkor) -Wl,-rpath,"$libdir" -o "$out"
"$out"
