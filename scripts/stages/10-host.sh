#!/usr/bin/env bash
# Host build (warnings are errors) and the CTest suite.
set -euo pipefail
cmake -S . -B "${ROVA_BUILD_ROOT:-build}/host" -G Ninja -DCMAKE_BUILD_TYPE=Debug
cmake --build "${ROVA_BUILD_ROOT:-build}/host" -j "${ROVA_JOBS:-2}"
# The recorder's card tests (label "card") have their own stage, 45-recorder.
ctest --test-dir "${ROVA_BUILD_ROOT:-build}/host" --output-on-failure -j "${ROVA_JOBS:-2}" -LE card
