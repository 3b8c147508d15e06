#!/usr/bin/env python3
"""The scan in Python, as a user would write it: one newest-first list of
every admitted name of the type directories with its type, from os.scandir,
the library's name check as a regular expression, and sorted().

sorted() is stable also with reverse=True, so names that are equal in two
types keep the order of the directories given, as in the library's list.

usage: scan_py.py list ROOT DIR...        prints "NAME DIR" lines, newest first
       scan_py.py time RUNS ROOT DIR...   times the scan in-process; prints the
                                          count, the median and the minimum in ms
"""
import os
import re
import statistics
import sys
import time
from operator import itemgetter

NAME = re.compile(r"[1-9][0-9]{3}_[0-9]{2}_[0-9]{2}_[0-9]{6}_[0-9]{2}(?:_s|_b|_b_s)?\.(?:MP4|JPG|TS)")


def scan(root, dirs):
    match = NAME.fullmatch
    found = []
    for d in dirs:
        with os.scandir(os.path.join(root, d)) as it:
            found.extend((e.name, d) for e in it if match(e.name))
    return sorted(found, key=itemgetter(0), reverse=True)


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "list":
        sys.stdout.writelines("%s %s\n" % e for e in scan(sys.argv[2], sys.argv[3:]))
    elif len(sys.argv) >= 5 and sys.argv[1] == "time":
        runs, root, dirs = int(sys.argv[2]), sys.argv[3], sys.argv[4:]
        admitted = len(scan(root, dirs))   # warm-up, and the count to report
        times = []
        for _ in range(runs):
            t0 = time.perf_counter_ns()
            found = scan(root, dirs)
            times.append(time.perf_counter_ns() - t0)
            del found   # freed outside the timed part, like the library's list
        print("admitted=%d median_ms=%.4f min_ms=%.4f runs=%d" %
              (admitted, statistics.median(times) / 1e6, min(times) / 1e6, runs))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
