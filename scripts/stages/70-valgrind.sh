#!/usr/bin/env bash
# valgrind memcheck over the lifecycle program (many Init / Scan / AddFile /
# DelFileByIndex / DeInit rounds): no byte lost in any way, no invalid access.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
dir="$build_root"  # the host stage's
cmake -S . -B "$dir" >/dev/null
cmake --build "$dir" -j "$jobs" --target test_cycles
log="$dir/valgrind-cycles.log"
status=0
TZ=UTC valgrind --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all \
  --error-exitcode=1 --log-file="$log" "$dir/tests/test_cycles" || status=$?
cat "$log"
fail() { echo "valgrind: $*" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "test_cycles failed or memcheck reported errors (exit $status)"
grep -q "ERROR SUMMARY: 0 errors" "$log" || fail "memcheck reported errors"
if ! grep -q "All heap blocks were freed -- no leaks are possible" "$log"; then
  for kind in "definitely lost" "indirectly lost" "possibly lost"; do
    grep -q "$kind: 0 bytes in 0 blocks" "$log" || fail "$kind is not 0 bytes"
  done
fi
echo "valgrind: $(grep -o 'total heap usage: .*' "$log"); $(grep -o 'ERROR SUMMARY: [0-9]* errors' "$log")"
