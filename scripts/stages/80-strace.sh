#!/usr/bin/env bash
# The library never writes: a full recorder session under `strace -f`, whose
# system calls between the window markers must be only those the library
# needs (tests/strace/check_trace.py lists them).
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
dir="$build_root/host"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$dir" -j "$jobs" --target rova_strace_session
TZ=UTC bash tests/strace/run.sh "$dir/tests/rova_strace_session"
