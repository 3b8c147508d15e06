#!/usr/bin/env bash
# rova-record in a hostile world: the matrix's GCC Release build, with the
# hostile-card tests registered (ROVA_HOSTILE_TESTS, label "hostile"), on
# FAT32 and exFAT images: power cuts on a dirty card (through the card
# model, which loses what was never synced), a card pulled out, a full card,
# clock jumps (libfaketime), ignition cycles (through the model too), a
# read-only card, a soak.  The figures of each case ("figure: ..." lines, and the seed of its
# random cut points) are printed at the end; a failing case's whole output is
# printed.  A machine that cannot mount reports them skipped.
# ROVA_HOSTILE_SEED repeats the cut points of a run.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
dir="$build_root/gcc-release"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DROVA_HOSTILE_TESTS=ON >/dev/null
cmake --build "$dir" -j "$jobs"
log="$dir/hostile.log"
status=0
# Twice as many at once as jobs: most cases wait on the card and the clock
# (recorder/tests/CMakeLists.txt weighs those that compute).
ctest --test-dir "$dir" -V -j "$((2 * jobs))" -L hostile --no-tests=error >"$log" 2>&1 || status=$?
# "<test number>: figure: ..." lines, named by their test.
python3 - "$log" <<'PY'
import re, sys
names, lines = {}, []
for line in open(sys.argv[1], errors="replace"):
    m = re.match(r"^(\d+): Test command: .*HostileTest\.test_(\w+)", line)
    if m:
        names[m.group(1)] = m.group(2)
    # (The first of a case shares its line with unittest's "test_... ... ".)
    m = re.match(r"^(\d+): (?:.*\.\.\. )?((figure|seed): .*)", line)
    if m:
        lines.append((m.group(1), m.group(2)))
for number, text in lines:
    print(f"{names.get(number, number)}: {text}")
PY
if [ "$status" -ne 0 ]; then
  cat "$log"
fi
sed -n '/tests passed\|tests failed/,$p' "$log"
exit "$status"
