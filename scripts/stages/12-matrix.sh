#!/usr/bin/env bash
# The build matrix: Release with GCC (with the tests, which run here: the
# optimiser exposes faults that the default -O2 hides), MinSizeRel with GCC
# and Release with clang (what ships: the library, the tools and the
# recorder), warnings as errors.  The other configurations are built by
# other stages: RelWithDebInfo, the default, by the host stage (and the
# README stage from the README's own commands) and for ARM by the ARM stage;
# Debug by the sanitizer stages; clang's RelWithDebInfo by the fuzz stage;
# the optimised ARM build of what ships by the packages stage
# (dpkg-buildpackage for armhf).  The GCC Release build is also the
# recorder's card and hostile-card stages' (its hostile tests are registered
# here), and the README's Release builds share its objects through ccache.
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
# MinSizeRel and clang build what ships (the library, the tools and the
# recorder): their tests would only be compiled, never run here.
build gcc-minsizerel -DCMAKE_BUILD_TYPE=MinSizeRel -DROVA_BUILD_TESTS=OFF
CC=clang CXX=clang++ build clang-release -DCMAKE_BUILD_TYPE=Release -DROVA_BUILD_TESTS=OFF

# The card and hostile-card tests of the recorder run in their own stages.
ctest --test-dir "$build_root/gcc-release" --output-on-failure -j "$jobs" -LE "card|hostile"
