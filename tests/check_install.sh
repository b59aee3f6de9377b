#!/bin/sh
# An installed velkor tells one version everywhere (pkg-config, the CMake
# package, the header and the library), and a C host builds against it
# with nothing but pkg-config, and runs.
set -eu
prefix=$1 source=$2 out=$3 version=$4
pc=$(find "$prefix" -name velkor.pc | head -n 1)
[ -n "$pc" ] || { echo "no velkor.pc under $prefix"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc")
[ "$(pkg-config --modversion velkor)" = "$version" ] ||
  { echo "pkg-config says $(pkg-config --modversion velkor), not $version"; exit 1; }
config=$(find "$prefix" -name velkorConfigVersion.cmake | head -n 1)
grep -q "PACKAGE_VERSION \"$version\"" "$config" ||
  { echo "the CMake package is not version $version"; exit 1; }
libdir=$(pkg-config --variable=libdir velkor)
# shellcheck disable=SC2046,SC2086
cc ${HOST_CFLAGS:-} "$source" $(pkg-config --cflags --libs velkor) -Wl,-rpath,"$libdir" -o "$out"
"$out"
