#!/usr/bin/env bash
# The README's own build, as its first block makes it: the default generator
# and build type (RelWithDebInfo) in the build root, warnings as errors; then
# the CTest suite.  The install, valgrind and strace stages use it too, and
# the README stage's clone reuses its objects.  The Debug builds are the
# sanitizer stages'.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
cmake -S . -B "$build_root"
cmake --build "$build_root" -j "$jobs"
# The recorder's card tests (label "card") and hostile-card tests (label
# "hostile") have their own stages, 45-recorder and 47-hostile.
ctest --test-dir "$build_root" --output-on-failure -j "$jobs" -LE "card|hostile"
