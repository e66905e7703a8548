#!/bin/sh
# Installs the build into a temporary prefix and builds a small program against the installed
# files alone, once through the installed quillfern.pc and once through find_package and the
# installed CMake package, then runs each: the public header list holds every header its headers
# include, and both the pkg-config file and the CMake package link.
#   check_install.sh CMAKE BUILD_FOLDER CONSUMER_SOURCE CXX [flags of this build, e.g. sanitizers]
set -eu
cmake=$1 build=$2 source=$3 cxx=$4
shift 4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name quillfern.pc)
[ -n "$pc" ] || { echo "no quillfern.pc installed" >&2; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
# shellcheck disable=SC2046
"$cxx" "$@" "$source" $(pkg-config --cflags --libs quillfern) -o "$prefix/consumer"
"$prefix/consumer"

# The same program through find_package, with this build's flags, seeing the prefix alone.
consumer_build=$prefix/cmake-consumer
"$cmake" -S "$(dirname "$0")/cmake_consumer" -B "$consumer_build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$*" \
  -DCMAKE_EXE_LINKER_FLAGS="$*" -DQF_CONSUMER_SOURCE="$source" \
  -DQF_EXPECTED_VERSION="$(pkg-config --modversion quillfern)" >"$prefix/cmake-consumer.log" 2>&1 ||
  { cat "$prefix/cmake-consumer.log" >&2; echo "find_package(quillfern) failed" >&2; exit 1; }
"$cmake" --build "$consumer_build" >"$prefix/cmake-consumer.log" 2>&1 ||
  { cat "$prefix/cmake-consumer.log" >&2; echo "the program did not build through the CMake package" >&2; exit 1; }
"$consumer_build/consumer"
