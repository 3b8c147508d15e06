#!/usr/bin/env bash
# Installs the host build into a temporary prefix and builds and runs the
# example consumer against it twice: through the CMake package and through
# pkg-config with the C compiler alone.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
src="$PWD"
build="$build_root"  # the host stage's
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$jobs"

work=$(mktemp -d /tmp/rova_install_XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
# The install prefix differs from the one configured (/usr/local): both
# package files must find the tree from where they are.
cmake --install "$build" --prefix "$prefix"

fail() { echo "install: $*" >&2; exit 1; }
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$libdir" ] || fail "no CMAKE_INSTALL_LIBDIR in $build/CMakeCache.txt"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
major=${version%%.*}
lib="$prefix/$libdir"

# Header, library and its SONAME links:
#   libzu_rova.so -> libzu_rova.so.<major> -> libzu_rova.so.<version>
[ -f "$prefix/include/zu_rova.h" ] || fail "header missing"
[ -f "$lib/libzu_rova.so.$version" ] && [ ! -L "$lib/libzu_rova.so.$version" ] ||
  fail "libzu_rova.so.$version is not a regular file"
[ "$(readlink "$lib/libzu_rova.so.$major")" = "libzu_rova.so.$version" ] ||
  fail "libzu_rova.so.$major does not point to libzu_rova.so.$version"
[ "$(readlink "$lib/libzu_rova.so")" = "libzu_rova.so.$major" ] ||
  fail "libzu_rova.so does not point to libzu_rova.so.$major"
soname=$(objdump -p "$lib/libzu_rova.so.$version" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "libzu_rova.so.$major" ] || fail "SONAME is '$soname', not libzu_rova.so.$major"
for f in cmake/ZuRova/ZuRovaConfig.cmake cmake/ZuRova/ZuRovaConfigVersion.cmake \
         cmake/ZuRova/ZuRovaTargets.cmake pkgconfig/zu_rova.pc; do
  [ -f "$lib/$f" ] || fail "$libdir/$f missing"
done
# The internal archive and the test framework are not part of the install.
stray=$(find "$prefix" -name '*.a' -o -name 'gtest*' -o -name 'rova_internal.h')
[ -z "$stray" ] || fail "unexpected files installed: $stray"

# run <program> <root>: the example sets up <root>, makes one movie path and
# tears down; check its output and the tree it left.
run() {
  local out
  out=$(LD_LIBRARY_PATH="$lib" "$1" "$2") || fail "$1 failed"
  case "$out" in
    "$2"/Movie/*.MP4) ;;
    *) fail "$1 printed '$out'" ;;
  esac
  [ -d "$2/Movie" ] && [ -d "$2/Photo_b" ] || fail "$1 left no directory tree under $2"
  # Not "ldd | grep -q": grep leaves at the first match, ldd may then die of
  # SIGPIPE on its next line and pipefail reports the pipe as failed.
  local deps
  deps=$(LD_LIBRARY_PATH="$lib" ldd "$1") || fail "ldd $1 failed"
  grep -qF "$lib/libzu_rova.so.$major" <<< "$deps" ||
    fail "$1 does not load the installed library"
  echo "install: $(basename "$(dirname "$1")") consumer: $out"
}

# 1. CMake package.
cmake -S "$src/examples" -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake"
run "$work/cmake/rova_example" "$work/root_cmake"

# The version file accepts the same major version only.
mkdir -p "$work/probe"
cat > "$work/probe/CMakeLists.txt" <<PROBE
cmake_minimum_required(VERSION 3.16)
project(probe NONE)
find_package(ZuRova $((major + 1)) QUIET)
if(ZuRova_FOUND)
  message(FATAL_ERROR "version $((major + 1)) accepted")
endif()
find_package(ZuRova $major.0 REQUIRED)
PROBE
cmake -S "$work/probe" -B "$work/probe/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
  fail "package version check"

# 2. pkg-config, the C compiler alone, strict C99.
export PKG_CONFIG_PATH="$lib/pkgconfig"
[ "$(pkg-config --modversion zu_rova)" = "$version" ] || fail "pkg-config version"
[ "$(pkg-config --libs-only-l zu_rova | xargs)" = "-lzu_rova" ] || fail "pkg-config libs"
incdir=$(pkg-config --variable=includedir zu_rova)
[ "$(realpath "$incdir")" = "$(realpath "$prefix/include")" ] || fail "pkg-config includedir $incdir"
mkdir -p "$work/pkg-config"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags zu_rova) \
  "$src/examples/rova_example.c" -o "$work/pkg-config/rova_example" $(pkg-config --libs zu_rova)
run "$work/pkg-config/rova_example" "$work/root_pkg"
echo "install: ok ($prefix, libdir $libdir, version $version)"
