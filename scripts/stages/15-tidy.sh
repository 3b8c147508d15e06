#!/usr/bin/env bash
# clang-tidy over the library sources; any finding fails the stage.
set -euo pipefail
dir="${ROVA_BUILD_ROOT:-build}/tidy"
cmake -S . -B "$dir" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DROVA_BUILD_TESTS=OFF -DROVA_BUILD_TOOLS=OFF >/dev/null
files=$(git ls-files 'src/*.cpp' 'src/**/*.cpp')
# shellcheck disable=SC2086
printf '%s\n' $files | xargs -P "${ROVA_JOBS:-2}" -n 1 clang-tidy --quiet -p "$dir"
echo "clang-tidy: clean ($(printf '%s\n' $files | wc -l) files)"
