#!/usr/bin/env bash
# ThreadSanitizer: the library's stress test (eight threads of mixed
# operations while the module is torn down and set up again), and rova-record
# built with it: the recorder's unit tests, then a live run with two cameras,
# an event and a photo on an exFAT card (recorder.card.live_smoke), and the
# HTTP server's requests handed to the card thread while it records (a
# protect, deletes, eight clients downloading: recorder.card.http_api and
# downloads_beside_the_recording), and the RTSP server's players beside the
# recording (recorder.card.rtsp_live: the sub-stream's frames handed from
# the encoder's thread to the server's media).
# GLib and GStreamer are not instrumented; recorder/tests/sanitizers/
# tsan.supp says what of theirs is not reported, and why.  Any report ends
# the run (halt_on_error): the program fails, and with it the stage.
set -euo pipefail
# shellcheck source=lib/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
dir="$build_root/tsan"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DROVA_SANITIZE=thread \
  -DROVA_BUILD_TOOLS=OFF -DROVA_BUILD_RECORDER=ON >/dev/null
# The stress test, the recorder and its unit tests (one per test_*.cpp).
targets=(test_stress rova-record)
for f in recorder/tests/test_*.cpp; do targets+=("test_recorder_$(basename "$f" .cpp | sed 's/^test_//')"); done
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}" \
  ctest --test-dir "$dir" --output-on-failure -R '^StressTest\.' --timeout 600 --no-tests=error
env "${tsan_env[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" -L recorder -LE card --no-tests=error
# One at a time: the live run records in real time.
env "${tsan_env[@]}" ctest --test-dir "$dir" --output-on-failure \
  -R '^recorder\.card\.(live_smoke|http_api|downloads_beside_the_recording|rtsp_live)$' --no-tests=error
