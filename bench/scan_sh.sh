#!/usr/bin/env bash
# The scan as a shell pipeline, as a user would write it: each type
# directory's names of the recording-file form tagged with the directory,
# then one newest-first list of them all.  The sort is stable on the name
# alone, so names that are equal in two types keep the order of the
# arguments, as in the library's list.  Prints "NAME DIR" lines.
# usage: scan_sh.sh ROOT DIR...
export LC_ALL=C
root=$1
shift
for d in "$@"; do
  ls -1 "$root/$d" | sed -n -E "s/^([1-9][0-9]{3}_[0-9]{2}_[0-9]{2}_[0-9]{6}_[0-9]{2}(_s|_b|_b_s)?\.(MP4|JPG|TS))\$/\1 $d/p"
done | sort -s -r -k1,1
