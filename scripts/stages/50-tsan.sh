#!/usr/bin/env bash
# ThreadSanitizer: the stress test (eight threads of mixed operations while
# the module is torn down and set up again), built with -fsanitize=thread.
# Any data race report ends the run (halt_on_error) and fails the stage.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
dir="$build_root/tsan"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DROVA_SANITIZE=thread \
  -DROVA_BUILD_TOOLS=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target test_stress
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}" \
  ctest --test-dir "$dir" --output-on-failure -R '^StressTest\.' --timeout 600 --no-tests=error
