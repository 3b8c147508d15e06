#!/usr/bin/env bash
# The suite again with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cmake -S . -B "${ROVA_BUILD_ROOT:-build}/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DROVA_SANITIZE=address,undefined
cmake --build "${ROVA_BUILD_ROOT:-build}/asan" -j "${ROVA_JOBS:-2}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "${ROVA_BUILD_ROOT:-build}/asan" --output-on-failure -j "${ROVA_JOBS:-2}" -LE card
