#!/usr/bin/env bash
# Host build (warnings are errors) and the CTest suite.
set -euo pipefail
cmake -S . -B build/host -G Ninja -DCMAKE_BUILD_TYPE=Debug
cmake --build build/host -j "${ROVA_JOBS:-2}"
ctest --test-dir build/host --output-on-failure -j "${ROVA_JOBS:-2}"
