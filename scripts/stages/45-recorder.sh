#!/usr/bin/env bash
# rova-record on real card images: a Release build, then the recorder's card
# tests (64 MiB FAT32 through fusefat, 64 MiB exFAT through exfat-fuse on a
# loop device: turnover, power cut, live smoke; a sparse 512 GiB exFAT card).
# The ARM stage runs them too, with the recorder built for ARM.  They are labelled "card"
# and left out of the Debug and sanitizer stages, which run only the
# recorder's unit tests.  A machine that cannot mount reports them skipped.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
dir="$build_root/recorder"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROVA_BUILD_RECORDER=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target rova-record
ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L card --no-tests=error
