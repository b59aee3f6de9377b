#!/bin/sh
# An installed velkor tells one version everywhere (pkg-config, the CMake
# package, the header and the library), a C host builds against it with
# nothing but pkg-config, and runs, and a C++ host can read a result with
# velkor.hpp alone.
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
# velkor.hpp stands on its own: a C++ host includes it and nothing else
printf '#include <velkor.hpp>\nint main() { std::string why; return velkor::base_url("http://h/", &why) ? 0 : 1; }\n' \
  > "$out-hpp.cpp"
# shellcheck disable=SC2046,SC2086
c++ -std=c++20 -Wall -Wextra -Werror ${HOST_CFLAGS:-} "$out-hpp.cpp" $(pkg-config --cflags velkor) \
  -o "$out-hpp"
"$out-hpp"
