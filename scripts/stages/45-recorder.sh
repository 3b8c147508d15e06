#!/usr/bin/env bash
# rova-record on real card images: the matrix's GCC Release build, then the
# recorder's card tests (64 MiB FAT32 through fusefat, 64 MiB exFAT through
# exfat-fuse on a loop device: turnover, power cut, live smoke; a sparse
# 512 GiB exFAT card; the card model over plain directories).  The ARM
# stage runs them too, with the recorder built for ARM, and the sanitizer
# stages with it built with the sanitizers.  They are labelled "card" and
# left out of the plain test runs.  A machine that cannot mount reports
# them skipped.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
dir="$build_root/gcc-release"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROVA_HOSTILE_TESTS=ON >/dev/null
cmake --build "$dir" -j "$jobs"
# Twice as many at once as jobs (recorder/tests/CMakeLists.txt weighs them).
ctest --test-dir "$dir" --output-on-failure -j "$((2 * jobs))" -L card --no-tests=error
