#!/usr/bin/env bash
# The build matrix: every build type with GCC, Release with clang and the ARM
# cross build in Release, each with tests and tools and warnings as errors
# (the Debug build is the host stage's).  The optimiser exposes faults that
# Debug hides, so the host suite runs once more in Release.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
root="$build_root/matrix"

# build <name> <cmake arguments...>: configure and build one configuration.
build() {
  local name=$1
  shift
  echo "matrix: $name"
  cmake -S . -B "$root/$name" -G Ninja "$@" >/dev/null
  cmake --build "$root/$name" -j "$jobs"
}

build gcc-release -DCMAKE_BUILD_TYPE=Release
build gcc-relwithdebinfo -DCMAKE_BUILD_TYPE=RelWithDebInfo
build gcc-minsizerel -DCMAKE_BUILD_TYPE=MinSizeRel
CC=clang CXX=clang++ build clang-release -DCMAKE_BUILD_TYPE=Release
build arm-release -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake"

# The card and hostile-card tests of the recorder run in their own stages.
ctest --test-dir "$root/gcc-release" --output-on-failure -j "$jobs" -LE "card|hostile"
