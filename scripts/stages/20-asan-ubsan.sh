#!/usr/bin/env bash
# The suite again with AddressSanitizer and UndefinedBehaviorSanitizer, the
# recorder included: rova-record built with them runs its unit tests, its
# card tests and the hostile power cuts and clock jumps on both file systems
# (a report ends the recorder with an error, and its case fails).
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
dir="$build_root/asan"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DROVA_SANITIZE=address,undefined \
  -DROVA_BUILD_RECORDER=ON -DROVA_HOSTILE_TESTS=ON
cmake --build "$dir" -j "$jobs"
# The library's suite and tools (built with frame pointers: the fast
# unwinder traces their leaks).
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE "recorder|card|hostile"
# The recorder with GLib and GStreamer around it (lib/common.sh).  The
# FAT32 turnover is the one card case left out: the exFAT turnover runs the
# same recorder code under the sanitizers, while fusefat, which answers one
# call at a time, made the FAT32 one 154 s of the 182 this took on two cores.
# It runs natively (45-recorder) and under qemu-arm (30-arm).
env "${asan_env[@]}" ctest --test-dir "$dir" --output-on-failure -j "$((2 * jobs))" -L "recorder|card" \
  -E '^recorder\.card\.fat32_turnover$' --no-tests=error
# Eight cuts in recording, not the twenty of the figures (stage 47).
env "${asan_env[@]}" ROVA_HOSTILE_CUTS=8 ctest --test-dir "$dir" --output-on-failure -j "$((2 * jobs))" -L hostile \
  -R '^recorder\.hostile\.(power_cuts|clock_jumps)_' --no-tests=error
