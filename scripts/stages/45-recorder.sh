#!/usr/bin/env bash
# rova-record on real card images: a Release build, then the recorder's card
# tests (64 MiB FAT32 through fusefat, 64 MiB exFAT through exfat-fuse on a
# loop device: turnover, power cut, live smoke).  They are labelled "card"
# and left out of the Debug and sanitizer stages, which run only the
# recorder's unit tests.  A machine that cannot mount reports them skipped.
set -euo pipefail
dir="${ROVA_BUILD_ROOT:-build}/recorder"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROVA_BUILD_RECORDER=ON >/dev/null
cmake --build "$dir" -j "${ROVA_JOBS:-2}" --target rova-record
ctest --test-dir "$dir" --output-on-failure -j "${ROVA_JOBS:-2}" -L card --no-tests=error
