#!/usr/bin/env bash
# Host build (warnings are errors) and the CTest suite.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
cmake -S . -B "$build_root/host" -G Ninja -DCMAKE_BUILD_TYPE=Debug
cmake --build "$build_root/host" -j "$jobs"
# The recorder's card tests (label "card") and hostile-card tests (label
# "hostile") have their own stages, 45-recorder and 47-hostile.
ctest --test-dir "$build_root/host" --output-on-failure -j "$jobs" -LE "card|hostile"
