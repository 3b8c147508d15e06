#!/usr/bin/env bash
# The documents are tested code: every ```sh block of README.md and docs/
# runs exactly as written, in order, in a fresh clone of this checkout
# (tests/readme/run_blocks.py says how a block that cannot run is marked).
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
# The clone lies under the build root: its builds of a configuration that a
# stage built already reuse the objects through ccache (lib/common.sh).
mkdir -p "$build_root"
work=$(mktemp -d "$(cd "$build_root" && pwd)/readme_XXXXXX")
trap 'rm -rf "$work"' EXIT
git clone -q "$PWD" "$work/zu_rova"
# What a user's shell may set; the blocks themselves stay as written.
export CMAKE_BUILD_PARALLEL_LEVEL="$jobs" CTEST_PARALLEL_LEVEL="$jobs"
python3 tests/readme/run_blocks.py "$work/zu_rova"
