#!/usr/bin/env bash
# The library never writes: a full recorder session under `strace -f`, whose
# system calls between the window markers must be only those the library
# needs (tests/strace/check_trace.py lists them).
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
dir="$build_root"  # the host stage's
cmake -S . -B "$dir" >/dev/null
cmake --build "$dir" -j "$jobs" --target rova_strace_session
TZ=UTC bash tests/strace/run.sh "$dir/tests/rova_strace_session"
