#!/usr/bin/env bash
# The scan as a shell pipeline, for comparison: list the directories, keep the
# names of the recording-file form, newest first.  usage: scan_sh.sh DIR...
export LC_ALL=C
ls -1 "$@" | grep -E '^[1-9][0-9]{3}_[0-9]{2}_[0-9]{2}_[0-9]{6}_[0-9]{2}(_s|_b|_b_s)?\.(MP4|JPG|TS)$' | sort -r
