#!/usr/bin/env bash
# The build matrix: Release and MinSizeRel with GCC, Release with clang and
# Release for ARM, each with the tools and the recorder (the GCC and clang
# Release builds with the tests too), warnings as errors.  Debug is the host stage's build; RelWithDebInfo, the default
# build type, is the README's (the README stage builds it from the README's
# own commands and runs the whole host suite) and the ARM stage's (the whole
# suite under qemu-arm).  The optimiser exposes faults that Debug hides, so
# the host suite runs once more in Release.  The GCC Release build is also
# the recorder's card and hostile-card stages' (its hostile tests are
# registered here).
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"

# build <name> <cmake arguments...>: configure and build one configuration.
build() {
  local name=$1
  shift
  echo "matrix: $name"
  cmake -S . -B "$build_root/$name" -G Ninja "$@" >/dev/null
  cmake --build "$build_root/$name" -j "$jobs"
}

build gcc-release -DCMAKE_BUILD_TYPE=Release -DROVA_HOSTILE_TESTS=ON
# MinSizeRel and ARM Release build what ships (the library, the tools and
# the recorder): their tests would only be compiled, never run here.
build gcc-minsizerel -DCMAKE_BUILD_TYPE=MinSizeRel -DROVA_BUILD_TESTS=OFF
CC=clang CXX=clang++ build clang-release -DCMAKE_BUILD_TYPE=Release
build arm-release -DCMAKE_BUILD_TYPE=Release -DROVA_BUILD_RECORDER=ON -DROVA_BUILD_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake"

# The card and hostile-card tests of the recorder run in their own stages.
ctest --test-dir "$build_root/gcc-release" --output-on-failure -j "$jobs" -LE "card|hostile"
