#!/usr/bin/env bash
# The scan as a shell pipeline, as a user would write it: every entry of the
# type directories with its directory, the names of the recording-file form,
# one newest-first list of them all.  The sort is stable on the name alone,
# so names that are equal in two types keep the order of the arguments, as
# in the library's list.  Prints "NAME DIR" lines.
# usage: scan_sh.sh ROOT DIR...
export LC_ALL=C
cd "$1" || exit 1
shift
find "$@" -mindepth 1 -maxdepth 1 -printf '%f %h\n' |
  grep -E '^[1-9][0-9]{3}_[0-9]{2}_[0-9]{2}_[0-9]{6}_[0-9]{2}(_s|_b|_b_s)?\.(MP4|JPG|TS) [^ ]+$' |
  sort -s -r -k1,1
