#!/usr/bin/env bash
# libFuzzer over the name grammar and the path parser, and the HTTP
# server's own parsing of its requests (fuzz/): each target
# runs for ROVA_FUZZ_SECONDS (30 by default) on a copy of its committed
# corpus, with the dictionary; a crash, a sanitizer report or a broken
# property fails the stage.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
dir="$build_root/fuzz"
seconds="${ROVA_FUZZ_SECONDS:-30}"
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DROVA_BUILD_FUZZ=ON -DROVA_BUILD_TESTS=OFF -DROVA_BUILD_TOOLS=OFF -DROVA_BUILD_RECORDER=OFF >/dev/null
cmake --build "$dir" -j "$jobs"

targets=(dirtype related emr addfile http)
run="$dir/run"
rm -rf "$run"
mkdir -p "$run"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$run/$t/corpus" "$run/$t/artifacts"
  cp fuzz/corpus/"$t"/* "$run/$t/corpus/"
  # The targets run side by side: on two cores each still gets its time.
  "$dir/fuzz/fuzz_$t" -max_total_time="$seconds" -dict=fuzz/rova.dict -print_final_stats=1 \
    -artifact_prefix="$run/$t/artifacts/" "$run/$t/corpus" >"$run/$t/log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/$t/log")
    echo "fuzz_$t: ok, $execs executions, corpus $(ls fuzz/corpus/"$t" | wc -l) -> $(ls "$run/$t/corpus" | wc -l) inputs"
  else
    failed=1
    echo "fuzz_$t: FAILED" >&2
    tail -n 40 "$run/$t/log" >&2
    ls "$run/$t/artifacts" >&2
  fi
done
exit "$failed"
