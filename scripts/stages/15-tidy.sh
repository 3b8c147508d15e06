#!/usr/bin/env bash
# clang-tidy over the library sources; any finding fails the stage.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
dir="$build_root/tidy"
cmake -S . -B "$dir" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DROVA_BUILD_TESTS=OFF -DROVA_BUILD_TOOLS=OFF >/dev/null
files=$(git ls-files 'src/*.cpp' 'src/**/*.cpp')
# shellcheck disable=SC2086
printf '%s\n' $files | xargs -P "$jobs" -n 1 clang-tidy --quiet -p "$dir"
echo "clang-tidy: clean ($(printf '%s\n' $files | wc -l) files)"
