#!/usr/bin/env bash
# Runs the session program under `strace -f` and checks the library's system
# calls.  The recordings that the first scan lists, and a root whose level is
# a regular file, are made here before the trace starts.
# Usage: run.sh SESSION_BINARY
set -euo pipefail
session="$1"
here="$(cd "$(dirname "$0")" && pwd)"
work=$(mktemp -d /tmp/rova_strace_XXXXXX)
trap '[ -n "${ROVA_KEEP_TRACE:-}" ] || rm -rf "$work"' EXIT
root="$work/sd"
mkdir -p "$root/Movie" "$root/EMR"
for i in 1 2 3; do
  : > "$root/Movie/2019_05_0${i}_101010_00.MP4"
  : > "$root/EMR/2019_05_0${i}_101011_00.MP4"
done
: > "$root/Movie/notes.txt"
: > "$work/plain"
strace -f -o "$work/trace.txt" "$session" "$root" "$work/plain/sd" >"$work/stdout.txt" 2>"$work/stderr.txt" || {
  echo "strace: the session failed" >&2
  cat "$work/stdout.txt" "$work/stderr.txt" >&2
  exit 1
}
tail -n 1 "$work/stdout.txt"
python3 "$here/check_trace.py" "$work/trace.txt"
